// The two component registration libraries, loaded from the staged
// installation side by side: exactly twelve exports each; register and
// unregister reaching the runtime core through the proxy under the runtime
// mutex; the COM support calls passing through unchanged; vdpxlmain713's
// conversions held back until the application flag is set; and
// vdpcommain713's own test of a left-out VARIANT argument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <dlfcn.h>
#include <sstream>

#include "registration.h"
#include "test_support.h"
#include "vdpcom713_state.h"
#include "vdpksn_state.h"
#include "vdpksnrt713.h"

namespace {

namespace core = korvel::vdpksn::state;
namespace com = korvel::vdpcom713::state;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests two shared libraries by calling them through function pointers: load opens each one and
// fills a Registration, and the tests call through its slots. What arrived at the far side is read
// from two in-process records, core for the registration calls and com for the support calls. The
// com state also feeds prepared answers and faults into the calls, so a test sets answers, calls,
// then compares the record. That state outlives a test, so SetUp and TearDown put it back; the
// core record is not cleared here and is read from its end.
const std::vector<std::string> kTwelve = {
    "GetCOMErrorMessage", "GetConversionFlags",  "InitConversionFlags",        "IsVisualBasicDefault",
    "ReleaseGlobalLock",  "RequestGlobalLock",   "Variant2krArray",            "krArray2Variant",
    "vdpComCheckOVComMgr", "vdpComCheckOVComUtil", "vdpRegisterKorVelComponent", "vdpUnRegisterKorVelComponent"};

// The twelve exports of one library, found by name.
struct Registration {
    std::string file;
    bool spreadsheet = false;
    void* handle = nullptr;
    decltype(&vdpRegisterKorVelComponent) registerComponent = nullptr;
    decltype(&vdpUnRegisterKorVelComponent) unregisterComponent = nullptr;
    decltype(&RequestGlobalLock) requestGlobalLock = nullptr;
    decltype(&ReleaseGlobalLock) releaseGlobalLock = nullptr;
    decltype(&GetConversionFlags) getConversionFlags = nullptr;
    decltype(&krArray2Variant) arrayToVariant = nullptr;
    decltype(&Variant2krArray) variantToArray = nullptr;
    decltype(&IsVisualBasicDefault) isVisualBasicDefault = nullptr;
    decltype(&InitConversionFlags) initConversionFlags = nullptr;
    decltype(&GetCOMErrorMessage) errorMessage = nullptr;
    decltype(&vdpComCheckOVComUtil) checkUtil = nullptr;
    decltype(&vdpComCheckOVComMgr) checkMgr = nullptr;
};

// F is deduced from the slot, so the cast matches the declared signature. A failed ASSERT returns
// from bind alone; load carries on with the next name, so one run reports every missing export of
// a library.
template <class F>
void bind(void* handle, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(slot, nullptr) << name;
}

std::string pathOf(const std::string& file) { return (korvel::test::stageBin() / file).string(); }

// RTLD_NOW resolves undefined functions at once, so a missing dependency fails here with dlerror's
// text and not in the middle of a test. RTLD_LOCAL matters because both libraries export the same
// names: neither may stand in for the other in later symbol lookups.
void load(Registration& r) {
    r.handle = dlopen(pathOf(r.file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(r.handle, nullptr) << dlerror();
    bind(r.handle, "vdpRegisterKorVelComponent", r.registerComponent);
    bind(r.handle, "vdpUnRegisterKorVelComponent", r.unregisterComponent);
    bind(r.handle, "RequestGlobalLock", r.requestGlobalLock);
    bind(r.handle, "ReleaseGlobalLock", r.releaseGlobalLock);
    bind(r.handle, "GetConversionFlags", r.getConversionFlags);
    bind(r.handle, "krArray2Variant", r.arrayToVariant);
    bind(r.handle, "Variant2krArray", r.variantToArray);
    bind(r.handle, "IsVisualBasicDefault", r.isVisualBasicDefault);
    bind(r.handle, "InitConversionFlags", r.initConversionFlags);
    bind(r.handle, "GetCOMErrorMessage", r.errorMessage);
    bind(r.handle, "vdpComCheckOVComUtil", r.checkUtil);
    bind(r.handle, "vdpComCheckOVComMgr", r.checkMgr);
}

Registration g_xl{"vdpxlmain713.dll", true};
Registration g_com{"vdpcommain713.dll", false};

// Names of the COM support calls made since the last clear.
std::vector<std::string> comCallNames() {
    std::vector<std::string> names;
    for (const auto& c : com::calls()) names.push_back(c.name);
    return names;
}

class Registrations : public ::testing::Test {
protected:
    // A fatal failure inside load returns from load alone, so ASSERT_NO_FATAL_FAILURE is what
    // carries the stop up to this method.
    static void SetUpTestSuite() {
        ASSERT_TRUE(vdpksnInitialize_proxy());
        ASSERT_NO_FATAL_FAILURE(load(g_xl));
        ASSERT_NO_FATAL_FAILURE(load(g_com));
    }
    void SetUp() override {
        com::resetAnswers();
        com::clearCalls();
        core::setRegistrationResult(0);
    }
    // Also runs after a failed ASSERT has ended a test early, so a fault or answer set by that
    // test cannot reach the next one.
    void TearDown() override {
        com::clearFaults();
        com::resetAnswers();
        core::setRegistrationResult(0);
    }
    static const std::vector<const Registration*>& both() {
        static const std::vector<const Registration*> libraries = {&g_xl, &g_com};
        return libraries;
    }
};

TEST_F(Registrations, EachExportsExactlyItsTwelveFunctions) {
    for (const auto* r : both()) {
        // Lists the dynamic symbol table, the one dlsym looks in. Imported symbols are left out
        // because they have no address column and would shift the three words read below.
        auto nm = korvel::test::runProcess({KORVEL_TEST_NM, "-D", "--defined-only", pathOf(r->file)});
        ASSERT_EQ(nm.exitCode, 0) << nm.err;
        std::vector<std::string> names;
        std::istringstream in(nm.out);
        std::string address, kind, name;
        while (in >> address >> kind >> name) names.push_back(name);
        // kTwelve is written in byte order, capitals before small letters, so Variant2krArray
        // stands before krArray2Variant. Comparing the whole lists catches an extra export as well
        // as a missing one.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, kTwelve) << r->file;
    }
}

TEST_F(Registrations, RegisterAndUnregisterReachTheCoreUnchangedUnderTheMutex) {
    using Args = std::vector<std::string>;
    for (const auto* r : both()) {
        const std::string kind = r->spreadsheet ? "XL" : "COM";
        // A negative result and the largest 32-bit one: both must come back as they were set, not
        // reduced to success or failure.
        core::setRegistrationResult(r->spreadsheet ? -17 : 0x7FFFFFFF);
        EXPECT_EQ(r->registerComponent("comp", "C:/Comp", nullptr, "Comp.Class", "1.0", "", 7, -13),
                  r->spreadsheet ? -17 : 0x7FFFFFFF);
        core::setRegistrationResult(3);
        EXPECT_EQ(r->unregisterComponent("comp", nullptr, "Comp.Class"), 3);
        EXPECT_EQ(core::mutexDepth(), 0);

        auto calls = core::registrations();
        // The record still holds calls from the earlier pass, so this pass is found at its end:
        // register second to last, unregister last. The size is checked first because size() - 2
        // would wrap around on a shorter list.
        ASSERT_GE(calls.size(), 2u);
        const auto& reg = calls[calls.size() - 2];
        const auto& unreg = calls.back();
        EXPECT_EQ(reg.call, "vdpRegisterKorVel" + kind + "Component");
        // The null third argument and the empty sixth are both recorded as an empty text, so this
        // does not tell them apart.
        EXPECT_EQ(reg.args, (Args{"comp", "C:/Comp", "", "Comp.Class", "1.0", "", "7", "-13"}));
        // Depth seen by the core during the call: 1 means the mutex was held, and taken once.
        EXPECT_EQ(reg.mutexDepth, 1);
        EXPECT_EQ(unreg.call, "vdpUnRegisterKorVel" + kind + "Component");
        EXPECT_EQ(unreg.args, (Args{"comp", "", "Comp.Class"}));
        EXPECT_EQ(unreg.mutexDepth, 1);
    }
}

// Stand-in arguments: only their identity matters.
struct Conversion {
    int cell = 0;
    // Gives a non-null address without building a krArray. It points into this object, so a copy
    // of a Conversion would still point at the first one's cell.
    const krArray* array = reinterpret_cast<const krArray*>(&cell);
    krArray* made = nullptr;
    VARIANT variant{};
    _VDPCONVERSION_FLAGS flags{};
};

TEST_F(Registrations, SpreadsheetConversionsWaitForTheApplicationFlag) {
    Conversion c;
    // The flag has not been set yet, so each conversion stops after asking and answers -9; the
    // record below shows two questions and no conversion.
    EXPECT_EQ(g_xl.arrayToVariant(c.array, &c.variant, &c.flags), -9);
    EXPECT_EQ(g_xl.variantToArray(&c.variant, &c.made, &c.flags), -9);
    EXPECT_THAT(comCallNames(), ElementsAre("vdpIsApplicationFlagSet", "vdpIsApplicationFlagSet"));

    com::clearCalls();
    com::setAnswer("vdpIsApplicationFlagSet", 1);
    com::setAnswer("vdpkrArray2Variant", -9);  // the callee's own -9 passes as well
    com::setAnswer("vdpVariant2krArray", static_cast<int32_t>(0x80020005u));
    EXPECT_EQ(g_xl.arrayToVariant(c.array, &c.variant, &c.flags), -9);
    EXPECT_EQ(g_xl.variantToArray(&c.variant, &c.made, &c.flags), static_cast<int32_t>(0x80020005u));
    auto calls = com::calls();
    // The flag is asked afresh for each conversion, so the conversions stand at 1 and 3. Finding
    // the first one there also tells its own -9 from the refusal above.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].name, "vdpkrArray2Variant");
    EXPECT_THAT(calls[1].pointers, ElementsAre(c.array, &c.variant, &c.flags));
    EXPECT_EQ(calls[3].name, "vdpVariant2krArray");
    EXPECT_THAT(calls[3].pointers, ElementsAre(&c.variant, &c.made, &c.flags));
}

TEST_F(Registrations, ComConversionsAlwaysCallThrough) {
    Conversion c;
    com::setAnswer("vdpkrArray2Variant", 5);
    com::setAnswer("vdpVariant2krArray", -2);
    EXPECT_EQ(g_com.arrayToVariant(c.array, &c.variant, &c.flags), 5);
    EXPECT_EQ(g_com.variantToArray(&c.variant, &c.made, &c.flags), -2);
    auto calls = com::calls();
    // Two entries and no vdpIsApplicationFlagSet: this library converts without asking for the
    // flag.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "vdpkrArray2Variant");
    EXPECT_THAT(calls[0].pointers, ElementsAre(c.array, &c.variant, &c.flags));
    EXPECT_EQ(calls[1].name, "vdpVariant2krArray");
    EXPECT_THAT(calls[1].pointers, ElementsAre(&c.variant, &c.made, &c.flags));
}

TEST_F(Registrations, SupportCallsPassThroughUnchanged) {
    for (const auto* r : both()) {
        SCOPED_TRACE(r->file);
        com::clearCalls();
        // The global lock is vdpcom713's: re-entrant, and a release without
        // a hold answers its failure.
        EXPECT_EQ(r->requestGlobalLock(), 0);
        EXPECT_EQ(r->requestGlobalLock(), 0);
        EXPECT_EQ(r->releaseGlobalLock(), 0);
        EXPECT_EQ(r->releaseGlobalLock(), 0);
        // The hold count goes 1, 2, 1, 0 over the four calls above, so this third release has
        // nothing to give back.
        EXPECT_EQ(r->releaseGlobalLock(), -1);

        int cell = 0;
        auto* source = reinterpret_cast<IOVFlags*>(&cell);
        _VDPCONVERSION_FLAGS flags{};
        com::setAnswer("vdpGetConversionFlags", static_cast<int32_t>(0x80004005u));
        EXPECT_EQ(r->getConversionFlags(source, &flags), static_cast<int32_t>(0x80004005u));
        // Starts from 0 so that the 1 found afterwards must have been written by the call.
        flags.lowerBound = 0;
        r->initConversionFlags(&flags);
        EXPECT_EQ(flags.lowerBound, 1);

        // Pointers are compared, so the library must hand on the support library's own text, not a
        // copy. The direct call is recorded too, which is why the message name appears twice
        // below.
        EXPECT_EQ(r->errorMessage(-9), vdpcomGetErrorMessage(-9));
        com::setAnswer("vdpCheckOVComUtil", 0);
        EXPECT_FALSE(r->checkUtil());
        EXPECT_TRUE(r->checkMgr());

        auto calls = com::calls();
        std::vector<std::string> names;
        for (const auto& c : calls) names.push_back(c.name);
        EXPECT_THAT(names, ElementsAre("vdpRequestGlobalLock", "vdpRequestGlobalLock", "vdpReleaseGlobalLock",
                                       "vdpReleaseGlobalLock", "vdpReleaseGlobalLock", "vdpGetConversionFlags",
                                       "vdpInitConversionFlags", "vdpcomGetErrorMessage", "vdpcomGetErrorMessage",
                                       "vdpCheckOVComUtil", "vdpCheckOVComMgr"));
        EXPECT_THAT(calls[5].pointers, ElementsAre(source, &flags));
        EXPECT_THAT(calls[6].pointers, ElementsAre(&flags));
        EXPECT_EQ(calls[7].value, -9);
        com::resetAnswers();
    }
}

// An exception inside the COM support library (here: its call record
// failing) is each entry's failure form, passed through both libraries:
// E_OUTOFMEMORY for memory and E_UNEXPECTED otherwise from the conversions,
// -1 from the lock, false from the questions, no text from the message,
// and the process goes on.
TEST_F(Registrations, AFaultInsideTheSupportLibraryIsEachEntrysFailure) {
    constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000Eu);
    constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFFu);
    // Without the flag the spreadsheet conversions would answer -9 before reaching the entry that
    // is to fail.
    com::setAnswer("vdpIsApplicationFlagSet", 1);
    // Set to yes so that the no expected from the spreadsheet library further down must come from
    // the fault.
    com::setAnswer("vdpisVisualBasicDefault", 1);
    int cell = 0;
    auto* source = reinterpret_cast<IOVFlags*>(&cell);
    _VDPCONVERSION_FLAGS flags{};
    VARIANT variant{};
    krArray* array = nullptr;
    struct Case {
        const char* entry;
        // The answer through a registration library, and what it answers without a fault.
        std::function<int64_t(const Registration&)> call;
        // Expected answers for a memory fault, for another fault, and for a call after the faults
        // are cleared; 64 bits wide so that codes, lock results and questions fit one table.
        int64_t memory, other, unfaulted;
    } cases[] = {
        {"vdpGetConversionFlags", [&](const Registration& r) { return r.getConversionFlags(source, &flags); },
         kOutOfMemory, kUnexpected, 0},
        {"vdpkrArray2Variant", [&](const Registration& r) { return r.arrayToVariant(nullptr, &variant, &flags); },
         kOutOfMemory, kUnexpected, 0},
        {"vdpVariant2krArray", [&](const Registration& r) { return r.variantToArray(&variant, &array, &flags); },
         kOutOfMemory, kUnexpected, 0},
        {"vdpRequestGlobalLock", [&](const Registration& r) { return r.requestGlobalLock(); }, -1, -1, 0},
        {"vdpReleaseGlobalLock", [&](const Registration& r) { return r.releaseGlobalLock(); }, -1, -1, 0},
        {"vdpCheckOVComUtil", [&](const Registration& r) { return r.checkUtil(); }, 0, 0, 1},
        {"vdpCheckOVComMgr", [&](const Registration& r) { return r.checkMgr(); }, 0, 0, 1},
        {"vdpcomGetErrorMessage", [&](const Registration& r) { return r.errorMessage(0) != nullptr; }, 0, 0, 1},
    };
    for (const auto* r : both()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(r->file + " " + c.entry);
            for (auto [fault, expected] : {std::pair{com::Fault::memory, c.memory}, std::pair{com::Fault::other, c.other}}) {
                com::setFault(c.entry, fault);
                errno = 0;
                EXPECT_EQ(c.call(*r), expected);
                // errno carries the cause separately: entries with a single failure value, such as
                // the lock's -1, still tell memory from other faults.
                EXPECT_EQ(errno, fault == com::Fault::memory ? ENOMEM : ECANCELED);
                com::clearFaults();
            }
            // The row order matters here. The request row takes the lock for real in this call and
            // the release row gives it back; with the two swapped, release would answer -1. Its 0
            // also shows that the faulted releases before it left the hold alone.
            EXPECT_EQ(c.call(*r), c.unfaulted);
        }
        // The spreadsheet flavour asks vdpcom713; the COM flavour answers itself.
        com::setFault("vdpisVisualBasicDefault", com::Fault::other);
        EXPECT_EQ(r->isVisualBasicDefault(nullptr), !r->spreadsheet);
        com::setFault("vdpInitConversionFlags", com::Fault::memory);
        flags.lowerBound = 0;
        r->initConversionFlags(&flags);
        // The call returns nothing, so its failure shows in the flags: still 0, where a working
        // call writes 1.
        EXPECT_EQ(flags.lowerBound, 0);
        com::clearFaults();
    }
}

