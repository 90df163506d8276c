// The runtime core's component path as the launchers drive it, called
// directly: archive loading, extraction to the cache, main running the
// payload, figures, and the failures the stand-in can be told to make.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entries/vdpksn.h"
#include "component_archive.h"
#include "test_support.h"

using korvel::test::TempDir;
using korvel::test::writeFile;
namespace fs = std::filesystem;

namespace {

using korvel::test::archiveBytes;

std::string printed, errors;
int32_t capturePrint(const char* text) {
    printed += text;
    return 0;
}
int32_t captureError(const char* text) {
    errors += text;
    return 0;
}


class CoreComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        printed.clear();
        errors.clear();
        setenv("KORVEL_COMPONENT_CACHE", (dir / "cache").c_str(), 1);
        unsetenv("KORVEL_STANDIN_FAIL");
        unsetenv("KORVEL_SHIELD");
    }
    void TearDown() override {
        unsetenv("KORVEL_COMPONENT_CACHE");
        unsetenv("KORVEL_STANDIN_FAIL");
        unsetenv("KORVEL_SHIELD");
        vdpKillAllFigures();
    }
    std::string archive(const std::string& payload, const std::string& id = "app-1") {
        const auto p = (dir / "a.rpkx").string();
        writeFile(p, archiveBytes(payload, id));
        return p;
    }
    // Loads, starts and runs the archive's main with the arguments the way
    // the launcher does; answers main's result, or -100 when a step failed.
    // beforeMain runs once the payload is extracted, before main reads it.
    int32_t run(const std::string& path, std::vector<const char*> args = {},
                const std::function<void()>& beforeMain = {}) {
        ComponentData* data = vdpLoadRpkToComponentData(path.c_str(), captureError, capturePrint);
        if (!data) return -100;
        const std::string text = data->mainText;
        if (!vdpInitializeApplication(data->applicationArg1, data->applicationArg2)) {
            vdpDestroyComponentData(data);
            return -100;
        }
        vdpInstanceHandle inst = nullptr;
        const bool ok = vdpInitializeComponentInstanceRpkFileToCache(&inst, data, 1, 0, 0, captureError,
                                                                      capturePrint, path.c_str());
        const int32_t value = data->mainValue;
        vdpDestroyComponentData(data);
        if (!ok) return -100;
        std::vector<const char*> argv = {"launcher", path.c_str()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        if (beforeMain) beforeMain();
        const int32_t n = vdpSetCmdLineUserData(vdpGetID(inst), int32_t(argv.size() - 1), argv.data());
        const int32_t r = vdpMain(inst, n - 1, argv.data() + 1, text.c_str(), value);
        EXPECT_TRUE(vdpTerminateInstance(&inst));
        EXPECT_EQ(inst, nullptr);
        vdpTerminateApplication();
        return r;
    }
    TempDir dir;
};

TEST_F(CoreComponentTest, MainRunsTheExtractedPayload) {
    const auto path = archive("# a comment\nprint hello %s %n\n\nerror bad news\r\nargs\nexit 3\nprint never\n");
    EXPECT_EQ(run(path, {"one", "two words"}), 3);
    EXPECT_EQ(printed, "hello %s %n\n" + path + "\none\ntwo words\n");
    EXPECT_EQ(errors, "bad news");
    EXPECT_EQ(korvel::test::readFile(dir / "cache" / "app-1" / "payload"),
              "# a comment\nprint hello %s %n\n\nerror bad news\r\nargs\nexit 3\nprint never\n");
}

TEST_F(CoreComponentTest, PayloadEndGivesZeroAndBadCommandsFail) {
    EXPECT_EQ(run(archive("print a\n")), 0);
    EXPECT_EQ(run(archive("")), 0);
    for (const char* bad : {"frobnicate\n", "exit three\n", "exit 99999999999\n", "figure\n"}) {
        SCOPED_TRACE(bad);
        errors.clear();
        EXPECT_EQ(run(archive(bad)), 1);
        EXPECT_NE(errors.find("Unknown component command"), std::string::npos);
    }
}

