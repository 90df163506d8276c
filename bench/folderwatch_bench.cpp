// Delivery rate of the current-folder monitor, natively and through its
// Java bridge, against a plain inotify read loop measured in the same run.
//
// Each trial queues a burst of changes (files made, each of its own name)
// while the reader is held, then times the reader (a thread other than the
// one that made the changes) from its release to the last change handed
// over (the files are removed after each trial; in
// /dev/shm when there is one, where files are made and removed in memory):
//   plain + readlink  a read loop that asks the watched folder's path
//                     (/proc/self/fd/N) for every event and makes each
//                     event's path, the least a monitor that follows a
//                     rename above the watched folder must do per event if
//                     it asks for every event;
//   plain             the same loop without the readlink;
//   native            the monitor, its listener counting the paths;
//   Java              the monitor through jfolderwatch, a Java listener
//                     counting the Files (a JVM started once, its heap
//                     touched from the start, timing its own trials when
//                     told to; the first eight, with the JIT still warming
//                     up, are left out).
// The readers take turns within each trial.
//
// Then the live trials: the changes are made while the reader runs, as a
// desktop's are, so that each read of the queue brings what came since the
// last one and what a reader costs per read counts too. The same burst is
// made by this program's main thread once the reader is waiting (a plain
// loop blocked in its read; the monitor once it has told its listener of a
// marker file made just before), and the reader's processor time is taken
// until it has the last change: the plain loop, the native monitor and the
// Java listener, in turns.
//
// Then the paced trials: the files made one every 100, 300, 1 000 and
// 10 000 us (2 000 files, 200 at the slowest pace), as a program that
// writes now and then makes them, in the live monitor's folder and in a
// plain loop's: each change may come alone to a reader that waits for it,
// and what a reader pays per wake-up and per read is what counts. Each
// reader is timed from a marker file it was told of to the burst's last
// file, which must be the last change it has. Beside the times, the calls
// to the system that each reading thread made per change (reads and
// waits), the times it was woken per change (its voluntary switches: each
// wait that slept), the median of the per-trial ratios with their
// quartiles, and the ratio of the medians. Each reader reads its trial's
// files alone, by turns within each trial (the one that goes first taking
// turns from trial to trial), the plain loop in a folder of its own; or
// side by side ("paced-side"), both told of one marker and reading the
// same files: given three processors or more, the thread that makes the
// files runs on the first and each reader on one of the next two, the two
// readers trading them after each eighth of their changes (the one each
// starts on swapped from trial to trial); given two, all three are woken
// at each change wherever the two have room, and where each reader runs
// then weighs more than what it does (at 300 us the plain loop took three
// times its time alone, at 10 000 us the monitor half as much again).
// Either way a control runs beside, in the same way and in the same
// trials: a plain loop in the monitor's place against another, in a folder
// the monitor does not hear; its ratios are the method's own spread, the
// least a difference between the monitor and the loop must pass to be one.
//
// Each reader is timed by the wall clock and by the processor time of the
// thread that reads (the monitor thread, for the monitor): on a busy
// machine the second is what the work costs, where the first also counts
// the waits for a processor. The figures are medians over the trials; the
// table gives events per second and the ratios of the times. It never
// fails: a part that cannot run says so.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KORVEL_BENCH_CALLGRIND 1
#endif

