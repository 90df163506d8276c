/*
 * Exercises the kep entry points, first with no host installed and then with hooks handed to
 * kepHostInstall. Errors are seen as korvel::kr::Error exceptions, warnings through the array
 * library's own list, and printed text through captured stdout. The hook test keeps its counters
 * in a local struct that the hooks reach through the context pointer. It must end by installing
 * null, because that struct dies with the test and a later call would otherwise reach it.
 */
#include <gtest/gtest.h>

#include "libkep.h"
#include "libkep_host.h"
#include "libkr_host.h"

namespace {

// Answers {"none", ""} when nothing is thrown, which sets a quiet run apart from an error with an
// empty identifier. Other exception types pass through and fail the test.
std::pair<std::string, std::string> raised(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const korvel::kr::Error& e) {
        return {e.identifier(), e.message()};
    }
    return {"none", ""};
}

// Reads element 0 and copies the text, so the library's buffer can be freed here; a null text
// becomes "".
std::string field(const krArray* s, const char* name) {
    char* t = krArrayToString(krGetField_730(s, 0, name));
    std::string out = t ? t : "";
    krFree(t);
    return out;
}

}  // namespace

TEST(LibkepWithoutHost, ErrorsAndWarningsGoThroughTheArrayLibrary) {
    EXPECT_EQ(raised([] { kepErrMsgIdAndTxt("KORVEL:mod:op:bad", "Value %d of %s.", 4, "x"); }),
              std::make_pair(std::string("KORVEL:mod:op:bad"), std::string("Value 4 of x.")));
    // Drops warnings left by earlier tests, so the count of 2 below covers just these two calls.
    korvel::kr::clearWarnings();
    kepWarnMsgIdAndTxt("KORVEL:mod:warned", "%s%%", "50");
    kepWarnMsgTxt("plain %d", 1);
    auto w = korvel::kr::takeWarnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].identifier, "KORVEL:mod:warned");
    EXPECT_EQ(w[0].message, "50%");
    EXPECT_EQ(w[1].identifier, "");
    EXPECT_EQ(w[1].message, "plain 1");
}

TEST(LibkepWithoutHost, PrintingAndCallsByName) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(kepPrintf("%s=%d\n", "n", 3), 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "n=3\n");
    EXPECT_EQ(kepAtExit(nullptr), 0);

    krArray* out[1] = {nullptr};
    EXPECT_EQ(raised([&] { kepCallKorvel(1, out, 0, nullptr, "f"); }).first, "KORVEL:UndefinedFunction");
    // The flag persists between calls: while it is 1 the same failing call returns nonzero instead
    // of throwing.
    kepSetTrapFlag(1);
    EXPECT_NE(kepCallKorvel(1, out, 0, nullptr, "f"), 0);
    // Reset first, so the next call shows that kepCallKorvelWithTrap traps without the flag, and
    // later tests see errors thrown again.
    kepSetTrapFlag(0);
    krArray* ex = kepCallKorvelWithTrap(1, out, 0, nullptr, "f");
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(field(ex, "identifier"), "KORVEL:UndefinedFunction");
    EXPECT_EQ(field(ex, "message"), "Undefined function or variable 'f'.");
    EXPECT_EQ(out[0], nullptr);
    krDestroyArray(ex);
}

// A trapped call goes to the host's own hook for it, with the host's
// context, when the host has one, and otherwise through its general hook
// with trap 1; with the hooks taken away again it is undefined as before.
TEST(LibkepWithHooks, ATrappedCallGoesToTheHostsOwnHookOrThroughItsGeneralOne) {
    struct Seen {
        int generalCalls = 0, trappedCalls = 0, trap = -1;
        bool askedForException = false;
        void* context = nullptr;
        std::string name;
    } seen;
    kepHostInterface hooks{};
    hooks.context = &seen;
    // A hook is a plain function pointer, so the lambda can capture nothing and finds its state
    // through context. For "fails" it returns 1 and leaves the exception slot unfilled.
    hooks.call = [](void* context, int, krArray* plhs[], int, krArray*[], const char* name, int trap,
                    krArray** exception) {
        Seen& s = *static_cast<Seen*>(context);
        ++s.generalCalls;
        s.trap = trap;
        s.askedForException = exception != nullptr;
        s.name = name;
        if (std::string(name) == "fails") return 1;
        plhs[0] = krCreateDoubleScalar(1);
        return 0;
    };
    kepHostInstall(&hooks);
    krArray* out[1] = {nullptr};
    EXPECT_EQ(kepCallKorvelWithTrap(1, out, 0, nullptr, "f"), nullptr);
    EXPECT_EQ(seen.generalCalls, 1);
    EXPECT_EQ(seen.trap, 1);
    EXPECT_TRUE(seen.askedForException);
    EXPECT_EQ(seen.name, "f");
    ASSERT_NE(out[0], nullptr);
    EXPECT_EQ(krGetScalar(out[0]), 1);
    krDestroyArray(out[0]);
    out[0] = nullptr;
    // A failure the hook gave no exception for still answers one.
    krArray* failed = kepCallKorvelWithTrap(1, out, 0, nullptr, "fails");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(field(failed, "identifier"), "KORVEL:kepCallKorvelWithTrap:failed");
    krDestroyArray(failed);

    hooks.callTrapped = [](void* context, int, krArray* plhs[], int, krArray*[], const char* name) -> krArray* {
        Seen& s = *static_cast<Seen*>(context);
        ++s.trappedCalls;
        s.context = context;
        s.name = name;
        plhs[0] = krCreateDoubleScalar(2);
        return nullptr;
    };
    kepHostInstall(&hooks);
    EXPECT_EQ(kepCallKorvelWithTrap(1, out, 0, nullptr, "g"), nullptr);
    EXPECT_EQ(seen.trappedCalls, 1);
    // Still 2, from "f" and "fails": the trapped hook took this call in place of the general one.
    EXPECT_EQ(seen.generalCalls, 2);
    EXPECT_EQ(seen.context, &seen);
    EXPECT_EQ(seen.name, "g");
    ASSERT_NE(out[0], nullptr);
    EXPECT_EQ(krGetScalar(out[0]), 2);
    krDestroyArray(out[0]);
    out[0] = nullptr;

    kepHostInstall(nullptr);
    krArray* undefined = kepCallKorvelWithTrap(1, out, 0, nullptr, "g");
    ASSERT_NE(undefined, nullptr);
    EXPECT_EQ(field(undefined, "identifier"), "KORVEL:UndefinedFunction");
    EXPECT_EQ(seen.trappedCalls, 1);
    EXPECT_EQ(out[0], nullptr);
    krDestroyArray(undefined);
}
