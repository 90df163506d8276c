// The builtin table as the host sees it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../../numerics/dense/handlers.h"
#include "failing_allocation.h"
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

// ------------------------------------------------ every entry answers a call
// One small valid call of a handler: the arguments for the k-th of its
// entries (handlers that fill several entries get one class per entry where
// the entries stand for classes), the results wanted, and the refusal its
// builtin gives by design ("" when the call must succeed).
struct ValidCall {
    int nlhs;
    std::function<std::vector<Array>(std::size_t k)> args;
    std::string refusal;
};

krClassID floating(std::size_t k) { return k == 0 ? krDOUBLE_CLASS : krSINGLE_CLASS; }
constexpr krClassID kIntegerClasses[6] = {krINT8_CLASS,  krUINT8_CLASS, krINT16_CLASS,
                                          krUINT16_CLASS, krINT32_CLASS, krUINT32_CLASS};

template <typename... A>
std::vector<Array> arrays(A&&... a) {
    std::vector<Array> v;
    (v.push_back(std::forward<A>(a)), ...);
    return v;
}

const Matrix kSpd = real(3, 3, {4, 1, 0, 1, 3, 1, 0, 1, 2});
const Matrix kGeneral = real(3, 3, {4, 1, 0, 2, 3, 1, 0, 1, 2});
const Matrix kUpper = real(2, 2, {1, 2, 0, 3});