#include "counted_calls.h"
#include "folderwatch.h"
#include "refused_call.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 15000;  // below inotify's default queue of 16384
constexpr int kTrials = 15;
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The times the calling thread slept in a wait and was woken.
long threadWakes() {
    rusage usage{};
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

// Under callgrind (--separate-threads=yes), the reading thread's
// instructions from its start to the last change of a live or paced trial,
// dumped on that thread (a dump and a reset are each thread's own): the
// work a change costs a reader beside its calls to the system, without the
// marker's or the removal of the files.
void countFromHere() {
#if KORVEL_BENCH_CALLGRIND
    CALLGRIND_ZERO_STATS;
#endif
}

void countedUpToHere([[maybe_unused]] const char* reader, [[maybe_unused]] int changes) {
#if KORVEL_BENCH_CALLGRIND
    char what[64];
    std::snprintf(what, sizeof what, "%s, %d changes", reader, changes);
    CALLGRIND_DUMP_STATS_AT(what);
#endif
}

// Wall and processor seconds of one trial, and the calls to the system
// the reading thread made in it (the polls among them) and its wake-ups
// (negative when not counted).
struct Timing {
    double wall = -1;
    double cpu = -1;
    long calls = -1;
    long wakes = -1;
    long polls = -1;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Makes `count` empty files "f<i>" in `folder` (one creation event each),
// at once or one every `paceMicroseconds`. A file late for its moment is
// made at once, the next ones at their own moments: the pace stays what
// it was asked to be on a busy machine.
void queueBurst(const fs::path& folder, int count, long paceMicroseconds = 0) {
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    // The sleeps end when asked, not up to the default 50 us later.
    if (paceMicroseconds > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (int i = 0; i < count; ++i) {
        if (paceMicroseconds > 0) {
            due.tv_nsec += paceMicroseconds * 1000;
            due.tv_sec += due.tv_nsec / 1000000000;
            due.tv_nsec %= 1000000000;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
            }
        }
        const int fd = open((folder / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) break;
        close(fd);
    }
}

void removeBurst(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) unlink((folder / ("f" + std::to_string(i))).c_str());
}

// The plain loop: the burst queued before the first read; the time to
// read it all (negative when inotify cannot be had).
Timing plainLoop(const fs::path& folder, bool readlinkPerEvent) {
    const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (inotify < 0 || dir < 0 || inotify_add_watch(inotify, folder.c_str(), kMask) < 0) {
        if (inotify >= 0) close(inotify);
        if (dir >= 0) close(dir);
        return {};
    }
    queueBurst(folder, kEvents);
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const std::string prefix = folder.string() + "/";
    std::size_t sink = 0;
    int seen = 0;
    Timing timing;
    // Read on a thread of its own, as the monitor reads on its thread: not
    // on the processor that made the events, whose caches still hold them.
    std::thread reader([&] {
        alignas(inotify_event) char buffer[65536];
        char where[4096];
        const auto start = Clock::now();
        const double cpuStart = threadSeconds();
        while (seen < kEvents) {
            const ssize_t length = read(inotify, buffer, sizeof buffer);
            if (length <= 0) {
                pollfd ready{inotify, POLLIN, 0};
                if (length < 0 && errno == EAGAIN && poll(&ready, 1, 1000) > 0) continue;
                break;
            }
            for (const char* p = buffer; p < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                std::string path;
                if (readlinkPerEvent) {
                    const ssize_t got = readlink(link, where, sizeof where);
                    path.assign(where, got > 0 ? static_cast<std::size_t>(got) : 0).push_back('/');
                } else {
                    path = prefix;
                }
                path.append(event->len ? event->name : "");
                sink += path.size();
                ++seen;
            }
        }
        timing = {std::chrono::duration<double>(Clock::now() - start).count(), threadSeconds() - cpuStart};
    });
    reader.join();
    close(inotify);
    close(dir);
    removeBurst(folder, kEvents);
    return seen == kEvents && sink > 0 ? timing : Timing{};
}

// The processors this process was given, in order.
std::vector<int> givenProcessors() {
    std::vector<int> cpus;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    return cpus;
}

// Lets the calling thread, and the threads it makes from now on, run on
// `cpus` alone (none: leaves it where it may run).
void runOn(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Where a reading thread runs in a paced trial: from its marker on, on a
// processor of its own (anywhere when none is given); where it shares a
// pair of processors with the other reader side by side, on the other's
// after each eighth of its changes, the two moving at the same changes, so
// that both readers spend as long on each processor at the same moments (a
// processor's host may be busier than the other's for seconds at a time,
// which swapping the two from trial to trial alone leaves in each trial's
// ratio). The moves are left out of the thread's time and wake-ups.
class Processors {
public:
    Processors() = default;
    Processors(int own, int other) : own_(own), other_(other) {}

    // At the marker, on the reading thread, before its time is taken.
    void start(int count) {
        if (own_ >= 0) runOn({own_});
        moveEvery_ = own_ >= 0 && other_ >= 0 ? std::max(1, count / kParts) : 0;
        untilMove_ = moveEvery_;
        leftOut_ = 0;
        leftOutWakes_ = 0;
    }
    // After each change but the last, on the reading thread.
    void changed() {
        if (moveEvery_ == 0 || --untilMove_ > 0) return;
        untilMove_ = moveEvery_;
        const double before = threadSeconds();
        const long wakesBefore = threadWakes();
        std::swap(own_, other_);
        runOn({own_});
        leftOut_ += threadSeconds() - before;
        leftOutWakes_ += threadWakes() - wakesBefore;
    }
    // The reader's timing without its moves.
    Timing withoutMoves(Timing timing) const {
        timing.cpu -= leftOut_;
        timing.wakes -= leftOutWakes_;
        return timing;
    }

private:
    static constexpr int kParts = 8;
    int own_ = -1, other_ = -1;
    int moveEvery_ = 0, untilMove_ = 0;
    double leftOut_ = 0;
    long leftOutWakes_ = 0;
};

// A reader of the paced trials: armed to wait for a marker file, told of
// it, then timed (its thread's processor time, calls and wake-ups) from the
// marker to the `count`-th change after it, which must be of the burst's
// last file: both readers of a trial side by side cover the same files
// from the same marker, and one that was told something else does not
// count.
class PacedReader {
public:
    virtual ~PacedReader() = default;
    // Reads `folder` (the monitor: the current one) from now on; its
    // reading thread runs on `processors` from the marker on.
    virtual bool arm(const fs::path& folder, int count, const std::string& marker, Processors processors) = 0;
    // Once the reader has been told of its marker (false after a minute).
    virtual bool waitMarked() = 0;
    // Once the reader has had its changes (negative times if it could not,
    // or if its last change was not of the last file).
    virtual Timing finish() = 0;

protected:
    static std::string lastFile(int count) { return "f" + std::to_string(count - 1); }
};

// The plain loop reading changes as they are made: blocked in its read
// from its start on, its processor time (and its reads) from the marker
// until it has read `count` events.
class PlainReader : public PacedReader {
public:
    bool arm(const fs::path& folder, int count, const std::string& marker, Processors processors) override {
        finish();
        inotify_ = inotify_init1(IN_CLOEXEC);
        if (inotify_ < 0 || inotify_add_watch(inotify_, folder.c_str(), kMask) < 0) return false;
        prefix_ = folder.string() + "/";
        marker_ = marker;
        last_ = lastFile(count);
        count_ = count;
        processors_ = processors;
        seen_ = 0;
        sink_ = 0;
        lastRight_ = marked_ = false;
        timing_ = {};
        reader_ = std::thread([this] { read(); });
        return true;
    }
    bool waitMarked() override {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return marked_; });
    }
    Timing finish() override {
        if (reader_.joinable()) reader_.join();
        if (inotify_ >= 0) close(inotify_);
        inotify_ = -1;
        return seen_ == count_ && sink_ > 0 && lastRight_ ? timing_ : Timing{};
    }
    ~PlainReader() override { finish(); }

private:
    void read() {
        alignas(inotify_event) char buffer[65536];
        countedcalls::counted = true;
        double cpuStart = 0;
        long readsBefore = 0, wakesBefore = 0;
        bool marked = false;
        while (seen_ < count_) {
            const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
            if (length <= 0) break;
            for (const char* p = buffer; p < buffer + length && seen_ < count_;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                const char* name = event->len ? event->name : "";
                if (!marked) {
                    if (marker_ != name) continue;
                    marked = true;
                    processors_.start(count_);
                    countFromHere();
                    cpuStart = threadSeconds();
                    readsBefore = countedcalls::own.reads;
                    wakesBefore = threadWakes();
                    std::lock_guard lock(mutex_);
                    marked_ = true;
                    changed_.notify_all();
                    continue;
                }
                std::string path = prefix_;
                path.append(name);
                sink_ += path.size();
                if (++seen_ == count_) {
                    lastRight_ = last_ == name;
                } else {
                    processors_.changed();
                }
            }
        }
        timing_.cpu = threadSeconds() - cpuStart;
        countedUpToHere("plain loop", count_);
        timing_.calls = countedcalls::own.reads - readsBefore;
        timing_.wakes = threadWakes() - wakesBefore;
        timing_.polls = 0;
        timing_ = processors_.withoutMoves(timing_);
    }

    int inotify_ = -1;
    std::string prefix_, marker_, last_;
    int count_ = 0;
    Processors processors_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool marked_ = false;
    // The reader's until it is joined.
    std::size_t sink_ = 0;
    int seen_ = 0;
    bool lastRight_ = false;
    Timing timing_;
};

// A marker file's name, new each time: a file made again where it was
// already tells no one.
std::string newMarker() {
    static int made = 0;
    return "mark" + std::to_string(made++);
}

void makeFile(const fs::path& path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

// One trial of a reader alone in `folder`: the marker, then once it was told
// the burst, made at once or at a pace, the wall time taken from the first
// file to the reader's last change.
Timing timedBurst(PacedReader& reader, const fs::path& folder, int count, long paceMicroseconds = 0) {
    const std::string marker = newMarker();
    if (!reader.arm(folder, count, marker, {})) return {};
    makeFile(folder / marker);
    // Made even when the marker was not told, so that a reader that still
    // waits for it has its changes and ends.
    const bool marked = reader.waitMarked();
    const auto start = Clock::now();
    queueBurst(folder, count, paceMicroseconds);
    Timing timing = reader.finish();
    if (timing.cpu > 0) timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
    removeBurst(folder, count);
    return marked ? timing : Timing{};
}

// Counts the changes once the monitor thread has told it of the marker
// file it was armed with, made right before the burst; the processor time
// of the monitor thread, and its calls to the system, from the marker to
// the burst's last change.
class LiveCounter : public DirectoryListener, public PacedReader {
public:
    void contentsChanged(const std::string& path) override {
        if (counting_.load(std::memory_order_relaxed)) {
            if (++count_ != wanted_.load(std::memory_order_relaxed)) {
                processors_.changed();
            } else {
                const double end = threadSeconds();
                countedUpToHere("monitor", count_);
                const long calls = countedcalls::own.total(), polls = countedcalls::own.polls;
                const long wakes = threadWakes();
                const bool lastRight = path.ends_with(last_);
                const Timing timing = processors_.withoutMoves(
                    {0, end - cpuStart_, calls - callsStart_, wakes - wakesStart_, polls - pollsStart_});
                std::lock_guard lock(mutex_);
                cpu_ = timing.cpu;
                calls_ = timing.calls;
                polls_ = timing.polls;
                wakes_ = timing.wakes;
                lastRight_ = lastRight;
                finished_ = true;
                changed_.notify_all();
            }
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (marker_.empty() || !path.ends_with(marker_)) return;
            marker_.clear();
            processors_ = armedProcessors_;
        }
        // The monitor's thread is the monitor's: it is placed from its
        // listener, on that thread, before its time is taken.
        processors_.start(wanted_.load(std::memory_order_relaxed));
        countedcalls::counted = true;
        countFromHere();
        cpuStart_ = threadSeconds();
        callsStart_ = countedcalls::own.total();
        pollsStart_ = countedcalls::own.polls;
        wakesStart_ = threadWakes();
        count_ = 0;
        counting_.store(true, std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        marked_ = true;
        changed_.notify_all();
    }
    void disconnected() override {
        std::lock_guard lock(mutex_);
        lost_ = true;
        changed_.notify_all();
    }

    // The monitor watches the current folder, which must be `folder`.
    bool arm(const fs::path&, int count, const std::string& marker, Processors processors) override {
        std::lock_guard lock(mutex_);
        counting_.store(false, std::memory_order_relaxed);
        marked_ = finished_ = lastRight_ = false;
        marker_ = "/" + marker;
        last_ = "/" + lastFile(count);
        armedProcessors_ = processors;
        wanted_.store(count, std::memory_order_relaxed);
        return !lost_;
    }
    bool waitMarked() override {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return marked_ || lost_; }) && !lost_;
    }
    // Once they all came (negative times when the watch was lost or they
    // took too long).
    Timing finish() override {
        std::unique_lock lock(mutex_);
        const bool all = changed_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_ || lost_; });
        if (!all || lost_ || !lastRight_) return {};
        return {0, cpu_, calls_, wakes_, polls_};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool marked_ = false, finished_ = false, lost_ = false, lastRight_ = false;
    std::string marker_;  // "/" and the marker's name, until it is told
    Processors armedProcessors_;
    Processors processors_;  // the monitor thread's, from the marker on
    std::atomic<bool> counting_{false};
    int count_ = 0;  // the monitor thread's
    // Set before the marker is made (the monitor thread may still be
    // counting the removals of the trial before), read after it is told.
    std::atomic<int> wanted_{0};
    std::string last_;
    double cpuStart_ = 0, cpu_ = 0;
    long callsStart_ = 0, calls_ = 0;
    long pollsStart_ = 0, polls_ = 0;
    long wakesStart_ = 0, wakes_ = 0;
};

