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
// calls is printed: they are allowed, only more of them is not.
TEST_F(ReleaseTest, AfterReleaseAtMostTheCallInProgressBegins) {
    const struct {
        const char* name;
        bool oneCore;
        int rounds;
    } regimes[] = {{"one core", true, 20000}, {"every core", false, 5000}};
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
