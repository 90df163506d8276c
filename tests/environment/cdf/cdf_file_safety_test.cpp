// How our CDF library meets the files around the one it is given: memory
// while loading, the user's files beside the target when saving, and a
// write that fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cdf.h"
#include "cdf_file_bytes.h"
#include "cdf_records_in.h"
#include "heap_bytes.h"
#include "jcdf_records.h"
#include "test_support.h"
#include "writer_cases.h"

namespace fs = std::filesystem;
using namespace korvel::test::cdf;
using korvel::test::readFile;
using korvel::test::runInChild;
using korvel::test::TempDir;
using korvel::test::writeFile;
using testing::AllOf;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

namespace {

// Under AddressSanitizer the resident size also holds what its allocator
// keeps back after a free (its quarantine): for a load that expands
// compressed blocks or a save that writes the model out, as much as a
// second copy of the records would take. There those calls still run, but
// how much they hold at once is judged in the default build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryLeavesTheResidentSize = false;
#else
constexpr bool kFreedMemoryLeavesTheResidentSize = true;
#endif

// A small file with one double variable of `records` records of `values` doubles.
void writeSmallCdf(const std::string& path, long records, long values) {
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    const long sizes[1] = {values}, varys[1] = {VARY};
    long num = -1;
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "v", CDF_REAL8, 1L, 1L, sizes, VARY, varys, &num, NULL_), CDF_OK);
    std::vector<double> record(std::size_t(values), 0.0);
    for (long r = 0; r < records; ++r) {
        for (long k = 0; k < values; ++k) record[std::size_t(k)] = double(1000 * r + k);
        ASSERT_EQ(CDFputVarRecordData(id, 1, num, r, record.data()), CDF_OK);
    }
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
}

// Adds a record to the file's variable and closes it: the library then
// writes the whole file again.
CDFstatus changeAndClose(const std::string& path) {
    CDFid id = nullptr;
    if (CDFstatus s = CDFopenCDF(path.c_str(), &id); s != CDF_OK) return s;
    long maxRec = -1;
    CDFlib(SELECT_, CDF_, id, zVAR_, 0L, GET_, zVAR_MAXREC_, &maxRec, NULL_);
    long values = 0;
    CDFlib(SELECT_, CDF_, id, zVAR_, 0L, GET_, zVAR_DIMSIZES_, &values, NULL_);
    const std::vector<double> record(std::size_t(values), 42.0);
    if (CDFstatus s = CDFputVarRecordData(id, 1, 0, maxRec + 1, record.data()); s != CDF_OK) return s;
    return CDFcloseCDF(id);
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

TEST(CdfFiles, LoadingHoldsTheFileOnce) {
    TempDir dir;
    const std::string path = (dir / "big.cdf").string();
    writeSmallCdf(path, 2, 4);
    // What follows the file's last record is read with it: a sparse tail
    // makes a file of any size without disk.
    constexpr long kSize = 128L << 20;
    fs::resize_file(path, kSize);
    const auto child = runInChild([&] {
        const long before = korvel::test::peakResidentBytes();
        CDFid id = nullptr;
        if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return 2;
        const long grown = korvel::test::peakResidentBytes() - before;
        std::printf("%ld", grown);
        // A second copy of the file would take twice its size.
        return grown < kSize + 3 * kSize / 4 ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << "grew by " << child.out << " bytes for a file of " << kSize;
}

TEST(CdfFiles, SavingSparesTheUsersFilesBesideTheTarget) {
    TempDir dir;
    // A file of the user's under the name a fixed temporary would take.
    writeFile(dir / "new.cdf.part", "mine");
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF((dir / "new.cdf").c_str(), &id), CDF_OK);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    EXPECT_EQ(readFile(dir / "new.cdf.part"), "mine");

    // A link there to another file: neither the link nor its file is touched.
    const std::string other = (dir / "other.cdf").string();
    writeSmallCdf(other, 1, 3);
    writeFile(dir / "victim.txt", "victim");
    fs::create_symlink(dir / "victim.txt", dir / "other.cdf.part");
    // The user's permissions stay the file's.
    fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(changeAndClose(other), CDF_OK);
    EXPECT_EQ(fs::status(other).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(dir / "victim.txt"), "victim");
    EXPECT_TRUE(fs::is_symlink(dir / "other.cdf.part"));
    EXPECT_FALSE(fs::is_symlink(other));
    EXPECT_EQ(recordsIn(other), 2);

    // A link as the target itself: the file it names is the one rewritten.
    fs::create_symlink(dir / "other.cdf", dir / "alias.cdf");
    ASSERT_EQ(changeAndClose((dir / "alias.cdf").string()), CDF_OK);
    EXPECT_TRUE(fs::is_symlink(dir / "alias.cdf"));
    EXPECT_EQ(recordsIn(other), 3);

    // No temporary file is left behind.
    EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAreArray({"new.cdf", "new.cdf.part", "other.cdf", "victim.txt",
                                                                "other.cdf.part", "alias.cdf"}));
}

TEST(CdfFiles, CreatingNeverReplacesWhatHasTheName) {
    TempDir dir;
    // A link to a file not made yet is a name taken all the same.
    fs::create_symlink(dir / "elsewhere.cdf", dir / "taken.cdf");
    CDFid id = nullptr;
    EXPECT_EQ(CDFcreateCDF((dir / "taken.cdf").c_str(), &id), CDF_EXISTS);
    EXPECT_TRUE(fs::is_symlink(dir / "taken.cdf"));
    EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAreArray({"taken.cdf"}));
}

namespace {

// The library as a writer of named files: a name already there is a file
// of one record, opened, given a second record and closed; a missing one is
// created with two. The file is judged by reading it back.
korvel::test::WriterUnderTest cdfWriter() {
    TempDir scratch;
    writeSmallCdf((scratch / "one.cdf").string(), 1, 3);
    return {".cdf", readFile(scratch / "one.cdf"),
            [](const std::string& name) {
                // Whatever stands under the name (a link the kernel will not
                // follow too) is opened as the file to change.
                std::error_code ec;
                if (fs::symlink_status(name, ec).type() != fs::file_type::not_found) {
                    return changeAndClose(name) == CDF_OK;
                }
                CDFid id = nullptr;
                if (CDFcreateCDF(name.c_str(), &id) != CDF_OK) return false;
                const long sizes[1] = {3}, varys[1] = {VARY};
                long num = -1;
                const std::vector<double> record(3, 1.0);
                return CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "v", CDF_REAL8, 1L, 1L, sizes, VARY, varys, &num,
                              NULL_) == CDF_OK &&
                       CDFputVarRecordData(id, 1, num, 0, record.data()) == CDF_OK &&
                       CDFputVarRecordData(id, 1, num, 1, record.data()) == CDF_OK && CDFcloseCDF(id) == CDF_OK;
            },
            [](const fs::path& file) { return recordsIn(file.string()) == 2; }};
}

}  // namespace

// Saving goes as far as a plain write by the same user would go, and keeps
// the file's owner, its other names and its mode.
TEST(CdfFiles, SavingGoesAsFarAsAPlainWriteAndKeepsWhatTheFileIs) {
    korvel::test::expectWriterKeepsTheFileSystemsRules(cdfWriter());
}

TEST(CdfFiles, SavingRefusesALinkAnotherUserPlantedInASharedFolder) {
    korvel::test::expectWriterRefusesAPlantedLink(cdfWriter());
}

