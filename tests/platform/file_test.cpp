#include <gtest/gtest.h>

#include "platform/file.h"
#include "test_support.h"

#include <atomic>
#include <fcntl.h>
#include <thread>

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

TEST(OutsideFile, TheNameCheckRefusesWhatAReaderWouldBlockOnOrReadForever) {
    korvel::test::TempDir dir;
    const std::string file = (dir / "data.h5").string();
    korvel::test::writeFile(file, "x");
    std::string why;
    EXPECT_TRUE(checkOutsideFile(file, &why)) << why;
    for (const auto& hostile : korvel::test::hostileNames(dir)) {
        // In a child, so a check that opened the pipe blocking would fail
        // the test by its time limit instead of hanging it.
        auto r = korvel::test::runInChild([&] { return checkOutsideFile(hostile.path, nullptr) ? 1 : 0; }, 10);
        EXPECT_EQ(r.exitCode, 0) << hostile.label;
    }
    korvel::test::GrowingFile growing(dir / "growing.bin", "head");
    EXPECT_FALSE(readOutsideFile(growing.path().string(), 1 << 20, &why));
    EXPECT_NE(why.find("larger than"), std::string::npos) << why;
}

TEST(ReplacementFile, TakesTheTargetsPlaceOnlyWhenCommitted) {
    korvel::test::TempDir dir;
    const std::string target = (dir / "out.bin").string();
    korvel::test::writeFile(target, "old");
    ::chmod(target.c_str(), 0640);

    {
        ReplacementFile failed(target);
        ASSERT_GE(failed.descriptor(), 0);
        ASSERT_EQ(::write(failed.descriptor(), "partial", 7), 7);
    }  // never committed: the old file stays, the temporary file is gone
    EXPECT_EQ(korvel::test::readFile(target), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    {
        ReplacementFile done(target);
        ASSERT_EQ(::write(done.descriptor(), "new", 3), 3);
        std::string why;
        ASSERT_TRUE(done.commit(&why)) << why;
    }
    EXPECT_EQ(korvel::test::readFile(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplacementFile, NeverWritesThroughALinkOrOverAFileOfTheUsers) {
    korvel::test::TempDir dir;
    const std::string victim = (dir / "victim").string();
    korvel::test::writeFile(victim, "keep");
    // Names a fixed-suffix writer would have used for its temporary file.
    const std::string target = (dir / "new.cdf").string();
    std::filesystem::create_symlink(victim, target + ".part");
    korvel::test::writeFile(target + ".tmp", "user's own");
    // A link as the target is followed: the file it names is replaced.
    const std::string linkTarget = (dir / "link.cdf").string();
    std::filesystem::create_symlink(victim, linkTarget);

    ReplacementFile file(target);
    ASSERT_EQ(::write(file.descriptor(), "data", 4), 4);
    ASSERT_TRUE(file.commit(nullptr));
    EXPECT_EQ(korvel::test::readFile(target), "data");
    EXPECT_EQ(korvel::test::readFile(victim), "keep");
    EXPECT_EQ(korvel::test::readFile(target + ".tmp"), "user's own");

    ReplacementFile throughLink(linkTarget);
    ASSERT_EQ(::write(throughLink.descriptor(), "replaced", 8), 8);
    ASSERT_TRUE(throughLink.commit(nullptr));
    EXPECT_TRUE(std::filesystem::is_symlink(linkTarget));
    EXPECT_EQ(korvel::test::readFile(victim), "replaced");

    // What exists and is no regular file is never replaced, whoever may
    // write the folder it lies in (/dev for root).
    for (const auto& hostile : korvel::test::hostileNames(dir)) {
        ReplacementFile refused(hostile.path);
        EXPECT_EQ(refused.descriptor(), -1) << hostile.label;
        std::string why;
        EXPECT_FALSE(refused.commit(&why)) << hostile.label;
        EXPECT_NE(why.find("not a regular file"), std::string::npos) << hostile.label << ": " << why;
    }
    struct stat device {};
    ASSERT_EQ(::stat("/dev/zero", &device), 0);
    EXPECT_TRUE(S_ISCHR(device.st_mode));

    // A folder that cannot be written: no file, and commit says so.
    ReplacementFile nowhere((dir / "missing-folder" / "x").string());
    EXPECT_EQ(nowhere.descriptor(), -1);
    std::string why;
    EXPECT_FALSE(nowhere.commit(&why));
    EXPECT_FALSE(why.empty());
}

// The umask is the process's, shared by every thread: making a replacement
// file never changes it, so a file another thread creates meanwhile gets the
// permissions it asked for, and a new target gets what a plain create gives.
TEST(ReplacementFile, LeavesTheUmaskToOtherThreads) {
    korvel::test::TempDir dir;
    const mode_t saved = ::umask(022);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread other([&] {
        const std::string path = (dir / "other").string();
        while (!stop) {
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644) ++wrong;
            if (fd >= 0) ::close(fd);
            ::unlink(path.c_str());
        }
    });
    for (int i = 0; i < 5000; ++i) ReplacementFile made((dir / "new.bin").string());
    stop = true;
    other.join();
    EXPECT_EQ(wrong, 0);

    const std::string target = (dir / "new.bin").string();
    ReplacementFile made(target);
    ASSERT_TRUE(made.commit(nullptr));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::umask(saved);
}
