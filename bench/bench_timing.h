#pragma once
// Timing of the benchmark programs: a builtin and the raw calls doing the
// same work are measured in alternating trials, so that whatever the machine
// does meanwhile (other builds, frequency changes) falls on both alike; the
// figures are the medians and the spread of the per-trial ratios.
//
// A program measures in child processes it starts from itself: once with all
// sizes in one process (each size after the others) and once per size alone,
// each with one BLAS thread and with several (the BLAS reads its thread count
// only when it is loaded). The parent gathers one table of ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace korvel::bench {

struct Comparison {
    double builtinSeconds = 0;  // median of one call
    double rawSeconds = 0;
    double ratio = 0;  // median of the per-trial ratios
    double ratioLow = 0, ratioHigh = 0;
    int trials = 0;
};

// Seconds taken by reps calls of f.
template <class F>
double timeCalls(F& f, int reps) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int r = 0; r < reps; ++r) f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of five timings of f, each repeating it until it is long enough
// to time (for programs that compare one operation against one peer).
template <class F>
double bestSeconds(F&& f) {
    double best = 1e300;
    int reps = 1;
    for (int trial = 0; trial < 5; ++trial) {
        const double s = timeCalls(f, reps) / reps;
        best = std::min(best, s);
        if (s * reps < 0.005) reps *= 4;
    }
    return best;
}