TEST(CdfFiles, AWriteThatFailsLeavesTheFileAsItWasAndTheChangesOpen) {
    TempDir dir;
    const std::string path = (dir / "kept.cdf").string();
    writeSmallCdf(path, 1, 4);
    const std::string before = readFile(path);
    // Files may grow to a few kilobytes only: the rewrite with a record of
    // 64 KiB more cannot be written whole.
    const auto child = runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit cap{16 << 10, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0) return 3;
        CDFid id = nullptr;
        if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return 2;
        const long sizes = 8192;
        long num = -1, varys = VARY;
        CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "big", CDF_REAL8, 1L, 1L, &sizes, VARY, &varys, &num, NULL_);
        const std::vector<double> record(8192, 1.0);
        CDFputVarRecordData(id, 1, num, 0, record.data());
        if (CDFcloseCDF(id) != CDF_WRITE_ERROR) return 1;
        if (readFile(path) != before || namesIn(dir.path()).size() != 1) return 4;
        // The file stays open with its changes; once they fit, closing writes them.
        cap.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0) return 3;
        long numVars = 0;
        if (CDFlib(SELECT_, CDF_, id, GET_, CDF_NUMzVARS_, &numVars, NULL_) != CDF_OK || numVars != 2) return 5;
        return CDFcloseCDF(id) == CDF_OK ? 0 : 6;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAreArray({"kept.cdf"}));
    CDFid id = nullptr;
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    EXPECT_EQ(CDFgetVarNum(id, "big"), 1);
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
}

TEST(CdfFiles, DeletingTakesOnlyTheFileAndAFailureKeepsItOpen) {
    TempDir dir;
    const std::string path = (dir / "gone.cdf").string();
    writeSmallCdf(path, 1, 2);
    CDFid id = nullptr;
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    // While it is open, a folder takes the file's name.
    fs::rename(path, dir / "moved.cdf");
    fs::create_directory(path);
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, DELETE_, CDF_, NULL_), CDF_DELETE_ERROR);
    EXPECT_TRUE(fs::is_directory(path));
    long numVars = 0;
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, GET_, CDF_NUMzVARS_, &numVars, NULL_), CDF_OK);
    EXPECT_EQ(numVars, 1);
    // Nor another file put at its name.
    fs::remove(path);
    writeSmallCdf(path, 1, 2);
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, DELETE_, CDF_, NULL_), CDF_DELETE_ERROR);
    EXPECT_TRUE(fs::is_regular_file(path));
    // Once the file is back, deleting it again takes it.
    fs::remove(path);
    fs::rename(dir / "moved.cdf", path);
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, DELETE_, CDF_, NULL_), CDF_OK);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, GET_, CDF_NUMzVARS_, &numVars, NULL_), BAD_CDF_ID);
    EXPECT_THAT(namesIn(dir.path()), testing::IsEmpty());
}

TEST(CdfFiles, SavingHoldsTheFileOnceBesideItsModel) {
    TempDir dir;
    const std::string path = (dir / "saved.cdf").string();
    // 64 records of a mebibyte, written with the whole file compressed.
    constexpr long kValues = 1 << 17, kRecords = 64;
    constexpr long kBytes = kValues * kRecords * 8;
    const auto child = runInChild([&] {
        CDFid id = nullptr;
        if (CDFcreateCDF(path.c_str(), &id) != CDF_OK) return 2;
        const long sizes[1] = {kValues}, varys[1] = {VARY}, level[1] = {1};
        long num = -1;
        CDFlib(SELECT_, CDF_, id, PUT_, CDF_COMPRESSION_, GZIP_COMPRESSION, level, NULL_);
        CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "v", CDF_REAL8, 1L, 1L, sizes, VARY, varys, &num, NULL_);
        const std::vector<double> record(kValues, 0.5);
        for (long r = 0; r < kRecords; ++r) {
            if (CDFputVarRecordData(id, 1, num, r, record.data()) != CDF_OK) return 3;
        }
        // The model holds the records now; closing writes them once more.
        const long before = korvel::test::peakResidentBytes();
        if (CDFcloseCDF(id) != CDF_OK) return 4;
        const long grown = korvel::test::peakResidentBytes() - before;
        std::printf("%ld", grown);
        return grown < kBytes + 3 * kBytes / 4 || !kFreedMemoryLeavesTheResidentSize ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << "grew by " << child.out << " bytes for records of " << kBytes;
    EXPECT_EQ(recordsIn(path), kRecords);
}

TEST(CdfFiles, LoadingRecordsHoldsThemOnce) {
    TempDir dir;
    const std::string path = (dir / "records.cdf").string();
    // 64 MiB of records, in one block of the file as the library writes it.
    constexpr long kValues = 1 << 17, kRecords = 64;
    constexpr long kBytes = kValues * kRecords * 8;
    writeSmallCdf(path, kRecords, kValues);
    const auto child = runInChild([&] {
        const long before = korvel::test::peakResidentBytes();
        CDFid id = nullptr;
        if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return 2;
        const long grown = korvel::test::peakResidentBytes() - before;
        std::printf("%ld", grown);
        // Every record is there as written.
        std::vector<double> record(kValues);
        for (long r : {0L, kRecords - 1}) {
            if (CDFgetVarRecordData(id, 1, 0, r, record.data()) != CDF_OK || record[7] != double(1000 * r + 7)) return 3;
        }
        return grown < kBytes + 3 * kBytes / 4 ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << "grew by " << child.out << " bytes for records of " << kBytes;
}

namespace {

std::string statusText(CDFstatus status) {
    char text[CDF_STATUSTEXT_LEN + 1] = {};
    CDFgetStatusText(status, text);
    return text;
}

// 64 records of a mebibyte in one variable, written with the compression
// given (the whole file, or the variable's records).
void writeCompressedCdf(const std::string& path, bool wholeFile) {
    constexpr long kValues = 1 << 17, kRecords = 64;
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    const long sizes[1] = {kValues}, varys[1] = {VARY}, level[1] = {1};
    long num = -1;
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "v", CDF_REAL8, 1L, 1L, sizes, VARY, varys, &num, NULL_), CDF_OK);
    if (wholeFile) {
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, PUT_, CDF_COMPRESSION_, GZIP_COMPRESSION, level, NULL_), CDF_OK);
    } else {
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, zVAR_, num, PUT_, zVAR_COMPRESSION_, GZIP_COMPRESSION, level, NULL_), CDF_OK);
    }
    std::vector<double> record(kValues);
    for (long r = 0; r < kRecords; ++r) {
        for (long k = 0; k < kValues; ++k) record[std::size_t(k)] = double(r + (k & 15));
        ASSERT_EQ(CDFputVarRecordData(id, 1, num, r, record.data()), CDF_OK);
    }
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
}

}  // namespace

TEST(CdfFiles, LoadingACompressedFileHoldsItsRecordsOnce) {
    TempDir dir;
    constexpr long kBytes = 64L << 20;
    for (bool wholeFile : {true, false}) {
        SCOPED_TRACE(wholeFile ? "whole file compressed" : "records compressed");
        const std::string path = (dir / (wholeFile ? "whole.cdf" : "records.cdf")).string();
        writeCompressedCdf(path, wholeFile);
        ASSERT_LT(fs::file_size(path), std::uintmax_t(kBytes / 8));
        const auto child = runInChild([&] {
            const long before = korvel::test::peakResidentBytes();
            CDFid id = nullptr;
            if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return 2;
            const long grown = korvel::test::peakResidentBytes() - before;
            std::printf("%ld", grown);
            std::vector<double> record(1 << 17);
            if (CDFgetVarRecordData(id, 1, 0, 63, record.data()) != CDF_OK || record[17] != 63 + 1) return 3;
            return grown < kBytes + 3 * kBytes / 4 || !kFreedMemoryLeavesTheResidentSize ? 0 : 1;
        });
        EXPECT_EQ(child.exitCode, 0) << "grew by " << child.out << " bytes for records of " << kBytes;
    }
}

