// Our CDF library against files written byte by byte from the format
// description (fixture_writer.py), against JCDF's listing of what it
// writes, against damaged files, and its time values against Python.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cdf.h"
#include "cdf_file_bytes.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace korvel::test::cdf;
using korvel::test::TempDir;
using testing::HasSubstr;

namespace {

// Writes fixture.cdf and fixture-gz.cdf into dir; gives the offsets of
// fixture.cdf's records by key.
std::map<std::string, long> writeFixture(const fs::path& dir) {
    // The output folder is handed to the script as its one argument, and the offsets come back on
    // its standard output. A failed run is reported with the script's error text but does not stop
    // the caller.
    const auto p = korvel::test::runProcess(
        {"/usr/bin/python3", (korvel::test::sourceDir() / "tests/environment/cdf/fixture_writer.py").string(), dir.string()});
    EXPECT_EQ(p.exitCode, 0) << p.err;
    // The script prints {"KEY": offset, ...}.
    std::map<std::string, long> off;
    std::string json = p.out;
    // Blanking the JSON punctuation leaves bare words that stream extraction can split: {"GDR":
    // 320, "eof": 900} turns into GDR 320 eof 900. This works only while keys hold no blanks and
    // values are whole numbers.
    for (char& c : json) {
        if (c == '{' || c == '}' || c == ',' || c == ':' || c == '"') c = ' ';
    }
    std::istringstream in(json);
    std::string key;
    // The loop ends at the first pair that does not parse, so empty output gives an empty map, and
    // a later off["..."] on it would yield 0 instead of failing.
    long value = 0;
    while (in >> key >> value) off[key] = value;
    return off;
}

// Runs the JCDF lister with Java assertions on and with -data, so that record values are part of
// the text and two listings can be compared as strings.
std::string jcdfList(const fs::path& file) {
    const auto p = korvel::test::runProcess(
        {"/usr/bin/java", "-ea", "-cp", "/usr/share/java/jcdf.jar", "uk.ac.bristol.star.cdf.util.CdfList", "-data", file.string()});
    EXPECT_EQ(p.exitCode, 0) << p.err;
    return p.out;
}

// Reads count records from rec on, each with its full extent of counts, in steps of one. T must
// have the size of the variable's data type, because the library fills the buffer through an
// untyped pointer. A variable without dimensions takes an empty counts.
template <typename T>
std::vector<T> hyper(CDFid id, long var, long rec, long count, std::vector<long> counts) {
    // The buffer holds records times the product of the dimensions: 3 records of {2, 3} need 18
    // elements. For an empty counts the product is 1, which leaves one element a record.
    std::size_t n = std::size_t(count);
    for (long c : counts) n *= std::size_t(c);
    std::vector<T> out(n);
    std::vector<long> zeros(counts.size(), 0), ones(counts.size(), 1);
    // Only a negative status fails, so a read that succeeds with an informational status still
    // counts as good.
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, zVAR_, var, zVAR_RECNUMBER_, rec, zVAR_RECCOUNT_, count, zVAR_RECINTERVAL_, 1L,
                     zVAR_DIMINDICES_, zeros.data(), zVAR_DIMCOUNTS_, counts.data(), zVAR_DIMINTERVALS_, ones.data(),
                     GET_, zVAR_HYPERDATA_, out.data(), NULL_) < 0,
              false);
    return out;
}

// Asks for the length first and sizes the string by it, since the stored text carries its length
// and needs no terminator. If the inquiry fails, n stays 0 and the comparison in the caller sees
// an empty string.
std::string textEntry(CDFid id, int kind, long attr, long entry) {
    long type = 0, n = 0;
    EXPECT_EQ(CDFinquireAttrEntry(id, kind, attr, entry, &type, &n), CDF_OK);
    std::string s(std::size_t(n), '\0');
    EXPECT_EQ(CDFgetAttrEntry(id, kind, attr, entry, s.data()), CDF_OK);
    return s;
}

// What the fixture holds, read through the library.
void expectFixtureContent(CDFid id) {
    long numVars = 0, numAttrs = 0, majority = 0;
    // A failed ASSERT leaves only this function, not the test that called it, so a caller goes on
    // to its next step even when the counts could not be read.
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, GET_, CDF_NUMzVARS_, &numVars, CDF_NUMATTRS_, &numAttrs, CDF_MAJORITY_,
                     &majority, NULL_),
              CDF_OK);
    EXPECT_EQ(numVars, 4);
    EXPECT_EQ(numAttrs, 2);
    EXPECT_EQ(majority, ROW_MAJOR);
    EXPECT_EQ(textEntry(id, GLOBAL_ENTRY_KIND, 0, 0), "Independent fixture");
    double g1[2] = {};
    EXPECT_EQ(CDFgetAttrEntry(id, GLOBAL_ENTRY_KIND, 0, 1, g1), CDF_OK);
    EXPECT_EQ(g1[0], 2.5);
    EXPECT_EQ(g1[1], -1.0);
    EXPECT_EQ(textEntry(id, zVARIABLE_ENTRY_KIND, 1, 0), "counts");
    int16_t z2[2] = {};
    EXPECT_EQ(CDFgetAttrEntry(id, zVARIABLE_ENTRY_KIND, 1, 2, z2), CDF_OK);
    EXPECT_EQ(z2[1], 8);
    EXPECT_EQ(CDFgetVarNum(id, "sparse"), 3);
    // Each value spells its own position, so a swapped index or record shows at once: record 2 at
    // (1, 2) holds 212. The last index runs fastest, which is the row-major order checked above.
    std::vector<int32_t> grid;
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 3; ++j) grid.push_back(100 * r + 10 * i + j);
        }
    }
    EXPECT_EQ(hyper<int32_t>(id, 0, 0, 3, {2, 3}), grid);
    EXPECT_THAT(hyper<double>(id, 1, 0, 2, {}), testing::ElementsAre(63113904000000.0, 63871070730250.0));
    // The read starts at record 1, so it also shows that a start other than zero is honoured. The
    // eight values are two records of four.
    EXPECT_THAT(hyper<double>(id, 2, 1, 2, {4}), testing::ElementsAre(2.0, 2.5, 3.0, 3.5, 10, 11, 12, 13));
    // Records 0, 1 and 4 are stored. The gaps at 2 and 3, and record 5 past the last one, read as
    // the pad value -999 and are no error.
    EXPECT_THAT(hyper<int16_t>(id, 3, 0, 6, {}), testing::ElementsAre(10, 11, -999, -999, 14, -999));
    long maxRec = 0, numRecs = 0;
    CDFlib(SELECT_, CDF_, id, zVAR_, 3L, GET_, zVAR_MAXREC_, &maxRec, zVAR_NUMRECS_, &numRecs, NULL_);
    // The two counts differ for a sparse variable: the highest record number is 4, while only
    // three records are really there.
    EXPECT_EQ(maxRec, 4);
    EXPECT_EQ(numRecs, 3);
}

