#include <gtest/gtest.h>

#include "platform/file.h"
#include "test_support.h"
#include "writer_cases.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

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
        auto r = korvel::test::runInChild([&] { return checkOutsideFile(hostile.path, nullptr) ? 1 : 0; });
        EXPECT_EQ(r.exitCode, 0) << hostile.label;
    }
    korvel::test::GrowingFile growing(dir / "growing.bin", "head");
    EXPECT_FALSE(readOutsideFile(growing.path().string(), 1 << 20, &why));
    EXPECT_NE(why.find("larger than"), std::string::npos) << why;
}

// The status the door hands a caller is that of the file its descriptor
// holds, as it was before the open (before O_TRUNC emptied it), also
// through a link; a file the door makes leaves it as it was.
TEST(OutsideFile, TheDoorsStatusIsTheFileItOpened) {
    korvel::test::TempDir dir;
    const std::string file = (dir / "data.h5").string(), link = (dir / "link.h5").string();
    korvel::test::writeFile(file, std::string(1234, 'x'));
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    struct Case {
        const char* label;
        std::string path;
        int flags;
        off_t sizeAfter;
    };
    for (const Case& c : {Case{"read", file, O_RDONLY, 1234}, Case{"read-write", file, O_RDWR, 1234},
                          Case{"through a link", link, O_RDONLY, 1234}, Case{"emptied", file, O_RDWR | O_TRUNC, 0}}) {
        struct stat found {}, held {};
        std::string why;
        const int fd = openOutsideFileWithFlags(c.path, c.flags, &why, nullptr, &found);
        ASSERT_GE(fd, 0) << c.label << ": " << why;
        ASSERT_EQ(::fstat(fd, &held), 0);
        ::close(fd);
        EXPECT_TRUE(S_ISREG(found.st_mode)) << c.label;
        EXPECT_EQ(found.st_dev, held.st_dev) << c.label;
        EXPECT_EQ(found.st_ino, held.st_ino) << c.label;
        EXPECT_EQ(found.st_size, 1234) << c.label << ": the status before the open";
        EXPECT_EQ(held.st_size, c.sizeAfter) << c.label;
        korvel::test::writeFile(file, std::string(1234, 'x'));
    }
    struct stat untouched {};
    untouched.st_ino = 42;
    bool made = false;
    const int fd = openOutsideFileWithFlags((dir / "new.h5").string(), O_RDWR | O_CREAT, nullptr, &made, &untouched);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(made);
    EXPECT_EQ(untouched.st_ino, 42u) << "a file made has no status found";
}

// Another process's write lease on a file (a file server's, for a client
// that writes it) is broken by the read and waited for, as a plain open
// waits, instead of refusing the file.
TEST(OutsideFile, AWriteLeaseIsBrokenAndWaitedFor) {
    korvel::test::TempDir dir;
    const auto file = dir / "leased.txt";
    korvel::test::writeFile(file, "contents");
    korvel::test::HeldLease lease(file, F_WRLCK);
    if (!lease.failure().empty()) GTEST_SKIP() << lease.failure();
    const auto r = korvel::test::runInChild([&] {
        std::string why;
        const auto text = readOutsideFile(file.string(), 100, &why);
        std::printf("%s\n", text ? text->c_str() : why.c_str());
        return text == "contents" ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(lease.brokenAndReleased());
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

namespace {

korvel::test::WriterUnderTest replacementWriter() {
    return {".bin", "old contents\n",
            [](const std::string& name) {
                ReplacementFile file(name);
                const std::string text = "new contents\n";
                return file.descriptor() >= 0 && ::write(file.descriptor(), text.data(), text.size()) == ssize_t(text.size()) &&
                       file.commit(nullptr);
            },
            [](const std::filesystem::path& file) { return korvel::test::readFile(file) == "new contents\n"; }};
}

std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

struct stat statusOf(const std::filesystem::path& name) {
    struct stat st {};
    EXPECT_EQ(::lstat(name.c_str(), &st), 0) << name;
    return st;
}

}  // namespace

TEST(ReplacementFile, GoesAsFarAsAPlainWriteAndKeepsWhatTheFileIs) {
    korvel::test::expectWriterKeepsTheFileSystemsRules(replacementWriter());
}

TEST(ReplacementFile, RefusesALinkAnotherUserPlantedInASharedFolder) {
    korvel::test::expectWriterRefusesAPlantedLink(replacementWriter());
}

TEST(ReplacementFile, WaitsForALeaseToBeLetGo) { korvel::test::expectWriterWaitsForALease(replacementWriter()); }

// An owner rewriting its own set-id file keeps the bits: the new file has
// the same owner and group, which a user may give its own file.
TEST(ReplacementFile, AnOwnerRewritingItsSetIdFileKeepsTheBits) {
    if (::geteuid() != 0 || !korvel::test::nobodyUser()) GTEST_SKIP() << "acting as nobody takes root";
    const unsigned nobody = *korvel::test::nobodyUser();
    korvel::test::TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
    const auto file = dir / "tool";
    korvel::test::writeFile(file, "old contents\n");
    ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), 06755), 0);
    const auto r = korvel::test::runInChild(
        [&] { return korvel::test::becomeUser(nobody) && replacementWriter().write(file.string()) ? 0 : 1; });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(korvel::test::readFile(file), "new contents\n");
    EXPECT_EQ(statusOf(file).st_mode & 07777, 06755u);
    EXPECT_EQ(statusOf(file).st_uid, nobody);
}