namespace {

// A file of `variables` compressed variables of records of `recordBytes`
// bytes, written with one record each; the first `big` of them then have
// their one block pointed at a block of their own appended to the file, the
// gzip `stream` of `records` records of zeros.
void writeExpandingCdf(const std::string& path, long variables, long recordBytes, long big, long records,
                       const std::vector<uint8_t>& stream) {
    fs::remove(path);
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    const long sizes[1] = {recordBytes}, varys[1] = {VARY}, level[1] = {9};
    const std::vector<int8_t> record(std::size_t(recordBytes), 0);
    for (long v = 0; v < variables; ++v) {
        long num = -1;
        const std::string name = "v" + std::to_string(v);
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, name.c_str(), CDF_INT1, 1L, recordBytes > 1 ? 1L : 0L,
                         sizes, VARY, varys, &num, PUT_, zVAR_COMPRESSION_, GZIP_COMPRESSION, level, NULL_),
                  CDF_OK);
        ASSERT_EQ(CDFputVarRecordData(id, 1, num, 0, record.data()), CDF_OK);
    }
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    auto bytes = readBytes(path);
    const std::size_t gdr = std::size_t(getBE(bytes, 8 + 12, 8));
    std::size_t vdr = std::size_t(getBE(bytes, gdr + 20, 8));
    for (long v = 0; v < big; ++v, vdr = std::size_t(getBE(bytes, vdr + 12, 8))) {
        ASSERT_NE(vdr, 0u);
        const std::size_t vxr = std::size_t(getBE(bytes, vdr + 28, 8));
        const std::size_t entries = std::size_t(getBE(bytes, vxr + 20, 4));
        const std::size_t block = bytes.size();
        putBE(bytes, vdr + 24, records - 1, 4);
        putBE(bytes, vxr + 28 + 4 * entries, records - 1, 4);
        putBE(bytes, vxr + 28 + 8 * entries, int64_t(block), 8);
        bytes.resize(block + 24, 0);
        putBE(bytes, block, int64_t(24 + stream.size()), 8);
        putBE(bytes, block + 8, 13, 4);
        putBE(bytes, block + 16, int64_t(stream.size()), 8);
        bytes.insert(bytes.end(), stream.begin(), stream.end());
    }
    putBE(bytes, gdr + 36, int64_t(bytes.size()), 8);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The gzip member of `bytes` zeros.
std::vector<uint8_t> gzippedZeros(const fs::path& dir, long bytes) {
    const fs::path gz = dir / "zeros.gz";
    const auto made = korvel::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import gzip, sys; open(sys.argv[1], 'wb').write(gzip.compress(bytes(" + std::to_string(bytes) + "), 9))",
         gz.string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const auto stream = readBytes(gz);
    fs::remove(gz);
    return stream;
}

}  // namespace

TEST(CdfFiles, CompressedBlocksThatExpandPastTheBoundAreRefusedBeforeExpanding) {
    TempDir dir;
    const std::string path = (dir / "expanding.cdf").string();
    // Two blocks of 64 MiB are a sound file the library reads.
    const std::vector<uint8_t> wide = gzippedZeros(dir.path(), 64L << 20);
    writeExpandingCdf(path, 2, 1 << 16, 2, 1024, wide);
    const auto sound = runInChild([&] {
        CDFid two = nullptr;
        if (CDFopenCDF(path.c_str(), &two) != CDF_OK) return 2;
        std::vector<int8_t> back(1 << 16, 1);
        long maxRec = 0;
        CDFlib(SELECT_, CDF_, two, zVAR_, 1L, GET_, zVAR_MAXREC_, &maxRec, NULL_);
        if (maxRec != 1023 || CDFgetVarRecordData(two, 1, 1, 1023, back.data()) != CDF_OK) return 3;
        return back == std::vector<int8_t>(1 << 16, 0) ? 0 : 4;
    });
    EXPECT_EQ(sound.exitCode, 0);
    // Files of a few megabytes at most that expand to gigabytes are
    // refused before a page is expanded: 40 such blocks (2.5 GiB) as more
    // than the library holds (a sound file, which the peer reads), two
    // gibibytes of records of one byte each from a stream of 256 MiB as
    // damage (no stream of its length reaches them). 256 MiB of records of a byte is
    // a sound file: it costs its bytes once, not a heap node for each
    // record (some 24 GiB as each record's own allocation).
    struct Case {
        const char* what;
        long variables, recordBytes, records;
        const std::vector<uint8_t>& stream;
        CDFstatus status;
        long growth;
    };
    const std::vector<uint8_t> narrow = gzippedZeros(dir.path(), 256L << 20);
    const Case cases[] = {
        {"many blocks", 40, 1 << 16, 1024, wide, BAD_MALLOC, 16L << 20},
        {"two gibibytes of records of a byte", 1, 1, (1L << 31) - 1, narrow, CORRUPTED_V3_CDF, 16L << 20},
        {"256 MiB of records of a byte", 1, 1, 256L << 20, narrow, CDF_OK, (256L << 20) + (32L << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeExpandingCdf(path, c.variables, c.recordBytes, c.variables, c.records, c.stream);
        ASSERT_LT(fs::file_size(path), 4u << 20);
        const auto child = runInChild([&] {
            korvel::test::limitAddressSpace(1L << 30);
            const long before = korvel::test::peakResidentBytes();
            CDFid bomb = nullptr;
            const CDFstatus s = CDFopenCDF(path.c_str(), &bomb);
            const long grown = korvel::test::peakResidentBytes() - before;
            std::printf("status %ld, grew by %ld bytes", long(s), grown);
            if (s != c.status || (grown >= c.growth && kFreedMemoryLeavesTheResidentSize)) return 1;
            if (s != CDF_OK) return 0;
            int8_t last = 1;
            return CDFgetVarRecordData(bomb, 1, 0, c.records - 1, &last) == CDF_OK && last == 0 ? 0 : 2;
        });
        EXPECT_EQ(child.exitCode, 0) << child.out;
        if (c.variables > 1) {
            const std::string last = "v" + std::to_string(c.variables - 1);
            EXPECT_EQ(jcdfRecords(path, {c.records - 1}, last),
                      "records " + std::to_string(c.records) + "\nhash 0\n");
        }
    }
    // What the refusal says is the library's bound, not damage.
    EXPECT_THAT(statusText(BAD_MALLOC), AllOf(HasSubstr("Too large for this library"), HasSubstr("2 GiB")));
}

namespace {

// The value of every byte of record r in the grown files below.
int8_t grownValue(long r) { return int8_t(1 + r % 101); }

// A file of the library's writer, one variable "bytes" of CDF_INT1 records
// of recordBytes bytes (no dimension for one) written with two records,
// then grown in the same layout to `records`: the writer lays a file of one
// variable with its one block last, so growing it is the block's size, the
// index's and the variable's last record, the file's end and the bytes
// after the block. With `marked` records, those bytes are a hole but the
// marked records', a file that takes little disk. False when the file
// system cannot make a file that long.
bool writeGrownCdf(const std::string& path, long recordBytes, long records, const std::vector<long>* marked = nullptr) {
    CDFid id = nullptr;
    EXPECT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    const long sizes[1] = {recordBytes}, varys[1] = {VARY};
    long num = -1;
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "bytes", CDF_INT1, 1L, recordBytes > 1 ? 1L : 0L, sizes, VARY,
                     varys, &num, NULL_),
              CDF_OK);
    for (long r : {0L, 1L}) {
        const std::vector<int8_t> record(std::size_t(recordBytes), grownValue(r));
        EXPECT_EQ(CDFputVarRecordData(id, 1, num, r, record.data()), CDF_OK);
    }
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
    auto bytes = readBytes(path);
    const std::size_t gdr = std::size_t(getBE(bytes, 8 + 12, 8)), vdr = std::size_t(getBE(bytes, gdr + 20, 8));
    const std::size_t vxr = std::size_t(getBE(bytes, vdr + 28, 8)), entries = std::size_t(getBE(bytes, vxr + 20, 4));
    const std::size_t block = std::size_t(getBE(bytes, vxr + 28 + 8 * entries, 8));
    EXPECT_EQ(getBE(bytes, vxr + 24, 4), 1);
    EXPECT_EQ(block + std::size_t(getBE(bytes, block, 8)), bytes.size()) << "the block is not the file's last record";
    const uint64_t blockSize = 12 + uint64_t(records) * uint64_t(recordBytes), size = block + blockSize;
    putBE(bytes, block, int64_t(blockSize), 8);
    putBE(bytes, vxr + 28 + 4 * entries, records - 1, 4);
    putBE(bytes, vdr + 24, records - 1, 4);
    putBE(bytes, gdr + 36, int64_t(size), 8);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (marked) {
        out.close();
        std::error_code ec;
        fs::resize_file(path, size, ec);
        if (ec) return false;
        std::fstream tail(path, std::ios::binary | std::ios::in | std::ios::out);
        for (long r : *marked) {
            tail.seekp(std::streamoff(block + 12 + uint64_t(r) * uint64_t(recordBytes)));
            const std::vector<int8_t> record(std::size_t(recordBytes), grownValue(r));
            tail.write(reinterpret_cast<const char*>(record.data()), recordBytes);
        }
        return bool(tail);
    }
    // The values repeat every 101 records: pieces of a mebibyte or more are
    // copied from one period of them. The tests' own code is not
    // optimised, and a call for each of forty million records was most of
    // a test's time.
    constexpr long kPeriod = 101;
    std::vector<int8_t> period(std::size_t(kPeriod * recordBytes));
    for (long r = 0; r < kPeriod; ++r) {
        std::memset(&period[std::size_t(r * recordBytes)], grownValue(r), std::size_t(recordBytes));
    }
    const long perPiece = std::max(1L, (1L << 20) / recordBytes);
    std::vector<int8_t> piece(std::size_t(perPiece * recordBytes));
    for (long r = 2; r < records;) {
        const long n = std::min(perPiece, records - r);
        for (long k = 0; k < n;) {
            const long at = (r + k) % kPeriod, run = std::min(kPeriod - at, n - k);
            std::memcpy(&piece[std::size_t(k * recordBytes)], &period[std::size_t(at * recordBytes)],
                        std::size_t(run * recordBytes));
            k += run;
        }
        out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(n * recordBytes));
        r += n;
    }
    return bool(out);
}

}  // namespace

