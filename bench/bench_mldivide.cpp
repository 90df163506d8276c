// Time of left division through the builtin table against the raw LAPACK
// calls that do the same work (lange, getrf, gecon, getrs on copies), for
// n = 4 .. 2048, measured in the same run. The program runs itself twice:
// with one BLAS thread and with as many as the machine has cores.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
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

using korvel::bench::bestSeconds;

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

int main(int argc, char** argv) { return korvel::bench::mainPerThreadSetting(argc, argv, runSizes); }