// Writes through the library a file of one text variable ("label", eight
// characters, one record); gives the offset of its descriptor.
long writeTextFile(const fs::path& file) {
    CDFid id = nullptr;
    long var = 0;
    const long none[1] = {};
    EXPECT_EQ(CDFcreateCDF(file.c_str(), &id), CDF_OK);
    // No CDF is selected here, so the call acts on the current one, which is the file just
    // created. The same holds for the other CDFlib calls in these tests that begin without
    // SELECT_, CDF_.
    EXPECT_EQ(CDFlib(CREATE_, zVAR_, "label", CDF_CHAR, 8L, 0L, none, VARY, none, &var, NULL_), CDF_OK);
    EXPECT_EQ(CDFputVarRecordData(id, 1, var, 0, "abcdefgh"), CDF_OK);
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
    const auto bytes = readBytes(file);
    const std::string name = "label";
    // The name field lies 84 bytes into a variable descriptor, so stepping back from the first
    // "label" in the file gives the descriptor's start. The name must not occur earlier in the
    // file, or the offset would point elsewhere.
    return long(std::search(bytes.begin(), bytes.end(), name.begin(), name.end()) - bytes.begin()) - 84;
}

}  // namespace

TEST(CdfLibrary, ReadsIndependentFilesAndRewritesThemAsJcdfListsThem) {
    TempDir dir;
    writeFixture(dir.path());
    // Taken before the library touches the file. It is the reference for both files at the end, so
    // the rewritten gzip file must list exactly like the plain one.
    const std::string original = jcdfList(dir / "fixture.cdf");
    // Guards the comparison below: two listings that are equal because both are empty or cut short
    // would prove nothing.
    ASSERT_THAT(original, HasSubstr("Variable 3: sparse  ---  INT2 (z) 0:[] T/"));
    for (const char* name : {"fixture.cdf", "fixture-gz.cdf"}) {
        SCOPED_TRACE(name);
        CDFid id = nullptr;
        ASSERT_EQ(CDFopenCDF((dir / name).c_str(), &id), CDF_OK);
        expectFixtureContent(id);
        // A change makes the library write the whole file anew at close.
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, ATTR_, 0L, PUT_, ATTR_NAME_, "TITLE", NULL_), CDF_OK);
        ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
        // The content is checked a second time from the rewritten file, so both the reader and the
        // writer are covered for the plain and the compressed form.
        ASSERT_EQ(CDFopenCDF((dir / name).c_str(), &id), CDF_OK);
        expectFixtureContent(id);
        long compression = 0, parms[1] = {}, percent = 0;
        CDFlib(SELECT_, CDF_, id, GET_, CDF_COMPRESSION_, &compression, parms, &percent, NULL_);
        // The rewrite has to keep the file's own form: the plain file stays uncompressed, and the
        // gzip file is not silently written out plain.
        EXPECT_EQ(compression, std::string(name) == "fixture.cdf" ? NO_COMPRESSION : GZIP_COMPRESSION);
        ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    }
    EXPECT_EQ(jcdfList(dir / "fixture.cdf"), original);
    EXPECT_EQ(jcdfList(dir / "fixture-gz.cdf"), original);
}

TEST(CdfLibrary, PresentsRVariablesFirstAsZVariables) {
    TempDir dir;
    writeFixture(dir.path());
    CDFid id = nullptr;
    ASSERT_EQ(CDFopenCDF((dir / "rvariable.cdf").c_str(), &id), CDF_OK);
    // In this mode the rVariables are numbered along with the zVariables and come first, so "r" is
    // 0 and "z" becomes 1. The zVAR_ items and zVARIABLE_ENTRY_KIND below then reach both.
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CDF_zMODE_, zMODEon2, NULL_), CDF_OK);
    EXPECT_EQ(CDFgetVarNum(id, "r"), 0);
    EXPECT_EQ(CDFgetVarNum(id, "z"), 1);
    long dims = 0, sizes[1] = {};
    CDFlib(SELECT_, CDF_, id, zVAR_, 0L, GET_, zVAR_NUMDIMS_, &dims, zVAR_DIMSIZES_, sizes, NULL_);
    EXPECT_EQ(dims, 1);
    EXPECT_EQ(sizes[0], 3);
    EXPECT_THAT(hyper<int32_t>(id, 0, 0, 2, {3}), testing::ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_THAT(hyper<int16_t>(id, 1, 0, 1, {}), testing::ElementsAre(42));
    EXPECT_EQ(textEntry(id, zVARIABLE_ENTRY_KIND, 0, 0), "r units");
    EXPECT_EQ(textEntry(id, zVARIABLE_ENTRY_KIND, 0, 1), "z units");
    // Written back, both are zVariables with their entries.
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, zVAR_, 1L, PUT_, zVAR_NAME_, "z2", NULL_), CDF_OK);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    // The mode is not selected again after this open. That number 0 still answers to zVAR_ calls
    // shows that the variable was stored as a zVariable, not just presented as one.
    ASSERT_EQ(CDFopenCDF((dir / "rvariable.cdf").c_str(), &id), CDF_OK);
    EXPECT_THAT(hyper<int32_t>(id, 0, 0, 2, {3}), testing::ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(textEntry(id, zVARIABLE_ENTRY_KIND, 0, 1), "z units");
    EXPECT_EQ(CDFgetVarNum(id, "z2"), 1);
    CDFcloseCDF(id);
}