// A block of forty million records of a byte (40 MB) is kept where it lies
// in the file: opening it costs its structure, reading it its bytes, and
// the records changed are copied out of it, not each record a node of its
// own (some 4 GB).
TEST(CdfFiles, ManySmallRecordsCostTheirBytesNotANodeEach) {
    TempDir dir;
    const std::string path = (dir / "small.cdf").string();
    constexpr long kRecords = 40'000'000;
    ASSERT_TRUE(writeGrownCdf(path, 1, kRecords));
    const auto child = runInChild([&] {
        korvel::test::limitAddressSpace(256L << 20);
        const long before = korvel::test::peakResidentBytes();
        CDFid id = nullptr;
        if (const CDFstatus s = CDFopenCDF(path.c_str(), &id); s != CDF_OK) {
            std::printf("status %ld", long(s));
            return 2;
        }
        const long grown = korvel::test::peakResidentBytes() - before;
        std::printf("opening grew by %ld bytes", grown);
        if (grown > (16L << 20)) return 1;
        // All of them in one read, as the quick reader asks for them.
        std::vector<int8_t> all(kRecords);
        if (CDFlib(SELECT_, zVAR_, 0L, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, kRecords, zVAR_RECINTERVAL_, 1L, GET_,
                   zVAR_HYPERDATA_, all.data(), NULL_) != CDF_OK) {
            return 3;
        }
        for (long r = 0; r < kRecords; ++r) {
            if (all[std::size_t(r)] != grownValue(r)) return 4;
        }
        // A record changed, a thousand removed and one added, then written back.
        const int8_t changed = 120, added = 121;
        if (CDFputVarRecordData(id, 1, 0, 12345, &changed) != CDF_OK ||
            CDFlib(SELECT_, zVAR_, 0L, DELETE_, zVAR_RECORDS_, 1000L, 1999L, NULL_) != CDF_OK ||
            CDFputVarRecordData(id, 1, 0, kRecords - 1000, &added) != CDF_OK) {
            return 5;
        }
        return CDFcloseCDF(id) == CDF_OK ? 0 : 6;
    });
    ASSERT_EQ(child.exitCode, 0) << child.out;
    std::vector<int8_t> expected(kRecords);
    for (long r = 0; r < kRecords; ++r) expected[std::size_t(r)] = grownValue(r);
    expected[12345] = 120;
    expected.erase(expected.begin() + 1000, expected.begin() + 2000);
    expected.push_back(121);
    // Read back by the library and by the peer.
    CDFid id = nullptr;
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    std::vector<int8_t> back(expected.size());
    ASSERT_EQ(CDFlib(SELECT_, zVAR_, 0L, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, long(back.size()), GET_, zVAR_HYPERDATA_,
                     back.data(), NULL_),
              CDF_OK);
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
    EXPECT_TRUE(back == expected);
    EXPECT_EQ(jcdfRecords(path),
              "records " + std::to_string(expected.size()) + "\nhash " + std::to_string(valuesHash(expected)) + "\n");
}

