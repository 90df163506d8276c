// Data commands in both majorities: values, records and hyperslabs between
// arrays and variables, pad values, and what JCDF makes of the files.
#include <numeric>

#include "cdf.h"
#include "cdf_test_support.h"

using namespace cdf_test;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// Counts up by one from the start value: iota(6, -6) is -6 to -1.
std::vector<double> iota(std::size_t n, double from = 0) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Runs its tests once per majority, with a new file in a folder of its own. The order of the
// members matters: path needs dir, id needs gate and path, and on the way out id and gate go
// before the folder that holds their file.
class CdfData : public testing::TestWithParam<long> {
protected:
    korvel::test::TempDir dir;
    Gate gate;
    std::filesystem::path path = dir / "d.cdf";
    Array id = gate.create(path);
    bool rowMajor() const { return GetParam() == ROW_MAJOR; }

    // Set before a test makes its first variable, so the whole file is laid out in one majority.
    void SetUp() override { gate.ok("setMajority", {id.get(), num(double(GetParam())).get()}); }

    // createVar with caller-ordered sizes, every dimension varying.
    Array variable(const char* name, double type, double elems, std::vector<double> sizes) {
        // The two logical arguments say whether the variable varies by record and along its
        // dimensions. Empty sizes make a variable without dimensions, holding one value per
        // record.
        return gate.get("createVar", {id.get(), text(name).get(), num(type).get(), num(elems).get(), row(sizes).get(),
                                      logicals({true}).get(), logicals(std::vector<bool>(sizes.size(), true)).get()});
    }
};

}  // namespace

// The suffix names the majority in the test's name, so a failure shows at once which layout broke.
INSTANTIATE_TEST_SUITE_P(Majorities, CdfData, testing::Values(ROW_MAJOR, COLUMN_MAJOR),
                         [](const auto& info) { return info.param == ROW_MAJOR ? "Row" : "Column"; });

// The caller sees the sizes and variances in the order given to createVar, in both majorities. In
// a row-major file the library holds them reversed, so the test looks from both sides: through
// inquireVar, and through the library itself.
TEST_P(CdfData, CreateVarListsDimensionsInTheLibrarysOrder) {
    gate.get("createVar", {id.get(), text("v").get(), num(45).get(), num(1).get(), row({2, 3, 4}).get(),
                           logicals({true}).get(), logicals({true, true, false}).get()});
    auto inq = gate.run("inquireVar", {id.get(), num(0).get()}, 6);
    ASSERT_OK(inq);
    EXPECT_EQ(textOf(inq.output(0)), "v");
    EXPECT_EQ(textOf(inq.output(1)), "cdf_double");
    EXPECT_THAT(valuesOf(inq.output(3)), ElementsAre(2, 3, 4));
    EXPECT_THAT(valuesOf(inq.output(5)), ElementsAre(1, 1, 0));
    // Without dimensions the sizes come back empty, and asking for one result gives one, not the
    // six the command can return.
    Array scalar = variable("s", 4, 1, {});
    auto inq0 = gate.run("inquireVar", {id.get(), scalar.get()}, 6);
    EXPECT_EQ(krGetNumberOfElements(inq0.output(3)), 0u);
    EXPECT_EQ(gate.run("inquireVar", {id.get(), scalar.get()}, 1).outputs.size(), 1u);
    // The module lets go of the file before the library opens it directly, so the library reads
    // what was written out.
    gate.ok("close", {id.get()});
    // What the library received.
    CDFid cdf = nullptr;
    ASSERT_EQ(CDFopenCDF(path.c_str(), &cdf), CDF_OK);
    long sizes[3], varys[3];
    ASSERT_EQ(CDFlib(SELECT_, CDF_, cdf, zVAR_, 0L, GET_, zVAR_DIMSIZES_, sizes, zVAR_DIMVARYS_, varys, NULL_), CDF_OK);
    // The module turns sizes and variances round together: 2 3 4 with the last not varying becomes
    // 4 3 2 with the first not varying.
    if (rowMajor()) {
        EXPECT_THAT(sizes, ElementsAre(4, 3, 2));
        EXPECT_THAT(varys, ElementsAre(NOVARY, VARY, VARY));
    } else {
        EXPECT_THAT(sizes, ElementsAre(2, 3, 4));
        EXPECT_THAT(varys, ElementsAre(VARY, VARY, NOVARY));
    }
    CDFcloseCDF(cdf);
    // Leaves the fixture with an open file again, as it was before the close.
    id = gate.open(path);
}