namespace {

// Another's file in a sticky folder, with what the kernel's documented
// protected-file rule makes of a creating open of it at each setting.
constexpr unsigned kRoot = 0, kNobody = 65534, kThird = 1;
struct StickyCase {
    const char* label;
    unsigned folderOwner;  // the folder's group is nobody's
    mode_t folderMode;
    unsigned fileOwner;
    unsigned writer;
    bool refusedAt[3];  // setting 0, 1, 2
};
constexpr StickyCase kStickyCases[] = {
    {"another's file, a folder anyone may write, as root", kRoot, 01777, kNobody, kRoot, {false, true, true}},
    {"another's file, a folder its group may write, as root", kRoot, 01770, kNobody, kRoot, {false, false, true}},
    {"a third user's file, a folder anyone may write, as nobody", kThird, 01777, kRoot, kNobody, {false, true, true}},
    {"a third user's file, a folder its group may write, as nobody", kThird, 01770, kRoot, kNobody, {false, false, true}},
    {"the folder owner's file, as nobody", kRoot, 01777, kRoot, kNobody, {false, false, false}},
    {"the writer's own file, as nobody", kRoot, 01777, kNobody, kNobody, {false, false, false}},
    {"a folder without the sticky bit, as nobody", kThird, 0777, kRoot, kNobody, {false, false, false}},
    {"a sticky folder only its owner may write, as root", kThird, 01755, kNobody, kRoot, {false, false, false}},
};

struct stat statusWith(unsigned owner, mode_t mode) {
    struct stat st {};
    st.st_uid = owner;
    st.st_gid = kNobody;
    st.st_mode = mode;
    return st;
}

// The case planted in a folder of `dir`: the name to write.
std::filesystem::path plantSticky(const korvel::test::TempDir& dir, const StickyCase& c, int number) {
    const auto folder = dir / ("sticky" + std::to_string(number));
    std::filesystem::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), c.folderOwner, kNobody), 0);
    EXPECT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const auto file = folder / "out.bin";
    korvel::test::writeFile(file, "old contents\n");
    EXPECT_EQ(::chown(file.c_str(), c.fileOwner, kNobody), 0);
    EXPECT_EQ(::chmod(file.c_str(), 0666), 0);
    return file;
}

// Whether the replacement writer, as the case's writer, is refused (with
// the setting given, or the system's where none), the file left as it was.
bool writerRefused(const std::filesystem::path& file, const StickyCase& c, const StickyProtection* setting) {
    const auto r = korvel::test::runInChild([&] {
        setStickyProtectionForTests(setting);
        if (c.writer != kRoot && !korvel::test::becomeUser(c.writer)) return 3;
        return replacementWriter().write(file.string()) ? 0 : 1;
    });
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.out << r.err;
    const bool refused = r.exitCode == 1;
    EXPECT_EQ(korvel::test::readFile(file), refused ? "old contents\n" : "new contents\n");
    EXPECT_EQ(statusOf(file).st_uid, c.fileOwner) << "the owner stays";
    EXPECT_EQ(namesIn(file.parent_path()), std::set<std::string>{"out.bin"});
    return refused;
}

int systemSetting(const char* name) {
    int value = 0;
    std::ifstream(std::string("/proc/sys/fs/") + name) >> value;
    return value;
}

}  // namespace

// The kernel's rule as its documentation states it (sysctl/fs,
// protected_regular and protected_fifos): each setting applies to its own
// kind of file; other kinds are no concern of it.
TEST(StickyFolderRule, RefusesAsTheKernelsDocumentedRule) {
    for (const StickyCase& c : kStickyCases) {
        SCOPED_TRACE(c.label);
        const struct stat folder = statusWith(c.folderOwner, S_IFDIR | c.folderMode);
        for (int level = 0; level <= 2; ++level) {
            const int expected = c.refusedAt[level] ? EACCES : 0;
            EXPECT_EQ(stickyFolderRule({level, 0}, folder, statusWith(c.fileOwner, S_IFREG | 0666), c.writer), expected)
                << "regular file, setting " << level;
            EXPECT_EQ(stickyFolderRule({0, level}, folder, statusWith(c.fileOwner, S_IFIFO | 0666), c.writer), expected)
                << "FIFO, setting " << level;
            EXPECT_EQ(stickyFolderRule({0, level}, folder, statusWith(c.fileOwner, S_IFREG | 0666), c.writer), 0);
            EXPECT_EQ(stickyFolderRule({level, 0}, folder, statusWith(c.fileOwner, S_IFIFO | 0666), c.writer), 0);
        }
    }
}