TEST(CdfLibrary, DamagedFilesGiveTheirStatusNeverACrash) {
    TempDir dir;
    auto off = writeFixture(dir.path());
    const auto good = readBytes(dir / "fixture.cdf");
    const long eof = off["eof"];
    struct Case {
        const char* what;
        // Where the damage goes: a record's start plus the offset of the field in it. The file
        // starts with two 4-byte magic numbers, so 8 + 12 is byte 12 of the first record. In an
        // index record of four slots, 28 bytes of header are followed by four first records, four
        // last records and then the 8-byte offsets, which puts the first offset at 28 + 8 * 4 =
        // 60.
        long at;
        // Written big-endian over the field's old content, in as many bytes as the next member
        // says.
        int64_t value;
        int bytes;
        CDFstatus status;
    } cases[] = {
        {"not a CDF", 0, 0x12345678, 4, NOT_A_CDF},
        {"second magic", 4, 0x11112222, 4, NOT_A_CDF},
        {"GDR offset outside", 8 + 12, eof + 100, 8, CORRUPTED_V3_CDF},
        {"GDR offset zero", 8 + 12, 0, 8, CORRUPTED_V3_CDF},
        {"eof past the end", off["GDR"] + 36, eof + 1, 8, CORRUPTED_V3_CDF},
        {"ADR list cycle", off["A1"] + 12, off["A0"], 8, CORRUPTED_V3_CDF},
        {"more attributes counted", off["GDR"] + 48, 3, 4, CORRUPTED_V3_CDF},
        {"attribute count no file could hold", off["GDR"] + 48, 0x7fffffff, 4, CORRUPTED_V3_CDF},
        {"entry list cycle", off["G1"] + 12, off["G0"], 8, CORRUPTED_V3_CDF},
        {"VDR list cycle", off["V3"] + 12, off["V0"], 8, CORRUPTED_V3_CDF},
        {"VXR cycle", off["XL"] + 12, off["XT"], 8, CORRUPTED_V3_CDF},
        {"VXR points past the end", off["X0"] + 28 + 8 * 4, eof + 8, 8, CORRUPTED_V3_CDF},
        {"VVR too short", off["R0"], 20, 8, CORRUPTED_V3_CDF},
        {"record size past the end", off["V0"], 1 << 30, 8, CORRUPTED_V3_CDF},
        {"eleven dimensions", off["V0"] + 340, 11, 4, CORRUPTED_V3_CDF},
        {"zero dimension size", off["V0"] + 344, 0, 4, CORRUPTED_V3_CDF},
        {"huge dimension size", off["V0"] + 344, 0x7fffffff, 4, CORRUPTED_V3_CDF},
        {"overlapping index entries", off["X3"] + 28 + 4, 1, 4, CORRUPTED_V3_CDF},
        {"index entries sharing a block", off["X3"] + 28 + 4 * 4 + 4 * 4 + 8, off["S0"], 8, CORRUPTED_V3_CDF},
        {"compressed size past the record", off["P0"] + 16, 1 << 20, 8, CORRUPTED_V3_CDF},
        {"damaged gzip block", off["P0"] + 24 + 12, 0x7f7f7f7f, 4, CORRUPTED_V3_CDF},
        {"RLE compression", off["C2"] + 12, RLE_COMPRESSION, 4, UNSUPPORTED_COMPRESSION},
        {"unknown data type", off["V1"] + 20, 99, 4, CORRUPTED_V3_CDF},
        {"entry of another attribute", off["Z0"] + 20, 0, 4, CORRUPTED_V3_CDF},
        {"multi-file flag", 8 + 32, 1, 4, MULTI_FILE_FORMAT},
        {"non-IEEE encoding", 8 + 28, 3, 4, UNSUPPORTED_ENCODING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps damage from adding up, so the status found belongs to
        // this one field.
        auto bad = good;
        putBE(bad, c.at, c.value, c.bytes);
        writeBytes(dir / "bad.cdf", bad);
        CDFid id = nullptr;
        EXPECT_EQ(CDFopenCDF((dir / "bad.cdf").c_str(), &id), c.status);
    }
    // Text relabelled as numbers keeps every size in the file consistent,
    // but a number is one element per value, as callers size it.
    const long label = writeTextFile(dir / "text.cdf");
    auto relabelled = readBytes(dir / "text.cdf");
    // Byte 20 of a descriptor is the data type. CDF_INT1 takes one byte just as a character does,
    // so the eight elements still fill eight bytes, and only the element count of 8 is left to
    // object to.
    putBE(relabelled, label + 20, CDF_INT1, 4);
    writeBytes(dir / "bad.cdf", relabelled);
    CDFid relabelledId = nullptr;
    EXPECT_EQ(CDFopenCDF((dir / "bad.cdf").c_str(), &relabelledId), CORRUPTED_V3_CDF);
    // The cuts leave an empty file, one byte less than the two magic numbers, a file that ends at
    // byte 400, and one that lacks just its last byte.
    for (std::size_t keep : {std::size_t(0), std::size_t(7), std::size_t(400), good.size() - 1}) {
        writeBytes(dir / "cut.cdf", std::vector<uint8_t>(good.begin(), good.begin() + long(keep)));
        CDFid id = nullptr;
        // Where the cut falls decides which error is found first, so only the class is checked: a
        // status below CDF_WARN is an error, not a warning.
        EXPECT_LT(CDFopenCDF((dir / "cut.cdf").c_str(), &id), CDF_WARN) << keep;
    }
    // Each 4-byte field of the first 44 bytes of every record (sizes, types,
    // links, counts) in turn set to extreme values: the file opens and
    // reads, or gives an error status; nothing crashes.
    std::vector<long> fields;
    for (const auto& [key, start] : off) {
        // "eof" is a position and not a record, so it adds no fields. The second bound keeps a
        // record near the end from giving fields past it. A record of 44 bytes or more gives 11
        // fields, hence 22 damaged files.
        for (long at = start; key != "eof" && at < start + 44 && at + 4 <= eof; at += 4) fields.push_back(at);
    }
    for (long at : fields) {
        // Written in four bytes, these are the largest positive number and one with all bits set,
        // so sizes and counts are tried both far too large and negative.
        for (int64_t value : {int64_t(0x7fffffff), int64_t(-1)}) {
            auto bad = good;
            putBE(bad, at, value, 4);
            writeBytes(dir / "sweep.cdf", bad);
            CDFid id = nullptr;
            const CDFstatus s = CDFopenCDF((dir / "sweep.cdf").c_str(), &id);
            if (s != CDF_OK) {
                // A file that does not open cleanly must give a real error. A warning would mean
                // that damage was noticed and the file accepted all the same.
                ASSERT_LT(s, CDF_WARN) << at;
                continue;
            }
            long numVars = 0;
            CDFlib(SELECT_, CDF_, id, GET_, CDF_NUMzVARS_, &numVars, NULL_);
            for (long v = 0; v < numVars; ++v) {
                std::vector<uint8_t> record(1 << 16);
                // The status is left unchecked because data and an error are equally acceptable
                // for a damaged field. What counts is that the call returns.
                CDFgetVarRecordData(id, 1, v, 0, record.data());
            }
            CDFcloseCDF(id);
        }
    }
    char text[CDF_STATUSTEXT_LEN + 1];
    // The text is looked up from the selected status alone, so this works with no file open.
    CDFlib(SELECT_, CDF_STATUS_, CORRUPTED_V3_CDF, GET_, STATUS_TEXT_, text, NULL_);
    EXPECT_THAT(text, HasSubstr("CORRUPTED_V3_CDF"));
}

// Sound files past what the library takes are refused with a status that
// names the limit (BAD_NUM_ELEMS, BAD_MALLOC), never as damaged; an index
// nested deeper than any limit a walk by recursion would need is read.
TEST(CdfLibrary, LimitsOfTheLibraryAreToldApartFromDamage) {
    TempDir dir;
    auto off = writeFixture(dir.path());
    const auto fixture = readBytes(dir / "fixture.cdf");
    const long label = writeTextFile(dir / "text.cdf");
    const auto text = readBytes(dir / "text.cdf");
    // The text variable's one record indexed through a hundred indexes,
    // each naming the next, added at the end of the file.
    auto deep = text;
    {
        // Bytes 28 and 36 of a descriptor are the head and tail of its index list. This takes the
        // index the library wrote, to find the data block behind it.
        const uint64_t vxr = uint64_t(getBE(deep, uint64_t(label) + 28, 8));
        // Byte 20 of an index holds its number of slots. The offsets follow the first and last
        // record numbers, eight bytes a slot: with 3 slots the first offset lies at 28 + 24 = 52.
        const uint64_t vvr = uint64_t(getBE(deep, vxr + 28 + 8 * uint64_t(getBE(deep, vxr + 20, 4)), 8));
        constexpr int kDepth = 100;
        const uint64_t first = deep.size();
        for (int k = 0; k < kDepth; ++k) {
            const uint64_t at = deep.size();
            // A one-slot index is 28 + 4 + 4 + 8 = 44 bytes. The zero fill matters: it ends the
            // list at byte 12 and makes the slot cover records 0 to 0, which is the one record
            // there is.
            deep.resize(at + 44, 0);
            putBE(deep, at, 44, 8);
            putBE(deep, at + 8, 6, 4);
            // Slots and used slots are both 1, so the single entry is taken as filled.
            putBE(deep, at + 20, 1, 4);
            putBE(deep, at + 24, 1, 4);
            // Each index names the place where the next round will append its successor. Only the
            // last one names the data block, so the record is reached after all hundred steps.
            putBE(deep, at + 36, k + 1 < kDepth ? int64_t(at + 44) : int64_t(vvr), 8);
        }
        // Head and tail both name the first new index, because the descriptor's own list has just
        // one member. The others hang below it, not beside it.
        putBE(deep, uint64_t(label) + 28, int64_t(first), 8);
        putBE(deep, uint64_t(label) + 36, int64_t(first), 8);
        // The end-of-file field has to grow with the file, or the added indexes would lie past the
        // end it states and be refused as damage.
        putBE(deep, uint64_t(getBE(deep, kGdrField, 8)) + 36, int64_t(deep.size()), 8);
    }
    struct Case {
        const char* what;
        // A reference to one of the three byte vectors above, which are left unchanged; patched
        // gives the bytes to write for each case.
        const std::vector<uint8_t>& file;
        // On the text descriptor these set the last record number (24) to -1, the flags (44) to no
        // stored pad, and the element count (64). On V0 the first dimension becomes 0x7fffffff, so
        // a record claims about 2^31 * 3 * 4 bytes, or 24 GiB. With no records that is only too
        // large; with three records in 72 bytes it contradicts the data.
        std::vector<Patch> patches;
        CDFstatus status;
    } cases[] = {
        // Text values without records or a stored pad: only the length counts.
        {"a text of 16 Mi characters", text, {{label + 24, -1, 4}, {label + 44, 1, 4}, {label + 64, 1 << 24, 4}}, CDF_OK},
        {"a text of 16 Mi characters and one",
         text,
         {{label + 24, -1, 4}, {label + 44, 1, 4}, {label + 64, (1 << 24) + 1, 4}},
         BAD_NUM_ELEMS},
        {"records of 24 GiB, none stored", fixture, {{off["V0"] + 344, 0x7fffffff, 4}, {off["V0"] + 24, -1, 4}}, BAD_MALLOC},
        {"records of 24 GiB in a block of 72 bytes", fixture, {{off["V0"] + 344, 0x7fffffff, 4}}, CORRUPTED_V3_CDF},
        {"an index nested a hundred deep", deep, {}, CDF_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(dir / "limit.cdf", patched(c.file, c.patches));
        CDFid id = nullptr;
        ASSERT_EQ(CDFopenCDF((dir / "limit.cdf").c_str(), &id), c.status);
        // Only a successful open gives an id to close.
        if (c.status == CDF_OK) {
            EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
        }
    }
    // The deep index reads the record it leads to, here and in the peer.
    writeBytes(dir / "deep.cdf", deep);
    CDFid id = nullptr;
    ASSERT_EQ(CDFopenCDF((dir / "deep.cdf").c_str(), &id), CDF_OK);
    // One byte more than the eight characters, and zeroed, because the library writes no
    // terminator and EXPECT_STREQ needs one.
    char record[9] = {};
    EXPECT_EQ(CDFgetVarRecordData(id, 1, 0, 0, record), CDF_OK);
    EXPECT_STREQ(record, "abcdefgh");
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
    EXPECT_THAT(jcdfList(dir / "deep.cdf"), HasSubstr("abcdefgh"));
    char said[CDF_STATUSTEXT_LEN + 1] = {};
    CDFgetStatusText(BAD_NUM_ELEMS, said);
    EXPECT_THAT(said, HasSubstr("16 Mi characters"));
    CDFgetStatusText(BAD_MALLOC, said);
    EXPECT_THAT(said, HasSubstr("2 GiB"));
}

TEST(CdfLibrary, VerifiesTheMd5TrailerOfAnIndependentFileWhileValidating) {
    TempDir dir;
    auto off = writeFixture(dir.path());
    const auto good = readBytes(dir / "fixture-md5.cdf");
    CDFid id = nullptr;
    ASSERT_EQ(CDFopenCDF((dir / "fixture-md5.cdf").c_str(), &id), CDF_OK);
    expectFixtureContent(id);
    long checksum = NO_CHECKSUM;
    CDFlib(SELECT_, CDF_, id, GET_, CDF_CHECKSUM_, &checksum, NULL_);
    EXPECT_EQ(checksum, MD5_CHECKSUM);
    // A checksum kind the library does not take is refused while the file is open, and the close
    // after it must still succeed.
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, PUT_, CDF_CHECKSUM_, OTHER_CHECKSUM, NULL_), BAD_CHECKSUM);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);

    // A changed byte of the records or of the digest, or no digest at all:
    // the structure is sound, only the checksum tells.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"copyright text", good},
        {"digest", good},
        {"digest cut off", std::vector<uint8_t>(good.begin(), good.end() - 16)},
    };
    // Flips one bit in the first record's text, 56 bytes in. No size, link or count changes, so
    // the structure checks have nothing to find.
    cases[0].bytes[8 + 56] ^= 0x20;
    // The digest is the 16 bytes from the end-of-file offset on, so this is its last byte. The
    // offset comes from fixture.cdf and holds here because the MD5 file has the same records
    // before its digest.
    cases[1].bytes[std::size_t(off["eof"]) + 15] ^= 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(dir / "bad.cdf", c.bytes);
        EXPECT_EQ(CDFopenCDF((dir / "bad.cdf").c_str(), &id), CHECKSUM_ERROR);
        // The switch takes no file id and so reaches beyond this one open. It is turned on again
        // before any assertion, because a failing ASSERT would otherwise leave validation off for
        // the tests that follow.
        CDFsetValidate(VALIDATEFILEoff);
        const CDFstatus unchecked = CDFopenCDF((dir / "bad.cdf").c_str(), &id);
        CDFsetValidate(VALIDATEFILEon);
        ASSERT_EQ(unchecked, CDF_OK);
        expectFixtureContent(id);
        CDFcloseCDF(id);
    }
}

