// Folder discovery at load: installation layouts times KSNROOT and
// TOOLBOXKORVELDIR settings, with the exact verbose lines and the PATH the
// program sees; and the refused load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "proxy_test_support.h"

namespace korvel::test::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds installation trees in temporary folders, starts probe programs in them and compares the
// printed lines with the folders the proxy should find. A LayoutCase lays out a tree, adds
// environment settings and returns its expected Folders, which LayoutTest turns into verbose lines
// and a PATH. Other tests reuse these helpers for the load trace, the registered macros and loads
// that must be refused. The start banner is tested last. Paths in Folders end with a separator; a
// folder that is not found is empty text.
struct Folders {
    std::string module, root, lib, toolbox, prefix, deploy;
};

// Returns the lines in the order in which the proxy prints them. The labels are padded to the
// width of the longest one, so the spaces count in the comparison.
std::vector<std::string> verboseLines(const Folders& f) {
    return {"Module path:                       " + f.module,  "KSNROOT path:                      " + f.root,
            "Runtime lib path:                  " + f.lib,     "Installed toolbox path:            " + f.toolbox,
            "Toolbox prefix:                    " + f.prefix,  "Installed deployment toolbox path: " + f.deploy};
}

// The name also becomes the last part of the generated test name, so it must be unique and hold
// letters and digits only.
struct LayoutCase {
    const char* name;
    // Builds the layout under t (the installation root is t/inst) and adds
    // environment settings; returns the folders the proxy must find.
    std::function<Folders(const fs::path& t, std::vector<std::string>& env, fs::path& cwd)> build;
};

// Adds the closing separator the proxy reports; p must not end with one already, or the expected
// text would have two.
std::string dir(const fs::path& p) { return p.string() + "/"; }

// The folders expected when neither environment variable has an effect and the tree has no
// toolbox. The cases start from this value and change the fields their layout affects.
Folders standard(const fs::path& root) {
    return {dir(root / "runtime/win32"), dir(root), dir(root / "bin/win32"), "", "", ""};
}

const LayoutCase kLayouts[] = {
    {"StandardInstallation",
     [](const fs::path& t, auto&, auto&) {
         install(t / "inst", true);
         return standard(t / "inst");
     }},
    {"NoRuntimeLibraryFolderFallsBackToModuleFolder",
     [](const fs::path& t, auto&, auto&) {
         install(t / "inst", false);
         Folders f = standard(t / "inst");
         // Without a library folder under the root, the module's own folder is expected in its
         // place.
         f.lib = f.module;
         return f;
     }},
    {"KsnrootNamesAnotherRootWithoutTrailingSeparator",
     [](const fs::path& t, auto& env, auto&) {
         install(t / "inst", true);
         fs::create_directories(t / "other/bin/win32");
         env.push_back("KSNROOT=" + (t / "other").string());
         Folders f = standard(t / "inst");
         f.root = dir(t / "other");
         // The library folder follows the root that KSNROOT names, while the module folder stays
         // where the proxy itself was installed.
         f.lib = dir(t / "other/bin/win32");
         return f;
     }},
    {"KsnrootNamingAFileIsIgnored",
     [](const fs::path& t, auto& env, auto&) {
         install(t / "inst", true);
         // The path exists but is not a folder, so the root is still expected to come from the
         // module's place.
         writeFile(t / "afile", "x");
         env.push_back("KSNROOT=" + (t / "afile").string());
         return standard(t / "inst");
     }},
    {"KsnrootNamingNothingIsIgnored",
     [](const fs::path& t, auto& env, auto&) {
         install(t / "inst", true);
         env.push_back("KSNROOT=" + (t / "nowhere").string());
         return standard(t / "inst");
     }},
    {"RelativeKsnrootResolvesAgainstCurrentFolder",
     [](const fs::path& t, auto& env, fs::path& cwd) {
         install(t / "inst", true);
         fs::create_directories(t / "work");
         fs::create_directories(t / "rel/bin/win32");
         // From t/work this goes to t/work, up again and into t/rel. The expected root is plain
         // t/rel/, so the ".." parts must be resolved away.
         env.push_back("KSNROOT=../work/../rel");
         cwd = t / "work";
         Folders f = standard(t / "inst");
         f.root = dir(t / "rel");
         f.lib = dir(t / "rel/bin/win32");
         return f;
     }},
    {"ToolboxUnderCompilerKsnWithDeploymentFolder",
     [](const fs::path& t, auto&, auto&) {
         install(t / "inst", true);
         fs::create_directories(t / "inst/toolbox/compiler/ksn/korvel");
         fs::create_directories(t / "inst/toolbox/compiler/ksn/compiler");
         fs::create_directories(t / "inst/toolbox/korvel");  // the later candidate loses
         Folders f = standard(t / "inst");
         f.toolbox = dir(t / "inst/toolbox/compiler/ksn/korvel");
         // The prefix is the parent of the toolbox folder found, and the deployment folder is the
         // "compiler" folder beside it.
         f.prefix = dir(t / "inst/toolbox/compiler/ksn");
         f.deploy = dir(t / "inst/toolbox/compiler/ksn/compiler");
         return f;
     }},
    {"MissingToolboxVariableFallsBackToToolboxKorvel",
     [](const fs::path& t, auto& env, auto&) {
         install(t / "inst", true);
         fs::create_directories(t / "inst/toolbox/korvel");
         fs::create_directories(t / "inst/toolbox/compiler");
         // The variable names a folder that does not exist, so the search goes on to
         // toolbox/korvel under the root.
         env.push_back("TOOLBOXKORVELDIR=" + (t / "gone").string());
         Folders f = standard(t / "inst");
         f.toolbox = dir(t / "inst/toolbox/korvel");
         f.prefix = dir(t / "inst/toolbox");
         f.deploy = dir(t / "inst/toolbox/compiler");
         return f;
     }},
    {"ToolboxVariableWithTrailingSeparatorWins",
     [](const fs::path& t, auto& env, auto&) {
         install(t / "inst", true);
         fs::create_directories(t / "inst/toolbox/korvel");
         fs::create_directories(t / "tb/korvel");
         // The value already ends with a separator, and the expected text has just one, so the
         // proxy must not add a second.
         env.push_back("TOOLBOXKORVELDIR=" + (t / "tb/korvel").string() + "/");
         Folders f = standard(t / "inst");
         f.toolbox = dir(t / "tb/korvel");
         f.prefix = dir(t / "tb");
         // The deploy field stays empty because t/tb has no "compiler" folder next to korvel.
         return f;
     }},
};

