// cdfquickread against cdfgate's hyperGetVarData on the same files, and its
// refusals.
#include <cstring>
#include <tuple>
#include <utility>

#include "cdf.h"
#include "cdf_test_support.h"

using namespace cdf_test;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// Writes, through the library, a file of the given majority whose
// variables the tests read (dimension sizes in the library's order).
void writeQuickFile(const std::string& path, long majority) {
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    // The majority is set before a variable exists, so the records written below are laid out in
    // it from the start.
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, PUT_, CDF_MAJORITY_, majority, NULL_), CDF_OK);
    const long grid[2] = {3, 4}, four[1] = {4}, five[1] = {5}, vary[2] = {VARY, VARY};
    long n = 0;
    // The tests and the put calls address variables by number, and numbers follow the order of
    // creation: grid 0, series 1, words 2, e16 3, empty 4, sparse 5, name 6, wide 7, text 8. A
    // variable inserted in between shifts the later ones.
    auto create = [&](const char* name, long type, long elems, long dims, const long* sizes) {
        // The two entries of vary are enough for the variables made here, which have at most two
        // dimensions.
        ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, name, type, elems, dims, sizes, VARY, vary, &n, NULL_), CDF_OK);
    };
    // The 1 tells the library that var is the number of a zVariable. A call writes one whole
    // record, so data must hold as many values as the variable's dimensions multiply to.
    auto put = [&](long var, long rec, const void* data) {
        ASSERT_EQ(CDFputVarRecordData(id, 1, var, rec, data), CDF_OK);
    };
    create("grid", CDF_INT2, 1, 2, grid);
    for (long r = 0; r < 3; ++r) {
        int16_t v[12];
        // A value names its record and its place in storage: 205 is place 5 of record 2. Both
        // majorities get the same bytes, so place 5 is row 1, column 1 in a row-major file but row
        // 2, column 1 in a column-major one.
        for (int k = 0; k < 12; ++k) v[k] = int16_t(100 * r + k);
        put(0, r, v);
    }
    create("series", CDF_REAL8, 1, 1, four);
    // Record 9 is the greatest record number in the file. The combined read of the sparse variable
    // takes its length from it, so a longer series changes that expectation too.
    for (long r = 0; r < 10; ++r) {
        double v[4];
        for (int k = 0; k < 4; ++k) v[k] = 10.0 * double(r) + k;
        put(1, r, v);
    }
    create("words", CDF_CHAR, 8, 1, five);
    for (long r = 0; r < 2; ++r) {
        char v[41];
        // Four characters and four spaces fill the eight of a value. The ninth byte is the
        // terminator, which the next value overwrites; after the fifth value it lands in v[40],
        // hence 41 bytes for a record of 40.
        for (int k = 0; k < 5; ++k) std::snprintf(v + 8 * k, 9, "r%ldw%d    ", r, k);
        put(2, r, v);
    }
    create("e16", CDF_EPOCH16, 1, 0, nullptr);
    // One EPOCH16 value is a pair of doubles, so this array is a single record.
    const double e[2] = {1, 2};
    put(3, 0, e);
    // No put follows for this variable: it has to stay without records for the test of the
    // empty-variable warning.
    create("empty", CDF_INT4, 1, 0, nullptr);
    create("sparse", CDF_INT2, 1, 0, nullptr);
    // Records 1 and 2 are never written below. With padding chosen they read as the pad value
    // instead of repeating the record before them.
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, zVAR_, 5L, PUT_, zVAR_SPARSERECORDS_, PAD_SPARSERECORDS, NULL_), CDF_OK);
    const int16_t s0 = 7, s3 = 9;
    put(5, 0, &s0);
    put(5, 3, &s3);
    create("name", CDF_CHAR, 3, 0, nullptr);
    put(6, 0, "abc");
    put(6, 1, "xyz");
    // Dimensions that do not vary take no room in a record, so a file's may
    // multiply past any size: 2^64 values of one character.
    const long wide[4] = {65536, 65536, 65536, 65536}, fixed[4] = {NOVARY, NOVARY, NOVARY, NOVARY}, origin[4] = {};
    // The create helper cannot be used here: its vary array has two entries, all VARY, while this
    // variable needs four that are NOVARY.
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "wide", CDF_CHAR, 1L, 4L, wide, VARY, fixed, &n, NULL_), CDF_OK);
    // This call names neither file nor variable. It relies on the CDF still being current and on
    // the creation just above having made the new variable current, so nothing may be selected in
    // between.
    ASSERT_EQ(CDFlib(SELECT_, zVAR_RECNUMBER_, 0L, zVAR_DIMINDICES_, origin, PUT_, zVAR_DATA_, "w", NULL_), CDF_OK);
    // UTF-8 text of seven bytes per value; the last one is not UTF-8.
    create("text", CDF_UCHAR, 7, 0, nullptr);
    // Seven bytes but five characters: ö and ß take two bytes each.
    put(8, 0, "Größe");
    put(8, 1, "日本 ");
    // 0xFF never occurs in UTF-8, and 0xE6 0x97 is a three-byte character cut after its second
    // byte. The literal is one space longer than the seven bytes that the record takes.
    put(8, 2, "\xFFok\xE6\x97   ");
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
}

