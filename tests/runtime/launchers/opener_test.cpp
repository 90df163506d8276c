// The archive starter: its path helpers and runtime search in-process, and
// the program itself against installations laid out in temporary folders
// (the recorder stands in for the launchers and for another installation's
// starter).
#include "opener.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shield_fixtures.h"

using namespace korvel::launchers;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

const std::string kOpener = RPKX_OPENER_EXE;

TEST(JoinPath, Table) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"/a/", "/b"}, "/a/b"},
        {{"/a", "b"}, "/a/b"},
        {{" /a ", "b"}, "/a/b"},
        {{"/a", "/b"}, "/a/b"},
        {{"/a/", "b"}, "/a/b"},
        {{"", "b"}, "b"},
        {{"", "/b"}, "b"},
        {{"/a", ""}, "/a/"},
        {{"/a", "..", ".."}, "/a/../.."},
        {{"/a//x", "b//c"}, "/a//x/b//c"},  // separators inside a part stay
        {{"/a", "../../runtime", "win32", "lib.dll"}, "/a/../../runtime/win32/lib.dll"},
        {{"/only"}, "/only"},
    };
    for (const auto& [parts, joined] : cases) EXPECT_EQ(join_path(parts), joined) << joined;
}

TEST(FolderOf, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"/x/y.exe", "/x"}, {"y.exe", "."}, {"/y.exe", "/"}, {"a/b/c", "a/b"}, {"a\\b", "."},
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(folder_of(path), folder) << path;
}

TEST(BuildLibraryName, OnlyDigitsBecomeAName) {
    EXPECT_EQ(build_library_name("7", "13"), "vdpksnrt713.dll");
    EXPECT_EQ(build_library_name("", ""), "vdpksnrt.dll");  // an unreadable block
    for (auto [major, minor] : {std::pair<const char*, const char*>{"../x", "13"}, {"7", "1/"}, {"7 ", "13"}, {"7", "1a"}})
        EXPECT_FALSE(build_library_name(major, minor)) << major << "." << minor;
}

TEST(MakePathEntry, FoldersInFrontOfPath) {
    ::setenv("PATH", "/usr/bin", 1);
    EXPECT_EQ(make_path_entry("/r"), "PATH=/r/runtime/win32:/r/bin/win32:/r/bin:/usr/bin");
    // Unset or empty, PATH adds no empty entry (the current folder) at the end.
    ::unsetenv("PATH");
    EXPECT_EQ(make_path_entry("/r/"), "PATH=/r/runtime/win32:/r/bin/win32:/r/bin");
    ::setenv("PATH", "", 1);
    EXPECT_EQ(make_path_entry("/r"), "PATH=/r/runtime/win32:/r/bin/win32:/r/bin");
}

TEST(FolderHasMatch, BothTextsInOneName) {
    TempDir dir;
    writeFile(dir / "vdpksnrt712.dll", "");
    writeFile(dir / "other.dll", "");
    EXPECT_TRUE(folder_has_match(dir.path().string(), "vdpksnrt", ".dll"));
    EXPECT_FALSE(folder_has_match(dir.path().string(), "vdpksnrt", ".so"));
    EXPECT_FALSE(folder_has_match((dir / "none").string(), "v", "d"));
    std::vector<std::string> names;
    ASSERT_TRUE(list_folder(dir.path().string(), names));
    EXPECT_EQ(names.size(), 4u);  // ".", ".." and the two files
}

class FindRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        makeInstall(own_);
        makeInstall(other_);
        writeFile(other_ / "runtime" / "win32" / "vdpksnrt712.dll", "");
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::unsetenv("KORVEL_REGISTRY_FILE");
    }
    std::optional<std::string> find(const std::string& lib = "vdpksnrt712.dll") {
        std::string found;
        if (!find_runtime(own_.string(), lib, &found)) return std::nullopt;
        return found;
    }
    TempDir dir_;
    fs::path own_ = dir_ / "A";
    fs::path other_ = dir_ / "B";
};

TEST_F(FindRuntime, StepsInOrder) {
    EXPECT_FALSE(find());
    // Through PATH (several separators in a row are harmless).
    const std::string otherRuntime = (other_ / "runtime" / "win32").string();
    ::setenv("PATH", ("/usr/bin::" + otherRuntime + ":").c_str(), 1);
    EXPECT_EQ(find(), otherRuntime);
    // The own runtime folder comes first.
    writeFile(own_ / "runtime" / "win32" / "vdpksnrt712.dll", "");
    EXPECT_EQ(find(), (own_ / "runtime" / "win32").string());
}