// GoogleTest finds this through the argument's namespace and prints the case name in messages;
// otherwise it would dump the bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, VerboseLinesAndPath) {
    TempDir t;
    // An entry without "=" removes the variable, which keeps the caller's own settings out of the
    // run. build appends its KSNROOT or TOOLBOXKORVELDIR value afterwards, and that one has to
    // take effect. The value 0 still turns the trace on, since being set is what counts.
    std::vector<std::string> env = {"VDPKSNRT_VERBOSE=0", "PATH=/usr/bin:/bin", "KSNROOT", "TOOLBOXKORVELDIR"};
    fs::path cwd = t.path();
    Folders want = GetParam().build(t.path(), env, cwd);
    auto r = runProcess({(t / "inst/runtime/win32/proxy_linked_probe.exe").string(), "path"}, env, "", cwd);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto want_lines = verboseLines(want);
    // The folder lines are expected ahead of "main", which shows that discovery ran while the
    // proxy was being loaded.
    want_lines.push_back("main");
    // The library folder goes in front of the old value with its closing separator kept, as in
    // "<lib>/:/usr/bin:/bin".
    want_lines.push_back("PATH=" + want.lib + ":/usr/bin:/bin");
    EXPECT_THAT(lines(r.out), ElementsAreArray(want_lines));
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Discovery, UnsetPathBecomesTheLibraryFolderAlone) {
    TempDir t;
    install(t / "inst", true);
    auto r = runProcess({(t / "inst/runtime/win32/proxy_linked_probe.exe").string(), "path"},
                        {"PATH", "VDPKSNRT_VERBOSE", "KSNROOT", "TOOLBOXKORVELDIR"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No colon may follow the folder: an empty PATH entry would stand for the current folder.
    EXPECT_THAT(lines(r.out), ElementsAre("main", "PATH=" + dir(t / "inst/bin/win32")));
}

TEST(Discovery, InitialisationTracesLoadsAndRegistersTheSixFolders) {
    TempDir t;
    install(t / "inst", true);
    // No "compiler" folder is made beside it, so the deployment folder stays empty, yet its macro
    // is still expected below.
    fs::create_directories(t / "inst/toolbox/korvel");
    auto r = runProcess({(t / "inst/runtime/win32/proxy_linked_probe.exe").string(), "init", "macros"},
                        {"VDPKSNRT_VERBOSE=1", "KSNROOT", "TOOLBOXKORVELDIR"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Folders f = standard(t / "inst");
    f.toolbox = dir(t / "inst/toolbox/korvel");
    f.prefix = dir(t / "inst/toolbox");
    auto want = verboseLines(f);
    want.push_back("main");
    for (const char* lib : {"libkr.dll", "libdfx.dll", "vdpksn.dll"}) want.push_back("Loading " + f.lib + lib);
    want.push_back("initialize=1");
    // The macros come in another order than the verbose lines: here the library folder precedes
    // the root.
    for (auto [m, v] : {std::pair{"$MODULEDIR", f.module}, {"$RUNTIMELIBDIR", f.lib}, {"$KSNROOT", f.root},
                        {"$TOOLBOXKORVELDIR", f.toolbox}, {"$TOOLBOXPREFIX", f.prefix}, {"$TOOLBOXDEPLOYDIR", ""}})
        want.push_back(std::string(m) + "=" + v);
    EXPECT_THAT(lines(r.out), ElementsAreArray(want));
}

TEST(Discovery, NoTraceWithoutTheVerboseVariable) {
    TempDir t;
    install(t / "inst", true);
    auto r = runProcess({(t / "inst/runtime/win32/proxy_linked_probe.exe").string(), "init"}, {"VDPKSNRT_VERBOSE"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(lines(r.out), ElementsAre("main", "initialize=1"));
}

// A module folder longer than the folder texts hold cannot be used.
fs::path tooLongFolder(const fs::path& base) {
    // Grows in pieces of 200 characters because file systems commonly limit a single name to 255.
    // A step adds 201 with the separator, so a base of 100 characters ends after 13 steps at 2713.
    fs::path p = base;
    while (p.string().size() < 2700) p /= std::string(200, 'd');
    return p;
}

TEST(RefusedLoad, ProgramNeedingTheProxyDoesNotStart) {
    TempDir t;
    const fs::path root = tooLongFolder(t.path());
    install(root, true);
    auto r = runProcess({(root / "runtime/win32/proxy_linked_probe.exe").string(), "path"},
                        {"VDPKSNRT_VERBOSE=1", "PATH=/usr/bin"});
    EXPECT_NE(r.exitCode, 0);
    // The fatal line is the whole output: neither folder lines nor "main" appear, so the program
    // did not get as far as its own code.
    EXPECT_EQ(r.out, "Fatal error: cannot get path to runtime module\n");
}

TEST(RefusedLoad, LaterLoadKeepsPathAndInitialisationAnswersFalse) {
    TempDir t;
    const fs::path root = tooLongFolder(t.path());
    install(root, true);
    // The probe itself lies in a usable folder and loads the proxy by path. Unlike a program
    // linked to it, it gets a handle despite the failed discovery and learns of the failure from
    // the initialisation's answer.
    auto r = runProcess({(probes() / "proxy_dlopen_probe.exe").string(),
                         (root / "runtime/win32/vdpksnrt713.dll").string()},
                        {"VDPKSNRT_VERBOSE=1", "PATH=/usr/bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(lines(r.out),
                ElementsAre("Fatal error: cannot get path to runtime module", "handle=yes", "initialize=0"));
}

// A runtime library folder (here the one KSNROOT names) where a core
// library is a pipe, which the loader would wait on for ever: the load is
// refused at once and initialisation answers false. The probe runs under a
// time limit, so that a wait fails the test.
TEST(RefusedLoad, CoreLibrariesThatAreNoFilesAreRefusedAtOnce) {
    for (const char* lib : {"libkr.dll", "libdfx.dll", "vdpksn.dll"}) {
        SCOPED_TRACE(lib);
        TempDir t;
        install(t / "inst", true);
        // The program starts from the intact installation, and KSNROOT points the library folder
        // at this second one, where a single library is replaced.
        install(t / "other", true);
        const fs::path pipe = t / "other/bin/win32" / lib;
        // mkfifo fails if the name is already taken, so the real library has to go first.
        fs::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        auto r = runProcess({"/usr/bin/timeout", "-s", "KILL", std::to_string(korvel::test::kHangSeconds),
                             (t / "inst/runtime/win32/proxy_linked_probe.exe").string(), "init"},
                            {"VDPKSNRT_VERBOSE", "KSNROOT=" + (t / "other").string(), "TOOLBOXKORVELDIR"});
        // A killed run gives a non-zero exit code, so 0 means that the probe ended by itself
        // within the limit.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_THAT(lines(r.out), ElementsAre("main",
                                              "My Own Exception: Fatal error loading library " + pipe.string() +
                                                  " Error: " + pipe.string() + " is not a regular file",
                                              "initialize=0"));
    }
}

}  // namespace
}  // namespace korvel::test::proxy

namespace korvel::test::proxy {
namespace {

// Start banner: each character is one call ('0'..'9' that mode with a
// callback, 'a' mode 0 and 'b' mode 1 without one).
TEST(StartBanner, Modes) {
    const std::string banner = "Initializing KORVEL Compiler Runtime version 7.13";
    // Together the cases fix these rules: mode 0 prints the banner on each call, the other modes
    // tried print it if it has not been shown yet, and the callback runs in modes 0 and 1. So "11"
    // gives one banner and two callbacks, "10" gives a second banner for the 0, and "b2b" prints
    // at its first call alone.
    struct Case {
        const char* calls;
        std::vector<std::string> out;
    } cases[] = {
        {"11", {banner, "callback x", "callback x"}},
        {"22", {banner}},
        {"aa", {banner, banner}},
        {"01", {banner, "callback x", "callback x"}},
        {"10", {banner, "callback x", banner, "callback x"}},
        {"b2b", {banner}},
        {"7", {banner}},
    };
    TempDir t;
    install(t / "inst", false);
    for (const auto& c : cases) {
        // Whether the banner was shown is remembered within a process, so each case gets a new
        // one; the installation can be shared.
        auto r = runProcess({(t / "inst/runtime/win32/proxy_linked_probe.exe").string(), "banner", c.calls},
                            {"VDPKSNRT_VERBOSE"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto want = c.out;
        want.insert(want.begin(), "main");
        EXPECT_THAT(lines(r.out), ElementsAreArray(want)) << c.calls;
    }
}

}  // namespace
}  // namespace korvel::test::proxy