// A file past 2 GiB (a block of 2 GiB and 16 MiB, a hole but a record
// just before 2 GiB and the last) opens in a mapping: what it costs is its
// structure and the pages read, and each record reads as written. The peer
// agrees on the records before 2 GiB; past that JCDF 1.2.4 fails in its own
// buffer (it indexes a block with a signed four-byte offset). Changed in
// one record and saved, the file is written in blocks the peer indexes, and
// it reads it to its last record.
TEST(CdfFiles, FilesPastTwoGibibytesAreMappedAndSavedInBlocksThePeerReads) {
    TempDir dir;
    const std::string path = (dir / "past2g.cdf").string();
    constexpr long kRecordBytes = 4096, kRecords = ((1L << 31) + (16L << 20)) / kRecordBytes;
    constexpr long kBelow2G = (1L << 31) / kRecordBytes - 4;
    const std::vector<long> marked = {kBelow2G, kRecords - 1};
    if (!writeGrownCdf(path, kRecordBytes, kRecords, &marked)) GTEST_SKIP() << "the file system cannot hold a file past 2 GiB";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_GT(uint64_t(st.st_size), uint64_t(1) << 31);
    if (uint64_t(st.st_blocks) * 512 > (64u << 20)) {
        fs::remove(path);
        GTEST_SKIP() << "the file system stores holes as data: the file would take 2 GiB of disk";
    }
    auto valueOf = [&](long r) -> int8_t { return r <= 1 || r == kBelow2G || r == kRecords - 1 ? grownValue(r) : 0; };
    const std::vector<long> looked = {0, kRecords / 2, kBelow2G, kRecords - 1};
    const auto child = runInChild([&] {
        korvel::test::limitAddressSpace(std::size_t(st.st_size) + (256u << 20));
        const long before = korvel::test::peakResidentBytes();
        CDFid id = nullptr;
        if (const CDFstatus s = CDFopenCDF(path.c_str(), &id); s != CDF_OK) {
            std::printf("status %ld", long(s));
            return 2;
        }
        std::vector<int8_t> record(kRecordBytes);
        for (long r : looked) {
            if (CDFgetVarRecordData(id, 1, 0, r, record.data()) != CDF_OK ||
                record != std::vector<int8_t>(kRecordBytes, valueOf(r))) {
                return 3;
            }
        }
        long maxRec = 0;
        if (CDFlib(SELECT_, zVAR_, 0L, GET_, zVAR_MAXREC_, &maxRec, NULL_) != CDF_OK || maxRec != kRecords - 1) return 4;
        const long grown = korvel::test::peakResidentBytes() - before;
        std::printf("grew by %ld bytes", grown);
        if (grown > (16L << 20)) return 1;
        return CDFcloseCDF(id) == CDF_OK ? 0 : 5;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
    const std::vector<long> peerLooks(looked.begin(), looked.end() - 1);
    std::string expected = "records " + std::to_string(kRecords) + "\n";
    for (long r : peerLooks) {
        expected += "hash " + std::to_string(valuesHash(std::vector<int8_t>(kRecordBytes, valueOf(r)))) + "\n";
    }
    EXPECT_EQ(jcdfRecords(path, peerLooks), expected);

    // The saved file has no hole: it needs its size on disk beside this one.
    struct statvfs room {};
    if (::statvfs(dir.path().c_str(), &room) != 0 || uint64_t(room.f_bavail) * room.f_frsize < uint64_t(st.st_size) + (512u << 20)) {
        GTEST_SKIP() << "the file system has no room for the saved file of 2 GiB";
    }
    const long changed = kRecords - 2;
    constexpr int8_t kChanged = 77;
    const auto saved = runInChild([&] {
        CDFid id = nullptr;
        const std::vector<int8_t> record(kRecordBytes, kChanged);
        if (CDFopenCDF(path.c_str(), &id) != CDF_OK || CDFputVarRecordData(id, 1, 0, changed, record.data()) != CDF_OK) {
            return 2;
        }
        return CDFcloseCDF(id) == CDF_OK ? 0 : 3;
    });
    ASSERT_EQ(saved.exitCode, 0) << saved.out;
    std::vector<Block> blocks;
    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat now {};
        ASSERT_EQ(::fstat(fd, &now), 0);
        void* map = ::mmap(nullptr, std::size_t(now.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        ASSERT_NE(map, MAP_FAILED);
        const auto* bytes = static_cast<const uint8_t*>(map);
        blocks = blocksOf(bytes, variableDescriptors(bytes).at(0));
        ::munmap(map, std::size_t(now.st_size));
    }
    ASSERT_FALSE(blocks.empty());
    long next = 0;
    for (const Block& b : blocks) {
        EXPECT_EQ(b.first, next);
        EXPECT_EQ(b.bytes, uint64_t(b.last - b.first + 1) * kRecordBytes);
        EXPECT_LE(b.bytes, uint64_t(INT32_MAX)) << "records " << b.first << " to " << b.last;
        next = b.last + 1;
    }
    EXPECT_EQ(next, kRecords);
    const std::vector<long> saidBack = {kBelow2G, blocks.front().last, changed, kRecords - 1};
    expected = "records " + std::to_string(kRecords) + "\n";
    for (long r : saidBack) {
        const int8_t value = r == changed ? kChanged : valueOf(r);
        expected += "hash " + std::to_string(valuesHash(std::vector<int8_t>(kRecordBytes, value))) + "\n";
    }
    EXPECT_EQ(jcdfRecords(path, saidBack), expected);
}

namespace {

struct LayoutCase {
    const char* what;
    long blocking;
    bool compressed;
    long sparse;
    std::vector<std::pair<long, long>> written;  // the first a record a call, the others in one call each
    std::vector<std::pair<long, long>> blocks;
};

// Records of 16 bytes of the variable "bytes", each byte grownValue of its
// record's number.
constexpr long kLayoutRecordBytes = 16;

void writeLayoutCase(const std::string& path, const LayoutCase& c) {
    fs::remove(path);
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    const long sizes[1] = {kLayoutRecordBytes}, varys[1] = {VARY}, level[1] = {6};
    long num = -1;
    ASSERT_EQ(CDFlib(CREATE_, zVAR_, "bytes", CDF_INT1, 1L, 1L, sizes, VARY, varys, &num, PUT_, zVAR_BLOCKINGFACTOR_,
                     c.blocking, zVAR_SPARSERECORDS_, c.sparse, NULL_),
              CDF_OK);
    if (c.compressed) {
        ASSERT_EQ(CDFlib(PUT_, zVAR_COMPRESSION_, GZIP_COMPRESSION, level, NULL_), CDF_OK);
    }
    for (std::size_t k = 0; k < c.written.size(); ++k) {
        const auto [first, last] = c.written[k];
        std::vector<int8_t> values;
        for (long r = first; r <= last; ++r) values.insert(values.end(), kLayoutRecordBytes, grownValue(r));
        if (k == 0) {
            for (long r = first; r <= last; ++r) {
                ASSERT_EQ(CDFputVarRecordData(id, 1, num, r, values.data() + (r - first) * kLayoutRecordBytes), CDF_OK);
            }
        } else {
            ASSERT_EQ(CDFlib(SELECT_, zVAR_RECNUMBER_, first, zVAR_RECCOUNT_, last - first + 1, PUT_, zVAR_HYPERDATA_,
                             values.data(), NULL_),
                      CDF_OK);
        }
    }
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
}

// The (first, last) of each block of the file's one variable, and whether
// all are of the kind expected.
std::vector<std::pair<long, long>> blockRecords(const std::string& path, bool compressed) {
    const auto bytes = readBytes(path);
    std::vector<std::pair<long, long>> out;
    for (const Block& b : blocksOf(bytes.data(), variableDescriptors(bytes.data()).at(0))) {
        EXPECT_EQ(b.type, compressed ? 13 : 7);
        out.emplace_back(b.first, b.last);
    }
    return out;
}

}  // namespace

// Records are written in blocks of the variable's blocking factor, plain or
// compressed (a run of records without one is a block), cut where sparse
// records leave a gap; a file's blocks read back are written again at the
// factor it carries. The peer reads every record.
TEST(CdfFiles, BlocksAreWrittenAtTheBlockingFactor) {
    TempDir dir;
    const std::string path = (dir / "layout.cdf").string();
    const std::vector<std::pair<long, long>> everyFourth = {{0, 3}, {4, 7}, {8, 11}, {12, 15}, {16, 19}, {20, 23}, {24, 24}};
    const LayoutCase cases[] = {
        {"no blocking factor", 0, false, NO_SPARSERECORDS, {{0, 9}, {10, 24}}, {{0, 24}}},
        {"blocking factor 4", 4, false, NO_SPARSERECORDS, {{0, 9}, {10, 24}}, everyFourth},
        {"blocking factor 4, compressed", 4, true, NO_SPARSERECORDS, {{0, 9}, {10, 24}}, everyFourth},
        {"blocking factor 4, sparse records", 4, false, PAD_SPARSERECORDS, {{0, 5}, {9, 12}}, {{0, 3}, {4, 5}, {9, 12}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        writeLayoutCase(path, c);
        EXPECT_EQ(blockRecords(path, c.compressed), c.blocks);
        std::vector<long> stored;
        std::string expected;
        for (const auto& [first, last] : c.written) {
            for (long r = first; r <= last; ++r) {
                stored.push_back(r);
                expected += "hash " + std::to_string(valuesHash(std::vector<int8_t>(kLayoutRecordBytes, grownValue(r)))) + "\n";
            }
        }
        EXPECT_EQ(jcdfRecords(path, stored), "records " + std::to_string(stored.back() + 1) + "\n" + expected);
    }
    // One block of the file, given a blocking factor of 4 and a changed
    // record: the records go back in blocks of four.
    writeLayoutCase(path, cases[0]);
    CDFid id = nullptr;
    const std::vector<int8_t> record(kLayoutRecordBytes, grownValue(5));
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    ASSERT_EQ(CDFlib(SELECT_, zVAR_, 0L, PUT_, zVAR_BLOCKINGFACTOR_, 4L, NULL_), CDF_OK);
    ASSERT_EQ(CDFputVarRecordData(id, 1, 0, 5, record.data()), CDF_OK);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    EXPECT_EQ(blockRecords(path, false), everyFourth);
}

// Two programs open one file and both change it: the first to close saves
// it, and the second's close, made from what it read before, is refused
// with a status that says so, leaving the first program's file whole as
// the peer reads it; by rename and in place (a file of two names).
TEST(CdfFiles, TheSecondOfTwoProgramsSavingOneFileIsRefusedAndTheFirstKept) {
    TempDir dir;
    for (const bool twoNames : {false, true}) {
        SCOPED_TRACE(twoNames ? "in place" : "by rename");
        const std::string path = (dir / "shared.cdf").string();
        fs::remove(path);
        fs::remove(dir / "second.cdf");
        writeSmallCdf(path, 20000, 1);
        if (twoNames) fs::create_hard_link(path, dir / "second.cdf");
        const std::string records = jcdfRecords(path, {}, "v");
        // The second program opens the file, the first opens, changes and
        // closes it, then the second changes and closes it: each a process.
        const auto second = runInChild([&] {
            CDFid id = nullptr;
            if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return 2;
            const auto first = runInChild([&] {
                CDFid mine = nullptr;
                long attr = -1;
                const std::string note(10000, 'A');
                if (CDFopenCDF(path.c_str(), &mine) != CDF_OK ||
                    CDFlib(SELECT_, CDF_, mine, CREATE_, ATTR_, "first", GLOBAL_SCOPE, &attr, NULL_) != CDF_OK ||
                    CDFputAttrEntry(mine, 1, attr, 0, CDF_CHAR, long(note.size()), note.data()) != CDF_OK) {
                    return 2;
                }
                return CDFcloseCDF(mine) == CDF_OK ? 0 : 3;
            });
            if (first.exitCode != 0) return 10 + first.exitCode;
            const long sizes[1] = {1}, varys[1] = {VARY};
            long num = -1;
            if (CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "second", CDF_REAL8, 1L, 1L, sizes, VARY, varys, &num, NULL_) != CDF_OK)
                return 3;
            return CDFcloseCDF(id) == CDF_WRITE_ERROR ? 0 : 4;
        });
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_THAT(statusText(CDF_WRITE_ERROR), HasSubstr("changed by another program since it was opened"));
        EXPECT_EQ(jcdfRecords(path, {}, "v"), records);
        CDFid id = nullptr;
        ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
        EXPECT_EQ(CDFgetAttrNum(id, "first"), 0);
        EXPECT_LT(CDFgetVarNum(id, "second"), 0);
        EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
        std::vector<std::string> names = {"shared.cdf"};
        if (twoNames) names.push_back("second.cdf");
        EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAreArray(names));
    }
}

// A file with two names is rewritten in place; another model that maps it
// takes its records into memory first, so it reads what it opened, not the
// shorter file written over it (whose missing pages would end the process).
TEST(CdfFiles, AFileRewrittenInPlaceLeavesTheModelsThatMapItWhole) {
    TempDir dir;
    const std::string path = (dir / "shared.cdf").string();
    constexpr long kRecords = 1'000'000;
    ASSERT_TRUE(writeGrownCdf(path, 1, kRecords));
    fs::create_hard_link(path, dir / "other-name.cdf");
    const auto child = runInChild([&] {
        struct stat before {}, after {};
        CDFid reader = nullptr, writer = nullptr;
        if (::stat(path.c_str(), &before) != 0 || CDFopenCDF(path.c_str(), &reader) != CDF_OK ||
            CDFopenCDF(path.c_str(), &writer) != CDF_OK) {
            return 2;
        }
        if (CDFlib(SELECT_, CDF_, writer, zVAR_, 0L, DELETE_, zVAR_RECORDS_, 0L, kRecords - 1001, NULL_) != CDF_OK ||
            CDFcloseCDF(writer) != CDF_OK) {
            return 3;
        }
        if (::stat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino || after.st_size >= before.st_size) {
            return 4;  // not rewritten in place: the test shows nothing
        }
        int8_t value = 0;
        for (long r : {0L, kRecords / 2, kRecords - 1}) {
            if (CDFgetVarRecordData(reader, 1, 0, r, &value) != CDF_OK || value != grownValue(r)) return 5;
        }
        return CDFcloseCDF(reader) == CDF_OK ? 0 : 6;
    });
    EXPECT_EQ(child.exitCode, 0);
    CDFid id = nullptr;
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    long numRecs = 0;
    CDFlib(SELECT_, CDF_, id, zVAR_, 0L, GET_, zVAR_NUMRECS_, &numRecs, NULL_);
    EXPECT_EQ(numRecs, 1000);
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
}

// A compressed variable written a record a call, a record a block
// (blocking factor 1): `count` records of 64 bytes, each holding the value
// grownValue gives its number.
constexpr long kBlockRecordBytes = 64;
void writeBlockPerRecord(const std::string& path, long count) {
    fs::remove(path);
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    const long sizes[1] = {kBlockRecordBytes}, varys[1] = {VARY}, level[1] = {6};
    long num = -1;
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "bytes", CDF_INT1, 1L, 1L, sizes, VARY, varys, &num, PUT_,
                     zVAR_COMPRESSION_, GZIP_COMPRESSION, level, zVAR_BLOCKINGFACTOR_, 1L, NULL_),
              CDF_OK);
    for (long r = 0; r < count; ++r) {
        const std::vector<int8_t> record(kBlockRecordBytes, grownValue(r));
        ASSERT_EQ(CDFputVarRecordData(id, 1, num, r, record.data()), CDF_OK);
    }
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
}

// Such a file is as many compressed blocks as records. Writing it record
// by record takes time close to linear in their number (the run they go
// into grows by doubling, not by a record a call: that copied the run
// once a record), each block expands into memory shared with its
// neighbours, so opening costs what the records hold and not a page and a
// mapping a block, and the peer reads the same records.
TEST(CdfFiles, ManySmallCompressedBlocksCostWhatTheirRecordsHold) {
    TempDir dir;
    const std::string path = (dir / "blocks.cdf").string();
    constexpr long kRecords = 50'000;
    const double growth = korvel::test::processorTimeRatio([&] { writeBlockPerRecord(path, kRecords / 8); },
                                                           [&] { writeBlockPerRecord(path, kRecords); });
    EXPECT_LT(growth, 24) << "writing eight times the records took " << growth << " times as long";
    std::vector<int8_t> expected;
    for (long r = 0; r < kRecords; ++r) expected.insert(expected.end(), kBlockRecordBytes, grownValue(r));
    const auto child = runInChild([&] {
        const long before = korvel::test::peakResidentBytes();
        CDFid reader = nullptr;
        if (const CDFstatus s = CDFopenCDF(path.c_str(), &reader); s != CDF_OK) {
            std::printf("status %ld", long(s));
            return 2;
        }
        std::vector<int8_t> all(expected.size());
        if (CDFlib(SELECT_, zVAR_, 0L, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, kRecords, zVAR_RECINTERVAL_, 1L, GET_,
                   zVAR_HYPERDATA_, all.data(), NULL_) != CDF_OK) {
            return 3;
        }
        const long grown = korvel::test::peakResidentBytes() - before;
        std::printf("opening and reading grew by %ld bytes", grown);
        if (all != expected) return 4;
        // What a block costs beside its record: its run (some 200 bytes,
        // twice that with the sanitizer's red zones), and the records read
        // out; a mapping and an inflater a block cost some 4 KiB.
        const long perBlock = korvel::test::kBuiltWithAddressSanitizer ? 1024 : 512;
        return CDFcloseCDF(reader) == CDF_OK && grown < kRecords * (perBlock + 2 * kBlockRecordBytes) ? 0 : 5;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
    EXPECT_EQ(jcdfRecords(path), "records " + std::to_string(kRecords) + "\nhash " + std::to_string(valuesHash(expected)) + "\n");
}

namespace {

// A size /proc/self/status gives for this process, in bytes (0 when it
// gives none): "VmRSS:" now, "VmHWM:" the most held at once since
// resetPeak.
long statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size())) * 1024L;
    }
    return 0;
}
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// Bytes no page backs until they are written: a caller's buffer the
// library must refuse before it reads, at no cost to the test.
struct UntouchedBytes {
    explicit UntouchedBytes(std::size_t n) : size(n) {
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        bytes = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~UntouchedBytes() {
        if (bytes) ::munmap(bytes, size);
    }
    uint8_t* bytes = nullptr;
    std::size_t size;
};

// Records of a byte, record r holding r % 101, written to a new variable
// "bytes" with the sparse records and blocking factor given: to every
// other record one call each (`everyOther`), or to the first `records` in
// one call. Prints the heap the writes held; 0 when all went well and the
// file was closed.
int writeByteRecords(const std::string& path, long records, long sparse, long blocking, bool everyOther) {
    CDFid id = nullptr;
    if (CDFcreateCDF(path.c_str(), &id) != CDF_OK) return 2;
    long num = -1;
    const long none[1] = {};
    if (CDFlib(CREATE_, zVAR_, "bytes", CDF_INT1, 1L, 0L, none, VARY, none, &num, PUT_, zVAR_SPARSERECORDS_, sparse,
               zVAR_BLOCKINGFACTOR_, blocking, NULL_) != CDF_OK) {
        return 3;
    }
    const std::size_t before = korvel::test::liveHeapBytes();
    if (everyOther) {
        for (long k = 0; k < records; ++k) {
            const int8_t value = int8_t((2 * k) % 101);
            if (CDFputVarRecordData(id, 1, num, 2 * k, &value) != CDF_OK) return 4;
        }
    } else {
        std::vector<int8_t> values(static_cast<std::size_t>(records));
        for (long r = 0; r < records; ++r) values[std::size_t(r)] = int8_t(r % 101);
        if (CDFlib(SELECT_, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, records, PUT_, zVAR_HYPERDATA_, values.data(),
                   NULL_) != CDF_OK) {
            return 4;
        }
    }
    const std::size_t held = korvel::test::liveHeapBytes() - before;
    std::printf("%zu bytes held for %ld records of a byte. ", held, records);
    // Each record a run of 24 bytes (the chunks they lie in a little more),
    // its byte in the run; records of one write lie in one run.
    if (held > std::size_t(32 * records)) return 5;
    return CDFcloseCDF(id) == CDF_OK ? 0 : 6;
}

}  // namespace

