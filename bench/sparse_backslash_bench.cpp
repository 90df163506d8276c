// Sparse backslash through the builtin table (mldivide) against the sparse
// library it chooses called directly on the same matrix in the same run:
// CHOLMOD (analyze, factorize, solve) for 2-D and 3-D Poisson matrices,
// UMFPACK (symbolic, numeric, solve) for convection-diffusion matrices and
// for symmetric indefinite saddle-point matrices (which backslash hands to
// its symmetric indefinite solver), with scipy's spsolve timed by itself in
// a child process as a reference column. The program runs itself twice:
// with one BLAS thread and with as many as the machine has cores.
//
// Usage: sparse_backslash_bench [word]  runs only the cases whose name
// contains the word (e.g. "saddle", "3-D", "1000^2").
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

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

// [K B'; B -eps*I] with K a 2-D Laplacian on a k^2 grid and B a sparse
// coupling of k^2/4 constraints: random grid points (which leaves little
// locality for any ordering) or, like a discrete divergence, the four grid
// points of each 2-by-2 cell.
krArray* saddle(std::size_t k, bool local) {
    krArray* K = poisson(k, 2, 0);
    const std::size_t n = k * k, m = (k / 2) * (k / 2);
    Builder b(n + m);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t q = krGetJc(K)[j]; q < krGetJc(K)[j + 1]; ++q) b.add(krGetIr(K)[q], j, krGetPr(K)[q]);
    std::mt19937 gen(3);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t cx = 2 * (i % (k / 2)), cy = 2 * (i / (k / 2));
        for (int e = 0; e < (local ? 4 : 3); ++e) {
            const std::size_t j = local ? (cx + (e & 1)) + (cy + (e >> 1)) * k : gen() % n;
            const double v = (local && (e == 1 || e == 2) ? -1.0 : 1.0) * (1.0 + (gen() % 7) / 7.0);
            b.add(n + i, j, v);
            b.add(j, n + i, v);
        }
        b.add(n + i, n + i, -1e-3);
    }
    krDestroyArray(K);
    return b.build();
}

double seconds(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// scipy's spsolve on the same matrix and right-hand side, in a child
// process started without a shell; the child times its own calls (the
// median of `trials`) so that loading the matrix is not counted. Negative
// when it could not run.
const char* const kScipyScript = R"(
import sys, time, numpy as np, scipy.sparse as sp, scipy.sparse.linalg as la
folder, n, trials = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
jc = np.fromfile(folder + '/jc', dtype=np.int64)
ir = np.fromfile(folder + '/ir', dtype=np.int64)
pr = np.fromfile(folder + '/pr', dtype=np.float64)
b = np.fromfile(folder + '/b', dtype=np.float64)
A = sp.csc_matrix((pr, ir, jc), shape=(n, n))
times = []
for _ in range(trials):
    t = time.perf_counter()
    la.spsolve(A, b)
    times.append(time.perf_counter() - t)
print(sorted(times)[len(times) // 2])
)";

void writeBlock(const std::string& path, const void* data, std::size_t bytes) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, bytes, f);
        std::fclose(f);
    }
}

