// parhooks through its builtin table (loaded by the host from the staged
// installation) and through its exports, which share the same state.
#include <gtest/gtest.h>

#include <memory>

#include "host.h"
#include "libkr.h"
#include "parhooks.h"
#include "test_support.h"

namespace {

using korvel::host::BuiltinLibrary;
using korvel::host::CallResult;

// The order is that of the library's handler table, since each value is passed as the index to
// call: kSend is 3 and kInit, the last of the ten, is 9.
enum Entry : std::size_t { kNumTeps, kTepIndex, kBarrier, kSend, kReceive, kSendReceive, kProbe, kGateway, kDepth, kInit };

// One loaded library serves the whole suite, so its registered layer, depth and flag would carry
// over from test to test without TearDown.
class Parhooks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lib = BuiltinLibrary::load(korvel::test::stageBin() / "parhooks.dll").release(); }
    // Every test starts from the state at load.
    void TearDown() override {
        // Three separate resets are needed: removing a layer leaves both the depth and the flag as
        // they were.
        mpiUnregisterMpiFunctions();
        mpiSetParforDepth(0);
        mpiSetInitialized(false);
    }
    static CallResult call(std::size_t entry, int nlhs, std::vector<const krArray*> args = {}) {
        return lib->call(entry, nlhs, args);
    }
    static double scalarOf(const CallResult& r) { return krGetScalar(r.output(0)); }
    static BuiltinLibrary* lib;
};
BuiltinLibrary* Parhooks::lib = nullptr;

TEST_F(Parhooks, TableHoldsTenHandlers) {
    EXPECT_EQ(lib->size(), 10u);
    // Index 10 lies just past the ten handlers and holds the null that ends the table.
    EXPECT_EQ(lib->handlers()[10], nullptr);
}

TEST_F(Parhooks, DefaultsAnswerAsOneWorkerAndRefuseCommunication) {
    EXPECT_EQ(scalarOf(call(kNumTeps, 1)), 1);
    EXPECT_EQ(scalarOf(call(kTepIndex, 1)), 1);
    EXPECT_TRUE(call(kBarrier, 0).ok());
    for (std::size_t entry : {kSend, kReceive, kSendReceive, kProbe, kGateway}) {
        CallResult r = call(entry, 2, {});
        ASSERT_FALSE(r.ok()) << entry;
        EXPECT_EQ(r.error->identifier, "mpi:nompi:mpinotloaded");
        EXPECT_EQ(r.error->message, "The MPI implementation has not yet been loaded. Please call mpiInit");
    }
    // Called directly rather than through the host, the export throws a C++ exception instead of
    // giving a CallResult with an error.
    EXPECT_THROW(mpiTepBroadcast(0, nullptr, 0, nullptr), korvel::kr::Error);
}

// A registered layer gets the calls with their arguments untouched; the
// defaults come back when it is removed, and neither touches flag or depth.
int32_t sevenWorkers() { return 7; }
int32_t thirdWorker() { return 3; }
int barriers = 0;
// A barrier returns nothing, so this count is the only sign that the layer's function ran.
void countBarrier() { ++barriers; }
// Packs both counts into one number: one result and three arguments give 1 * 10 + 3 = 13, so a
// lost argument or a changed result count shows.
void echoCount(int nlhs, krArray** plhs, int nrhs, krArray**) { plhs[0] = krCreateDoubleScalar(nlhs * 10 + nrhs); }

