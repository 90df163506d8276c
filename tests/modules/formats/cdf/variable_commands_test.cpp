// Variable commands and the epoch functions of cdfgate.
#include "cdf_test_support.h"

using namespace cdf_test;
using testing::ElementsAre;

namespace {

// Gives each test a new CDF file holding one variable, "x". The members initialise in the order
// they are declared, and each needs those above it: id uses gate and dir, var uses gate and id.
// Reordering them would use a member before it exists.
class CdfVariables : public testing::Test {
protected:
    korvel::test::TempDir dir;
    Gate gate;
    Array id = gate.create(dir / "v.cdf");
    Array var = gate.get("createVar", {id.get(), text("x").get(), num(4).get(), num(1).get(), row({}).get(),
                                       logicals({true}).get(), logicals({}).get()});

    // Only fits commands that take the file and variable ids alone and return one number.
    double number(const char* command) { return krGetScalar(gate.get(command, {id.get(), var.get()}).get()); }
};

}  // namespace

TEST_F(CdfVariables, DescribeTuneAndRemove) {
    // One extent matches one dimension variance here, so the two-element record variance is the
    // only mismatch left to report.
    auto badRec = gate.run("createVar", {id.get(), text("y").get(), num(4).get(), num(1).get(), row({2}).get(),
                                         logicals({true, true}).get(), logicals({true}).get()});
    EXPECT_EQ(errorOf(badRec), "KORVEL:cdflib:createVar:badRecVariance");
    // The record variance is a single value this time, so the call gets as far as comparing the
    // two lengths.
    auto mismatch = gate.run("createVar", {id.get(), text("y").get(), num(4).get(), num(1).get(), row({2, 3, 4}).get(),
                                           logicals({true}).get(), logicals({true, false}).get()});
    EXPECT_EQ(messageOf(mismatch),
              "The length of the dimension variances (2) does not equal the length of the dimension extents (3).");
    // Same arguments as the fixture's own call: the name "x" is already taken.
    EXPECT_EQ(errorOf(gate.run("createVar", {id.get(), text("x").get(), num(4).get(), num(1).get(), row({}).get(),
                                             logicals({true}).get(), logicals({}).get()})),
              "KORVEL:cdflib:createVar:failure");

    // Each record stores its own number, so a later read can tell which one it was. Records 3 and
    // 4 are skipped to leave a gap.
    for (int r : {0, 1, 2, 5}) {
        gate.ok("putVarData", {id.get(), var.get(), num(r).get(), row({}).get(), typed(krINT32_CLASS, {1, 1}, {double(r)}).get()});
    }
    EXPECT_EQ(number("getVarMaxWrittenRecNum"), 5);
    EXPECT_EQ(number("getVarNumRecsWritten"), 6);  // without sparse records the gap is written with pad values
    // Removes records 1 to 2 and closes the hole: old records 0, 3, 4, 5 become 0, 1, 2, 3, so the
    // highest is now 3.
    gate.ok("deleteVarRecords", {id.get(), var.get(), num(1).get(), num(2).get()});
    EXPECT_EQ(number("getVarMaxWrittenRecNum"), 3);
    // Both ends are included: 0 to 99 makes 100 records.
    gate.ok("setVarAllocBlockRecords", {id.get(), var.get(), num(0).get(), num(99).get()});
    EXPECT_EQ(number("getVarMaxAllocRecNum"), 99);
    EXPECT_EQ(number("getVarAllocRecords"), 100);

    EXPECT_EQ(textOf(gate.get("getVarSparseRecords", {id.get(), var.get()}).get()), "NO_SPARSERECORDS");
    // Set only after the writes above, since the count of 6 depends on the gap being padded.
    gate.ok("setVarSparseRecords", {id.get(), var.get(), num(2).get()});
    EXPECT_EQ(textOf(gate.get("getVarSparseRecords", {id.get(), var.get()}).get()), "PREV_SPARSERECORDS");
    EXPECT_EQ(errorOf(gate.run("setVarSparseRecords", {id.get(), var.get(), num(3).get()})),
              "KORVEL:cdflib:setVarSparseRecords:failure");
    gate.ok("setVarReservePercent", {id.get(), var.get(), num(20).get()});
    EXPECT_EQ(number("getVarReservePercent"), 20);

    auto cache = gate.run("getVarCacheSize", {id.get(), var.get()});
    EXPECT_EQ(errorOf(cache), "KORVEL:cdflib:getVarCacheSizeNotAppropriateForSingleFileFormat");
    EXPECT_EQ(messageOf(cache), "Retrieving the variable cache size is not an appropriate operation in single-file CDFs.");
    EXPECT_EQ(errorOf(gate.run("setVarCacheSize", {id.get(), var.get(), num(3).get()})),
              "KORVEL:cdflib:setVarCacheSizeNotAppropriateForSingleFileFormat");
    // The cache setting for the whole file is accepted, unlike the two commands for a single
    // variable.
    gate.ok("setVarsCacheSize", {id.get(), num(4).get()});

    // Asks for three outputs. Without compression the second, which otherwise holds the level, is
    // empty.
    auto none = gate.run("getVarCompression", {id.get(), var.get()}, 3);
    ASSERT_OK(none);
    EXPECT_EQ(textOf(none.output(0)), "NO_COMPRESSION");
    EXPECT_EQ(krGetNumberOfElements(none.output(1)), 0u);
    // Type 5 is gzip, as the read-back below shows, and it needs a level as a further argument.
    EXPECT_EQ(errorOf(gate.run("setVarCompression", {id.get(), var.get(), num(5).get()})),
              "KORVEL:cdflib:unspecifiedGzipCompressionLevel");
    EXPECT_EQ(errorOf(gate.run("setVarCompression", {id.get(), var.get(), num(4).get()})),
              "KORVEL:cdflib:setCompression:unrecognizedCompressionType");
    // The level passes unchecked; the library refuses 42.
    EXPECT_EQ(errorOf(gate.run("setVarCompression", {id.get(), var.get(), num(5).get(), num(42).get()})),
              "KORVEL:cdflib:setVarCompression:failure");
    gate.ok("setVarCompression", {id.get(), var.get(), num(5).get(), num(3).get()});
    auto gz = gate.run("getVarCompression", {id.get(), var.get()}, 3);
    EXPECT_EQ(textOf(gz.output(0)), "GZIP_COMPRESSION");
    EXPECT_EQ(krGetScalar(gz.output(1)), 3);

    // Renaming keeps the variable's number, so var stays usable while the old name no longer
    // resolves.
    gate.ok("renameVar", {id.get(), var.get(), text("renamed").get()});
    EXPECT_EQ(textOf(gate.get("getVarName", {id.get(), var.get()}).get()), "renamed");
    EXPECT_EQ(krGetScalar(gate.get("getVarNum", {id.get(), text("renamed").get()}).get()), 0);
    EXPECT_EQ(errorOf(gate.run("getVarNum", {id.get(), text("x").get()})), "KORVEL:cdflib:getVarNum:failure");
    gate.ok("closeVar", {id.get(), var.get()});
    gate.ok("close", {id.get()});
    // Reopening checks what was stored in the file. The file id must be replaced, but var still
    // refers to the same variable.
    id = gate.open(dir / "v.cdf");
    auto kept = gate.run("getVarCompression", {id.get(), var.get()}, 3);
    EXPECT_EQ(textOf(kept.output(0)), "GZIP_COMPRESSION");
    // Record 3 holds 5 because it was written as record 5 and moved down by the deletion.
    EXPECT_THAT(valuesOf(gate.get("getVarRecordData", {id.get(), var.get(), num(3).get()}).get()), ElementsAre(5));
    gate.ok("deleteVar", {id.get(), var.get()});
    EXPECT_EQ(errorOf(gate.run("getVarName", {id.get(), var.get()})), "KORVEL:cdflib:getVarName:failure");
    gate.ok("close", {id.get()});
}

