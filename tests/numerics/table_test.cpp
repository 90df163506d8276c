// The builtin table as the host sees it.
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "../../numerics/dense/handlers.h"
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
}

// The handler list the table is generated from, read here on its own.
struct ListEntry {
    std::string handler;
    unsigned entries;
};

std::vector<ListEntry> handlerList() {
    std::vector<ListEntry> list;
#define KORVEL_TEST_LIST_ENTRY(name, entries) list.push_back({#name, entries});
    KORVEL_NUMFACTOR_HANDLERS(KORVEL_TEST_LIST_ENTRY)
#undef KORVEL_TEST_LIST_ENTRY
    return list;
}

// The table signature as the library documents it: the 32-bit FNV-1a hash
// of "handler:entries;" for each handler in table order.
std::uint32_t signatureOf(const std::vector<ListEntry>& list) {
    std::uint32_t hash = 2166136261u;
    for (const auto& e : list)
        for (unsigned char c : e.handler + ":" + std::to_string(e.entries) + ";") {
            hash ^= c;
            hash *= 16777619u;
        }
    return hash;
}

TEST(BuiltinTable, SignatureAndHandlerRunsFollowTheList) {
    auto& lib = numfactor();
    const std::vector<ListEntry> list = handlerList();
    const std::uint32_t signature = lib.descriptor().signature;
    EXPECT_EQ(signature, signatureOf(list));

    // The array holds one run of the same handler per list entry, of the
    // listed length, and neighbouring runs differ.
    BuiltinHandler* h = lib.handlers();
    std::size_t at = 0;
    for (const auto& e : list) {
        if (at > 0) {
            EXPECT_NE(h[at], h[at - 1]) << e.handler;
        }
        for (std::size_t k = 1; k < e.entries; ++k) EXPECT_EQ(h[at + k], h[at]) << e.handler;
        at += e.entries;
    }
    EXPECT_EQ(at, 130u);

    // Any change of layout changes the signature: a reordered, an added and
    // a moved entry.
    std::vector<ListEntry> reordered = list;
    std::swap(reordered[10], reordered[11]);
    std::vector<ListEntry> added = list;
    added.insert(added.begin() + 40, {"kfExtra", 1});
    std::vector<ListEntry> moved = list;
    ++moved[0].entries;
    --moved[1].entries;
    for (const auto* changed : {&reordered, &added, &moved}) EXPECT_NE(signatureOf(*changed), signature);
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
