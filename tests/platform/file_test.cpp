#include <gtest/gtest.h>

#include "platform/file.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace korvel::platform;

TEST(FileStatus, KindsSizesAndMissing) {
    korvel::test::TempDir dir;
    const std::string file = (dir / "data.bin").string();
    korvel::test::writeFile(file, std::string(1234, 'x'));

    auto s = fileStatus(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, FileKind::Regular);
    EXPECT_EQ(s->size, 1234u);
    EXPECT_TRUE(s->readable);
    EXPECT_GT(s->modifiedSeconds, 0);
    EXPECT_TRUE(isRegularFile(file));
    EXPECT_FALSE(isFolder(file));

    EXPECT_TRUE(isFolder(dir.path().string()));
    EXPECT_FALSE(isRegularFile(dir.path().string()));

    for (const std::string& missing : {(dir / "nope").string(), std::string(), (dir / "data.bin/x").string()}) {
        EXPECT_FALSE(fileStatus(missing)) << missing;
        EXPECT_FALSE(pathExists(missing)) << missing;
    }
}

TEST(OutsideFile, OnlyRegularFilesWithinTheBoundAreRead) {
    korvel::test::TempDir dir;
    const std::string small = (dir / "small.txt").string();
    korvel::test::writeFile(small, "abc");
    const std::string big = (dir / "big.bin").string();
    korvel::test::writeFile(big, std::string(70000, 'y'));
    const std::string fifo = (dir / "pipe.mj2").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::string why;
    auto text = readOutsideFile(small, 3, &why);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "abc");
    auto whole = readOutsideFile(big, 70000, &why);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 70000u);
    // No bound at all is the largest limit, not one that wraps to nothing.
    auto unbounded = readOutsideFile(big, UINT64_MAX, &why);
    ASSERT_TRUE(unbounded);
    EXPECT_EQ(unbounded->size(), 70000u);
    auto exact = readOutsideFile(small, UINT64_MAX - 1, &why);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, "abc");

    struct Refused {
        std::string path;
        std::uint64_t limit;
        const char* reason;
    };
    // A pipe with no writer and an endless device must be refused at once,
    // not waited on or read forever.
    for (const Refused& r : {Refused{fifo, 100, "not a regular file"}, Refused{"/dev/zero", 100, "not a regular file"},
                             Refused{big, 69999, "larger than 69999 bytes"}, Refused{dir.path().string(), 100, "not a regular file"},
                             Refused{(dir / "missing").string(), 100, "cannot read"}, Refused{"", 100, "no file name"}}) {
        why.clear();
        EXPECT_FALSE(readOutsideFile(r.path, r.limit, &why)) << r.path;
        EXPECT_NE(why.find(r.reason), std::string::npos) << r.path << ": " << why;
        EXPECT_EQ(openOutsideFile(r.path, r.limit, nullptr), -1) << r.path;
    }

    int fd = openOutsideFile(small, 10, &why);
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
    ::close(fd);
}
