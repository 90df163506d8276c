#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/library.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace korvel::platform;
using korvel::test::runProcess;
using korvel::test::TempDir;

namespace {

fs::path planted(int id) { return fs::path(KORVEL_PLANTED_DIR) / ("libplanted_" + std::to_string(id) + ".so"); }

void plant(int id, const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(planted(id), folder / "planted.dll", fs::copy_options::overwrite_existing);
}

// A copy of the probe program in its own folder, so that folder is "the
// program's folder" of the search.
struct ProbeSetup {
    TempDir root;
    fs::path progDir = root / "prog";
    fs::path probe = progDir / "library_probe.exe";
    ProbeSetup() {
        fs::create_directories(progDir);
        fs::copy_file(KORVEL_LIBRARY_PROBE, probe);
    }
    korvel::test::ProcessResult run(const std::string& pathValue, bool pathSet = true) {
        return runProcess({probe.string(), "planted.dll"}, {pathSet ? "PATH=" + pathValue : "PATH"}, "", root.path());
    }
};

}  // namespace

TEST(LibrarySearch, ProgramFolderComesBeforePath) {
    ProbeSetup s;
    plant(1, s.progDir);
    plant(2, s.root / "a");
    auto r = s.run((s.root / "a").string());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, testing::StartsWith("1 " + (s.progDir / "planted.dll").string()));
}

TEST(LibrarySearch, PathEntriesInOrderSkippingEmptyAndRelative) {
    ProbeSetup s;
    // Copies in the current folder and in a relative folder would win if the
    // empty or the relative entry were taken.
    plant(3, s.root.path());
    plant(3, s.root / "rel");
    plant(1, s.root / "a");
    plant(2, s.root / "b");
    const std::string a = (s.root / "a").string(), b = (s.root / "b").string();
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"::rel:" + a + ":" + b, "1 " + a + "/planted.dll"},
        {"rel:./:" + b + "::" + a, "2 " + b + "/planted.dll"},
        {(s.root / "missing").string() + ":" + b, "2 " + b + "/planted.dll"},
    };
    for (const auto& c : cases) {
        auto r = s.run(c.path);
        EXPECT_EQ(r.exitCode, 0) << c.path << ": " << r.out << r.err;
        EXPECT_THAT(r.out, testing::StartsWith(c.expected)) << c.path;
    }
}

TEST(LibrarySearch, NotFoundWithOnlySkippedEntriesOrNoPath) {
    ProbeSetup s;
    plant(3, s.root.path());
    plant(3, s.root / "rel");
    for (bool pathSet : {true, false}) {
        auto r = s.run(":rel:.", pathSet);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_THAT(r.out, testing::HasSubstr("none: planted.dll: library not found"));
    }
}

TEST(Library, LoadFindUnloadAndLoadedCheck) {
    TempDir dir;
    plant(2, dir.path());
    const std::string path = (dir / "planted.dll").string();
    EXPECT_FALSE(isLibraryLoaded("planted.dll"));

    LibraryHandle h = loadLibrary(path);
    ASSERT_TRUE(h) << lastLoaderError();
    auto fn = reinterpret_cast<int (*)()>(findSymbol(h, "plantedId"));
    ASSERT_TRUE(fn);
    EXPECT_EQ(fn(), 2);
    EXPECT_TRUE(isLibraryLoaded("planted.dll"));
    EXPECT_FALSE(isLibraryLoaded("planted"));  // whole file names only
    EXPECT_EQ(loadedLibraryPath("planted.dll"), path);
    EXPECT_EQ(moduleFileName(reinterpret_cast<const void*>(fn)), path);

    EXPECT_EQ(findSymbol(h, "noSuchExport"), nullptr);
    EXPECT_THAT(lastLoaderError(), testing::HasSubstr("noSuchExport"));

    EXPECT_TRUE(unloadLibrary(h));
    EXPECT_FALSE(isLibraryLoaded("planted.dll"));
}

TEST(Library, FailuresCarryAText) {
    TempDir dir;
    korvel::test::writeFile(dir / "broken.dll", "not a library");
    for (const std::string& p : {(dir / "missing.dll").string(), (dir / "broken.dll").string()}) {
        EXPECT_EQ(loadLibrary(p), nullptr) << p;
        EXPECT_FALSE(lastLoaderError().empty()) << p;
    }
    EXPECT_EQ(loadLibraryByPath(""), nullptr);
    EXPECT_EQ(findSymbol(nullptr, "x"), nullptr);
    EXPECT_FALSE(unloadLibrary(nullptr));
}

// The loader would wait for ever on a pipe nobody writes: a name that is no
// regular file is refused before the loader sees it, by path or found by
// name, each in a child with a time limit so that a wait fails the test.
TEST(Library, NamesThatAreNoLibraryFileAreRefusedAtOnce) {
    TempDir dir;
    for (const auto& name : korvel::test::hostileNames(dir)) {
        SCOPED_TRACE(name.label);
        const auto byPath = korvel::test::runInChild([&] {
            if (loadLibraryByPath(name.path) || loadLibrary(name.path)) return 1;
            std::printf("%s", lastLoaderError().c_str());
            return 0;
        });
        EXPECT_EQ(byPath.exitCode, 0) << byPath.out << byPath.err;
        EXPECT_THAT(byPath.out, testing::HasSubstr(name.path));
    }
    // Found by name in a folder on PATH, where a pipe stands under the name.
    TempDir onPath;
    ASSERT_EQ(::mkfifo((onPath / "pipe.dll").c_str(), 0600), 0);
    const auto byName = korvel::test::runInChild([&] {
        ::setenv("PATH", onPath.path().c_str(), 1);
        return loadLibrary("pipe.dll") ? 1 : 0;
    });
    EXPECT_EQ(byName.exitCode, 0) << byName.err;
    // A link to a library is followed.
    plant(3, dir / "real");
    fs::create_symlink(dir / "real/planted.dll", dir / "link.dll");
    LibraryHandle h = loadLibraryByPath((dir / "link.dll").string());
    ASSERT_TRUE(h) << lastLoaderError();
    EXPECT_EQ(reinterpret_cast<int (*)()>(findSymbol(h, "plantedId"))(), 3);
    EXPECT_TRUE(unloadLibrary(h));
}

TEST(Library, ModuleOfAnAddressInTheProgram) {
    static int marker = 0;
    EXPECT_EQ(moduleFileName(&marker), executablePath());
    EXPECT_EQ(moduleFileName(nullptr), std::nullopt);
}
