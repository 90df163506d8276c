// Sparse products through the builtin table (mtimes) against CXSparse,
// CHOLMOD and Eigen on the same operands, one thread: S·D for k = 1, 4, 16
// and 64 dense columns, real and complex, and S·S (a second S·S row holds
// CXSparse to the same result as the others: zeros dropped, rows sorted),
// on 2-D Poisson matrices and random matrices of about 1e4, 1e5 and 1e6
// stored entries. A ratio is our time over the peer's (below 1: we are
// faster).
#include <malloc.h>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "cholmod.h"
#include "cs.h"
#include "host.h"
#include "libkr.h"

namespace {

using korvel::bench::median;
using korvel::bench::timeCalls;
using cplx = std::complex<double>;
constexpr std::size_t kMtimes = 125;

// A square test matrix in compressed columns with split values.
struct Csc {
    std::string name;
    std::int64_t n = 0;
    std::vector<std::int64_t> p{0}, i;
    std::vector<double> re, im;
    std::size_t nnz() const { return i.size(); }
};

Csc poisson(int grid, std::mt19937& gen) {
    std::uniform_real_distribution<double> u(-1, 1);
    Csc a;
    a.n = static_cast<std::int64_t>(grid) * grid;
    a.name = "poisson " + std::to_string(grid) + "^2";
    for (int x = 0; x < grid; ++x) {
        for (int y = 0; y < grid; ++y) {
            const std::int64_t j = static_cast<std::int64_t>(x) * grid + y;
            auto add = [&](std::int64_t row, double v) {
                a.i.push_back(row);
                a.re.push_back(v);
                a.im.push_back(u(gen));
            };
            if (x > 0) add(j - grid, -1);
            if (y > 0) add(j - 1, -1);
            add(j, 4);
            if (y + 1 < grid) add(j + 1, -1);
            if (x + 1 < grid) add(j + grid, -1);
            a.p.push_back(static_cast<std::int64_t>(a.i.size()));
        }
    }
    return a;
}

Csc randomMatrix(std::int64_t n, int perColumn, std::mt19937& gen) {
    std::uniform_int_distribution<std::int64_t> row(0, n - 1);
    std::uniform_real_distribution<double> u(-1, 1);
    Csc a;
    a.n = n;
    a.name = "random " + std::to_string(n);
    std::vector<std::int64_t> rows;
    for (std::int64_t j = 0; j < n; ++j) {
        rows.clear();
        for (int k = 0; k < perColumn; ++k) rows.push_back(row(gen));
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        for (std::int64_t r : rows) {
            a.i.push_back(r);
            a.re.push_back(u(gen));
            a.im.push_back(u(gen));
        }
        a.p.push_back(static_cast<std::int64_t>(a.i.size()));
    }
    return a;
}

krArray* toSparse(const Csc& a, bool complex) {
    krArray* s = krCreateSparse_730(a.n, a.n, a.nnz(), complex ? krCOMPLEX : krREAL);
    std::copy(a.p.begin(), a.p.end(), krGetJc(s));
    std::copy(a.i.begin(), a.i.end(), krGetIr(s));
    std::copy(a.re.begin(), a.re.end(), krGetPr(s));
    if (complex) std::copy(a.im.begin(), a.im.end(), krGetPi(s));
    return s;
}

// The peers' forms of the same operand.
struct Peers {
    cs_dl* csReal = nullptr;
    cs_cl* csComplex = nullptr;
    cholmod_sparse* chReal = nullptr;
    cholmod_sparse* chComplex = nullptr;
    Eigen::SparseMatrix<double, Eigen::ColMajor, std::int64_t> egReal;
    Eigen::SparseMatrix<cplx, Eigen::ColMajor, std::int64_t> egComplex;
    std::vector<cplx> interleaved;
};

void buildPeers(const Csc& a, Peers& peers, cholmod_common* cc) {
    const std::size_t nnz = a.nnz();
    peers.interleaved.resize(nnz);
    for (std::size_t k = 0; k < nnz; ++k) peers.interleaved[k] = {a.re[k], a.im[k]};
    peers.csReal = cs_dl_spalloc(a.n, a.n, nnz, 1, 0);
    std::copy(a.p.begin(), a.p.end(), peers.csReal->p);
    std::copy(a.i.begin(), a.i.end(), peers.csReal->i);
    std::copy(a.re.begin(), a.re.end(), peers.csReal->x);
    peers.csComplex = cs_cl_spalloc(a.n, a.n, nnz, 1, 0);
    std::copy(a.p.begin(), a.p.end(), peers.csComplex->p);
    std::copy(a.i.begin(), a.i.end(), peers.csComplex->i);
    std::copy(peers.interleaved.begin(), peers.interleaved.end(), peers.csComplex->x);
    for (int xtype : {CHOLMOD_REAL, CHOLMOD_COMPLEX}) {
        cholmod_sparse* c = cholmod_l_allocate_sparse(a.n, a.n, nnz, 1, 1, 0, xtype, cc);
        std::copy(a.p.begin(), a.p.end(), static_cast<SuiteSparse_long*>(c->p));
        std::copy(a.i.begin(), a.i.end(), static_cast<SuiteSparse_long*>(c->i));
        if (xtype == CHOLMOD_REAL) {
            std::copy(a.re.begin(), a.re.end(), static_cast<double*>(c->x));
            peers.chReal = c;
        } else {
            std::copy(peers.interleaved.begin(), peers.interleaved.end(), static_cast<cplx*>(c->x));
            peers.chComplex = c;
        }
    }
    using Real = Eigen::SparseMatrix<double, Eigen::ColMajor, std::int64_t>;
    using Complex = Eigen::SparseMatrix<cplx, Eigen::ColMajor, std::int64_t>;
    peers.egReal = Eigen::Map<const Real>(a.n, a.n, nnz, a.p.data(), a.i.data(), a.re.data());
    peers.egComplex = Eigen::Map<const Complex>(a.n, a.n, nnz, a.p.data(), a.i.data(), peers.interleaved.data());
}

void freePeers(Peers& peers, cholmod_common* cc) {
    cs_dl_spfree(peers.csReal);
    cs_cl_spfree(peers.csComplex);
    cholmod_l_free_sparse(&peers.chReal, cc);
    cholmod_l_free_sparse(&peers.chComplex, cc);
}

std::function<void()> mtimesCall(korvel::host::BuiltinLibrary& lib, const krArray* A, const krArray* B) {
    return [&lib, A, B] {
        korvel::host::CallResult r = lib.call(kMtimes, 1, {A, B});
        if (!r.ok()) {
            std::fprintf(stderr, "mtimes failed: %s\n", r.error->message.c_str());
            std::exit(1);
        }
    };
}

// Ours and the three peers timed, after a warm-up, in alternating rounds
// (each round runs every side once, in a rotating order, batched to last a
// few milliseconds), so that whatever the shared machine does meanwhile
// falls on all of them alike: the median seconds of each side and the
// median of the per-round ratios of ours over each peer.
struct Timings {
    double seconds[4];
    double ratio[3];
};

Timings timeSides(const std::function<void()> (&sides)[4]) {
    constexpr int kRounds = 9;
    int reps[4];
    for (int s = 0; s < 4; ++s) {
        const double one = std::max(timeCalls(sides[s], 1), 1e-7);
        reps[s] = std::max(1, static_cast<int>(0.003 / one));
    }
    // A warm-up of a few batches each, so that no side meets its code,
    // operands and result memory cold in the first rounds.
    for (int s = 0; s < 4; ++s) timeCalls(sides[s], 3 * reps[s]);
    std::vector<double> seconds[4], ratios[3];
    for (int round = 0; round < kRounds; ++round) {
        double t[4];
        for (int k = 0; k < 4; ++k) {
            const int s = (round + k) % 4;
            t[s] = timeCalls(sides[s], reps[s]) / reps[s];
        }
        for (int s = 0; s < 4; ++s) seconds[s].push_back(t[s]);
        for (int p = 0; p < 3; ++p) ratios[p].push_back(t[0] / t[p + 1]);
    }
    Timings out;
    for (int s = 0; s < 4; ++s) out.seconds[s] = median(seconds[s]);
    for (int p = 0; p < 3; ++p) out.ratio[p] = median(ratios[p]);
    return out;
}

void printRow(const char* what, const Csc& a, int k, const Timings& t) {
    std::printf("%-8s %-16s %9zu %3d %10.3e %10.3e %10.3e %10.3e %6.2f %6.2f %6.2f\n", what, a.name.c_str(), a.nnz(), k,
                t.seconds[0], t.seconds[1], t.seconds[2], t.seconds[3], t.ratio[0], t.ratio[1], t.ratio[2]);
    std::fflush(stdout);
}

void sparseTimesDenseRows(korvel::host::BuiltinLibrary& lib, const Csc& a, Peers& peers, cholmod_common* cc,
                          std::mt19937& gen) {
    std::uniform_real_distribution<double> u(-1, 1);
    for (bool complex : {false, true}) {
        krArray* S = toSparse(a, complex);
        for (int k : {1, 4, 16, 64}) {
            const std::size_t count = static_cast<std::size_t>(a.n) * k;
            krArray* D = krCreateDoubleMatrix_730(a.n, k, complex ? krCOMPLEX : krREAL);
            std::vector<cplx> x(count), y(count);
            for (std::size_t q = 0; q < count; ++q) {
                x[q] = {u(gen), complex ? u(gen) : 0.0};
                krGetPr(D)[q] = x[q].real();
                if (complex) krGetPi(D)[q] = x[q].imag();
            }
            std::vector<double> xr(count), yr(count);
            for (std::size_t q = 0; q < count; ++q) xr[q] = x[q].real();
            auto cxsparse = [&] {
                for (int c = 0; c < k; ++c) {
                    const std::size_t off = static_cast<std::size_t>(c) * a.n;
                    if (complex) {
                        std::fill(y.begin() + off, y.begin() + off + a.n, cplx(0));
                        cs_cl_gaxpy(peers.csComplex, x.data() + off, y.data() + off);
                    } else {
                        std::fill(yr.begin() + off, yr.begin() + off + a.n, 0.0);
                        cs_dl_gaxpy(peers.csReal, xr.data() + off, yr.data() + off);
                    }
                }
            };

            const int xtype = complex ? CHOLMOD_COMPLEX : CHOLMOD_REAL;
            cholmod_dense* X = cholmod_l_allocate_dense(a.n, k, a.n, xtype, cc);
            cholmod_dense* Y = cholmod_l_allocate_dense(a.n, k, a.n, xtype, cc);
            if (complex) std::copy(x.begin(), x.end(), static_cast<cplx*>(X->x));
            else std::copy(xr.begin(), xr.end(), static_cast<double*>(X->x));
            double alpha[2] = {1, 0}, beta[2] = {0, 0};
            cholmod_sparse* A = complex ? peers.chComplex : peers.chReal;
            auto cholmod = [&] { cholmod_l_sdmult(A, 0, alpha, beta, X, Y, cc); };

            Eigen::Map<const Eigen::MatrixXcd> exc(x.data(), a.n, k);
            Eigen::Map<const Eigen::MatrixXd> exr(xr.data(), a.n, k);
            Eigen::MatrixXcd eyc(complex ? a.n : 0, k);
            Eigen::MatrixXd eyr(complex ? 0 : a.n, k);
            auto eigen = [&] {
                if (complex) eyc.noalias() = peers.egComplex * exc;
                else eyr.noalias() = peers.egReal * exr;
            };
            const std::function<void()> sides[4] = {mtimesCall(lib, S, D), cxsparse, cholmod, eigen};
            const Timings t = timeSides(sides);
            cholmod_l_free_dense(&X, cc);
            cholmod_l_free_dense(&Y, cc);
            printRow(complex ? "S*D cplx" : "S*D real", a, k, t);
            krDestroyArray(D);
        }
        krDestroyArray(S);
    }
}

void sparseTimesSparseRow(korvel::host::BuiltinLibrary& lib, const Csc& a, Peers& peers, cholmod_common* cc) {
    krArray* S = toSparse(a, false);
    auto cxsparse = [&] { cs_dl_spfree(cs_dl_multiply(peers.csReal, peers.csReal)); };
    auto cholmod = [&] {
        cholmod_sparse* c = cholmod_l_ssmult(peers.chReal, peers.chReal, 0, 1, 1, cc);
        cholmod_l_free_sparse(&c, cc);
    };
    Eigen::SparseMatrix<double, Eigen::ColMajor, std::int64_t> product;
    auto eigen = [&] { product = peers.egReal * peers.egReal; };
    const std::function<void()> sides[4] = {mtimesCall(lib, S, S), cxsparse, cholmod, eigen};
    printRow("S*S real", a, 0, timeSides(sides));
    // CXSparse's product leaves each column's rows in the order they were
    // met and keeps the sums that came out zero; the row below asks it for
    // what mtimes and the other two give (zeros dropped, rows ascending),
    // the way its users get that: a transpose taken twice.
    auto cxsparseSorted = [&] {
        cs_dl* c = cs_dl_multiply(peers.csReal, peers.csReal);
        cs_dl_dropzeros(c);
        cs_dl* t = cs_dl_transpose(c, 1);
        cs_dl_spfree(c);
        cs_dl_spfree(cs_dl_transpose(t, 1));
        cs_dl_spfree(t);
    };
    const std::function<void()> sortedSides[4] = {mtimesCall(lib, S, S), cxsparseSorted, cholmod, eigen};
    printRow("S*S srt", a, 0, timeSides(sortedSides));
    krDestroyArray(S);
}

// Only the matrices whose name contains this text (all when empty), and
// only the products of one kind when asked ("S*D" or "S*S").
std::string matrixFilter, productFilter;

int run() {
    auto lib = korvel::host::BuiltinLibrary::load(std::string(KORVEL_BENCH_STAGE) + "/bin/win32/libovnumfactor.dll",
                                                  "numfactor");
    cholmod_common cc;
    cholmod_l_start(&cc);
    std::mt19937 gen(1);
    std::printf(
        "one thread; median of alternating rounds; ratio = median of ours / peer per round (below 1: faster);\n"
        "ours through mtimes, new result each call\n");
    std::printf("%-8s %-16s %9s %3s %10s %10s %10s %10s %6s %6s %6s\n", "product", "matrix", "nnz", "k", "ours [s]",
                "cxsparse", "cholmod", "eigen", "/cs", "/chol", "/eigen");
    {
        // What every product pays besides its arithmetic: the call through
        // the table, the checks, the result's allocation.
        krArray* one = krCreateSparse_730(2, 2, 1, krREAL);
        krGetJc(one)[1] = krGetJc(one)[2] = 1;
        krGetPr(one)[0] = 2;
        krArray* full = krCreateDoubleMatrix_730(2, 1, krREAL);
        const std::function<void()> call = mtimesCall(*lib, one, full);
        std::vector<double> seconds;
        for (int round = 0; round < 9; ++round) seconds.push_back(timeCalls(call, 2000) / 2000);
        std::printf("fixed cost of one product through mtimes (2-by-2 sparse times 2-by-1 full): %.2e s\n",
                    median(seconds));
        krDestroyArray(one);
        krDestroyArray(full);
    }
    std::vector<Csc> matrices;
    for (int grid : {45, 141, 447}) matrices.push_back(poisson(grid, gen));
    for (std::int64_t n : {1000, 10000, 30000, 100000}) matrices.push_back(randomMatrix(n, 10, gen));
    for (const Csc& a : matrices) {
        if (a.name.find(matrixFilter) == std::string::npos) continue;
        Peers peers;
        buildPeers(a, peers, &cc);
        if (productFilter != "S*S") sparseTimesDenseRows(*lib, a, peers, &cc, gen);
        if (productFilter != "S*D") sparseTimesSparseRow(*lib, a, peers, &cc);
        freePeers(peers, &cc);
    }
    cholmod_l_finish(&cc);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) matrixFilter = argv[1];
    if (argc > 2) productFilter = argv[2];
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    // Every mtimes call returns a new result while the peers write into a
    // reused one: keep freed blocks in the heap, so that both are timed on
    // memory that has been touched before rather than on fresh pages.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return run();
}
