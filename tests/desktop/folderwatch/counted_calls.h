#pragma once
// The calls to the system made by threads that marked themselves (the
// monitor thread, from its listener; a plain loop's reader): the waits and
// reads a change costs a reader, counted as they pass through
// these definitions on their way to the C library. A program includes this
// header from one source file only: it defines the calls for the whole
// program.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace countedcalls {

// Set by a thread whose calls count; its calls from then on are added up,
// with those of every other such thread and on their own.
inline thread_local bool counted = false;

struct Counts {
    std::atomic<long> reads{0};
    std::atomic<long> polls{0};  // poll and ppoll: the waits, with or without a timeout
    // clock_gettime, whatever the clock, where COUNTED_CALLS_CLOCKS is
    // defined: no call to the system where the vDSO serves it, but each
    // costs (a fine clock some 120 ns on a virtual machine's paravirtual
    // clock).
    std::atomic<long> clocks{0};
    // Those of them on a fine clock, which reads the hardware's counter
    // (a coarse one reads a word the kernel keeps, for a few instructions).
    std::atomic<long> fineClocks{0};
};
inline Counts counts;

// A copy of the counts at one moment, to take differences of. The total
// is of the calls to the system: the clock reads are apart.
struct Taken {
    long reads = 0, polls = 0, clocks = 0, fineClocks = 0;
    long total() const { return reads + polls; }
    Taken operator-(const Taken& before) const {
        return {reads - before.reads, polls - before.polls, clocks - before.clocks, fineClocks - before.fineClocks};
    }
};
inline Taken take() {
    return {counts.reads.load(), counts.polls.load(), counts.clocks.load(), counts.fineClocks.load()};
}
// The calling thread's own.
inline thread_local Taken own;

inline void add(std::atomic<long> Counts::*all, long Taken::*mine) {
    if (!counted) return;
    (counts.*all).fetch_add(1, std::memory_order_relaxed);
    ++(own.*mine);
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace countedcalls

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t size) {
    static const auto call = countedcalls::next<ssize_t (*)(int, void*, size_t)>("read");
    countedcalls::add(&countedcalls::Counts::reads, &countedcalls::Taken::reads);
    return call(fd, buffer, size);
}

extern "C" __attribute__((visibility("default"))) int poll(pollfd* fds, nfds_t count, int timeout) {
    static const auto call = countedcalls::next<int (*)(pollfd*, nfds_t, int)>("poll");
    countedcalls::add(&countedcalls::Counts::polls, &countedcalls::Taken::polls);
    return call(fds, count, timeout);
}

extern "C" __attribute__((visibility("default"))) int ppoll(pollfd* fds, nfds_t count, const timespec* timeout,
                                                            const sigset_t* mask) {
    static const auto call = countedcalls::next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    countedcalls::add(&countedcalls::Counts::polls, &countedcalls::Taken::polls);
    return call(fds, count, timeout, mask);
}

// The clock reads, where the program asks for them (a benchmark that
// counts instructions does not: the count would add its own).
#ifdef COUNTED_CALLS_CLOCKS
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* time) noexcept {
    static const auto call = countedcalls::next<int (*)(clockid_t, timespec*)>("clock_gettime");
    countedcalls::add(&countedcalls::Counts::clocks, &countedcalls::Taken::clocks);
    if (clock != CLOCK_REALTIME_COARSE && clock != CLOCK_MONOTONIC_COARSE) {
        countedcalls::add(&countedcalls::Counts::fineClocks, &countedcalls::Taken::fineClocks);
    }
    return call(clock, time);
}
#endif