std::map<std::string, ValidCall> validCalls() {
    // Argument builders shared by several handlers.
    auto one = [](const Matrix& m) { return [m](std::size_t k) { return arrays(toArray(asClass(m, floating(k)))); }; };
    auto singleOne = [](const Matrix& m) {
        return [m](std::size_t) { return arrays(toArray(asClass(m, krSINGLE_CLASS))); };
    };
    auto spOne = [](const Matrix& m) { return [m](std::size_t) { return arrays(sparse(m)); }; };
    auto spWith = [](const Matrix& m, std::function<Array()> second) {
        return [m, second](std::size_t) { return arrays(sparse(m), second()); };
    };
    auto pair = [](const Matrix& a, const Matrix& b) {
        return [a, b](std::size_t k) {
            return arrays(toArray(asClass(a, floating(k))), toArray(asClass(b, floating(k))));
        };
    };
    // double, single and sparse operands for the three entries of the
    // division and product builtins.
    auto threeKinds = [](const Matrix& a, const Matrix& b) {
        return [a, b](std::size_t k) {
            if (k == 2) return arrays(sparse(a), sparse(b));
            return arrays(toArray(asClass(a, floating(k))), toArray(asClass(b, floating(k))));
        };
    };
    auto integers = [](std::size_t k) {
        return arrays(scalar(2, kIntegerClasses[k]), toArray(real(1, 2, {3, 4}, kIntegerClasses[k])));
    };
    auto withCode = [](std::size_t) { return arrays(toArray(kGeneral), toArray(kSpd), scalar(3)); };
    auto textZero = [] { return text("0"); };
    auto nofill = [] {
        std::vector<std::pair<std::string, Array>> fields;
        fields.emplace_back("type", text("nofill"));
        return structOf(std::move(fields));
    };
    // One storage keyword of sparsfun per entry.
    const char* const storageKeywords[12] = {"issparse", "nzmax",    "nnz",      "nzvals",   "colmmd",     "symmmd",
                                             "symrcm",   "dmperm",   "symetree", "coletree", "symanalyze",
                                             "colanalyze"};
    Matrix points(1, 1);
    points.v[0] = cplx(0, 1);
    points.complex = true;

    return {
        {"kfAmd", {1, [](std::size_t k) { return arrays(k == 1 ? toArray(kSpd) : sparse(kSpd)); }, ""}},
        {"kfBalance", {1, one(kGeneral), ""}},
        {"kfChol", {1, one(kSpd), ""}},
        {"kfCholSparse", {1, spOne(kSpd), ""}},
        {"kfCholinc", {1, spWith(kSpd, textZero), ""}},
        {"kfCholupdate", {1, pair(real(2, 2, {2, 1, 0, 2}), real(2, 1, {1, 1})), ""}},
        {"kfDetSingle", {1, singleOne(kGeneral), ""}},
        {"kfDetDouble", {1, one(kGeneral), ""}},
        {"kfDetSparse", {1, spOne(kGeneral), ""}},
        {"kfDmperm", {1, spOne(kGeneral), ""}},
        {"kfEig", {1, one(kGeneral), ""}},
        {"kfEigSparse", {1, spOne(kSpd), ""}},
        {"kfHessSparse", {1, spOne(kGeneral), "KORVEL:hess:noHessSparse"}},
        {"kfHess", {1, one(kGeneral), ""}},
        {"kfIlu", {1, spWith(kGeneral, nofill), ""}},
        {"kfInvSingle", {1, singleOne(kGeneral), ""}},
        {"kfInvDouble", {1, one(kGeneral), ""}},
        {"kfInvSparse", {1, spOne(kGeneral), ""}},
        {"kfLdl", {1, one(kSpd), ""}},
        {"kfLdlSparse", {3, spOne(kSpd), ""}},
        {"kfLu", {1, one(kGeneral), ""}},
        {"kfLuSparse", {3, spOne(kGeneral), ""}},
        {"kfLuinc", {1, spWith(kGeneral, textZero), ""}},
        {"kfMimofr",
         {1, [points](std::size_t) {
              return arrays(toArray(kGeneral), toArray(real(3, 1, {1, 0, 1})), toArray(real(1, 3, {1, 1, 0})),
                            toArray(zeros(0, 0)), toArray(points));
          },
          ""}},
        {"kfMpowerInteger",
         {1, [](std::size_t k) { return arrays(scalar(2, kIntegerClasses[k]), scalar(3, kIntegerClasses[k])); }, ""}},
        {"kfMpower",
         {1, [](std::size_t k) {
              return arrays(k == 2 ? sparse(kGeneral) : toArray(asClass(kGeneral, floating(k))), scalar(2));
          },
          ""}},
        {"kfNorm", {1, one(kGeneral), ""}},
        {"kfOrdeig", {1, one(kUpper), ""}},
        {"kfOrdqz",
         {4, [](std::size_t k) {
              const krClassID c = floating(k);
              return arrays(toArray(asClass(kUpper, c)), toArray(asClass(eye(2), c)), toArray(asClass(eye(2), c)),
                            toArray(asClass(eye(2), c)), toArray(real(1, 2, {0, 1})));
          },
          ""}},
        {"kfOrdschur",
         {2, [](std::size_t k) {
              const krClassID c = floating(k);
              return arrays(toArray(asClass(eye(2), c)), toArray(asClass(kUpper, c)), toArray(real(1, 2, {0, 1})));
          },
          ""}},
        {"kfQr", {1, one(kGeneral), ""}},
        {"kfQrSparse", {1, spOne(kGeneral), ""}},
        {"kfQrupdate",
         {2, [](std::size_t k) {
              const krClassID c = floating(k);
              return arrays(toArray(asClass(eye(2), c)), toArray(asClass(kUpper, c)),
                            toArray(asClass(real(2, 1, {1, 2}), c)), toArray(asClass(real(2, 1, {3, 1}), c)));
          },
          ""}},
        {"kfQz", {2, pair(kGeneral, kSpd), ""}},
        {"kfRcond", {1, one(kGeneral), ""}},
        {"kfRcondSparse", {1, spOne(kGeneral), "KORVEL:rcond:noRcondSparse"}},
        {"kfSchur", {1, one(kGeneral), ""}},
        {"kfSparsfun",
         {1, [storageKeywords](std::size_t k) { return arrays(text(storageKeywords[k]), sparse(kGeneral)); }, ""}},
        {"kfSvd", {1, one(kGeneral), ""}},
        {"kfSymrcm", {1, spOne(kSpd), ""}},
        {"kfLinsolve", {1, pair(kGeneral, real(3, 1, {1, 2, 3})), ""}},
        {"kfMldivideInteger", {1, integers, ""}},
        {"kfMldivide", {1, threeKinds(kGeneral, kSpd), ""}},
        {"kfMldivideTransposed", {1, withCode, ""}},
        {"kfMrdivideInteger",
         {1, [](std::size_t k) {
              return arrays(toArray(real(1, 2, {4, 6}, kIntegerClasses[k])), scalar(2, kIntegerClasses[k]));
          },
          ""}},
        {"kfMrdivide", {1, threeKinds(kGeneral, kSpd), ""}},
        {"kfMtimesInteger", {1, integers, ""}},
        {"kfMtimes", {1, threeKinds(kGeneral, kSpd), ""}},
        {"kfMtimesLogical", {1, [](std::size_t) { return arrays(logicalScalar(true), logicalScalar(false)); }, ""}},
        {"kfMtimesTransposed", {1, withCode, ""}},
    };
}