// The writer opens the file it replaces without O_CREAT, so the kernel's
// protected-file rule is its own to apply: at each setting, given here, as
// root and as nobody.
TEST(ReplacementFile, AppliesTheProtectedFileRuleAtEachSetting) {
    if (::geteuid() != 0 || korvel::test::nobodyUser() != kNobody) GTEST_SKIP() << "the cases take root and nobody";
    korvel::test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    int number = 0;
    for (const int level : {0, 1, 2}) {
        const StickyProtection setting{level, level};
        for (const StickyCase& c : kStickyCases) {
            SCOPED_TRACE(std::string(c.label) + ", setting " + std::to_string(level));
            EXPECT_EQ(writerRefused(plantSticky(dir, c, ++number), c, &setting), c.refusedAt[level]);
        }
    }
}

// The same against the kernel itself, where its rule is on: the table
// above is what a plain creating open comes to, and the writer goes as far.
TEST(ReplacementFile, AppliesTheProtectedFileRuleAsTheKernelDoes) {
    const int level = systemSetting("protected_regular");
    if (level == 0) {
        GTEST_SKIP() << "fs.protected_regular is 0 here: the kernel applies no rule to compare with "
                        "(sysctl -w fs.protected_regular=1 or 2 to run it)";
    }
    if (::geteuid() != 0 || korvel::test::nobodyUser() != kNobody) GTEST_SKIP() << "the cases take root and nobody";
    korvel::test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    int number = 0;
    for (const StickyCase& c : kStickyCases) {
        SCOPED_TRACE(std::string(c.label) + ", fs.protected_regular = " + std::to_string(level));
        const auto file = plantSticky(dir, c, ++number);
        EXPECT_EQ(korvel::test::plainCreateRefused(file, c.writer == kRoot ? std::nullopt : std::optional<unsigned>(c.writer)),
                  c.refusedAt[level])
            << "the kernel's own rule";
        EXPECT_EQ(writerRefused(file, c, nullptr), c.refusedAt[level]);
    }
}

// A link to no file is refused with its reason, and with createOnly any
// name that is taken (a file, a link to no file) is, before anything is
// made; nothing is made where the link points.
TEST(ReplacementFile, ALinkToNoFileAndTakenNamesAreRefused) {
    korvel::test::TempDir dir;
    const auto dangling = dir / "dangling.bin", file = dir / "file.bin";
    std::filesystem::create_symlink(dir / "nowhere.bin", dangling);
    korvel::test::writeFile(file, "kept");

    ReplacementFile throughNothing(dangling.string());
    EXPECT_EQ(throughNothing.descriptor(), -1);
    EXPECT_NE(throughNothing.failure().find("link to no file"), std::string::npos) << throughNothing.failure();
    EXPECT_FALSE(throughNothing.nameTaken());
    for (const auto& taken : {dangling, file}) {
        ReplacementFile made(taken.string(), ReplacementFile::Mode::createOnly);
        EXPECT_EQ(made.descriptor(), -1) << taken;
        EXPECT_TRUE(made.nameTaken()) << taken;
        EXPECT_FALSE(made.commit(nullptr)) << taken;
    }
    ReplacementFile fresh((dir / "fresh.bin").string(), ReplacementFile::Mode::createOnly);
    ASSERT_GE(fresh.descriptor(), 0) << fresh.failure();
    EXPECT_TRUE(fresh.commit(nullptr)) << fresh.failure();
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"dangling.bin", "file.bin", "fresh.bin"}));
    EXPECT_EQ(korvel::test::readFile(file), "kept");
}

namespace {

// A new file whose name someone else made meanwhile: refused, and theirs
// left as it is.
void expectANameMadeMeanwhileKept(const std::filesystem::path& name) {
    ReplacementFile late(name.string());
    ASSERT_EQ(::write(late.descriptor(), "new", 3), 3);
    korvel::test::writeFile(name, "someone else's");
    EXPECT_FALSE(late.commit(nullptr));
    EXPECT_TRUE(late.nameTaken());
    EXPECT_EQ(korvel::test::readFile(name), "someone else's");
}

}  // namespace

// What took the name while the new contents were written is never
// replaced: another file renamed over the old one (which a rename would
// replace, or, for a file of three names, two once one is taken, a copy
// would rewrite in place), or a file made under a name that was free.
TEST(ReplacementFile, NeverReplacesWhatTookTheNameMeanwhile) {
    korvel::test::TempDir dir;
    const auto target = dir / "target.bin", linked = dir / "linked.bin", other = dir / "other.bin";
    korvel::test::writeFile(target, "old");
    korvel::test::writeFile(linked, "old");
    std::filesystem::create_hard_link(linked, dir / "second.bin");
    std::filesystem::create_hard_link(linked, dir / "third.bin");
    for (const auto& name : {target, linked}) {
        SCOPED_TRACE(name.filename().string());
        ReplacementFile file(name.string());
        ASSERT_EQ(::write(file.descriptor(), "new", 3), 3);
        korvel::test::writeFile(other, "someone else's");
        std::filesystem::rename(other, name);
        std::string why;
        EXPECT_FALSE(file.commit(&why));
        EXPECT_NE(why.find("left as it is"), std::string::npos) << why;
        EXPECT_EQ(korvel::test::readFile(name), "someone else's");
    }
    EXPECT_EQ(korvel::test::readFile(dir / "second.bin"), "old");
    expectANameMadeMeanwhileKept(dir / "fresh.bin");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"target.bin", "fresh.bin", "linked.bin", "second.bin", "third.bin"}));
}