// Writes a 3 by 4 variable by record, by single value and by hyperslab, and reads it back in other
// ways than it was written, so that two mistakes in the ordering cannot hide each other. Record 0
// holds 0 to 11 and record 1 holds 100 to 111, so a value tells which record and place it came
// from.
TEST_P(CdfData, RecordsValuesAndHyperslabsRoundTrip) {
    Array grid = variable("grid", 2, 1, {3, 4});
    Array rec0 = typed(krINT16_CLASS, {3, 4}, iota(12)), rec1 = typed(krINT16_CLASS, {3, 4}, iota(12, 100));
    gate.ok("putVarRecordData", {id.get(), grid.get(), num(0).get(), rec0.get()});
    gate.ok("putVarRecordData", {id.get(), grid.get(), num(1).get(), rec1.get()});
    // Closed and reopened so that the reads below go through the file. The variable number in grid
    // is still accepted afterwards.
    gate.ok("close", {id.get()});
    id = gate.open(path);

    Array back = gate.get("getVarRecordData", {id.get(), grid.get(), num(1).get()});
    EXPECT_EQ(krGetClassID(back.get()), krINT16_CLASS);
    EXPECT_THAT(dimsOf(back.get()), ElementsAre(3, 4));  // the library's (4, 3) reversed in a row-major file
    EXPECT_EQ(valuesOf(back.get()), iota(12, 100));
    // What a read returns can be written back as it is, with no reshaping by the caller.
    gate.ok("putVarRecordData", {id.get(), grid.get(), num(2).get(), back.get()});
    EXPECT_EQ(valuesOf(gate.get("getVarRecordData", {id.get(), grid.get(), num(2).get()}).get()), iota(12, 100));

    // Element (i, j) in the caller's order is element i + 3 j of what was written.
    Array one = gate.get("getVarData", {id.get(), grid.get(), num(0).get(), row({2, 1}).get()});
    EXPECT_THAT(dimsOf(one.get()), ElementsAre(1, 1));
    // 2 + 3 * 1 = 5. With the two dimensions counted the other way round it would be 2 * 4 + 1 =
    // 9.
    EXPECT_THAT(valuesOf(one.get()), ElementsAre(5));
    gate.ok("putVarData", {id.get(), grid.get(), num(0).get(), row({1, 3}).get(), typed(krINT16_CLASS, {1, 1}, {-7}).get()});
    std::vector<double> changed = iota(12);
    // Index (1, 3) is element 1 + 3 * 3 = 10. From here on, changed is what record 0 must hold.
    changed[1 + 3 * 3] = -7;

    Array all = gate.get("hyperGetVarData", {id.get(), grid.get(), num(0).get(), num(2).get(), num(1).get(),
                                             row({0, 0}).get(), row({3, 4}).get(), row({1, 1}).get()});
    // Records form the last dimension. With a record count of 1, as for the corner below, that
    // dimension does not show.
    EXPECT_THAT(dimsOf(all.get()), ElementsAre(3, 4, 2));
    std::vector<double> both = changed;
    for (double v : iota(12, 100)) both.push_back(v);
    EXPECT_EQ(valuesOf(all.get()), both);
    // A strided corner: rows 0 and 2 of columns 1..3, record 1.
    Array corner = gate.get("hyperGetVarData", {id.get(), grid.get(), num(1).get(), num(1).get(), num(1).get(),
                                                row({0, 1}).get(), row({2, 3}).get(), row({2, 1}).get()});
    EXPECT_THAT(dimsOf(corner.get()), ElementsAre(2, 3));
    // In record 1 the value at (i, j) is 100 + i + 3 j, so column 1 gives 103 and 105, column 2
    // gives 106 and 108, column 3 gives 109 and 111.
    EXPECT_THAT(valuesOf(corner.get()), ElementsAre(103, 105, 106, 108, 109, 111));
    // Writes with the same start, count and stride as the read above, and to record 1, so changed
    // still describes record 0.
    gate.ok("hyperPutVarData", {id.get(), grid.get(), num(1).get(), num(1).get(), num(1).get(), row({0, 1}).get(),
                                row({2, 3}).get(), row({2, 1}).get(), typed(krINT16_CLASS, {2, 3}, iota(6, -6)).get()});
    EXPECT_THAT(valuesOf(gate.get("hyperGetVarData", {id.get(), grid.get(), num(1).get(), num(1).get(), num(1).get(),
                                                      row({0, 1}).get(), row({2, 3}).get(), row({2, 1}).get()})
                             .get()),
                ElementsAre(-6, -5, -4, -3, -2, -1));

    // One call that must fail, with the identifier it must give. An empty message means the text
    // is not compared. The arguments are bare pointers, so the arrays they point to must outlive
    // the table.
    struct Refusal {
        const char* command;
        std::vector<const krArray*> args;
        const char* id;
        std::string message;
    };
    // Named variables rather than temporaries, which would be gone before the loop below makes its
    // calls. i5 is a variable number the file does not have, and c35 asks for 5 columns of 4.
    Array i0 = num(0), i1 = num(1), i5 = num(5), z2 = row({0, 0}), c34 = row({3, 4}), c35 = row({3, 5}), o2 = row({1, 1});
    Array c23 = row({2, 3}), z1 = row({0}), five = typed(krINT16_CLASS, {1, 5}, iota(5)), i32 = typed(krINT32_CLASS, {1, 1}, {1});
    // Rows run from 0 to 2, so index 3 is one past the end. rec12 holds 11 values, one short of
    // the 12 a record takes.
    Array idx3 = row({0, 0, 0}), outside = row({3, 0}), rec12 = typed(krINT16_CLASS, {1, 11}, iota(11));
    // Some calls are wrong in two ways and fix which is reported: an index of the wrong length
    // comes before a wrong class in putVarData, and before a wrong number of values in
    // hyperPutVarData. The counts in the message appear in the library's order, so 2 by 3 reads as
    // 3 2 in a row-major file.
    const Refusal refusals[] = {
        {"hyperGetVarData", {id.get(), grid.get(), i0.get(), i1.get(), i1.get(), z2.get(), c35.get(), o2.get()},
         "KORVEL:cdflib:hyperGetVarRecordData:dimSizeTooLarge", "The specified dimension size exceeds that of the variable."},
        {"hyperGetVarData", {id.get(), grid.get(), i0.get(), i1.get(), i1.get(), z1.get(), c34.get(), o2.get()},
         "KORVEL:cdflib:hyperGetVarRecordData:badLength",
         "The length of the dimension start, count, and stride arguments should be 2 for the CDF variable \"grid\"."},
        {"hyperPutVarData", {id.get(), grid.get(), i0.get(), i1.get(), i1.get(), z2.get(), c23.get(), o2.get(), five.get()},
         "KORVEL:cdflib:hyperPutVarData:wrongNumberOfElements",
         std::string("When specifying a dimension count of ") + (rowMajor() ? "[ 3 2 ]" : "[ 2 3 ]") +
             " and a record count of 1 with variable \"grid\", exactly 6 elements must be provided."},
        {"hyperPutVarData", {id.get(), grid.get(), i0.get(), i1.get(), i1.get(), z1.get(), c23.get(), o2.get(), five.get()},
         "KORVEL:cdflib:hyperPutVarData:badLength",
         "The length of the dimension start, count, and stride arguments should be 2 for the CDF variable \"grid\"."},
        {"getVarData", {id.get(), grid.get(), i0.get()}, "KORVEL:cdflib:getVarData:cannotOmitDimSpec",
         "The dimension indices argument cannot be omitted when the number of dimensions is not zero."},
        {"getVarData", {id.get(), grid.get(), i0.get(), idx3.get()}, "KORVEL:cdflib:getVarData:badDimSpec",
         "The length of the dimension indices argument must equal the number of dimensions (2)."},
        {"putVarData", {id.get(), grid.get(), i0.get(), z2.get(), i32.get()}, "KORVEL:cdflib:putVarData:datatypeMismatch",
         "The input datatype is int32, which is not compatible with the CDF variable datatype CDF_INT2."},
        {"putVarData", {id.get(), grid.get(), i0.get(), z1.get(), i32.get()}, "KORVEL:cdflib:putVarData:badDimensionExtent",
         "CDF variable \"grid\" requires a dimension argument of length 2."},
        {"putVarRecordData", {id.get(), grid.get(), i0.get(), rec12.get()}, "KORVEL:cdflib:putVarRecordData:wrongNumberOfElements",
         "When writing a record to variable \"grid\", exactly 12 elements must be provided."},
        {"getVarData", {id.get(), grid.get(), i0.get(), outside.get()}, "KORVEL:cdflib:getVarData:failure", ""},
        {"getVarRecordData", {id.get(), i5.get(), i0.get()}, "KORVEL:cdflib:getVarRecordData:variableInquiryFailure", ""},
    };
    for (const Refusal& r : refusals) {
        Array cmd = text(r.command);
        std::vector<const krArray*> args = {cmd.get()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const CallResult got = gate.call(args);
        // errorOf gives an empty string for a call that succeeded, so a refusal that did not
        // happen fails here too.
        EXPECT_EQ(errorOf(got), r.id) << r.command;
        if (!r.message.empty()) {
            EXPECT_EQ(messageOf(got), r.message);
        }
    }
    // Refused writes left the file as it was.
    EXPECT_EQ(valuesOf(gate.get("getVarRecordData", {id.get(), grid.get(), num(0).get()}).get()), changed);
}

// Covers the types whose values are not one plain number: text, with its characters as a leading
// dimension, and epochs made of two doubles. It also checks the pad values that stand in for
// records not written.
TEST_P(CdfData, CharactersEpochsAndPadValues) {
    Array words = variable("words", 51, 5, {3, 4});
    Array letters = variable("letters", 52, 1, {3, 4});
    Array e16 = variable("e16", 32, 1, {3, 4});
    Array scalar = variable("scalar", 31, 1, {});
    Array dbl = variable("dbl", 45, 1, {});
    // Nothing has been written yet, so record 0 reads as pad values and just its shape is of
    // interest.
    auto shape = [&](const Array& var) { return dimsOf(gate.get("getVarRecordData", {id.get(), var.get(), num(0).get()}).get()); };
    // Created with the caller's sizes (3, 4), records come back so in either majority.
    EXPECT_THAT(shape(words), ElementsAre(5, 3, 4));
    // A value of one character adds no leading dimension to a record, while the two doubles of an
    // e16 value do.
    EXPECT_THAT(shape(letters), ElementsAre(3, 4));
    EXPECT_THAT(shape(e16), ElementsAre(2, 3, 4));
    Array slab = gate.get("hyperGetVarData", {id.get(), letters.get(), num(0).get(), num(3).get(), num(1).get(),
                                              row({0, 0}).get(), row({2, 2}).get(), row({1, 1}).get()});
    // A hyperslab does keep the leading 1 for a single character, unlike the record read above:
    // character, rows, columns, records.
    EXPECT_THAT(dimsOf(slab.get()), ElementsAre(1, 2, 2, 3));

    // A character above 0x7F takes two bytes of UTF-8: a trailing space
    // gives up its byte and comes back; without one the value is refused.
    Array word = typed(krCHAR_CLASS, {1, 5}, {'c', 0xE9, 'l', 'a', ' '});
    // The value is 1 + 2 + 1 + 1 + 1 = 6 bytes as UTF-8; without its space it is 5 and fits.
    gate.ok("putVarData", {id.get(), words.get(), num(0).get(), row({2, 1}).get(), word.get()});
    Array back = gate.get("getVarData", {id.get(), words.get(), num(0).get(), row({2, 1}).get()});
    EXPECT_THAT(dimsOf(back.get()), ElementsAre(5, 1));
    EXPECT_THAT(charsOf(back.get()), ElementsAre(u'c', char16_t(0xE9), u'l', u'a', u' '));
    const CallResult full = gate.run("putVarData", {id.get(), words.get(), num(0).get(), row({2, 1}).get(),
                                                    typed(krCHAR_CLASS, {1, 5}, {'c', 0xE9, 'l', 'a', 't'}).get()});
    // The same 6 bytes, but the last one is a letter, so there is nothing to give up.
    EXPECT_EQ(errorOf(full), "KORVEL:cdflib:putVarData:textTooLong");
    EXPECT_EQ(messageOf(full), "Value 1 for variable \"words\" takes more than its 5 bytes as UTF-8.");
    EXPECT_EQ(textOf(gate.get("getVarData", {id.get(), words.get(), num(0).get(), row({2, 1}).get()}).get()), "céla ");
    // A value must have as many characters as the variable's 5 elements; a shorter text is
    // refused, not filled up with spaces.
    EXPECT_EQ(errorOf(gate.run("putVarData", {id.get(), words.get(), num(0).get(), row({0, 0}).get(), text("abc").get()})),
              "KORVEL:cdflib:putVarData:wrongNumberOfElements");

    gate.ok("putVarData", {id.get(), scalar.get(), num(0).get(), row({}).get(), num(63113904000000.0).get()});
    // The indices may be left out here because the variable has no dimensions; for grid, in the
    // test above, that is an error.
    EXPECT_THAT(valuesOf(gate.get("getVarData", {id.get(), scalar.get(), num(0).get()}).get()), ElementsAre(63113904000000.0));
    gate.ok("putVarData", {id.get(), e16.get(), num(0).get(), row({0, 0}).get(), row({5, 6}).get()});
    Array pair = gate.get("getVarData", {id.get(), e16.get(), num(0).get(), row({0, 0}).get()});
    // The pair went in as a row and comes back as a column: the parts of a value run down the
    // first dimension.
    EXPECT_THAT(dimsOf(pair.get()), ElementsAre(2, 1));
    EXPECT_THAT(valuesOf(pair.get()), ElementsAre(5, 6));

    EXPECT_THAT(valuesOf(gate.get("getVarPadValue", {id.get(), dbl.get()}).get()), ElementsAre(-1e30));
    gate.ok("setVarPadValue", {id.get(), dbl.get(), num(-5).get()});
    // Record 3 was not written, so reading it gives the pad value just set.
    EXPECT_THAT(valuesOf(gate.get("getVarData", {id.get(), dbl.get(), num(3).get()}).get()), ElementsAre(-5));
    gate.ok("setVarPadValue", {id.get(), words.get(), text("-----").get()});
    EXPECT_EQ(textOf(gate.get("getVarPadValue", {id.get(), words.get()}).get()), "-----");
    auto two = gate.run("setVarPadValue", {id.get(), dbl.get(), row({1, 2}).get()});
    EXPECT_EQ(errorOf(two), "KORVEL:cdflib:setVarPadValue:wrongNumberOfElements");
    EXPECT_EQ(messageOf(two), "The pad value for variable \"dbl\" must consist of a scalar value.");
    // Both the class and the number of values are wrong here, and the class is reported.
    EXPECT_EQ(errorOf(gate.run("setVarPadValue", {id.get(), dbl.get(), typed(krSINGLE_CLASS, {1, 2}, {1, 2}).get()})),
              "KORVEL:cdflib:setVarPadValue:datatypeMismatch");
}

// The variables count bytes while the caller counts characters. Both texts have 7 characters but
// take more than 7 bytes: 9 for the first, with two spaces, and 11 for the second, with five.
// Trailing spaces are dropped until the value fits, and a read fills it up to 7 characters again.
TEST_P(CdfData, TextRoundTripsAsUtf8) {
    // Seven bytes per value: "Größe" fills them, "日本" leaves one for a space.
    const std::string grosse = "Größe  ", japan = "日本     ";
    Array label = variable("label", CDF_CHAR, 7, {2});
    Array name = variable("name", CDF_UCHAR, 7, {});
    auto getData = [&](const Array& var, double rec, std::vector<double> at) {
        return textOf(gate.get("getVarData", {id.get(), var.get(), num(rec).get(), row(at).get()}).get());
    };
    gate.ok("putVarData", {id.get(), label.get(), num(0).get(), row({0}).get(), text(grosse).get()});
    gate.ok("putVarData", {id.get(), label.get(), num(0).get(), row({1}).get(), text(japan).get()});
    gate.ok("putVarData", {id.get(), name.get(), num(0).get(), row({}).get(), text(japan).get()});
    EXPECT_EQ(getData(label, 0, {0}), grosse);
    EXPECT_EQ(getData(label, 0, {1}), japan);
    EXPECT_EQ(getData(name, 0, {}), japan);
    // A character beyond the basic plane: two characters here, four bytes there, never split.
    gate.ok("setVarPadValue", {id.get(), name.get(), text("😀     ").get()});
    // Two code units and 5 spaces make 7 characters; the 4 bytes leave room for 3 of the spaces,
    // and the read brings back all 5.
    EXPECT_EQ(textOf(gate.get("getVarPadValue", {id.get(), name.get()}).get()), "😀     ");
    // Four letters and the 4-byte character need 8 bytes even without the space.
    EXPECT_EQ(errorOf(gate.run("putVarData", {id.get(), name.get(), num(1).get(), row({}).get(), text("abcd😀 ").get()})),
              "KORVEL:cdflib:putVarData:textTooLong");

    // Records and hyperslabs: one string per column, each value on its own.
    Array pair = text(grosse + japan);
    // The 14 characters become two columns of 7, one for each element of label.
    krSetDimensions_730(pair.get(), std::vector<std::size_t>{7, 2}.data(), 2);
    gate.ok("putVarRecordData", {id.get(), label.get(), num(1).get(), pair.get()});
    Array record = gate.get("getVarRecordData", {id.get(), label.get(), num(1).get()});
    EXPECT_THAT(dimsOf(record.get()), ElementsAre(7, 2));
    EXPECT_EQ(textOf(record.get()), grosse + japan);
    Array slabIn = text(japan);
    krSetDimensions_730(slabIn.get(), std::vector<std::size_t>{7, 1, 1}.data(), 3);
    // Sets element 1 of record 2; with the record above, that element now holds the same text in
    // records 1 and 2, which the next read takes together.
    gate.ok("hyperPutVarData", {id.get(), label.get(), num(2).get(), num(1).get(), num(1).get(), row({1}).get(),
                                row({1}).get(), row({1}).get(), slabIn.get()});
    Array slab = gate.get("hyperGetVarData", {id.get(), label.get(), num(1).get(), num(2).get(), num(1).get(),
                                              row({1}).get(), row({1}).get(), row({1}).get()});
    EXPECT_EQ(textOf(slab.get()), japan + japan);

    gate.ok("setVarPadValue", {id.get(), label.get(), text(grosse).get()});
    EXPECT_EQ(textOf(gate.get("getVarPadValue", {id.get(), label.get()}).get()), grosse);
    // Record 5 was not written, so the pad value is read, with its two spaces restored like those
    // of a stored value.
    EXPECT_EQ(getData(label, 5, {0}), grosse);

    // What does not fit is refused whole, before anything is written.
    auto refused = [&](const char* command, std::initializer_list<const krArray*> args, int value) {
        // value is the place of the offending value among those passed, counted from 1.
        const CallResult got = gate.run(command, args);
        EXPECT_EQ(errorOf(got), std::string("KORVEL:cdflib:") + command + ":textTooLong");
        EXPECT_EQ(messageOf(got), "Value " + std::to_string(value) +
                                      " for variable \"label\" takes more than its 7 bytes as UTF-8.");
    };
    // Takes 8 bytes without its trailing space.
    refused("putVarData", {id.get(), label.get(), num(0).get(), row({0}).get(), text("Größen ").get()}, 1);
    // The first value fits and the second needs 15 bytes, so the message names value 2. The check
    // of record 1 below shows that the first was not written either.
    refused("putVarRecordData", {id.get(), label.get(), num(1).get(), text("abc    日本日本日  ").get()}, 2);
    // Four letters of two bytes each take 8 bytes.
    refused("setVarPadValue", {id.get(), label.get(), text("ÄÄÄÄ   ").get()}, 1);
    EXPECT_EQ(getData(label, 0, {0}), grosse);
    EXPECT_EQ(textOf(gate.get("getVarRecordData", {id.get(), label.get(), num(1).get()}).get()), grosse + japan);
    EXPECT_EQ(textOf(gate.get("getVarPadValue", {id.get(), label.get()}).get()), grosse);

    // Attribute entries hold the whole text: their element count is its bytes.
    Array title = gate.get("createAttr", {id.get(), text("TITLE").get(), num(1).get()});
    Array units = gate.get("createAttr", {id.get(), text("UNITS").get(), num(2).get()});
    gate.ok("putAttrgEntry", {id.get(), title.get(), num(0).get(), num(CDF_CHAR).get(), text("Größe").get()});
    gate.ok("putAttrgEntry", {id.get(), title.get(), num(1).get(), num(CDF_UCHAR).get(), text("日本").get()});
    gate.ok("putAttrEntry", {id.get(), units.get(), label.get(), num(CDF_UCHAR).get(), text("Größe").get()});
    EXPECT_EQ(textOf(gate.get("getAttrgEntry", {id.get(), title.get(), num(0).get()}).get()), "Größe");
    EXPECT_EQ(textOf(gate.get("getAttrgEntry", {id.get(), title.get(), num(1).get()}).get()), "日本");
    EXPECT_EQ(textOf(gate.get("getAttrEntry", {id.get(), units.get(), label.get()}).get()), "Größe");
    auto inq = gate.run("inquireAttrgEntry", {id.get(), title.get(), num(1).get()}, 2);
    ASSERT_OK(inq);
    // Two characters of three bytes each: the entry's element count is 6, not 2.
    EXPECT_THAT(valuesOf(inq.output(1)), ElementsAre(6));
    // JCDF and the script below open the file on their own, so it has to be complete on disk.
    gate.ok("close", {id.get()});

    // The bytes in the file, read without our library: as JCDF decodes them,
    // and counted raw.
    const std::string listing = jcdfList(path);
    EXPECT_THAT(listing, HasSubstr("    TITLE\n        Größe\n        日本\n"));
    // The first text fills its 7 bytes and shows no space; the second takes 6, so the one space
    // stored after it shows.
    EXPECT_THAT(listing, HasSubstr("    UNITS:\tGröße\n  0:\tGröße, 日本 \n  1:\tGröße, 日本 \n"));
    EXPECT_THAT(listing, HasSubstr("  0:\t日本 \n"));
    // Counts the encoded texts in the raw file. The third count looks for the first text as
    // Latin-1 and must be 0: no copy was stored with one byte per character.
    const auto check = korvel::test::runOracle(R"(
import sys
data = open(sys.stdin.read().strip(), 'rb').read()
print(data.count('Größe'.encode()), data.count('日本'.encode()), data.count('Größe'.encode('latin-1')))
)",
                                               path.string());
    // Größe: value, record, pad value, two entries; 日本: two values, record, slab, entry.
    EXPECT_EQ(check.out, "5 5 0\n") << check.err;
}