// Holds the monitor thread at the change of a file named "hold..." until
// released, and counts the other changes.
class HeldCounter : public DirectoryListener {
public:
    // Once released, a change costs what the plain loop spends on an event
    // beside making its path: a count, on the monitor thread alone.
    void contentsChanged(const std::string& path) override {
        if (counting_.load(std::memory_order_relaxed)) {
            if (++count_ == wanted_.load(std::memory_order_relaxed)) {
                std::lock_guard lock(mutex_);
                done_ = Clock::now();
                cpuEnd_ = threadSeconds();
                finished_ = true;
                changed_.notify_all();
            }
            return;
        }
        std::unique_lock lock(mutex_);
        if (path.find("/hold") != std::string::npos) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            // What came before the hold (the files of the trial before,
            // removed) is not the trial's.
            count_ = 0;
            cpuStart_ = threadSeconds();
            counting_.store(true, std::memory_order_relaxed);
        }
    }
    void disconnected() override {
        std::lock_guard lock(mutex_);
        lost_ = true;
        changed_.notify_all();
    }
    // Between trials: the monitor thread may still be telling the files
    // of the trial before, removed, which the count passes over.
    void arm(int wanted) {
        std::lock_guard lock(mutex_);
        counting_.store(false, std::memory_order_relaxed);
        held_ = released_ = finished_ = false;
        wanted_.store(wanted, std::memory_order_relaxed);
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ || lost_; }) && !lost_;
    }
    // Releases the monitor thread; the time until the last change came
    // (negative when the watch was lost or it took too long).
    Timing releaseAndTime() {
        std::unique_lock lock(mutex_);
        const auto start = Clock::now();
        released_ = true;
        changed_.notify_all();
        const bool all = changed_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_ || lost_; });
        if (!all || lost_) return {};
        return {std::chrono::duration<double>(done_ - start).count(), cpuEnd_ - cpuStart_};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false, finished_ = false, lost_ = false;
    std::atomic<bool> counting_{false};
    int count_ = 0;  // the monitor thread's
    std::atomic<int> wanted_{0};
    Clock::time_point done_;
    double cpuStart_ = 0, cpuEnd_ = 0;
};