namespace {

// Whether another open file description waits for a lock on the file
// (a "->" line of /proc/locks for its inode).
bool someoneWaitsToLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string at = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(at) != std::string::npos) return true;
    return false;
}

std::thread::id copyingThread;
ino_t copiedInode = 0;
std::function<void()> duringCopy;

// Called back at the sync of the file copied into (the new contents are
// synced before, under their hidden name).
int syncCallingBack(int fd) {
    struct stat st {};
    if (std::this_thread::get_id() == copyingThread && duringCopy && ::fstat(fd, &st) == 0 && st.st_ino == copiedInode)
        std::exchange(duringCopy, nullptr)();
    return ::fsync(fd);
}

}  // namespace

// Two writers rewriting one file in place at once: the second waits until
// the first has copied, truncated and synced its contents, so the file is
// one writer's whole, never a mix of both.
TEST(ReplacementFile, TwoWritersInPlaceAtOnceLeaveOneWholeFile) {
    korvel::test::TempDir dir;
    const auto target = dir / "shared.bin";
    korvel::test::writeFile(target, "old");
    std::filesystem::create_hard_link(target, dir / "second.bin");
    const ino_t inode = statusOf(target).st_ino;
    const std::string first(1 << 20, 'a'), next(3 << 19, 'b');

    bool secondCommitted = false, secondWaited = false;
    std::atomic<bool> secondEnded{false};
    std::thread second;
    // Once the first writer's contents are in the file, before it lets go.
    copyingThread = std::this_thread::get_id();
    copiedInode = inode;
    duringCopy = [&] {
        second = std::thread([&] {
            ReplacementFile file(target.string());
            secondCommitted = file.descriptor() >= 0 && ::write(file.descriptor(), next.data(), next.size()) == ssize_t(next.size()) &&
                              file.commit(nullptr);
            secondEnded = true;
        });
        while (!secondEnded && !(secondWaited = someoneWaitsToLock(inode))) std::this_thread::yield();
    };
    setSyncFunctionForTests(&syncCallingBack);
    ReplacementFile file(target.string());
    ASSERT_EQ(::write(file.descriptor(), first.data(), first.size()), ssize_t(first.size()));
    const bool firstCommitted = file.commit(nullptr);
    setSyncFunctionForTests(nullptr);
    ASSERT_TRUE(second.joinable());
    second.join();
    EXPECT_TRUE(firstCommitted);
    EXPECT_TRUE(secondCommitted);
    EXPECT_TRUE(secondWaited) << "the second writer copied while the first held the file";
    EXPECT_EQ(korvel::test::readFile(target), next);
    EXPECT_EQ(korvel::test::readFile(dir / "second.bin"), next);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"shared.bin", "second.bin"}));
}

// A file bind-mounted over its name (a container's, a pod's subPath) cannot
// be renamed over: it is written in place, as a plain write writes it.
TEST(ReplacementFile, WritesAFileMountedOverItsName) {
    korvel::test::TempDir dir;
    const auto source = dir / "source.bin", mounted = dir / "mounted.bin";
    korvel::test::writeFile(source, "old");
    korvel::test::writeFile(mounted, "under the mount");
    const auto r = korvel::test::runInChild([&] {
        // A mount of this child's own, gone with it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::printf("%s\n", std::strerror(errno));
            return 77;
        }
        ReplacementFile file(mounted.string());
        std::string why;
        if (file.descriptor() < 0 || ::write(file.descriptor(), "new", 3) != 3 || !file.commit(&why)) {
            std::printf("%s %s\n", file.failure().c_str(), why.c_str());
            return 1;
        }
        if (korvel::test::readFile(mounted) != "new") return 2;
        return namesIn(dir.path()) == std::set<std::string>{"source.bin", "mounted.bin"} ? 0 : 3;
    });
    if (r.exitCode == 77) GTEST_SKIP() << "no mount can be made here: " << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(korvel::test::readFile(source), "new") << "the mounted file was written";
    EXPECT_EQ(korvel::test::readFile(mounted), "under the mount");
}

namespace {

int noRenameWithoutReplacing(int, const char*, int, const char*, unsigned) {
    errno = EINVAL;
    return -1;
}

int noSecondNames(int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
}

struct FileSystemWithoutNoReplace {
    FileSystemWithoutNoReplace() { setNewNameFunctionsForTests(&noRenameWithoutReplacing, &noSecondNames); }
    ~FileSystemWithoutNoReplace() { setNewNameFunctionsForTests(nullptr, nullptr); }
};

}  // namespace

// A file system that renames only by replacing and gives no file a second
// name (a FUSE server without rename2, some network file systems): a new
// file is still made, whole, and still never takes the place of what
// appeared under its name meanwhile.
TEST(ReplacementFile, MakesNewFilesWhereTheFileSystemCannotRenameWithoutReplacing) {
    korvel::test::TempDir dir;
    const auto made = dir / "made.bin", taken = dir / "taken.bin";
    const FileSystemWithoutNoReplace fileSystem;
    for (const auto mode : {ReplacementFile::Mode::replaceOrCreate, ReplacementFile::Mode::createOnly}) {
        std::filesystem::remove(made);
        ReplacementFile file(made.string(), mode);
        ASSERT_EQ(::write(file.descriptor(), "new", 3), 3);
        std::string why;
        EXPECT_TRUE(file.commit(&why)) << why;
        EXPECT_EQ(korvel::test::readFile(made), "new");
    }
    expectANameMadeMeanwhileKept(taken);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"made.bin", "taken.bin"}));
}