// The parameter is the file's majority, so each test runs once on a row-major and once on a
// column-major file with the same stored bytes. A test gets its own directory and a newly written
// file.
class QuickRead : public testing::TestWithParam<long> {
protected:
    korvel::test::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialized in order of
    // declaration.
    std::string path = (dir / "q.cdf").string();
    Module quick{"cdfquickread.dll"};
    bool rowMajor() const { return GetParam() == ROW_MAJOR; }

    // A fatal failure while writing keeps the test body from running on a half-made file.
    void SetUp() override { writeQuickFile(path, GetParam()); }

    // slices: one (start, interval, count) per dimension.
    CallResult read(const char* var, std::vector<double> records, std::vector<std::vector<double>> slices, bool combine,
                    int nlhs = 1) {
        // The module takes an n-by-3 matrix stored column by column, so the starts come first,
        // then the intervals, then the counts. Slices {1,1,2} and {0,2,2} become 1, 0, 1, 2, 2, 2.
        // Without dimensions the matrix is 0-by-3.
        std::vector<double> flat(3 * slices.size());
        for (std::size_t i = 0; i < slices.size(); ++i) {
            for (std::size_t c = 0; c < 3; ++c) flat[i + c * slices.size()] = slices[i][c];
        }
        // These arrays own what the raw pointers below refer to, so they have to live until the
        // call has returned.
        Array f = text(path), v = text(var), r = row(records), s = typed(krDOUBLE_CLASS, {slices.size(), 3}, flat);
        Array flag = logicals({combine});
        return quick.call({f.get(), v.get(), r.get(), s.get(), flag.get()}, nlhs);
    }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Majorities, QuickRead, testing::Values(ROW_MAJOR, COLUMN_MAJOR),
                         [](const auto& info) { return info.param == ROW_MAJOR ? "Row" : "Column"; });

