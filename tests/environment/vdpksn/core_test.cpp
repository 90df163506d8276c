// The runtime core stand-in's own behaviour: the re-entrant runtime mutex
// with its per-thread depth, path macros, output streams and handlers, and
// runtime messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "entries/vdpksn.h"
#include "vdpksn_state.h"

namespace {

namespace st = korvel::vdpksn::state;
using ::testing::ElementsAre;

TEST(RuntimeMutex, ReentrantPerThreadAndExclusiveAcrossThreads) {
    // Usable before the runtime is initialised.
    EXPECT_EQ(vdpAcquireMutex(), 1);
    EXPECT_EQ(vdpAcquireMutex(), 2);
    std::atomic<bool> entered{false};
    std::promise<int> otherDepth;
    std::thread other([&] {
        EXPECT_EQ(st::mutexDepth(), 0);
        vdpAcquireMutex();
        entered = true;
        otherDepth.set_value(st::mutexDepth());
        vdpReleaseMutex();
    });
    EXPECT_EQ(vdpReleaseMutex(), 1);
    EXPECT_FALSE(entered.load());  // still held once by this thread
    EXPECT_EQ(vdpReleaseMutex(), 0);
    EXPECT_EQ(otherDepth.get_future().get(), 1);
    other.join();
    // A release without a hold changes nothing.
    EXPECT_EQ(vdpReleaseMutex(), -1);
    EXPECT_EQ(st::mutexDepth(), 0);
}

TEST(PathMacros, RegisteredAgainKeepsItsPlaceAndReadsBack) {
    vdpAddCanonicalPathMacro("$A", "/one/");
    vdpAddCanonicalPathMacro("$B", "");
    vdpAddCanonicalPathMacro("$A", "/two/");
    vdpAddCanonicalPathMacro(nullptr, "/ignored/");
    EXPECT_STREQ(vdpGetPathMacro("$A"), "/two/");
    EXPECT_STREQ(vdpGetPathMacro("$B"), "");
    EXPECT_EQ(vdpGetPathMacro("$C"), nullptr);
    EXPECT_EQ(vdpGetPathMacro(nullptr), nullptr);
    vdpRemovePathMacro("$A");
    EXPECT_EQ(vdpGetPathMacro("$A"), nullptr);
}

TEST(Output, WriteGivesTheBytesToTheStream) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vdpWrite(1, "abc%sdef", 5), 5);
    EXPECT_EQ(vdpWrite(1, nullptr, 3), 0);
    EXPECT_EQ(vdpWrite(1, "x", -1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "abc%s");
    EXPECT_EQ(vdpWrite(7, "x", 1), -1);
}

std::string g_seen;
int32_t recordingHandler(const char* text) {
    g_seen += text;
    return 99;
}

TEST(Output, MessagesGoThroughTheErrorHandlerWithTheirInsertAsText) {
    vdpSetErrorHandler(&recordingHandler);
    g_seen.clear();
    EXPECT_EQ(vdpPrintErrorMsg(0x3C0007, "f%s%n"), 99);
    EXPECT_EQ(vdpPrintErrorMsg(0x3C0007, static_cast<const char*>(nullptr)), 99);
    EXPECT_EQ(vdpPrintErrorMsg(0x12), 99);
    EXPECT_EQ(g_seen,
              "The function \"f%s%n\" cannot be evaluated: the runtime is not in standalone mode.\n"
              "The function \"\" cannot be evaluated: the runtime is not in standalone mode.\n"
              "Runtime message 0x12.\n");
    vdpSetDefaultPrintHandlers();
    EXPECT_NE(vdpGetDefaultErrorHandler().handler, &recordingHandler);
    EXPECT_EQ(vdpMakeOutputHandler(&recordingHandler).handler, &recordingHandler);
}

TEST(Initialisation, AnswersAsSetAndRecords) {
    st::clearEvents();
    st::setInitializeResult(false);
    EXPECT_FALSE(vdpksnInitialize());
    EXPECT_FALSE(vdpIsKSNInitialized());
    st::setInitializeResult(true);
    EXPECT_TRUE(vdpksnInitialize());
    EXPECT_TRUE(vdpIsKSNInitialized());
    EXPECT_THAT(st::events(), ElementsAre("initialize refused depth=0", "initialize depth=0"));
}

int32_t runTwice(int32_t argc, const char** argv) { return argc * 2 + (argv && argv[0] ? 1 : 0); }

TEST(RunMain, CallsTheRunFunctionWithTheSameArguments) {
    const char* argv[] = {"prog", nullptr};
    EXPECT_EQ(vdpRunMain(&runTwice, 1, argv), 3);
    EXPECT_EQ(vdpRunMain(nullptr, 1, argv), -1);
}

TEST(SeparatePathName, FolderPartCutToTheBuffer) {
    char buf[8];
    separatePathName("/ab/cd/e.rpkx", buf, sizeof buf);
    EXPECT_STREQ(buf, "/ab/cd/");
    separatePathName("/abcdefghij/x", buf, sizeof buf);
    EXPECT_STREQ(buf, "/abcdef");
    separatePathName("plain", buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}

}  // namespace