double scipySeconds(const krArray* A, const std::vector<double>& b, int trials) {
    char folder[] = "/tmp/korvel_spsolve_XXXXXX";
    if (!mkdtemp(folder)) return -1;
    const std::string dir = folder;
    const std::size_t n = krGetN(A), nnz = krGetJc(A)[n];
    writeBlock(dir + "/jc", krGetJc(A), (n + 1) * sizeof(krIndex));
    writeBlock(dir + "/ir", krGetIr(A), nnz * sizeof(krIndex));
    writeBlock(dir + "/pr", krGetPr(A), nnz * sizeof(double));
    writeBlock(dir + "/b", b.data(), n * sizeof(double));
    int fds[2];
    double result = -1;
    if (pipe(fds) == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string size = std::to_string(n), count = std::to_string(trials);
        std::vector<std::string> words = {"/usr/bin/python3", "-c", kScipyScript, dir, size, count};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t child = -1;
        const bool started = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string out;
        char buffer[256];
        ssize_t got;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
        close(fds[0]);
        int status = 0;
        if (started && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            result = std::atof(out.c_str());
    }
    for (const char* name : {"/jc", "/ir", "/pr", "/b"}) unlink((dir + name).c_str());
    rmdir(folder);
    return result;
}

struct Problem {
    const char* name;
    std::function<krArray*()> make;
    const char* peer;
    void (*direct)(const krArray*, const std::vector<double>&);
    bool scipy;  // SuperLU takes minutes on the larger ones
};

int run() {
    auto* lib = korvel::host::BuiltinLibrary::load(std::string(KORVEL_BENCH_STAGE) + "/bin/win32/libovnumfactor.dll",
                                                   "numfactor")
                    .release();
    const Problem problems[] = {
        {"2-D Poisson 100^2", [] { return poisson(100, 2, 0); }, "CHOLMOD", cholmodDirect, true},
        {"2-D Poisson 316^2", [] { return poisson(316, 2, 0); }, "CHOLMOD", cholmodDirect, true},
        {"2-D Poisson 1000^2", [] { return poisson(1000, 2, 0); }, "CHOLMOD", cholmodDirect, false},
        {"3-D Poisson 22^3", [] { return poisson(22, 3, 0); }, "CHOLMOD", cholmodDirect, true},
        {"3-D Poisson 32^3", [] { return poisson(32, 3, 0); }, "CHOLMOD", cholmodDirect, false},
        {"3-D Poisson 48^3", [] { return poisson(48, 3, 0); }, "CHOLMOD", cholmodDirect, false},
        {"convection-diffusion 316^2", [] { return poisson(316, 2, 0.4); }, "UMFPACK", umfpackDirect, true},
        {"convection-diffusion 700^2", [] { return poisson(700, 2, 0.4); }, "UMFPACK", umfpackDirect, false},
        {"saddle point random 20^2+", [] { return saddle(20, false); }, "UMFPACK", umfpackDirect, true},
        {"saddle point random 60^2+", [] { return saddle(60, false); }, "UMFPACK", umfpackDirect, false},
        {"saddle point local 60^2+", [] { return saddle(60, true); }, "UMFPACK", umfpackDirect, true},
        {"saddle point local 200^2+", [] { return saddle(200, true); }, "UMFPACK", umfpackDirect, false},
        {"saddle point local 280^2+", [] { return saddle(280, true); }, "UMFPACK", umfpackDirect, false},
    };
    const char* filter = std::getenv("KORVEL_SPARSE_BENCH_CASES");
    std::printf("%-28s %8s %12s %12s %7s %12s %7s\n", "matrix", "n", "backslash[s]", "direct[s]", "ratio",
                "spsolve[s]", "ratio");
    for (const Problem& p : problems) {
        if (filter && *filter && std::string(p.name).find(filter) == std::string::npos) continue;
        krArray* A = p.make();
        const std::size_t n = krGetN(A);
        std::vector<double> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + static_cast<double>(i % 7);
        krArray* B = krCreateDoubleMatrix_730(n, 1, krREAL);
        std::copy(b.begin(), b.end(), krGetPr(B));
        bool failed = false;
        auto ours = [&] {
            korvel::host::CallResult r = lib->call(106, 1, {A, B});
            failed = failed || !r.ok();
        };
        auto direct = [&] { p.direct(A, b); };
        // One call of each sizes the trials; then they alternate which side
        // goes first, and the figures are medians.
        const double first = seconds(ours) + seconds(direct);
        const int trials = std::clamp(static_cast<int>(1.5 / first), 3, 15);
        std::vector<double> tOurs, tDirect, ratios;
        for (int t = 0; t < trials; ++t) {
            double a, d;
            if (t % 2 == 0) {
                a = seconds(ours);
                d = seconds(direct);
            } else {
                d = seconds(direct);
                a = seconds(ours);
            }
            tOurs.push_back(a);
            tDirect.push_back(d);
            ratios.push_back(a / d);
        }
        const double scipy = p.scipy ? scipySeconds(A, b, trials) : -1;
        const double direct_s = korvel::bench::median(tDirect);
        char scipyText[32] = "-", scipyRatio[32] = "-";
        if (scipy > 0) {
            std::snprintf(scipyText, sizeof scipyText, "%.4f", scipy);
            std::snprintf(scipyRatio, sizeof scipyRatio, "%.2f", scipy / direct_s);
        }
        std::printf("%-28s %8zu %12.4f %12.4f %7.2f %12s %7s  (%s, ratio range %.2f-%.2f, %d trials%s)\n", p.name,
                    n, korvel::bench::median(tOurs), direct_s, korvel::bench::median(ratios), scipyText, scipyRatio,
                    p.peer, *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()), trials, failed ? ", backslash failed" : "");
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
    // The measuring children inherit the choice of cases.
    if (argc > 1 && std::string(argv[1]) != "--run") setenv("KORVEL_SPARSE_BENCH_CASES", argv[1], 1);
    return korvel::bench::mainPerThreadSetting(argc, argv, run);
}
