// Sparse backslash through the builtin table (mldivide) against the sparse
// library it chooses called directly on the same matrix in the same run:
// CHOLMOD (analyze, factorize, solve) for 2-D and 3-D Poisson matrices,
// UMFPACK (symbolic, numeric, solve) for a convection-diffusion matrix and
// for a symmetric indefinite saddle-point matrix (which backslash hands to
// its symmetric indefinite solver). The program runs itself twice: with one
// BLAS thread and with as many as the machine has cores.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "cholmod.h"
#include "host.h"
#include "libkr.h"
#include "umfpack.h"

namespace {

using Long = SuiteSparse_long;

// Column-wise triplets, assembled into a sparse krArray with sorted rows
// (repeated positions summed).
struct Builder {
    std::size_t n;
    std::vector<std::vector<std::pair<std::size_t, double>>> columns;
    explicit Builder(std::size_t size) : n(size), columns(size) {}
    void add(std::size_t i, std::size_t j, double v) { columns[j].emplace_back(i, v); }
    krArray* build() {
        std::size_t nnz = 0;
        for (auto& c : columns) {
            std::sort(c.begin(), c.end());
            std::size_t out = 0;
            for (std::size_t k = 0; k < c.size(); ++k) {
                if (out > 0 && c[out - 1].first == c[k].first)
                    c[out - 1].second += c[k].second;
                else
                    c[out++] = c[k];
            }
            c.resize(out);
            nnz += c.size();
        }
        krArray* A = krCreateSparse_730(n, n, nnz, krREAL);
        std::size_t k = 0;
        for (std::size_t j = 0; j < n; ++j) {
            krGetJc(A)[j] = k;
            for (auto& [i, v] : columns[j]) {
                krGetIr(A)[k] = i;
                krGetPr(A)[k] = v;
                ++k;
            }
        }
        krGetJc(A)[n] = k;
        return A;
    }
};

// The 5- or 7-point Laplacian on a k^d grid, plus convection c * d/dx.
krArray* poisson(std::size_t k, int dims, double convection) {
    const std::size_t n = dims == 2 ? k * k : k * k * k;
    Builder b(n);
    const std::size_t strides[3] = {1, k, k * k};
    for (std::size_t p = 0; p < n; ++p) {
        b.add(p, p, 2.0 * dims);
        std::size_t rest = p;
        for (int d = 0; d < dims; ++d) {
            const std::size_t coordinate = rest % k;
            rest /= k;
            const double skew = d == 0 ? convection : 0.0;
            if (coordinate > 0) b.add(p, p - strides[d], -1.0 - skew);
            if (coordinate + 1 < k) b.add(p, p + strides[d], -1.0 + skew);
        }
    }
    return b.build();
}

// [K B'; B -eps*I] with K a 2-D Laplacian and B a sparse random coupling.
krArray* saddle(std::size_t k) {
    krArray* K = poisson(k, 2, 0);
    const std::size_t n = k * k, m = n / 4;
    Builder b(n + m);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t q = krGetJc(K)[j]; q < krGetJc(K)[j + 1]; ++q) b.add(krGetIr(K)[q], j, krGetPr(K)[q]);
    std::mt19937 gen(3);
    for (std::size_t i = 0; i < m; ++i) {
        for (int e = 0; e < 3; ++e) {
            const std::size_t j = gen() % n;
            const double v = 1.0 + (gen() % 7) / 7.0;
            b.add(n + i, j, v);
            b.add(j, n + i, v);
        }
        b.add(n + i, n + i, -1e-3);
    }
    krDestroyArray(K);
    return b.build();
}