namespace {

// Sets a file's flags (chattr), clearing them again when it goes.
class FileFlags {
public:
    FileFlags(const std::filesystem::path& file, int flags) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        int now = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &now) != 0) {
            failure_ = std::strerror(errno);
            return;
        }
        now |= flags;
        if (::ioctl(fd_, FS_IOC_SETFLAGS, &now) != 0) failure_ = std::strerror(errno);
        set_ = failure_.empty() ? flags : 0;
    }
    ~FileFlags() {
        int now = 0;
        if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &now) == 0) {
            now &= ~set_;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &now);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& failure() const { return failure_; }

private:
    int fd_;
    int set_ = 0;
    std::string failure_;
};

}  // namespace

// In a folder where names can be made but never removed (chattr +a), a
// temporary name would stay for good: the file is rewritten in place, a
// new one made whole under its name, and nothing else is left.
TEST(ReplacementFile, WritesInAnAppendOnlyFolderLeavingNothingBeside) {
    korvel::test::TempDir dir;
    const auto folder = dir / "append-only";
    std::filesystem::create_directory(folder);
    const auto existing = folder / "existing.bin", made = folder / "made.bin", taken = folder / "taken.bin";
    korvel::test::writeFile(existing, "old contents");
    ::chmod(existing.c_str(), 0640);
    const ino_t inode = statusOf(existing).st_ino;
    const FileFlags appendOnly(folder, FS_APPEND_FL);
    if (!appendOnly.failure().empty()) GTEST_SKIP() << "the folder cannot be made append-only here: " << appendOnly.failure();

    for (const auto& name : {existing, made}) {
        ReplacementFile file(name.string());
        ASSERT_GE(file.descriptor(), 0) << file.failure();
        ASSERT_EQ(::write(file.descriptor(), "new", 3), 3);
        std::string why;
        EXPECT_TRUE(file.commit(&why)) << name << ": " << why;
        EXPECT_EQ(korvel::test::readFile(name), "new");
    }
    EXPECT_EQ(statusOf(existing).st_ino, inode);
    EXPECT_EQ(statusOf(existing).st_mode & 07777, 0640u);
    expectANameMadeMeanwhileKept(taken);
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"existing.bin", "made.bin", "taken.bin"}));
}

namespace {

// Access control lists as the kernel stores them in the attribute: a
// version, then (tag, permissions, id) entries in order.
std::string aclBytes(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
    std::string bytes;
    const auto put = [&bytes](std::uint64_t v, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(char((v >> (8 * i)) & 0xFF));
    };
    put(2, 4);
    for (const auto& [tag, permissions, id] : entries) put(tag, 2), put(permissions, 2), put(id, 4);
    return bytes;
}
constexpr std::uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::optional<std::string> attribute(const std::filesystem::path& file, const char* name) {
    char value[4096];
    const ssize_t size = ::getxattr(file.c_str(), name, value, sizeof value);
    if (size < 0) return std::nullopt;
    return std::string(value, std::size_t(size));
}

}  // namespace

// The access ACL and user attributes go with the new file; a default ACL
// of the folder, which a new file there takes, does not make one the old
// file lacked; an attribute that cannot be carried keeps the file in place.
TEST(ReplacementFile, KeepsTheFilesAclAndAttributes) {
    korvel::test::TempDir dir;
    const auto file = dir / "noted.bin";
    korvel::test::writeFile(file, "old");
    ::chmod(file.c_str(), 0640);
    const std::string acl = aclBytes({{kUserObj, 6, kNoId}, {kUser, 4, 65534}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
    if (::setxattr(file.c_str(), "user.note", "kept", 4, 0) != 0 ||
        ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "this file system keeps no user attributes or ACLs: " << std::strerror(errno);
    }
    const auto aclBefore = attribute(file, "system.posix_acl_access");
    const mode_t modeBefore = statusOf(file).st_mode & 07777;

    const auto plain = dir / "plain.bin";
    korvel::test::writeFile(plain, "old");
    const std::string inherited = aclBytes({{kUserObj, 7, kNoId}, {kUser, 7, 65534}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}});
    ASSERT_EQ(::setxattr(dir.path().c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0);

    const auto trusted = dir / "trusted.bin";
    korvel::test::writeFile(trusted, "old");
    const bool canTrust = ::setxattr(trusted.c_str(), "trusted.mark", "x", 1, 0) == 0;

    for (const auto& name : {file, plain, trusted}) {
        SCOPED_TRACE(name.filename().string());
        const ino_t inode = statusOf(name).st_ino;
        ReplacementFile replacement(name.string());
        ASSERT_EQ(::write(replacement.descriptor(), "new", 3), 3);
        ASSERT_TRUE(replacement.commit(nullptr)) << replacement.failure();
        EXPECT_EQ(korvel::test::readFile(name), "new");
        if (name == trusted && canTrust) {
            EXPECT_EQ(statusOf(name).st_ino, inode) << "written in place";
            EXPECT_EQ(attribute(name, "trusted.mark"), "x");
        } else {
            EXPECT_NE(statusOf(name).st_ino, inode) << "replaced whole, its attributes copied";
        }
    }
    EXPECT_EQ(attribute(file, "user.note"), "kept");
    EXPECT_EQ(attribute(file, "system.posix_acl_access"), aclBefore);
    EXPECT_EQ(statusOf(file).st_mode & 07777, modeBefore);
    EXPECT_EQ(attribute(plain, "system.posix_acl_access"), std::nullopt) << "no ACL the file did not have";
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"noted.bin", "plain.bin", "trusted.bin"}));
}