TEST_P(QuickRead, AgreesWithHyperGetVarData) {
    // The gate keeps the file open through the quick reads and is asked again after them, so those
    // reads must not close or disturb its handle.
    Gate gate;
    Array id = gate.open(path);
    // cdfgate gives dimensions in the caller's order: the library's reversed in a row-major file.
    auto hyper = [&](double var, double recs, std::vector<double> counts) {
        // Reads recs records from record 0 on, and counts elements from index 0 in steps of one.
        // The temporary arrays last until the call has returned, as they belong to the same
        // expression.
        return gate.get("hyperGetVarData", {id.get(), num(var).get(), num(0).get(), num(recs).get(), num(1).get(),
                                            row(std::vector<double>(counts.size(), 0)).get(), row(counts).get(),
                                            row(std::vector<double>(counts.size(), 1)).get()});
    };
    Array all = hyper(0, 3, rowMajor() ? std::vector<double>{4, 3} : std::vector<double>{3, 4});
    // Three records of twelve values in one run: record r starts at h[12 * r].
    const std::vector<double> h = valuesOf(all.get());
    // The records are asked for out of file order, to show that the cells follow the request.
    auto r = read("grid", {2, 0}, {{0, 1, 3}, {0, 1, 4}}, false);
    ASSERT_OK(r);
    ASSERT_THAT(dimsOf(r.output(0)), ElementsAre(2, 1));
    for (std::size_t cell = 0; cell < 2; ++cell) {
        const krArray* c = krGetCell_730(r.output(0), cell);
        ASSERT_EQ(krGetClassID(c), krINT16_CLASS);
        ASSERT_THAT(dimsOf(c), ElementsAre(3, 4));
        const std::vector<double> q = valuesOf(c);
        // Cell 0 holds record 2 and cell 1 record 0, as requested.
        const std::size_t rec = cell == 0 ? 2 : 0;
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                // The reference holds a row-major file's grid as 4-by-3, so j runs fastest there;
                // the quick reader's cell is 3-by-4 in either majority. Element (1,2) is q[7],
                // compared with place 6 of the record in a row-major file and place 7 in a
                // column-major one.
                const std::size_t at = rowMajor() ? j + 4 * i : i + 3 * j;
                EXPECT_EQ(q[i + 3 * j], h[12 * rec + at]) << i << "," << j;
            }
        }
    }
    // A strided slice of one record.
    auto strided = read("grid", {1}, {{1, 1, 2}, {0, 2, 2}}, false);
    ASSERT_OK(strided);
    const std::vector<double> sv = valuesOf(krGetCell_730(strided.output(0), 0));
    // The 12 skips record 0, since the strided read asked for record 1.
    const auto element = [&](std::size_t i, std::size_t j) { return h[12 + (rowMajor() ? j + 4 * i : i + 3 * j)]; };
    // Start 1, interval 1, count 2 picks rows 1 and 2; start 0, interval 2, count 2 picks columns
    // 0 and 2. The rows run fastest in the result: 104, 108, 106, 110 from a row-major file, 101,
    // 102, 107, 108 from a column-major one.
    EXPECT_THAT(sv, ElementsAre(element(1, 0), element(2, 0), element(1, 2), element(2, 2)));

    // Combined: records along the first dimension in either majority.
    auto combined = read("series", {}, {{0, 1, 4}}, true);
    ASSERT_OK(combined);
    ASSERT_THAT(dimsOf(combined.output(0)), ElementsAre(10, 4));
    const std::vector<double> cv = valuesOf(combined.output(0));
    const std::vector<double> hv = valuesOf(hyper(1, 10, {4}).get());
    for (std::size_t rec = 0; rec < 10; ++rec) {
        // The two results are transposed: records run fastest in the combined one, elements in the
        // reference. Element 3 of record 2, the value 23, is cv[32] and hv[11].
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(cv[rec + 10 * k], hv[k + 4 * rec]);
    }
    auto grids = read("grid", {}, {{0, 1, 3}, {0, 1, 4}}, true);
    ASSERT_OK(grids);
    ASSERT_THAT(dimsOf(grids.output(0)), ElementsAre(3, 3, 4));
    const std::vector<double> gv = valuesOf(grids.output(0));
    for (std::size_t rec = 0; rec < 3; ++rec) {
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                // In the 3-by-3-by-4 result a row step is 3 and a column step 9. Record 1, row 2,
                // column 1 is gv[16]; it matches h[21] in a row-major file and h[17] in a
                // column-major one.
                EXPECT_EQ(gv[rec + 3 * i + 9 * j], h[12 * rec + (rowMajor() ? j + 4 * i : i + 3 * j)]);
            }
        }
    }
    gate.ok("close", {id.get()});
}

