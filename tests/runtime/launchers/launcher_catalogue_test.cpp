// The launcher's message catalogue, in-process: built here as rpkxwrun
// (facility 0x8E), the one whose ids differ from the console launcher's.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "launcher.h"
#include "libbk.h"

namespace {

std::string message(int32_t id) {
    const char* text = bk_get_message(bkGetMessageContext(id), id);
    return text ? text : "<null>";
}

TEST(LauncherCatalogue, MessagesAreRegisteredUnderTheLaunchersFacility) {
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    unsetenv("RPKX_VERBOSE");

    // No archive argument: the usage is raised and the runtime is not started.
    const char* argv[] = {"rpkxwrun", nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(launcher_main(1, argv), -1);
    EXPECT_EQ(launcher_main(0, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rpkxwrun  <rpkx file name> [optional arguments] \n \n"
              "rpkxwrun  <rpkx file name> [optional arguments] \n \n");

    const struct {
        int32_t id;
        const char* text;
    } table[] = {
        {0x8E0001, "rpkxwrun  <rpkx file name> [optional arguments] \n \n"},
        {0x8E0002, "Error: Initialize application failed.\n"},
        {0x8E0003, "Error: Initialize component data failed.\n"},
    };
    for (const auto& m : table) EXPECT_EQ(message(m.id), m.text) << std::hex << m.id;
    EXPECT_EQ(message(0x8D0001), "");  // the console launcher's ids are not ours

    // The record's functions take the table out and put it back.
    EXPECT_EQ(launcher_remove_messages(), 0);
    EXPECT_EQ(message(0x8E0002), "");
    EXPECT_EQ(launcher_add_messages(), 0);
    EXPECT_EQ(message(0x8E0002), "Error: Initialize application failed.\n");
}

}  // namespace