// The Java trials, in a JVM started once that runs a trial each time it
// is told to (a line on its standard input) and prints "seconds S cpu C".
class JavaTrials {
public:
    // False when the JVM cannot run here.
    bool start(const fs::path& folder) {
#if defined(KORVEL_JAVA_EXE) && defined(FOLDERWATCH_CHECK_JAR) && defined(JFOLDERWATCH_DLL)
        int in[2], out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        const std::string events = std::to_string(kEvents), trials = std::to_string(kJavaWarmUp + 2 * kTrials);
        // A heap touched from the start, as a desktop's is after a while: a
        // JVM that grows its heap touches new pages all the time, and where
        // a page first touched costs much (a virtual machine's page tables),
        // that is what its trials would measure. It is started without a
        // copy of this process (posix_spawn), which would leave this one's
        // pages to fault again at their next write, in the native trials.
        const char* const args[] = {KORVEL_JAVA_EXE, "-Xms256m", "-Xmx256m", "-XX:+AlwaysPreTouch", "-cp",
                                    FOLDERWATCH_CHECK_JAR, "korvel.test.FolderWatchCheck", JFOLDERWATCH_DLL, "rate",
                                    events.c_str(), trials.c_str(), "paced", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (posix_spawn(&child_, KORVEL_JAVA_EXE, &actions, nullptr, const_cast<char* const*>(args), environ) != 0)
            child_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toJava_ = fdopen(in[1], "w");
        fromJava_ = fdopen(out[0], "r");
        if (child_ < 0 || !toJava_ || !fromJava_) {
            finish();
            return false;
        }
        // The JIT compiles in the background, later on a busy machine:
        // the first trials are left out.
        for (int i = 0; i < kJavaWarmUp; ++i) {
            if (trial().wall < 0) return false;
        }
        return true;
#else
        (void)folder;
        return false;
#endif
    }

    // One trial (negative times when it could not be made).
    Timing trial() {
        if (!toJava_ || !fromJava_) return {};
        std::fputs("go\n", toJava_);
        std::fflush(toJava_);
        return result();
    }

    // One live trial: once the JVM's listener has been told of its marker,
    // the burst is made here, in the JVM's folder.
    Timing liveTrial(const fs::path& folder) {
        if (!toJava_ || !fromJava_) return {};
        std::fputs("live\n", toJava_);
        std::fflush(toJava_);
        char line[256];
        while (std::fgets(line, sizeof line, fromJava_) && std::strcmp(line, "ready\n") != 0) {
            std::printf("  (Java: %s)", line);
        }
        queueBurst(folder, kEvents);
        const Timing timing = result();
        removeBurst(folder, kEvents);
        return timing;
    }

    void finish() {
        if (toJava_) std::fclose(toJava_);
        if (fromJava_) std::fclose(fromJava_);
        toJava_ = fromJava_ = nullptr;
        int status = 0;
        if (child_ > 0) waitpid(child_, &status, 0);
        child_ = -1;
    }

private:
    Timing result() {
        Timing t;
        char line[256];
        while (std::fgets(line, sizeof line, fromJava_)) {
            if (std::sscanf(line, "seconds %lf cpu %lf", &t.wall, &t.cpu) == 2) return t;
            std::printf("  (Java: %s)", line);
        }
        return Timing{};
    }

    static constexpr int kJavaWarmUp = 8;
    pid_t child_ = -1;
    FILE* toJava_ = nullptr;
    FILE* fromJava_ = nullptr;
};

struct Row {
    std::string name;
    std::vector<double> wall{}, cpu{}, calls{}, wakes{}, polls{};
    void add(const Timing& t) {
        if (t.wall <= 0 || t.cpu <= 0) return;
        wall.push_back(t.wall);
        cpu.push_back(t.cpu);
        if (t.calls >= 0) calls.push_back(double(t.calls));
        if (t.wakes >= 0) wakes.push_back(double(t.wakes));
        if (t.polls >= 0) polls.push_back(double(t.polls));
    }
};

// The paced trials: how often a file is made, and how many.
struct Pace {
    long microseconds;
    int files;
};
constexpr Pace kPaces[] = {{100, 2000}, {300, 2000}, {1000, 2000}, {10000, 200}};
constexpr int kPacedTrials = 9;

// Where the paced trials run side by side: given three processors or more,
// the thread that makes the files on the first and each reader on one of
// the next two (trading them within the trial: Processors), the one each
// starts on swapped from trial to trial; given fewer, all of them wherever
// they are woken on those given.
struct Placement {
    int writer = -1;
    int readers[2] = {-1, -1};
    explicit Placement(const std::vector<int>& given) {
        if (given.size() < 3) return;
        writer = given[0];
        readers[0] = given[1];
        readers[1] = given[2];
    }
    bool own() const { return writer >= 0; }
    // The processor the first reader of a pair starts on in trial `trial`,
    // and the second.
    int first(int trial) const { return readers[trial % 2]; }
    int second(int trial) const { return readers[(trial + 1) % 2]; }
};

// Two readers' timings of one paced trial.
struct PairTiming {
    Timing first, second;
    bool whole() const { return first.wall > 0 && first.cpu > 0 && second.wall > 0 && second.cpu > 0; }
};

// One paced trial of two readers side by side in `folder`: both told of
// one marker, then the same files made at the same moments; the wall time
// from the first file to the later reader's last change.
PairTiming readSideBySide(PacedReader& first, PacedReader& second, const fs::path& folder, const Pace& pace,
                          int firstCpu, int secondCpu) {
    const std::string marker = newMarker();
    const bool firstArmed = first.arm(folder, pace.files, marker, {firstCpu, secondCpu});
    const bool armed = second.arm(folder, pace.files, marker, {secondCpu, firstCpu}) && firstArmed;
    makeFile(folder / marker);
    // The files are made even when a reader was not told of the marker, so
    // that one that still waits for it has its changes and ends.
    const bool marked = armed && first.waitMarked() && second.waitMarked();
    const auto start = Clock::now();
    queueBurst(folder, pace.files, pace.microseconds);
    PairTiming timing{first.finish(), second.finish()};
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    removeBurst(folder, pace.files);
    if (!marked) return {};
    timing.first.wall = timing.second.wall = wall;
    return timing;
}

// One paced trial of two readers by turns, each alone in its own folder.
PairTiming readByTurns(PacedReader& first, const fs::path& firstFolder, PacedReader& second,
                       const fs::path& secondFolder, const Pace& pace, bool firstGoesFirst) {
    PairTiming timing;
    for (int half = 0; half < 2; ++half) {
        if ((half == 0) == firstGoesFirst) {
            timing.first = timedBurst(first, firstFolder, pace.files, pace.microseconds);
        } else {
            timing.second = timedBurst(second, secondFolder, pace.files, pace.microseconds);
        }
    }
    return timing;
}

// Prints the ratios of the held and live rows.
void printRatios(const Row& plainLink, const Row& plain, const Row& native, const Row& java, const Row& plainLiveRow,
                 const Row& nativeLive, const Row& javaLive) {
    std::printf("\nRatio of times (lower is faster):          wall    cpu\n");
    const auto ratio = [](const char* what, const Row& a, const Row& b) {
        const double wa = median(a.wall), wb = median(b.wall), ca = median(a.cpu), cb = median(b.cpu);
        if (wa > 0 && wb > 0 && ca > 0 && cb > 0) {
            std::printf("  %-40s %6.2f %6.2f\n", what, wa / wb, ca / cb);
        } else {
            std::printf("  %-40s %6s %6s\n", what, "-", "-");
        }
    };
    ratio("native / plain loop + readlink per event", native, plainLink);
    ratio("native / plain loop", native, plain);
    ratio("Java / native", java, native);
    ratio("Java / plain loop + readlink per event", java, plainLink);
    std::printf("Live (changes made while the reader runs; cpu is what counts):\n");
    ratio("native / plain loop, live", nativeLive, plainLiveRow);
    ratio("Java / native, live", javaLive, nativeLive);
}

// The value a fraction `at` of the way through the sorted values.
double quantile(std::vector<double> values, double at) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(at * double(values.size() - 1) + 0.5)];
}