// The file is made with the library itself, since these bytes are meant to get past the module's
// own conversion and be met when it reads.
TEST(CdfText, MalformedBytesInTheFileReadAsReplacementCharacters) {
    korvel::test::TempDir dir;
    const auto path = dir / "bad.cdf";
    CDFid cdf = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &cdf), CDF_OK);
    long attr = 0, var = 0;
    // C++ has no empty array, so this has one element; with 0 dimensions given, it stands for no
    // sizes and no variances.
    const long none[1] = {};
    ASSERT_EQ(CDFlib(CREATE_, ATTR_, "NOTE", GLOBAL_SCOPE, &attr, NULL_), CDF_OK);
    // The literal is split so that b is not read as a further hex digit. 0xFF makes one
    // replacement character and the cut sequence 0xE6 0x97 makes another, so 5 bytes read as 4
    // characters.
    ASSERT_EQ(CDFputAttrEntry(cdf, 1, attr, 0, CDF_CHAR, 5, "a\xFF\xE6\x97" "b"), CDF_OK);
    ASSERT_EQ(CDFlib(CREATE_, zVAR_, "v", CDF_CHAR, 4L, 0L, none, VARY, none, &var, NULL_), CDF_OK);
    // 0xC3 is followed by x, which cannot continue it, so it is replaced alone and x is kept. The
    // last two bytes become one character, which leaves a value of 4 characters one short.
    ASSERT_EQ(CDFputVarRecordData(cdf, 1, var, 0, "\xC3x\xE6\x97"), CDF_OK);
    ASSERT_EQ(CDFcloseCDF(cdf), CDF_OK);
    Gate gate;
    Array id = gate.open(path);
    EXPECT_EQ(textOf(gate.get("getAttrgEntry", {id.get(), num(0).get(), num(0).get()}).get()), "a\uFFFD\uFFFDb");
    // A cut sequence at the end of a value is one U+FFFD; the room it leaves is spaces.
    EXPECT_EQ(textOf(gate.get("getVarData", {id.get(), num(0).get(), num(0).get()}).get()), "\uFFFDx\uFFFD ");
    gate.ok("close", {id.get()});
}