TEST_P(QuickRead, StringsRecordsAndEmptyResults) {
    auto words = read("words", {1}, {{0, 1, 5}}, false);
    ASSERT_OK(words);
    const krArray* w = krGetCell_730(words.output(0), 0);
    ASSERT_THAT(dimsOf(w), ElementsAre(5, 8));
    const std::vector<char16_t> c = charsOf(w);
    for (std::size_t k = 0; k < 5; ++k) {
        std::string s;
        // Each string is a row of a 5-by-8 matrix stored by columns, so its neighbouring
        // characters lie 5 apart.
        for (std::size_t j = 0; j < 8; ++j) s += char(c[k + 5 * j]);
        EXPECT_EQ(s, "r1w" + std::to_string(k) + "    ");
    }
    auto names = read("name", {}, {}, true);
    ASSERT_OK(names);
    ASSERT_THAT(dimsOf(names.output(0)), ElementsAre(2, 3));
    EXPECT_THAT(charsOf(names.output(0)), ElementsAre(u'a', u'x', u'b', u'y', u'c', u'z'));
    EXPECT_EQ(textOf(krGetCell_730(read("name", {1}, {}, false).output(0), 0)), "xyz");

    for (const auto& records : {std::vector<double>{0, 1, 2}}) {
        // The record numbers are a column here, where the read helper passes a row; both shapes
        // are accepted.
        Array f = text(path), v = text("series"), col = typed(krDOUBLE_CLASS, {3, 1}, records);
        Array s = typed(krDOUBLE_CLASS, {1, 3}, {0, 1, 4}), flag = logicals({true, true});
        auto r = quick.call({f.get(), v.get(), col.get(), s.get(), flag.get()});  // a 1-by-2 flag reads per record
        ASSERT_OK(r);
        EXPECT_THAT(dimsOf(r.output(0)), ElementsAre(3, 1));
    }
    // An empty record list means no cells in a read per record, whereas the combined read of the
    // same variable above took all ten records.
    EXPECT_THAT(dimsOf(read("series", {}, {{0, 1, 4}}, false).output(0)), ElementsAre(0, 1));

    auto e16 = read("e16", {0, 0}, {}, false);
    ASSERT_OK(e16);
    // Record 0 was asked for twice: a repeated request is not merged, so it gives two cells and
    // two warnings. The call itself still succeeds, with empty cells.
    EXPECT_EQ(e16.warnings.size(), 2u);
    EXPECT_EQ(e16.warnings[0].identifier, "KORVEL:cdfquickread:epoch16Unsupported");
    EXPECT_EQ(krGetNumberOfElements(krGetCell_730(e16.output(0), 1)), 0u);
    auto e16c = read("e16", {}, {}, true);
    // A combined read warns once for the variable. The count is asserted because the next line
    // indexes the list.
    ASSERT_EQ(e16c.warnings.size(), 1u);
    EXPECT_EQ(e16c.warnings[0].message, "Variable \"e16\" has unsupported datatype EPOCH16 and will not be read.");

    auto empty = read("empty", {}, {}, true);
    ASSERT_OK(empty);
    ASSERT_EQ(empty.warnings.size(), 1u);
    EXPECT_EQ(empty.warnings[0].identifier, "KORVEL:cdfquickread:emptyRecordVariable");
    EXPECT_EQ(empty.warnings[0].message, "empty has no records, so the empty set is being returned.");
    EXPECT_THAT(dimsOf(empty.output(0)), ElementsAre(0, 0));

    // Sparse records: read up to the greatest record number of any variable (series: 9).
    auto sparse = read("sparse", {}, {}, true);
    ASSERT_OK(sparse);
    // Records 0 and 3 were written. The other eight of 0 to 9 are the pad value, including the six
    // past the variable's own last record.
    EXPECT_THAT(valuesOf(sparse.output(0)), ElementsAre(7, -32767, -32767, 9, -32767, -32767, -32767, -32767, -32767, -32767));
}

