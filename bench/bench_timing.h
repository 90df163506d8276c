#pragma once
// Timing helpers of the benchmark programs: the best time of repeated runs,
// and one run of the measurements per BLAS thread setting.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace korvel::bench {

// Best time of several runs of f, in seconds; each run is repeated until it
// lasts a few milliseconds, so that short calls are not lost in clock noise.
template <class F>
double bestSeconds(F&& f) {
    using Clock = std::chrono::steady_clock;
    double best = 1e300;
    int reps = 1;
    for (int trial = 0; trial < 5; ++trial) {
        const auto start = Clock::now();
        for (int r = 0; r < reps; ++r) f();
        const double s = std::chrono::duration<double>(Clock::now() - start).count() / reps;
        best = std::min(best, s);
        if (s * reps < 0.005) reps *= 4;
    }
    return best;
}

// The main of a benchmark: with "--run" it measures (run()); otherwise it
// starts itself once with one BLAS thread and once with the machine's cores,
// as the BLAS reads its thread count only when it is loaded. The child is
// this very program (/proc/self/exe), started without a shell.
inline int mainPerThreadSetting(int argc, char** argv, int (*run)()) {
    if (argc > 1 && std::strcmp(argv[1], "--run") == 0) return run();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned threads : {1u, cores}) {
        std::printf("== BLAS threads: %u\n", threads);
        std::fflush(stdout);
        const std::string setting = std::to_string(threads);
        setenv("OPENBLAS_NUM_THREADS", setting.c_str(), 1);
        const pid_t child = fork();
        if (child == 0) {
            char runWord[] = "--run";
            char* args[] = {argv[0], runWord, nullptr};
            execv("/proc/self/exe", args);
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::printf("(run failed)\n");
        if (cores == 1) break;
    }
    return 0;
}

}  // namespace korvel::bench
