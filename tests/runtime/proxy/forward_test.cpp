// Forwarding through a bound runtime: the runtime mutex around each call,
// nested in the message and error forwarders, released when an entry point
// throws; the gated evaluation; argument and result values passing through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>

#include "failing_allocation.h"
#include "libkr_host.h"
#include "platform/library.h"
#include "test_support.h"
#include "vdpksn_state.h"
#include "vdpksnrt713.h"

namespace {

namespace st = korvel::vdpksn::state;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Calls the proxy's forwarders inside the test process and compares what the runtime core
// recorded, read through st: events, arguments, results and the mutex depth at the time of the
// call. The fixture initialises the proxy once for the suite and keeps the events of that moment
// here, since the list is cleared before each test. Tests that need a throwing or observing
// evaluation install a hook and call a gate such as vdpFeval_proxy. The last suite checks two of
// the proxy's own members in child processes.
std::vector<std::string> g_initEvents;

class Forwarding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(vdpksnInitialize_proxy());
        // Has to be copied now: SetUp clears the list before the first test body runs.
        g_initEvents = st::events();
    }
    void SetUp() override {
        st::clearEvents();
        st::setStandalone(true);
        st::setEvaluationHook(nullptr);
        // A hold left over from an earlier test would shift the depths asserted below, so the test
        // body is skipped in that case.
        ASSERT_EQ(st::mutexDepth(), 0);
    }
    // Hooks capture locals of the test body by reference, so none may stay installed after the
    // body has returned, including after a failed ASSERT.
    void TearDown() override { st::setEvaluationHook(nullptr); }
};

TEST_F(Forwarding, InitialisationRegistersSixMacrosUnderTheMutexThenInitialisesWithoutIt) {
    const std::string runtime = korvel::test::stageRuntime().string() + "/";
    const std::string root = korvel::test::stageRoot().string() + "/";
    const std::string bin = korvel::test::stageBin().string() + "/";
    // The macros are recorded while the mutex is held once, the initialisation at depth 0. The
    // toolbox macros are registered even when their value is empty.
    EXPECT_THAT(g_initEvents, ElementsAre("macro $MODULEDIR=" + runtime + " depth=1",
                                          "macro $RUNTIMELIBDIR=" + bin + " depth=1",
                                          "macro $KSNROOT=" + root + " depth=1", "macro $TOOLBOXKORVELDIR= depth=1",
                                          "macro $TOOLBOXPREFIX= depth=1", "macro $TOOLBOXDEPLOYDIR= depth=1",
                                          "initialize depth=0"));
    // Once initialised, nothing is repeated.
    EXPECT_TRUE(vdpksnInitialize_proxy());
    // SetUp emptied the list, so an empty list here shows that the second call recorded nothing in
    // the core.
    EXPECT_THAT(st::events(), IsEmpty());
    EXPECT_EQ(vdpFevalIsLoaded(), 1);
    EXPECT_EQ(vdpKvrVFevalIsLoaded(), 1);
}

TEST_F(Forwarding, RegistrationHoldsTheMutexAndPassesEverythingThrough) {
    // The result is set to a value that a forwarder answering a plain 0 or 1 could not produce.
    st::setRegistrationResult(42);
    EXPECT_EQ(vdpRegisterKorVelXLComponent_proxy("a", "b", nullptr, "d", "e", "f", 7, -13), 42);
    EXPECT_EQ(vdpRegisterKorVelCOMComponent_proxy("p", "q", "r", "s", "t", "u", 1, 2), 42);
    EXPECT_EQ(vdpUnRegisterKorVelXLComponent_proxy("x", "y", "z"), 42);
    EXPECT_EQ(vdpUnRegisterKorVelCOMComponent_proxy("x", nullptr, "z"), 42);
    // SetUp does not reset this result, so the test puts it back itself.
    st::setRegistrationResult(0);
    auto regs = st::registrations();
    ASSERT_GE(regs.size(), 4u);
    // The list may already hold older registrations; keeping the last four leaves those made
    // above, in call order.
    regs.erase(regs.begin(), regs.end() - 4);
    using Args = std::vector<std::string>;
    EXPECT_EQ(regs[0].call, "vdpRegisterKorVelXLComponent");
    // A null pointer is recorded as empty text, so the third argument shows as "", and the
    // integers show as decimal text.
    EXPECT_EQ(regs[0].args, (Args{"a", "b", "", "d", "e", "f", "7", "-13"}));
    EXPECT_EQ(regs[1].call, "vdpRegisterKorVelCOMComponent");
    EXPECT_EQ(regs[1].args, (Args{"p", "q", "r", "s", "t", "u", "1", "2"}));
    EXPECT_EQ(regs[2].call, "vdpUnRegisterKorVelXLComponent");
    EXPECT_EQ(regs[3].args, (Args{"x", "", "z"}));
    for (const auto& r : regs) EXPECT_EQ(r.mutexDepth, 1) << r.call;
    EXPECT_EQ(st::mutexDepth(), 0);
}