// The ratios of `a`'s processor times to `b`'s, trial by trial (the two
// rows hold the same trials, in order).
std::vector<double> trialRatios(const Row& a, const Row& b) {
    std::vector<double> ratios;
    for (std::size_t t = 0; t < a.cpu.size() && t < b.cpu.size(); ++t) ratios.push_back(a.cpu[t] / b.cpu[t]);
    return ratios;
}

// Prints the paced rows: for each pace, the trials kept (those where both
// readers had all their changes, the last of the last file), each reader's
// medians, the median of the monitor's ratios to the plain loop in the
// same trial with their quartiles, and the ratio of the medians; beside
// them the control's: a plain loop in the monitor's place against the
// other, the same way, which shows how far the method itself spreads.
void printPaced(const std::vector<Pace>& paces, int trials, const std::string& how, const std::vector<Row>& plainRows,
                const std::vector<Row>& nativeRows, const std::vector<Row>& controlFirstRows,
                const std::vector<Row>& controlSecondRows) {
    std::printf("\nPaced (a file every N us; cpu of the reading thread, medians of the trials kept of %d; %s):\n",
                trials, how.c_str());
    std::printf("  %8s %6s %4s %10s %10s %6s %11s %7s %4s %7s %11s %14s %13s %14s %13s %14s\n", "every us", "files",
                "kept", "native ms", "plain ms", "ratio", "q1-q3", "of med", "kept", "control", "q1-q3",
                "native calls/c", "plain calls/c", "native wakes/c", "plain wakes/c", "native polls/c");
    for (std::size_t i = 0; i < paces.size(); ++i) {
        const Row &native = nativeRows[i], &plain = plainRows[i];
        const std::vector<double> ratios = trialRatios(native, plain);
        const std::vector<double> control = trialRatios(controlFirstRows[i], controlSecondRows[i]);
        const int files = paces[i].files;
        std::printf("  %8ld %6d %4zu ", paces[i].microseconds, files, ratios.size());
        if (!ratios.empty()) {
            std::printf("%10.2f %10.2f %6.2f %5.2f-%5.2f %7.2f ", median(native.cpu) * 1e3, median(plain.cpu) * 1e3,
                        median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75),
                        median(native.cpu) / median(plain.cpu));
        } else {
            std::printf("%10s %10s %6s %11s %7s ", "-", "-", "-", "-", "-");
        }
        std::printf("%4zu ", control.size());
        if (!control.empty()) {
            std::printf("%7.2f %5.2f-%5.2f ", median(control), quantile(control, 0.25), quantile(control, 0.75));
        } else {
            std::printf("%7s %11s ", "-", "-");
        }
        if (!ratios.empty()) {
            std::printf("%14.2f %13.2f %14.2f %13.2f %14.2f\n", median(native.calls) / files,
                        median(plain.calls) / files, median(native.wakes) / files, median(plain.wakes) / files,
                        median(native.polls) / files);
        } else {
            std::printf("%14s %13s %14s %13s %14s\n", "-", "-", "-", "-", "-");
        }
    }
}

}  // namespace