// Files of a block for each record, of a byte each, to every other record
// of a sparse variable one call each (each record a run and a block of its
// own), or consecutive ones in one write with a blocking factor of 1.
// Saved, each opens again, and the writes hold a small multiple of what a
// run needs, counted on the heap. The peer reads files of 1 118 481
// records; the default build also saves and opens 11 184 811 (one more than
// the reader once took blocks, when it charged twice what a block costs),
// which the peer's reading adds nothing to: their index is the same list,
// only longer, and its offsets stay far below 2 GiB.
TEST(CdfFiles, FilesOfABlockForEachRecordAreSavedAndOpenAgain) {
    constexpr long kPeerRecords = 1118481, kPastTheOldBlocks = 11184811;
    const struct {
        const char* what;
        long sparse, blocking;
        bool everyOther;
    } cases[] = {{"every other record, a call each", PAD_SPARSERECORDS, 0, true},
                 {"consecutive records, blocking factor 1", NO_SPARSERECORDS, 1, false}};
    std::vector<long> counts = {kPeerRecords};
    if (!korvel::test::kBuiltWithAddressSanitizer) counts.push_back(kPastTheOldBlocks);
    for (const auto& c : cases)
        for (const long records : counts) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(records) + " records");
            TempDir dir;
            const std::string path = (dir / "blocks.cdf").string();
            const auto written =
                runInChild([&] { return writeByteRecords(path, records, c.sparse, c.blocking, c.everyOther); });
            ASSERT_EQ(written.exitCode, 0) << written.out;
            const long lastRecord = c.everyOther ? 2 * (records - 1) : records - 1;
            const auto opened = runInChild([&] {
                CDFid id = nullptr;
                if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return 2;
                long maxRec = 0, numRecs = 0;
                if (CDFlib(SELECT_, CDF_, id, zVAR_, 0L, GET_, zVAR_MAXREC_, &maxRec, zVAR_NUMRECS_, &numRecs, NULL_) !=
                        CDF_OK ||
                    maxRec != lastRecord || numRecs != records) {
                    return 3;
                }
                int8_t last = 0, before = 0;
                if (CDFgetVarRecordData(id, 1, 0, maxRec, &last) != CDF_OK || last != int8_t(maxRec % 101)) return 4;
                const CDFstatus s = CDFgetVarRecordData(id, 1, 0, maxRec - 1, &before);
                if (c.everyOther ? s != VIRTUAL_RECORD_DATA || before != -127
                                 : s != CDF_OK || before != int8_t((maxRec - 1) % 101)) {
                    return 5;
                }
                return 0;
            });
            EXPECT_EQ(opened.exitCode, 0) << opened.out;
            if (records != kPeerRecords) continue;
            const int64_t before = c.everyOther ? -127 : (lastRecord - 1) % 101;
            EXPECT_EQ(jcdfRecords(path, {lastRecord - 1, lastRecord}, "bytes"),
                      "records " + std::to_string(lastRecord + 1) + "\nhash " + std::to_string(before) + "\nhash " +
                          std::to_string(lastRecord % 101) + "\n");
        }
}