namespace {

// What the writer syncs, seen at the moment it syncs it.
struct SyncSeen {
    ino_t inode;
    bool folder;
    off_t size;
    std::string targetThen;  // what the target's name held at that moment
};
std::vector<SyncSeen> syncsSeen;
std::filesystem::path syncWatched;
int syncFailure = 0;

int recordingSync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    std::string then = "<none>";
    if (std::filesystem::exists(syncWatched)) then = korvel::test::readFile(syncWatched);
    syncsSeen.push_back({st.st_ino, S_ISDIR(st.st_mode), st.st_size, then});
    if (syncFailure) {
        errno = syncFailure;
        return -1;
    }
    return ::fsync(fd);
}

struct RecordingSyncs {
    explicit RecordingSyncs(const std::filesystem::path& target, int failure = 0) {
        syncsSeen.clear();
        syncWatched = target;
        syncFailure = failure;
        setSyncFunctionForTests(&recordingSync);
    }
    ~RecordingSyncs() { setSyncFunctionForTests(nullptr); }
};

}  // namespace

// The new contents are synced whole before they take the name, and the
// folder after, before commit reports success, also when the caller wrote
// through a stream of its own that it closed first; for a file kept in
// place they are synced before they are copied, and the file once
// rewritten. A sync that fails is a failed write: the old file
// stays.
TEST(ReplacementFile, DataAndFolderAreSyncedBeforeSuccessIsReported) {
    korvel::test::TempDir dir;
    const std::string contents(100000, 'n');
    enum class Kind { replaced, made, throughAStream, inPlace };
    for (const Kind kind : {Kind::replaced, Kind::made, Kind::throughAStream, Kind::inPlace}) {
        const auto target = dir / ("target" + std::to_string(int(kind)));
        const std::string before = kind == Kind::made ? "<none>" : "old";
        if (kind != Kind::made) korvel::test::writeFile(target, "old");
        if (kind == Kind::inPlace) std::filesystem::create_hard_link(target, dir / "second name");
        SCOPED_TRACE(target.filename().string());
        RecordingSyncs recording(target);
        ReplacementFile file(target.string());
        if (kind == Kind::throughAStream) {
            std::FILE* stream = ::fdopen(file.duplicate(), "wb");
            ASSERT_NE(stream, nullptr);
            ASSERT_EQ(std::fwrite(contents.data(), 1, contents.size(), stream), contents.size());
            ASSERT_EQ(std::fclose(stream), 0);  // buffered until here
        } else {
            ASSERT_EQ(::write(file.descriptor(), contents.data(), contents.size()), ssize_t(contents.size()));
        }
        EXPECT_TRUE(syncsSeen.empty());
        ASSERT_TRUE(file.commit(nullptr)) << file.failure();
        const struct stat made = statusOf(target);
        const struct stat folder = statusOf(dir.path());
        ASSERT_FALSE(syncsSeen.empty());
        const SyncSeen& data = syncsSeen.front();
        EXPECT_FALSE(data.folder);
        EXPECT_EQ(data.size, off_t(contents.size())) << "synced whole";
        if (kind == Kind::inPlace) {
            // The hidden file first, while the target still holds the old
            // contents, then the target once they are copied into it.
            ASSERT_EQ(syncsSeen.size(), 2u);
            EXPECT_NE(data.inode, made.st_ino) << "the new contents beside the file";
            EXPECT_EQ(data.targetThen, "old") << "synced before the copy";
            EXPECT_EQ(syncsSeen[1].inode, made.st_ino);
            EXPECT_EQ(syncsSeen[1].targetThen, contents);
            EXPECT_EQ(korvel::test::readFile(dir / "second name"), contents);
            std::filesystem::remove(dir / "second name");
            continue;
        }
        EXPECT_EQ(data.inode, made.st_ino) << "the file that now has the name";
        EXPECT_EQ(data.targetThen, before) << "synced before it takes the name";
        ASSERT_EQ(syncsSeen.size(), 2u);
        EXPECT_TRUE(syncsSeen[1].folder);
        EXPECT_EQ(syncsSeen[1].inode, folder.st_ino);
        EXPECT_EQ(syncsSeen[1].targetThen, contents) << "the folder is synced once the name is taken";
    }

    // A sync that fails leaves the old file, and nothing beside it.
    const auto kept = dir / "kept";
    korvel::test::writeFile(kept, "old");
    const auto names = namesIn(dir.path());
    for (const auto& target : {kept, dir / "never-made"}) {
        RecordingSyncs failing(target, EIO);
        ReplacementFile file(target.string());
        ASSERT_EQ(::write(file.descriptor(), "new", 3), 3);
        std::string why;
        EXPECT_FALSE(file.commit(&why)) << target;
        EXPECT_NE(why.find(std::strerror(EIO)), std::string::npos) << why;
    }
    EXPECT_EQ(korvel::test::readFile(kept), "old");
    EXPECT_EQ(namesIn(dir.path()), names);
}