TEST_F(FindRuntime, EmptyAndRelativePathEntriesAreSkipped) {
    // A library planted in the current folder must not be found through an
    // empty or a relative PATH entry.
    TempDir planted;
    writeFile(planted / "vdpksnrt712.dll", "");
    fs::create_directories(planted / "sub");
    writeFile(planted / "sub" / "vdpksnrt712.dll", "");
    const fs::path before = fs::current_path();
    fs::current_path(planted.path());
    for (const char* path : {"/usr/bin:", ":/usr/bin", "sub", ".", "./sub", ""}) {
        ::setenv("PATH", path, 1);
        EXPECT_FALSE(find()) << "PATH=" << path;
    }
    fs::current_path(before);
}

TEST_F(FindRuntime, RegistryAssociation) {
    writeFile(dir_ / "reg.txt",
              "[HKEY_CLASSES_ROOT\\.rpkx]\n@=\"KorvelArchive\"\n"
              "[HKEY_CLASSES_ROOT\\KorvelArchive\\shell\\open\\command]\n@=\"" +
                  (other_ / "bin" / "win32" / "rpkx_opener.exe").string() + " %1\"\n");
    ::setenv("KORVEL_REGISTRY_FILE", (dir_ / "reg.txt").c_str(), 1);
    EXPECT_EQ(find(), (other_ / "bin" / "win32").string() + "/../../runtime/win32");

    // An open command that starts with a quote keeps it, and leads nowhere.
    writeFile(dir_ / "reg.txt",
              "[HKEY_CLASSES_ROOT\\.rpkx]\n@=\"KorvelArchive\"\n"
              "[HKEY_CLASSES_ROOT\\KorvelArchive\\shell\\open\\command]\n@=\"\\\"" +
                  (other_ / "bin" / "win32" / "rpkx_opener.exe").string() + "\\\" \\\"%1\\\"\"\n");
    EXPECT_FALSE(find());
}

TEST_F(FindRuntime, AnyOwnProxyLibraryLast) {
    writeFile(own_ / "runtime" / "win32" / "vdpksnrt713.dll", "");
    EXPECT_EQ(find("vdpksnrt799.dll"), (own_ / "runtime" / "win32").string());
}

