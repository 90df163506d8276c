// Time of the matrix product through the builtin table against the raw BLAS
// call on the same operands, measured in the same run, for n = 4 .. 2048:
// real A*B against dgemm, complex A*B (split storage) against zgemm
// (interleaved), and the Gram product A'*A against dsyrk. The program runs
// itself twice: with one BLAS thread and with as many as the machine has.
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "host.h"
#include "libkr.h"

extern "C" {
// Fortran calling convention: scalars go by pointer, matrices are column-major, and the two
// trailing size_t values are the lengths of the two character arguments, which is why the calls
// end in 1, 1.
void dgemm_(const char*, const char*, const int*, const int*, const int*, const double*, const double*, const int*,
            const double*, const int*, const double*, double*, const int*, size_t, size_t);
void zgemm_(const char*, const char*, const int*, const int*, const int*, const std::complex<double>*,
            const std::complex<double>*, const int*, const std::complex<double>*, const int*,
            const std::complex<double>*, std::complex<double>*, const int*, size_t, size_t);
void dsyrk_(const char*, const char*, const int*, const int*, const double*, const double*, const int*,
            const double*, double*, const int*, size_t, size_t);
}

namespace {

using korvel::bench::bestSeconds;
constexpr std::size_t kMtimes = 125;
constexpr std::size_t kMtimesTransposed = 129;

// Draws the whole real part before the imaginary one. The generator is taken by reference, so
// successive matrices differ, while its fixed seed repeats them from run to run. The caller must
// destroy the array.
krArray* randomArray(int n, bool complex, std::mt19937& gen) {
    std::uniform_real_distribution<double> d(-1, 1);
    krArray* a = krCreateDoubleMatrix_730(n, n, complex ? krCOMPLEX : krREAL);
    const std::size_t count = static_cast<std::size_t>(n) * n;
    for (std::size_t i = 0; i < count; ++i) krGetPr(a)[i] = d(gen);
    if (complex)
        for (std::size_t i = 0; i < count; ++i) krGetPi(a)[i] = d(gen);
    return a;
}

// Only for complex arrays, since the imaginary part is read for every element.
std::vector<std::complex<double>> interleaved(const krArray* a) {
    const std::size_t count = krGetNumberOfElements(a);
    std::vector<std::complex<double>> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = {krGetPr(a)[i], krGetPi(a)[i]};
    return out;
}

int runSizes() {
    auto lib = korvel::host::BuiltinLibrary::load(std::string(KORVEL_BENCH_STAGE) + "/bin/win32/libovnumfactor.dll",
                                                  "numfactor");
    std::printf("%6s %12s %12s %7s %12s %12s %7s %12s %12s %7s\n", "n", "real [s]", "dgemm [s]", "ratio",
                "complex [s]", "zgemm [s]", "ratio", "A'*A [s]", "dsyrk [s]", "ratio");
    std::mt19937 gen(1);
    krArray* code6 = krCreateDoubleScalar(6);
    for (int n = 4; n <= 2048; n *= 2) {
        krArray* A = randomArray(n, false, gen);
        krArray* B = randomArray(n, false, gen);
        krArray* Ac = randomArray(n, true, gen);
        krArray* Bc = randomArray(n, true, gen);
        const std::size_t count = static_cast<std::size_t>(n) * n;
        // A failed call ends the program, so an early error return can't pass for a fast product.
        // The result lives only inside this call, so making it counts in the builtin's time,
        // whereas the BLAS calls write into buffers allocated beforehand.
        auto call = [&](std::size_t entry, std::vector<const krArray*> args) {
            korvel::host::CallResult r = lib->call(entry, 1, args);
            if (!r.ok()) std::abort();
        };
        // With beta zero, BLAS overwrites the output without using its old contents, so c needs no
        // clearing between repeats or before dsyrk reuses it.
        const double one = 1, zero = 0;

        const double tReal = bestSeconds([&] { call(kMtimes, {A, B}); });
        std::vector<double> c(count);
        const double tDgemm = bestSeconds([&] {
            dgemm_("N", "N", &n, &n, &n, &one, krGetPr(A), &n, krGetPr(B), &n, &zero, c.data(), &n, 1, 1);
        });

        const double tComplex = bestSeconds([&] { call(kMtimes, {Ac, Bc}); });
        // Converted outside the timed calls, so zgemm's figure leaves out the cost of
        // interleaving.
        const auto ai = interleaved(Ac), bi = interleaved(Bc);
        std::vector<std::complex<double>> ci(count);
        const std::complex<double> cone = 1, czero = 0;
        const double tZgemm = bestSeconds(
            [&] { zgemm_("N", "N", &n, &n, &n, &cone, ai.data(), &n, bi.data(), &n, &czero, ci.data(), &n, 1, 1); });

        const double tGram = bestSeconds([&] { call(kMtimesTransposed, {A, A, code6}); });
        // Fills just the lower triangle of A'*A; the upper one still holds what dgemm left there.
        const double tSyrk =
            bestSeconds([&] { dsyrk_("L", "T", &n, &n, &one, krGetPr(A), &n, &zero, c.data(), &n, 1, 1); });

        // Ratios are builtin over BLAS: 3e-4 s against 2e-4 s prints 1.500, above 1 meaning the
        // builtin is slower.
        std::printf("%6d %12.4e %12.4e %7.3f %12.4e %12.4e %7.3f %12.4e %12.4e %7.3f\n", n, tReal, tDgemm,
                    tReal / tDgemm, tComplex, tZgemm, tComplex / tZgemm, tGram, tSyrk, tGram / tSyrk);
        std::fflush(stdout);
        // Freed for each size: at n = 2048 the four hold 32 + 32 + 64 + 64 = 192 MiB.
        for (krArray* x : {A, B, Ac, Bc}) krDestroyArray(x);
    }
    krDestroyArray(code6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The builtin library is loaded inside runSizes, not here.
    return korvel::bench::mainPerThreadSetting(argc, argv, runSizes);
}