// Best of three runs (the large problems take seconds each).
double bestOfThree(const std::function<void()>& f) {
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void cholmodDirect(const krArray* A, const std::vector<double>& b) {
    cholmod_common c;
    cholmod_l_start(&c);
    cholmod_sparse a{};
    a.nrow = a.ncol = krGetN(A);
    a.nzmax = krGetNzmax(A);
    a.p = krGetJc(A);
    a.i = krGetIr(A);
    a.x = krGetPr(A);
    a.stype = 1;
    a.itype = CHOLMOD_LONG;
    a.xtype = CHOLMOD_REAL;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = a.packed = 1;
    cholmod_dense rhs{};
    rhs.nrow = rhs.d = rhs.nzmax = b.size();
    rhs.ncol = 1;
    rhs.x = const_cast<double*>(b.data());
    rhs.xtype = CHOLMOD_REAL;
    rhs.dtype = CHOLMOD_DOUBLE;
    cholmod_factor* L = cholmod_l_analyze(&a, &c);
    cholmod_l_factorize(&a, L, &c);
    cholmod_dense* x = cholmod_l_solve(CHOLMOD_A, L, &rhs, &c);
    cholmod_l_free_dense(&x, &c);
    cholmod_l_free_factor(&L, &c);
    cholmod_l_finish(&c);
}

void umfpackDirect(const krArray* A, const std::vector<double>& b) {
    const Long n = static_cast<Long>(krGetN(A));
    const Long* ap = reinterpret_cast<const Long*>(krGetJc(A));
    const Long* ai = reinterpret_cast<const Long*>(krGetIr(A));
    std::vector<double> x(b.size());
    void *symbolic = nullptr, *numeric = nullptr;
    umfpack_dl_symbolic(n, n, ap, ai, krGetPr(A), &symbolic, nullptr, nullptr);
    umfpack_dl_numeric(ap, ai, krGetPr(A), symbolic, &numeric, nullptr, nullptr);
    umfpack_dl_free_symbolic(&symbolic);
    umfpack_dl_solve(UMFPACK_A, ap, ai, krGetPr(A), x.data(), b.data(), numeric, nullptr, nullptr);
    umfpack_dl_free_numeric(&numeric);
}

int run() {
    auto* lib = korvel::host::BuiltinLibrary::load(std::string(KORVEL_BENCH_STAGE) + "/bin/win32/libovnumfactor.dll",
                                                   "numfactor")
                    .release();
    struct Problem {
        const char* name;
        std::function<krArray*()> make;
        const char* peer;
        void (*direct)(const krArray*, const std::vector<double>&);
    };
    const Problem problems[] = {
        {"2-D Poisson 100^2", [] { return poisson(100, 2, 0); }, "CHOLMOD", cholmodDirect},
        {"2-D Poisson 316^2", [] { return poisson(316, 2, 0); }, "CHOLMOD", cholmodDirect},
        {"2-D Poisson 700^2", [] { return poisson(700, 2, 0); }, "CHOLMOD", cholmodDirect},
        {"3-D Poisson 22^3", [] { return poisson(22, 3, 0); }, "CHOLMOD", cholmodDirect},
        {"3-D Poisson 32^3", [] { return poisson(32, 3, 0); }, "CHOLMOD", cholmodDirect},
        {"convection-diffusion 316^2", [] { return poisson(316, 2, 0.4); }, "UMFPACK", umfpackDirect},
        {"saddle point 20^2+", [] { return saddle(20); }, "UMFPACK", umfpackDirect},
    };
    std::printf("%-28s %9s %12s %12s %8s\n", "matrix", "n", "backslash[s]", "direct[s]", "ratio");
    for (const Problem& p : problems) {
        krArray* A = p.make();
        const std::size_t n = krGetN(A);
        std::vector<double> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + static_cast<double>(i % 7);
        krArray* B = krCreateDoubleMatrix_730(n, 1, krREAL);
        std::copy(b.begin(), b.end(), krGetPr(B));
        bool failed = false;
        const double tOurs = bestOfThree([&] {
            korvel::host::CallResult r = lib->call(106, 1, {A, B});
            failed = failed || !r.ok();
        });
        const double tDirect = bestOfThree([&] { p.direct(A, b); });
        std::printf("%-28s %9zu %12.4f %12.4f %8.2f  (%s%s)\n", p.name, n, tOurs, tDirect, tOurs / tDirect, p.peer,
                    failed ? ", backslash failed" : "");
        std::fflush(stdout);
        krDestroyArray(A);
        krDestroyArray(B);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // CHOLMOD's OpenMP loops spin while they wait; on a machine shared with
    // other work that spinning, not the factorization, would be measured.
    setenv("OMP_WAIT_POLICY", "passive", 0);
    return korvel::bench::mainPerThreadSetting(argc, argv, run);
}