TEST_F(FindRuntime, TraceLines) {
    ::setenv("RPKX_VERBOSE", "0", 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(find());
    const std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("RPKX_VERBOSE");
    EXPECT_EQ(out, "1. search " + (own_ / "runtime" / "win32" / "vdpksnrt712.dll").string() +
                       "\n2. search /usr/bin:/bin\n"
                       "3. Try to find vdpksnrt712.dll in registry and preference settings\n"
                       "Can't locate library:vdpksnrt712.dll\n");
}

// --------------------------------------------------------------- the program

class Opener : public ::testing::Test {
protected:
    void SetUp() override {
        makeInstall(a_);
        installProgram(kOpener, a_ / "bin" / "win32" / "rpkx_opener.exe");
        installProgram(kRecorder, a_ / "bin" / "win32" / "rpkxrun.exe");
        installProgram(kRecorder, a_ / "bin" / "win32" / "rpkxwrun.exe");
        makeInstall(b_);
        installProgram(kRecorder, b_ / "bin" / "win32" / "rpkx_opener.exe");
        writeFile(b_ / "runtime" / "win32" / "vdpksnrt712.dll", "");
        writeArchive(archive713_, "7", "13", "Hello from 7.13", "Done");
        writeArchive(archive712_, "7", "12");
    }
    std::string opener() const { return (a_ / "bin" / "win32" / "rpkx_opener.exe").string(); }
    // Changes apply in order: the clean slate first, then the test's own.
    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e{"KORVEL_REGISTRY_FILE", "RPKX_VERSION_SEARCH_DISABLE", "RPKX_VERBOSE",
                                   "KORVEL_SHIELD", "LANG", "STARTER_RECORD=" + (dir_ / "rec").string()};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    // Without a console: a new session has no terminal.
    ProcessResult runWindowed(const std::vector<std::string>& args, const std::vector<std::string>& e) {
        std::vector<std::string> argv{"/usr/bin/setsid", "-w", opener()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, e);
    }
    std::vector<Record> runs() const { return readRecords(dir_ / "rec"); }

    TempDir dir_;
    fs::path a_ = dir_ / "A";
    fs::path b_ = dir_ / "B";
    fs::path archive713_ = dir_ / "app713.rpkx";
    fs::path archive712_ = dir_ / "app712.rpkx";
};

TEST_F(Opener, MatchingArchiveRunsLocallyWithTheWindowedLauncher) {
    auto r = runWindowed({archive713_.string(), "-shield", "medium", "x y"}, env({"STARTER_EXIT=5", "PATH=/usr/bin"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;  // whatever the launcher did
    EXPECT_EQ(r.out, "Initializing KORVEL Compiler Runtime version 7.13\nHello from 7.13\nrecorder ran\n");
    EXPECT_EQ(r.err, "");
    auto rec = runs();
    ASSERT_EQ(rec.size(), 1u);
    const std::string rootA = (a_ / "bin" / "win32").string() + "/../..";
    EXPECT_EQ(rec[0]["program"], (a_ / "bin" / "win32" / "rpkxwrun.exe").string());
    EXPECT_EQ(rec[0]["argc"], "3");
    EXPECT_EQ(rec[0]["arg1"], archive713_.string());
    EXPECT_EQ(rec[0]["arg2"], "x y");
    EXPECT_EQ(rec[0]["PATH"], rootA + "/runtime/win32:" + rootA + "/bin/win32:" + rootA + "/bin:/usr/bin");
    EXPECT_EQ(rec[0]["KORVEL_SHIELD"], "2,1342177280");
    EXPECT_EQ(rec[0]["reserved"], "yes");
}

TEST_F(Opener, ConsoleUsesTheConsoleLauncher) {
    // An archive without messages: with a console the banner and a loading
    // line are printed; messages would go to the console as "title:text".
    writeArchive(dir_ / "plain.rpkx", "7", "13");
    const std::string cmd = "'" + opener() + "' '" + (dir_ / "plain.rpkx").string() + "' -shield none";
    auto r = runProcess({"/usr/bin/script", "-qec", cmd, "/dev/null"}, env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Initializing KORVEL Compiler Runtime version 7.13\r\nLoading " +
                         (dir_ / "plain.rpkx").string() + " ....\r\n"),
              std::string::npos)
        << r.out;
    auto rec = runs();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["program"], (a_ / "bin" / "win32" / "rpkxrun.exe").string());
    EXPECT_EQ(rec[0]["KORVEL_SHIELD"], "0,1342177280");
    EXPECT_EQ(rec[0]["reserved"], "no");

    // Without a console, the same archive prints nothing and uses the windowed launcher.
    auto w = runWindowed({(dir_ / "plain.rpkx").string()}, env());
    EXPECT_EQ(w.out, "recorder ran\n");
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(runs()[1]["program"], (a_ / "bin" / "win32" / "rpkxwrun.exe").string());
}

TEST_F(Opener, FailedStartsShowBothMessages) {
    // The launcher's image occupies the shield range: the reservation fails,
    // the child is ended before it runs, and the starter still exits 0.
    installProgram(kOccupant, a_ / "bin" / "win32" / "rpkxwrun.exe");
    auto r = runWindowed({archive713_.string(), "-shield", "minimum"}, env({"PATH=/usr/bin"}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.find("occupant ran"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "MessageBox[Error]: Memory shielding failed.\nMessageBox[Error]: Start rpkxrun process failed\n");

    fs::remove(a_ / "bin" / "win32" / "rpkxwrun.exe");
    r = runWindowed({archive713_.string()}, env({"PATH=/usr/bin"}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err,
              "MessageBox[Error]:  rpkxrun application does not exist.\nMessageBox[Error]: Start rpkxrun process failed\n");

    // With a console the same messages are lines "title:text".
    const std::string cmd = "'" + opener() + "' '" + archive712_.string() + "'";
    r = runProcess({"/usr/bin/script", "-qec", cmd, "/dev/null"}, env({"PATH=/usr/bin"}));
    EXPECT_NE(r.out.find("Error:rpkx_opener could not find library vdpksnrt712.dll. Please check your installation.\r\n"),
              std::string::npos)
        << r.out;
}

// An archive name that is no regular file (a pipe without a writer, a
// device, a folder, a link loop) is read as an archive without a block, at
// once: the starter reports the runtime it cannot find instead of waiting.
TEST_F(Opener, ArchiveNamesThatAreNoRegularFileAreRefusedAtOnce) {
    const auto names = korvel::test::hostileNames(dir_);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& name = names[i];
        SCOPED_TRACE(name.label);
        const fs::path link = dir_ / ("named-" + std::to_string(i) + ".rpkx");
        fs::create_symlink(name.path, link);
        const auto r = runProcess({"/usr/bin/timeout", std::to_string(korvel::test::kHangSeconds), "/usr/bin/setsid", "-w", opener(), link.string()},
                                  env({"PATH=/usr/bin"}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err,
                  "MessageBox[Error]: rpkx_opener could not find library vdpksnrt.dll. Please check your "
                  "installation.\n");
        EXPECT_TRUE(runs().empty());
    }
}

TEST_F(Opener, OtherVersionRelaunchesTheStarterFoundOnPath) {
    const std::string pathB = (b_ / "runtime" / "win32").string();
    auto r = runWindowed({archive712_.string(), "-shield", "none", "arg"}, env({"PATH=/usr/bin:" + pathB}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto rec = runs();
    ASSERT_EQ(rec.size(), 1u);
    const std::string rootB = pathB + "/../..";
    EXPECT_EQ(rec[0]["program"], (b_ / "bin" / "win32" / "rpkx_opener.exe").string());
    // The shield option passes on unprocessed; the search is switched off there.
    EXPECT_EQ(rec[0]["arg1"], archive712_.string());
    EXPECT_EQ(rec[0]["arg2"], "-shield");
    EXPECT_EQ(rec[0]["arg3"], "none");
    EXPECT_EQ(rec[0]["arg4"], "arg");
    EXPECT_EQ(rec[0]["RPKX_VERSION_SEARCH_DISABLE"], "TRUE");
    EXPECT_EQ(rec[0]["KORVEL_SHIELD"], "<unset>");
    EXPECT_EQ(rec[0]["PATH"], rootB + "/runtime/win32:" + rootB + "/bin/win32:" + rootB + "/bin:/usr/bin:" + pathB);
}

TEST_F(Opener, OtherVersionRelaunchesTheStarterOfTheAssociation) {
    writeFile(dir_ / "reg.txt", "[HKCR\\.rpkx]\n@=\"KorvelArchive\"\n[HKCR\\KorvelArchive\\shell\\open\\command]\n@=\"" +
                                    (b_ / "bin" / "win32" / "rpkx_opener.exe").string() + " %1\"\n");
    auto r = runWindowed({archive712_.string()},
                         env({"PATH=/usr/bin", "KORVEL_REGISTRY_FILE=" + (dir_ / "reg.txt").string()}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto rec = runs();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["program"], (b_ / "bin" / "win32" / "rpkx_opener.exe").string());
    EXPECT_EQ(rec[0]["RPKX_VERSION_SEARCH_DISABLE"], "TRUE");
}

TEST_F(Opener, NothingFoundReportsTheLibrary) {
    // A proxy library planted in the current folder is not found through an
    // empty PATH entry either.
    writeFile(dir_ / "vdpksnrt712.dll", "");
    auto r = runProcess({"/usr/bin/setsid", "-w", opener(), archive712_.string()}, env({"PATH=/usr/bin:"}), "",
                        dir_.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err,
              "MessageBox[Error]: rpkx_opener could not find library vdpksnrt712.dll. Please check your installation.\n");
    EXPECT_TRUE(runs().empty());

    // An unsearchable version is reported the same way and searched nowhere.
    writeArchive(dir_ / "odd.rpkx", "../", "x");
    r = runWindowed({(dir_ / "odd.rpkx").string()}, env({"PATH=/usr/bin"}));
    EXPECT_EQ(r.err, "MessageBox[Error]: rpkx_opener could not find library vdpksnrt../x.dll. Please check your installation.\n");
}

TEST_F(Opener, HostileRegistryFilesEndAsAMissingAssociation) {
    // Each file names, or would name, B's starter for the association; none
    // can be taken, so the search ends with the starter's own message and
    // code, as when the key is missing. A hung starter is killed and fails.
    const std::string command = (b_ / "bin" / "win32" / "rpkx_opener.exe").string() + " %1";
    const std::string longType(1024, 'K');  // with its terminator one byte over the buffer
    std::string deepKey = "[HKCR\\.rpkx";
    for (int i = 0; i < 10000; ++i) deepKey += "\\a";
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    writeFile(dir_ / "deep.reg", deepKey + "]\n@=\"KorvelArchive\"\n");
    writeFile(dir_ / "longtype.reg", "[HKCR\\.rpkx]\n@=\"" + longType + "\"\n[HKCR\\" + longType +
                                         "\\shell\\open\\command]\n@=\"" + command + "\"\n");
    writeFile(dir_ / "longcommand.reg", "[HKCR\\.rpkx]\n@=\"KorvelArchive\"\n"
                                        "[HKCR\\KorvelArchive\\shell\\open\\command]\n@=\"" +
                                            command + std::string(1024 - command.size(), ' ') + "\"\n");
    for (const fs::path& file : {dir_ / "deep.reg", dir_ / "fifo", fs::path("/dev/zero"), dir_ / "longtype.reg",
                                 dir_ / "longcommand.reg"}) {
        SCOPED_TRACE(file.string());
        auto r = runProcess({"/usr/bin/setsid", "-w", "/usr/bin/timeout", std::to_string(korvel::test::kHangSeconds), opener(), archive712_.string()},
                            env({"PATH=/usr/bin", "KORVEL_REGISTRY_FILE=" + file.string()}));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err,
                  "MessageBox[Error]: rpkx_opener could not find library vdpksnrt712.dll. Please check your installation.\n");
        EXPECT_TRUE(runs().empty());
    }
    // The same association within the limits is followed.
    writeFile(dir_ / "fits.reg", "[HKCR\\.rpkx]\n@=\"" + longType.substr(1) + "\"\n[HKCR\\" + longType.substr(1) +
                                     "\\shell\\open\\command]\n@=\"" + command + "\"\n");
    auto r = runWindowed({archive712_.string()}, env({"PATH=/usr/bin", "KORVEL_REGISTRY_FILE=" + (dir_ / "fits.reg").string()}));
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0]["program"], (b_ / "bin" / "win32" / "rpkx_opener.exe").string());
}

TEST_F(Opener, ArchiveBytesCannotDriveTheTerminal) {
    // Escape sequences in the version texts and the start message reach a
    // terminal as visible text; the same bytes written to a pipe stay as
    // they are (the trace of a file keeps its bytes).
    writeArchive(dir_ / "esc713.rpkx", "7", "13", "Hi\x1b]0;title\x07 the\rre", "", "payload\n", "\x1b[2J7.13");
    writeArchive(dir_ / "esc.rpkx", "\x1b[2J", "13");
    auto onTerminal = [&](const fs::path& archive) {
        const std::string cmd = "'" + opener() + "' '" + archive.string() + "'";
        return runProcess({"/usr/bin/script", "-qec", cmd, "/dev/null"}, env({"PATH=/usr/bin", "RPKX_VERBOSE=1"}));
    };
    auto r = onTerminal(dir_ / "esc713.rpkx");
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version str=\\x1b[2J7.13\\x00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\nHi\\x1b]0;title\\x07 the\\x0dre\r\n"), std::string::npos) << r.out;
    r = onTerminal(dir_ / "esc.rpkx");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error:rpkx_opener could not find library vdpksnrt\\x1b[2J13.dll."), std::string::npos) << r.out;

    r = runWindowed({(dir_ / "esc713.rpkx").string()}, env({"PATH=/usr/bin", "RPKX_VERBOSE=1"}));
    EXPECT_NE(r.out.find(std::string("version str=\x1b[2J7.13") + '\0'), std::string::npos) << r.out;

    // So do escape sequences in the archive's file name, which the console
    // shows while loading, and in the folder of the registry's association
    // that the trace shows.
    const fs::path named = dir_ / "named\x1b]0;title\x07.rpkx";
    writeArchive(named, "7", "13");
    r = onTerminal(named);
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Loading " + dir_.path().string() + "/named\\x1b]0;title\\x07.rpkx ...."), std::string::npos)
        << r.out;
    writeFile(dir_ / "reg.txt", "[HKCR\\.rpkx]\n@=\"KorvelArchive\"\n[HKCR\\KorvelArchive\\shell\\open\\command]\n"
                                "@=\"/opt/\x1b[2J/bin/rpkx_opener.exe %1\"\n");
    const std::string cmd = "'" + opener() + "' '" + archive712_.string() + "'";
    r = runProcess({"/usr/bin/script", "-qec", cmd, "/dev/null"},
                   env({"PATH=/usr/bin", "RPKX_VERBOSE=1", "KORVEL_REGISTRY_FILE=" + (dir_ / "reg.txt").string()}));
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rpkx_opener directory in windows registry:/opt/\\x1b[2J/bin"), std::string::npos) << r.out;
}

TEST_F(Opener, OwnProxyOfAnyVersionMeansOwnStarterAgain) {
    // The search ends in the own runtime folder: the starter relaunches itself
    // with the search switched off, and that one runs the archive locally.
    writeFile(a_ / "runtime" / "win32" / "vdpksnrt713.dll", "");
    auto r = runWindowed({archive712_.string()}, env({"PATH=/usr/bin"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto rec = runs();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["program"], (a_ / "bin" / "win32" / "rpkxwrun.exe").string());
    EXPECT_EQ(rec[0]["RPKX_VERSION_SEARCH_DISABLE"], "TRUE");
}

TEST_F(Opener, SearchSwitchedOffRunsAnyVersionLocally) {
    auto r = runWindowed({archive712_.string()}, env({"RPKX_VERSION_SEARCH_DISABLE=", "PATH=/usr/bin"}));
    auto rec = runs();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["program"], (a_ / "bin" / "win32" / "rpkxwrun.exe").string());
}

TEST_F(Opener, StartedThroughPathFindsItsOwnFolder) {
    // argv[0] has no folder then; the starter still finds its launchers.
    auto r = runProcess({"/usr/bin/setsid", "-w", "/bin/sh", "-c", "exec rpkx_opener.exe \"$0\"", archive713_.string()},
                        env({"PATH=" + (a_ / "bin" / "win32").string() + ":/usr/bin:/bin"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto rec = runs();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["program"], (a_ / "bin" / "win32" / "rpkxwrun.exe").string());
}

TEST_F(Opener, ArgumentChecksAndTrace) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {{}, 255, "MessageBox[Help]: rpkx_opener rpkx_filename.rpkx\n"},
        {{"app.RPKX"}, 255, "MessageBox[Error]: rpkx_opener can only open rpkx target.\n"},
        {{"app.txt"}, 255, "MessageBox[Error]: rpkx_opener can only open rpkx target.\n"},
        // The text only has to occur; a missing file is a block that cannot
        // be read, so its empty version is searched for and not found.
        {{(dir_ / "gone.rpkx.old").string()},
         0,
         "MessageBox[Error]: rpkx_opener could not find library vdpksnrt.dll. Please check your installation.\n"},
    };
    for (const auto& c : cases) {
        auto r = runWindowed(c.args, env({"PATH=/usr/bin"}));
        EXPECT_EQ(r.exitCode, c.exitCode) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(runs().empty());

    auto r = runWindowed({archive713_.string()}, env({"RPKX_VERBOSE=", "PATH=/usr/bin"}));
    EXPECT_NE(r.out.find("Application directory=" + (a_ / "bin" / "win32").string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rpkx file=" + archive713_.string() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Launch process:\"" + (a_ / "bin" / "win32" / "rpkxwrun.exe").string() + "\" \"" +
                         archive713_.string() + "\" \n"),
              std::string::npos)
        << r.out;
}

// The staged installation with its own launchers, runtime proxy and the
// stand-in runtime core, whose component reports what the shield left it.
TEST(OpenerStaged, ShieldLevelsReachTheComponent) {
    const fs::path bin = stageBin();
    for (const char* needed : {"rpkx_opener.exe", "rpkxrun.exe", "rpkxwrun.exe", "vdpksn.dll"})
        if (!fs::exists(bin / needed)) GTEST_SKIP() << needed << " is not staged in this build";
    if (!fs::exists(stageRuntime() / "vdpksnrt713.dll")) GTEST_SKIP() << "the runtime proxy is not staged";
    TempDir dir;
    writeArchive(dir / "shield.rpkx", "7", "13", "", "", "shield\n");
    struct Case {
        const char* level;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "KORVEL_SHIELD=none\nreserved=no\n"},
        {"none", "KORVEL_SHIELD=0,1342177280\nreserved=no\n"},
        {"minimum", "KORVEL_SHIELD=1,1342177280\nreserved=yes\n"},
        {"medium", "KORVEL_SHIELD=2,1342177280\nreserved=yes\n"},
        {"maximum", "KORVEL_SHIELD=3,268435456\nreserved=yes\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"/usr/bin/setsid", "-w", (bin / "rpkx_opener.exe").string(),
                                      (dir / "shield.rpkx").string()};
        if (c.level) argv.insert(argv.end(), {"-shield", c.level});
        auto r = runProcess(argv, {"KORVEL_SHIELD", "LANG", "RPKX_VERBOSE", "KSNROOT",
                                   "KORVEL_COMPONENT_CACHE=" + (dir / "cache").string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.expected) << (c.level ? c.level : "no shield") << "\n" << r.err;
    }
}

}  // namespace