// vdpxlmain713 asks vdpcom713; its answer, not the VARIANT, decides.
TEST_F(Registrations, SpreadsheetLeftOutTestIsVdpcom713s) {
    VARIANT empty{};
    // The answers are the reverse of what vdpcommain713 finds for the same arguments, no for an
    // empty VARIANT and yes for null, so a local test in this library could not pass.
    com::setAnswer("vdpisVisualBasicDefault", 1);
    EXPECT_TRUE(g_xl.isVisualBasicDefault(&empty));
    com::setAnswer("vdpisVisualBasicDefault", 0);
    EXPECT_FALSE(g_xl.isVisualBasicDefault(nullptr));
    auto calls = com::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0].pointers, ElementsAre(&empty));
    EXPECT_THAT(calls[1].pointers, ElementsAre(nullptr));
}

// ------------------------------------------------- vdpcommain713's own test
IDispatch* someDispatch() {
    static int object = 0;
    return reinterpret_cast<IDispatch*>(&object);
}

VARIANT of(VARTYPE vt) {
    // The braces zero the value as well as the type, which is why of(VT_DISPATCH) stands for a
    // null dispatch pointer in the table below.
    VARIANT v{};
    v.vt = vt;
    return v;
}

VARIANT errorVariant(SCODE code) {
    VARIANT v = of(VT_ERROR);
    v.scode = code;
    return v;
}

