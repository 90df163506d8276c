/*
 * Checks the path functions against tables of inputs and results, mostly as work on text alone.
 * Only fullPath depends on the working folder, which belongs to the whole process, so its test
 * moves into a scratch folder and back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/paths.h"
#include "test_support.h"

using namespace korvel::platform;

TEST(Paths, JoinFolderAndFileName) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/a/b", "c.dll", "/a/b/c.dll"},   {"/a/b/", "c.dll", "/a/b/c.dll"}, {"/a/b//", "/c.dll", "/c.dll"},
        {"", "c.dll", "c.dll"},            {"/", "c", "/c"},                 {"rel", "x/y", "rel/x/y"},
        {"/a", "", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.folder, c.name), c.joined) << c.folder << " + " << c.name;

    // A slash at the end does not make an empty file name: "a/b/" splits into "a" and "b". Only
    // the root has none.
    struct Split {
        const char* path;
        const char* folder;
        const char* file;
    } splits[] = {
        {"/a/b/c.dll", "/a/b", "c.dll"}, {"/c", "/", "c"}, {"c", "", "c"},  {"a/b/", "a", "b"},
        {"/", "/", ""},                  {"//x//y", "//x", "y"},
    };
    for (const auto& s : splits) {
        EXPECT_EQ(folderOf(s.path), s.folder) << s.path;
        EXPECT_EQ(fileNameOf(s.path), s.file) << s.path;
    }
}

TEST(Paths, NormaliseAndFullPath) {
    EXPECT_EQ(normalizePath("/a/./b//../c/"), "/a/c");
    EXPECT_EQ(normalizePath("/../.."), "/");
    // The first ".." cancels "a"; the second has nothing left to cancel and stays, whereas above
    // the root it is dropped.
    EXPECT_EQ(normalizePath("a/../../b"), "../b");
    EXPECT_EQ(normalizePath("./"), ".");
    // The root of an installation two levels above a program's folder.
    EXPECT_EQ(normalizePath("/opt/k/bin/win32/../.."), "/opt/k");

    korvel::test::TempDir dir;
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof saved));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    auto full = fullPath("x/../y.dll");
    // Moved back before the result is checked, as a failed ASSERT leaves the test at once.
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, normalizePath(dir.path().string() + "/y.dll"));
    EXPECT_FALSE(fullPath(""));
    EXPECT_TRUE(isAbsolutePath("/x"));
    EXPECT_FALSE(isAbsolutePath("x/y"));
}
