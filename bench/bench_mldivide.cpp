// Time of left division through the builtin table against the raw LAPACK
// calls that do the same work (lange, getrf, gecon, getrs on copies), for
// n = 4 .. 2048, measured in the same run. The program runs itself twice:
// with one BLAS thread and with as many as the machine has cores.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "libkr.h"

extern "C" {
void dgetrf_(const int*, const int*, double*, const int*, int*, int*);
void dgetrs_(const char*, const int*, const int*, const double*, const int*, const int*, double*, const int*, int*,
             size_t);
void dgecon_(const char*, const int*, const double*, const int*, const double*, double*, double*, int*, int*,
             size_t);
double dlange_(const char*, const int*, const int*, const double*, const int*, double*, size_t);
}

namespace {

using Clock = std::chrono::steady_clock;

// Best time of several runs, each run at least a few milliseconds long.
template <class F>
double bestSeconds(F&& f) {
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

int runSizes() {
    auto lib = korvel::host::BuiltinLibrary::load(std::string(KORVEL_BENCH_STAGE) + "/bin/win32/libovnumfactor.dll",
                                                  "numfactor")
                   .release();
    std::printf("%6s %14s %14s %8s\n", "n", "mldivide [s]", "raw LAPACK [s]", "ratio");
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> d(-1, 1);
    for (int n = 4; n <= 2048; n *= 2) {
        std::vector<double> a(static_cast<size_t>(n) * n), b(n);
        for (auto& x : a) x = d(gen);
        for (int i = 0; i < n; ++i) a[i + static_cast<size_t>(i) * n] += n;  // well conditioned, not structured
        for (auto& x : b) x = d(gen);
        krArray* A = krCreateDoubleMatrix_730(n, n, krREAL);
        krArray* B = krCreateDoubleMatrix_730(n, 1, krREAL);
        std::copy(a.begin(), a.end(), krGetPr(A));
        std::copy(b.begin(), b.end(), krGetPr(B));

        const double tDivide = bestSeconds([&] {
            korvel::host::CallResult r = lib->call(106, 1, {A, B});
            if (!r.ok()) std::abort();
        });
        std::vector<double> fa(a.size()), fb(n), work(4 * static_cast<size_t>(n));
        std::vector<int> ipiv(n), iwork(n);
        const double tRaw = bestSeconds([&] {
            std::copy(a.begin(), a.end(), fa.begin());
            std::copy(b.begin(), b.end(), fb.begin());
            int info = 0, one = 1;
            double rcond = 0;
            const double anorm = dlange_("1", &n, &n, fa.data(), &n, work.data(), 1);
            dgetrf_(&n, &n, fa.data(), &n, ipiv.data(), &info);
            dgecon_("1", &n, fa.data(), &n, &anorm, &rcond, work.data(), iwork.data(), &info, 1);
            dgetrs_("N", &n, &one, fa.data(), &n, ipiv.data(), fb.data(), &n, &info, 1);
        });
        std::printf("%6d %14.6e %14.6e %8.3f\n", n, tDivide, tRaw, tDivide / tRaw);
        std::fflush(stdout);
        krDestroyArray(A);
        krDestroyArray(B);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--run") == 0) return runSizes();
    // The BLAS reads its thread count when it is loaded: one child per setting.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned threads : {1u, cores}) {
        std::printf("== BLAS threads: %u\n", threads);
        std::fflush(stdout);
        const std::string setting = std::to_string(threads);
        setenv("OPENBLAS_NUM_THREADS", setting.c_str(), 1);
        const pid_t child = fork();
        if (child == 0) {
            char run[] = "--run";
            char* args[] = {argv[0], run, nullptr};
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