TEST(CdfLibrary, SizesADamagedFileClaimsCostNoMemoryUntilDataBacksThem) {
    TempDir dir;
    auto off = writeFixture(dir.path());
    const long label = writeTextFile(dir / "text.cdf");
    // Each claims far more than the file's bytes back (nearly 2 GiB expanded
    // from a few bytes of gzip; 16 MiB of text a value with no pad stored
    // and the one record far too short): refused as corrupted without the
    // memory being taken.
    struct Case {
        const char* what;
        const char* file;
        // In the first case the second index entry's last record becomes 2^26 - 1. At 32 bytes a
        // record (four doubles) that makes nearly 2^31 bytes. The second case states 2^31 bytes as
        // the expanded size of the whole file.
        std::vector<Patch> patches;
    } cases[] = {
        {"compressed block's last record", "fixture.cdf", {{off["XL"] + 28 + 4 * 4 + 4, (1 << 26) - 1, 4}}},
        {"whole-file image size", "fixture-gz.cdf", {{8 + 20, int64_t(1) << 31, 8}}},
        {"text value length without a pad", "text.cdf", {{label + 64, 1 << 24, 4}, {label + 44, 1, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(dir / "claims.cdf", patched(readBytes(dir / c.file), c.patches));
        // A peak never falls, so it is read anew for each case and only the growth during this
        // open is judged. Building the damaged file comes before the reading so that its copies
        // are not counted.
        const long before = korvel::test::peakResidentBytes();
        CDFid id = nullptr;
        EXPECT_EQ(CDFopenCDF((dir / "claims.cdf").c_str(), &id), CORRUPTED_V3_CDF);
        EXPECT_LT(korvel::test::peakResidentBytes() - before, 8L << 20);
        // Nor address space: with little of it, the claim is still a damaged
        // file, not memory that ran out.
        const auto capped = korvel::test::runInChild([&] {
            korvel::test::limitAddressSpace(64L << 20);
            CDFid claims = nullptr;
            // An exit code carries only eight bits, so the negative status is turned positive and
            // reduced, and the expected one below in the same way: -2000 would become 208.
            return int(-CDFopenCDF((dir / "claims.cdf").c_str(), &claims)) % 256;
        });
        EXPECT_EQ(capped.exitCode, -CORRUPTED_V3_CDF % 256);
    }
}

TEST(CdfLibrary, WritesBothMajoritiesSparseAndCompressedExactly) {
    TempDir dir;
    for (long majority : {ROW_MAJOR, COLUMN_MAJOR}) {
        SCOPED_TRACE(majority);
        const std::string path = (dir / ("m" + std::to_string(majority) + ".cdf")).string();
        CDFid id = nullptr;
        ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
        const long sizes[2] = {3, 2}, varys[2] = {VARY, VARY}, gzip[1] = {9};
        long v = -1;
        // The items run in order within one call: the majority is set before the variable exists,
        // and the PUT_ items after CREATE_ apply to the variable just created.
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, PUT_, CDF_MAJORITY_, majority, CDF_COMPRESSION_, GZIP_COMPRESSION, gzip,
                         CREATE_, zVAR_, "m", CDF_UINT2, 1L, 2L, sizes, VARY, varys, &v, PUT_, zVAR_COMPRESSION_,
                         GZIP_COMPRESSION, gzip, zVAR_SPARSERECORDS_, PREV_SPARSERECORDS, NULL_),
                  CDF_OK);
        // Record 0 and 3 written; 1 and 2 repeat record 0 (previous).
        uint16_t values[12];
        for (int k = 0; k < 12; ++k) values[k] = uint16_t(1000 + k);
        const long zero[2] = {0, 0}, ones[2] = {1, 1};
        // A record has 3 * 2 = 6 values, so record 0 takes 1000 to 1005 and record 3 takes 1006 to
        // 1011. Records 1 and 2 are left out on purpose.
        for (long rec : {0L, 3L}) {
            ASSERT_EQ(CDFlib(SELECT_, CDF_, id, zVAR_, v, zVAR_RECNUMBER_, rec, zVAR_RECCOUNT_, 1L, zVAR_RECINTERVAL_,
                             1L, zVAR_DIMINDICES_, zero, zVAR_DIMCOUNTS_, sizes, zVAR_DIMINTERVALS_, ones, PUT_,
                             zVAR_HYPERDATA_, values + (rec ? 6 : 0), NULL_),
                      CDF_OK);
        }
        ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
        ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
        const std::vector<uint16_t> all = hyper<uint16_t>(id, 0, 0, 4, {3, 2});
        // The same list serves both majorities, because values are put and got in the file's own
        // order. The single-element read below is what tells the two layouts apart.
        const std::vector<uint16_t> expected = {1000, 1001, 1002, 1003, 1004, 1005, 1000, 1001, 1002, 1003, 1004,
                                                1005, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009,
                                                1010, 1011};
        EXPECT_EQ(all, expected);
        // One element: index (1, 1) lies at 1*2+1 row major, 1*3+1 column major.
        uint16_t one = 0;
        const long at[2] = {1, 1};
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, zVAR_, 0L, zVAR_RECNUMBER_, 3L, zVAR_DIMINDICES_, at, GET_, zVAR_DATA_, &one,
                         NULL_),
                  CDF_OK);
        // Record 3 starts at 1006, so the element is 1009 in row-major order and 1010 in
        // column-major order.
        EXPECT_EQ(one, 1006 + (majority == ROW_MAJOR ? 3 : 4));
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, DELETE_, CDF_, NULL_), CDF_OK);
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(CdfLibrary, EpochsAgreeWithPythonDatetime) {
    // Python counts days from 1 January of year 1 as day 1, while these times start at year 0, a
    // leap year. Day 1 is therefore day 366, hence the 365 added. The fixed seed makes a failure
    // repeatable.
    const auto p = korvel::test::runOracle(R"(
import datetime, random
random.seed(7)
for _ in range(200):
    d = datetime.datetime(1, 1, 1) + datetime.timedelta(days=random.randrange(3652058), milliseconds=random.randrange(86400000))
    ms = ((d.toordinal() + 365) * 86400000 + (d.hour * 3600 + d.minute * 60 + d.second) * 1000 + d.microsecond // 1000)
    print(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond // 1000, ms)
)");
    ASSERT_EQ(p.exitCode, 0) << p.err;
    std::istringstream in(p.out);
    long f[7];
    // The largest value here is about 3.2e14, far below 2^53, so a double holds each millisecond
    // exactly and the comparisons need no tolerance.
    double ms = 0;
    int n = 0;
    while (in >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5] >> f[6] >> ms) {
        ++n;
        EXPECT_EQ(computeEPOCH(f[0], f[1], f[2], f[3], f[4], f[5], f[6]), ms);
        long b[7];
        EPOCHbreakdown(ms, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6]);
        EXPECT_TRUE(std::equal(b, b + 7, f)) << ms;
        double e16[2];
        // Zero is the success value. The three added parts are microseconds, nanoseconds and
        // picoseconds.
        ASSERT_EQ(computeEPOCH16(f[0], f[1], f[2], f[3], f[4], f[5], f[6], 123, 456, 789, e16), 0.0);
        EXPECT_EQ(e16[0], std::floor(ms / 1000));
        // The second half counts picoseconds within the second: 250 ms with the added parts gives
        // 250123456789.
        EXPECT_EQ(e16[1], double(f[6]) * 1e9 + 123456789.0);
        long c[10];
        EPOCH16breakdown(e16, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7], &c[8], &c[9]);
        EXPECT_TRUE(std::equal(c, c + 7, f));
        EXPECT_EQ(c[9], 789);
    }
    // The loop ends quietly at a line that does not parse, so without the count a broken oracle
    // could pass with few comparisons or none.
    EXPECT_EQ(n, 200);
    EXPECT_EQ(computeEPOCH(1970, 1, 1, 0, 0, 0, 0), 62167219200000.0);
    EXPECT_EQ(computeEPOCH(9999, 12, 31, 23, 59, 59, 999), 315569519999999.0);
    // 2023 has no 29 February. On the next line the date is valid but hour 24 is not, so it is
    // refused instead of carried into the next day.
    EXPECT_EQ(computeEPOCH(2023, 2, 29, 0, 0, 0, 0), ILLEGAL_EPOCH_VALUE);
    EXPECT_EQ(computeEPOCH(2024, 2, 29, 24, 0, 0, 0), ILLEGAL_EPOCH_VALUE);
}