// The bound counts the whole file, not each call: a variable of 1.2 GB
// whose records are written compressed (a reader expands them whole), or a
// file compressed whole, leaves no room for a write of 1 GB more, nor for an
// attribute entry of 1 GB, each refused with the bound's status before a
// byte of it is read.
TEST(CdfFiles, TheLibrarysBoundCountsTheWholeFile) {
    TempDir dir;
    const std::string path = (dir / "big.cdf").string();
    constexpr long kRecordBytes = 1 << 20, kRecords = 1200;
    const std::vector<long> marked = {0, kRecords - 1};
    if (!writeGrownCdf(path, kRecordBytes, kRecords, &marked)) GTEST_SKIP() << "the file system cannot hold the file";
    const auto child = runInChild([&] {
        CDFid id = nullptr;
        if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return 2;
        const long level[1] = {6};
        if (CDFlib(SELECT_, CDF_, id, zVAR_, 0L, PUT_, zVAR_COMPRESSION_, GZIP_COMPRESSION, level, NULL_) != CDF_OK) return 3;
        long more = -1;
        const long sizes[1] = {kRecordBytes}, varys[1] = {VARY};
        if (CDFlib(CREATE_, zVAR_, "more", CDF_INT1, 1L, 1L, sizes, VARY, varys, &more, NULL_) != CDF_OK) return 4;
        UntouchedBytes gigabyte(std::size_t(1000) * kRecordBytes);
        if (!gigabyte.bytes) return 5;
        const CDFstatus s = CDFlib(SELECT_, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, 1000L, PUT_, zVAR_HYPERDATA_,
                                   gigabyte.bytes, NULL_);
        std::printf("write: %ld. ", long(s));
        if (s != BAD_MALLOC) return 6;
        // An attribute entry counts as much.
        long attr = -1;
        if (CDFlib(CREATE_, ATTR_, "note", GLOBAL_SCOPE, &attr, NULL_) != CDF_OK) return 11;
        const CDFstatus entry = CDFputAttrEntry(id, GLOBAL_ENTRY_KIND, attr, 0, CDF_INT1, 1000L * kRecordBytes, gigabyte.bytes);
        std::printf("entry: %ld. ", long(entry));
        if (entry != BAD_MALLOC) return 12;
        // The same records once more, compressed as a copy of the first.
        long copy = -1;
        if (CDFlib(SELECT_, zVAR_, 0L, PUT_, zVAR_COMPRESSION_, NO_COMPRESSION, level, NULL_) != CDF_OK) return 7;
        const CDFstatus whole = CDFlib(PUT_, CDF_COMPRESSION_, GZIP_COMPRESSION, level, NULL_);
        std::printf("compressing the file: %ld. ", long(whole));
        if (whole != CDF_OK) return 8;
        if (CDFlib(CREATE_, zVAR_, "copy", CDF_INT1, 1L, 1L, sizes, VARY, varys, &copy, NULL_) != CDF_OK) return 9;
        const CDFstatus again = CDFlib(SELECT_, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, 1000L, PUT_, zVAR_HYPERDATA_,
                                       gigabyte.bytes, NULL_);
        std::printf("write to the compressed file: %ld. ", long(again));
        return again == BAD_MALLOC ? 0 : 10;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
    char text[CDF_STATUSTEXT_LEN + 1] = {};
    CDFgetStatusText(BAD_MALLOC, text);
    EXPECT_THAT(text, AllOf(HasSubstr("Too large for this library"), HasSubstr("2 GiB")));
}

// Closing a file of 80 MB of records writes it a piece at a time: the
// close holds a small fraction of the file beside the model (it once built
// the whole image in memory), plain and with its MD5 trailer, which the
// library checks when it opens the file again.
TEST(CdfFiles, ClosingWritesTheFileAPieceAtATime) {
    if (!resetPeak()) GTEST_SKIP() << "the kernel keeps no resettable peak of the resident size";
    constexpr long kRecords = 10L << 20, kBytes = kRecords * 8;
    for (long checksum : {NO_CHECKSUM, MD5_CHECKSUM}) {
        SCOPED_TRACE(checksum);
        TempDir dir;
        const std::string path = (dir / "large.cdf").string();
        const auto child = runInChild([&] {
            CDFid id = nullptr;
            long num = -1;
            const long none[1] = {};
            if (CDFcreateCDF(path.c_str(), &id) != CDF_OK ||
                CDFlib(CREATE_, zVAR_, "x", CDF_REAL8, 1L, 0L, none, VARY, none, &num, PUT_, CDF_CHECKSUM_, checksum,
                       NULL_) != CDF_OK) {
                return 2;
            }
            {
                std::vector<double> values(kRecords);
                for (long r = 0; r < kRecords; ++r) values[std::size_t(r)] = double(r);
                if (CDFlib(SELECT_, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, kRecords, PUT_, zVAR_HYPERDATA_, values.data(),
                           NULL_) != CDF_OK) {
                    return 3;
                }
            }
            if (!resetPeak()) return 4;
            const long before = statusBytes("VmRSS:");
            if (CDFcloseCDF(id) != CDF_OK) return 5;
            const long grown = statusBytes("VmHWM:") - before;
            std::printf("closing grew by %ld bytes for a file of %ld. ", grown, kBytes);
            if (grown > kBytes / 4) return 6;
            double last = 0;
            if (CDFopenCDF(path.c_str(), &id) != CDF_OK || CDFgetVarRecordData(id, 1, 0, kRecords - 1, &last) != CDF_OK ||
                last != double(kRecords - 1)) {
                return 7;
            }
            return 0;
        });
        EXPECT_EQ(child.exitCode, 0) << child.out;
    }
}

// A variable without sparse records whose index leaves a gap (its first
// block said to start at record 1) reads the gap as pad values; saved, the
// gap is written as the pad it was read as, so the peer reads every record.
TEST(CdfFiles, AGapInTheIndexOfAVariableWithoutSparseRecordsIsSavedAsPad) {
    TempDir dir;
    const std::string path = (dir / "gap.cdf").string();
    writeLayoutCase(path, {"ten records", 0, false, NO_SPARSERECORDS, {{0, 0}, {1, 9}}, {}});
    auto bytes = readBytes(path);
    const uint64_t vdr = variableDescriptors(bytes.data()).at(0);
    const uint64_t vxr = uint64_t(getBE(bytes, vdr + 28, 8));
    ASSERT_EQ(getBE(bytes, vxr + 28, 4), 0);
    putBE(bytes, vxr + 28, 1, 4);
    writeBytes(path, bytes);
    // Record 0 is pad; record r after it holds what record r - 1 held.
    CDFid id = nullptr;
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    std::vector<int8_t> record(kLayoutRecordBytes);
    EXPECT_EQ(CDFgetVarRecordData(id, 1, 0, 0, record.data()), VIRTUAL_RECORD_DATA);
    EXPECT_EQ(record, std::vector<int8_t>(kLayoutRecordBytes, -127));
    const std::vector<int8_t> changed(kLayoutRecordBytes, 55);
    ASSERT_EQ(CDFputVarRecordData(id, 1, 0, 5, changed.data()), CDF_OK);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    std::string expected = "records 10\n";
    for (long r = 0; r < 10; ++r) {
        const int8_t value = r == 0 ? -127 : r == 5 ? 55 : grownValue(r - 1);
        expected += "hash " + std::to_string(valuesHash(std::vector<int8_t>(kLayoutRecordBytes, value))) + "\n";
    }
    EXPECT_EQ(jcdfRecords(path, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), expected);
    EXPECT_EQ(blockRecords(path, false), (std::vector<std::pair<long, long>>{{0, 9}}));
}

// A stored GZIP level is any number a file carries (the peer reads files
// of levels zlib does not take); it only names how the data were
// compressed. Such a file opens, takes a change and is saved at the nearest
// level zlib takes, which its parameters then name; the peer reads it.
TEST(CdfFiles, AnyStoredGzipLevelIsSavedAtTheNearestLevelZlibTakes) {
    TempDir dir;
    const std::string path = (dir / "levels.cdf").string();
    const struct {
        int64_t stored;
        long saved;
    } cases[] = {{16, 9}, {127, 9}, {32767, 9}, {int64_t(0xFFFFFFFEu), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        writeLayoutCase(path, {"compressed", 4, true, NO_SPARSERECORDS, {{0, 0}, {1, 9}}, {}});
        auto bytes = readBytes(path);
        const uint64_t vdr = variableDescriptors(bytes.data()).at(0);
        const uint64_t cpr = uint64_t(getBE(bytes, vdr + 72, 8));
        putBE(bytes, cpr + 24, c.stored, 4);
        writeBytes(path, bytes);
        CDFid id = nullptr;
        ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
        const std::vector<int8_t> changed(kLayoutRecordBytes, 55);
        ASSERT_EQ(CDFputVarRecordData(id, 1, 0, 5, changed.data()), CDF_OK);
        ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
        long type = 0, parms[1] = {-1}, percent = 0;
        ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, zVAR_, 0L, GET_, zVAR_COMPRESSION_, &type, parms, &percent, NULL_), CDF_OK);
        EXPECT_EQ(type, GZIP_COMPRESSION);
        EXPECT_EQ(parms[0], c.saved);
        ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
        std::string expected = "records 10\n";
        for (long r = 0; r < 10; ++r) {
            const int8_t value = r == 5 ? 55 : grownValue(r);
            expected += "hash " + std::to_string(valuesHash(std::vector<int8_t>(kLayoutRecordBytes, value))) + "\n";
        }
        EXPECT_EQ(jcdfRecords(path, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), expected);
    }
}

// What the process's memory cannot hold is told as that, naming the limit,
// apart from the library's own bound: compressed blocks of 1.25 GiB (within
// the bound) under an address space of 512 MiB more, refused before they
// are expanded, and a plain file of 2.4 GB (records in its mapping, which
// no bound of the library's counts) under 1 GiB more.
TEST(CdfFiles, WhatTheProcessHasNoMemoryForIsRefusedNamingTheLimit) {
    if (!korvel::test::kAddressSpaceCanBeCapped) GTEST_SKIP() << "the sanitizer's shadow rules out an address-space cap";
    TempDir dir;
    const std::string expanding = (dir / "expanding.cdf").string(), large = (dir / "large.cdf").string();
    const std::vector<uint8_t> wide = gzippedZeros(dir.path(), 64L << 20);
    writeExpandingCdf(expanding, 20, 1 << 16, 20, 1024, wide);
    const std::vector<long> marked = {0, 2399};
    const bool haveLarge = writeGrownCdf(large, 1L << 20, 2400, &marked);
    for (const auto& [path, cap] : {std::pair{expanding, std::size_t(512) << 20}, std::pair{large, std::size_t(1) << 30}}) {
        if (path == large && !haveLarge) continue;
        SCOPED_TRACE(path);
        const auto child = runInChild([&, cap = cap, path = path] {
            if (!korvel::test::limitAddressSpace(cap)) return 2;
            CDFid id = nullptr;
            const CDFstatus s = CDFopenCDF(path.c_str(), &id);
            char text[CDF_STATUSTEXT_LEN + 1] = {};
            CDFgetStatusText(s, text);
            std::printf("%ld %s", long(s), text);
            return s == OUT_OF_MEMORY && std::string(text).find("the address space left to the process") != std::string::npos
                       ? 0
                       : 3;
        });
        EXPECT_EQ(child.exitCode, 0) << child.out;
    }
}