// A folder the user may write and enter but not list still takes a new
// file (it is synced through its file system instead).
TEST(ReplacementFile, WritesInAFolderTheUserMayEnterButNotList) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
    const auto nobody = korvel::test::nobodyUser();
    if (!nobody) GTEST_SKIP() << "no account named nobody";
    korvel::test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto drop = dir / "drop";
    std::filesystem::create_directory(drop);
    ASSERT_EQ(::chmod(drop.c_str(), 0733), 0);
    const auto r = korvel::test::runInChild([&] {
        if (!korvel::test::becomeUser(*nobody)) return 3;
        ReplacementFile file((drop / "report.txt").string());
        if (file.descriptor() < 0 || ::write(file.descriptor(), "sent", 4) != 4) return 4;
        std::string why;
        if (!file.commit(&why)) {
            std::printf("%s\n", why.c_str());
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(korvel::test::readFile(drop / "report.txt"), "sent");
    EXPECT_EQ(namesIn(drop), std::set<std::string>{"report.txt"});
}

namespace {

FileIdentity identityAt(const std::filesystem::path& file) { return identityOf(statusOf(file)); }

// Waits until the system's coarse clock has passed the file's last change,
// so that a change made now gets another time even where the file system
// gives times only to the clock's tick.
void awaitTheClockPast(const std::filesystem::path& file) {
    const struct stat st = statusOf(file);
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
        std::this_thread::yield();
    }
}

// A save of `contents` by a model that read the file as `read`.
struct SaveResult {
    bool committed = false;
    bool changedSinceRead = false;
    std::string why;
    FileIdentity after;
};
SaveResult saveAsRead(const std::filesystem::path& target, const FileIdentity& read, const std::string& contents) {
    ReplacementFile file(target.string());
    file.requireUnchangedSince(read);
    SaveResult r;
    r.committed = file.descriptor() >= 0 && ::write(file.descriptor(), contents.data(), contents.size()) == ssize_t(contents.size()) &&
                  file.commit(&r.why);
    r.changedSinceRead = file.changedSinceRead();
    r.after = file.committedIdentity();
    return r;
}

}  // namespace

// Two programs read one file and each saves it later: the save made from
// the older reading is refused, saying why, and what the other did stays
// whole, whether the file is replaced by rename or rewritten in place (a
// file of two names), and whatever the other did: saved it, wrote in it
// keeping its size, changed only its mode, removed it. A file nobody
// changed is saved, and the identity it then has is what a next save
// must find.
TEST(ReplacementFile, ASaveFromAnOlderReadingLeavesAnotherProgramsFileWhole) {
    korvel::test::TempDir dir;
    struct Case {
        const char* label;
        bool twoNames;
        std::function<void(const std::filesystem::path&)> other;
        const char* left;  // what the file holds after (null: no file)
    };
    const auto saveTheirs = [](const std::filesystem::path& file) {
        ReplacementFile theirs(file.string());
        if (::write(theirs.descriptor(), "theirs", 6) != 6 || !theirs.commit(nullptr)) std::_Exit(2);
    };
    const auto writeKeepingTheSize = [](const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::pwrite(fd, "OLD", 3, 0) != 3) std::_Exit(2);
        ::close(fd);
    };
    const Case cases[] = {
        {"saved, by rename", false, saveTheirs, "theirs"},
        {"saved, in place", true, saveTheirs, "theirs"},
        {"written keeping its size", true, writeKeepingTheSize, "OLD"},
        {"mode changed", false, [](const std::filesystem::path& file) { ::chmod(file.c_str(), 0640); }, "old"},
        {"removed", false, [](const std::filesystem::path& file) { std::filesystem::remove(file); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto target = dir / "shared.bin";
        korvel::test::writeFile(target, "old");
        if (c.twoNames) std::filesystem::create_hard_link(target, dir / "second.bin");
        const FileIdentity read = identityAt(target);
        awaitTheClockPast(target);
        const auto other = korvel::test::runInChild([&] {
            c.other(target);
            return 0;
        });
        ASSERT_EQ(other.exitCode, 0) << other.err;
        const SaveResult mine = saveAsRead(target, read, "mine");
        EXPECT_FALSE(mine.committed);
        EXPECT_TRUE(mine.changedSinceRead);
        EXPECT_NE(mine.why.find("changed by someone else since it was read"), std::string::npos) << mine.why;
        if (c.left) {
            EXPECT_EQ(korvel::test::readFile(target), c.left);
        } else {
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        std::set<std::string> names;
        if (c.left) names.insert("shared.bin");
        if (c.twoNames) names.insert("second.bin");
        EXPECT_EQ(namesIn(dir.path()), names) << "nothing left beside";
        std::filesystem::remove(target);
        std::filesystem::remove(dir / "second.bin");
    }
    for (const bool twoNames : {false, true}) {
        SCOPED_TRACE(twoNames ? "in place" : "by rename");
        const auto target = dir / "mine.bin";
        korvel::test::writeFile(target, "old");
        if (twoNames) std::filesystem::create_hard_link(target, dir / "second.bin");
        const SaveResult first = saveAsRead(target, identityAt(target), "mine");
        EXPECT_TRUE(first.committed) << first.why;
        EXPECT_TRUE(isUnchanged(first.after, statusOf(target)));
        const SaveResult next = saveAsRead(target, first.after, "mine again");
        EXPECT_TRUE(next.committed) << next.why;
        EXPECT_EQ(korvel::test::readFile(target), "mine again");
        std::filesystem::remove(target);
        std::filesystem::remove(dir / "second.bin");
    }
}

namespace {

// The file moved over a name at the moment between the writer's last look
// at it and its act on it.
std::filesystem::path movedInAtTheWindow;
void moveInAtTheWindow(const std::string& name) {
    if (!movedInAtTheWindow.empty()) std::filesystem::rename(std::exchange(movedInAtTheWindow, {}), name);
}

struct MovedInAtTheWindow {
    explicit MovedInAtTheWindow(const std::filesystem::path& file) {
        movedInAtTheWindow = file;
        setNameWindowHookForTests(&moveInAtTheWindow);
    }
    ~MovedInAtTheWindow() {
        setNameWindowHookForTests(nullptr);
        movedInAtTheWindow.clear();
    }
};

}  // namespace

// A file another program moves over the name just after the writer looked
// at it is kept: the new file takes the name by an exchange, and gives it
// back when what came out is not the file it opened. Where the file system
// has no exchange, a plain rename still replaces the file.
TEST(ReplacementFile, WhatTakesTheNameAtTheMomentOfTheRenameIsKept) {
    korvel::test::TempDir dir;
    const auto target = dir / "target.bin", other = dir / "other.bin";
    korvel::test::writeFile(target, "old");
    korvel::test::writeFile(other, "someone else's");
    {
        ReplacementFile file(target.string());
        ASSERT_EQ(::write(file.descriptor(), "new", 3), 3);
        const MovedInAtTheWindow swap(other);
        std::string why;
        EXPECT_FALSE(file.commit(&why));
        EXPECT_NE(why.find("left as it is"), std::string::npos) << why;
    }
    EXPECT_EQ(korvel::test::readFile(target), "someone else's");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"target.bin"}));

    const FileSystemWithoutNoReplace fileSystem;
    ReplacementFile file(target.string());
    ASSERT_EQ(::write(file.descriptor(), "new", 3), 3);
    std::string why;
    EXPECT_TRUE(file.commit(&why)) << why;
    EXPECT_EQ(korvel::test::readFile(target), "new");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"target.bin"}));
}