TEST_F(Registrations, ComLeftOutArgumentByVariantType) {
    const SCODE notFound = DISP_E_PARAMNOTFOUND;
    const SCODE otherError = static_cast<SCODE>(0x80020005u);
    IDispatch* nullDispatch = nullptr;
    IDispatch* dispatch = someDispatch();
    // The by-ref rows store the addresses of these locals, so they must outlive the loop over the
    // table.
    VARIANT missing = errorVariant(notFound);
    VARIANT otherErr = errorVariant(otherError);
    VARIANT real = of(VT_R8);
    real.dblVal = 0.0;

    struct Case {
        const char* what;
        VARIANT v;
        bool leftOut;
    };
    auto byRef = [](VARTYPE base, void* target) {
        // VT_BYREF is a flag bit beside the base type: 0x4000 | 12 gives 0x400C for a reference to
        // a VARIANT. The | widens to int, hence the cast back.
        VARIANT v = of(static_cast<VARTYPE>(VT_BYREF | base));
        v.byref = target;
        return v;
    };
    VARIANT dispatchVariant = of(VT_DISPATCH);
    dispatchVariant.pdispVal = dispatch;
    // A not-found error or a null dispatch pointer counts as left out, given directly or through
    // one reference, and so does a null reference to a VARIANT, dispatch or error. An empty
    // VARIANT does not, nor does another error code, 0 included.
    const Case cases[] = {
        {"empty", of(VT_EMPTY), false},
        {"error not found", missing, true},
        {"other error", otherErr, false},
        {"error 0", errorVariant(0), false},
        {"double", real, false},
        {"null dispatch", of(VT_DISPATCH), true},
        {"dispatch", dispatchVariant, false},
        {"by-ref variant, null", byRef(VT_VARIANT, nullptr), true},
        {"by-ref variant to not-found error", byRef(VT_VARIANT, &missing), true},
        {"by-ref variant to other error", byRef(VT_VARIANT, &otherErr), false},
        {"by-ref variant to a double", byRef(VT_VARIANT, &real), false},
        {"by-ref dispatch, null reference", byRef(VT_DISPATCH, nullptr), true},
        {"by-ref dispatch to null", byRef(VT_DISPATCH, &nullDispatch), true},
        {"by-ref dispatch to object", byRef(VT_DISPATCH, &dispatch), false},
        {"by-ref error, null reference", byRef(VT_ERROR, nullptr), true},
        {"by-ref error to not found", byRef(VT_ERROR, const_cast<SCODE*>(&notFound)), true},
        {"by-ref error to other", byRef(VT_ERROR, const_cast<SCODE*>(&otherError)), false},
        // Only the plain error code counts, not a reference to it, and a
        // reference to a double is just another type.
        {"by-ref double, null reference", byRef(VT_R8, nullptr), false},
        {"error code in a double slot", [] {
             VARIANT v = of(VT_R8);
             // scode shares its storage with dblVal, so the not-found bits are there, but the type
             // says double and decides.
             v.scode = DISP_E_PARAMNOTFOUND;
             return v;
         }(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(g_com.isVisualBasicDefault(&c.v), c.leftOut) << c.what;
    EXPECT_TRUE(g_com.isVisualBasicDefault(nullptr));
    // Its own test: vdpcom713 is not asked.
    EXPECT_THAT(com::calls(), IsEmpty());
}

}  // namespace