TEST_P(QuickRead, TextDecodesAsUtf8) {
    // Characters a value's bytes do not make come back as spaces; malformed bytes as U+FFFD.
    const std::u16string texts[] = {u"Größe  ", u"日本     ", u"\uFFFDok\uFFFD   "};
    auto perRecord = read("text", {0, 1, 2}, {}, false);
    ASSERT_OK(perRecord);
    for (std::size_t r = 0; r < 3; ++r) {
        const krArray* cell = krGetCell_730(perRecord.output(0), r);
        // The width stays seven, the value's size in bytes, though it decodes to fewer characters:
        // 日本 and its own space make three, and four spaces are added.
        EXPECT_THAT(dimsOf(cell), ElementsAre(1, 7));
        EXPECT_THAT(charsOf(cell), ElementsAreArray(texts[r]));
    }
    auto combined = read("text", {}, {}, true);
    ASSERT_OK(combined);
    ASSERT_THAT(dimsOf(combined.output(0)), ElementsAre(3, 7));
    const std::vector<char16_t> c = charsOf(combined.output(0));
    for (std::size_t r = 0; r < 3; ++r) {
        std::u16string s;
        // Three records by seven characters, stored by columns: the next character of a record is
        // 3 places on.
        for (std::size_t j = 0; j < 7; ++j) s += c[r + 3 * j];
        EXPECT_EQ(s, texts[r]);
    }
}

TEST_P(QuickRead, RefusalsCloseTheFile) {
    // The identifiers depend on both type and mode. Counts of 3e9 and -3e9 lie outside 32 bits, a
    // count of 4 runs past a dimension of 3, and one slice is too few for two dimensions. The four
    // counts of 65536 multiply to 2^64, which would wrap to 0 in a 64-bit size, so the product has
    // to be caught before memory is asked for.
    struct Case {
        const char* var;
        std::vector<std::vector<double>> slices;
        bool combine;
        const char* id;
    } cases[] = {
        {"grid", {{0, 1, 3e9}, {0, 1, 4}}, false, "KORVEL:cdfquickread:numeric:DimensionSizesOutOfRange"},
        {"words", {{0, 1, -3e9}}, false, "KORVEL:cdfquickread:stringRecord:DimensionSizesOutOfRange"},
        {"words", {{0, 1, 3e9}}, true, "KORVEL:cdfquickread:stringVariable:DimensionSizesOutOfRange"},
        // Not range-checked, but the refused selection stops the read.
        {"grid", {{0, 1, 3e9}, {0, 1, 4}}, true, "KORVEL:cdfquickread:getRecordDetailsCombined"},
        {"grid", {{0, 1, 4}, {0, 1, 4}}, false, "KORVEL:cdfquickread:getRecordDetails"},
        {"grid", {{0, 1, 3}}, false, "KORVEL:cdfquickread:sliceSizeMismatch"},
        {"grid", {{0, 1, 3}}, true, "KORVEL:cdfquickread:sliceSizeMismatch"},
        {"nothing", {}, false, "KORVEL:cdfquickread:variableSelect"},
        {"wide", {{0, 1, 65536}, {0, 1, 65536}, {0, 1, 65536}, {0, 1, 65536}}, false, "KORVEL:cdfquickread:outOfMemory"},
        {"wide", {{0, 1, 65536}, {0, 1, 65536}, {0, 1, 65536}, {0, 1, 65536}}, true, "KORVEL:cdfquickread:outOfMemory"},
    };
    for (const Case& c : cases) {
        auto r = read(c.var, {0}, c.slices, c.combine);
        EXPECT_EQ(errorOf(r), c.id) << c.var;
    }
    // Searching backwards from position 0 can match only there, so this tests that the message
    // starts with the text.
    EXPECT_EQ(messageOf(read("nothing", {0}, {}, false)).rfind("Error issued from CDF library:  \"NO_SUCH_VAR", 0), 0u);
    // Every refusal closed the file: it can be deleted and read again.
    auto ok = read("series", {9}, {{0, 1, 4}}, false);
    ASSERT_OK(ok);
    EXPECT_THAT(valuesOf(krGetCell_730(ok.output(0), 0)), ElementsAre(90, 91, 92, 93));
}

