// The launchers as installed: real child processes running archives made by
// the archive writer, through the runtime proxy and the stand-in core.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>

#include "test_support.h"

using korvel::test::ProcessResult;
using korvel::test::runProcess;
using korvel::test::TempDir;
using korvel::test::writeFile;
namespace fs = std::filesystem;

namespace {

// The build also tells us where the staged tree and the tools lie, for runs
// where the test environment does not carry them; a value set there wins.
const bool kLocationsKnown = [] {
    setenv("KORVEL_STAGE", KORVEL_TEST_STAGE, 0);
    setenv("KORVEL_BUILD", KORVEL_TEST_BUILD, 0);
    return true;
}();

class LauncherTest : public ::testing::Test {
protected:
    // Writes the payload and packs it with the archive writer.
    std::string pack(const std::string& payload, const std::vector<std::string>& options = {}) {
        writeFile(dir / "payload.txt", payload);
        const std::string out = (dir / "app.rpkx").string();
        std::vector<std::string> argv = {(korvel::test::buildDir() / "tools" / "rpkxpack").string(), "-o", out,
                                         "--payload", (dir / "payload.txt").string(), "--id", "test-app"};
        argv.insert(argv.end(), options.begin(), options.end());
        const ProcessResult r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return out;
    }
    ProcessResult launch(const std::string& program, const std::vector<std::string>& args,
                         std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {(korvel::test::stageBin() / (program + ".exe")).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Every run gets a cache of its own, and nothing of the caller's
        // settings leaks in unless a case asks for it.
        env.insert(env.begin(), {"KORVEL_COMPONENT_CACHE=" + (dir / "cache").string(), "KORVEL_STANDIN_FAIL",
                                 "RPKX_VERBOSE", "VDPKSNRT_VERBOSE", "KSNROOT", "LANG=C", "LC_ALL", "LANGUAGE"});
        return runProcess(argv, env);
    }
    // An archive whose payload is `head` followed by a hole of `gap` bytes
    // that takes no disk, then the data block.
    fs::path sparseArchive(const std::string& head, std::uint64_t gap, const std::string& name) {
        const std::string packed = korvel::test::readFile(pack(head));
        const std::string block = packed.substr(packed.size() - 8192);
        const fs::path archive = dir / name;
        std::ofstream out(archive, std::ios::binary);
        out << head;
        out.seekp(std::streamoff(head.size() + gap));
        out.write(block.data(), std::streamsize(block.size()));
        EXPECT_TRUE(out.good());
        return archive;
    }
    TempDir dir;
};

TEST_F(LauncherTest, RunsMainWithTheArgumentsAndExitsWithItsResult) {
    const auto archive = pack("args\nerror no line end\nexit 3\n",
                              {"--complete", "All done %s%n", "--start", "Starting"});
    for (const char* program : {"rpkxrun", "rpkxwrun"}) {
        SCOPED_TRACE(program);
        const ProcessResult r = launch(program, {archive, "one", "two words"});
        EXPECT_EQ(r.exitCode, 3);
        // The complete message is printed before main; main sees the archive
        // path and the arguments after it.
        EXPECT_EQ(r.out, "All done %s%n\n" + archive + "\none\ntwo words\n");
        EXPECT_EQ(r.err, "no line end\n");
        EXPECT_TRUE(fs::exists(dir / "cache" / "test-app" / "payload"));
    }
}

TEST_F(LauncherTest, WithoutMessagesNothingComesBeforeMain) {
    const ProcessResult r = launch("rpkxrun", {pack("print from main\n")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "from main\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(LauncherTest, ErrorTextsGetExactlyOneLineEnd) {
    // The core's own message already ends its line; an empty text adds nothing.
    const ProcessResult r = launch("rpkxrun", {pack("error abc\nerror\nbogus\n")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "abc\nUnknown component command: bogus\n");
}

TEST_F(LauncherTest, OpenFiguresDelayTheExitOnlyAfterMainReturnedZero) {
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    ProcessResult r = launch("rpkxrun", {pack("figure 400\nprint shown\n")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "shown\n");
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));

    // A figure that would stay open for minutes does not hold up a failed main.
    t0 = Clock::now();
    r = launch("rpkxrun", {pack("figure 1200000\nexit 2\n")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(300));
}

struct FailureCase {
    const char* step;
    const char* english;   // empty: the launcher adds no message
    const char* japanese;
};

TEST_F(LauncherTest, CoreFailuresGiveTheirMessagesAndMinusOne) {
    const FailureCase cases[] = {
        {"load", "Error: Initialize component data failed.\n",
         "エラー: コンポーネント データの初期化に失敗しました。\n"},
        {"application", "", ""},
        {"instance", "Error: Initialize application failed.\n",
         "エラー: アプリケーションの初期化に失敗しました。\n"},
    };
    const auto archive = pack("print never\n", {"--complete", "never either"});
    for (const auto& c : cases) {
        for (const char* program : {"rpkxrun", "rpkxwrun"}) {
            for (bool japanese : {false, true}) {
                SCOPED_TRACE(std::string(c.step) + " " + program + (japanese ? " ja" : ""));
                std::vector<std::string> env = {std::string("KORVEL_STANDIN_FAIL=") + c.step};
                if (japanese) env.push_back("LANG=ja_JP.UTF-8");
                const ProcessResult r = launch(program, {archive}, env);
                EXPECT_EQ(r.exitCode, 255);
                EXPECT_EQ(r.out, "");
                const std::string expected = japanese ? c.japanese : c.english;
                if (expected.empty()) {
                    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
                } else {
                    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
                }
            }
        }
    }
}

// An archive name that is no regular file (a pipe without a writer, a
// device, a folder, a link loop) is an archive that cannot be loaded, at
// once; timeout(1) ends a launcher that would wait.
TEST_F(LauncherTest, ArchiveNamesThatAreNoRegularFileFailAtOnce) {
    for (const auto& name : korvel::test::hostileNames(dir)) {
        SCOPED_TRACE(name.label);
        const ProcessResult r = runProcess(
            {"/usr/bin/timeout", std::to_string(korvel::test::kHangSeconds), (korvel::test::stageBin() / "rpkxrun.exe").string(), name.path},
            {"KORVEL_COMPONENT_CACHE=" + (dir / "cache").string(), "KORVEL_STANDIN_FAIL", "RPKX_VERBOSE",
             "VDPKSNRT_VERBOSE", "KSNROOT", "LANG=C", "LC_ALL", "LANGUAGE"});
        EXPECT_EQ(r.exitCode, 255) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Cannot load the component archive " + name.path +
                             "\nError: Initialize component data failed.\n");
    }
}

TEST_F(LauncherTest, NoArgumentShowsTheUsage) {
    for (const char* program : {"rpkxrun", "rpkxwrun"}) {
        for (bool japanese : {false, true}) {
            SCOPED_TRACE(std::string(program) + (japanese ? " ja" : ""));
            // With the proxy's trace on, a started runtime would show its loads.
            const ProcessResult r =
                launch(program, {}, {japanese ? "LANG=ja_JP.UTF-8" : "LANG=C", "VDPKSNRT_VERBOSE=1"});
            EXPECT_EQ(r.exitCode, 255);
            EXPECT_EQ(r.out.find("vdpksn.dll"), std::string::npos) << r.out;
            const std::string expected = std::string(program) + "  <rpkx file name> [" +
                                         (japanese ? "オプション引数" : "optional arguments") + "] \n \n";
            EXPECT_EQ(r.err, expected);
        }
    }
}

TEST_F(LauncherTest, VerboseTracesLoadingAndTheDataBlock) {
    const auto archive = pack("print main\n", {"--complete", "fin"});
    const ProcessResult r = launch("rpkxrun", {archive}, {"RPKX_VERBOSE=0"});
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<std::string> inOrder = {"loading " + archive + "\n",
                                              "vdpLoadRpkToComponentData() completes\n",
                                              "RPK_DataBlock:\nData block size = 8192 bytes\n",
                                              "Complete message:fin", "fin\nmain\n"};
    std::size_t at = 0;
    for (const auto& piece : inOrder) {
        const auto found = r.out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\nin:\n" << r.out;
        at = found + piece.size();
    }
}

TEST_F(LauncherTest, TheCompleteMessageCannotDriveTheTerminal) {
    const auto archive = pack("print main\n", {"--complete", "done\x1b]0;title\x07 \x1b[2Jnow"});
    const std::string cmd = "'" + (korvel::test::stageBin() / "rpkxrun.exe").string() + "' '" + archive + "'";
    const ProcessResult r = runProcess({"/usr/bin/script", "-qec", cmd, "/dev/null"},
                                       {"KORVEL_COMPONENT_CACHE=" + (dir / "cache").string(), "RPKX_VERBOSE", "LANG=C"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "done\\x1b]0;title\\x07 \\x1b[2Jnow\r\nmain\r\n");

    // Nor can the archive's file name, which the trace shows.
    const fs::path named = dir / "named\x1b]0;title\x07.rpkx";
    fs::copy_file(pack("print main\n"), named);
    const std::string traced = "'" + (korvel::test::stageBin() / "rpkxrun.exe").string() + "' '" + named.string() + "'";
    const ProcessResult t = runProcess({"/usr/bin/script", "-qec", traced, "/dev/null"},
                                       {"KORVEL_COMPONENT_CACHE=" + (dir / "cache").string(), "RPKX_VERBOSE=1", "LANG=C"});
    EXPECT_EQ(t.exitCode, 0) << t.err;
    EXPECT_EQ(t.out.find_first_of("\x1b\x07"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("loading " + dir.path().string() + "/named\\x1b]0;title\\x07.rpkx\r\n"), std::string::npos)
        << t.out;
}

TEST_F(LauncherTest, AMultiGigabyteSparseArchiveRunsInBoundedMemory) {
    // The payload's commands come first, then 3 GiB that take no disk. The
    // payload is streamed to the cache in chunks and its holes stay holes,
    // so neither the launcher's memory nor the cache grows with the archive.
    const std::string head = "print sparse\nexit 7\n";
    constexpr std::uint64_t kGap = std::uint64_t(3) << 30;
    const fs::path archive = sparseArchive(head, kGap, "sparse.rpkx");
    const ProcessResult r = launch("rpkxrun", {archive.string()});
    EXPECT_EQ(r.exitCode, 7) << r.err;
    EXPECT_EQ(r.out, "sparse\n");
    // Each test is a process of its own: the largest child it waited for
    // is the launcher.
    rusage children{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 256L * 1024) << "peak resident KiB";

    const fs::path extracted = dir / "cache" / "test-app" / "payload";
    struct stat st {};
    ASSERT_EQ(::stat(extracted.c_str(), &st), 0);
    EXPECT_EQ(std::uint64_t(st.st_size), head.size() + kGap);
    EXPECT_LT(std::uint64_t(st.st_blocks) * 512, std::uint64_t(64) << 20) << "bytes on disk";
    std::ifstream in(extracted, std::ios::binary);
    std::string start(head.size(), '\0');
    in.read(start.data(), std::streamsize(start.size()));
    EXPECT_EQ(start, head);
}

TEST_F(LauncherTest, ASparseArchiveWithoutLineEndsEndsWithTheCoresMessageInBoundedMemory) {
    // 3 GiB of hole after the last command read as one line of zeros: the
    // core reads no command past its bound, so main fails with its message
    // instead of gathering the hole in memory.
    const std::string head = "print sparse\n";
    const fs::path archive = sparseArchive(head, std::uint64_t(3) << 30, "endless.rpkx");
    const ProcessResult r = launch("rpkxrun", {archive.string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "sparse\n");
    EXPECT_EQ(r.err, "A component command is longer than 1048576 bytes\n");
    rusage children{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 256L * 1024) << "peak resident KiB";
}

}  // namespace