TEST(CdfLibrary, Tt2000FollowsTheLeapSecondTable) {
    // Python applies the published table to datetime arithmetic on its own.
    const auto p = korvel::test::runOracle(R"(
import datetime, random
leaps = [(1972,1,1,10),(1972,7,1,11),(1973,1,1,12),(1974,1,1,13),(1975,1,1,14),(1976,1,1,15),(1977,1,1,16),
 (1978,1,1,17),(1979,1,1,18),(1980,1,1,19),(1981,7,1,20),(1982,7,1,21),(1983,7,1,22),(1985,7,1,23),(1988,1,1,24),
 (1990,1,1,25),(1991,1,1,26),(1992,7,1,27),(1993,7,1,28),(1994,7,1,29),(1996,1,1,30),(1997,7,1,31),(1999,1,1,32),
 (2006,1,1,33),(2009,1,1,34),(2012,7,1,35),(2015,7,1,36),(2017,1,1,37)]
def dat(d):
    return max(v for y, m, dd, v in leaps if datetime.date(y, m, dd) <= d)
def tt(y, mo, d, h, mi, s, ns):
    naive = datetime.datetime(y, mo, d, h, mi) - datetime.datetime(2000, 1, 1, 12)
    secs = naive.days * 86400 + naive.seconds + s
    return (secs + dat(datetime.date(y, mo, d))) * 10**9 + 32184000000 + ns
random.seed(3)
rows = [(2016,12,31,23,59,60,500000000), (2017,1,1,0,0,0,0), (2015,6,30,23,59,58,123456789), (2000,1,1,12,0,0,0),
        (1972,6,30,23,59,60,0), (1972,7,1,0,0,0,0), (2291,12,31,23,59,59,999999999)]
for _ in range(100):
    d = datetime.datetime(1972, 1, 1) + datetime.timedelta(seconds=random.randrange(60 * 365 * 86400))
    rows.append((d.year, d.month, d.day, d.hour, d.minute, d.second, random.randrange(10**9)))
for r in rows:
    print(*r, tt(*r))
)");
    ASSERT_EQ(p.exitCode, 0) << p.err;
    std::istringstream in(p.out);
    // The last part is the nanoseconds within the second, and the expected value is an integer
    // throughout, since these numbers do not fit a double exactly.
    long long f[7], expected = 0;
    int n = 0;
    while (in >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5] >> f[6] >> expected) {
        ++n;
        // The nanoseconds are split for the call: 123456789 gives 123 ms, 456 us and 789 ns. The
        // division is done on integers before the conversion, so no part has a fraction.
        const long long got = CDF_TT2000_from_UTC_parts(double(f[0]), double(f[1]), double(f[2]), double(f[3]),
                                                        double(f[4]), double(f[5]), double(f[6] / 1000000),
                                                        double(f[6] / 1000 % 1000), double(f[6] % 1000));
        EXPECT_EQ(got, expected) << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3] << ":" << f[4] << ":" << f[5];
        double b[9];
        CDF_TT2000_to_UTC_parts(got, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8]);
        // The rows at 23:59:60 must come back with second 60 and not as midnight of the next day.
        // 2016-12-31 23:59:60 and 2017-01-01 00:00:00 are two instants one second apart.
        for (int k = 0; k < 6; ++k) EXPECT_EQ(b[k], double(f[k])) << expected << " field " << k;
        EXPECT_EQ(b[6] * 1000000 + b[7] * 1000 + b[8], double(f[6]));
    }
    // Seven fixed rows and a hundred random ones.
    EXPECT_EQ(n, 107);
    // Every int64 is a time: the ends of the range are 1707 and 2292 (no
    // leap seconds yet, and 37), not wrapped round to each other.
    const struct {
        // LLONG_MIN is the answer for parts that are no time, as checked further down, so the
        // lower end is tried just above it.
        long long tt2000;
        double parts[9];
    } ends[] = {
        {LLONG_MIN + 2, {1707, 9, 22, 12, 12, 10, 961, 224, 194}},
        {LLONG_MAX, {2292, 4, 11, 11, 46, 7, 670, 775, 807}},
    };
    for (const auto& e : ends) {
        double b[9];
        CDF_TT2000_to_UTC_parts(e.tt2000, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8]);
        EXPECT_THAT(b, testing::ElementsAreArray(e.parts)) << e.tt2000;
    }
    // Midnight is 43200 s before the zero point at noon. With 32 leap seconds and the constant
    // 32.184 s this gives -43200 + 64.184 = -43135.816 s.
    EXPECT_EQ(CDF_TT2000_from_UTC_parts(2000, 1, 1, 0, 0, 0, 0, 0, 0), -43135816000000LL);
    EXPECT_EQ(CDFgetLeapSecondLastUpdated(), 20170101);
    // A part that is no number, or none a date has, gives the fill value.
    const double nan = std::nan(""), inf = HUGE_VAL;
    // One part at a time is spoiled while the other eight stay valid, so each part's own check is
    // exercised. 1e300 is finite but far past any integer type, so it has to be refused before it
    // is converted.
    for (int part = 0; part < 9; ++part) {
        for (double bad : {nan, inf, -inf, 1e300}) {
            double parts[9] = {2000, 1, 1, 12, 0, 0, 0, 0, 0};
            parts[part] = bad;
            EXPECT_EQ(CDF_TT2000_from_UTC_parts(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6],
                                                parts[7], parts[8]),
                      LLONG_MIN)
                << "part " << part << " = " << bad;
        }
    }
}