// With the argument "paced", only the paced trials run; "paced US FILES
// [TRIALS]" runs that one pace alone (as a count of instructions per
// change takes it, at two file counts, under callgrind). "paced-poll"
// runs them with io_uring refused to the process, as a kernel or a
// sandbox without it refuses it: the monitor then waits in a poll, which
// looks at the mount table too, beside each read. "paced-side" runs them
// with both readers side by side, reading the same files at the same
// moments, each on a processor of its own where the bench is given three
// or more (the files made on the first).
int main(int argc, char** argv) {
    const bool pollRoute = argc > 1 && std::strcmp(argv[1], "paced-poll") == 0;
    const bool sideBySide = argc > 1 && std::strcmp(argv[1], "paced-side") == 0;
    const bool turns = !sideBySide;
    const bool pacedOnly = pollRoute || sideBySide || (argc > 1 && std::strcmp(argv[1], "paced") == 0);
    if (pollRoute && !korvel::test::refuseSystemCall(__NR_io_uring_setup, ENOSYS)) {
        std::printf("io_uring could not be refused: %s\n", std::strerror(errno));
        return 0;
    }
    std::vector<Pace> paces(std::begin(kPaces), std::end(kPaces));
    int pacedTrials = kPacedTrials;
    if (pacedOnly && argc > 3) {
        paces = {{std::atol(argv[2]), std::atoi(argv[3])}};
        if (argc > 4) pacedTrials = std::atoi(argv[4]);
        if (paces[0].microseconds < 0 || paces[0].files <= 0 || pacedTrials <= 0) {
            std::printf("usage: folderwatch_bench [paced|paced-side|paced-poll [US FILES [TRIALS]]]\n");
            return 0;
        }
    }
    // A JVM that ended early closes its end of the pipe: its trials say so.
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/dev/shm/folderwatch-bench-XXXXXX";
    char fallback[] = "/tmp/folderwatch-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) made = mkdtemp(fallback);
    if (!made) {
        std::printf("no temporary folder\n");
        return 0;
    }
    const fs::path top = made;
    // Each reader watches a folder below one of the benchmark's own, so that
    // the watch on the watched folder's parent hears nothing of others.
    const fs::path plainFolder = top / "plain", nativeFolder = top / "native", javaFolder = top / "java";
    for (const fs::path& f : {plainFolder, nativeFolder, javaFolder}) fs::create_directories(f);
    std::printf("%d files made per burst, %d trials, in %s\n", kEvents, kTrials, top.c_str());

    Row plainLink{"plain loop + readlink per event"}, plain{"plain loop"},
        native{"native monitor"}, java{"Java listener"};

    JavaTrials javaTrials;
    const bool withJava = !pacedOnly && javaTrials.start(javaFolder);
    if (!withJava && !pacedOnly) std::printf("(the Java trials could not run)\n");
    const fs::path previous = fs::current_path();
    fs::current_path(nativeFolder);
    auto counter = std::make_shared<HeldCounter>();
    auto monitor = CurrentDirectoryMonitor::create(counter);
    // The readers take turns in each trial, so that a change of the
    // machine's load falls on all of them alike.
    for (int trial = 0; trial < (pacedOnly ? 0 : kTrials); ++trial) {
        plainLink.add(plainLoop(plainFolder, true));
        plain.add(plainLoop(plainFolder, false));
        if (withJava) java.add(javaTrials.trial());
        counter->arm(kEvents);
        const int hold = open((nativeFolder / ("hold" + std::to_string(trial))).c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (hold >= 0) close(hold);
        if (!counter->waitHeld()) {
            std::printf("the native monitor was lost\n");
            break;
        }
        queueBurst(nativeFolder, kEvents);
        native.add(counter->releaseAndTime());
        removeBurst(nativeFolder, kEvents);
    }
    CurrentDirectoryMonitor::release(monitor);

    // The live trials, with a monitor of their own: nothing of the held
    // trials' listener on the monitor thread.
    const fs::path liveFolder = top / "live";
    fs::create_directories(liveFolder);
    fs::current_path(liveFolder);
    Row plainLiveRow{"plain loop, live"}, nativeLive{"native monitor, live"},
        javaLive{"Java listener, live"};
    const std::vector<int> given = givenProcessors();
    const Placement placement(sideBySide ? given : std::vector<int>{});
    auto live = std::make_shared<LiveCounter>();
    // The monitor's thread inherits the processors of the thread that
    // starts the monitor: never the one that makes the files.
    if (placement.own()) runOn({placement.readers[0], placement.readers[1]});
    auto liveMonitor = CurrentDirectoryMonitor::create(live);
    runOn(given);
    PlainReader plainReader, controlFirst, controlSecond;
    for (int trial = 0; trial < (pacedOnly ? 0 : kTrials); ++trial) {
        plainLiveRow.add(timedBurst(plainReader, plainFolder, kEvents));
        nativeLive.add(timedBurst(*live, liveFolder, kEvents));
        if (withJava) javaLive.add(javaTrials.liveTrial(javaFolder));
    }
    // The paced trials, with the live monitor: by turns, each reader alone,
    // so that a change of the machine's load between trials falls on both
    // alike; or side by side, a plain loop watching the monitor's folder too
    // and reading the same changes at the same moments. Beside them, in the
    // same way, the control: two plain loops in a folder of their own, where
    // the monitor hears nothing. Which of the pair and the control goes
    // first, and which reader of each, takes turns from trial to trial.
    std::vector<Row> plainPaced, nativePaced, controlFirstPaced, controlSecondPaced;
    for (const Pace& pace : paces) {
        const std::string every = ", every " + std::to_string(pace.microseconds) + " us";
        plainPaced.push_back({"plain loop" + every});
        nativePaced.push_back({"native monitor" + every});
        controlFirstPaced.push_back({"plain loop in the monitor's place" + every});
        controlSecondPaced.push_back({"plain loop" + every});
    }
    if (placement.own()) runOn({placement.writer});
    const auto addPair = [](Row& first, Row& second, const PairTiming& timing) {
        if (!timing.whole()) return;
        first.add(timing.first);
        second.add(timing.second);
    };
    for (int trial = 0; trial < pacedTrials; ++trial) {
        const bool even = trial % 2 == 0;
        for (std::size_t i = 0; i < paces.size(); ++i) {
            // Side by side, both read the first one's folder.
            const auto readPair = [&](PacedReader& first, const fs::path& firstFolder, PacedReader& second,
                                      const fs::path& secondFolder) {
                return turns ? readByTurns(first, firstFolder, second, secondFolder, paces[i], even)
                             : readSideBySide(first, second, firstFolder, paces[i], placement.first(trial),
                                              placement.second(trial));
            };
            for (int part = 0; part < 2; ++part) {
                if ((part == 0) == even) {
                    addPair(nativePaced[i], plainPaced[i], readPair(*live, liveFolder, plainReader, plainFolder));
                } else {
                    addPair(controlFirstPaced[i], controlSecondPaced[i],
                            readPair(controlFirst, plainFolder, controlSecond, plainFolder));
                }
            }
        }
    }
    runOn(given);
    CurrentDirectoryMonitor::release(liveMonitor);
    fs::current_path(previous);
    javaTrials.finish();

    std::printf("\n%-34s %10s %12s %10s %12s\n", "reader", "wall s", "events/s", "cpu s", "events/s");
    for (const Row* row : {&plainLink, &plain, &native, &java, &plainLiveRow, &nativeLive, &javaLive}) {
        const double w = median(row->wall), c = median(row->cpu);
        if (w > 0 && c > 0) {
            std::printf("%-34s %10.5f %12.0f %10.5f %12.0f\n", row->name.c_str(), w, kEvents / w, c, kEvents / c);
        } else if (!pacedOnly) {
            std::printf("%-34s %10s %12s %10s %12s\n", row->name.c_str(), "-", "-", "-", "-");
        }
    }
    if (!pacedOnly) printRatios(plainLink, plain, native, java, plainLiveRow, nativeLive, javaLive);
    std::string how = "the readers by turns, each alone";
    if (placement.own()) {
        how = "side by side, the files made on processor " + std::to_string(placement.writer) +
              ", the readers on " + std::to_string(placement.readers[0]) + " and " +
              std::to_string(placement.readers[1]) + ", traded each eighth of the changes";
    } else if (sideBySide) {
        how = "side by side, the files made and both readers on the " + std::to_string(given.size()) +
              " processors given, none of its own (give three or more for that)";
    }
    printPaced(paces, pacedTrials, how, plainPaced, nativePaced, controlFirstPaced, controlSecondPaced);
    std::error_code ignored;
    fs::remove_all(top, ignored);
    return 0;
}
