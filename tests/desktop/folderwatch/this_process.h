#pragma once
// What a folder monitor test asks of its own process: how many threads it
// runs (the monitor thread ends by itself once its watch is let go), and
// one core to run on (where a thread is often preempted anywhere).
#include <sched.h>

#include <cstddef>
#include <filesystem>
#include <iterator>

namespace folderwatchtest {

inline std::size_t threadCount() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

inline bool pinToOneCore() {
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

}  // namespace folderwatchtest