TEST_F(Forwarding, PrintErrorMsgTakesTheMutexTwice) {
    vdpPrintErrorMsg_proxy(0x3C0007, "myfun");
    // The message is recorded at depth=2, one hold inside the other; a single hold would show as
    // depth=1.
    EXPECT_THAT(st::events(),
                ElementsAre("message 0x3C0007 The function \"myfun\" cannot be evaluated: the runtime is not in "
                            "standalone mode. depth=2"));
    EXPECT_EQ(st::mutexDepth(), 0);
}

// The runtime core's entries are guarded: an exception inside an evaluation
// is the entry's false (errno telling memory apart), which the forwarder
// passes on with the mutex released once. That an exception of a bound
// entry leaves with the mutex released is shown with the raising array
// forwarder below.
TEST_F(Forwarding, AnExceptionInsideTheCoreIsItsFailureWithTheMutexReleasedOnce) {
    struct Case {
        std::function<void()> fault;
        int error;
    } cases[] = {{[] { throw std::runtime_error("evaluation failed"); }, ECANCELED},
                 {[] { throw std::bad_alloc(); }, ENOMEM}};
    // Runs the same call with two faults that differ in the errno they must leave: ECANCELED for a
    // runtime_error, ENOMEM for a bad_alloc.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        int seenDepth = -1;
        st::setEvaluationHook([&](const st::Evaluation& e) -> bool {
            seenDepth = e.mutexDepth;
            c.fault();
            return true;
        });
        // The gate refuses a null first argument; the address of a local is enough to get past it.
        int ksn = 0;
        // Held once by the caller: a double release would drop it to zero.
        vdpAcquireMutex_proxy();
        // Cleared so that the value checked afterwards comes from this call and not from the
        // previous case.
        errno = 0;
        EXPECT_FALSE(vdpFeval_proxy(&ksn, "f", 0, nullptr, 0, nullptr));
        EXPECT_EQ(errno, c.error);
        // One hold is the caller's and one the forwarder's, which makes 2 inside the evaluation
        // and 1 again once the forwarder has returned.
        EXPECT_EQ(seenDepth, 2);
        EXPECT_EQ(st::mutexDepth(), 1);
        vdpReleaseMutex_proxy();
        EXPECT_EQ(st::mutexDepth(), 0);
    }
}

TEST_F(Forwarding, ArrayErrorForwarderFormatsAndReleasesBothHolds) {
    // The caller's own hold makes a wrong release count visible: the depth must come back to 1,
    // while a leaked hold would leave 2 and one release too many would leave 0.
    vdpAcquireMutex_proxy();
    try {
        krErrMsgTxt_proxy("bad value %d", 7);
        ADD_FAILURE() << "no error raised";
    } catch (const korvel::kr::Error& e) {
        EXPECT_STREQ(e.what(), "bad value 7");
    }
    EXPECT_EQ(st::mutexDepth(), 1);
    vdpReleaseMutex_proxy();
}

enum class Gate { Feval, KvrVFeval, KvrFeval };

// The three gates take their arguments differently: as an array, as separate values or as a
// va_list. The caller therefore passes the same two pointers twice, in args and again after it,
// and each branch uses the form its entry point needs. The argument count handed on is fixed at 2,
// so exactly two krArray pointers must follow args.
bool callGate(Gate g, void* ksn, const char* name, krArray** args, ...) {
    switch (g) {
    case Gate::Feval: return vdpFeval_proxy(ksn, name, 1, nullptr, 2, args);
    case Gate::KvrFeval: return vdpKvrFeval_proxy(ksn, name, 1, nullptr, 2, args[0], args[1]);
    case Gate::KvrVFeval: {
        va_list ap;
        va_start(ap, args);
        bool r = vdpKvrVFeval_proxy(ksn, name, 1, nullptr, 2, ap);
        va_end(ap);
        return r;
    }
    }
    return false;
}