namespace {

// The offsets of a list's records, from the head pointer at headField and
// each record's next pointer.
std::vector<long> listAt(const std::vector<uint8_t>& b, long headField) {
    std::vector<long> out;
    // The next pointer lies 12 bytes into a record, and zero ends the list; a zero head gives an
    // empty result. The list must be intact, because a cycle would never end, so this is meant for
    // files as the library wrote them.
    for (long at = long(getBE(b, headField, 8)); at != 0; at = long(getBE(b, at + 12, 8))) out.push_back(at);
    return out;
}

}  // namespace

TEST(CdfLibrary, RecordsLaidOverEachOtherAreRefusedBeforeTheirCopiesAddUp) {
    TempDir dir;
    // Files the library writes, of many small values one after the other;
    // then every record is stretched to the end of the file, so that each
    // value holds the records after it: a file of under a megabyte whose
    // values add up to hundreds.
    struct Case {
        const char* what;
        // Fills a new, open file with the small values; the loop below creates the file and closes
        // it.
        std::function<void(CDFid)> fill;
        // Finds the records to stretch in the bytes of the closed file, since their places are
        // known only after it is written.
        std::function<std::vector<long>(const std::vector<uint8_t>&)> records;
        long countField;  // the element count each record's value is sized by
        long valueAt;     // where its value starts
    } cases[] = {
        {"attribute entries",
         [](CDFid id) {
             long attr = -1;
             ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, ATTR_, "notes", GLOBAL_SCOPE, &attr, NULL_), CDF_OK);
             const std::string value(200, 'x');
             for (long e = 0; e < 1500; ++e) {
                 ASSERT_EQ(CDFputAttrEntry(id, GLOBAL_ENTRY_KIND, attr, e, CDF_CHAR, 200, value.data()), CDF_OK);
             }
         },
         [](const std::vector<uint8_t>& b) {
             const long gdr = long(getBE(b, kGdrField, 8));
             // Byte 28 of the global record heads the attribute list, and byte 20 of an attribute
             // heads its entries. There is just one attribute, so the front one is the right one.
             return listAt(b, listAt(b, gdr + 28).front() + 20);
         },
         32, 56},
        {"variable pad values",
         [](CDFid id) {
             const long none[1] = {};
             for (long v = 0; v < 1000; ++v) {
                 long num = -1;
                 const std::string name = "v" + std::to_string(v);
                 ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, name.c_str(), CDF_CHAR, 200L, 0L, none, VARY, none,
                                  &num, NULL_),
                           CDF_OK);
             }
         },
         [](const std::vector<uint8_t>& b) { return listAt(b, long(getBE(b, kGdrField, 8)) + 20); }, 64, 344},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "stacked.cdf";
        // Both cases use the same name, so the file of the case before is removed to let the
        // create start fresh.
        fs::remove(file);
        CDFid id = nullptr;
        ASSERT_EQ(CDFcreateCDF(file.c_str(), &id), CDF_OK);
        c.fill(id);
        ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
        auto bytes = readBytes(file);
        const long eof = long(getBE(bytes, long(getBE(bytes, kGdrField, 8)) + 36, 8));
        const std::vector<long> records = c.records(bytes);
        // Guards the setup: if the list were not found, nothing would be stretched and the open
        // would test nothing.
        ASSERT_GT(records.size(), 100u);
        long claimed = 0;
        for (long at : records) {
            // Size and element count change together, so each record agrees with itself: its value
            // starts at valueAt and ends exactly at the end of the file. Only taken together do
            // the records overlap.
            putBE(bytes, at, eof - at, 8);
            putBE(bytes, at + c.countField, eof - at - c.valueAt, 4);
            claimed += eof - at - c.valueAt;
        }
        // The sum grows with the square of the count: 1500 entries of 56 + 200 = 256 bytes claim
        // about 1500 * 1500 / 2 * 256, or 288 million bytes, from a file of some 400 kB. The check
        // makes sure that the bound of 16 MiB below means something.
        ASSERT_GT(claimed, 200L << 20);
        writeBytes(file, bytes);
        const auto child = korvel::test::runInChild([&] {
            const long before = korvel::test::peakResidentBytes();
            CDFid stacked = nullptr;
            const CDFstatus s = CDFopenCDF(file.c_str(), &stacked);
            // Goes into the child's output, which the parent shows when the exit code is wrong.
            std::printf("status %ld, grew by %ld bytes", long(s), korvel::test::peakResidentBytes() - before);
            return s == CORRUPTED_V3_CDF && korvel::test::peakResidentBytes() - before < (16L << 20) ? 0 : 1;
        });
        EXPECT_EQ(child.exitCode, 0) << child.out;
    }
}

