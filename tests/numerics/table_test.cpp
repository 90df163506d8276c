// The builtin table as the host sees it.
#include <gtest/gtest.h>

#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {

TEST(BuiltinTable, HoldsOneHundredThirtyEntriesThenNull) {
    auto& lib = numfactor();
    BuiltinHandler* handlers = lib.handlers();
    for (std::size_t i = 0; i < 130; ++i) EXPECT_NE(handlers[i], nullptr) << "entry " << i;
    EXPECT_EQ(handlers[130], nullptr);

    const BuiltinTableDescriptor& d = lib.descriptor();
    EXPECT_EQ(d.handlers, handlers);
    EXPECT_EQ(d.reserved0, 0u);
    EXPECT_EQ(d.count, 130u);
    EXPECT_EQ(d.reserved1, 0u);
    EXPECT_NE(d.buildStamp, 0u);
}

TEST(BuiltinTable, RepeatedQueriesGiveTheSameAddresses) {
    auto& lib = numfactor();
    auto fcns = reinterpret_cast<QueryKVFcnsFunction>(lib.symbol("QueryKVFcns_numfactor"));
    auto table = reinterpret_cast<QueryKVFcnTableFunction>(lib.symbol("QueryKVFcnTable_numfactor"));
    ASSERT_NE(fcns, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(fcns(), fcns());
    EXPECT_EQ(table(), table());
    EXPECT_EQ(table()->handlers, fcns());
    EXPECT_EQ(table()->signature, table()->signature);
}

// Handlers that fill several entries share one function; neighbours of
// different builtins do not.
TEST(BuiltinTable, EntriesOfOneHandlerAreConsecutive) {
    BuiltinHandler* h = numfactor().handlers();
    // det: single 12, double 13, sparse 14 are three handlers.
    EXPECT_NE(h[12], h[13]);
    EXPECT_NE(h[13], h[14]);
    // linsolve fills 87..99, mldivide's integer handler 100..105.
    for (std::size_t i = 87; i <= 99; ++i) EXPECT_EQ(h[i], h[87]) << i;
    for (std::size_t i = 100; i <= 105; ++i) EXPECT_EQ(h[i], h[100]) << i;
    EXPECT_NE(h[99], h[100]);
    EXPECT_NE(h[108], h[109]);
}

TEST(BuiltinTable, FirstResultLandsInSlotZeroWhenNoneIsAsked) {
    Array a = toArray(real(2, 2, {4, 1, 2, 3}));
    CallResult r = call(13, 0, {a.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_TRUE(near(toMatrix(r.output(0)), real(1, 1, {10}), 1e-12));
}

}  // namespace
}  // namespace korvel::test::num
