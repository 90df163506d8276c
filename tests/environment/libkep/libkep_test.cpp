#include <gtest/gtest.h>

#include "libkep.h"
#include "libkr_host.h"

namespace {

std::pair<std::string, std::string> raised(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const korvel::kr::Error& e) {
        return {e.identifier(), e.message()};
    }
    return {"none", ""};
}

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
    kepSetTrapFlag(1);
    EXPECT_NE(kepCallKorvel(1, out, 0, nullptr, "f"), 0);
    kepSetTrapFlag(0);
    krArray* ex = kepCallKorvelWithTrap(1, out, 0, nullptr, "f");
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(field(ex, "identifier"), "KORVEL:UndefinedFunction");
    EXPECT_EQ(field(ex, "message"), "Undefined function or variable 'f'.");
    EXPECT_EQ(out[0], nullptr);
    krDestroyArray(ex);
}