TEST_F(Forwarding, GatedEvaluation) {
    struct Case {
        bool haveKsn, standalone, evaluates;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
    // Made-up addresses, compared by value and not dereferenced here; they show that the pointers
    // arrive unchanged and in order.
    auto* a = reinterpret_cast<krArray*>(0x1000);
    auto* b = reinterpret_cast<krArray*>(0x2000);
    krArray* args[] = {a, b};
    int ksn = 0;
    for (Gate g : {Gate::Feval, Gate::KvrVFeval, Gate::KvrFeval}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "gate " << static_cast<int>(g) << " ksn " << c.haveKsn
                                              << " standalone " << c.standalone);
            st::clearEvents();
            st::setStandalone(c.standalone);
            std::vector<st::Evaluation> seen;
            st::setEvaluationHook([&](const st::Evaluation& e) {
                seen.push_back(e);
                return true;
            });
            // The counter runs on across cases, so the queries of one call are the difference
            // between the readings before and after it.
            const int queriesBefore = st::modeQueries();
            bool r = callGate(g, c.haveKsn ? &ksn : nullptr, "fn", args, a, b);
            EXPECT_EQ(r, c.evaluates);
            // A null first argument is refused before the mode is asked;
            // otherwise the mode is asked once, not again by the locked call.
            EXPECT_EQ(st::modeQueries() - queriesBefore, c.haveKsn ? 1 : 0);
            if (c.evaluates) {
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].name, "fn");
                EXPECT_EQ(seen[0].resultCount, 1);
                EXPECT_THAT(seen[0].args, ElementsAre(a, b));
                // The evaluation runs under the forwarder's single hold, as the test itself holds
                // nothing.
                EXPECT_EQ(seen[0].mutexDepth, 1);
            } else {
                EXPECT_TRUE(seen.empty());
                auto ev = st::events();
                // A refused call does not reach the hook; it leaves one message event that names
                // the function.
                ASSERT_EQ(ev.size(), 1u);
                EXPECT_THAT(ev[0], ::testing::StartsWith("message 0x3C0007 The function \"fn\""));
            }
            EXPECT_EQ(st::mutexDepth(), 0);
        }
    }
}

TEST_F(Forwarding, FloatingValuesPassUnchanged) {
    vdpGetScalarDouble_proxy(nullptr, 1.5, -0.1, 1);
    vdpGetScalarSingle_proxy(nullptr, 0.1f, -3.25f, 0);
    // The recorded digits expose a change of precision: -0.1 as a double shows 17 significant
    // digits and 0.1f as a float shows 9, while 1.5 and -3.25 are exact in binary and stay short.
    EXPECT_THAT(st::events(), ElementsAre("scalar double 1.5 -0.10000000000000001 1 depth=1",
                                          "scalar single 0.100000001 -3.25 0 depth=1"));
    EXPECT_TRUE(vdpIsNaN_proxy(std::nan("")));
    EXPECT_TRUE(vdpIsInf_proxy(-INFINITY));
    EXPECT_TRUE(vdpIsFinite_proxy(DBL_MAX));
    EXPECT_FALSE(vdpIsFinite_proxy(INFINITY));
    EXPECT_EQ(vdpGetInf_proxy(), INFINITY);
    EXPECT_EQ(vdpGetEps_proxy(), DBL_EPSILON);
    EXPECT_EQ(krGetEps_proxy(), DBL_EPSILON);
    EXPECT_TRUE(krIsNaN_proxy(krGetNaN_proxy()));
    krArray* x = krCreateDoubleScalar_proxy(0.1);
    ASSERT_NE(x, nullptr);
    // Compared with == on purpose: the double must come back bit for bit, so no tolerance is
    // allowed.
    EXPECT_EQ(krGetScalar_proxy(x), 0.1);
    krDestroyArray_proxy(x);
}

TEST_F(Forwarding, ModeQueryAndApplication) {
    // Both settings are tried, so a forwarder with a constant answer would fail one of the two
    // checks.
    st::setStandalone(false);
    EXPECT_FALSE(vdpIsStandaloneMode_proxy());
    st::setStandalone(true);
    EXPECT_TRUE(vdpIsStandaloneMode_proxy());
    EXPECT_TRUE(vdpInitializeApplication_proxy(3, 4));
}

}  // namespace

namespace {

// The proxy's own members are guarded: an exception inside one (here: the
// caller's banner callback throwing) is its failure, errno ECANCELED, and
// never leaves into the launcher's frames; the print, whose contract is to
// never fail, still prints when the proxy's memory runs out.
TEST(ProxyMembers, AnExceptionInsideIsTheMembersFailure) {
    const auto r = korvel::test::runInChild([] {
        errno = 0;
        vdpDisplayStartMessage_proxy(0, [](void*) { throw std::runtime_error("the callback failed"); }, nullptr);
        // The child's exit code carries the verdict: 0 if the call returned normally and left
        // ECANCELED in errno, which was cleared before it.
        return errno == ECANCELED ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    // The module is found from the address of a function inside it, so that the allocation failure
    // below can be aimed at the proxy.
    const auto proxy = korvel::platform::moduleFileName(reinterpret_cast<const void*>(&vdpksnrtPrintMessage));
    ASSERT_TRUE(proxy);
    const auto printed = korvel::test::runInChild([&] {
        korvel::test::FailingAllocation failing(*proxy, 1);
        const int n = vdpksnrtPrintMessage("text");
        // failed() must be true, or the test would pass without an allocation having failed; 4 is
        // the length of "text".
        return failing.failed() && n == 4 ? 0 : 1;
    });
    EXPECT_EQ(printed.exitCode, 0) << printed.out << printed.err;
    // The return value alone does not prove the output, so the child's captured text is searched
    // as well.
    EXPECT_NE(printed.out.find("text"), std::string::npos);
}

}  // namespace