TEST_F(Parhooks, RegisteredLayerIsCalledUntilItIsRemoved) {
    mpiSetParforDepth(4);
    // Slots go by position and differ from the table's order: the barrier is the eighth slot here
    // but entry 2 in the table.
    mpiRegisterMpiFunctions({sevenWorkers, thirdWorker, echoCount, echoCount, echoCount, echoCount, echoCount,
                             countBarrier, echoCount});
    EXPECT_EQ(scalarOf(call(kNumTeps, 1)), 7);
    EXPECT_EQ(scalarOf(call(kTepIndex, 1)), 3);
    EXPECT_TRUE(call(kBarrier, 0).ok());
    EXPECT_EQ(barriers, 1);
    krArray* two = krCreateDoubleScalar(2);
    for (std::size_t entry : {kSend, kReceive, kSendReceive, kProbe, kGateway})
        EXPECT_EQ(scalarOf(call(entry, 1, {two, two, two})), 13) << entry;
    krDestroyArray(two);
    mpiUnregisterMpiFunctions();
    EXPECT_EQ(scalarOf(call(kNumTeps, 1)), 1);
    EXPECT_FALSE(call(kSend, 1).ok());
    EXPECT_EQ(mpiGetParforDepth(), 4);
    EXPECT_FALSE(mpiInitialized());
}

TEST_F(Parhooks, SettersReturnThePreviousValue) {
    // Each call returns what the one before it stored: 0 from the start, then 3.
    EXPECT_EQ(mpiSetParforDepth(3), 0);
    EXPECT_EQ(mpiSetParforDepth(5), 3);
    EXPECT_FALSE(mpiSetInitialized(true));
    EXPECT_TRUE(mpiSetInitialized(true));
    CallResult r = call(kInit, 1);
    EXPECT_TRUE(krIsLogical(r.output(0)));
    EXPECT_EQ(scalarOf(r), 1);
}

TEST_F(Parhooks, ParforDepthSetsReadsAndRefusesNonIntegers) {
    krArray* two = krCreateDoubleScalar(2);
    krArray* half = krCreateDoubleScalar(2.5);
    krArray* text = krCreateString("2");
    EXPECT_EQ(scalarOf(call(kDepth, 1, {two})), 2);
    EXPECT_EQ(mpiGetParforDepth(), 2);
    EXPECT_EQ(scalarOf(call(kDepth, 1)), 2);
    // 2.5 is a number but no integer, and "2" is text even though it spells one; both must be
    // refused.
    for (const krArray* bad : {half, text}) {
        CallResult r = call(kDepth, 1, {bad});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->identifier, "fanrun:parallel:parfor_depth");
        EXPECT_EQ(r.error->message, "Argument to parfor_depth must be a scalar integer");
    }
    // The refused calls left the earlier 2 in place, so the argument is checked before anything is
    // stored.
    EXPECT_EQ(mpiGetParforDepth(), 2);
    EXPECT_TRUE(call(kDepth, 0, {two}).ok());
    // The const comes only from the loop variable; the arrays were created non-const, so casting
    // it away to destroy them is valid.
    for (const krArray* a : {two, half, text}) krDestroyArray(const_cast<krArray*>(a));
}

// The counts are tested in order: results, then too many, then too few
// arguments.
TEST_F(Parhooks, CountChecksRaiseTheNumberedMessagesInOrder) {
    krArray* one = krCreateDoubleScalar(1);
    struct Case {
        std::size_t entry;
        int nlhs;
        int nargs;
        const char* identifier;
    };
    // The first case breaks both limits, with two results and one argument, and so proves that
    // results are tested first. The others break one limit each: a barrier gives no result, so
    // asking for one is too many, and the depth takes at most one argument, so two are refused.
    const Case cases[] = {
        {kNumTeps, 2, 1, "KORVEL:tooManyOutputs"}, {kTepIndex, 1, 1, "KORVEL:tooManyInputs"},
        {kBarrier, 1, 0, "KORVEL:tooManyOutputs"}, {kDepth, 1, 2, "KORVEL:tooManyInputs"},
        {kInit, 1, 1, "KORVEL:tooManyInputs"},     {kInit, 2, 0, "KORVEL:tooManyOutputs"},
    };
    for (const Case& c : cases) {
        // Repeats the same array nargs times, which is enough because only the count matters here;
        // zero gives an empty list.
        CallResult r = call(c.entry, c.nlhs, std::vector<const krArray*>(c.nargs, one));
        ASSERT_FALSE(r.ok()) << c.entry;
        EXPECT_EQ(r.error->identifier, c.identifier) << c.entry;
    }
    krDestroyArray(one);
}

}  // namespace