TEST(CdfLibrary, NumbersTheFileCannotHoldAreRefusedBeforeAnythingChanges) {
    TempDir dir;
    const std::string path = (dir / "numbers.cdf").string();
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    const long none[1] = {};
    long sparse = -1, plain = -1, attr = -1;
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "sparse", CDF_INT4, 1L, 0L, none, VARY, none, &sparse, PUT_,
                     zVAR_SPARSERECORDS_, PAD_SPARSERECORDS, CREATE_, zVAR_, "plain", CDF_INT1, 1L, 0L, none, VARY,
                     none, &plain, CREATE_, ATTR_, "notes", GLOBAL_SCOPE, &attr, NULL_),
              CDF_OK);
    constexpr long kBeyond = 1L << 31;  // one past the largest four-byte number
    const int32_t values[3] = {7, 8, 9};
    // The last record touched is start + (count - 1) * interval. From 2^31 - 2 with two records in
    // steps of two it is 2^31, one too far, although the start itself fits. With LONG_MAX as the
    // interval the sum does not even fit a long, so the bound has to be checked without computing
    // it plainly.
    auto hyperPut = [&](long start, long count, long interval) {
        return CDFlib(SELECT_, CDF_, id, zVAR_, sparse, zVAR_RECNUMBER_, start, zVAR_RECCOUNT_, count,
                      zVAR_RECINTERVAL_, interval, PUT_, zVAR_HYPERDATA_, values, NULL_);
    };
    struct Case {
        const char* what;
        std::function<CDFstatus()> call;
        CDFstatus status;
    } cases[] = {
        {"record number", [&] { return CDFputVarRecordData(id, 1, sparse, kBeyond, values); }, BAD_REC_NUM},
        {"last record of a hyperslab", [&] { return hyperPut(kBeyond - 2, 2, 2); }, BAD_REC_NUM},
        {"record numbers past a long", [&] { return hyperPut(LONG_MAX - 1, 3, LONG_MAX); }, BAD_REC_NUM},
        {"entry number", [&] { return CDFputAttrEntry(id, GLOBAL_ENTRY_KIND, attr, kBeyond, CDF_INT4, 1, values); },
         BAD_ENTRY_NUM},
        {"varying dimension size",
         [&] {
             const long size[1] = {kBeyond}, vary[1] = {VARY};
             long n = -1;
             return CDFlib(CREATE_, zVAR_, "wide", CDF_INT1, 1L, 1L, size, VARY, vary, &n, NULL_);
         },
         BAD_DIM_SIZE},
        {"fixed dimension size",
         [&] {
             // This is 2^32 + 3, whose lower 32 bits are just 3. A size cut to four bytes before
             // the check would pass as a small, valid one.
             const long size[1] = {kBeyond * 2 + 3}, vary[1] = {NOVARY};
             long n = -1;
             return CDFlib(CREATE_, zVAR_, "wide", CDF_INT1, 1L, 1L, size, VARY, vary, &n, NULL_);
         },
         BAD_DIM_SIZE},
        {"blocking factor",
         [&] { return CDFlib(SELECT_, zVAR_, sparse, PUT_, zVAR_BLOCKINGFACTOR_, kBeyond, NULL_); },
         BAD_BLOCKING_FACTOR},
        {"allocated block",
         [&] { return CDFlib(SELECT_, zVAR_, sparse, PUT_, zVAR_ALLOCATEBLOCK_, 0L, kBeyond, NULL_); },
         BAD_ALLOCATE_RECS},
        {"initial records", [&] { return CDFlib(SELECT_, zVAR_, plain, PUT_, zVAR_INITIALRECS_, kBeyond + 1, NULL_); },
         BAD_INITIAL_RECS},
    };
    // The cases run one after another on the same open file, so anything a refused call left
    // behind would show in the counts read after the reopen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.status);
    }
    // The largest number a field holds is taken and comes back.
    ASSERT_EQ(CDFputVarRecordData(id, 1, sparse, kBeyond - 1, values + 2), CDF_OK);
    ASSERT_EQ(CDFputAttrEntry(id, GLOBAL_ENTRY_KIND, attr, kBeyond - 1, CDF_INT4, 1, values + 1), CDF_OK);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    long numVars = 0, maxRec = 0, numRecs = 0, maxEntry = 0, numEntries = 0, blocking = -1;
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, GET_, CDF_NUMzVARS_, &numVars, SELECT_, zVAR_, sparse, GET_, zVAR_MAXREC_,
                     &maxRec, zVAR_NUMRECS_, &numRecs, zVAR_BLOCKINGFACTOR_, &blocking, NULL_),
              CDF_OK);
    // The refused "wide" variables were not added.
    EXPECT_EQ(numVars, 2);
    EXPECT_EQ(maxRec, kBeyond - 1);
    EXPECT_EQ(numRecs, 1);
    // Still the initial value, so the refused blocking factor was not stored.
    EXPECT_EQ(blocking, 0);
    int32_t back = 0;
    EXPECT_EQ(CDFgetVarRecordData(id, 1, sparse, kBeyond - 1, &back), CDF_OK);
    EXPECT_EQ(back, 9);
    ASSERT_EQ(CDFgetAttrMaxEntry(id, GLOBAL_ENTRY_KIND, attr, &maxEntry), CDF_OK);
    ASSERT_EQ(CDFgetNumAttrEntries(id, GLOBAL_ENTRY_KIND, attr, &numEntries), CDF_OK);
    EXPECT_EQ(maxEntry, kBeyond - 1);
    EXPECT_EQ(numEntries, 1);
    CDFlib(SELECT_, CDF_, id, zVAR_, plain, GET_, zVAR_MAXREC_, &maxRec, NULL_);
    // No record was made in the plain variable, neither by the refused initial records nor by
    // anything else.
    EXPECT_EQ(maxRec, -1);
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
}