// The extracted payload lies in the cache, where anyone who may write there
// can put something else in its place before main reads it: only a regular
// file is read, and a pipe, a device, a folder or a link loop ends main
// with the core's own message at once. Each run is a child with a time
// limit, so a main that waits fails instead of hanging the test.
TEST_F(CoreComponentTest, APayloadReplacedByNoRegularFileEndsMainAtOnce) {
    const auto names = korvel::test::hostileNames(dir);
    const auto path = archive("print never\n");
    for (const auto& name : names) {
        SCOPED_TRACE(name.label);
        const auto r = korvel::test::runInChild(
            [&] {
                const fs::path payload = dir / "cache" / "app-1" / "payload";
                const int32_t result = run(path, {}, [&] {
                    fs::remove(payload);
                    fs::create_symlink(name.path, payload);
                });
                std::fputs(errors.c_str(), stderr);
                return result == 1 && printed.empty() ? 0 : 2;
            });
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("Cannot read the component from the cache"), std::string::npos) << r.err;
    }
}

// A command line is bounded: a payload line without end is not gathered
// whole, and main ends with the core's message.
TEST_F(CoreComponentTest, AnOverlongCommandLineEndsMain) {
    const std::string longLine(std::size_t(2) << 20, 'x');
    EXPECT_EQ(run(archive("print first\n" + longLine)), 1);
    EXPECT_EQ(printed, "first\n");
    EXPECT_EQ(errors, "A component command is longer than 1048576 bytes\n");
    // A long line within the bound is still a command.
    printed.clear();
    errors.clear();
    const std::string text(std::size_t(1) << 19, 'y');
    EXPECT_EQ(run(archive("print " + text + "\nexit 4")), 4);
    EXPECT_EQ(printed, text + "\n");
}

// The payload is extracted under a fresh name made exclusively: a link put
// in the instance folder beforehand, under the name an earlier extraction
// used or under the payload's own name, never leads the extraction to
// another file, and an extraction that fails half-way leaves the payload
// that was there and nothing else. Each case runs in a child of its own;
// the shared folder's case acts as a user of its own.
TEST_F(CoreComponentTest, ExtractionNeverWritesThroughALinkAndFailsWithoutATrace) {
    const std::string payload = "print extracted\n#" + std::string(std::size_t(64) << 10, 'p') + "\n";
    const auto path = archive(payload);
    const fs::path folder = dir / "chosen";
    // A file of the user's in a folder of the user's, which a link followed
    // could have replaced.
    const fs::path victim = dir / "own" / "victim";
    fs::create_directories(victim.parent_path());
    const unsigned user = 47119, other = 47120;
    enum class Planted { earlierPartName, payloadName, othersLinkInSharedFolder, fileSizeLimit };
    struct Case {
        Planted planted;
        bool made;
        std::vector<std::string> left;  // what the folder holds afterwards
    };
    const Case cases[] = {
        {Planted::earlierPartName, true, {}},  // the payload and the planted link
        {Planted::payloadName, true, {"payload"}},
        {Planted::othersLinkInSharedFolder, false, {"payload"}},
        {Planted::fileSizeLimit, false, {"payload"}},
    };
    for (const Case& c : cases) {
        const int at = static_cast<int>(c.planted);
        SCOPED_TRACE(at);
        if (c.planted == Planted::othersLinkInSharedFolder && geteuid() != 0) continue;  // takes root
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeFile(victim, "the user's own file\n");
        if (c.planted == Planted::othersLinkInSharedFolder) {
            ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
            ASSERT_EQ(chown(victim.parent_path().c_str(), user, user), 0);
            ASSERT_EQ(chown(victim.c_str(), user, user), 0);
            ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
            fs::create_symlink(victim, folder / "payload");
            ASSERT_EQ(lchown((folder / "payload").c_str(), other, other), 0);
        }
        const auto r = korvel::test::runInChild(
            [&] {
                // The name an extraction by this process used to take.
                if (c.planted == Planted::earlierPartName) {
                    fs::create_symlink(victim, folder / ("payload." + std::to_string(getpid()) + ".part"));
                } else if (c.planted == Planted::payloadName) {
                    fs::create_symlink(victim, folder / "payload");
                } else if (c.planted == Planted::othersLinkInSharedFolder) {
                    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) return 3;
                } else {
                    writeFile(folder / "payload", "print earlier\n");
                    signal(SIGXFSZ, SIG_IGN);
                    const rlimit small{4096, 4096};
                    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
                }
                if (!vdpInitializeApplication(0, 0)) return 4;
                ComponentData* data = vdpLoadRpkToComponentData(path.c_str(), captureError, capturePrint);
                if (!data) return 5;
                vdpInstanceHandle inst = nullptr;
                const bool made = vdpInitializeComponentInstancePreExtractedToCache(&inst, data, folder.c_str(),
                                                                                    captureError, capturePrint);
                vdpDestroyComponentData(data);
                std::printf("%s", made ? "made" : "refused");
                std::fputs(errors.c_str(), stderr);
                if (made) vdpTerminateInstance(&inst);
                vdpTerminateApplication();
                return 0;
            });
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(korvel::test::readFile(victim) == "the user's own file\n") << "the link was followed";
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        if (c.planted == Planted::earlierPartName) {
            // The planted name holds the child's number.
            ASSERT_EQ(left.size(), 2u);
            EXPECT_EQ(left[0], "payload");
            EXPECT_TRUE(fs::is_symlink(folder / left[1])) << left[1];
        } else {
            EXPECT_EQ(left, c.left);
        }
        EXPECT_EQ(r.out, c.made ? "made" : "refused");
        if (c.made) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "payload")));
            EXPECT_TRUE(korvel::test::readFile(folder / "payload") == payload);
        } else {
            EXPECT_NE(r.err.find("Cannot extract the component to " + folder.string()), std::string::npos) << r.err;
        }
        if (c.planted == Planted::othersLinkInSharedFolder) {
            EXPECT_TRUE(fs::is_symlink(folder / "payload"));
        }
        if (c.planted == Planted::fileSizeLimit) {
            EXPECT_EQ(korvel::test::readFile(folder / "payload"), "print earlier\n");
        }
    }
}