// The file does not exist, so fileOpen is the sign that the arguments were accepted, and any other
// identifier shows a refusal that came first.
TEST(QuickReadArguments, RefusedBeforeTheFileIsOpened) {
    Module quick("cdfquickread.dll");
    Array f = text("/nonexistent/q.cdf"), v = text("v"), r = row({0}), s = typed(krDOUBLE_CLASS, {1, 3}, {0, 1, 1});
    Array t = logicals({true});
    // A pair on either side of a limit: 64 characters pass and end in fileOpen, 65 are refused by
    // name. The file names of 512 and 513 characters below work the same way.
    Array name64 = text(std::string(64, 'n')), name65 = text(std::string(65, 'n'));
    Array file512 = text(std::string(512, 'f')), file513 = text(std::string(513, 'f'));
    Array s2 = typed(krDOUBLE_CLASS, {1, 2}, {0, 1}), single = typed(krSINGLE_CLASS, {1, 3}, {0, 1, 1});
    // The double serves twice, as a variable name that is not text and as a combine flag that is
    // not logical. The int32 holds a valid record number, so only its class can be refused.
    Array d = num(1), i32 = typed(krINT32_CLASS, {1, 1}, {0});
    struct Case {
        std::vector<const krArray*> args;
        int nlhs;
        const char* id;
    } cases[] = {
        {{f.get(), v.get(), r.get(), s.get()}, 1, "KORVEL:cdfquickread:wrongInputCount"},
        {{f.get(), v.get(), r.get(), s.get(), t.get(), t.get()}, 1, "KORVEL:cdfquickread:wrongInputCount"},
        {{f.get(), v.get(), r.get(), s.get(), t.get()}, 2, "KORVEL:cdfquickread:tooManyOutputs"},
        {{f.get(), name65.get(), r.get(), s.get(), t.get()}, 1, "KORVEL:cdfquickread:badVariableName"},
        {{f.get(), d.get(), r.get(), s.get(), t.get()}, 1, "KORVEL:cdfquickread:badVariableName"},
        {{f.get(), name64.get(), r.get(), s.get(), t.get()}, 1, "KORVEL:cdfquickread:fileOpen"},
        {{f.get(), v.get(), i32.get(), s.get(), t.get()}, 1, "KORVEL:cdfquickread:badRecordValue"},
        {{f.get(), v.get(), r.get(), s2.get(), t.get()}, 1, "KORVEL:cdfquickread:badSliceValue"},
        {{f.get(), v.get(), r.get(), single.get(), t.get()}, 1, "KORVEL:cdfquickread:badSliceValue"},
        {{f.get(), v.get(), r.get(), s.get(), d.get()}, 1, "KORVEL:cdfquickread:combineRecordsNotLogical"},
        {{file513.get(), v.get(), r.get(), s.get(), t.get()}, 1, "KORVEL:cdfquickread:badFilename"},
        {{file512.get(), v.get(), r.get(), s.get(), t.get()}, 1, "KORVEL:cdfquickread:fileOpen"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(quick.call(c.args, c.nlhs)), c.id) << c.args.size();
}

// A combined read of a sparse variable takes every record up to the last
// of any variable: a file of a few kilobytes whose other variable holds
// record 2^31 - 2 asks gigabytes. Past the memory there is, it is refused
// before anything is made, naming the records, the bytes asked for and the
// limit; what fits is still read.
TEST(QuickReadMemory, AResultPastTheMemoryThereIsIsRefusedNamingItsSize) {
    if (!korvel::test::kAddressSpaceCanBeCapped) GTEST_SKIP() << "the sanitizer's shadow rules out an address-space cap";
    korvel::test::TempDir dir;
    const std::string path = (dir / "far.cdf").string();
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    long n = 0;
    // With zero dimensions neither sizes nor variances are read from it, so one array stands in
    // for both arguments.
    const long none[1] = {};
    const double value = 1.5;
    const int8_t last = 3;
    for (const auto& [name, type, elems] : {std::tuple{"doubles", CDF_REAL8, 1L}, std::tuple{"words", CDF_CHAR, 4L},
                                            std::tuple{"far", CDF_INT1, 1L}}) {
        // No CDF is selected: the one just created is current, and the sparseness applies to the
        // variable made earlier in the same call. The variables get the numbers 0, 1 and 2, which
        // the writes below use.
        ASSERT_EQ(CDFlib(CREATE_, zVAR_, name, type, elems, 0L, none, VARY, none, &n, PUT_, zVAR_SPARSERECORDS_,
                         PAD_SPARSERECORDS, NULL_),
                  CDF_OK);
    }
    ASSERT_EQ(CDFputVarRecordData(id, 1, 0, 0, &value), CDF_OK);
    ASSERT_EQ(CDFputVarRecordData(id, 1, 1, 0, "abcd"), CDF_OK);
    // Record 0x7ffffffe is 2147483646. Counted from 0, that makes 2147483647 records for a
    // combined read of either other variable, though each of those holds just one.
    ASSERT_EQ(CDFputVarRecordData(id, 1, 2, 0x7ffffffeL, &last), CDF_OK);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    // The cap on address space holds for a whole process, so it is set in a child and does not
    // reach the tests that follow.
    const auto child = korvel::test::runInChild([&] {
        Module quick{"cdfquickread.dll"};
        Array f = text(path), r = row({}), s = typed(krDOUBLE_CLASS, {0, 3}, {}), combine = logicals({true});
        // Set after the module is loaded and the shared arguments are made, so that the cap bears
        // on the reads. At 2^30 bytes it is far below both results.
        if (!korvel::test::limitAddressSpace(std::size_t(1) << 30)) return 2;
        int failures = 0;
        // The sizes are 2147483647 records times 8 bytes for a double, and times 4 for the four
        // characters of a word.
        for (const auto& [name, bytes] : {std::pair{"doubles", "17179869176"}, std::pair{"words", "8589934588"}}) {
            Array v = text(name);
            const auto refused = quick.call({f.get(), v.get(), r.get(), s.get(), combine.get()});
            const std::string message = messageOf(refused);
            std::printf("%s: %s: %s\n", name, errorOf(refused).c_str(), message.c_str());
            if (errorOf(refused) != "KORVEL:cdfquickread:outOfMemory" ||
                message.find(std::string("Reading 2147483647 records takes ") + bytes + " bytes for the result") ==
                    std::string::npos ||
                message.find("the address space left to the process") == std::string::npos) {
                ++failures;
            }
        }
        // A record of each is read still.
        Array v = text("doubles"), first = row({0}), single = logicals({false});
        // The same variable under the same cap, but one record instead of all: this shows that the
        // size of the result is what was refused.
        const auto read = quick.call({f.get(), v.get(), first.get(), s.get(), single.get()});
        // The cell is looked at only after ok(), since a failed call has no result to take it
        // from.
        if (!read.ok() || valuesOf(krGetCell_730(read.output(0), 0)) != std::vector<double>{1.5}) ++failures;
        return failures;
    });
    // The exit code is the number of failed checks, or 2 if the cap could not be set; the printed
    // errors tell which read went wrong.
    EXPECT_EQ(child.exitCode, 0) << child.out;
}
