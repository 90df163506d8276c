// The current-folder monitor on real folders: changes made by the test
// arrive as full UTF-8 paths on the monitor thread.
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sched.h>
#include <dlfcn.h>
#include <linux/io_uring.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

// The monitor thread's clock reads are counted beside its calls.
#define COUNTED_CALLS_CLOCKS
#include "counted_calls.h"
#include "folder_storm.h"
#include "folderwatch.h"
#include "pathsvc.h"
#include "heap_bytes.h"
#include "heap_call_count.h"
#include "refused_call.h"
#include "test_support.h"
#include "this_process.h"

namespace fs = std::filesystem;
using korvel::test::liveHeapBytes;
using testing::Contains;
using testing::HasSubstr;

// The readlink calls on a descriptor's link (/proc/self/fd/N) made by this
// process: the monitor asks the watched folder's path that way, and the
// count shows how often.
std::atomic<long> descriptorLinksRead{0};

extern "C" __attribute__((visibility("default"))) ssize_t readlink(const char* path, char* buffer, size_t size) {
    using Readlink = ssize_t (*)(const char*, char*, size_t);
    static const auto next = reinterpret_cast<Readlink>(dlsym(RTLD_NEXT, "readlink"));
    if (std::strncmp(path, "/proc/self/fd/", 14) == 0) ++descriptorLinksRead;
    return next(path, buffer, size);
}

// The openat calls this process makes: the monitor opens the folders it
// looks at that way, and the count shows how much a change costs it.
std::atomic<long> foldersOpened{0};
// A step a test takes once, on whichever thread first opens a folder
// named `stepAtOpenOf` (the monitor's walk opens each folder by its name
// in its parent): the tree changed at a known point of a walk.
std::atomic<const char*> stepAtOpenOf{nullptr};
std::function<void()> stepAtOpen;

extern "C" __attribute__((visibility("default"))) int openat(int at, const char* path, int flags, ...) {
    using Openat = int (*)(int, const char*, int, ...);
    static const auto next = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, "openat"));
    ++foldersOpened;
    if (const char* name = stepAtOpenOf.load(); name && std::strcmp(path, name) == 0 &&
                                                stepAtOpenOf.compare_exchange_strong(name, nullptr)) {
        stepAtOpen();
    }
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return next(at, path, flags, mode);
}

// The comparisons of bytes made while counting, by the monitor (which
// compares names as std::string does, through memcmp) and by the test.
std::atomic<bool> countingComparisons{false};
std::atomic<long> memcmpCalls{0};

extern "C" __attribute__((visibility("default"))) int memcmp(const void* a, const void* b, size_t n) {
    using Memcmp = int (*)(const void*, const void*, size_t);
    static const auto next = reinterpret_cast<Memcmp>(dlsym(RTLD_NEXT, "memcmp"));
    if (countingComparisons.load(std::memory_order_relaxed)) memcmpCalls.fetch_add(1, std::memory_order_relaxed);
    return next(a, b, n);
}

namespace {

std::size_t entriesOf(const char* folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}
using folderwatchtest::threadCount;
std::size_t descriptorCount() { return entriesOf("/proc/self/fd"); }

// Set in the child that runs a test again on one core.
constexpr const char* kOneCoreVariable = "KORVEL_TEST_ONE_CORE";

using folderwatchtest::pinToOneCore;

class Recorder : public DirectoryListener {
public:
    void contentsChanged(const std::string& path) override {
        std::unique_lock lock(mutex_);
        paths_.push_back(path);
        awaited_.erase(path);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_ && !holdAt_.count(path); });
    }
    void disconnected() override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        changed_.notify_all();
    }
    // Waits (the hang limit at most) until the predicate holds over the paths seen.
    template <typename P>
    bool waitFor(P predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, korvel::test::hangLimit(), [&] { return predicate(paths_, disconnects_); });
    }
    bool waitForPath(const std::string& path) {
        return waitFor([&](const std::vector<std::string>& p, int) { return std::find(p.begin(), p.end(), path) != p.end(); });
    }
    // Waits (the hang limit at most) until every path of the set has been seen;
    // returns those still missing. Fit for thousands of long paths.
    std::set<std::string> waitForAll(std::set<std::string> expected) {
        std::unique_lock lock(mutex_);
        for (const std::string& p : paths_) expected.erase(p);
        awaited_ = std::move(expected);
        changed_.wait_for(lock, korvel::test::hangLimit(), [&] { return awaited_.empty(); });
        return std::exchange(awaited_, {});
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    int disconnects() {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    // While held, the first change blocks the monitor thread.
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        held_ = on;
        changed_.notify_all();
    }
    // The monitor thread stops at any of these paths until the hold is
    // lifted (an empty set).
    void holdAt(std::set<std::string> paths) {
        std::lock_guard lock(mutex_);
        holdAt_ = std::move(paths);
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> paths_;
    int disconnects_ = 0;
    bool held_ = false;
    std::set<std::string> holdAt_;
    std::set<std::string> awaited_;
};

// Also what a release or a change of folder leaves behind: the watch's
// thread is let go, not waited for, and ends (its descriptors closed) soon
// after.
template <typename P>
bool eventually(P predicate) {
    const auto end = std::chrono::steady_clock::now() + korvel::test::hangLimit();
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Makes the folder `top` in `parent` with a file "f" in it and a folder
// `inner` holding the same again, `folders` folders deep, one descriptor at
// a time (no path of it need fit PATH_MAX). Returns the paths of every entry
// made as they are named once `top` lies in the folder `base` (ending in '/').
std::set<std::string> makeChain(const fs::path& parent, const std::string& top, int folders, const std::string& base,
                                const std::string& inner = "d") {
    std::set<std::string> made;
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string name = top, path = base + top;
    for (int level = 0; level < folders && fd >= 0; ++level, name = inner, path += "/" + inner) {
        const int next = mkdirat(fd, name.c_str(), 0700) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(fd);
        fd = next;
        const int file = fd < 0 ? -1 : openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (file >= 0) close(file);
        made.insert({path, path + "/f"});
    }
    if (fd >= 0) close(fd);
    return made;
}

// Makes an empty file with one creation event (no write, so no
// modification event follows).
void makeEmpty(const fs::path& path) {
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    close(fd);
}

// A monitor whose thread stands at the report of "hold", made in the
// current folder `folder` once the monitor runs (a file, or a folder, whose
// report comes once it is watched, before it is listed): what is done until
// the recorder's hold is lifted (holdAt({})) queues up behind it.
std::shared_ptr<CurrentDirectoryMonitor> createHeld(const std::shared_ptr<Recorder>& recorder, const fs::path& folder,
                                                    bool holdFolder = false) {
    const std::string hold = (folder / "hold").string();
    recorder->holdAt({hold});
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    if (holdFolder) {
        fs::create_directory(hold);
    } else {
        makeEmpty(hold);
    }
    EXPECT_TRUE(recorder->waitForPath(hold));
    return monitor;
}

// Makes `name` (a file) in the folder `levels` folders `inner` below `top`,
// opening one folder at a time.
bool touchBelow(const fs::path& top, int levels, const char* name, const std::string& inner = "d") {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < levels && fd >= 0; ++level) {
        const int next = openat(fd, inner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    const int file = fd < 0 ? -1 : openat(fd, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    if (file >= 0) close(file);
    return file >= 0;
}

std::string below(int levels, const std::string& inner = "d") {
    std::string path;
    for (int level = 0; level < levels; ++level) path += "/" + inner;
    return path;
}

// What waitForAll left missing, in a few words: the missing paths of a
// tree may be thousands, and long.
std::string missingText(const std::set<std::string>& missing) {
    if (missing.empty()) return "none";
    const std::string& first = *missing.begin();
    return std::to_string(missing.size()) + " missing, the first (" + std::to_string(first.size()) +
           " bytes) begins " + first.substr(0, 200);
}

// Trees deeper than PATH_MAX are beyond std::filesystem's reach.
void removeTree(const fs::path& path) { korvel::test::runProcess({"/bin/rm", "-rf", path.string()}); }

// Makes `top` in `parent` holding eight folders of eight folders with a file
// in each of the last: 73 folders, 137 entries. Returns them as
// makeChain does.
std::set<std::string> makeWide(const fs::path& parent, const std::string& top, const std::string& base) {
    std::set<std::string> made = {base + top};
    for (int i = 0; i < 8; ++i) {
        const std::string middle = top + "/s" + std::to_string(i);
        made.insert(base + middle);
        for (int j = 0; j < 8; ++j) {
            const std::string leaf = middle + "/t" + std::to_string(j);
            fs::create_directories(parent / leaf);
            korvel::test::writeFile(parent / leaf / "f", "x");
            made.insert({base + leaf, base + leaf + "/f"});
        }
    }
    return made;
}

// Runs the checks of `body` in a child (a fresh copy of this process with a
// time limit), so that the limits it sets end with it. The child answers 77
// when the machine lacks what it needs, printing why.
constexpr int kCannotHere = 77;
korvel::test::ProcessResult inChild(const std::function<void()>& body) {
    return korvel::test::runInChild(
        [&] {
            body();
            return testing::Test::HasFailure() ? 1 : 0;
        });
}

// Sets the inotify watch limit of this process's user namespace (one of
// its own, see enterWatchLimit).
bool setWatchLimit(std::size_t limit) {
    const int fd = open("/proc/sys/user/max_inotify_watches", O_WRONLY | O_CLOEXEC);
    const std::string text = std::to_string(limit);
    const bool set = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!set) std::printf("the watch limit cannot be set here: %s\n", std::strerror(errno));
    if (fd >= 0) close(fd);
    return set;
}

// A new user namespace whose inotify watch limit is `limit`; the watches
// of inotify instances made afterwards count against it.
bool enterWatchLimit(int limit) {
    if (unshare(CLONE_NEWUSER) != 0) {
        std::printf("no user namespace here: %s\n", std::strerror(errno));
        return false;
    }
    return setWatchLimit(static_cast<std::size_t>(limit));
}

class FolderWatchTest : public testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        root = fs::canonical(dir.path());
        fs::current_path(root);
        threadsBefore = threadCount();
        descriptorsBefore = descriptorCount();
    }
    void TearDown() override { fs::current_path(previous); }

    static void touch(const fs::path& p, const std::string& content = "x") { korvel::test::writeFile(p, content); }

    korvel::test::TempDir dir;
    fs::path previous, root;
    std::size_t threadsBefore = 0, descriptorsBefore = 0;
};

}  // namespace

TEST_F(FolderWatchTest, ChangesArriveAsFullPathsRenamesOldThenNew) {
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    EXPECT_EQ(threadCount(), threadsBefore + 1);

    const std::string base = root.string() + "/";
    touch(root / "a.txt");
    ASSERT_TRUE(recorder->waitForPath(base + "a.txt"));
    fs::create_directory(root / "sub");
    ASSERT_TRUE(recorder->waitForPath(base + "sub"));
    touch(root / "sub" / "b.txt");
    ASSERT_TRUE(recorder->waitForPath(base + "sub/b.txt"));
    const std::string foreign = "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.txt";  // café-日本.txt
    touch(root / "sub" / foreign);
    ASSERT_TRUE(recorder->waitForPath(base + "sub/" + foreign));

    fs::rename(root / "a.txt", root / "c.txt");
    ASSERT_TRUE(recorder->waitForPath(base + "c.txt"));
    auto paths = recorder->paths();
    auto renamedTo = std::find(paths.begin(), paths.end(), base + "c.txt");
    ASSERT_NE(renamedTo, paths.begin());
    EXPECT_EQ(*(renamedTo - 1), base + "a.txt");

    // A renamed folder's changes come with its new name, a nested new
    // folder's too.
    fs::rename(root / "sub", root / "moved");
    ASSERT_TRUE(recorder->waitForPath(base + "moved"));
    fs::create_directories(root / "moved" / "deeper");
    ASSERT_TRUE(recorder->waitForPath(base + "moved/deeper"));
    touch(root / "moved" / "deeper" / "d.txt");
    ASSERT_TRUE(recorder->waitForPath(base + "moved/deeper/d.txt"));
    fs::remove(root / "c.txt");
    ASSERT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
        return std::count(p.begin(), p.end(), base + "c.txt") == 2;
    }));

    // A folder that left the tree is no longer watched.
    fs::create_directory(root / ".." / (root.filename().string() + "-outside"));
    const fs::path outside = root.parent_path() / (root.filename().string() + "-outside");
    fs::rename(root / "moved", outside / "moved");
    touch(outside / "moved" / "late.txt");
    touch(root / "marker");
    ASSERT_TRUE(recorder->waitForPath(base + "marker"));
    for (const std::string& p : recorder->paths()) EXPECT_EQ(p.find("late.txt"), std::string::npos) << p;
    fs::remove_all(outside);

    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

TEST_F(FolderWatchTest, MonitorsShareOneWatchAndTheLastReleaseStopsIt) {
    auto first = std::make_shared<Recorder>(), second = std::make_shared<Recorder>();
    auto m1 = CurrentDirectoryMonitor::create(first);
    auto m2 = CurrentDirectoryMonitor::create(second);
    EXPECT_EQ(threadCount(), threadsBefore + 1);
    touch(root / "both");
    EXPECT_TRUE(first->waitForPath(root.string() + "/both"));
    EXPECT_TRUE(second->waitForPath(root.string() + "/both"));

    m1->addExplicitSubdirectory("sub");
    m1->addExplicitSubdirectory("sub");
    m1->removeExplicitSubdirectory("never-added");
    EXPECT_EQ(m1->getExplicitSubdirectories(), std::set<std::string>{"sub"});
    EXPECT_EQ(m1->getListener(), first);

    CurrentDirectoryMonitor::release(m1);
    CurrentDirectoryMonitor::release(m1);  // again: nothing
    touch(root / "second only");
    EXPECT_TRUE(second->waitForPath(root.string() + "/second only"));
    EXPECT_EQ(threadCount(), threadsBefore + 1);
    CurrentDirectoryMonitor::release(m2);
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
    EXPECT_EQ(first->disconnects() + second->disconnects(), 0);

    // A new monitor watches the folder that is current then.
    fs::create_directory(root / "elsewhere");
    fs::current_path(root / "elsewhere");
    auto third = std::make_shared<Recorder>();
    auto m3 = CurrentDirectoryMonitor::create(third);
    touch(root / "elsewhere" / "new");
    EXPECT_TRUE(third->waitForPath((root / "elsewhere" / "new").string()));
    CurrentDirectoryMonitor::release(m3);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

TEST_F(FolderWatchTest, WatchFollowsTheCurrentFolderEvent) {
    fs::create_directory(root / "a");
    fs::create_directory(root / "b");
    ASSERT_TRUE(pathevents::changeCurrentFolder((root / "a").string()));  // idle: nothing starts
    EXPECT_EQ(threadCount(), threadsBefore);

    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    ASSERT_TRUE(pathevents::changeCurrentFolder((root / "b").string()));
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore + 1; }));
    touch(root / "a" / "old");
    touch(root / "b" / "new");
    ASSERT_TRUE(recorder->waitForPath((root / "b" / "new").string()));
    EXPECT_THAT(recorder->paths(), testing::Not(Contains((root / "a" / "old").string())));
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

TEST_F(FolderWatchTest, DeletingTheWatchedFolderDisconnectsOnceAndAMissingFolderIsTriedAgain) {
    fs::create_directory(root / "watched");
    fs::current_path(root / "watched");
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    touch(root / "watched" / "inside");
    fs::remove_all(root / "watched");
    ASSERT_TRUE(recorder->waitFor([](const std::vector<std::string>&, int d) { return d > 0; }));
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
    EXPECT_EQ(recorder->disconnects(), 1);
    CurrentDirectoryMonitor::release(monitor);  // dropped already: nothing

    // The current folder is gone: the monitor is told at once, and nothing
    // is kept watching.
    auto orphan = std::make_shared<Recorder>();
    auto lost = CurrentDirectoryMonitor::create(orphan);
    EXPECT_EQ(orphan->disconnects(), 1);
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));

    fs::current_path(root);
    auto recorder2 = std::make_shared<Recorder>();
    auto again = CurrentDirectoryMonitor::create(recorder2);
    touch(root / "back");
    EXPECT_TRUE(recorder2->waitForPath(root.string() + "/back"));

    // After the disconnections the watch still follows the current folder.
    fs::create_directory(root / "next");
    ASSERT_TRUE(pathevents::changeCurrentFolder((root / "next").string()));
    touch(root / "next" / "followed");
    EXPECT_TRUE(recorder2->waitForPath((root / "next" / "followed").string()));
    CurrentDirectoryMonitor::release(again);
    EXPECT_EQ(recorder2->disconnects(), 0);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// A listener told of a loss may wait for another thread that uses the