// Runs run() in a child process once with one BLAS thread and once with the
// machine's cores (the BLAS reads its thread count when it is loaded); a
// child is this program again with the argument "--run".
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

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One warm-up call of each side sizes the batches (a batch lasts at least a
// few milliseconds, so short calls are not lost in clock noise) and the
// number of trials (at least 3, more while they fit the budget); then the
// trials alternate which side goes first.
template <class B, class R>
Comparison compare(B&& builtin, R&& raw, double budgetSeconds = 0.12) {
    const double warmBuiltin = timeCalls(builtin, 1), warmRaw = timeCalls(raw, 1);
    const double one = std::max({warmBuiltin, warmRaw, 1e-7});
    const int reps = std::max(1, static_cast<int>(0.003 / one));
    const double pair = (warmBuiltin + warmRaw) * reps;
    const int trials = std::clamp(static_cast<int>(budgetSeconds / std::max(pair, 1e-9)), 3, 15);
    std::vector<double> tb, tr, ratios;
    for (int t = 0; t < trials; ++t) {
        double b, r;
        if (t % 2 == 0) {
            b = timeCalls(builtin, reps);
            r = timeCalls(raw, reps);
        } else {
            r = timeCalls(raw, reps);
            b = timeCalls(builtin, reps);
        }
        tb.push_back(b / reps);
        tr.push_back(r / reps);
        ratios.push_back(b / r);
    }
    Comparison c;
    c.builtinSeconds = median(tb);
    c.rawSeconds = median(tr);
    c.ratio = median(ratios);
    c.ratioLow = *std::min_element(ratios.begin(), ratios.end());
    c.ratioHigh = *std::max_element(ratios.begin(), ratios.end());
    c.trials = trials;
    return c;
}

// The line a measuring child prints for the parent to gather.
inline void report(const std::string& name, int n, const Comparison& c) {
    std::printf("@\t%s\t%d\t%.4e\t%.4e\t%.3f\t%.3f\t%.3f\t%d\n", name.c_str(), n, c.builtinSeconds, c.rawSeconds,
                c.ratio, c.ratioLow, c.ratioHigh, c.trials);
    std::fflush(stdout);
}

// The parent: runs `program --run <sizes>` for every setting, shows each
// child's lines as they come and ends with one table: a row per case and
// size, a column per setting, the median ratio and its range.
class Runner {
public:
    Runner(const char* program, std::vector<int> sizes, std::vector<unsigned> threads, std::vector<std::string> extra)
        : program_(program), sizes_(std::move(sizes)), threads_(std::move(threads)), extra_(std::move(extra)) {}

    int run(int aloneFrom) {
        for (unsigned t : threads_) {
            runChild(t, sizes_, column(t, "after"));
            for (int n : sizes_)
                if (n >= aloneFrom) runChild(t, {n}, column(t, "alone"));
        }
        printTable();
        return 0;
    }

private:
    static std::string column(unsigned threads, const char* mode) {
        return std::to_string(threads) + (threads == 1 ? " thread " : " threads ") + mode;
    }

    void runChild(unsigned threads, const std::vector<int>& sizes, const std::string& col) {
        if (std::find(columns_.begin(), columns_.end(), col) == columns_.end()) columns_.push_back(col);
        std::string list;
        for (int n : sizes) list += (list.empty() ? "" : ",") + std::to_string(n);
        std::printf("== %s, sizes %s\n", col.c_str(), list.c_str());
        std::fflush(stdout);
        int fds[2];
        if (pipe(fds) != 0) return;
        const pid_t child = fork();
        if (child == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            const std::string setting = std::to_string(threads);
            setenv("OPENBLAS_NUM_THREADS", setting.c_str(), 1);
            std::vector<std::string> words = {program_, "--run", list};
            words.insert(words.end(), extra_.begin(), extra_.end());
            std::vector<char*> args;
            for (auto& w : words) args.push_back(w.data());
            args.push_back(nullptr);
            execv("/proc/self/exe", args.data());
            _exit(127);
        }
        close(fds[1]);
        FILE* in = fdopen(fds[0], "r");
        char line[1024];
        while (in && std::fgets(line, sizeof line, in)) {
            if (line[0] == '@') {
                char name[256];
                int n = 0;
                double tb, tr, ratio, low, high;
                int trials;
                if (std::sscanf(line, "@\t%255[^\t]\t%d\t%lf\t%lf\t%lf\t%lf\t%lf\t%d", name, &n, &tb, &tr, &ratio, &low,
                                &high, &trials) == 8) {
                    std::printf("  %-34s %5d %11.3e %11.3e  %6.3f [%5.3f-%5.3f] x%d\n", name, n, tb, tr, ratio, low,
                                high, trials);
                    const auto key = std::make_pair(std::string(name), n);
                    if (!cells_.count(key)) {
                        order_.push_back(key);
                        rank(key.first);
                    }
                    char cell[64];
                    std::snprintf(cell, sizeof cell, "%.2f [%.2f-%.2f]", ratio, low, high);
                    cells_[key][col] = cell;
                }
            } else {
                std::fputs(line, stdout);
            }
            std::fflush(stdout);
        }
        if (in) std::fclose(in);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::printf("(run failed)\n");
    }

    void printTable() {
        std::sort(order_.begin(), order_.end(), [&](const auto& a, const auto& b) {
            return std::make_pair(rank(a.first), a.second) < std::make_pair(rank(b.first), b.second);
        });
        std::printf("\nRatio builtin / raw (median of alternating trials [lowest-highest]):\n");
        std::printf("%-34s %5s", "case", "n");
        for (const auto& c : columns_) std::printf("  %-19s", c.c_str());
        std::printf("\n");
        for (const auto& key : order_) {
            std::printf("%-34s %5d", key.first.c_str(), key.second);
            for (const auto& c : columns_) {
                auto it = cells_[key].find(c);
                std::printf("  %-19s", it == cells_[key].end() ? "-" : it->second.c_str());
            }
            std::printf("\n");
        }
    }

    // Cases keep the order of their first appearance (registered as they
    // come, so sorting only reads it); sizes follow within.
    std::size_t rank(const std::string& name) {
        auto it = std::find(names_.begin(), names_.end(), name);
        if (it != names_.end()) return static_cast<std::size_t>(it - names_.begin());
        names_.push_back(name);
        return names_.size() - 1;
    }

    std::string program_;
    std::vector<int> sizes_;
    std::vector<unsigned> threads_;
    std::vector<std::string> extra_;
    std::vector<std::string> columns_;
    std::vector<std::pair<std::string, int>> order_;
    std::vector<std::string> names_;
    std::map<std::pair<std::string, int>, std::map<std::string, std::string>> cells_;
};

// "8,64,256" -> {8, 64, 256}.
inline std::vector<int> parseSizes(const char* text) {
    std::vector<int> out;
    for (const char* p = text; *p;) {
        out.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

}  // namespace korvel::bench
