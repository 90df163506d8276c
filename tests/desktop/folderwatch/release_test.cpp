// What a release of a monitor promises while the monitor thread is telling
// changes: a release never waits for the monitor thread, so the one call it
// was already making to that monitor's listener may still begin after
// release returned, and nothing after that call.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "folderwatch.h"
#include "test_support.h"
#include "this_process.h"

namespace fs = std::filesystem;
using folderwatchtest::pinToOneCore;
using folderwatchtest::threadCount;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for a condition another thread brings about; the limit only ends a
// hang.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = korvel::test::hangLimit()) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// The listener registered first and kept: the fan-out tells it each change
// before it tells any monitor made later. Its count of calls begun orders
// every other call against the changes.
class Kept final : public DirectoryListener {
public:
    void contentsChanged(const std::string& path) override {
        calls.fetch_add(1);
        if (path.ends_with("/marker")) sawMarker.store(true);
    }
    void disconnected() override { calls.fetch_add(1); }
    std::atomic<long> calls{0};
    std::atomic<bool> sawMarker{false};
};

// The listener of one round's monitor. A call that begins once the round
// has noted its release is late; the first late call notes how many calls
// the kept listener had begun by then.
class Round final : public DirectoryListener {
public:
    explicit Round(const Kept& kept) : kept_(kept) {}
    void contentsChanged(const std::string&) override { call(); }
    void disconnected() override { call(); }

    // Until the first call.
    bool waitTold() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, korvel::test::hangLimit(), [&] { return told_; });
    }

    std::atomic<bool> released{false};
    long keptAfterRelease = 0;  // the kept calls begun, read once released was set
    std::atomic<int> late{0};
    std::atomic<long> keptAtLate{0};

private:
    void call() {
        if (!released.load()) {
            if (toldOnce_.exchange(true)) return;
            std::lock_guard lock(mutex_);
            told_ = true;
            changed_.notify_all();
            return;
        }
        if (late.fetch_add(1) == 0) keptAtLate.store(kept_.calls.load());
    }
    const Kept& kept_;
    std::atomic<bool> toldOnce_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool told_ = false;
};

struct Tally {
    int rounds = 0, late = 0, twice = 0, outOfOrder = 0;
};

// `rounds` monitors, each made while a writer keeps changing the folder,
// released once its listener has been told something (so that the monitor
// thread is telling it changes then) and a random few microseconds more,
// and judged once the monitor thread has told the kept listener a marker
// made after the last round. The pause is no wait for anything: the timer
// that ends it wakes the releasing thread, which on a shared core then
// takes the processor from the monitor thread wherever it is, so the
// release falls on every point of its work in turn, between its look at a
// subscription and the call too.
Tally releaseRounds(const fs::path& watched, int rounds) {
    auto kept = std::make_shared<Kept>();
    auto keptMonitor = CurrentDirectoryMonitor::create(kept);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string file = (watched / "churn").string();
        while (!stop.load()) {
            korvel::test::writeFile(file, "x");
            unlink(file.c_str());
        }
    });
    std::vector<std::shared_ptr<Round>> made;
    made.reserve(static_cast<std::size_t>(rounds));
    std::minstd_rand random(7);
    std::uniform_int_distribution<int> pause(0, 100);
    bool told = true;
    for (int i = 0; i < rounds && told; ++i) {
        auto round = std::make_shared<Round>(*kept);
        auto monitor = CurrentDirectoryMonitor::create(round);
        told = round->waitTold();
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        CurrentDirectoryMonitor::release(monitor);
        round->released.store(true);
        round->keptAfterRelease = kept->calls.load();
        made.push_back(round);
    }
    stop.store(true);
    writer.join();
    EXPECT_TRUE(told) << "a round's listener was told nothing";
    korvel::test::writeFile(watched / "marker", "x");
    EXPECT_TRUE(eventually([&] { return kept->sawMarker.load(); }));
    CurrentDirectoryMonitor::release(keptMonitor);
    Tally tally;
    for (const auto& round : made) {
        ++tally.rounds;
        const int late = round->late.load();
        tally.late += late;
        if (late > 1) ++tally.twice;
        if (late > 0 && round->keptAtLate.load() > round->keptAfterRelease) ++tally.outOfOrder;
    }
    return tally;
}

// A listener that holds the monitor thread in one call, the first of a
// change to a file of the name it is given or, if asked, the end of that
// change's run, until the test lets it go; and counts the calls that begin
// once the test has noted that its monitor is released.
class Holding final : public DirectoryListener, public DirectoryChangeRuns {
public:
    enum class At { change, runEnd };
    Holding(std::string name, At at) : name_(std::move(name)), at_(at) {}

    void contentsChanged(const std::string& path) override {
        call();
        if (fs::path(path).filename() == "marker") sawMarker.store(true);
        if (fs::path(path).filename() != name_ || seen_.exchange(true)) return;
        if (at_ == At::change) hold();
    }
    void runEnded() override {
        call();
        if (at_ == At::runEnd && seen_.load() && !heldOnce_) hold();
    }
    void disconnected() override { call(); }

    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, korvel::test::hangLimit(), [&] { return held_; });
    }
    void letGo() {
        std::lock_guard lock(mutex_);
        let_ = true;
        changed_.notify_all();
    }

    std::atomic<bool> released{false};
    std::atomic<int> late{0};
    std::atomic<bool> sawMarker{false};

private:
    void call() {
        if (released.load()) late.fetch_add(1);
    }
    void hold() {
        std::unique_lock lock(mutex_);
        heldOnce_ = held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return let_; });
    }
    const std::string name_;
    const At at_;
    std::atomic<bool> seen_{false};
    bool heldOnce_ = false;  // on the monitor thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, let_ = false;
};

