/*
 * Pins down three behaviours of the builtin table support: which error number a bad argument count
 * raises, what the table macro puts in the descriptor, and how a compile date and time become
 * epoch seconds. The descriptor test reads the table that the two macros below generate from a
 * small handler array. The count test goes through a helper that turns a raised error into its
 * number.
 */
#include <gtest/gtest.h>

#include "builtin_table.h"
#include "libkr_host.h"

namespace {

// Returns 0 when nothing is raised, so a case expecting 0 means the counts are accepted.
int numberRaisedBy(int32_t nlhs, int32_t maxResults, int32_t nrhs, int32_t minArgs, int32_t maxArgs) {
    try {
        korvel::checkArgCounts(nlhs, maxResults, nrhs, minArgs, maxArgs);
    } catch (const korvel::kr::Error& e) {
        return e.number();
    }
    return 0;
}

void h(int, krArray**, int, krArray**) {}
// The null entry ends the list and is not counted: four elements here give a descriptor count of
// 3.
BuiltinHandler handlers[] = {h, h, h, nullptr};

}  // namespace

KORVEL_BUILTIN_TABLE(tabletest, handlers, 0xCAFEu)
KORVEL_BUILD_STAMP(tabletest, "Jan 19 2010");

TEST(CheckArgCounts, ReportsOnlyTheFirstFailureInOrderResultsThenTooManyThenTooFew) {
    struct Case {
        int32_t nlhs, maxResults, nrhs, minArgs, maxArgs;
        int number;
    } cases[] = {
        {2, 1, 5, 1, 2, 3},  // every test fails: results first
        {2, 1, 0, 1, 2, 3},
        {1, 1, 5, 1, 2, 1},  // too many arguments before too few
        {1, 1, 3, 4, 2, 1},  // an impossible range still reports too many first
        {1, 1, 0, 1, 2, 2},
        {0, 0, 1, 1, 1, 0},  // nlhs 0 always passes
        {1, 1, 2, 1, 2, 0},
        {-1, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numberRaisedBy(c.nlhs, c.maxResults, c.nrhs, c.minArgs, c.maxArgs), c.number)
            << c.nlhs << "/" << c.maxResults << " " << c.nrhs << " in [" << c.minArgs << "," << c.maxArgs << "]";
    }
}

TEST(BuiltinTable, DescriptorWordsAndStamps) {
    BuiltinTableDescriptor* d = QueryKVFcnTable_tabletest();
    EXPECT_EQ(QueryKVFcns_tabletest(), handlers);
    EXPECT_EQ(d->handlers, handlers);
    EXPECT_EQ(d->signature, 0xCAFEu);
    EXPECT_EQ(d->count, 3u);
    EXPECT_EQ(d->reserved0, 0u);
    EXPECT_EQ(d->reserved1, 0u);
    // The translation unit's compile time, the same for the whole unit.
    EXPECT_EQ(d->buildStamp, static_cast<uint32_t>(korvel::build_stamp::epochSeconds(__DATE__, __TIME__)));
    EXPECT_STREQ(tabletest_build_date, "Jan 19 2010");
    EXPECT_STREQ(tabletest_version, KORVEL_BUILD_VERSION);

    // The second row is 951782400 for midnight plus 45296 seconds for 12:34:56. An unknown month
    // name gives 0.
    struct Case {
        const char* date;
        const char* time;
        int64_t epoch;
    } cases[] = {
        {"Jan 18 2010", "00:00:00", 1263772800},
        {"Feb 29 2000", "12:34:56", 951827696},
        {"Dec  1 2026", "23:59:59", 1796169599},
        {"Foo  1 2026", "00:00:00", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(korvel::build_stamp::epochSeconds(c.date, c.time), c.epoch) << c.date;
}