// A name is removed only while it leads to the file looked at: the name is
// taken away first to a private one and looked at there, and put back
// when it is another file, also one moved in at the very moment; a file
// system that cannot rename without replacing still has it removed.
TEST(RemoveNameIf, RemovesOnlyTheFileLookedAt) {
    korvel::test::TempDir dir;
    const auto name = dir / "name.bin", other = dir / "other.bin";
    korvel::test::writeFile(name, "looked at");
    const FileIdentity seen = identityAt(name);
    const auto ours = [&](const struct stat& st) { return isSameFile(seen, st); };
    std::string why;

    // Moved away, another file put at the name.
    std::filesystem::rename(name, dir / "moved.bin");
    korvel::test::writeFile(name, "someone else's");
    EXPECT_EQ(removeNameIf(name.string(), ours, &why), Removal::refused);
    EXPECT_NE(why.find("left as it is"), std::string::npos) << why;
    EXPECT_EQ(korvel::test::readFile(name), "someone else's");

    // Back, and another moved in at the moment of the removal.
    std::filesystem::rename(dir / "moved.bin", name);
    korvel::test::writeFile(other, "moved in");
    {
        const MovedInAtTheWindow swap(other);
        EXPECT_EQ(removeNameIf(name.string(), ours, &why), Removal::refused);
    }
    EXPECT_EQ(korvel::test::readFile(name), "moved in");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"name.bin"}));

    std::filesystem::remove(name);
    EXPECT_EQ(removeNameIf(name.string(), ours, &why), Removal::missing);
    for (const bool withFlags : {true, false}) {
        SCOPED_TRACE(withFlags ? "renames without replacing" : "renames only by replacing");
        korvel::test::writeFile(name, "ours");
        const FileIdentity mine = identityAt(name);
        std::optional<FileSystemWithoutNoReplace> fileSystem;
        if (!withFlags) fileSystem.emplace();
        EXPECT_EQ(removeNameIf(name.string(), [&](const struct stat& st) { return isSameFile(mine, st); }, &why), Removal::removed)
            << why;
        EXPECT_TRUE(namesIn(dir.path()).empty());
    }
}