TEST_F(CoreComponentTest, IdentifiersThatAreNotPlainFolderNamesAreRefused) {
    for (const char* id : {"", "..", ".", "../escape", "a/b", "x\\y", "sp ace"}) {
        SCOPED_TRACE(id);
        errors.clear();
        EXPECT_EQ(vdpLoadRpkToComponentData(archive("print x\n", id).c_str(), captureError, capturePrint), nullptr);
        EXPECT_FALSE(errors.empty());
    }
    EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST_F(CoreComponentTest, MalformedOrMissingArchivesAreNotLoaded) {
    writeFile(dir / "short.rpkx", "abc");
    std::string lying = archiveBytes("print x\n", "id");
    lying[lying.size() - 3] = 0x7f;  // length far beyond the file
    writeFile(dir / "lying.rpkx", lying);
    for (const fs::path& p : {dir / "missing.rpkx", dir / "short.rpkx", dir / "lying.rpkx", dir.path()}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(vdpLoadRpkToComponentData(p.c_str(), captureError, capturePrint), nullptr);
    }
    EXPECT_EQ(vdpLoadRpkToComponentData(nullptr, captureError, capturePrint), nullptr);
}

TEST_F(CoreComponentTest, FailuresCanBeSwitchedOn) {
    const auto path = archive("print x\n");
    for (const char* step : {"load", "application", "instance"}) {
        SCOPED_TRACE(step);
        setenv("KORVEL_STANDIN_FAIL", step, 1);
        printed.clear();
        EXPECT_EQ(run(path), -100);
        EXPECT_EQ(printed, "");
    }
    // A cache that cannot hold the extraction fails the instance too.
    unsetenv("KORVEL_STANDIN_FAIL");
    writeFile(dir / "not-a-folder", "");
    setenv("KORVEL_COMPONENT_CACHE", (dir / "not-a-folder").c_str(), 1);
    errors.clear();
    EXPECT_EQ(run(path), -100);
    EXPECT_NE(errors.find("Cannot extract the component"), std::string::npos) << errors;
}

TEST_F(CoreComponentTest, InfoAndTheOtherInstanceFormsReadTheSameArchive) {
    const auto path = archive("print from the archive\n", "info-7");
    vdpComponentInfo* info = vdpGetComponentInfo(path.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "a");
    EXPECT_STREQ(info->identifier, "info-7");
    EXPECT_EQ(info->runtimeMajor, 7);
    EXPECT_EQ(info->runtimeMinor, 13);
    vdpFreeComponentInfo(info);
    EXPECT_EQ(vdpGetComponentInfo((dir / "missing.rpkx").c_str()), nullptr);

    ASSERT_TRUE(vdpInitializeApplication(0, 0));
    ComponentData* data = vdpLoadRpkToComponentData(path.c_str(), captureError, capturePrint);
    ASSERT_NE(data, nullptr);
    const fs::path chosen = dir / "chosen";
    vdpInstanceHandle a = nullptr, b = nullptr;
    ASSERT_TRUE(vdpInitializeComponentInstancePreExtractedToCache(&a, data, chosen.c_str(), captureError,
                                                                  capturePrint));
    vdpDestroyComponentData(data);
    EXPECT_EQ(fs::path(vdpGetInstancePath(a)), chosen);
    ASSERT_TRUE(vdpInitializeComponentInstanceNonEmbedded(&b, path.c_str(), 0, captureError, capturePrint));
    EXPECT_EQ(fs::path(vdpGetInstancePath(b)), dir / "cache" / "info-7");
    EXPECT_NE(vdpGetID(a), vdpGetID(b));
    EXPECT_EQ(vdpMain(a, 0, nullptr, "", 0), 0);
    EXPECT_EQ(vdpMain(b, 0, nullptr, "", 0), 0);
    EXPECT_EQ(printed, "from the archive\nfrom the archive\n");
    EXPECT_TRUE(vdpTerminateInstance(&a));
    EXPECT_TRUE(vdpTerminateInstance(&b));
    EXPECT_FALSE(vdpTerminateInstance(&b));  // already ended
    EXPECT_EQ(vdpMain(a, 0, nullptr, "", 0), -1);
    vdpTerminateApplication();
}

TEST_F(CoreComponentTest, FiguresKeepTheWaitGoingUntilTheyClose) {
    using Clock = std::chrono::steady_clock;
    EXPECT_EQ(run(archive("figure 300\nfigure 100\n")), 0);
    auto t0 = Clock::now();
    vdpWaitForFiguresToDie(nullptr);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));

    // Closing every figure ends the wait at once.
    EXPECT_EQ(run(archive("figure 600000\n")), 0);
    vdpKillAllFigures();
    t0 = Clock::now();
    vdpWaitForFiguresToDie(nullptr);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(300));
}