TEST(CdfEpochs, ComputeAndBreakDown) {
    Gate gate;
    EXPECT_THAT(dimsOf(gate.get("computeEpoch", {row({}).get()}).get()), ElementsAre(1, 0));
    // Seven fields make one epoch, so 14 values give two. The fraction of the last field is
    // dropped: 30 s and 250.9 ms end in 30250.
    Array two = gate.get("computeEpoch", {row({2000, 1, 1, 0, 0, 0, 0, 2024, 2, 29, 13, 45, 30, 250.9}).get()});
    EXPECT_THAT(valuesOf(two.get()), ElementsAre(63113904000000.0, 63876433530250.0));
    // Eight values are no multiple of seven. The length is judged before the class, which is also
    // unsupported; the next call has seven values and so reaches the class check.
    EXPECT_EQ(errorOf(gate.run("computeEpoch", {typed(krINT8_CLASS, {1, 8}, std::vector<double>(8, 1)).get()})),
              "KORVEL:cdflib:computeEpoch:badLength");
    EXPECT_EQ(errorOf(gate.run("computeEpoch", {typed(krINT8_CLASS, {1, 7}, std::vector<double>(7, 1)).get()})),
              "KORVEL:cdflib:computeEpoch:badDatatype");
    // 3e9 exceeds 2147483647, the largest signed 32-bit integer.
    EXPECT_EQ(errorOf(gate.run("computeEpoch", {row({3e9, 1, 1, 0, 0, 0, 0}).get()})),
              "KORVEL:cdflib:unpackVector:outOfRange");

    // The input's shape is not kept: 3 x 2 epochs give six columns of seven fields.
    Array fields = gate.get("epochBreakdown", {typed(krDOUBLE_CLASS, {3, 2}, std::vector<double>(6, 63876433530250.0)).get()});
    EXPECT_THAT(dimsOf(fields.get()), ElementsAre(7, 6));
    const std::vector<double> all = valuesOf(fields.get());
    EXPECT_THAT(std::vector<double>(all.end() - 7, all.end()), ElementsAre(2024, 2, 29, 13, 45, 30, 250));

    // Ten fields become two numbers, whole seconds and picoseconds: 123, 456, 789 and 12 combine
    // to 123456789012.
    Array e16 = gate.get("computeEpoch16", {row({2010, 6, 1, 1, 2, 3, 123, 456, 789, 12}).get()});
    EXPECT_THAT(dimsOf(e16.get()), ElementsAre(2, 1));
    EXPECT_THAT(valuesOf(e16.get()), ElementsAre(63442573323.0, 123456789012.0));
    // Ten fields pass the length check, so month 13 is what gets refused.
    EXPECT_EQ(errorOf(gate.run("computeEpoch16", {row({2010, 13, 1, 1, 2, 3, 0, 0, 0, 0}).get()})),
              "KORVEL:cdflib:computeEpoch16:illegalEpochValue");
    EXPECT_EQ(errorOf(gate.run("computeEpoch16", {row(std::vector<double>(9, 1)).get()})),
              "KORVEL:cdflib:computeEpoch16:badLength");
    Array back = gate.get("epoch16Breakdown", {e16.get()});
    EXPECT_THAT(valuesOf(back.get()), ElementsAre(2010, 6, 1, 1, 2, 3, 123, 456, 789, 12));
    // The leading 2 of a pair becomes 10 and later dimensions stay. A row is read as consecutive
    // pairs, so 1 x 6 gives 10 x 3.
    struct Shape {
        std::vector<std::size_t> in;
        std::vector<std::size_t> out;
    } shapes[] = {{{1, 6}, {10, 3}}, {{2, 5}, {10, 5}}, {{2, 3, 4}, {10, 3, 4}}};
    for (const Shape& s : shapes) {
        std::size_t n = 1;
        for (std::size_t d : s.in) n *= d;
        Array r = gate.get("epoch16Breakdown", {typed(krDOUBLE_CLASS, s.in, std::vector<double>(n, 0)).get()});
        EXPECT_EQ(dimsOf(r.get()), s.out);
    }
    // Five values cannot be split into pairs.
    EXPECT_EQ(errorOf(gate.run("epoch16Breakdown", {row(std::vector<double>(5, 0)).get()})),
              "KORVEL:cdflib:epoch16Breakdown:badLength");
    // Two values are a valid length, so the single-precision class is the reason for the refusal.
    EXPECT_EQ(errorOf(gate.run("epoch16Breakdown", {typed(krSINGLE_CLASS, {1, 2}, {0, 0}).get()})),
              "KORVEL:cdflib:epoch16Breakdown:badDatatype");
}
