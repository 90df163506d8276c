// A fresh installation of this build (cmake --install into a temporary
// prefix), seen from outside: its interface headers stand on their own, and
// a project that knows only the installed tree builds a video reader host
// with a plug-in of its own, a folder monitor host and a parallel hooks
// caller that link the installed libraries and work.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using korvel::test::ProcessResult;
using korvel::test::runProcess;
using korvel::test::TempDir;

namespace {

std::string describe(const ProcessResult& r) { return "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err; }

// Installs this build into <scratch>/root, as an integrator would.
fs::path installInto(const TempDir& scratch) {
    const fs::path root = scratch / "root";
    const ProcessResult r = runProcess(
        {CMAKE_PROGRAM, "--install", korvel::test::buildDir().string(), "--prefix", root.string()});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    return root;
}

// The dynamic section of an ELF file as readelf prints it.
std::string dynamicSection(const fs::path& file) { return runProcess({"/usr/bin/readelf", "-d", file.string()}).out; }

}  // namespace

// Every header a caller or plug-in of an installed library compiles against
// is installed and compiles alone with the installed tree as the only
// include path. The C interface of the message-passing layer also compiles
// as C.
TEST(InstalledTree, InterfaceHeadersAreInstalledAndStandAlone) {
    TempDir scratch;
    const fs::path include = installInto(scratch) / "extern" / "include";
    const struct {
        const char* header;
        bool alsoC;
    } required[] = {
        {"framepull.h", false}, {"zelutil.h", false},   {"zelkep.h", false},   {"zelimframe.h", false},
        {"folderwatch.h", false}, {"pathsvc.h", false}, {"kvutil.h", false},   {"parhooks.h", false},
        {"mpilayer.h", true},   {"libkr.h", true},      {"libkep.h", true},    {"korvel_export.h", true},
    };
    for (const auto& r : required) EXPECT_TRUE(fs::is_regular_file(include / r.header)) << r.header << " is not installed";

    const fs::path unit = scratch / "unit.cpp";
    for (const auto& entry : fs::recursive_directory_iterator(include)) {
        if (entry.path().extension() != ".h") continue;
        const std::string header = fs::relative(entry.path(), include).string();
        korvel::test::writeFile(unit, "#include \"" + header + "\"\n");
        const ProcessResult r = runProcess({CXX_COMPILER, "-std=c++20", "-Wall", "-Wextra", "-fsyntax-only",
                                            "-I" + include.string(), unit.string()});
        EXPECT_EQ(r.exitCode, 0) << header << " does not stand alone: " << describe(r);
    }
    for (const auto& r : required) {
        if (!r.alsoC) continue;
        const fs::path cUnit = scratch / "unit.c";
        korvel::test::writeFile(cUnit, std::string("#include \"") + r.header + "\"\n");
        const ProcessResult c =
            runProcess({C_COMPILER, "-std=c11", "-fsyntax-only", "-I" + include.string(), cUnit.string()});
        EXPECT_EQ(c.exitCode, 0) << r.header << " as C: " << describe(c);
    }
}

TEST(InstalledTree, IntegratorProjectBuildsAgainstItAndRuns) {
    TempDir scratch;
    const fs::path root = installInto(scratch);
    ASSERT_FALSE(testing::Test::HasFailure());
    const fs::path build = scratch / "build";
    const ProcessResult configure = runProcess({CMAKE_PROGRAM, "-S", INTEGRATOR_PROJECT, "-B", build.string(), "-G",
                                                CMAKE_GENERATOR_NAME, "-DCMAKE_MAKE_PROGRAM=" CMAKE_MAKE_PROGRAM_PATH,
                                                "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
                                                "-DCMAKE_CXX_FLAGS=" INTEGRATOR_CXX_FLAGS, "-DKORVEL_ROOT=" + root.string()});
    ASSERT_EQ(configure.exitCode, 0) << describe(configure);
    const ProcessResult make = runProcess({CMAKE_PROGRAM, "--build", build.string(), "-j", "2"});
    ASSERT_EQ(make.exitCode, 0) << describe(make);

    // Nothing reaches back into this build or its sources at run time: not
    // the installed libraries, not the programs built against them.
    const std::string buildTree = korvel::test::buildDir().string(), sourceTree = korvel::test::sourceDir().string();
    std::vector<fs::path> binaries = {build / "video_host", build / "folder_host", build / "hooks_host",
                                      build / "tiny_plugin.dll"};
    for (const char* library : {"framepull.dll", "zelutil.dll", "folderwatch.dll", "pathsvc.dll", "kvutil.dll",
                                "parhooks.dll"})
        binaries.push_back(root / "bin" / "win32" / library);
    for (const fs::path& binary : binaries) {
        const std::string dynamic = dynamicSection(binary);
        EXPECT_NE(dynamic.find("NEEDED"), std::string::npos) << binary;
        EXPECT_EQ(dynamic.find(buildTree), std::string::npos) << binary << " runs from the build tree:\n" << dynamic;
        EXPECT_EQ(dynamic.find(sourceTree + "/"), std::string::npos) << binary << ":\n" << dynamic;
    }
    const std::vector<std::string> noLibraryPath = {"LD_LIBRARY_PATH"};

    // A 2 x 2 movie of two frames; sample (row r, column c, channel k) of
    // frame f holds 64k + 8f + 2r + c. The reader gives a frame as a
    // height x width x 3 array in column order.
    std::string movie = "TINYV 2 2 2\n";
    for (int f = 0; f < 2; ++f)
        for (int k = 0; k < 3; ++k)
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c) movie += char(64 * k + 8 * f + 2 * r + c);
    korvel::test::writeFile(scratch / "clip.tinyv", movie);
    korvel::test::writeFile(scratch / "fake.tinyv", "not a movie\n");
    const ProcessResult video =
        runProcess({(build / "video_host").string(), (build / "tiny_plugin.dll").string(),
                    (scratch / "clip.tinyv").string(), (scratch / "fake.tinyv").string()},
                   noLibraryPath);
    EXPECT_EQ(video.exitCode, 0) << describe(video);
    EXPECT_EQ(video.out, "plugins 1\n"
                         "format tinyv Tiny planar movie\n"
                         "movie 2x2 frames 2 RGB24 planes 25.0 fps\n"
                         "read 1: 8 10 9 11 72 74 73 75 136 138 137 139\n"
                         "refused integrator:tinyv:badFile: The file " +
                             (scratch / "fake.tinyv").string() + " is not a tiny movie.\n");

    const fs::path watched = fs::canonical(scratch.path()) / "watched";
    fs::create_directory(watched);
    const ProcessResult folder = runProcess({(build / "folder_host").string(), watched.string()}, noLibraryPath);
    EXPECT_EQ(folder.exitCode, 0) << describe(folder);
    EXPECT_EQ(folder.out, "changed " + (watched / "seen.txt").string() + "\n");

    const ProcessResult hooks = runProcess({(build / "hooks_host").string()}, noLibraryPath);
    EXPECT_EQ(hooks.exitCode, 0) << describe(hooks);
    EXPECT_EQ(hooks.out, "workers 1 index 1 initialized 0 depth 0 then 3\n");
}
