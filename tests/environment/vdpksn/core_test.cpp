// The runtime core stand-in's own behaviour: the re-entrant runtime mutex
// with its per-thread depth, path macros, output streams and handlers,
// runtime messages, and the cache folder a component is extracted to.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "entries/vdpksn.h"
#include "component_archive.h"
#include "test_support.h"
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
    // A name of any length comes whole, the rest of the message after it.
    const std::string longName(5000, 'n');
    g_seen.clear();
    vdpPrintErrorMsg(0x3C0007, longName.c_str());
    EXPECT_TRUE(g_seen == "The function \"" + longName +
                              "\" cannot be evaluated: the runtime is not in standalone mode.\n")
        << g_seen.size() << " bytes";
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

namespace fs = std::filesystem;

using korvel::test::archiveBytes;

int32_t ignoreText(const char*) { return 0; }

// A sticky folder anyone may use, holding an archive anyone may read: where
// components start for users other than the test's.
struct SharedArchive {
    korvel::test::TempDir folder;
    fs::path archive = folder / "a.rpkx";
    SharedArchive() {
        fs::permissions(folder.path(), fs::perms::all | fs::perms::sticky_bit);
        korvel::test::writeFile(archive, archiveBytes("print started\n", "app-1"));
        fs::permissions(archive, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
};

// In a child: acts as `user` with that home and temporary folder, and no
// setting that names the cache folder.
bool becomeUser(unsigned user, const std::string& home, const fs::path& temporary) {
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) return false;
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", temporary.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("KORVEL_COMPONENT_CACHE");
    return true;
}

// A component starts for an account whose home does not exist, as service
// managers give one, and for one whose home is a folder others may write
// to: it is extracted to the user's private folder in the temporary folder,
// never into a folder another user made.
TEST(ComponentCache, ComponentStartsWhenTheHomeCannotHoldTheCache) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as two other users takes root";
    const unsigned user = 47119, other = 65534;
    const SharedArchive setup;
    const korvel::test::TempDir& t = setup.folder;
    const fs::path& archive = setup.archive;
    const fs::path shared = t / "shared", othersCache = shared / ".cache" / "korvel" / "ksncache";
    fs::create_directories(othersCache);
    for (const fs::path& folder : {shared, shared / ".cache", shared / ".cache" / "korvel", othersCache}) {
        ASSERT_EQ(chown(folder.c_str(), other, other), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    }
    const fs::path fallback = t / ("korvel-ksncache-" + std::to_string(user));
    for (const std::string& home : {std::string("/nonexistent"), shared.string()}) {
        const auto r = korvel::test::runInChild([&] {
            if (!becomeUser(user, home, t.path())) return 3;
            if (!vdpInitializeApplication(0, 0)) return 4;
            vdpInstanceHandle instance = nullptr;
            if (!vdpInitializeComponentInstanceNonEmbedded(&instance, archive.c_str(), 0, &ignoreText, &ignoreText)) {
                return 5;
            }
            std::printf("[%s]", vdpGetInstancePath(instance));
            vdpTerminateInstance(&instance);
            vdpTerminateApplication();
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << home << r.out << r.err;
        EXPECT_EQ(r.out, "[" + (fallback / "app-1").string() + "]") << home;
        EXPECT_TRUE(fs::exists(fallback / "app-1" / "payload")) << home;
    }
    EXPECT_TRUE(fs::is_empty(othersCache));
}

// A component that finds no safe cache folder says which folders it passed
// over and why; one that starts in a later folder says why the earlier
// were passed over, once in a process.
TEST(ComponentCache, RefusedFoldersAreNamedWithTheirReasons) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as two other users takes root";
    const unsigned user = 47119, other = 65534;
    const SharedArchive setup;
    const korvel::test::TempDir& t = setup.folder;
    const fs::path& archive = setup.archive;
    const fs::path shared = t / "shared", taken = t / "taken";
    for (const fs::path& folder : {shared, taken}) {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    }
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    // Another user made the private folder's name first.
    const fs::path othersFolder = taken / ("korvel-ksncache-" + std::to_string(user));
    fs::create_directory(othersFolder);
    ASSERT_EQ(chown(othersFolder.c_str(), other, other), 0);
    const auto start = [&](const std::string& home, const fs::path& temporary, int times) {
        return korvel::test::runInChild([&] {
            if (!becomeUser(user, home, temporary)) return 3;
            if (!vdpInitializeApplication(0, 0)) return 4;
            g_seen.clear();
            int started = 0;
            for (int i = 0; i < times; ++i) {
                vdpInstanceHandle instance = nullptr;
                if (vdpInitializeComponentInstanceNonEmbedded(&instance, archive.c_str(), 0, &recordingHandler,
                                                              &ignoreText)) {
                    ++started;
                    vdpTerminateInstance(&instance);
                }
            }
            vdpTerminateApplication();
            std::printf("%d started\n%s", started, g_seen.c_str());
            return 0;
        });
    };
    const std::string passedOver = "The component cache folder ";
    auto r = start("/nonexistent", taken, 1);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "0 started\n"
                     "Cannot extract the component: no component cache folder is safe to use\n" +
                         passedOver + "/nonexistent/.cache/korvel/ksncache is not used: /nonexistent does not exist\n" +
                         passedOver + othersFolder.string() + " is not used: it belongs to another user (uid 65534)\n");
    r = start(shared.string(), t.path(), 2);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "2 started\n" + passedOver + (shared / ".cache" / "korvel" / "ksncache").string() +
                         " is not used: " + shared.string() + " is writable by others\n");
    EXPECT_TRUE(fs::is_empty(othersFolder));
    EXPECT_FALSE(fs::exists(shared / ".cache"));
}

}  // namespace
