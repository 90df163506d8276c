// The proxy before the runtime is bound: every forwarder answers the empty
// result of its kind without calling through a null slot, and the module
// queries and the print function work without a runtime.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <type_traits>

#include "vdpksnrt713.h"

namespace {

enum Kind { ZERO, NONE, FALSE, DOUBLE, VALUE, TRUE };

// Calls f with value-initialised arguments; true when it answers the
// value-initialised result.
template <class R, class... A>
bool answersEmpty(R (*f)(A...)) {
    if constexpr (std::is_void_v<R>) {
        f(A{}...);
        return true;
    } else if constexpr (std::is_class_v<R>) {
        R r = f(A{}...), zero{};
        return std::memcmp(&r, &zero, sizeof r) == 0;
    } else {
        return f(A{}...) == R{};
    }
}

template <class R, class... A>
Kind resultKind(R (*)(A...)) {
    if constexpr (std::is_void_v<R>) return NONE;
    else if constexpr (std::is_same_v<R, bool>) return FALSE;
    else if constexpr (std::is_same_v<R, double>) return DOUBLE;
    else return ZERO;
}

// One function of each kind per forwarder, named by its address: a table
// of plain pointers is laid out by the compiler, where a wrapper object per
// entry built at run time made this one of the costliest files to compile.
template <auto f>
bool forwarderAnswersEmpty() {
    return answersEmpty(f);
}

template <auto f>
Kind forwarderResultKind() {
    return resultKind(f);
}

struct Forwarder {
    const char* name;
    Kind kind;
    bool (*answersEmpty)();
    Kind (*resultKind)();
};

#define KORVEL_KR_ARRAY(name, unbound) \
    {#name, unbound, forwarderAnswersEmpty<&name##_proxy>, forwarderResultKind<&name##_proxy>},
#define KORVEL_KR_OWN(name, unbound)
#define KORVEL_LIBKR_ENTRY(name, family, unbound) KORVEL_KR_##family(name, unbound)
const Forwarder kArrayForwarders[] = {
#include "entries/libkr.def"
};
#undef KORVEL_KR_ARRAY
#undef KORVEL_KR_OWN

#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) \
    {#name, VALUE, forwarderAnswersEmpty<&name##_proxy>, nullptr},
#define KORVEL_FWD_RUNTIME(name) {#name, VALUE, forwarderAnswersEmpty<&name##_proxy>, nullptr},
#define KORVEL_FWD_SUPPORT(name) KORVEL_FWD_RUNTIME(name)
#define KORVEL_FWD_UNLOCKED(name) KORVEL_FWD_RUNTIME(name)
#define KORVEL_FWD_UNLOCKED_INTERNAL(name) {#name, VALUE, forwarderAnswersEmpty<&name##Internal_proxy>, nullptr},
#define KORVEL_FWD_LOCKED_INTERNAL(name) KORVEL_FWD_UNLOCKED_INTERNAL(name)
#define KORVEL_FWD_OWN(name)
#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) KORVEL_FWD_##family(name)
const Forwarder kOtherForwarders[] = {
#include "entries/libdfx.def"
#include "entries/vdpksn.def"
};

std::vector<Forwarder> arrayForwarders() { return {std::begin(kArrayForwarders), std::end(kArrayForwarders)}; }

std::vector<Forwarder> otherForwarders() { return {std::begin(kOtherForwarders), std::end(kOtherForwarders)}; }

TEST(Unbound, ArrayForwardersAnswerTheEmptyResultOfTheirKind) {
    auto all = arrayForwarders();
    ASSERT_EQ(all.size(), 140u);
    int perKind[4] = {};
    for (const auto& f : all) {
        EXPECT_EQ(f.resultKind(), f.kind) << f.name;
        EXPECT_TRUE(f.answersEmpty()) << f.name;
        ++perKind[f.kind];
    }
    // 0 / nothing / false / 0.0, as the kinds are listed (krErrMsgTxt is
    // written by hand and has its own test).
    EXPECT_EQ(perKind[ZERO], 78);
    EXPECT_EQ(perKind[NONE], 30);
    EXPECT_EQ(perKind[FALSE], 28);
    EXPECT_EQ(perKind[DOUBLE], 4);
}

TEST(Unbound, OtherForwardersNeverCallThroughANullSlot) {
    auto all = otherForwarders();
    EXPECT_EQ(all.size(), 11u + 291u);
    for (const auto& f : all) EXPECT_TRUE(f.answersEmpty()) << f.name;
}

TEST(Unbound, MembersWithOwnLogic) {
    EXPECT_TRUE(vdpTerminateApplication_proxy());
    EXPECT_FALSE(vdpIsStandaloneMode_proxy());
    EXPECT_EQ(vdpFevalIsLoaded(), 0);
    EXPECT_EQ(vdpKvrVFevalIsLoaded(), 0);
    EXPECT_EQ(vdpPrintErrorMsg_proxy(0x3C0007, "f"), 0);
    krErrMsgTxt_proxy("does not raise while unbound %d", 1);
    int dummy = 0;
    EXPECT_FALSE(vdpFeval_proxy(&dummy, "f", 0, nullptr, 0, nullptr));
    EXPECT_FALSE(vdpKvrFeval_proxy(&dummy, "f", 0, nullptr, 1, nullptr));
}

TEST(ModuleQueries, SentinelName) { EXPECT_EQ(vdpksnrtGetSentinelLibName(), "ksn.dll"); }

TEST(ModuleQueries, IsLibLoadedMatchesAnywhereInTheFullPathCaseSensitively) {
    struct Case {
        const char* text;
        bool loaded;
    } cases[] = {
        {"", true},
        {"vdpksnrt713.dll", true},
        {"/runtime/win32/vdpksnrt713.dll", true},
        {"ksnrt713.dll", true},
        {"VDPKSNRT713.DLL", false},
        {"no-such-module.dll", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vdpksnrtIsLibLoaded(c.text), c.loaded) << c.text;
    EXPECT_FALSE(vdpksnrtIsLibLoaded(nullptr));
}

TEST(PrintMessage, PrintsTheTextAsItStandsOnStandardOutput) {
    if (vdpksnrtIsLibLoaded("libbk.dll")) GTEST_SKIP() << "a utility library is loaded in this process";
    const char* text = "100% %s %d %n done\n";
    ::testing::internal::CaptureStdout();
    int n = vdpksnrtPrintMessage(text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), text);
    EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
}

TEST(PrintMessage, GoesThroughTheLoadedUtilityLibraryStillAsText) {
    const std::string bk = std::string(std::getenv("KORVEL_PROXY_PROBES")) + "/fakebk/libbk.dll";
    void* h = dlopen(bk.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    ::testing::internal::CaptureStdout();
    int n = vdpksnrtPrintMessage("50% %s\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[bk]50% %s\n");
    EXPECT_EQ(n, 4 + 7);  // the mark and the seven characters
}

}  // namespace