TEST_F(CoreComponentTest, ShieldReportsTheValueAndWhetherItsBaseIsReserved) {
    const std::size_t page = 65536;
    void* noAccess = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(noAccess, MAP_FAILED);
    static int readable = 0;
    const auto addr = [](const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); };
    struct Case {
        const char* value;  // null: unset
        std::string expected;
    };
    const std::string reservedValue = "2," + addr(noAccess);
    const std::string readableValue = "2," + addr(&readable);
    const Case cases[] = {
        {nullptr, "KORVEL_SHIELD=none\nreserved=no\n"},
        {reservedValue.c_str(), "KORVEL_SHIELD=" + reservedValue + "\nreserved=yes\n"},
        {readableValue.c_str(), "KORVEL_SHIELD=" + readableValue + "\nreserved=no\n"},
        {"0,0", "KORVEL_SHIELD=0,0\nreserved=no\n"},
        {"garbage", "KORVEL_SHIELD=garbage\nreserved=no\n"},
    };
    const auto path = archive("shield\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.value) setenv("KORVEL_SHIELD", c.value, 1); else unsetenv("KORVEL_SHIELD");
        printed.clear();
        EXPECT_EQ(run(path), 0);
        EXPECT_EQ(printed, c.expected);
    }
    munmap(noAccess, page);
}

}  // namespace