// Writes the same content in both majorities and has an independent reader list it. The values
// must come out alike in the two listings, and the sizes of grid are where they differ.
TEST(CdfJcdf, FilesTheModuleWritesListTheSameInJcdf) {
    korvel::test::TempDir dir;
    Gate gate;
    std::string listings[2];
    for (long majority : {ROW_MAJOR, COLUMN_MAJOR}) {
        const auto path = dir / (majority == ROW_MAJOR ? "row.cdf" : "col.cdf");
        Array id = gate.create(path);
        gate.ok("setMajority", {id.get(), num(double(majority)).get()});
        Array title = gate.get("createAttr", {id.get(), text("TITLE").get(), num(1).get()});
        Array units = gate.get("createAttr", {id.get(), text("UNITS").get(), num(2).get()});
        gate.ok("putAttrgEntry", {id.get(), title.get(), num(0).get(), num(51).get(), text("Written by cdfgate").get()});
        gate.ok("putAttrgEntry", {id.get(), title.get(), num(1).get(), num(4).get(), typed(krINT32_CLASS, {1, 2}, {-3, 9}).get()});
        Array grid = gate.get("createVar", {id.get(), text("grid").get(), num(2).get(), num(1).get(), row({3, 2}).get(),
                                            logicals({true}).get(), logicals({true, true}).get()});
        Array when = gate.get("createVar", {id.get(), text("when").get(), num(31).get(), num(1).get(), row({}).get(),
                                            logicals({true}).get(), logicals({}).get()});
        // name does not vary by record, so it holds a single value for the whole file, which JCDF
        // marks with F.
        Array name = gate.get("createVar", {id.get(), text("name").get(), num(51).get(), num(4).get(), row({}).get(),
                                            logicals({false}).get(), logicals({}).get()});
        gate.ok("putAttrEntry", {id.get(), units.get(), grid.get(), num(51).get(), text("counts").get()});
        // Set before the first record is written; JCDF then has to unpack grid to list its values.
        gate.ok("setVarCompression", {id.get(), grid.get(), num(5).get(), num(9).get()});
        for (int r = 0; r < 2; ++r) {
            // Record 0 holds 0 to 5 and record 1 holds 10 to 15, the two lines expected of grid
            // below.
            gate.ok("putVarRecordData", {id.get(), grid.get(), num(r).get(), typed(krINT16_CLASS, {3, 2}, iota(6, 10 * r)).get()});
            // The time counts milliseconds, so adding 1000 moves the second record on by one
            // second, from 30.250 to 31.250.
            gate.ok("putVarData", {id.get(), when.get(), num(r).get(), row({}).get(),
                                   num(63871070730250.0 + 1000.0 * r).get()});
        }
        gate.ok("putVarData", {id.get(), name.get(), num(0).get(), row({}).get(), text("abcd").get()});
        gate.ok("close", {id.get()});
        // Listed after the close, when the file is complete. The row-major listing goes first.
        listings[majority == ROW_MAJOR ? 0 : 1] = jcdfList(path);
    }
    for (const std::string& l : listings) {
        EXPECT_THAT(l, HasSubstr("    TITLE\n        Written by cdfgate\n        -3, 9\n"));
        EXPECT_THAT(l, HasSubstr("    UNITS:\tcounts\n  0:\t0, 1, 2, 3, 4, 5\n  1:\t10, 11, 12, 13, 14, 15\n"));
        EXPECT_THAT(l, HasSubstr("  0:\t2023-12-29T12:05:30.250\n  1:\t2023-12-29T12:05:31.250\n"));
        EXPECT_THAT(l, HasSubstr("Variable 2: name  ---  CHAR (z) 0:[] F/\n"));
        EXPECT_THAT(l, HasSubstr("{ 0:\tabcd }"));
    }
    // The caller's 3 by 2 is stored as 2 by 3 in the row-major file and unchanged in the other.
    // With the same run of values in both, the sizes are turned round and the values stay in the
    // caller's order.
    EXPECT_THAT(listings[0], HasSubstr("Variable 0: grid  ---  INT2 (z) 2:[2,3] T/TT"));
    EXPECT_THAT(listings[1], HasSubstr("Variable 0: grid  ---  INT2 (z) 2:[3,2] T/TT"));
}
