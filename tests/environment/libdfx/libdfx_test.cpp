// The data-file library: arrays of every class the format holds survive a
// write and a read exactly; names, order, replacement, deletion, listing and
// descriptions; damaged files are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <sys/resource.h>

#include "entries/libdfx.h"
#include "libkr_host.h"
#include "data_file_fixture.h"
#include "test_support.h"
#include "writer_cases.h"

namespace {

using korvel::test::TempDir;
using ::testing::ElementsAre;

struct ArrayDeleter {
    void operator()(krArray* a) const { krDestroyArray(a); }
};
using Array = std::unique_ptr<krArray, ArrayDeleter>;

bool sameArray(const krArray* a, const krArray* b) {
    if (krGetClassID(a) != krGetClassID(b) || krIsComplex(a) != krIsComplex(b)) return false;
    size_t nd = krGetNumberOfDimensions_730(a);
    if (nd != krGetNumberOfDimensions_730(b)) return false;
    if (std::memcmp(krGetDimensions_730(a), krGetDimensions_730(b), nd * sizeof(size_t)) != 0) return false;
    size_t bytes = krGetNumberOfElements(a) * krGetElementSize(a);
    if (bytes && std::memcmp(krGetData(a), krGetData(b), bytes) != 0) return false;
    return !krIsComplex(a) || std::memcmp(krGetImagData(a), krGetImagData(b), bytes) == 0;
}

std::vector<Array> samples() {
    std::vector<Array> out;
    Array z(krCreateDoubleMatrix_730(2, 3, krCOMPLEX));
    for (int i = 0; i < 6; ++i) {
        krGetPr(z.get())[i] = i + 0.5;
        krGetPi(z.get())[i] = -i;
    }
    out.push_back(std::move(z));
    size_t dims3[] = {2, 1, 3};
    Array s(krCreateNumericArray_730(3, dims3, krINT16_CLASS, krREAL));
    for (int i = 0; i < 6; ++i) static_cast<int16_t*>(krGetData(s.get()))[i] = static_cast<int16_t>(-300 * i);
    out.push_back(std::move(s));
    out.emplace_back(krCreateString("h\xe9llo"));
    Array l(krCreateLogicalMatrix_730(1, 2));
    krGetLogicals(l.get())[1] = true;
    out.push_back(std::move(l));
    out.emplace_back(krCreateDoubleMatrix_730(0, 4, krREAL));
    return out;
}

TEST(DataFile, ArraysSurviveWriteAndRead) {
    TempDir t;
    const std::string path = (t / "v.dfx").string();
    auto arrays = samples();
    const char* names[] = {"z", "ints", "text", "flags", "empty"};
    dfxFile* w = dfxOpen(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    for (size_t i = 0; i < arrays.size(); ++i) EXPECT_EQ(dfxPutVariable(w, names[i], arrays[i].get()), 0);
    EXPECT_EQ(dfxPutVariableAsGlobal(w, "g", arrays[0].get()), 0);
    EXPECT_EQ(dfxClose(w), 0);

    dfxFile* r = dfxOpen(path.c_str(), "r");
    ASSERT_NE(r, nullptr);
    for (size_t i = 0; i < arrays.size(); ++i) {
        Array back(dfxGetVariable(r, names[i]));
        ASSERT_NE(back, nullptr) << names[i];
        EXPECT_TRUE(sameArray(back.get(), arrays[i].get())) << names[i];
    }
    EXPECT_EQ(dfxGetVariable(r, "absent"), nullptr);
    // In file order, with their names.
    std::vector<std::string> order;
    const char* name = nullptr;
    while (Array a{dfxGetNextVariable(r, &name)}) order.push_back(name);
    EXPECT_THAT(order, ElementsAre("z", "ints", "text", "flags", "empty", "g"));
    int32_t count = 0;
    char** dir = dfxGetDir(r, &count);
    ASSERT_EQ(count, 6);
    EXPECT_STREQ(dir[1], "ints");
    EXPECT_EQ(dir[6], nullptr);
    krFreeEx(dir);
    EXPECT_NE(dfxGetFp(r), nullptr);
    // A read-only file takes no change.
    EXPECT_EQ(dfxPutVariable(r, "x", arrays[0].get()), 2);
    EXPECT_EQ(dfxDeleteVariable(r, "z"), 2);
    EXPECT_EQ(dfxClose(r), 0);
}

TEST(DataFile, DescriptionsReplacementAndDeletion) {
    TempDir t;
    const std::string path = (t / "v.dfx").string();
    auto arrays = samples();
    dfxFile* w = dfxOpen(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    dfxPutVariable(w, "a", arrays[1].get());
    dfxPutVariable(w, "b", arrays[2].get());
    dfxPutVariableAsGlobal(w, "a", arrays[0].get());  // replaces, keeps its place
    EXPECT_EQ(dfxClose(w), 0);

    dfxFile* u = dfxOpen(path.c_str(), "u");
    ASSERT_NE(u, nullptr);
    Array info(dfxGetVariableInfo(u, "a"));
    ASSERT_NE(info, nullptr);
    // The header without the data.
    EXPECT_STREQ(krGetClassName(info.get()), "double");
    ASSERT_EQ(krGetNumberOfDimensions_730(info.get()), 2u);
    EXPECT_EQ(krGetM(info.get()), 2u);
    EXPECT_EQ(krGetN(info.get()), 3u);
    EXPECT_EQ(krGetData(info.get()), nullptr);
    EXPECT_EQ(dfxDeleteVariable(u, "a"), 0);
    EXPECT_EQ(dfxDeleteVariable(u, "a"), 1);
    EXPECT_EQ(dfxClose(u), 0);

    dfxFile* r = dfxOpen(path.c_str(), "r");
    ASSERT_NE(r, nullptr);
    const char* name = nullptr;
    Array first(dfxGetNextVariableInfo(r, &name));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(dfxGetNextVariableInfo(r, &name), nullptr);
    EXPECT_EQ(dfxClose(r), 0);
}

TEST(DataFile, RefusesWhatItCannotHold) {
    TempDir t;
    dfxFile* w = dfxOpen((t / "v.dfx").string().c_str(), "w");
    ASSERT_NE(w, nullptr);
    Array cell(krCreateCellMatrix_730(1, 1));
    Array d(krCreateDoubleScalar(1));
    EXPECT_EQ(dfxPutVariable(w, "c", cell.get()), 1);
    EXPECT_EQ(dfxPutVariable(w, "", d.get()), 1);
    EXPECT_EQ(dfxPutVariable(w, std::string(64, 'n').c_str(), d.get()), 1);
    EXPECT_EQ(dfxPutVariable(w, nullptr, d.get()), 1);
    EXPECT_EQ(dfxClose(w), 0);
    EXPECT_EQ(dfxOpen((t / "v.dfx").string().c_str(), "x"), nullptr);
    EXPECT_EQ(dfxOpen((t / "missing.dfx").string().c_str(), "r"), nullptr);
}

// A data file is held whole once read, so under an address-space limit
// (ulimit -v, as batch schedulers set it) one that could never be held is
// refused at open, in modes "r" and "u", with the reason in the warning
// log naming the limit and errno ENOMEM: a file larger than what is left
// (3 GiB, sparse), and one whose variables take more than is left though
// its bytes fit (a million empty records), where the allocation that
// fails is the guard's to turn into the entry's failure. Before, either
// ended the process. Each in a child, as the limit stays with it.
TEST(DataFile, AFileBeyondTheMemoryLeftIsRefusedNamingTheLimit) {
    if (!korvel::test::kAddressSpaceCanBeCapped)
        GTEST_SKIP() << "AddressSanitizer's shadow memory counts against an address-space limit";
    TempDir t;
    const std::string large = (t / "large.dfx").string(), many = (t / "many.dfx").string();
    {
        // One double variable of 3 GiB: its header, then data the file's
        // length claims without a block on the disk.
        std::string head("KVDFX01\n", 8);
        const auto le = [&head](std::uint64_t v, int bytes) {
            for (int k = 0; k < bytes; ++k) head += char(v >> (8 * k));
        };
        le(1, 4), head += "x", le(0, 1), le(krDOUBLE_CLASS, 1), le(2, 2), le(std::uint64_t(3) << 27, 8), le(1, 8);
        korvel::test::writeFile(large, head);
        std::filesystem::resize_file(large, head.size() + (std::uint64_t(3) << 30));
        std::string records("KVDFX01\n", 8);
        for (std::uint32_t i = 0; i < 1000000; ++i) {
            char name[8];
            const int n = std::snprintf(name, sizeof name, "v%u", i);
            records += std::string{char(n), 0, 0, 0} + std::string(name, std::size_t(n)) + std::string{0, char(krDOUBLE_CLASS), 2, 0};
            records += std::string(16, '\0');
        }
        korvel::test::writeFile(many, records);
    }
    struct Case {
        const std::string* file;
        const char* what;
    } cases[] = {{&large, "Reading the data file takes "}, {&many, "Holding the data file's variables takes "}};
    for (const Case& c : cases)
        for (const char* mode : {"r", "u"}) {
            SCOPED_TRACE(*c.file + " in mode " + mode);
            const auto child = korvel::test::runInChild([&] {
                korvel::kr::clearWarnings();
                if (!korvel::test::limitAddressSpace(std::size_t(96) << 20)) return 2;
                errno = 0;
                dfxFile* f = dfxOpen(c.file->c_str(), mode);
                const int error = errno;
                if (f) return 3;
                for (const auto& w : korvel::kr::warnings()) std::printf("%s|%s\n", w.identifier.c_str(), w.message.c_str());
                return error == ENOMEM ? 0 : 4;
            });
            ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
            EXPECT_EQ(child.out.rfind(std::string("KORVEL:dfx:outOfMemory|") + c.what, 0), 0u) << child.out;
            EXPECT_NE(child.out.find("more than the address space left to the process ("), std::string::npos) << child.out;
        }
}

TEST(DataFile, DamagedFilesAreRefused) {
    TempDir t;
    const auto good = t / "good.dfx";
    {
        dfxFile* w = dfxOpen(good.string().c_str(), "w");
        Array d(krCreateDoubleMatrix_730(2, 2, krREAL));
        dfxPutVariable(w, "m", d.get());
        ASSERT_EQ(dfxClose(w), 0);
    }
    const std::string bytes = korvel::test::readFile(good);
    ASSERT_EQ(bytes.size(), 8u + 4 + 1 + 1 + 1 + 2 + 16 + 32);
    std::string hugeDims = bytes;
    hugeDims[8 + 4 + 1 + 1 + 1 + 2 + 7] = '\x7f';  // first dimension near 2^63
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"wrong magic", "KVDFX02\n"},
        {"cut inside the data", bytes.substr(0, bytes.size() - 1)},
        {"cut inside the header", bytes.substr(0, 12)},
        {"dimensions beyond the file", hugeDims},
    };
    for (const auto& c : cases) {
        const auto p = t / "bad.dfx";
        korvel::test::writeFile(p, c.content);
        dfxFile* f = dfxOpen(p.string().c_str(), "r");
        EXPECT_EQ(f, nullptr) << c.name;
        if (f) dfxClose(f);
    }
    dfxFile* ok = dfxOpen(good.string().c_str(), "r");
    EXPECT_NE(ok, nullptr);
    dfxClose(ok);
}

// A name is looked up by its whole bytes, so one holding a NUL would be
// cut by every caller that takes names as C text: "a\0b" would be listed as
// "a", and the lister would load and preview the variable "a" in its place.
// Such a file breaks the format's rule and is refused.
TEST(DataFile, NameHoldingANulIsRefused) {
    TempDir t;
    const auto path = t / "nul.dfx";
    {
        dfxFile* w = dfxOpen(path.string().c_str(), "w");
        ASSERT_NE(w, nullptr);
        Array d(krCreateDoubleScalar(1));
        ASSERT_EQ(dfxPutVariable(w, "a", d.get()), 0);
        ASSERT_EQ(dfxClose(w), 0);
    }
    const std::string good = korvel::test::readFile(path);
    for (const std::string& name : {std::string("a\0b", 3), std::string("\0", 1), std::string("ab\0", 3)}) {
        korvel::test::writeFile(path, good + korvel::test::dataFileHeaderRecord(name, krCELL_CLASS, {1, 1}));
        dfxFile* f = dfxOpen(path.string().c_str(), "r");
        EXPECT_EQ(f, nullptr) << name.size();
        if (f) dfxClose(f);
    }
}

// A cell record keeps no data in the file, but its description holds one
// (empty) element per element claimed: a 25-byte record must not make the
// reader set aside gigabytes. A cell record may claim no more elements than
// the file (here 33 bytes) has bytes; one that does is damage, refused at
// open, under an address-space limit far below what it claims. Structure
// and function handle descriptions hold nothing per element and are read
// as they are.
TEST(DataFile, CellRecordsClaimingMoreElementsThanTheFileHasBytesAreRefused) {
    TempDir t;
    const auto path = t / "claims.dfx";
    const struct {
        const char* name;
        krClassID cls;
        std::vector<std::uint64_t> dims;
        bool refused;
    } cases[] = {{"cell", krCELL_CLASS, {1, std::uint64_t{1} << 28}, true},
                 {"wide cell", krCELL_CLASS, {std::uint64_t{1} << 20, std::uint64_t{1} << 20}, true},
                 {"cell one past the file", krCELL_CLASS, {1, 8 + 25 + 1}, true},
                 {"cell as large as the file", krCELL_CLASS, {1, 8 + 25}, false},
                 {"struct", krSTRUCT_CLASS, {std::uint64_t{1} << 16, std::uint64_t{1} << 16}, false},
                 {"function", krFUNCTION_CLASS, {1, std::uint64_t{1} << 40}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvel::test::writeFile(path, "KVDFX01\n" + korvel::test::dataFileHeaderRecord("v", c.cls, c.dims));
        const auto r = korvel::test::runInChild(
            [&] {
                // Sanitized, the child runs without the limit.
                korvel::test::limitAddressSpace(std::size_t{256} << 20);
                dfxFile* f = dfxOpen(path.string().c_str(), "r");
                if (!f) return 2;
                const char* name = nullptr;
                Array info(dfxGetNextVariableInfo(f, &name));
                dfxClose(f);
                return info && krGetNumberOfDimensions_730(info.get()) == 2 ? 3 : 4;
            });
        EXPECT_EQ(r.exitCode, c.refused ? 2 : 3) << r.err;
    }
}

// A data file of `count` variables v1000000, v1000001, ..., each a 31-byte
// header, and a later record of the first, which replaces it in its place.
void writeManyVariables(const std::filesystem::path& path, int count) {
    std::string content = "KVDFX01\n";
    content.reserve(std::size_t(count) * 32);
    for (int i = 0; i < count; ++i) {
        content += korvel::test::dataFileHeaderRecord("v" + std::to_string(1000000 + i), krCELL_CLASS, {1, 1});
    }
    content += korvel::test::dataFileHeaderRecord("v1000000", krSTRUCT_CLASS, {1, 1});
    korvel::test::writeFile(path, content);
}

// Opens such a file and finds each of its variables: 0, or where it went wrong.
int openAndFindEach(const std::filesystem::path& path, int count) {
    dfxFile* f = dfxOpen(path.string().c_str(), "r");
    if (!f) return 2;
    for (int i = 0; i < count; ++i) {
        Array info(dfxGetVariableInfo(f, ("v" + std::to_string(1000000 + i)).c_str()));
        if (!info) return 3;
        if (i == 0 && std::strcmp(krGetClassName(info.get()), "struct") != 0) return 4;
    }
    return dfxClose(f) == 0 ? 0 : 10;
}

// Names are found by a lookup, not by a search of every variable before: a
// file of many variables opens, and each of its variables is found, in time
// close to linear in their number (eight times the variables take some
// eight times as long, where a search per record would take sixty-four).
TEST(DataFile, ManyVariablesOpenAndAreFoundInLinearTime) {
    TempDir t;
    constexpr int kVariables = 40000;
    const auto path = t / "many.dfx", eighth = t / "eighth.dfx";
    writeManyVariables(path, kVariables);
    writeManyVariables(eighth, kVariables / 8);
    const auto r = korvel::test::runInChild(
        [&] {
            int small = -1, large = -1;
            const double growth = korvel::test::processorTimeRatio(
                [&] { small = openAndFindEach(eighth, kVariables / 8); }, [&] { large = openAndFindEach(path, kVariables); });
            std::printf("%.1f", growth);
            if (small != 0 || large != 0) return small != 0 ? small : large;
            if (growth >= 24) return 11;
            dfxFile* f = dfxOpen(path.string().c_str(), "u");
            if (!f) return 2;
            const char* name = nullptr;
            Array first(dfxGetNextVariableInfo(f, &name));
            if (!first || std::strcmp(name, "v1000000") != 0) return 5;
            // Replacing and deleting keep every other name found.
            Array d(krCreateDoubleScalar(2));
            for (int i = 0; i < kVariables; i += 1000) {
                if (dfxPutVariable(f, ("v" + std::to_string(1000000 + i)).c_str(), d.get()) != 0) return 6;
            }
            if (dfxDeleteVariable(f, "v1000005") != 0 || dfxDeleteVariable(f, "v1000005") != 1) return 7;
            Array after(dfxGetVariable(f, "v1000000"));
            Array later(dfxGetVariableInfo(f, ("v" + std::to_string(1000000 + kVariables - 1)).c_str()));
            if (!after || krGetPr(after.get())[0] != 2 || !later) return 8;
            int32_t count = 0;
            char** dir = dfxGetDir(f, &count);
            const bool listed = count == kVariables - 1 && std::strcmp(dir[5], "v1000006") == 0;
            krFreeEx(dir);
            if (!listed) return 9;
            return dfxClose(f) == 0 ? 0 : 10;
        });
    EXPECT_EQ(r.exitCode, 0) << "the whole took " << r.out << " times as long as an eighth" << r.err;
}
// Names of sixteen bytes that the standard library's string hash, the one
// its unordered containers use, gives one value: the first eight bytes
// count up, the last eight are solved for from its published steps.
std::vector<std::string> namesOfOneHash(std::size_t count) {
    constexpr std::uint64_t mul = 0xc6a4a7935bd1e995, seed = 0xc70f6907, target = 0x0123456789abcdef;
    std::uint64_t inverse = mul;  // of mul, modulo 2^64
    for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
    const auto mix = [](std::uint64_t v) { return v ^ (v >> 47); };
    const std::uint64_t start = seed ^ (16 * mul);
    std::vector<std::string> names;
    for (unsigned i = 0; names.size() < count; ++i) {
        char first[9];
        std::snprintf(first, sizeof first, "n%07u", i);
        std::uint64_t block = 0;
        std::memcpy(&block, first, 8);
        const std::uint64_t after = (start ^ (mix(block * mul) * mul)) * mul;
        const std::uint64_t second = mix(((target * inverse) ^ after) * inverse) * inverse;
        std::string name(first, 8);
        name.append(reinterpret_cast<const char*>(&second), 8);
        if (name.find('\0') == std::string::npos) names.push_back(name);
    }
    return names;
}

// A file chooses its variables' names: names made to share one hash must
// not make each lookup a search of them all. A file of many such names opens,
// and each is found, in time close to linear in their number.
TEST(DataFile, NamesSharingOneHashAreFoundInLinearTime) {
    constexpr std::size_t kVariables = 16000;
    const auto names = namesOfOneHash(kVariables);
    const std::size_t hash = std::hash<std::string>{}(names[0]);
    if (std::hash<std::string>{}(names.back()) != hash) GTEST_SKIP() << "this standard library hashes otherwise";
    TempDir t;
    const auto write = [&](const std::filesystem::path& path, std::size_t count) {
        std::string content = "KVDFX01\n";
        for (std::size_t i = 0; i < count; ++i) content += korvel::test::dataFileHeaderRecord(names[i], krCELL_CLASS, {1, 1});
        korvel::test::writeFile(path, content);
    };
    const auto openAndFind = [&](const std::filesystem::path& path, std::size_t count) {
        dfxFile* f = dfxOpen(path.string().c_str(), "r");
        if (!f) return 2;
        for (std::size_t i = 0; i < count; ++i) {
            if (Array(dfxGetVariableInfo(f, names[i].c_str())) == nullptr) return 3;
        }
        return dfxClose(f) == 0 ? 0 : 4;
    };
    write(t / "many.dfx", kVariables);
    write(t / "eighth.dfx", kVariables / 8);
    const auto r = korvel::test::runInChild(
        [&] {
            int small = -1, large = -1;
            const double growth = korvel::test::processorTimeRatio(
                [&] { small = openAndFind(t / "eighth.dfx", kVariables / 8); },
                [&] { large = openAndFind(t / "many.dfx", kVariables); });
            std::printf("%.1f", growth);
            if (small != 0 || large != 0) return small != 0 ? small : large;
            return growth < 24 ? 0 : 11;
        });
    EXPECT_EQ(r.exitCode, 0) << "the whole took " << r.out << " times as long as an eighth" << r.err;
}

// Writes such a file of `count` variables and deletes them all in the order
// the shuffle puts their numbers: 0, or where it went wrong.
int deleteEach(const std::filesystem::path& path, int count, const std::function<void(std::vector<int>&)>& shuffle) {
    writeManyVariables(path, count);
    std::vector<int> order(count);
    for (int i = 0; i < count; ++i) order[i] = i;
    shuffle(order);
    dfxFile* f = dfxOpen(path.string().c_str(), "u");
    if (!f) return 2;
    for (int i : order) {
        if (dfxDeleteVariable(f, ("v" + std::to_string(1000000 + i)).c_str()) != 0) return 3;
    }
    int32_t left = -1;
    krFreeEx(dfxGetDir(f, &left));
    if (left != 0 || dfxClose(f) != 0) return 4;
    return korvel::test::readFile(path) == "KVDFX01\n" ? 0 : 5;
}

// A deletion leaves every later variable where it is instead of moving each
// one down: deleting all the variables of a file one by one, whatever the
// order, takes time close to linear in their number (eight times the
// variables some eight times as long, where moving every later one would
// take sixty-four in file order).
TEST(DataFile, DeletingEveryVariableTakesLinearTimeInAnyOrder) {
    TempDir t;
    constexpr int kVariables = 16000;
    const struct {
        const char* name;
        std::function<void(std::vector<int>&)> shuffle;
    } orders[] = {
        {"file order", [](std::vector<int>&) {}},
        {"reverse order", [](std::vector<int>& o) { std::reverse(o.begin(), o.end()); }},
        {"shuffled", [](std::vector<int>& o) { std::shuffle(o.begin(), o.end(), std::mt19937(7)); }},
        // Half from the front first: the places closed up while later ones
        // are deleted.
        {"every other, then the rest",
         [](std::vector<int>& o) {
             std::stable_partition(o.begin(), o.end(), [](int i) { return i % 2 == 0; });
         }},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        const auto r = korvel::test::runInChild(
            [&] {
                int small = -1, large = -1;
                const double growth = korvel::test::processorTimeRatio(
                    [&] { small = deleteEach(t / "eighth.dfx", kVariables / 8, order.shuffle); },
                    [&] { large = deleteEach(t / "many.dfx", kVariables, order.shuffle); });
                std::printf("%.1f", growth);
                if (small != 0 || large != 0) return small != 0 ? small : large;
                return growth < 24 ? 0 : 11;
            });
        EXPECT_EQ(r.exitCode, 0) << "the whole took " << r.out << " times as long as an eighth" << r.err;
    }
}

// Mixed deletions, puts and walks on a file of twelve variables v0 .. v11.
// Steps: "-3" deletes v3, "+3" puts a new value under v3 (in its place when
// it is there, else last), "w" takes the next variable of the data walk,
// "i" of the description walk. Against a plain list of the file's records,
// where a deleted one stays marked: what is left keeps its order and
// values, a walk goes on after the variable it gave last (deleted or not,
// and past variables put since), the names walks gave stay valid until
// close, and the file written is the one a fresh write of what is left
// would make.
TEST(DataFile, MixedDeletionsKeepOrderLookupsWalksAndTheFileWritten) {
    const struct {
        const char* name;
        const char* steps;
    } cases[] = {
        {"file order, all but the last", "-0 -1 -2 -3 -4 -5 -6 -7 -8 -9 -10"},
        {"reverse order, all but the first", "-11 -10 -9 -8 -7 -6 -5 -4 -3 -2 -1"},
        {"every other, then two put back", "-0 -2 -4 -6 -8 -10 +4 +0"},
        {"a replacement keeps its place among the deleted", "-1 -2 -3 -4 -5 -6 -7 +9 +0 +8 -11"},
        {"deleted twice, or never there", "-3 -3 -20 +20 -20 -20"},
        {"all deleted, then new ones", "-0 -1 -2 -3 -4 -5 -6 -7 -8 -9 -10 -11 +5 +1 +5 w w w"},
        {"the walked variable deleted", "w -0 w w -2 -1 w"},
        {"a walk across places closed up", "w w w -1 -4 -5 -6 -7 -8 -9 -11 w w w w"},
        {"a walk reaching variables put since", "w -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 +0 w w w w +30 w"},
        {"the two walks apart", "i i i i w -0 -1 -2 -3 -4 -5 -6 w i w i -10 -11 i w i w"},
        {"a walk past the end, then more", "-0 -1 -2 -3 -4 -5 -6 -7 -8 -9 w w w w +2 w w"},
    };
    struct Record {
        std::string name;
        double value;
        bool deleted = false;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const auto path = t / "mixed.dfx", fresh = t / "fresh.dfx";
        std::vector<Record> records;
        dfxFile* f = dfxOpen(path.string().c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 12; ++i) {
            records.push_back({"v" + std::to_string(i), double(i)});
            Array a(krCreateDoubleScalar(i));
            ASSERT_EQ(dfxPutVariable(f, records.back().name.c_str(), a.get()), 0);
        }
        ASSERT_EQ(dfxClose(f), 0);
        f = dfxOpen(path.string().c_str(), "u");
        ASSERT_NE(f, nullptr);
        std::size_t walks[2] = {0, 0};
        std::vector<std::pair<const char*, std::string>> given;
        std::istringstream steps(c.steps);
        double nextValue = 100;
        for (std::string step; steps >> step;) {
            SCOPED_TRACE(step);
            const std::string name = "v" + step.substr(1);
            const auto live = std::find_if(records.begin(), records.end(),
                                           [&](const Record& r) { return r.name == name && !r.deleted; });
            if (step[0] == '-') {
                EXPECT_EQ(dfxDeleteVariable(f, name.c_str()), live == records.end() ? 1 : 0);
                if (live != records.end()) live->deleted = true;
            } else if (step[0] == '+') {
                Array a(krCreateDoubleScalar(nextValue));
                EXPECT_EQ(dfxPutVariable(f, name.c_str(), a.get()), 0);
                if (live != records.end()) live->value = nextValue;
                else records.push_back({name, nextValue});
                ++nextValue;
            } else {
                std::size_t& at = walks[step == "i"];
                while (at < records.size() && records[at].deleted) ++at;
                const char* got = nullptr;
                Array a(step == "i" ? dfxGetNextVariableInfo(f, &got) : dfxGetNextVariable(f, &got));
                if (at == records.size()) {
                    EXPECT_EQ(a, nullptr);
                    continue;
                }
                ASSERT_NE(a, nullptr);
                EXPECT_STREQ(got, records[at].name.c_str());
                if (step == "w") {
                    EXPECT_EQ(krGetScalar(a.get()), records[at].value);
                }
                given.emplace_back(got, records[at++].name);
            }
        }
        for (const auto& [text, name] : given) EXPECT_STREQ(text, name.c_str());
        // A name deleted and put again is found as its later record.
        std::set<std::string> gone;
        for (const auto& r : records) r.deleted ? (void)gone.insert(r.name) : (void)gone.erase(r.name);
        std::vector<std::string> left;
        dfxFile* w = dfxOpen(fresh.string().c_str(), "w");
        ASSERT_NE(w, nullptr);
        for (const auto& r : records) {
            Array a(dfxGetVariable(f, r.name.c_str()));
            if (r.deleted) {
                if (gone.count(r.name)) {
                    EXPECT_EQ(a, nullptr) << r.name;
                }
                continue;
            }
            left.push_back(r.name);
            ASSERT_NE(a, nullptr) << r.name;
            EXPECT_EQ(krGetScalar(a.get()), r.value) << r.name;
            ASSERT_EQ(dfxPutVariable(w, r.name.c_str(), a.get()), 0);
        }
        ASSERT_EQ(dfxClose(w), 0);
        const auto listed = [](dfxFile* file) {
            int32_t count = 0;
            char** dir = dfxGetDir(file, &count);
            std::vector<std::string> names(dir, dir + count);
            krFreeEx(dir);
            return names;
        };
        EXPECT_EQ(listed(f), left);
        ASSERT_EQ(dfxClose(f), 0);
        EXPECT_EQ(korvel::test::readFile(path), korvel::test::readFile(fresh));
        dfxFile* back = dfxOpen(path.string().c_str(), "r");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(listed(back), left);
        for (const auto& r : records) {
            Array a(dfxGetVariable(back, r.name.c_str()));
            if (r.deleted) {
                if (gone.count(r.name)) {
                    EXPECT_EQ(a, nullptr) << r.name;
                }
            } else {
                ASSERT_NE(a, nullptr) << r.name;
                EXPECT_EQ(krGetScalar(a.get()), r.value) << r.name;
            }
        }
        dfxClose(back);
    }
}


// A name from outside that is no regular file is refused at once, for
// reading, for update and for writing anew: a pipe without a writer must
// not block the caller, nor a device feed it without end, nor be taken for
// a file to be replaced at close. Each open runs in a child with a time
// limit, so a reader that waits fails instead of hanging the test.
TEST(DataFile, NamesThatAreNoDataFileAreRefusedAtOnce) {
    TempDir t;
    auto names = korvel::test::hostileNames(t);
    // A data file that keeps growing is read as it was when opened.
    dfxFile* w = dfxOpen((t / "seed.dfx").string().c_str(), "w");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(dfxClose(w), 0);
    korvel::test::GrowingFile growing(t / "growing.dfx", korvel::test::readFile(t / "seed.dfx"));
    names.push_back({"growing file", growing.path().string()});
    for (const auto& name : names) {
        for (const char* mode : {"r", "u", "w"}) {
            // Writing anew reads nothing: a growing file is a file like any.
            if (name.path == growing.path().string() && mode == std::string("w")) continue;
            SCOPED_TRACE(name.label + " mode " + mode);
            const auto r = korvel::test::runInChild(
                [&] {
                    dfxFile* f = dfxOpen(name.path.c_str(), mode);
                    return f ? 1 : 0;
                });
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
    }
}

// The library writing anew ("w") as a writer of named files, judged by
// reading the array back.
korvel::test::WriterUnderTest dataFileWriter() {
    return {".dfx", "old contents\n",
            [](const std::string& name) {
                dfxFile* f = dfxOpen(name.c_str(), "w");
                return f && dfxPutVariable(f, "v", samples()[0].get()) == 0 && dfxClose(f) == 0;
            },
            [](const std::filesystem::path& file) {
                dfxFile* f = dfxOpen(file.c_str(), "r");
                if (!f) return false;
                Array v(dfxGetVariable(f, "v"));
                const bool same = v && sameArray(v.get(), samples()[0].get());
                return dfxClose(f) == 0 && same;
            }};
}

// Opening anew and closing go as far as a plain write by the same user
// would go, and keep the file's owner, its other names and its mode.
TEST(DataFile, WritingGoesAsFarAsAPlainWriteAndKeepsWhatTheFileIs) {
    korvel::test::expectWriterKeepsTheFileSystemsRules(dataFileWriter());
}

TEST(DataFile, WritingRefusesALinkAnotherUserPlantedInASharedFolder) {
    korvel::test::expectWriterRefusesAPlantedLink(dataFileWriter());
}

// A write that fails leaves the file as it was, whether the file was opened
// to be updated ("u") or written anew ("w", which no longer empties it at
// open): in a child whose file size limit the new contents pass, close
// fails, the old file is whole and nothing is left beside it.
TEST(DataFile, AWriteThatFailsLeavesTheFileAsItWas) {
    TempDir t;
    const std::string path = (t / "v.dfx").string();
    auto arrays = samples();
    dfxFile* w = dfxOpen(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(dfxPutVariable(w, "small", arrays[1].get()), 0);
    ASSERT_EQ(dfxClose(w), 0);
    const std::string before = korvel::test::readFile(path);

    for (const char* mode : {"u", "w"}) {
        const auto r = korvel::test::runInChild(
            [&] {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit cap{before.size() + 64, before.size() + 64};
                if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) return 3;
                dfxFile* f = dfxOpen(path.c_str(), mode);
                if (!f) return 4;
                Array large(krCreateDoubleMatrix_730(100, 100, krREAL));
                if (dfxPutVariable(f, "large", large.get()) != 0) return 5;
                return dfxClose(f) == 1 ? 0 : 6;
            });
        EXPECT_EQ(r.exitCode, 0) << mode << ": " << r.err;
        EXPECT_EQ(korvel::test::readFile(path), before) << mode;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(t.path())) ++entries;
        EXPECT_EQ(entries, 1u) << mode;
    }
    // A file opened anew and closed unchanged by any put is written empty,
    // as before; a new name is made.
    dfxFile* again = dfxOpen(path.c_str(), "w");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(dfxClose(again), 0);
    EXPECT_EQ(korvel::test::readFile(path), "KVDFX01\n");
    dfxFile* fresh = dfxOpen((t / "new.dfx").string().c_str(), "w");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(dfxGetFp(fresh), nullptr);
    EXPECT_EQ(dfxClose(fresh), 0);
    EXPECT_EQ(korvel::test::readFile(t / "new.dfx"), "KVDFX01\n");
}

TEST(DataFile, CellStructAndFunctionRecordsAreDescribedButNotLoaded) {
    TempDir t;
    const auto path = t / "mixed.dfx";
    {
        dfxFile* w = dfxOpen(path.string().c_str(), "w");
        Array d(krCreateDoubleScalar(4));
        dfxPutVariable(w, "x", d.get());
        ASSERT_EQ(dfxClose(w), 0);
    }
    korvel::test::writeFile(path, korvel::test::readFile(path) + korvel::test::dataFileHeaderRecord("c", krCELL_CLASS, {2, 1, 3, 2}) +
                                      korvel::test::dataFileHeaderRecord("s", krSTRUCT_CLASS, {1, 1}) +
                                      korvel::test::dataFileHeaderRecord("f", krFUNCTION_CLASS, {1, 1}));
    dfxFile* r = dfxOpen(path.string().c_str(), "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(dfxGetVariable(r, "c"), nullptr);
    const char* name = nullptr;
    Array only(dfxGetNextVariable(r, &name));
    EXPECT_STREQ(name, "x");
    EXPECT_EQ(dfxGetNextVariable(r, &name), nullptr);
    const struct {
        const char* name;
        const char* className;
        std::size_t dims;
    } expected[] = {{"x", "double", 2}, {"c", "cell", 4}, {"s", "struct", 2}, {"f", "function_handle", 2}};
    for (const auto& e : expected) {
        Array info(dfxGetNextVariableInfo(r, &name));
        ASSERT_NE(info, nullptr) << e.name;
        EXPECT_STREQ(name, e.name);
        EXPECT_STREQ(krGetClassName(info.get()), e.className);
        EXPECT_EQ(krGetNumberOfDimensions_730(info.get()), e.dims);
    }
    EXPECT_EQ(dfxGetNextVariableInfo(r, &name), nullptr);
    dfxClose(r);
}


// Two programs update one data file: the first to close writes it, and the
// second's close, made from what it read before, is refused, leaving the
// first's file whole; by rename and in place (a file of two names).
TEST(DataFile, TheSecondOfTwoProgramsUpdatingOneFileIsRefused) {
    TempDir t;
    const auto path = t / "shared.dfx";
    auto arrays = samples();
    for (const bool twoNames : {false, true}) {
        SCOPED_TRACE(twoNames ? "in place" : "by rename");
        std::filesystem::remove(t / "second.dfx");
        dfxFile* w = dfxOpen(path.c_str(), "w");
        ASSERT_NE(w, nullptr);
        dfxPutVariable(w, "base", arrays[0].get());
        ASSERT_EQ(dfxClose(w), 0);
        if (twoNames) std::filesystem::create_hard_link(path, t / "second.dfx");
        dfxFile* second = dfxOpen(path.c_str(), "u");
        ASSERT_NE(second, nullptr);
        const auto first = korvel::test::runInChild([&] {
            dfxFile* f = dfxOpen(path.c_str(), "u");
            if (!f || dfxPutVariable(f, "first", arrays[1].get()) != 0) return 2;
            return dfxClose(f) == 0 ? 0 : 3;
        });
        ASSERT_EQ(first.exitCode, 0) << first.err;
        EXPECT_EQ(dfxPutVariable(second, "second", arrays[2].get()), 0);
        EXPECT_EQ(dfxClose(second), 1);
        dfxFile* r = dfxOpen(path.c_str(), "r");
        ASSERT_NE(r, nullptr);
        Array base(dfxGetVariable(r, "base")), kept(dfxGetVariable(r, "first"));
        ASSERT_NE(base, nullptr);
        ASSERT_NE(kept, nullptr);
        EXPECT_TRUE(sameArray(base.get(), arrays[0].get()));
        EXPECT_TRUE(sameArray(kept.get(), arrays[1].get()));
        EXPECT_EQ(dfxGetVariableInfo(r, "second"), nullptr);
        dfxClose(r);
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(t.path())) names.insert(e.path().filename().string());
        const std::set<std::string> expected =
            twoNames ? std::set<std::string>{"shared.dfx", "second.dfx"} : std::set<std::string>{"shared.dfx"};
        EXPECT_EQ(names, expected);
    }
}

}  // namespace