TEST(CdfLibrary, RecordsAWriteWouldAddAreBoundedBeforeAnyIsMade) {
    TempDir dir;
    const std::string path = (dir / "gaps.cdf").string();
    // Without sparse records every record before the one written is made:
    // one far out asks for billions.
    const auto child = korvel::test::runInChild([&] {
        // Tells whether the cap took effect. The steps that need memory to run out are skipped
        // where it did not. The child's exit codes differ, so a failure names its step.
        const bool capped = korvel::test::limitAddressSpace(256L << 20);
        CDFid id = nullptr;
        const long none[1] = {};
        long var = -1;
        if (CDFcreateCDF(path.c_str(), &id) != CDF_OK ||
            CDFlib(CREATE_, zVAR_, "v", CDF_INT1, 1L, 0L, none, VARY, none, &var, NULL_) != CDF_OK) {
            return 2;
        }
        const int8_t value = 5;
        // A last record of -1 means that the variable has no records. It is asked after each
        // refused call, because a failed write must not leave part of its records behind.
        auto untouched = [&] {
            long maxRec = 0;
            CDFlib(SELECT_, CDF_, id, zVAR_, var, GET_, zVAR_MAXREC_, &maxRec, NULL_);
            return maxRec == -1;
        };
        const long before = korvel::test::peakResidentBytes();
        if (CDFputVarRecordData(id, 1, var, (1L << 31) - 1, &value) != BAD_MALLOC || !untouched()) return 3;
        // 2^31 initial records end at number 2^31 - 1, which the file can hold, so the refusal is
        // about memory and not about the number.
        if (CDFlib(SELECT_, CDF_, id, zVAR_, var, PUT_, zVAR_INITIALRECS_, 1L << 31, NULL_) != BAD_MALLOC ||
            !untouched()) {
            return 4;
        }
        // The peak shows that the two calls were refused up front and did not fail after filling
        // memory.
        if (korvel::test::peakResidentBytes() - before > (16L << 20)) return 5;
        // Within the bound (a gibibyte of records of a byte, kept together)
        // but past the memory there is: the records made before it ran out
        // go again, by the write and by initial records alike.
        if (capped && (CDFputVarRecordData(id, 1, var, 1L << 30, &value) != BAD_MALLOC || !untouched())) return 6;
        if (capped && (CDFlib(SELECT_, CDF_, id, zVAR_, var, PUT_, zVAR_INITIALRECS_, 1L << 30, NULL_) != BAD_MALLOC ||
                       !untouched())) {
            return 9;
        }
        // After the refusals the variable must still be usable. Writing record 1000 makes records
        // 0 to 1000, so the reopened file has 1001.
        if (CDFputVarRecordData(id, 1, var, 1000, &value) != CDF_OK) return 7;
        return CDFcloseCDF(id) == CDF_OK ? 0 : 8;
    });
    EXPECT_EQ(child.exitCode, 0);
    CDFid id = nullptr;
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    long numRecs = 0;
    CDFlib(SELECT_, CDF_, id, zVAR_, 0L, GET_, zVAR_NUMRECS_, &numRecs, NULL_);
    EXPECT_EQ(numRecs, 1001);
    CDFcloseCDF(id);

    // A sparse variable whose record runs out of memory while it is made
    // keeps the records after it (shown under a cap on the address space).
    const auto sparse = korvel::test::runInChild([&] {
        // Where the address space cannot be capped the write would just succeed, so the child
        // reports success without trying.
        if (!korvel::test::kAddressSpaceCanBeCapped) return 0;
        constexpr long kBytes = 32L << 20;
        CDFid sid = nullptr;
        const long sizes[1] = {kBytes}, varys[1] = {VARY};
        long var = -1;
        if (CDFcreateCDF((dir / "sparse.cdf").c_str(), &sid) != CDF_OK ||
            CDFlib(CREATE_, zVAR_, "s", CDF_INT1, 1L, 1L, sizes, VARY, varys, &var, PUT_, zVAR_SPARSERECORDS_,
                   PAD_SPARSERECORDS, NULL_) != CDF_OK) {
            return 2;
        }
        // Allocated before the cap, so that the write below is what runs short and not the test's
        // own buffer.
        std::vector<int8_t> record(std::size_t(kBytes), 3);
        if (CDFputVarRecordData(sid, 1, var, 0, record.data()) != CDF_OK ||
            CDFputVarRecordData(sid, 1, var, 100, record.data()) != CDF_OK) {
            return 3;
        }
        // Set only once records 0 and 100 are stored. One more record of 32 MiB cannot be had
        // within 16 MiB.
        if (!korvel::test::limitAddressSpace(16L << 20)) return 6;
        // Record 50 belongs between the two stored ones, so a write that fails halfway could lose
        // record 100 or leave an empty 50.
        if (CDFputVarRecordData(sid, 1, var, 50, record.data()) != OUT_OF_MEMORY) return 4;
        long maxRec = 0, numRecs = 0;
        CDFlib(SELECT_, CDF_, sid, zVAR_, var, GET_, zVAR_MAXREC_, &maxRec, zVAR_NUMRECS_, &numRecs, NULL_);
        // Last record 100 with two records in all means that the old ones are still counted and
        // the failed one is not.
        return maxRec == 100 && numRecs == 2 ? 0 : 5;
    });
    EXPECT_EQ(sparse.exitCode, 0);
}
