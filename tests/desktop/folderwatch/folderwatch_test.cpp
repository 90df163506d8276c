// The current-folder monitor on real folders: changes made by the test
// arrive as full UTF-8 paths on the monitor thread.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "folderwatch.h"
#include "pathsvc.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;

namespace {

std::size_t entriesOf(const char* folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}
std::size_t threadCount() { return entriesOf("/proc/self/task"); }
std::size_t descriptorCount() { return entriesOf("/proc/self/fd"); }

// Set in the child that runs a test again on one core.
constexpr const char* kOneCoreVariable = "KORVEL_TEST_ONE_CORE";

bool pinToOneCore() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
    return false;
}

class Recorder : public DirectoryListener {
public:
    void contentsChanged(const std::string& path) override {
        std::unique_lock lock(mutex_);
        paths_.push_back(path);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
    }
    void disconnected() override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        changed_.notify_all();
    }
    // Waits (10 s at most) until the predicate holds over the paths seen.
    template <typename P>
    bool waitFor(P predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return predicate(paths_, disconnects_); });
    }
    bool waitForPath(const std::string& path) {
        return waitFor([&](const std::vector<std::string>& p, int) { return std::find(p.begin(), p.end(), path) != p.end(); });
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

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> paths_;
    int disconnects_ = 0;
    bool held_ = false;
};

template <typename P>
bool eventually(P predicate) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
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
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(descriptorCount(), descriptorsBefore);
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
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(first->disconnects() + second->disconnects(), 0);

    // A new monitor watches the folder that is current then.
    fs::create_directory(root / "elsewhere");
    fs::current_path(root / "elsewhere");
    auto third = std::make_shared<Recorder>();
    auto m3 = CurrentDirectoryMonitor::create(third);
    touch(root / "elsewhere" / "new");
    EXPECT_TRUE(third->waitForPath((root / "elsewhere" / "new").string()));
    CurrentDirectoryMonitor::release(m3);
    EXPECT_EQ(descriptorCount(), descriptorsBefore);
}

TEST_F(FolderWatchTest, WatchFollowsTheCurrentFolderEvent) {
    fs::create_directory(root / "a");
    fs::create_directory(root / "b");
    ASSERT_TRUE(pathevents::changeCurrentFolder((root / "a").string()));  // idle: nothing starts
    EXPECT_EQ(threadCount(), threadsBefore);

    auto recorder = std::make_shared<Recorder>();
    auto monitor = CurrentDirectoryMonitor::create(recorder);
    ASSERT_TRUE(pathevents::changeCurrentFolder((root / "b").string()));
    EXPECT_EQ(threadCount(), threadsBefore + 1);
    touch(root / "a" / "old");
    touch(root / "b" / "new");
    ASSERT_TRUE(recorder->waitForPath((root / "b" / "new").string()));
    EXPECT_THAT(recorder->paths(), testing::Not(Contains((root / "a" / "old").string())));
    CurrentDirectoryMonitor::release(monitor);
    EXPECT_EQ(recorder->disconnects(), 0);
    EXPECT_EQ(descriptorCount(), descriptorsBefore);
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
    EXPECT_EQ(threadCount(), threadsBefore);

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
    EXPECT_EQ(descriptorCount(), descriptorsBefore);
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
    EXPECT_EQ(descriptorCount(), descriptorsBefore);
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
    EXPECT_EQ(descriptorCount(), descriptorsBefore);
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
    EXPECT_EQ(descriptorCount(), descriptorsBefore);
}