// monitors (a window's thread it hands work to): it is told with no lock of
// the monitors held, also when it is told inside create(). In a child with
// a limit, which only ends a wait for ever.
TEST_F(FolderWatchTest, AListenerToldOfALossMayWaitForAnotherThreadThatUsesTheMonitors) {
    fs::create_directory(root / "gone");
    fs::current_path(root / "gone");
    fs::remove(root / "gone");
    const auto r = inChild([&] {
        struct Quiet final : DirectoryListener {
            void contentsChanged(const std::string&) override {}
            void disconnected() override {}
        };
        static std::shared_ptr<CurrentDirectoryMonitor> other;
        other = CurrentDirectoryMonitor::create(std::make_shared<Quiet>());
        struct Waiting final : DirectoryListener {
            void contentsChanged(const std::string&) override {}
            void disconnected() override {
                std::thread([] {
                    other->addExplicitSubdirectory("x");
                    CurrentDirectoryMonitor::release(CurrentDirectoryMonitor::create(std::make_shared<Quiet>()));
                }).join();
                ++told;
            }
            int told = 0;
        };
        const auto waiting = std::make_shared<Waiting>();
        auto monitor = CurrentDirectoryMonitor::create(waiting);
        EXPECT_EQ(waiting->told, 1);
        CurrentDirectoryMonitor::release(monitor);
        CurrentDirectoryMonitor::release(other);
    });
    fs::current_path(root);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(FolderWatchTest, QueueOverflowIsReportedAsADisconnection) {
    auto recorder = std::make_shared<Recorder>();
    recorder->hold(true);
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    const int a = open((root / "a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const int b = open((root / "b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_TRUE(a >= 0 && b >= 0);
    ASSERT_TRUE(recorder->waitFor([](const std::vector<std::string>& p, int) { return !p.empty(); }));
    // Writes to two files in turn, so that no two neighbouring events merge.
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(pwrite(i % 2 ? a : b, "x", 1, 0), 1);
    close(a);
    close(b);
    recorder->hold(false);
    ASSERT_TRUE(recorder->waitFor([](const std::vector<std::string>&, int d) { return d > 0; }));
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
    EXPECT_EQ(recorder->disconnects(), 1);
    EXPECT_LT(recorder->paths().size(), 100000u);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// Folders made in one go (as by mkdir -p) are filled before their watches
// exist; what they hold must be reported all the same. Run again, pinned to
// one core, by the next test.
TEST_F(FolderWatchTest, EverythingInsideFoldersMadeInOneGoIsReported) {
    if (std::getenv(kOneCoreVariable)) {
        ASSERT_TRUE(pinToOneCore());
    }
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    const std::string base = root.string() + "/";
    for (int round = 0; round < 50; ++round) {
        const std::string top = "r" + std::to_string(round);
        fs::create_directories(root / top / "b" / "c");
        touch(root / top / "b" / "c" / "leaf");
        touch(root / top / "b" / "middle");
        touch(root / top / "first");
        const std::set<std::string> expected = {base + top, base + top + "/b", base + top + "/b/c",
                                                base + top + "/b/c/leaf", base + top + "/b/middle",
                                                base + top + "/first"};
        const bool all = recorder->waitFor([&](const std::vector<std::string>& p, int) {
            return std::ranges::all_of(expected, [&](const std::string& e) { return std::ranges::find(p, e) != p.end(); });
        });
        ASSERT_TRUE(all) << "round " << round << ": " << testing::PrintToString(recorder->paths());
    }
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

TEST(FolderWatchOnOneCore, EverythingInsideFoldersMadeInOneGoIsReported) {
    const auto r = korvel::test::runProcess(
        {fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=FolderWatchTest.EverythingInsideFoldersMadeInOneGoIsReported"},
        {std::string(kOneCoreVariable) + "=1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test."));
}

// Listing a new folder neither follows a link out of the tree nor stumbles
// over folders that vanish while they are listed.
TEST_F(FolderWatchTest, NewFoldersAreListedWithoutFollowingLinksOrLosingTheWatch) {
    korvel::test::TempDir outside;
    touch(outside / "secret");
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    const std::string base = root.string() + "/";
    fs::create_directories(root / "new" / "inner");
    fs::create_directory_symlink(outside.path(), root / "new" / "inner" / "link");
    ASSERT_TRUE(recorder->waitForPath(base + "new/inner/link"));

    for (int i = 0; i < 200; ++i) {
        fs::create_directories(root / "churn" / "x" / "y");
        touch(root / "churn" / "x" / "y" / "f");
        fs::remove_all(root / "churn");
    }
    touch(outside / "later");
    touch(root / "marker");
    ASSERT_TRUE(recorder->waitForPath(base + "marker"));
    for (const std::string& p : recorder->paths()) {
        EXPECT_EQ(p.find("secret"), std::string::npos) << p;
        EXPECT_EQ(p.find("later"), std::string::npos) << p;
    }
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// A tree moved in is listed and watched with a few descriptors however deep
// it is; when not even those can be had, what could be listed is reported
// and the listener is told that the watch is lost.
TEST_F(FolderWatchTest, DeepTreeMovedInUnderASmallDescriptorLimitIsListedWholeOrTheLossTold) {
    korvel::test::TempDir staging;
    const std::string base = root.string() + "/";
    const auto deep = makeChain(staging.path(), "deep", 300, base);
    makeChain(staging.path(), "late", 3, base);
    const auto r = inChild([&] {
        const rlim_t limit = descriptorCount() + 16;
        const rlimit few{limit, limit};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        fs::rename(staging / "deep", root / "deep");
        EXPECT_EQ(missingText(recorder->waitForAll(deep)), "none");
        ASSERT_TRUE(touchBelow(root / "deep", 299, "later"));
        EXPECT_TRUE(recorder->waitForPath(base + "deep" + below(299) + "/later"));
        EXPECT_EQ(recorder->disconnects(), 0);

        // Two descriptors left while the next tree is walked (one for the
        // watched folder the move is looked at in, one for the tree): its
        // top folder is listed, the folder below it cannot be. The monitor
        // thread holds none while it stands at the file "before". The
        // descriptors are given back while it stands at "after", made in
        // the same go, before the loss is told (the sanitizers' own checks
        // need descriptors too).
        recorder->holdAt({base + "before"});
        makeEmpty(root / "before");
        ASSERT_TRUE(recorder->waitForPath(base + "before"));
        std::vector<int> taken;
        for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
        for (int spare = 0; spare < 2; ++spare) {
            close(taken.back());
            taken.pop_back();
        }
        fs::rename(staging / "late", root / "late");
        fs::create_directory(root / "after");
        recorder->holdAt({base + "after"});
        const bool atAfter = recorder->waitForPath(base + "after");
        for (int fd : taken) close(fd);
        recorder->holdAt({});
        ASSERT_TRUE(atAfter);
        EXPECT_TRUE(recorder->waitFor([](const std::vector<std::string>&, int d) { return d > 0; }));
        EXPECT_THAT(recorder->paths(), testing::IsSupersetOf({base + "late", base + "late/f", base + "late/d"}));
        EXPECT_THAT(recorder->paths(), testing::Not(Contains(base + "late/d/f")));
        EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
        EXPECT_EQ(recorder->disconnects(), 1);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Folders whose paths no longer fit PATH_MAX (some two thousand levels of
// one-letter names, or forty of long ones) are listed and watched all the
// same.
TEST_F(FolderWatchTest, TreeDeeperThanPathMaxIsListedAndWatched) {
    korvel::test::TempDir staging;
    const std::string base = root.string() + "/";
    constexpr int kFolders = 40;
    const std::string inner(250, 'n');
    const auto deep = makeChain(staging.path(), "deep", kFolders, base, inner);
    ASSERT_GT((base + "deep" + below(kFolders - 1, inner)).size(), 2u * PATH_MAX);
    const auto r = inChild([&] {
        const std::size_t descriptors = descriptorCount();
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        fs::rename(staging / "deep", root / "deep");
        EXPECT_EQ(missingText(recorder->waitForAll(deep)), "none");
        ASSERT_TRUE(touchBelow(root / "deep", kFolders - 1, "later", inner));
        EXPECT_TRUE(recorder->waitForPath(base + "deep" + below(kFolders - 1, inner) + "/later"));
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
        EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptors; }));
    });
    removeTree(root / "deep");
    removeTree(staging / "deep");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// With inotify's watch limit reached, a tree that cannot be watched whole is
// still listed whole, and the listener is told that the watch is lost: at
// once when the current folder is too large to watch, after the listing
// when such a tree is moved in.
TEST_F(FolderWatchTest, WatchLimitReachedIsToldAfterListingWhatCanBeListed) {
    korvel::test::TempDir staging;
    const std::string base = root.string() + "/";
    makeWide(root, "big", base);
    const auto wide = makeWide(staging.path(), "wide", base);
    const auto r = inChild([&] {
        if (!enterWatchLimit(40)) std::_Exit(kCannotHere);
        auto first = std::make_shared<Recorder>();
        auto tooLarge = CurrentDirectoryMonitor::create(first);
        EXPECT_EQ(first->disconnects(), 1);
        EXPECT_EQ(threadCount(), 1u);

        fs::remove_all(root / "big");
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        EXPECT_EQ(recorder->disconnects(), 0);
        fs::rename(staging / "wide", root / "wide");
        EXPECT_EQ(missingText(recorder->waitForAll(wide)), "none");
        EXPECT_TRUE(recorder->waitFor([](const std::vector<std::string>&, int d) { return d > 0; }));
        EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
        EXPECT_EQ(recorder->disconnects(), 1);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A folder is watched through the descriptor it was listed by: a folder above
// it swapped for a link while it is listed brings nothing of the link's
// target into the tree's names.
TEST_F(FolderWatchTest, FolderAboveTheListingSwappedForALinkBringsNothingIn) {
    korvel::test::TempDir outside, staging;
    fs::create_directories(outside / "w" / "new" / "a");
    fs::create_directories(staging / "new" / "a");
    touch(staging / "new" / "a" / "inner");
    fs::create_directory(root / "w");
    fs::current_path(root / "w");
    const std::string base = (root / "w").string() + "/";
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    // As the walk of new opens its entry a, the folders above are swapped.
    // What comes after is told under the watched folder's new path.
    const fs::path moved = root.string() + "-moved";
    stepAtOpen = [&] {
        fs::rename(root, moved);
        fs::create_directory_symlink(outside.path(), root);
    };
    stepAtOpenOf = "a";
    fs::rename(staging / "new", root / "w" / "new");
    const std::string movedBase = (moved / "w").string() + "/";
    EXPECT_TRUE(recorder->waitForPath(movedBase + "new/a/inner"));
    EXPECT_EQ(stepAtOpenOf.load(), nullptr) << "the walk never opened a";
    touch(outside / "w" / "new" / "a" / "leak");
    touch(moved / "w" / "new" / "a" / "real");
    EXPECT_TRUE(recorder->waitForPath(movedBase + "new/a/real"));
    for (const std::string& p : recorder->paths()) EXPECT_EQ(p.find("leak"), std::string::npos) << p;

    fs::remove(root);
    fs::rename(moved, root);
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// A new folder renamed before its listing began is listed under its new
// name: nothing made in it before its watch began goes unreported.
TEST_F(FolderWatchTest, FolderRenamedBeforeItIsListedIsListedUnderItsNewName) {
    const std::string base = root.string() + "/";
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    recorder->holdAt({base + "early"});
    fs::create_directory(root / "early");
    ASSERT_TRUE(recorder->waitForPath(base + "early"));
    fs::create_directories(root / "early" / "x");
    touch(root / "early" / "x" / "f");
    fs::rename(root / "early", root / "renamed");
    recorder->holdAt({});
    EXPECT_EQ(missingText(recorder->waitForAll({base + "renamed/x", base + "renamed/x/f"})), "none");
    touch(root / "renamed" / "x" / "later");
    EXPECT_TRUE(recorder->waitForPath(base + "renamed/x/later"));
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// The listing stands in one of a's two subfolders; that one leaves a, and a
// is renamed: the walk can reach a neither through ".." nor by its name, and
// the other subfolder is listed when the rename is read.
TEST_F(FolderWatchTest, FolderRenamedWhileItIsListedIsListedUnderItsNewName) {
    const std::string base = root.string() + "/";
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    korvel::test::TempDir staging;
    for (const char* sub : {"b", "c"}) {
        fs::create_directories(staging / "new" / "a" / sub);
        touch(staging / "new" / "a" / sub / "f");
    }
    recorder->holdAt({base + "new/a/b/f", base + "new/a/c/f"});
    fs::rename(staging / "new", root / "new");
    ASSERT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
        return !p.empty() && (p.back() == base + "new/a/b/f" || p.back() == base + "new/a/c/f");
    }));
    const std::string listed = recorder->paths().back() == base + "new/a/b/f" ? "b" : "c";
    const std::string other = listed == "b" ? "c" : "b";
    fs::rename(root / "new" / "a" / listed, root / "new" / "out");
    fs::rename(root / "new" / "a", root / "new" / "z");
    recorder->holdAt({});
    EXPECT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
        return std::ranges::find(p, base + "new/a/" + other + "/f") != p.end() ||
               std::ranges::find(p, base + "new/z/" + other + "/f") != p.end();
    })) << testing::PrintToString(recorder->paths());
    touch(root / "new" / "z" / other / "later");
    EXPECT_TRUE(recorder->waitForPath(base + "new/z/" + other + "/later"));

    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

namespace {

// In a child run as root, becomes an ordinary user (nobody's id), for whom
// permissions count, after giving it the test's folders; anyone else is
// such a user already.
constexpr uid_t kOtherUser = 65534;
bool becomeOrdinaryUser(const std::vector<fs::path>& folders) {
    if (geteuid() != 0) return true;
    for (const fs::path& folder : folders) {
        korvel::test::runProcess({"/bin/chown", "-R", std::to_string(kOtherUser), folder.string()});
    }
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) {
        std::printf("cannot become user %u: %s\n", static_cast<unsigned>(kOtherUser), std::strerror(errno));
        return false;
    }
    return true;
}

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// A chain of `folders` folders "d" below `top` in `parent`, each holding a
// file "f", made one descriptor at a time; unlike makeChain it keeps no
// paths, which would take memory in the square of the depth.
bool makeDeepChain(const fs::path& parent, const std::string& top, int folders) {
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char* name = top.c_str();
    for (int level = 0; level < folders && fd >= 0; ++level, name = "d") {
        const int next = mkdirat(fd, name, 0700) == 0 ? openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(fd);
        fd = next;
        const int file = fd < 0 ? -1 : openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (file < 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        close(file);
    }
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Notes which levels of a chain made by makeDeepChain below `base` + "deep"
// were reported, without keeping the paths.
class ChainCounter : public DirectoryListener {
public:
    ChainCounter(std::string base, int folders)
        : base_(std::move(base)), folders_(static_cast<std::size_t>(folders), 0), files_(folders_.size(), 0) {}
    void contentsChanged(const std::string& path) override {
        std::lock_guard lock(mutex_);
        const std::string top = base_ + "deep";
        if (path.compare(0, top.size(), top) != 0) return;
        std::size_t at = top.size(), level = 0;
        for (; at + 2 <= path.size() && path.compare(at, 2, "/d") == 0 && (at + 2 == path.size() || path[at + 2] == '/');
             at += 2) {
            ++level;
        }
        if (++calls_ % 256 == 0) peak_ = std::max(peak_, liveHeapBytes());
        const std::string_view rest = std::string_view(path).substr(at);
        if (rest.empty() && level < folders_.size()) folders_[level] = 1;
        if (rest == "/f" && level < files_.size()) files_[level] = 1;
        if (rest == "/later") laterAt_ = static_cast<int>(level);
        changed_.notify_all();
    }
    void disconnected() override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        changed_.notify_all();
    }
    // Waits (the hang limit at most) until every folder and file was
    // reported; the first level missing, or -1.
    int waitForAll() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, korvel::test::hangLimit(), [&] { return firstMissing() < 0 || disconnects_ > 0; });
        return firstMissing();
    }
    bool waitForLaterAt(int level) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, korvel::test::hangLimit(), [&] { return laterAt_ == level; });
    }
    int disconnects() {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    // The most heap seen in use while changes were reported.
    std::size_t peakHeapBytes() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    int firstMissing() const {
        for (std::size_t level = 0; level < folders_.size(); ++level) {
            if (!folders_[level] || !files_[level]) return static_cast<int>(level);
        }
        return -1;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::string base_;
    std::vector<char> folders_, files_;
    int laterAt_ = -1;
    int disconnects_ = 0;
    std::size_t calls_ = 0, peak_ = 0;
};


}  // namespace

// Descriptors running out once a leaf is listed (taken as the walk climbs
// back from it) leave the walk unable to climb back to the leaf's parent:
// the parent's other subfolder is never listed, and the listener is told.
TEST_F(FolderWatchTest, DescriptorsRunningOutOnTheWayBackUpAreTold) {
    korvel::test::TempDir staging;
    const std::string base = root.string() + "/";
    for (const char* leaf : {"a", "b"}) {
        fs::create_directories(staging / "new" / "mid" / leaf);
        touch(staging / "new" / "mid" / leaf / "f");
    }
    const auto r = inChild([&] {
        const rlim_t limit = descriptorCount() + 16;
        const rlimit few{limit, limit};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        recorder->holdAt({base + "before"});
        fs::create_directory(root / "before");
        ASSERT_TRUE(recorder->waitForPath(base + "before"));
        // The walk has listed the first leaf: every descriptor goes. They
        // are given back while the monitor thread stands at "after", made
        // in the same go, before the loss is told (the sanitizers' own
        // checks need descriptors too).
        std::vector<int> taken;
        stepAtOpen = [&] {
            for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
        };
        stepAtOpenOf = "..";
        fs::rename(staging / "new", root / "new");
        fs::create_directory(root / "after");
        recorder->holdAt({base + "after"});
        const bool atAfter = recorder->waitForPath(base + "after");
        for (int fd : taken) close(fd);
        recorder->holdAt({});
        ASSERT_TRUE(atAfter);
        const auto paths = recorder->paths();
        const bool bothLeaves = std::ranges::find(paths, base + "new/mid/a/f") != paths.end() &&
                                std::ranges::find(paths, base + "new/mid/b/f") != paths.end();
        EXPECT_FALSE(bothLeaves) << "no descriptor was needed after all";
        EXPECT_TRUE(recorder->waitFor([](const std::vector<std::string>&, int d) { return d > 0; }));
        EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
        EXPECT_EQ(recorder->disconnects(), 1);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The walk stands on one descriptor and takes one more for each step, down
// or back up through "..": with a single descriptor to spare as it climbs
// back from the first leaf, it still climbs back, goes down the other
// branch and lists the whole tree, and the loss is not told.
TEST_F(FolderWatchTest, TheWalkNeedsOneDescriptorBesideTheFolderItStandsIn) {
    korvel::test::TempDir staging;
    const std::string base = root.string() + "/";
    fs::create_directories(staging / "new" / "mid" / "a" / "x" / "y");
    fs::create_directories(staging / "new" / "mid" / "b");
    touch(staging / "new" / "mid" / "a" / "x" / "y" / "f");
    touch(staging / "new" / "mid" / "b" / "f");
    const auto r = inChild([&] {
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        const std::set<std::string> leaves = {base + "new/mid/a/x/y/f", base + "new/mid/b/f"};
        std::vector<int> taken;
        stepAtOpen = [&] {
            for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
            close(taken.back());
            taken.pop_back();
        };
        stepAtOpenOf = "..";
        fs::rename(staging / "new", root / "new");
        fs::create_directory(root / "after");
        recorder->holdAt({base + "after"});
        const bool atAfter = recorder->waitForPath(base + "after");
        for (int fd : taken) close(fd);
        recorder->holdAt({});
        ASSERT_TRUE(atAfter);
        EXPECT_EQ(stepAtOpenOf.load(), nullptr) << "the walk never climbed back";
        EXPECT_EQ(missingText(recorder->waitForAll(leaves)), "none");
        EXPECT_EQ(recorder->disconnects(), 0);
        CurrentDirectoryMonitor::release(monitor);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A chain 20 000 folders deep is walked and watched in memory that grows
// with the number of folders (5 KiB a folder at most), not with the sum of
// their path lengths (some 1.2 GB); under an address-space limit the
// monitor must neither run out nor take the process down. Under the
// sanitizers, whose checks make each of the reports (20 000 characters long
// on average) cost many times more, the chain is 5 000 deep, where the sum
// of its paths is still twice the bound.
TEST_F(FolderWatchTest, DeepChainIsWatchedInMemoryLinearInItsDepth) {
    constexpr int kFolders = kSanitized ? 5000 : 20000;
    korvel::test::TempDir staging;
    const std::string base = root.string() + "/";
    ASSERT_TRUE(makeDeepChain(staging.path(), "deep", kFolders));
    const auto r = inChild([&] {
        // The sanitizers reserve terabytes of address space: there only the
        // heap in use is judged.
        if (!kSanitized) {
            const rlimit space{600u << 20, 600u << 20};
            ASSERT_EQ(setrlimit(RLIMIT_AS, &space), 0);
        }
        const std::size_t before = liveHeapBytes();
        auto counter = std::make_shared<ChainCounter>(base, kFolders);
        auto monitor = CurrentDirectoryMonitor::create(counter);
        fs::rename(staging / "deep", root / "deep");
        EXPECT_EQ(counter->waitForAll(), -1);
        ASSERT_TRUE(touchBelow(root / "deep", kFolders - 1, "later"));
        EXPECT_TRUE(counter->waitForLaterAt(kFolders - 1));
        EXPECT_EQ(counter->disconnects(), 0);
        EXPECT_GT(counter->peakHeapBytes(), 0u);
        EXPECT_LT(counter->peakHeapBytes() - std::min(before, counter->peakHeapBytes()), std::size_t{kFolders} * 5 << 10);
        CurrentDirectoryMonitor::release(monitor);
    });
    removeTree(root / "deep");
    removeTree(staging / "deep");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Memory running out on the monitor thread ends the watch with
// `disconnected`, never with std::terminate: the listener fills the address
// space just before a wide folder is walked.
TEST_F(FolderWatchTest, MemoryRunningOutOnTheMonitorThreadIsToldAsADisconnection) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator cannot run under an address-space limit";
    korvel::test::TempDir staging;
    const std::string base = root.string() + "/";
    for (int i = 0; i < 3000; ++i) fs::create_directories(staging / "wide" / (std::string(200, 'w') + std::to_string(i)));

    // Takes every block of memory it can get when the trigger is reported,
    // on the monitor thread, and gives them back when told of the loss.
    class Exhauster : public DirectoryListener {
    public:
        explicit Exhauster(std::string trigger) : trigger_(std::move(trigger)) { blocks_.reserve(1 << 20); }
        void contentsChanged(const std::string& path) override {
            if (path != trigger_) return;
            for (void* block; blocks_.size() < blocks_.capacity() && (block = std::malloc(4096));) {
                blocks_.push_back(block);
            }
            // A little room for what the loss takes to tell.
            for (int i = 0; i < 16 && !blocks_.empty(); ++i) {
                std::free(blocks_.back());
                blocks_.pop_back();
            }
            filled_ = blocks_.size();
        }
        void disconnected() override {
            for (void* block : blocks_) std::free(block);
            blocks_.clear();
            std::lock_guard lock(mutex_);
            ++disconnects_;
            told_.notify_all();
        }
        bool waitForLoss() {
            std::unique_lock lock(mutex_);
            return told_.wait_for(lock, korvel::test::hangLimit(), [&] { return disconnects_ > 0; });
        }
        int disconnects() {
            std::lock_guard lock(mutex_);
            return disconnects_;
        }
        std::size_t filled() const { return filled_; }

    private:
        const std::string trigger_;
        std::vector<void*> blocks_;
        std::atomic<std::size_t> filled_{0};
        std::mutex mutex_;
        std::condition_variable told_;
        int disconnects_ = 0;
    };

    const auto r = inChild([&] {
        auto exhauster = std::make_shared<Exhauster>(base + "wide");
        auto monitor = CurrentDirectoryMonitor::create(exhauster);
        std::size_t size = 0;
        {
            std::FILE* status = std::fopen("/proc/self/statm", "r");
            ASSERT_NE(status, nullptr);
            ASSERT_EQ(std::fscanf(status, "%zu", &size), 1);
            std::fclose(status);
        }
        const rlim_t limit = size * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        const rlimit space{limit, limit};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &space), 0);
        fs::rename(staging / "wide", root / "wide");
        EXPECT_TRUE(exhauster->waitForLoss());
        EXPECT_GT(exhauster->filled(), 0u);
        EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
        EXPECT_EQ(exhauster->disconnects(), 1);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A folder closed to the user when it is met is walked once it is opened:
// one made closed, and one that may be listed but not entered.
TEST_F(FolderWatchTest, FolderClosedWhenMetIsWalkedOnceOpened) {
    korvel::test::TempDir staging;
    const std::string base = root.string() + "/";
    fs::create_directories(staging / "outer" / "L1" / "sub");
    touch(staging / "outer" / "L1" / "sub" / "f");
    const auto r = inChild([&] {
        if (!becomeOrdinaryUser({root, staging.path()})) std::_Exit(kCannotHere);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        ASSERT_EQ(mkdir((root / "L0").c_str(), 0), 0);
        ASSERT_TRUE(recorder->waitForPath(base + "L0"));
        ASSERT_EQ(chmod((root / "L0").c_str(), 0755), 0);
        touch(root / "L0" / "after");
        EXPECT_TRUE(recorder->waitForPath(base + "L0/after"));

        ASSERT_EQ(chmod((staging / "outer" / "L1").c_str(), 0400), 0);  // read, not enter
        fs::rename(staging / "outer", root / "outer");
        ASSERT_TRUE(recorder->waitForPath(base + "outer/L1/sub"));
        ASSERT_EQ(chmod((root / "outer" / "L1").c_str(), 0755), 0);
        EXPECT_TRUE(recorder->waitForPath(base + "outer/L1/sub/f"));
        touch(root / "outer" / "L1" / "sub" / "later");
        EXPECT_TRUE(recorder->waitForPath(base + "outer/L1/sub/later"));
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A folder that stays closed costs only itself: each change of its
// parent's attributes tries the closed folder again, and does not walk and
// report again everything else below the parent (here 2 000 entries, for
// each of 30 changes).
TEST_F(FolderWatchTest, AFolderThatStaysClosedIsTriedAloneWhenAttributesChange) {
    const std::string base = root.string() + "/";
    fs::create_directories(root / "shared" / "closed");
    for (int i = 0; i < 1000; ++i) {
        const auto folder = root / "shared" / "big" / std::to_string(i);
        fs::create_directories(folder);
        touch(folder / "f");
    }
    const auto r = inChild([&] {
        if (!becomeOrdinaryUser({root})) std::_Exit(kCannotHere);
        ASSERT_EQ(chmod((root / "shared" / "closed").c_str(), 0), 0);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        // Each change read before the next is made (inotify would merge
        // them otherwise).
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(utimensat(AT_FDCWD, (root / "shared").c_str(), nullptr, 0), 0);
            touch(root / "shared" / ("marker" + std::to_string(i)));
            ASSERT_TRUE(recorder->waitForPath(base + "shared/marker" + std::to_string(i)));
        }
        // Opened at last: walked, and watched from then on.
        ASSERT_EQ(chmod((root / "shared" / "closed").c_str(), 0755), 0);
        touch(root / "shared" / "closed" / "inside");
        EXPECT_TRUE(recorder->waitForPath(base + "shared/closed/inside"));
        // Counted from the first change on: the monitor may begin with what
        // its first walk found in folders changed as it began (the chown).
        const auto paths = recorder->paths();
        const auto first = std::ranges::find(paths, base + "shared/marker0");
        const auto again = std::count_if(first, paths.end(), [&](const std::string& p) {
            return p.starts_with(base + "shared/big/");
        });
        EXPECT_EQ(again, 0);
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A folder closed to the user while things are made below it (by a process
// that holds a descriptor inside, or may pass through but not list) loses
// none of them: a folder that comes to a name there is looked at through
// folders the user may enter, or, when none leads there, waits until a
// folder's attributes change, and is then listed, watched and told whole.
// A file made there is told at once, when a listener may not be able to
// look at it: a folder that could not be listed is told whole again once
// it can.
TEST_F(FolderWatchTest, FoldersMadeBelowAClosedFolderAreToldOnceItOpens) {
    const struct {
        const char* closed;  // "a", above the folder worked in, or "a/b" itself
        mode_t mode;
        bool hidden;  // from a listener of this user
    } cases[] = {{"a", 0, true}, {"a", 0100, true}, {"a", 0300, true}, {"a", 0500, false}, {"a/b", 0300, true}};
    for (const auto& c : cases) {
        const std::string label = std::string(c.closed) + " set to 0" + std::to_string(c.mode / 64) +
                                  std::to_string(c.mode / 8 % 8) + std::to_string(c.mode % 8);
        SCOPED_TRACE(label);
        const fs::path w = root / "w";
        const std::string base = w.string() + "/";
        fs::create_directories(w / "a" / "b");
        const auto r = inChild([&] {
            if (!becomeOrdinaryUser({root})) std::_Exit(kCannotHere);
            fs::current_path(w);
            auto recorder = std::make_shared<Recorder>();
            auto monitor = CurrentDirectoryMonitor::create(recorder);
            const int b = open((w / "a" / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(b, 0);
            ASSERT_EQ(chmod((w / c.closed).c_str(), c.mode), 0);
            ASSERT_EQ(mkdirat(b, "new", 0700), 0) << std::strerror(errno);
            const int made = openat(b, "new", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(made, 0);
            ASSERT_EQ(mkdirat(made, "sub", 0700), 0);
            for (const auto& [at, name] : {std::pair{made, "f"}, std::pair{made, "sub/g"}}) {
                const int file = openat(at, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                ASSERT_GE(file, 0) << name;
                close(file);
            }
            close(made);
            const int plain = openat(b, "plain", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(plain, 0);
            close(plain);
            // Told without a look: the monitor has read the new folder's
            // arrival once it tells this.
            const int marker = openat(b, "marker", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(marker, 0);
            close(marker);
            close(b);
            ASSERT_TRUE(recorder->waitForPath(base + "a/b/marker"));
            ASSERT_EQ(chmod((w / c.closed).c_str(), 0700), 0);
            EXPECT_EQ(missingText(recorder->waitForAll({base + "a/b/new", base + "a/b/new/f", base + "a/b/new/sub",
                                                        base + "a/b/new/sub/g"})),
                      "none");
            if (c.hidden) {
                EXPECT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
                    return std::ranges::count(p, base + "a/b/plain") >= 2;
                })) << testing::PrintToString(recorder->paths());
            }
            makeEmpty(w / "a" / "b" / "new" / "sub" / "later");
            EXPECT_TRUE(recorder->waitForPath(base + "a/b/new/sub/later"));
            CurrentDirectoryMonitor::release(monitor);
            EXPECT_EQ(recorder->disconnects(), 0);
        });
        fs::permissions(w / c.closed, fs::perms::owner_all);
        fs::remove_all(w);
        if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
        EXPECT_EQ(r.exitCode, 0) << label << ": " << r.out << r.err;
    }
}

namespace {

// Closes the folder and opens it again while the monitor is held, lifts
// the hold, and returns the paths told once the marker made then was told
// (none if it was not).
std::vector<std::string> closeAndOpenWhileHeld(Recorder& recorder, const fs::path& folder, const fs::path& marker) {
    if (chmod(folder.c_str(), 0) != 0 || chmod(folder.c_str(), 0700) != 0) return {};
    recorder.holdAt({});
    makeEmpty(marker);
    if (!recorder.waitForPath(marker.string())) return {};
    return recorder.paths();
}

}  // namespace

// A folder closed and opened again while a listener looks at what was told
// below it: by the time the monitor reads the change of attributes the
// folder is open, but the listener's look failed. What was told below it
// since its attributes were last looked at is told again; what was told
// elsewhere is not.
TEST_F(FolderWatchTest, WhatWasToldBelowAFolderClosedForAMomentIsToldAgain) {
    const fs::path w = root / "w";
    const std::string base = w.string() + "/";
    fs::create_directories(w / "a" / "b");
    fs::create_directories(w / "other");
    const auto r = inChild([&] {
        if (!becomeOrdinaryUser({root})) std::_Exit(kCannotHere);
        fs::current_path(w);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = createHeld(recorder, w);
        makeEmpty(w / "other" / "o");
        makeEmpty(w / "a" / "b" / "f");
        // The monitor stands at the report of a/b/f while the folder above
        // it is closed and opened again.
        recorder->holdAt({base + "a/b/f"});
        ASSERT_TRUE(recorder->waitForPath(base + "a/b/f"));
        const auto paths = closeAndOpenWhileHeld(*recorder, w / "a", w / "marker");
        EXPECT_EQ(std::ranges::count(paths, base + "a/b/f"), 2) << testing::PrintToString(paths);
        EXPECT_EQ(std::ranges::count(paths, base + "other/o"), 1) << testing::PrintToString(paths);
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
    });
    fs::permissions(w / "a", fs::perms::owner_all);
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The same, where the names told since a path below the folder was told
// no longer all fit the room the names told last are kept in (a megabyte;
// here 4 500 names of 240 bytes, far fewer than the paths kept): which of
// them were below the folder cannot be known, and the folder is walked
// whole again, an entry it held from the start told with the rest. Where
// they fit, only what was told below it is told again. Read from room
// written over since, the name told again would be another's, or a mix.
TEST_F(FolderWatchTest, NamesToldPastTheRoomKeptHaveAFolderClosedForAMomentWalkedWhole) {
    const struct {
        const char* label;
        int files;
        bool walkedWhole;
    } cases[] = {{"names that fit", 100, false}, {"names past the room kept", 4500, true}};
    for (const auto& c : cases) {
        const fs::path w = root / ("w" + std::to_string(c.files));
        const std::string base = w.string() + "/";
        fs::create_directories(w / "a" / "b");
        fs::create_directories(w / "other");
        makeEmpty(w / "a" / "old");
        const auto r = inChild([&] {
            if (!becomeOrdinaryUser({root})) std::_Exit(kCannotHere);
            fs::current_path(w);
            auto recorder = std::make_shared<Recorder>();
            auto monitor = createHeld(recorder, w);
            recorder->holdAt({});
            makeEmpty(w / "a" / "b" / "f");
            ASSERT_TRUE(recorder->waitForPath(base + "a/b/f"));
            std::set<std::string> others;
            for (int i = 0; i < c.files; ++i) {
                std::string name = std::to_string(i);
                name.insert(0, 240 - name.size(), 'n');
                others.insert(base + "other/" + name);
            }
            // The monitor stands at the last of them while the folder is
            // closed and opened again.
            recorder->holdAt({*others.rbegin()});
            for (const std::string& other : others) makeEmpty(other);
            ASSERT_EQ(missingText(recorder->waitForAll(others)), "none");
            const auto paths = closeAndOpenWhileHeld(*recorder, w / "a", w / "marker");
            if (c.walkedWhole) {
                EXPECT_GE(std::ranges::count(paths, base + "a/old"), 1);
            } else {
                EXPECT_EQ(std::ranges::count(paths, base + "a/b/f"), 2);
                EXPECT_EQ(std::ranges::count(paths, base + "a/old"), 0);
            }
            // Nothing told but what is on the disk.
            for (const std::string& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
            CurrentDirectoryMonitor::release(monitor);
            EXPECT_EQ(recorder->disconnects(), 0);
        });
        fs::permissions(w / "a", fs::perms::owner_all);
        if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
        EXPECT_EQ(r.exitCode, 0) << c.label << ": " << r.out << r.err;
    }
}

// The walk of a folder moved in stands in one of its subfolders when the
// folder is closed: it comes back up through it and walks the other
// subfolders (through a folder the user may enter), or, where even that is
// refused, notes them and walks them once the folder opens again.
TEST_F(FolderWatchTest, TheWalkComesBackThroughAFolderClosedWhileItStandsBelow) {
    for (const mode_t mode : {mode_t{0}, mode_t{0100}}) {
        SCOPED_TRACE(mode == 0 ? "set to 000" : "set to 0100");
        korvel::test::TempDir staging;
        const std::string base = root.string() + "/";
        std::set<std::string> siblings, expected;
        for (const char* s : {"s1", "s2", "s3"}) {
            fs::create_directories(staging / "p" / s / "t");
            touch(staging / "p" / s / "f");
            touch(staging / "p" / s / "t" / "g");
            const std::string at = base + "p/" + s;
            siblings.insert(at);
            expected.insert({at, at + "/f", at + "/t", at + "/t/g"});
        }
        const auto r = inChild([&] {
            if (!becomeOrdinaryUser({root, staging.path()})) std::_Exit(kCannotHere);
            auto recorder = std::make_shared<Recorder>();
            auto monitor = CurrentDirectoryMonitor::create(recorder);
            // The walk stands in whichever sibling it enters first.
            recorder->holdAt(siblings);
            fs::rename(staging / "p", root / "p");
            ASSERT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
                return std::ranges::any_of(p, [&](const std::string& path) { return siblings.count(path) > 0; });
            }));
            ASSERT_EQ(chmod((root / "p").c_str(), mode), 0);
            recorder->holdAt({});
            makeEmpty(root / "marker");
            ASSERT_TRUE(recorder->waitForPath(base + "marker"));
            ASSERT_EQ(chmod((root / "p").c_str(), 0700), 0);
            EXPECT_EQ(missingText(recorder->waitForAll(expected)), "none");
            std::set<std::string> later;
            for (const char* s : {"s1", "s2", "s3"}) {
                makeEmpty(root / "p" / s / "t" / "later");
                later.insert(base + "p/" + s + "/t/later");
            }
            EXPECT_EQ(missingText(recorder->waitForAll(later)), "none");
            CurrentDirectoryMonitor::release(monitor);
            EXPECT_EQ(recorder->disconnects(), 0);
        });
        fs::permissions(root / "p", fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root / "p");
        fs::remove(root / "marker");
        if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}

// The watched folder's removal is told even when its parent cannot be
// watched: at inotify's watch limit, or with a parent the user may enter
// but not read. The descriptor held on the watched folder, and the current
// folder, keep its own watch from hearing of it.
TEST_F(FolderWatchTest, RemovalOfTheWatchedFolderIsToldWithoutAWatchOnItsParent) {
    enum class Parent { atWatchLimit, unreadable };
    for (Parent parent : {Parent::atWatchLimit, Parent::unreadable}) {
        const char* name = parent == Parent::atWatchLimit ? "at the watch limit" : "unreadable";
        fs::create_directories(root / "p" / "w");
        const auto r = inChild([&] {
            if (parent == Parent::atWatchLimit && !enterWatchLimit(1)) std::_Exit(kCannotHere);
            if (parent == Parent::unreadable) {
                if (!becomeOrdinaryUser({root})) std::_Exit(kCannotHere);
                ASSERT_EQ(chmod((root / "p").c_str(), 0300), 0);
            }
            fs::current_path(root / "p" / "w");
            auto recorder = std::make_shared<Recorder>();
            auto monitor = CurrentDirectoryMonitor::create(recorder);
            ASSERT_EQ(recorder->disconnects(), 0);
            // What is removed with it is told before the loss.
            const std::string inside = (root / "p" / "w" / "inside").string();
            const int made = open(inside.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);  // no write: one event
            ASSERT_GE(made, 0);
            close(made);
            ASSERT_TRUE(recorder->waitForPath(inside));
            ASSERT_EQ(unlink(inside.c_str()), 0);
            ASSERT_EQ(rmdir((root / "p" / "w").c_str()), 0);
            EXPECT_TRUE(recorder->waitFor([](const std::vector<std::string>&, int d) { return d > 0; }));
            EXPECT_EQ(std::ranges::count(recorder->paths(), inside), 2) << testing::PrintToString(recorder->paths());
            EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
            EXPECT_EQ(recorder->disconnects(), 1);
        });
        fs::permissions(root / "p", fs::perms::owner_all);
        fs::remove_all(root / "p");
        if (r.exitCode == kCannotHere) {
            std::printf("skipped (%s): %s", name, r.out.c_str());
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.out << r.err;
    }
}

// A folder above the watched one renamed: later changes come under the
// watched folder's new path.
TEST_F(FolderWatchTest, FolderAboveTheWatchedOneRenamedGivesTheNewPath) {
    fs::create_directories(root / "a" / "w");
    fs::current_path(root / "a" / "w");
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    touch(root / "a" / "w" / "first");
    ASSERT_TRUE(recorder->waitForPath((root / "a" / "w" / "first").string()));
    fs::rename(root / "a", root / "b");
    touch(root / "b" / "w" / "second");
    fs::create_directories(root / "b" / "w" / "sub");
    touch(root / "b" / "w" / "sub" / "third");
    EXPECT_TRUE(recorder->waitForPath((root / "b" / "w" / "second").string()));
    EXPECT_TRUE(recorder->waitForPath((root / "b" / "w" / "sub" / "third").string()));
    for (const std::string& p : recorder->paths()) {
        EXPECT_EQ(p.find((root / "a" / "w" / "s").string()), std::string::npos) << p;
    }
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    fs::current_path(root);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// The watched folder's name taken by another folder renamed over it (the
// watched folder empty, so the rename replaces it) ends the watch, as its
// own rename or removal does.
TEST_F(FolderWatchTest, TheWatchedFolderReplacedByARenameIsADisconnection) {
    for (const bool fromElsewhere : {false, true}) {
        SCOPED_TRACE(fromElsewhere ? "from another folder" : "from beside it");
        const fs::path w = root / "p" / "w";
        fs::create_directories(w);
        const fs::path other = fromElsewhere ? root / "q" / "o" : root / "p" / "o";
        fs::create_directories(other);
        fs::current_path(w);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        ASSERT_EQ(recorder->disconnects(), 0);
        fs::rename(other, w);
        EXPECT_TRUE(recorder->waitFor([](const std::vector<std::string>&, int d) { return d > 0; }));
        EXPECT_EQ(recorder->disconnects(), 1);
        fs::current_path(root);
        CurrentDirectoryMonitor::release(monitor);
        fs::remove_all(root / "p");
        fs::remove_all(root / "q");
    }
}

// Changes read one at a time (the monitor keeping pace with them) cost no
// look at the watched folder's path: it is asked only when a folder above
// it moves, and then the changes come under the new path.
TEST_F(FolderWatchTest, TheWatchedFolderIsLookedUpOnlyWhenAFolderAboveMoves) {
    constexpr int kChanges = 200;
    fs::create_directories(root / "a" / "w");
    fs::current_path(root / "a" / "w");
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    const long before = descriptorLinksRead;
    for (int i = 0; i < kChanges; ++i) {
        const std::string name = "f" + std::to_string(i);
        makeEmpty(root / "a" / "w" / name);
        ASSERT_TRUE(recorder->waitForPath((root / "a" / "w" / name).string()));
    }
    EXPECT_LT(descriptorLinksRead - before, kChanges / 10);
    fs::rename(root / "a", root / "b");
    makeEmpty(root / "b" / "w" / "moved");
    EXPECT_TRUE(recorder->waitForPath((root / "b" / "w" / "moved").string()));
    fs::rename(root, root.string() + "-moved");
    makeEmpty(root.string() + "-moved/b/w/further");
    EXPECT_TRUE(recorder->waitForPath(root.string() + "-moved/b/w/further"));
    fs::rename(root.string() + "-moved", root);
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    fs::current_path(root);
}

namespace {

// Counts the calls to the system of the monitor thread (reads and waits),
// from its first change on, and the times it has waited (its voluntary
// switches) by its latest change.
class CallCounting final : public Recorder {
public:
    void contentsChanged(const std::string& path) override {
        countedcalls::counted = true;
        rusage usage{};
        if (getrusage(RUSAGE_THREAD, &usage) == 0) waits_.store(usage.ru_nvcsw);
        Recorder::contentsChanged(path);
    }
    long waits() const { return waits_.load(); }

private:
    std::atomic<long> waits_{0};
};

// Whether this process may have an io_uring: where it may not (a kernel
// built without, or a sandbox that forbids it), the monitor waits in a
// poll, and a change that comes alone costs a wait beside its read.
bool systemOffersIoUring() {
    io_uring_params params{};
    const int ring = static_cast<int>(syscall(__NR_io_uring_setup, 1, &params));
    if (ring < 0) return false;
    close(ring);
    return true;
}

}  // namespace

// Changes made faster than the monitor needs to be woken for each are read
// many to a read: a burst of files costs a fraction of a read each, where
// a read per change (or nearly) is what a reader woken for each costs.
TEST_F(FolderWatchTest, ABurstOfChangesIsReadManyToARead) {
    constexpr int kFiles = 4000;
    const std::string base = root.string() + "/";
    auto recorder = std::make_shared<CallCounting>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    makeEmpty(root / "first");
    ASSERT_TRUE(recorder->waitForPath(base + "first"));
    const long before = countedcalls::counts.reads;
    std::set<std::string> expected;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        makeEmpty(root / name);
        expected.insert(base + name);
    }
    EXPECT_EQ(missingText(recorder->waitForAll(expected)), "none");
    // Woken for each change, the monitor reads nearly once per file; many
    // to a read, under a tenth of that even under the sanitizer.
    EXPECT_LT(countedcalls::counts.reads - before, kFiles / 2);
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
}

// A change that comes alone costs the monitor what it costs a plain
// inotify loop: one read of the queue, which is also its wait, and one
// wake-up. The mount table is looked at before each read all the same,
// without a call of its own; and a pause to let the queue fill is not
// repeated where it gathers too little (changes made each once the last
// was told, by a program that waits for the listener). Beside the calls,
// a coarse clock read a change, at the wake-up, which stands for the
// moment file times are compared with before the next read too; and a
// fine one, which the pace is judged by, only where the coarse clock
// cannot tell the wake-up from one within the pace that fills a pause.
// Counted on the monitor thread, from its first change to its last. Where
// the system offers no io_uring the wait is a poll beside the read.
TEST_F(FolderWatchTest, AChangeThatComesAloneCostsOneReadAndOneWake) {
    constexpr int kChanges = 100;
    const bool oneCall = systemOffersIoUring();
    timespec tick{};
    ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &tick), 0);
    const auto threeTicks = std::chrono::microseconds(3 * (tick.tv_sec * 1000000 + tick.tv_nsec / 1000));
    const struct {
        const char* pace;
        std::chrono::microseconds after;  // after the last change was told
        long waitsAtMost;                 // calls that wait beside the reads, where a read is the wait
        long fineClocksAtMost;
    } cases[] = {{"each once the last was told", std::chrono::microseconds(0), kChanges / 4, kChanges + 4},
                 {"each 0.7 ms after the last was told", std::chrono::microseconds(700), 2, kChanges + 4},
                 {"each 3 ms after the last was told", std::chrono::microseconds(3000), 2, kChanges + 4},
                 // The coarse clock shows each wake-up two ticks or more
                 // after the last: no pause can be due.
                 {"each three ticks of the coarse clock after the last was told", threeTicks, 2, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pace);
        const fs::path w = root / ("w" + std::to_string(c.after.count()));
        fs::create_directory(w);
        fs::current_path(w);
        const std::string base = w.string() + "/";
        auto recorder = std::make_shared<CallCounting>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        makeEmpty(w / "first");
        ASSERT_TRUE(recorder->waitForPath(base + "first"));
        const countedcalls::Taken before = countedcalls::take();
        const long waitsBefore = recorder->waits();
        for (int i = 0; i < kChanges; ++i) {
            std::this_thread::sleep_for(c.after);
            const std::string name = "f" + std::to_string(i);
            makeEmpty(w / name);
            ASSERT_TRUE(recorder->waitForPath(base + name));
        }
        const countedcalls::Taken calls = countedcalls::take() - before;
        // A read of the wake pipe, where the mount table changed meanwhile,
        // is a read beside the queue's; and a change is two events (the
        // file made, then closed), which a busy machine can part by
        // holding the maker between them: two reads for that change. A
        // read for each event would make twice the changes.
        EXPECT_LE(calls.reads, kChanges + kChanges / 10) << calls.reads << " reads, " << calls.polls << " waits";
        if (oneCall) {
            // Where a wait and a read came with each change, or a pause, or
            // a look at the mount table of its own, the waits are kChanges.
            EXPECT_LE(calls.polls, c.waitsAtMost) << calls.reads << " reads, " << calls.polls << " waits";
        } else {
            // Where each change also cost a pause or a look at the mount
            // table of its own, it took 3 or 4 calls.
            EXPECT_LE(calls.total(), kChanges * 5 / 2) << calls.reads << " reads, " << calls.polls << " waits";
        }
        // A third clock read a change (the moment each batch was told)
        // made 300 here; a pause tried costs none of its own. A fine read
        // at each wake-up, the pace far from one that fills a pause, made
        // 100 in the last case, where the coarse read alone is left.
        // A change parted in two (above) is a second wake-up, with its
        // coarse read, and a fine one, as it comes within a tick of the
        // first.
        const long parted = std::max(0L, long(calls.reads) - kChanges);
        EXPECT_LE(calls.clocks, kChanges + parted + c.fineClocksAtMost + 4)
            << calls.clocks << " clock reads, " << calls.reads << " reads";
        EXPECT_LE(calls.fineClocks, c.fineClocksAtMost + parted) << calls.fineClocks << " fine clock reads";
        // One wake-up a change, as a plain loop has: a pause's timer that
        // gathered nothing, or a thread that hands the change on, would be
        // a second. A few more for the pauses tried now and then, and
        // where the listener's lock was held when the monitor thread came
        // to it.
        const long waits = recorder->waits() - waitsBefore;
        EXPECT_LE(waits, kChanges + kChanges / 4) << waits << " waits of the monitor thread";
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
        fs::current_path(root);
    }
}

// Changes a few hundred microseconds apart, made without waiting for the
// listener (a program that writes now and then), are read as they come:
// one read and one wake-up each, as a plain loop reads them. A pause to
// let the queue fill would gather two or three of them for a poll, a
// timer and a read of its own, which on a machine where each wake-up
// costs much takes more than the reads it spares; it is worth its cost
// only where the changes come far faster (see ABurstOfChangesIsReadMany-
// ToARead). Counted on the monitor thread: its polls are its pauses.
TEST_F(FolderWatchTest, ChangesAFewHundredMicrosecondsApartCostNoPause) {
    if (!systemOffersIoUring()) GTEST_SKIP() << "without an io_uring every wait is a poll";
    constexpr int kChanges = 300;
    const std::string base = root.string() + "/";
    auto recorder = std::make_shared<CallCounting>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    makeEmpty(root / "first");
    ASSERT_TRUE(recorder->waitForPath(base + "first"));
    std::vector<fs::path> files;
    std::set<std::string> expected;
    for (int i = 0; i < kChanges; ++i) {
        files.push_back(root / ("f" + std::to_string(i)));
        expected.insert(files.back().string());
    }
    // The sleeps end when asked, not up to 50 us later: the changes come
    // 300 us apart or more, never closer.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const countedcalls::Taken before = countedcalls::take();
    for (const fs::path& file : files) {
        makeEmpty(file);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_EQ(missingText(recorder->waitForAll(expected)), "none");
    const countedcalls::Taken calls = countedcalls::take() - before;
    prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    // Pausing at such a pace made a poll and a timed poll for one wake-up
    // in five to ten (28 to 50 polls here). Pauses are left only to
    // wake-ups late enough that the next change seems to follow them
    // closely; each that gathers too little doubles the wake-ups that go
    // without one, which lets ten in 300 at the very most.
    EXPECT_LE(calls.polls, kChanges / 15) << calls.reads << " reads, " << calls.polls << " polls";
    // (A change is two events, which a busy machine can part: see
    // AChangeThatComesAloneCostsOneReadAndOneWake.)
    EXPECT_LE(calls.reads, kChanges + kChanges / 10) << calls.reads << " reads, " << calls.polls << " polls";
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
}

namespace {

// The heap calls of the whole program when each change was told, taken on
// the monitor thread and kept without a heap call of its own.
class HeapCallsAtEachChange final : public DirectoryListener {
public:
    explicit HeapCallsAtEachChange(std::size_t most) : at_(most) {}
    void contentsChanged(const std::string&) override {
        const long calls = korvel::test::heapCalls();
        const std::size_t told = told_.load();
        if (told < at_.size()) at_[told] = calls;
        told_.store(told + 1);
    }
    void disconnected() override { lost_.store(true); }
    std::size_t told() const { return told_.load(); }
    bool lost() const { return lost_.load(); }
    // The heap calls made from the change told `first` to the one told
    // `last`, both counted from 0.
    long between(std::size_t first, std::size_t last) const { return at_[last] - at_[first]; }
    // Waits for `count` changes told in all, without a heap call (false
    // when they did not come in a minute).
    bool waitFor(std::size_t count) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (told() < count && !lost()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return !lost();
    }

private:
    std::vector<long> at_;
    std::atomic<std::size_t> told_{0};
    std::atomic<bool> lost_{false};
};

}  // namespace

// A change costs the monitor no heap call: its path is made in room kept
// from one change to the next, the name kept for a folder closed for a
// moment is copied into room kept too, the tree and the watches are looked
// up, not copied, and the listeners are handed the path as it is, whether
// the change comes alone (a read and a wake-up of its own) or among many
// (a read of many), and whatever the length of its name. Counted across
// the program while only the monitor thread runs: the files are named
// beforehand, and the test waits without a heap call. A path built afresh
// for each change, or a copy of the listeners' list, would cost one or
// more a change; each name kept in a string of its own, one a change where
// the name is longer than a string holds in itself.
TEST_F(FolderWatchTest, AChangeCostsTheMonitorNoHeapCall) {
    if (!korvel::test::heapCallsCounted()) GTEST_SKIP() << "the sanitizer's allocator is not counted";
    constexpr std::size_t kAlone = 100, kBurst = 2000;
    const struct {
        const char* names;
        int padding;  // letters before the number
    } cases[] = {{"names a string holds in itself", 5}, {"names longer than a string holds in itself", 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        const fs::path w = root / ("w" + std::to_string(c.padding));
        fs::create_directory(w);
        fs::current_path(w);
        std::vector<fs::path> files;
        // Names of one length: a longer one would grow the room paths are
        // made in, once.
        for (std::size_t i = 0; i < 1 + kAlone + kBurst; ++i) {
            char name[96];
            std::snprintf(name, sizeof name, "%s%05zu", std::string(c.padding, 'f').c_str(), i);
            files.push_back(w / name);
        }
        auto counter = std::make_shared<HeapCallsAtEachChange>(files.size());
        auto monitor = CurrentDirectoryMonitor::create(counter);
        // The first change settles the room its path is made in.
        makeEmpty(files[0]);
        ASSERT_TRUE(counter->waitFor(1));
        for (std::size_t i = 1; i <= kAlone; ++i) {
            makeEmpty(files[i]);
            ASSERT_TRUE(counter->waitFor(i + 1));
        }
        for (std::size_t i = kAlone + 1; i < files.size(); ++i) makeEmpty(files[i]);
        ASSERT_TRUE(counter->waitFor(files.size()));
        EXPECT_EQ(counter->between(0, kAlone), 0) << "heap calls for " << kAlone << " changes, each alone";
        EXPECT_EQ(counter->between(kAlone, files.size() - 1), 0) << "heap calls for " << kBurst << " changes at once";
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_FALSE(counter->lost());
        fs::current_path(root);
    }
}

// A monitor thread that cannot be started (the user's process limit) is a
// watch lost: the listener is told, and nothing is thrown at the caller.
TEST_F(FolderWatchTest, MonitorThreadThatCannotStartIsToldAsADisconnection) {
    const auto r = inChild([&] {
        if (!becomeOrdinaryUser({root})) std::_Exit(kCannotHere);
        const rlimit none{0, 0};
        ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
        auto recorder = std::make_shared<Recorder>();
        std::shared_ptr<CurrentDirectoryMonitor> monitor;
        EXPECT_NO_THROW(monitor = CurrentDirectoryMonitor::create(recorder));
        EXPECT_EQ(recorder->disconnects(), 1);
        EXPECT_EQ(threadCount(), 1u);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A folder met again below itself (a bind mount of the watched folder in
// its own tree) ends that branch of the walk instead of descending forever.
TEST_F(FolderWatchTest, FolderMetAgainBelowItselfIsNotWalkedAgain) {
    const std::string base = root.string() + "/";
    fs::create_directories(root / "a" / "loop");
    touch(root / "a" / "f");
    const auto r = inChild([&] {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            mount(root.c_str(), (root / "a" / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::printf("no bind mount here: %s\n", std::strerror(errno));
            std::_Exit(kCannotHere);
        }
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        ASSERT_EQ(recorder->disconnects(), 0);
        touch(root / "a" / "later");
        EXPECT_TRUE(recorder->waitForPath(base + "a/later"));
        // Moved in, the loop is listed once.
        korvel::test::TempDir staging;
        fs::create_directories(staging / "b" / "loop");
        touch(staging / "b" / "g");
        ASSERT_EQ(mount(root.c_str(), (staging / "b" / "loop").c_str(), nullptr, MS_BIND, nullptr), 0);
        fs::rename(staging / "b", root / "b");
        EXPECT_TRUE(recorder->waitForPath(base + "b/g"));
        touch(root / "b" / "after");
        EXPECT_TRUE(recorder->waitForPath(base + "b/after"));
        for (const std::string& p : recorder->paths()) EXPECT_EQ(p.find("loop/"), std::string::npos) << p;
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
        umount2((root / "b" / "loop").c_str(), MNT_DETACH);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

namespace {

// inotify hands the monitor at most 64 KiB a read; an event with a name of
// up to 15 bytes takes 32 (the name padded to 16).
constexpr std::size_t kReadBytes = 65536;
constexpr std::size_t kShortEventBytes = sizeof(inotify_event) + 16;

// Notes which of `count` files named "<stem><i>" were reported in a folder
// whose path ends in `folder`, without keeping every path.
class NumberedFiles : public DirectoryListener {
public:
    NumberedFiles(std::string folder, std::string stem, int count)
        : marker_(std::move(folder) + "/" + std::move(stem)), seen_(static_cast<std::size_t>(count), 0) {}
    void contentsChanged(const std::string& path) override {
        const auto at = path.rfind(marker_);
        if (at == std::string::npos) return;
        const std::string number = path.substr(at + marker_.size());
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return;
        const auto i = std::stoul(number);
        std::lock_guard lock(mutex_);
        if (i < seen_.size() && !seen_[i]) {
            seen_[i] = 1;
            ++seen_count_;
            changed_.notify_all();
        }
    }
    void disconnected() override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        changed_.notify_all();
    }
    // Waits (the hang limit at most) until every file was reported or the watch was
    // lost; the number of files not reported.
    std::size_t waitForAllOrLoss() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, korvel::test::hangLimit(),
                          [&] { return seen_count_ == seen_.size() || disconnects_ > 0; });
        return seen_.size() - seen_count_;
    }
    int disconnects() {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    // The numbers not reported, the first few of them.
    std::string missingNumbers(std::size_t most = 20) {
        std::lock_guard lock(mutex_);
        std::string text;
        for (std::size_t i = 0, listed = 0; i < seen_.size() && listed < most; ++i) {
            if (seen_[i]) continue;
            text += (listed++ ? " " : "") + std::to_string(i);
        }
        return text.empty() ? "none" : text;
    }

private:
    const std::string marker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char> seen_;
    std::size_t seen_count_ = 0;
    int disconnects_ = 0;
};

}  // namespace

// A folder's rename whose IN_MOVED_FROM ends one read and whose IN_MOVED_TO
// begins the next: the folder keeps its watches across the two reads, so
// what happens inside it after the rename is reported under its new name.
TEST_F(FolderWatchTest, FolderRenamedAtTheEdgeOfAReadKeepsItsWatches) {
    // Watched below a folder of the test's own: the watch on the watched
    // folder's parent sees nothing of other processes there.
    const fs::path w = root / "w";
    const std::string base = w.string() + "/";
    fs::create_directories(w / "X" / "sub");
    fs::create_directory(w / "fill");
    makeEmpty(w / "X" / "old");
    makeEmpty(w / "X" / "sub" / "old2");
    fs::current_path(w);
    auto recorder = std::make_shared<Recorder>();
    // The monitor stands at "hold", the only event of its read; the queue
    // behind it fills with one read's worth ending in the rename's first half.
    auto monitor = createHeld(recorder, w);
    constexpr std::size_t kBefore = kReadBytes / kShortEventBytes - 1;
    static_assert(kBefore == 2047);
    for (std::size_t i = 0; i < kBefore; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04zu", i);
        makeEmpty(w / "fill" / name);
    }
    fs::rename(w / "X", w / "Y");
    fs::remove(w / "Y" / "old");
    fs::remove(w / "Y" / "sub" / "old2");
    makeEmpty(w / "Y" / "sub" / "brief");
    fs::remove(w / "Y" / "sub" / "brief");
    recorder->holdAt({});
    EXPECT_EQ(missingText(recorder->waitForAll({base + "Y", base + "Y/old", base + "Y/sub/old2", base + "Y/sub/brief"})),
              "none");
    makeEmpty(w / "Y" / "sub" / "later");
    EXPECT_TRUE(recorder->waitForPath(base + "Y/sub/later"));
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    fs::current_path(root);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

namespace {

// The folder `at` (below the watched folder `w`) was out of the tree while
// the file "brief" was made and removed in it: once "later", made in it
// now, is told and the monitor has read past the walk that found it (which
// may tell "later" before what was kept), as the report of a file made
// after shows, "brief" was told there too.
void expectKeptTold(Recorder& recorder, const fs::path& w, const std::string& at) {
    const std::string base = w.string() + "/";
    makeEmpty(w / at / "later");
    EXPECT_TRUE(recorder.waitForPath(base + at + "/later"));
    makeEmpty(w / "after");
    EXPECT_TRUE(recorder.waitForPath(base + "after"));
    EXPECT_THAT(recorder.paths(), Contains(base + at + "/brief"));
}

}  // namespace

// Renames of a nested folder, each followed by a file made and removed two
// levels below it, as fast as they can be made: every file is reported
// (under whatever name its folder has when the event is read), or the
// watch is told lost (the queue may overflow on a slow machine).
TEST_F(FolderWatchTest, NestedFolderRenamedThousandsOfTimesLosesNoFile) {
    constexpr int kRounds = 3000;
    fs::create_directories(root / "p0" / "b" / "c");
    auto files = std::make_shared<NumberedFiles>("/b/c", "f", kRounds);
    auto monitor = CurrentDirectoryMonitor::create(files);
    std::string current = "p0";
    for (int i = 0; i < kRounds; ++i) {
        const std::string next = current == "p0" ? "p1" : "p0";
        ASSERT_EQ(rename((root / current).c_str(), (root / next).c_str()), 0);
        current = next;
        const fs::path file = root / current / "b" / "c" / ("f" + std::to_string(i));
        makeEmpty(file);
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
    const std::size_t missing = files->waitForAllOrLoss();
    if (files->disconnects() == 0) {
        EXPECT_EQ(missing, 0u) << "of " << kRounds << " files, with no disconnection: " << files->missingNumbers();
    }
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_LE(files->disconnects(), 1);
}

// What the stress above comes down to: a folder renamed on before the
// monitor looked at either name of its rename (both found empty), while a
// file is made and removed two levels below it, then more than a few
// reads' worth of other changes before its next rename. The folder is out
// of the tree all that while, but not gone from it: its watches are kept
// until that rename is read, and the file is told under the name it is
// found by.
TEST_F(FolderWatchTest, FolderRenamedOnBeforeItsLookKeepsItsWatchesUntilFound) {
    const fs::path w = root / "w";  // a parent of the test's own, as above
    const std::string base = w.string() + "/";
    fs::create_directories(w / "p0" / "b" / "c");
    fs::create_directory(w / "fill");
    fs::current_path(w);
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    // Once it runs (what it found made as it began, "p0" among it, told):
    makeEmpty(w / "ready");
    ASSERT_TRUE(recorder->waitForPath(base + "ready"));
    // the monitor stands at the report of the rename's first half, its
    // read taken, before it looks at either name.
    const auto toldP0 = [&](const std::vector<std::string>& p) { return std::count(p.begin(), p.end(), base + "p0"); };
    const auto before = toldP0(recorder->paths());
    recorder->holdAt({base + "p0"});
    fs::rename(w / "p0", w / "p1");
    ASSERT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) { return toldP0(p) > before; }));
    makeEmpty(w / "p1" / "b" / "c" / "brief");
    fs::remove(w / "p1" / "b" / "c" / "brief");
    // Four full reads and more (the queue holds 16384 events).
    constexpr std::size_t kFill = 4 * (kReadBytes / kShortEventBytes) + 16;
    for (std::size_t i = 0; i < kFill; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04zu", i);
        makeEmpty(w / "fill" / name);
    }
    fs::rename(w / "p1", w / "p2");
    recorder->holdAt({});
    expectKeptTold(*recorder, w, "p2/b/c");
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    fs::current_path(root);
}

// A folder in flight through the tree, each time gone on from where the
// monitor met it before it could look inside, two reads in a row: out of
// the tree all that while, it keeps its watches until it is found, and a
// file made and removed in it meanwhile is told under the name it is found
// by. The monitor stands in each read (the second read's changes queue up
// behind the first's stand) while the folder moves on. In the first case a
// walk lists the folder inside a folder that came, then finds it gone when
// it opens it (the walk stands at that open); in the second the name the
// folder came to holds another folder by the time it is looked at (the
// monitor stands at a report).
TEST_F(FolderWatchTest, FolderGoneOnFromWhereItWasMetKeepsItsWatchesUntilFound) {
    const struct {
        const char* name;
        std::vector<const char*> folders;  // below the test's root
        std::vector<const char*> files;
        std::function<void(const fs::path& w, const fs::path& out)> queued;  // behind "hold"
        const char* openStand;  // the name whose opening by a walk is each stand, if any
        const char* firstStand;  // below w; the report that is each stand, without openStand
        std::function<void(const fs::path& w, const fs::path& out)> atFirst;
        const char* secondStand;
        std::function<void(const fs::path& w, const fs::path& out)> atSecond;  // moves it to its end
        const char* end;  // where the folder is at last, below w
        const char* inside;  // its subfolder, where the brief file is made
    } cases[] = {
        {"listed in a folder that came, gone before it was opened",
         {"w/S/c", "out/F", "out/G"},
         {"out/F/z", "out/G/z"},
         [](const fs::path& w, const fs::path& out) {
             fs::rename(w / "S", out / "F" / "S");
             fs::rename(out / "F", w / "F");
         },
         "S",
         nullptr,
         [](const fs::path& w, const fs::path& out) {
             fs::rename(w / "F" / "S", out / "G" / "S");
             fs::rename(out / "G", w / "G");
         },
         nullptr,
         [](const fs::path& w, const fs::path&) { fs::rename(w / "G" / "S", w / "T"); },
         "T",
         "c"},
        {"another folder at the name it came to",
         {"w/a/c", "out/Y", "out/Z"},
         {},
         [](const fs::path& w, const fs::path&) { fs::rename(w / "a", w / "n"); },
         nullptr,
         "a",
         [](const fs::path& w, const fs::path& out) {
             makeEmpty(w / "mark");
             fs::rename(w / "n", w / "m");
             fs::rename(out / "Y", w / "n");
         },
         "mark",
         [](const fs::path& w, const fs::path& out) {
             fs::rename(w / "m", w / "k");
             fs::rename(out / "Z", w / "m");
         },
         "k",
         "c"},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        const fs::path top = root / ("t" + std::to_string(k));
        const fs::path w = top / "w", out = top / "out";  // a parent of the test's own, as above
        const std::string base = w.string() + "/";
        for (const char* folder : c.folders) fs::create_directories(top / folder);
        for (const char* file : c.files) makeEmpty(top / file);
        fs::current_path(w);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = createHeld(recorder, w);
        // The monitor stands at the next report of `path` (which may have
        // been told before, as the folders made before it began were).
        const auto standAt = [&](const std::string& path) {
            const auto told = [&](const std::vector<std::string>& p) { return std::count(p.begin(), p.end(), path); };
            const auto before = told(recorder->paths());
            recorder->holdAt({path});
            return recorder->waitFor([&](const std::vector<std::string>& p, int) { return told(p) > before; });
        };
        const auto atSecond = [&] {
            // Where the folder is now, whatever its name: the one subfolder
            // holding `inside`.
            const fs::path inFlight = [&] {
                for (const auto& entry : fs::recursive_directory_iterator(w)) {
                    if (entry.path().filename() == c.inside) return entry.path();
                }
                return fs::path();
            }();
            ASSERT_FALSE(inFlight.empty());
            makeEmpty(inFlight / "brief");
            fs::remove(inFlight / "brief");
            c.atSecond(w, out);
        };
        c.queued(w, out);
        if (c.openStand) {
            std::atomic<int> stands{0};
            stepAtOpen = [&] {
                if (stands == 0) {
                    c.atFirst(w, out);
                    stepAtOpenOf = c.openStand;
                } else {
                    atSecond();
                }
                ++stands;
            };
            stepAtOpenOf = c.openStand;
            recorder->holdAt({});
            ASSERT_TRUE(eventually([&] { return stands == 2; })) << stands;
        } else {
            ASSERT_TRUE(standAt(base + c.firstStand));
            c.atFirst(w, out);
            ASSERT_TRUE(standAt(base + c.secondStand));
            atSecond();
        }
        recorder->holdAt({});
        expectKeptTold(*recorder, w, std::string(c.end) + "/" + c.inside);
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
        fs::current_path(root);
    }
}

// Two names swapped in one step (renameat2 with RENAME_EXCHANGE): each
// folder keeps its own watch and is reported under the name it has now.
// The last case puts a folder in the place of an empty one that a
// descriptor keeps alive, then renames it back: the old name's next rename
// is about the folder that took it, not the one it replaced.
TEST_F(FolderWatchTest, SwappedFoldersKeepTheirWatchesUnderTheirNewNames) {
    auto exchange = [](const fs::path& a, const fs::path& b) {
        ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
    };
    const struct {
        const char* label;
        std::vector<std::string> folders;
        std::vector<std::string> files;
        std::function<void(const fs::path&)> swap;
        std::vector<std::string> made;   // files made after the swap
        std::vector<std::string> wrong;  // where a swap followed by name would report them
    } cases[] = {
        {"two folders in one parent",
         {"A/s", "B"},
         {"A/f", "B/g"},
         [&](const fs::path& at) { exchange(at / "A", at / "B"); },
         {"A/n1", "B/n2", "B/s/n3"},
         {"B/n1", "A/n2", "A/s/n3"}},
        {"swapped and swapped back",
         {"A/s", "B"},
         {},
         [&](const fs::path& at) {
             exchange(at / "A", at / "B");
             exchange(at / "A", at / "B");
         },
         {"A/n1", "B/n2", "A/s/n3"},
         {"B/n1", "A/n2", "B/s/n3"}},
        {"two folders in different parents",
         {"P/A/s", "Q/B"},
         {},
         [&](const fs::path& at) { exchange(at / "P" / "A", at / "Q" / "B"); },
         {"P/A/n1", "Q/B/n2", "Q/B/s/n3"},
         {"Q/B/n1", "P/A/n2", "P/A/s/n3"}},
        {"a folder and a file",
         {"A/s"},
         {"F"},
         [&](const fs::path& at) { exchange(at / "A", at / "F"); },
         {"F/n1", "F/s/n2"},
         {"A/n1", "A/s/n2"}},
        {"a folder put over an empty one held open, then renamed back",
         {"A/s", "B"},
         {},
         [&](const fs::path& at) {
             const int held = open((at / "B").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ASSERT_GE(held, 0);
             fs::rename(at / "A", at / "B");
             fs::rename(at / "B", at / "A");
             close(held);
         },
         {"A/n1", "A/s/n2"},
         {"B/n1", "B/s/n2"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path at = root / ("case" + std::to_string(index++));
        for (const std::string& folder : c.folders) fs::create_directories(at / folder);
        for (const std::string& file : c.files) makeEmpty(at / file);
        fs::current_path(at);
        const std::string base = at.string() + "/";
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        c.swap(at);
        for (const std::string& file : c.made) makeEmpty(at / file);
        makeEmpty(at / "marker");
        std::set<std::string> expected = {base + "marker"};
        for (const std::string& file : c.made) expected.insert(base + file);
        EXPECT_EQ(missingText(recorder->waitForAll(expected)), "none");
        for (const std::string& file : c.wrong) EXPECT_THAT(recorder->paths(), testing::Not(Contains(base + file)));
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
        fs::current_path(root);
    }
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

namespace {

// A mount namespace of this process's own, whose mounts nobody else sees:
// root's, private, or else one of a new user namespace where this user is
// root (and may make files on what it mounts).
bool enterMountNamespace() {
    const auto fail = [](const char* what) {
        std::printf("no mount namespace here (%s): %s\n", what, std::strerror(errno));
        return false;
    };
    if (geteuid() != 0) {
        const std::string uid = "0 " + std::to_string(getuid()) + " 1", gid = "0 " + std::to_string(getgid()) + " 1";
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("unshare");
        const auto put = [](const char* file, const std::string& text) {
            const int fd = open(file, O_WRONLY | O_CLOEXEC);
            const bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) close(fd);
            return done;
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid) || !put("/proc/self/gid_map", gid)) {
            return fail("id maps");
        }
    } else if (unshare(CLONE_NEWNS) != 0) {
        return fail("unshare");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
    return true;
}

// The two kinds of mount the mount tests make over a folder: the folder
// `staging` bound there, or a new tmpfs; each shows a file "inside".
struct MountKind {
    const char* label;
    std::function<int(const fs::path&)> mountAt;
    // Mounted at `at`, or the child ends as one that cannot run here.
    void mountOrSkip(const fs::path& at) const {
        if (mountAt(at) == 0) return;
        std::printf("cannot mount %s here: %s\n", label, std::strerror(errno));
        std::_Exit(kCannotHere);
    }
};
std::vector<MountKind> mountKinds(const fs::path& staging) {
    return {
        {"a folder bound", [staging](const fs::path& at) { return mount(staging.c_str(), at.c_str(), nullptr, MS_BIND, nullptr); }},
        {"a new tmpfs",
         [](const fs::path& at) {
             const int made = mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m");
             if (made == 0) makeEmpty(at / "inside");
             return made;
         }},
    };
}

// Runs `body(kind, index)` for each kind of mount, in turn, in a child with
// a mount namespace of its own (answering kCannotHere where there is none);
// the folder bound is a staging folder holding the file "inside".
korvel::test::ProcessResult eachMountKindInChild(const std::function<void(const MountKind&, int)>& body) {
    korvel::test::TempDir staging;
    makeEmpty(staging / "inside");
    return inChild([&] {
        if (!enterMountNamespace()) std::_Exit(kCannotHere);
        int index = 0;
        for (const auto& kind : mountKinds(staging.path())) {
            SCOPED_TRACE(kind.label);
            body(kind, index++);
        }
    });
}

}  // namespace

// A file system mounted inside the watched tree after the watch began is
// listed and watched, and the folder an unmount reveals is listed and
// watched again.
TEST_F(FolderWatchTest, MountsInsideTheTreeAreFollowed) {
    const std::string base = root.string() + "/";
    const auto r = eachMountKindInChild([&](const MountKind& kind, int index) {
        const std::string m = "m" + std::to_string(index);
        fs::create_directories(root / m);
        makeEmpty(root / m / "under");
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        kind.mountOrSkip(root / m);
        EXPECT_TRUE(recorder->waitForPath(base + m + "/inside"));
        makeEmpty(root / m / "later");
        EXPECT_TRUE(recorder->waitForPath(base + m + "/later"));
        // Told once more when the unmount shows it again.
        const std::string under = base + m + "/under";
        const auto underBefore = std::ranges::count(recorder->paths(), under);
        // Detached, as the other mount tests do: the monitor may be
        // walking the mount just then (it tells the tree again after
        // each mount change), and a plain unmount would find it busy.
        ASSERT_EQ(umount2((root / m).c_str(), MNT_DETACH), 0) << std::strerror(errno);
        EXPECT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
            return std::ranges::count(p, under) > underBefore;
        }));
        makeEmpty(root / m / "back");
        EXPECT_TRUE(recorder->waitForPath(base + m + "/back"));
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

namespace {

// Watches of the inotify instances this process holds.
std::size_t inotifyWatchCount() {
    std::size_t watches = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
        std::FILE* info = std::fopen(("/proc/self/fdinfo/" + entry.path().filename().string()).c_str(), "r");
        if (!info) continue;
        char line[512];
        while (std::fgets(line, sizeof line, info)) watches += std::strncmp(line, "inotify wd:", 11) == 0;
        std::fclose(info);
    }
    return watches;
}

// Closes the inotify instances a forked child holds of its parent's
// monitors, whose watches come and go as the parent's threads end: the
// child's count is then its own monitors' alone.
void closeInheritedInotify() {
    std::vector<int> inherited;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify") {
            inherited.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    for (const int fd : inherited) close(fd);
}

}  // namespace

namespace {

// Whether `first` was told before `then` first was (and `then` at all),
// counting from where `since` was first told (the first path told when
// `since` is empty).
testing::AssertionResult toldBefore(const std::vector<std::string>& paths, const std::string& first,
                                    const std::string& then, const std::string& since = {}) {
    const auto from = since.empty() ? paths.begin() : std::ranges::find(paths, since);
    const auto at = std::find(from, paths.end(), then);
    if (at == paths.end()) return testing::AssertionFailure() << then << " was never told";
    if (std::find(from, at, first) != at) return testing::AssertionSuccess();
    return testing::AssertionFailure() << then << " was told before " << first << ": "
                                       << testing::PrintToString(paths);
}

// A monitor of the current folder `w` whose thread, once it has told what
// came of `running` (a step taken once it runs) and a file "ready", is held
// at the telling of a file "first": what is done until the hold is lifted
// (holdAt({})) queues up behind it, and what the first walk found changed
// is told already.
std::shared_ptr<CurrentDirectoryMonitor> createHeldAtFirst(const std::shared_ptr<Recorder>& recorder,
                                                           const fs::path& w,
                                                           const std::function<void()>& running = {}) {
    const std::string base = w.string() + "/";
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    if (running) running();
    makeEmpty(w / "ready");
    EXPECT_TRUE(recorder->waitForPath(base + "ready"));
    recorder->holdAt({base + "first"});
    makeEmpty(w / "first");
    EXPECT_TRUE(recorder->waitForPath(base + "first"));
    return monitor;
}

// The end of an order test: the monitor, released, was told
// `disconnects` losses; the folder `back` (the test's own) is current
// again.
void releaseAndGoBack(const std::shared_ptr<Recorder>& recorder, const std::shared_ptr<CurrentDirectoryMonitor>& monitor,
                      int disconnects, const fs::path& back) {
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), disconnects);
    fs::current_path(back);
}

// The end of a marker test: the file "victim" in the folder `base` was
// told before the marker `marker` (below it) was, counting from where
// `since` was (see toldBefore); then as releaseAndGoBack.
void expectVictimBeforeMarker(const std::shared_ptr<Recorder>& recorder,
                              const std::shared_ptr<CurrentDirectoryMonitor>& monitor, const std::string& base,
                              const std::string& marker, const std::string& since, int disconnects,
                              const fs::path& back) {
    EXPECT_TRUE(toldBefore(recorder->paths(), base + "victim", base + marker, since.empty() ? since : base + since));
    releaseAndGoBack(recorder, monitor, disconnects, back);
}

// Runs `body(ring)` in a child with the mount table's change told through
// an io_uring (ring true), then as a sandbox that forbids one has it (a
// poll of the table), after `prepare` (false: the child cannot run here).
korvel::test::ProcessResult withRingAndWithout(const std::function<bool()>& prepare,
                                               const std::function<void(bool)>& body) {
    return inChild([&] {
        if (!prepare()) std::_Exit(kCannotHere);
        for (const bool ring : {true, false}) {
            SCOPED_TRACE(ring ? "through an io_uring" : "through a poll");
            if (!ring) {
                ASSERT_TRUE(korvel::test::refuseSystemCall(__NR_io_uring_setup, ENOSYS)) << std::strerror(errno);
            }
            body(ring);
        }
    });
}

// Runs `body(kind)` for each kind of mount (see mountKinds), through an
// io_uring and through a poll (see withRingAndWithout), in a child with a
// mount namespace of its own.
korvel::test::ProcessResult eachMountKindWithRingAndWithout(const std::function<void(const MountKind&)>& body) {
    korvel::test::TempDir staging;
    makeEmpty(staging / "inside");
    return withRingAndWithout(enterMountNamespace, [&](bool) {
        for (const auto& kind : mountKinds(staging.path())) {
            SCOPED_TRACE(kind.label);
            body(kind);
        }
    });
}

}  // namespace

// A change of the mount table has the whole tree told again, and what the
// listing finds changed since the queue was last read is told only once
// the queue has been read through: the queue may still hold changes made
// before it (a file removed is no entry of the listing, and only its event
// tells it). So a listener that takes a file it made for the sign that
// everything made before it was told (a marker) finds nothing still to
// come. Here the monitor thread is held in the listener while a file is
// removed, a mount made in the tree and the marker made, so that it finds
// all three at its next look. With the table's change told through an
// io_uring, and where the system refuses one (a poll of the table).
TEST_F(FolderWatchTest, AMarkerMadeWithAMountChangeIsToldAfterWhatCameBeforeIt) {
    int index = 0;
    const auto r = eachMountKindWithRingAndWithout([&](const MountKind& kind) {
        const fs::path w = root / ("w" + std::to_string(index++));
        fs::create_directories(w / "m");
        makeEmpty(w / "victim");
        fs::current_path(w);
        const std::string base = w.string() + "/";
        auto recorder = std::make_shared<Recorder>();
        auto monitor = createHeldAtFirst(recorder, w);
        fs::remove(w / "victim");
        kind.mountOrSkip(w / "m");
        makeEmpty(w / "marker");
        recorder->holdAt({});
        EXPECT_TRUE(recorder->waitForPath(base + "m/inside"));
        ASSERT_TRUE(recorder->waitForPath(base + "marker"));
        // The first walk may have told the victim, as it was made just before.
        expectVictimBeforeMarker(recorder, monitor, base, "marker", "first", 0, root);
        umount2((w / "m").c_str(), MNT_DETACH);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// What a walk finds in a folder new to the tree (made, moved in, or closed
// to this user until now and opened) may have been made after changes
// whose events are still queued behind the one that brought the walk: it
// is told once the queue has been read through. The monitor thread is held
// in its listener while the folder comes, a file elsewhere is removed and a
// marker is made in the folder, with the removal before the folder's coming
// and after it; the removal must be heard before the marker. As an ordinary
// user, to whom a folder may be closed.
TEST_F(FolderWatchTest, AMarkerInAFolderNewToTheTreeIsToldAfterWhatCameBeforeIt) {
    const fs::path staging = root / "staging";
    fs::create_directory(staging);
    const auto closeN = [](const fs::path& w) { ASSERT_EQ(chmod((w / "n").c_str(), 0), 0); };
    const auto openN = [](const fs::path& w) { ASSERT_EQ(chmod((w / "n").c_str(), 0700), 0); };
    const auto makeN = [](const fs::path& w) { fs::create_directory(w / "n"); };
    const struct {
        const char* label;
        std::function<void(const fs::path&)> before;   // before the monitor runs
        std::function<void(const fs::path&)> running;  // once it runs, before it is held
        std::function<void(const fs::path&)> comes;    // brings the folder "n" to the tree
    } triggers[] = {
        {"a folder made", {}, {}, makeN},
        {"a folder moved in", [&](const fs::path& w) { fs::create_directory(staging / w.filename()); }, {},
         [&](const fs::path& w) { fs::rename(staging / w.filename(), w / "n"); }},
        {"a folder closed when met, opened", [&](const fs::path& w) { makeN(w), closeN(w); }, {}, openN},
        {"a watched folder closed, opened", makeN, closeN, openN},
    };
    const auto r = withRingAndWithout([&] { return becomeOrdinaryUser({root}); }, [&](bool ring) {
        for (const auto& trigger : triggers) {
            for (const bool removalFirst : {true, false}) {
                SCOPED_TRACE(std::string(trigger.label) + (removalFirst ? ", the removal before it" : ", the removal after it"));
                const fs::path w = root / ("w" + std::to_string(ring) + std::to_string(removalFirst) +
                                           std::to_string(&trigger - triggers));
                const std::string base = w.string() + "/";
                fs::create_directory(w);
                makeEmpty(w / "victim");
                if (trigger.before) trigger.before(w);
                fs::current_path(w);
                auto recorder = std::make_shared<Recorder>();
                auto monitor = createHeldAtFirst(recorder, w, [&] {
                    if (trigger.running) trigger.running(w);
                });
                if (removalFirst) fs::remove(w / "victim");
                trigger.comes(w);
                if (!removalFirst) fs::remove(w / "victim");
                makeEmpty(w / "n" / "marker");
                recorder->holdAt({});
                ASSERT_TRUE(recorder->waitForPath(base + "n/marker"));
                // The first walk may have told the victim, as it was made just before.
                expectVictimBeforeMarker(recorder, monitor, base, "n/marker", "first", 0, root);
            }
        }
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// What the first walk finds in a folder changed while it went on is told
// once the watch runs, and only once the queue has been read through: the
// queue holds what changed meanwhile in folders the walk had watched
// already. Here a file of the watched folder is removed, and a marker made
// in a folder the walk has yet to reach, just as the walk opens it.
TEST_F(FolderWatchTest, AMarkerTheFirstWalkFindsChangedIsToldAfterWhatCameBeforeIt) {
    const auto r = withRingAndWithout([] { return true; }, [&](bool ring) {
        const fs::path w = root / ("w" + std::to_string(ring));
        const std::string base = w.string() + "/";
        fs::create_directories(w / "late");
        makeEmpty(w / "victim");
        // The folders older than the walk, however file times are taken: only
        // "late" is found changed while it went on.
        struct stat status {};
        ASSERT_EQ(stat(w.c_str(), &status), 0);
        ASSERT_TRUE(eventually([&] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return now.tv_sec > status.st_ctim.tv_sec ||
                   (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec);
        }));
        stepAtOpen = [&] {
            fs::remove(w / "victim");
            makeEmpty(w / "late" / "marker");
        };
        stepAtOpenOf = "late";
        fs::current_path(w);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        ASSERT_EQ(stepAtOpenOf.load(), nullptr) << "the walk never opened the folder";
        ASSERT_TRUE(recorder->waitForPath(base + "late/marker"));
        expectVictimBeforeMarker(recorder, monitor, base, "late/marker", "", 0, root);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Whether `path` was told after `since` was first told.
bool toldAfter(const std::vector<std::string>& paths, const std::string& path, const std::string& since) {
    return std::find(std::ranges::find(paths, since), paths.end(), path) != paths.end();
}

// A watch that loses part of the tree (here a folder new to it gets no
// watch, inotify's watch limit reached) still tells what its listings
// found, then the loss. What they found may have been made after changes
// the queue still held (a file removed, then a marker made in the new
// folder): the queue is read and told up to what it held, first. Here
// the folder's event comes with a full read, the removal queued behind it.
TEST_F(FolderWatchTest, WhatALostWatchListedIsToldAfterWhatTheQueueHeldBeforeIt) {
    const auto r = withRingAndWithout(
        [] {
            closeInheritedInotify();
            return enterWatchLimit(100000);
        },
        [&](bool ring) {
            const fs::path w = root / ("w" + std::to_string(ring));
            const std::string base = w.string() + "/";
            fs::create_directory(w);
            makeEmpty(w / "victim");
            fs::current_path(w);
            ASSERT_TRUE(eventually([] { return inotifyWatchCount() == 0; })) << "the last monitor's thread never ended";
            ASSERT_TRUE(setWatchLimit(100000));
            auto recorder = std::make_shared<Recorder>();
            auto monitor = createHeldAtFirst(recorder, w);
            ASSERT_TRUE(setWatchLimit(inotifyWatchCount()));  // not one more
            fs::create_directory(w / "n");
            // More than a read takes: each creation's event is 32 bytes.
            for (int i = 0; i < 3000; ++i) makeEmpty(w / ("f" + std::to_string(i)));
            fs::remove(w / "victim");
            makeEmpty(w / "n" / "marker");
            recorder->holdAt({});
            ASSERT_TRUE(recorder->waitFor([](const std::vector<std::string>&, int d) { return d > 0; }));
            expectVictimBeforeMarker(recorder, monitor, base, "n/marker", "first", 1, root);
        });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// What was told below a folder since its attributes were last looked at
// is told again when they may have closed it for a moment, and the
// subfolders closed when met are tried again, at each change of the mount
// table as at a change of attributes. After a mount change, which comes
// with no event, that telling waits for the changes the queue held when
// the change was seen: told at once, a path told before (a marker a
// program makes again and again) would come ahead of a change the queue
// still held from before its making. As an ordinary user with a folder closed to it, in a mount
// namespace of its own.
TEST_F(FolderWatchTest, WhatIsToldAgainAtAMountChangeIsToldAfterWhatCameBeforeIt) {
    const auto r = withRingAndWithout(
        [&] {
            std::vector<fs::path> closed;
            for (const char* w : {"w0", "w1"}) {
                fs::create_directories(root / w / "n");
                fs::create_directory(root / w / "m");
                makeEmpty(root / w / "victim");
                closed.push_back(root / w / "n" / "c");
            }
            // Root's own folder, closed to the ordinary user and to the
            // root of its user namespace alike.
            if (geteuid() == 0) korvel::test::runProcess({"/bin/chown", "-R", std::to_string(kOtherUser), root.string()});
            for (const fs::path& c : closed) {
                fs::create_directory(c);
                fs::permissions(c, fs::perms::none);
            }
            if (!becomeOrdinaryUser({})) return false;
            prctl(PR_SET_DUMPABLE, 1);  // its own /proc files, for the namespace's maps
            if (!enterMountNamespace()) return false;
            if (access(closed.front().c_str(), R_OK) == 0) {
                std::printf("no folder can be closed to the mount namespace's root here\n");
                return false;
            }
            return true;
        },
        [&](bool ring) {
            const fs::path w = root / ("w" + std::to_string(ring));
            const std::string base = w.string() + "/";
            fs::current_path(w);
            auto recorder = std::make_shared<Recorder>();
            // The marker told below "n" since its attributes were looked at.
            auto monitor = createHeldAtFirst(recorder, w, [&] { makeEmpty(w / "n" / "marker"); });
            fs::remove(w / "victim");
            korvel::test::writeFile(w / "n" / "marker", "again");
            if (mount("tmpfs", (w / "m").c_str(), "tmpfs", 0, "size=1m") != 0) {
                std::printf("cannot mount a tmpfs here: %s\n", std::strerror(errno));
                std::_Exit(kCannotHere);
            }
            recorder->holdAt({});
            ASSERT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
                return toldAfter(p, base + "victim", base + "first") && toldAfter(p, base + "n/marker", base + "first");
            }));
            expectVictimBeforeMarker(recorder, monitor, base, "n/marker", "first", 0, root);
            umount2((w / "m").c_str(), MNT_DETACH);
        });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The folder a mount change shows at a name of the tree (a mount made
// there, or the folder an unmount shows again) comes with no event: the
// change came after the queue was last read, but before or after any
// change the queue still holds, and nothing places it among them. So it is
// told, with what lies below it, once the queue has been read through,
// after them, whatever the change times there (a folder bound from
// elsewhere holds old files, and so does the folder an unmount shows): a
// program that mounts a folder and waits to be told of it, or of what it
// holds, finds nothing made before still to come. The monitor thread is
// held in its listener while a file is removed, the mount made or removed
// and a marker made.
TEST_F(FolderWatchTest, TheFolderAMountChangeShowsIsToldAfterWhatCameBeforeIt) {
    int index = 0;
    const auto r = eachMountKindWithRingAndWithout([&](const MountKind& kind) {
        for (const bool mounting : {true, false}) {
            SCOPED_TRACE(mounting ? "mounted" : "unmounted");
            const fs::path w = root / ("w" + std::to_string(index++));
            const std::string base = w.string() + "/";
            fs::create_directories(w / "m");
            makeEmpty(w / "m" / "under");
            makeEmpty(w / "victim");
            if (!mounting) kind.mountOrSkip(w / "m");
            fs::current_path(w);
            auto recorder = std::make_shared<Recorder>();
            auto monitor = createHeldAtFirst(recorder, w);
            fs::remove(w / "victim");
            if (mounting) {
                kind.mountOrSkip(w / "m");
            } else {
                ASSERT_EQ(umount2((w / "m").c_str(), MNT_DETACH), 0) << std::strerror(errno);
            }
            makeEmpty(w / "marker");
            recorder->holdAt({});
            // What the change shows: the mount's file, or the one the
            // unmount shows again.
            const std::string shown = mounting ? "m/inside" : "m/under";
            ASSERT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
                return toldAfter(p, base + shown, base + "first") && toldAfter(p, base + "marker", base + "first");
            }));
            EXPECT_TRUE(toldBefore(recorder->paths(), base + "victim", base + "m", base + "first"));
            EXPECT_TRUE(toldBefore(recorder->paths(), base + "victim", base + shown, base + "first"));
            expectVictimBeforeMarker(recorder, monitor, base, "marker", "first", 0, root);
            if (mounting) umount2((w / "m").c_str(), MNT_DETACH);
        }
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// And what a change of the mount table showed comes before what came after
// it: a program that mounts a folder, makes a file, waits for it to be told
// and then makes a second for a sign that the mount was told finds nothing
// of the mount still to come. Here the mount is made while the monitor
// thread is held in the telling of a file (once the read that brought it
// has returned), and a second file while it is held in the telling of the
// whole tree that follows the mount, at an old file.
TEST_F(FolderWatchTest, WhatAMountChangeShowsIsToldBeforeWhatCameAfterIt) {
    int index = 0;
    const auto r = eachMountKindWithRingAndWithout([&](const MountKind& kind) {
        const fs::path w = root / ("w" + std::to_string(index++));
        const std::string base = w.string() + "/";
        fs::create_directories(w / "m");
        makeEmpty(w / "old");
        // Older than any read of the monitor's, however file times are
        // taken: the telling of the whole tree tells it at once.
        struct stat status {};
        ASSERT_EQ(stat((w / "old").c_str(), &status), 0);
        ASSERT_TRUE(eventually([&] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return now.tv_sec > status.st_ctim.tv_sec ||
                   (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec);
        }));
        fs::current_path(w);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = createHeldAtFirst(recorder, w);
        kind.mountOrSkip(w / "m");
        recorder->holdAt({base + "old"});
        ASSERT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
            return toldAfter(p, base + "old", base + "first");
        }));
        makeEmpty(w / "second");
        recorder->holdAt({});
        ASSERT_TRUE(recorder->waitForPath(base + "second"));
        EXPECT_TRUE(toldBefore(recorder->paths(), base + "m", base + "second", base + "first"));
        EXPECT_TRUE(toldBefore(recorder->paths(), base + "m/inside", base + "second", base + "first"));
        releaseAndGoBack(recorder, monitor, 0, root);
        umount2((w / "m").c_str(), MNT_DETACH);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A folder that came to a name and stayed there has no leaving to come:
// whatever was out of the tree when it came (here a folder moved out of
// it, with its subfolder) is let go, its watches removed, once the queue
// has been read empty a few times, not kept for as long as it stays. In a
// child: the monitors of earlier tests hold watches of their own until
// their threads end.
TEST_F(FolderWatchTest, AFolderThatCameAndStayedKeepsNothingOutOfTheTree) {
    const fs::path w = root / "w", out = root / "out";  // a parent of the test's own
    const std::string base = w.string() + "/";
    fs::create_directories(w / "a" / "c");
    fs::create_directory(out);
    const auto r = inChild([&] {
        fs::current_path(w);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = createHeld(recorder, w);
        const std::size_t before = inotifyWatchCount();  // the tree's, and those above it
        fs::rename(w / "a", out / "X");
        fs::create_directory(w / "n");
        recorder->holdAt({});
        for (const char* file : {"f1", "f2", "f3"}) {
            makeEmpty(w / file);
            ASSERT_TRUE(recorder->waitForPath(base + file));
        }
        // "a" and "a/c" let go, "n" watched.
        EXPECT_TRUE(eventually([&] { return inotifyWatchCount() == before - 1; })) << inotifyWatchCount() << " of " << before;
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Folders and files made while create() walks the tree, in folders the walk
// has not reached yet, are reported once the watch runs.
TEST_F(FolderWatchTest, ChangesMadeWhileTheFirstWalkRunsAreReported) {
    constexpr int kFolders = 1000;
    for (int i = 0; i < kFolders; ++i) fs::create_directories(root / "t" / std::to_string(i));
    const std::string base = root.string() + "/";
    const auto r = inChild([&] {
        std::atomic<bool> created{false};
        std::set<std::string> made;
        // Begins once the walk has put its first watch in place.
        std::thread writer([&] {
            if (!eventually([] { return inotifyWatchCount() > 0; })) return;
            for (int i = kFolders - 1; i >= 0 && !created; --i) {
                const fs::path folder = root / "t" / std::to_string(i) / "n";
                if (mkdir(folder.c_str(), 0700) != 0) continue;
                makeEmpty(folder / "f");
                made.insert({folder.string(), (folder / "f").string()});
            }
        });
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        created = true;
        writer.join();
        std::printf("%zu made during the walk\n", made.size() / 2);
        EXPECT_EQ(missingText(recorder->waitForAll(made)), "none");
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The watched folder's path is asked of the system once for each read of
// the queue, not once for each event: a thousand events read at once cost
// a few readlink calls.
TEST_F(FolderWatchTest, TheWatchedFolderIsLookedUpOncePerReadNotPerEvent) {
    constexpr int kEvents = 1000;
    static_assert(kEvents * kShortEventBytes < kReadBytes);
    const std::string base = root.string() + "/";
    auto recorder = std::make_shared<Recorder>();
    auto monitor = createHeld(recorder, root);
    std::set<std::string> expected;
    for (int i = 0; i < kEvents; ++i) {
        const std::string name = "f" + std::to_string(i);
        makeEmpty(root / name);
        expected.insert(base + name);
    }
    const long before = descriptorLinksRead;
    recorder->holdAt({});
    EXPECT_EQ(missingText(recorder->waitForAll(expected)), "none");
    EXPECT_LT(descriptorLinksRead - before, kEvents / 10);
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
}

// Files made in a folder while another thread renames it to and fro: an
// event can fall between the rename's two halves, while the folder is out
// of the tree; it is told under the name the folder had.
TEST_F(FolderWatchTest, FilesMadeInAFolderBeingRenamedAreAllReported) {
    constexpr int kFiles = 5000;
    const fs::path w = root / "w";  // a parent of the test's own, as above
    fs::create_directories(w / "X");
    fs::current_path(w);
    auto files = std::make_shared<NumberedFiles>("", "g", kFiles);
    auto monitor = CurrentDirectoryMonitor::create(files);
    const int folder = open((w / "X").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // About one rename for each file made, so that the monitor keeps up with
    // the queue and a loss cannot hide behind an overflow.
    std::atomic<int> made{0};
    std::thread renamer([&] {
        bool atX = true;
        for (int renames = 0; made < kFiles;) {
            if (renames >= made) {
                std::this_thread::yield();
                continue;
            }
            if (rename((w / (atX ? "X" : "Y")).c_str(), (w / (atX ? "Y" : "X")).c_str()) == 0) atX = !atX;
            ++renames;
        }
    });
    for (int i = 0; i < kFiles; ++i) {
        const int file = openat(folder, ("g" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (file >= 0) close(file);
        ++made;
    }
    renamer.join();
    close(folder);
    const std::size_t missing = files->waitForAllOrLoss();
    if (files->disconnects() == 0) {
        EXPECT_EQ(missing, 0u) << "of " << kFiles << " files, with no disconnection";
    }
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_LE(files->disconnects(), 1);
    fs::current_path(root);
}

// A walk runs ahead of the queue: the walk of a new folder finds, under
// the new folder's name, a folder already watched, and takes it there; the
// renames still queued then must not move the wrong folder. Neither folder
// may be lost, in the order of a plain rename or of an exchange.
TEST_F(FolderWatchTest, FoldersWhoseQueuedRenamesAWalkOvertookKeepTheirWatches) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> act;
        std::vector<std::pair<const char*, const char*>> writes;  // folder to write in, path reported
    } cases[] = {
        {"made, renamed away, and its name taken",
         [](const fs::path& w) {
             fs::create_directory(w / "b");
             fs::rename(w / "b", w / "c");
             fs::rename(w / "a", w / "b");
         },
         {{"c", "c/new"}, {"b", "b/new"}}},
        {"made, then exchanged with a watched one",
         [](const fs::path& w) {
             fs::create_directory(w / "b");
             ASSERT_EQ(renameat2(AT_FDCWD, (w / "a").c_str(), AT_FDCWD, (w / "b").c_str(), RENAME_EXCHANGE), 0)
                 << std::strerror(errno);
         },
         {{"a", "a/new"}, {"b", "b/new"}}},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        const fs::path w = root / ("w" + std::to_string(k));  // a parent of the test's own
        const std::string base = w.string() + "/";
        fs::create_directories(w / "a");
        fs::current_path(w);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = createHeld(recorder, w, true);
        cases[k].act(w);
        recorder->holdAt({});
        // Once the monitor has read all of that, as the file's report shows.
        makeEmpty(w / "hold" / "read");
        ASSERT_TRUE(recorder->waitForPath(base + "hold/read"));
        std::set<std::string> expected;
        for (const auto& [folder, reported] : cases[k].writes) {
            makeEmpty(w / folder / "new");
            expected.insert(base + reported);
        }
        EXPECT_EQ(missingText(recorder->waitForAll(expected)), "none");
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
        fs::current_path(root);
    }
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// A walk runs ahead of the queue: it finds a folder in the place of one
// renamed away whose events are still queued. The folder set aside keeps
// its watch: what happened in it before its rename is told, under the name
// it had, and its rename, when read, takes it to its new place, not the
// folder that took its name, with a folder made in it meanwhile watched.
TEST_F(FolderWatchTest, FolderWhoseNameAWalkFoundTakenKeepsItsQueuedEvents) {
    const fs::path w = root / "w";  // a parent of the test's own, as above
    const std::string base = w.string() + "/";
    fs::create_directories(w / "P" / "X");
    fs::current_path(w);
    auto recorder = std::make_shared<Recorder>();
    // The monitor stands at the new folder "hold", watched, before listing it.
    auto monitor = createHeld(recorder, w, true);
    makeEmpty(w / "P" / "X" / "f1");
    fs::create_directory(w / "P" / "X" / "sub");
    fs::rename(w / "P" / "X", w / "Z");
    fs::create_directory(w / "P" / "X");
    fs::rename(w / "P", w / "hold" / "P");
    recorder->holdAt({});
    EXPECT_TRUE(recorder->waitFor([](const std::vector<std::string>& p, int) {
        return std::ranges::any_of(p, [](const std::string& path) { return path.ends_with("/X/f1"); });
    })) << testing::PrintToString(recorder->paths());
    makeEmpty(w / "hold" / "read");
    ASSERT_TRUE(recorder->waitForPath(base + "hold/read"));
    makeEmpty(w / "Z" / "later");
    makeEmpty(w / "Z" / "sub" / "later");
    makeEmpty(w / "hold" / "P" / "X" / "later");
    EXPECT_EQ(missingText(recorder->waitForAll({base + "Z", base + "Z/later", base + "Z/sub/later", base + "hold/P/X/later"})),
              "none");
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    fs::current_path(root);
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// The listener stands still while five renames are made (a folder moved in,
// exchanged with one in the tree, a folder made in it, that one exchanged
// with what now holds the first one's old name, the folder moved on): the
// halves of the exchanges name places whose folders have changed since.
// The tree ends as the disk has it, with no folder below itself: changes
// after it are told under their paths, and the watch stays quiet and
// releases. In a child with limits, which only end a loop.
TEST_F(FolderWatchTest, AnExchangeChainEndsWithTheTreeTheDiskHas) {
    const fs::path w = root / "w", out = root / "out";  // a parent of the test's own
    const std::string base = w.string() + "/";
    fs::create_directories(w / "P" / "X");
    fs::create_directories(out / "Y");
    makeEmpty(w / "P" / "X" / "x");
    makeEmpty(out / "Y" / "y");
    const auto exchange = [](const fs::path& a, const fs::path& b) {
        ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
    };
    const auto r = inChild([&] {
        if (!kSanitized) {
            const rlimit space{1u << 30, 1u << 30};
            ASSERT_EQ(setrlimit(RLIMIT_AS, &space), 0);
        }
        fs::current_path(w);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = createHeld(recorder, w);
        fs::rename(out / "Y", w / "D");
        exchange(w / "P" / "X", w / "D");
        fs::create_directory(w / "D" / "Z");
        exchange(w / "P" / "X", w / "D" / "Z");
        fs::rename(w / "D", w / "E");
        recorder->holdAt({});
        makeEmpty(w / "read");
        ASSERT_TRUE(recorder->waitForPath(base + "read"));
        // The disk: E is the first X, Z in it the folder moved in, P/X the
        // one made in D.
        ASSERT_TRUE(fs::exists(w / "E" / "x") && fs::exists(w / "E" / "Z" / "y") && fs::is_empty(w / "P" / "X"));
        for (const char* later : {"E/later", "E/Z/later", "P/X/later"}) makeEmpty(w / later);
        EXPECT_EQ(missingText(recorder->waitForAll({base + "E/later", base + "E/Z/later", base + "P/X/later"})), "none");
        for (const std::string& p : recorder->paths()) EXPECT_EQ(p.find("/later/"), std::string::npos) << p;
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
        EXPECT_EQ(recorder->disconnects(), 0);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A listener that lists a folder when it is told of it (as a file browser
// does) sees what the folder held then; whatever leaves the folder after
// that is told, since the folder is watched before it is told. Here the
// file the listener saw is removed while the listener still stands at the
// folder's report.
TEST_F(FolderWatchTest, ANewFolderIsWatchedBeforeItIsTold) {
    const std::string base = root.string() + "/";
    korvel::test::TempDir staging;
    const struct {
        const char* name;
        bool movedIn;  // else made here, its file made right after it
    } ways[] = {{"moved-in", true}, {"made-here", false}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string name = way.name;
        auto recorder = std::make_shared<Recorder>();
        recorder->holdAt({base + name});
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        if (way.movedIn) {
            fs::create_directory(staging / name);
            makeEmpty(staging / name / "f");
            fs::rename(staging / name, root / name);
        } else {
            fs::create_directory(root / name);
            makeEmpty(root / name / "f");
        }
        ASSERT_TRUE(recorder->waitForPath(base + name));
        // Listed as the listener would list it, then the file goes.
        ASSERT_TRUE(fs::exists(root / name / "f"));
        fs::remove(root / name / "f");
        recorder->holdAt({});
        makeEmpty(root / (name + "-marker"));
        ASSERT_TRUE(recorder->waitForPath(base + name + "-marker"));
        const auto paths = recorder->paths();
        const auto told = std::ranges::find(paths, base + name);
        EXPECT_NE(std::find(told, paths.end(), base + name + "/f"), paths.end())
            << "the removal was not told: " << testing::PrintToString(paths);
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
    }
}

// A folder moved out of the tree and back under the same name: a listener
// told of the name while the folder was away dropped what it showed below
// it, so everything in it is told again once it is back.
TEST_F(FolderWatchTest, AFolderMovedOutAndBackIsToldWholeAgain) {
    const fs::path w = root / "w", out = root / "out";  // a parent of the test's own
    const std::string base = w.string() + "/";
    fs::create_directories(w);
    fs::create_directories(out / "X" / "s");
    makeEmpty(out / "X" / "s" / "f");
    fs::current_path(w);
    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    fs::rename(out / "X", w / "X");
    ASSERT_TRUE(recorder->waitForPath(base + "X/s/f"));
    // X was told as it came in: the monitor stands at the move out's
    // telling once X has been told once more.
    const auto toldX = [&](const std::vector<std::string>& p) { return std::ranges::count(p, base + "X"); };
    const auto toldBefore = toldX(recorder->paths());
    recorder->holdAt({base + "X"});
    fs::rename(w / "X", out / "X");
    ASSERT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) { return toldX(p) > toldBefore; }));
    // The listener looks now: X is gone, and all it showed below it.
    ASSERT_FALSE(fs::exists(w / "X"));
    const std::size_t seen = recorder->paths().size();
    fs::rename(out / "X", w / "X");
    recorder->holdAt({});
    makeEmpty(w / "marker");
    ASSERT_TRUE(recorder->waitForPath(base + "marker"));
    // What the walk of X found changed since the queue was last read
    // through (made within a tick of the coarse clock of that read) waits
    // for the queue to be read through, and may come after the marker.
    recorder->waitFor([&](const std::vector<std::string>& p, int) {
        return std::ranges::count(p, base + "X/s/f") >= 2 && std::ranges::count(p, base + "X/s") >= 2;
    });
    const auto paths = recorder->paths();
    const std::vector<std::string> after(paths.begin() + static_cast<std::ptrdiff_t>(seen), paths.end());
    EXPECT_THAT(after, testing::IsSupersetOf({base + "X", base + "X/s", base + "X/s/f"})) << testing::PrintToString(paths);
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    fs::current_path(root);
}

// Bind mounts inside the tree show one folder in two places: each place is
// watched, and an unmount leaves the other as it was. An rbind copies the
// mounts inside the folder bound; unmounting one of those copies shows the
// folder it covered, which is watched then.
TEST_F(FolderWatchTest, BindMountsAndTheirUnmountsLeaveEveryFolderWatched) {
    const std::string base = root.string() + "/";
    const auto r = inChild([&] {
        if (!enterMountNamespace()) std::_Exit(kCannotHere);
        const auto bind = [](const fs::path& from, const fs::path& to, unsigned long flags) {
            if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | flags, nullptr) != 0) {
                std::printf("cannot bind %s here: %s\n", from.c_str(), std::strerror(errno));
                std::_Exit(kCannotHere);
            }
        };
        {
            SCOPED_TRACE("a folder bound and unbound");
            fs::create_directories(root / "src");
            fs::create_directories(root / "mnt");
            makeEmpty(root / "src" / "a");
            auto recorder = std::make_shared<Recorder>();
            auto monitor = CurrentDirectoryMonitor::create(recorder);
            bind(root / "src", root / "mnt", 0);
            EXPECT_TRUE(recorder->waitForPath(base + "mnt/a"));
            makeEmpty(root / "src" / "both");
            EXPECT_EQ(missingText(recorder->waitForAll({base + "src/both", base + "mnt/both"})), "none");
            // Detached at once: the monitor may still be listing there.
            ASSERT_EQ(umount2((root / "mnt").c_str(), MNT_DETACH), 0) << std::strerror(errno);
            makeEmpty(root / "src" / "later");
            EXPECT_TRUE(recorder->waitForPath(base + "src/later"));
            // The folder the mount covered is watched again.
            EXPECT_TRUE(recorder->waitForPath(base + "mnt"));
            makeEmpty(root / "mnt" / "back");
            EXPECT_TRUE(recorder->waitForPath(base + "mnt/back"));
            CurrentDirectoryMonitor::release(monitor);
            EXPECT_EQ(recorder->disconnects(), 0);
        }
        {
            SCOPED_TRACE("an rbind holding a tmpfs, the inner copy unmounted");
            fs::create_directories(root / "A" / "t");
            fs::create_directories(root / "B");
            makeEmpty(root / "A" / "t" / "under");
            ASSERT_EQ(mount("tmpfs", (root / "A" / "t").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
            makeEmpty(root / "A" / "t" / "inside");
            auto recorder = std::make_shared<Recorder>();
            auto monitor = CurrentDirectoryMonitor::create(recorder);
            bind(root / "A", root / "B", MS_REC);
            EXPECT_TRUE(recorder->waitForPath(base + "B/t/inside"));
            const auto underBefore = std::ranges::count(recorder->paths(), base + "B/t/under");
            ASSERT_EQ(umount2((root / "B" / "t").c_str(), MNT_DETACH), 0) << std::strerror(errno);
            EXPECT_TRUE(recorder->waitFor([&](const std::vector<std::string>& p, int) {
                return std::ranges::count(p, base + "B/t/under") > underBefore;
            }));
            makeEmpty(root / "B" / "t" / "revealed");
            makeEmpty(root / "A" / "t" / "still");
            EXPECT_EQ(missingText(recorder->waitForAll({base + "B/t/revealed", base + "A/t/still"})), "none");
            CurrentDirectoryMonitor::release(monitor);
            EXPECT_EQ(recorder->disconnects(), 0);
            umount2((root / "B").c_str(), MNT_DETACH);
            umount2((root / "A" / "t").c_str(), MNT_DETACH);
        }
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A mount that the monitor walks through and that is gone before it next
// reads the mount table (the table then looks as it did before) leaves no
// folder watched in its place: the folder it covered is listed, watched and
// told, with what was made there meanwhile.
TEST_F(FolderWatchTest, AMountWalkedAndRemovedBetweenTwoReadsOfTheTableIsCorrected) {
    const std::string base = root.string() + "/";
    const auto r = eachMountKindInChild([&](const MountKind& kind, int index) {
        const std::string m = "m" + std::to_string(index);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = createHeld(recorder, root);
        // Made, with a file, then covered while the monitor is held: it
        // walks the mount when it reads the folder's arrival.
        fs::create_directory(root / m);
        makeEmpty(root / m / "under");
        kind.mountOrSkip(root / m);
        recorder->holdAt({base + m + "/inside"});
        ASSERT_TRUE(recorder->waitForPath(base + m + "/inside"));
        ASSERT_EQ(umount2((root / m).c_str(), MNT_DETACH), 0) << std::strerror(errno);
        makeEmpty(root / m / "later");
        fs::create_directory(root / m / "sub");
        makeEmpty(root / m / "sub" / "x");
        recorder->holdAt({});
        EXPECT_EQ(missingText(recorder->waitForAll({base + m + "/under", base + m + "/later", base + m + "/sub",
                                                    base + m + "/sub/x"})),
                  "none");
        makeEmpty(root / m / "sub" / "after");
        EXPECT_TRUE(recorder->waitForPath(base + m + "/sub/after"));
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
        fs::remove(root / "hold");
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

namespace {

// Returns once the coarse clock, which file times are taken from, has
// passed the change time of `path`.
void afterTheCoarseTickOf(const fs::path& path) {
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0) << std::strerror(errno);
    for (timespec now{}; clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0;) {
        if (now.tv_sec > status.st_ctim.tv_sec ||
            (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec)) {
            return;
        }
        std::this_thread::yield();
    }
}

}  // namespace

// A file told while a mount, made and removed before the monitor next reads
// the mount table, covered its folder: a listener that looked then found
// nothing there. The table tells only that it changed, so after the unmount
// the file is told again, and before a file made after the monitor read the
// queue whose news came with that change (its event still to come): a
// listener that takes a file it made for the sign that everything before
// it was told (a file browser's test, a sync tool's marker) finds nothing
// still to come.
TEST_F(FolderWatchTest, AFileToldWhileAPassingMountCoveredItsFolderIsToldAgainBeforeLaterFiles) {
    const std::string base = root.string() + "/";
    const auto r = eachMountKindInChild([&](const MountKind& kind, int index) {
        const std::string n = std::to_string(index);
        const std::string x = "x" + n, told = base + x + "/f";
        const std::string first = base + "first" + n, second = base + "second" + n;
        fs::create_directory(root / x);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        recorder->holdAt({told});
        makeEmpty(root / x / "f");
        ASSERT_TRUE(recorder->waitForPath(told));
        // The listener, still in the call that told it, looks through a
        // mount that is gone again before the monitor next reads the table.
        kind.mountOrSkip(root / x);
        EXPECT_FALSE(fs::exists(told));
        ASSERT_EQ(umount2((root / x).c_str(), MNT_DETACH), 0) << std::strerror(errno);
        makeEmpty(root / ("first" + n));
        // The monitor reads the change of the table with "first"; what
        // is made while it tells that is an event still to come.
        recorder->holdAt({first});
        ASSERT_TRUE(recorder->waitForPath(first));
        // File times are the coarse clock's: the second file is made on
        // a later tick than the first, as a change made after another
        // in a real storm mostly is (two on one tick come in either
        // order).
        afterTheCoarseTickOf(root / ("first" + n));
        makeEmpty(root / ("second" + n));
        recorder->holdAt({});
        ASSERT_TRUE(recorder->waitFor([&](const std::vector<std::string>& paths, int) {
            return std::count(paths.begin(), paths.end(), second) >= 1 && std::count(paths.begin(), paths.end(), told) >= 2;
        }));
        const auto paths = recorder->paths();
        const auto secondAt = std::find(paths.begin(), paths.end(), second);
        const auto toldAgainAt = std::find(std::find(paths.begin(), paths.end(), told) + 1, paths.end(), told);
        EXPECT_LT(toldAgainAt - paths.begin(), secondAt - paths.begin()) << "told again after the later file";
        CurrentDirectoryMonitor::release(monitor);
        EXPECT_EQ(recorder->disconnects(), 0);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The watched folder's parent bound inside the tree shows as a folder there
// whose watch is the one the parent has for the watched folder's removal:
// its changes are told there all the same, and the removal still ends the
// watch.
TEST_F(FolderWatchTest, TheParentBoundInsideTheTreeIsWatchedThere) {
    const fs::path w = root / "p" / "w";
    const std::string base = w.string() + "/";
    fs::create_directories(w / "b");
    const auto r = inChild([&] {
        if (!enterMountNamespace()) std::_Exit(kCannotHere);
        if (mount((root / "p").c_str(), (w / "b").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::printf("no bind mount here: %s\n", std::strerror(errno));
            std::_Exit(kCannotHere);
        }
        fs::current_path(w);
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        ASSERT_EQ(recorder->disconnects(), 0);
        makeEmpty(root / "p" / "x");
        fs::create_directory(root / "p" / "sub");
        makeEmpty(root / "p" / "sub" / "y");
        EXPECT_EQ(missingText(recorder->waitForAll({base + "b/x", base + "b/sub", base + "b/sub/y"})), "none");
        umount2((w / "b").c_str(), MNT_DETACH);
        fs::current_path(root);
        fs::remove_all(w);
        EXPECT_TRUE(recorder->waitFor([](const std::vector<std::string>&, int d) { return d > 0; }));
        EXPECT_EQ(recorder->disconnects(), 1);
    });
    if (r.exitCode == kCannotHere) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

namespace {

// Counts the calls that begin once it has been told its monitor was
// released.
class LateCalls final : public DirectoryListener {
public:
    void contentsChanged(const std::string&) override { count(); }
    void disconnected() override { count(); }
    void released() { released_ = true; }
    int late() const { return late_; }

private:
    void count() {
        if (released_) ++late_;
    }
    std::atomic<bool> released_{false};
    std::atomic<int> late_{0};
};

}  // namespace

// A monitor released while the monitor thread is inside another monitor's
// listener with a change both were to be told: no call of the released
// monitor's listener begins after release returns.
TEST_F(FolderWatchTest, NoListenerCallBeginsAfterItsReleaseReturns) {
    const std::string base = root.string() + "/";
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<LateCalls>();
    first->holdAt({base + "hold"});
    auto m1 = CurrentDirectoryMonitor::create(first);
    auto m2 = CurrentDirectoryMonitor::create(second);
    makeEmpty(root / "hold");
    ASSERT_TRUE(first->waitForPath(base + "hold"));
    CurrentDirectoryMonitor::release(m2);
    second->released();
    first->holdAt({});
    makeEmpty(root / "marker");
    ASSERT_TRUE(first->waitForPath(base + "marker"));
    EXPECT_EQ(second->late(), 0);
    CurrentDirectoryMonitor::release(m1);
    EXPECT_EQ(first->disconnects(), 0);
}

// The last release, from a thread that a listener waits for (a window's
// thread holding a lock the listener needs): it returns without waiting for
// the monitor thread, which ends by itself once the listener can go on. In
// a child with a limit, which only ends a deadlock.
TEST_F(FolderWatchTest, TheLastReleaseFromAThreadAListenerWaitsForReturns) {
    const std::string base = root.string() + "/";
    const auto r = inChild([&] {
        struct Waiting final : DirectoryListener {
            void contentsChanged(const std::string& path) override {
                if (!path.ends_with("/hold")) return;
                entered = true;
                std::lock_guard wait(gate);
            }
            void disconnected() override {}
            std::mutex gate;
            std::atomic<bool> entered{false};
        };
        auto waiting = std::make_shared<Waiting>();
        std::unique_lock held(waiting->gate);
        auto monitor = CurrentDirectoryMonitor::create(waiting);
        makeEmpty(root / "hold");
        ASSERT_TRUE(eventually([&] { return waiting->entered.load(); }));
        CurrentDirectoryMonitor::release(monitor);
        held.unlock();
        EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Workers make random changes at once (files made and appended to, folders
// made, renamed within the tree, out of it and into it, exchanged with
// folders and files, removed whole, moved out and back); a listener keeps
// a file browser's view. Once the monitor has read everything, the view is
// the disk's tree. A few seeds; bench/folderwatch_bench_storm runs many.
TEST_F(FolderWatchTest, AFileBrowsersViewFollowsAStormOfChanges) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        korvel::test::TempDir top;
        const auto outcome = folderstorm::storm(top.path().string(), seed, 4, 500, korvel::test::hangLimit());
        EXPECT_TRUE(outcome.settled);
        EXPECT_FALSE(outcome.lost);
        EXPECT_EQ(outcome.missing, 0u) << outcome.example;
        EXPECT_EQ(outcome.stale, 0u) << outcome.example;
        std::printf("seed %u: %zu changes told\n", seed, outcome.told);
    }
    EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// A tree removed, deepest folders first, costs the monitor no look at the
// disk for each folder: each removal is seen on the folder's own watch, and
// the name it leaves is known empty. (Looking at each from the top would
// open half a million folders for this chain of a thousand.)
TEST_F(FolderWatchTest, ATreeRemovedCostsNoLookPerFolder) {
    constexpr int kFolders = 1000;
    korvel::test::TempDir staging;
    const std::string base = root.string() + "/";
    ASSERT_TRUE(makeDeepChain(staging.path(), "deep", kFolders));
    auto counter = std::make_shared<ChainCounter>(base, kFolders);
    auto monitor = CurrentDirectoryMonitor::create(counter);
    fs::rename(staging / "deep", root / "deep");
    ASSERT_EQ(counter->waitForAll(), -1);
    auto recorder = std::make_shared<Recorder>();
    auto second = CurrentDirectoryMonitor::create(recorder);
    const long before = foldersOpened;
    removeTree(root / "deep");
    makeEmpty(root / "marker");
    ASSERT_TRUE(recorder->waitForPath(base + "marker"));
    EXPECT_LT(foldersOpened - before, kFolders);
    CurrentDirectoryMonitor::release(second);
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(counter->disconnects(), 0);
}

namespace {

// `n` folder names of 216 bytes that std::hash<std::string> maps to one
// value. The C++ library hashes 8-byte blocks from a fixed seed, each block
// through a mix that can be undone: after a shared start of 25 blocks, any
// next block has a last block that brings the state to one chosen value
// (names holding a byte 0 or '/' are passed over).
std::vector<std::string> namesOfOneHash(std::size_t n) {
    constexpr std::uint64_t kSeed = 0xc70f6907u;
    constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793u} << 32) + 0x5bd1e995u;
    std::uint64_t inverse = kMul;  // Newton's steps: each doubles the correct low bits
    for (int k = 0; k < 6; ++k) inverse *= 2 - kMul * inverse;
    const auto shiftMix = [](std::uint64_t v) { return v ^ (v >> 47); };
    const auto mix = [&](std::uint64_t block) { return shiftMix(block * kMul) * kMul; };
    const auto unmix = [&](std::uint64_t data) { return shiftMix(data * inverse) * inverse; };
    const std::string start(200, 'n');
    std::uint64_t state = kSeed ^ ((start.size() + 16) * kMul);
    for (std::size_t at = 0; at < start.size(); at += 8) {
        std::uint64_t block = 0;
        std::memcpy(&block, start.data() + at, 8);
        state = (state ^ mix(block)) * kMul;
    }
    constexpr std::uint64_t kChosen = 0x0123456789abcdefu;
    std::vector<std::string> names;
    for (std::uint64_t k = 0; names.size() < n; ++k) {
        char first[9] = {};
        std::snprintf(first, sizeof first, "%08llx", static_cast<unsigned long long>(k));
        std::uint64_t block = 0;
        std::memcpy(&block, first, 8);
        const std::uint64_t last = unmix(((state ^ mix(block)) * kMul) ^ kChosen);
        char lastBytes[8];
        std::memcpy(lastBytes, &last, 8);
        if (std::memchr(lastBytes, 0, 8) || std::memchr(lastBytes, '/', 8)) continue;
        names.push_back(start + std::string(first, 8) + std::string(lastBytes, 8));
    }
    return names;
}

}  // namespace

// A folder brought in with thousands of subfolders named to share one hash
// value is walked and watched with comparisons of names near linear in its
// subfolders: the tree keeps a folder's subfolders in order, not in a hash
// table where such names all fall into one bucket and each lookup compares
// a name with all the others.
TEST_F(FolderWatchTest, SubfoldersNamedToShareAHashAreWatchedInLinearTime) {
    constexpr std::size_t kFolders = 500;
    const std::vector<std::string> names = namesOfOneHash(8 * kFolders);
    const std::size_t hash = std::hash<std::string>{}(names.front());
    ASSERT_TRUE(std::ranges::all_of(names, [&](const std::string& n) { return std::hash<std::string>{}(n) == hash; }));
    const std::string base = root.string() + "/";
    korvel::test::TempDir staging;
    // The comparisons of bytes from the rename until every folder is
    // entered (its file reported).
    const auto walk = [&](std::size_t n) {
        const std::string top = "wide" + std::to_string(n);
        std::set<std::string> expected;
        fs::create_directory(staging / top);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(mkdir((staging.path() / top / names[k]).c_str(), 0700), 0);
            touch(staging / top / names[k] / "f");
            expected.insert({base + top + "/" + names[k], base + top + "/" + names[k] + "/f"});
        }
        auto recorder = std::make_shared<Recorder>();
        auto monitor = CurrentDirectoryMonitor::create(recorder);
        memcmpCalls = 0;
        countingComparisons = true;
        fs::rename(staging / top, root / top);
        EXPECT_EQ(missingText(recorder->waitForAll(std::move(expected))), "none");
        countingComparisons = false;
        CurrentDirectoryMonitor::release(monitor);
        fs::remove_all(root / top);
        return long(memcmpCalls);
    };
    const long small = walk(kFolders), large = walk(8 * kFolders);
    ASSERT_GT(small, long(kFolders)) << "no comparison was counted";
    const double growth = double(large) / double(small);
    EXPECT_LT(growth, 16) << "eight times the subfolders took " << growth << " times the comparisons (" << small
                          << ", " << large << ")";
}