class ReleaseTest : public testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        watched = fs::canonical(dir.path());
        fs::current_path(watched);
    }
    void TearDown() override { fs::current_path(previous); }

    korvel::test::TempDir dir;
    fs::path previous, watched;
};

}  // namespace

// Many releases during a storm of changes, with the writer, the monitor
// thread and the releasing thread on one core (where a thread is often
// preempted between looking at a subscription and making the call) and on
// all of them: each round's listener gets at most one call once release
// returned, and that call begins before the monitor thread has begun to tell
// the kept listener anything it had not begun at release. The count of late
// calls is printed: they are allowed, only more of them is not. The next
// test holds the thread at each point a listener can; these rounds are for
// the few instructions between the look and the call, which a release meets
// about once in 5 000 rounds: they find a fault there in some runs, not
// each.
TEST_F(ReleaseTest, AfterReleaseAtMostTheCallInProgressBegins) {
    const struct {
        const char* name;
        bool oneCore;
        int rounds;
    } regimes[] = {{"one core", true, 2000}, {"every core", false, 500}};
    for (const auto& regime : regimes) {
        SCOPED_TRACE(regime.name);
        const auto r = korvel::test::runInChild(
            [&] {
                if (regime.oneCore && !pinToOneCore()) {
                    std::printf("cannot pin to one core\n");
                    return 77;
                }
                const Tally tally = releaseRounds(watched, regime.rounds);
                std::printf("%d rounds, %d late calls, %d rounds with more than one, %d out of order\n", tally.rounds,
                            tally.late, tally.twice, tally.outOfOrder);
                EXPECT_EQ(tally.rounds, regime.rounds);
                EXPECT_EQ(tally.twice, 0);
                EXPECT_EQ(tally.outOfOrder, 0);
                return testing::Test::HasFailure() ? 1 : 0;
            });
        std::printf("%s: %s", regime.name, r.out.c_str());
        if (r.exitCode == 77) continue;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}

// The monitor thread held at each point a release may meet it, the release
// made there, and the thread let go: the released monitor's listener gets
// no call that begins afterwards, up to a marker the other listener is told
// after all of it. Held in the call of the listener before it (at a change,
// or at a run's end), the thread has not yet looked at the released
// monitor's subscription; held in the released monitor's own call at the
// first change of a run (a folder moved in with its files), the rest of the
// run, its end among it, is what it must not hand over. The one point no
// listener can hold is between the look and the call, a few instructions:
// the rounds below land there now and then.
TEST_F(ReleaseTest, AReleaseMadeWhileTheMonitorThreadIsHeldEndsItsCalls) {
    const struct {
        const char* name;
        Holding::At at;
        bool holderReleased;  // else the monitor registered after the holder is
    } cases[] = {
        {"held at a change by the listener before it", Holding::At::change, false},
        {"held at a run's end by the listener before it", Holding::At::runEnd, false},
        {"held in its own call at a run's first change", Holding::At::change, true},
    };
    const korvel::test::TempDir outside;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(watched / "batch");
        fs::remove(watched / "marker");
        auto first = std::make_shared<Holding>("batch", c.at);
        auto second = std::make_shared<Holding>("", Holding::At::change);
        auto firstMonitor = CurrentDirectoryMonitor::create(first);
        auto secondMonitor = CurrentDirectoryMonitor::create(second);
        const fs::path batch = outside.path() / "batch";
        fs::create_directory(batch);
        for (int i = 0; i < 20; ++i) korvel::test::writeFile(batch / ("f" + std::to_string(i)), "x");
        fs::rename(batch, watched / "batch");
        ASSERT_TRUE(first->waitHeld());
        Holding& released = c.holderReleased ? *first : *second;
        Holding& told = c.holderReleased ? *second : *first;
        CurrentDirectoryMonitor::release(c.holderReleased ? firstMonitor : secondMonitor);
        released.released.store(true);
        first->letGo();
        korvel::test::writeFile(watched / "marker", "x");
        EXPECT_TRUE(eventually([&] { return told.sawMarker.load(); }));
        EXPECT_EQ(released.late.load(), 0);
        CurrentDirectoryMonitor::release(c.holderReleased ? secondMonitor : firstMonitor);
    }
}

// The watch lost while the monitor thread is telling the first monitor so:
// a second monitor released meanwhile is not told afterwards, just as it
// would not be told a change the thread had not come to.
TEST_F(ReleaseTest, AMonitorReleasedWhileTheLossIsToldIsNotToldAfter) {
    struct Held final : DirectoryListener {
        void contentsChanged(const std::string&) override {}
        void disconnected() override {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return let; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, let = false;
    };
    struct Counted final : DirectoryListener {
        void contentsChanged(const std::string&) override {}
        void disconnected() override { ++losses; }
        std::atomic<int> losses{0};
    };
    const std::size_t threadsBefore = threadCount();
    fs::create_directory(watched / "w");
    fs::current_path(watched / "w");
    auto held = std::make_shared<Held>();
    auto counted = std::make_shared<Counted>();
    auto first = CurrentDirectoryMonitor::create(held);
    auto second = CurrentDirectoryMonitor::create(counted);
    fs::remove(watched / "w");
    {
        std::unique_lock lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, korvel::test::hangLimit(), [&] { return held->entered; }));
    }
    CurrentDirectoryMonitor::release(second);
    const int lossesAtRelease = counted->losses.load();
    {
        std::lock_guard lock(held->mutex);
        held->let = true;
        held->changed.notify_all();
    }
    // The monitor thread ends once it has told every monitor it dropped.
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
    EXPECT_EQ(lossesAtRelease, 0);
    EXPECT_EQ(counted->losses.load(), 0);
    CurrentDirectoryMonitor::release(first);
    fs::current_path(watched);
}