// No entry is a placeholder: each answers a small valid call with a result,
// or with the refusal its builtin is made to give.
TEST(BuiltinTable, EveryEntryAnswersASmallValidCall) {
    const std::map<std::string, ValidCall> calls = validCalls();
    std::size_t entry = 0;
    for (const auto& handler : handlerList()) {
        const auto row = calls.find(handler.handler);
        ASSERT_NE(row, calls.end()) << "no valid call written for " << handler.handler;
        for (std::size_t k = 0; k < handler.entries; ++k, ++entry) {
            const std::vector<Array> owned = row->second.args(k);
            std::vector<const krArray*> args;
            for (const Array& a : owned) args.push_back(a.get());
            const CallResult r = call(entry, row->second.nlhs, args);
            const std::string where = "entry " + std::to_string(entry) + " (" + handler.handler + ")";
            EXPECT_EQ(errorId(r), row->second.refusal) << where << ": " << (r.ok() ? "" : r.error->message);
            if (r.ok()) {
                EXPECT_NE(r.output(0), nullptr) << where;
            }
        }
    }
    EXPECT_EQ(entry, 130u);
}

// Memory that runs out in a builtin, wherever it does, ends the call with an
// error of the environment (the array library's out-of-memory error, or the
// builtin's own where a library it calls reports the failure), never with an
// exception the host cannot name: each entry's small valid call is made
// again with its nth allocation failing (in a child of its own), for every
// n the call reaches. One test per handler, so that each stays short.
class BuiltinTableMemory : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BuiltinTableMemory, RunningOutInAnyEntryEndsInAnErrorOfTheEnvironment) {
    const std::vector<ListEntry> list = handlerList();
    const ListEntry& handler = list.at(GetParam());
    const std::map<std::string, ValidCall> calls = validCalls();
    const ValidCall& valid = calls.at(handler.handler);
    const std::filesystem::path library = stageBin() / "libovnumfactor.dll";
    numfactor();
    std::size_t entry = 0;
    for (std::size_t h = 0; h < GetParam(); ++h) entry += list[h].entries;
    for (std::size_t k = 0; k < handler.entries; ++k, ++entry) {
        const std::vector<Array> owned = valid.args(k);
        std::vector<const krArray*> args;
        for (const Array& a : owned) args.push_back(a.get());
        using korvel::test::AllocationOutcome;
        korvel::test::expectEveryFailingAllocationHandled(
            [&](std::size_t n) {
                korvel::test::FailingAllocation failing(library, n);
                const CallResult r = call(entry, valid.nlhs, args);
                const bool failed = failing.failed();
                const std::string id = errorId(r);
                std::printf("%s", id.c_str());
                if (!failed) return id == valid.refusal ? AllocationOutcome::completed : AllocationOutcome::wrong;
                return id.rfind("KORVEL:host:", 0) != 0 ? AllocationOutcome::failedAsOwnError
                                                         : AllocationOutcome::wrong;
            },
            "entry " + std::to_string(entry) + " (" + handler.handler + ")");
        if (HasFatalFailure()) return;
    }
}

// The library's test seams are defined through the entry guard as its
// other exports are: memory that runs out while a failure is being armed
// leaves it unarmed with errno ENOMEM, and the caller goes on.
TEST(NumfactorSeams, ASeamThatRunsOutOfMemoryArmsNothingAndReturns) {
    const std::filesystem::path library = stageBin() / "libovnumfactor.dll";
    using Fail = void (*)(const char*, int, int);
    const auto fail = reinterpret_cast<Fail>(numfactor().symbol("korvelTestLapackFail"));
    ASSERT_NE(fail, nullptr);
    const auto r = korvel::test::runWithFirstAllocationFailing(library, [&] {
        fail("a routine name past any short string's room", 1, 0);
        return true;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(EveryHandler, BuiltinTableMemory, ::testing::Range<std::size_t>(0, handlerList().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return handlerList().at(info.param).handler;
                         });

}  // namespace
}  // namespace korvel::test::num
