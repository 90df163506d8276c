// The sparse symmetric indefinite solver stand-in: factors checked by their
// defining identity P'*S*A*S*P = L*D*L', inertia against LAPACK's symmetric
// eigenvalues, rank of singular matrices, the length negotiation of the
// factor arrays, and solves with refinement and a condition estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <vector>

#include "ma57.h"
#include "test_support.h"

extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                       double* work, const int* lwork, int* info, std::size_t, std::size_t);

namespace {

using Dense = std::vector<double>;  // column-major n-by-n

struct Inertia {
    int positive = 0, negative = 0, zero = 0;
};

Inertia eigenInertia(int n, Dense a) {
    std::vector<double> w(n);
    int lwork = -1, info = 0;
    double query = 0;
    dsyev_("N", "L", &n, a.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
    lwork = static_cast<int>(query);
    std::vector<double> work(lwork);
    dsyev_("N", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    EXPECT_EQ(info, 0);
    double big = 0;
    for (double v : w) big = std::max(big, std::fabs(v));
    Inertia r;
    for (double v : w) {
        if (std::fabs(v) <= 1e-10 * std::max(big, 1.0)) {
            ++r.zero;
        } else if (v > 0) {
            ++r.positive;
        } else {
            ++r.negative;
        }
    }
    return r;
}

// One run of analysis, factorization (growing the arrays as asked) and
// extraction, on the lower triangle of a dense symmetric matrix.
struct Solver {
    int n = 0, ne = 0;
    std::vector<int> irn, jcn;
    std::vector<double> values;
    int icntl[KORVEL_MA57_ICNTL];
    double cntl[KORVEL_MA57_CNTL];
    int info[KORVEL_MA57_INFO];
    double rinfo[KORVEL_MA57_RINFO];
    int lkeep = 0;
    std::vector<int> keep, iwork, ifact;
    std::vector<double> fact;
    int passes = 0;

    explicit Solver(int order, const Dense& a, bool scale = true) : n(order) {
        for (int j = 0; j < n; ++j) {
            for (int i = j; i < n; ++i) {
                if (a[i + j * n] != 0 || i == j) {
                    irn.push_back(i + 1);
                    jcn.push_back(j + 1);
                    values.push_back(a[i + j * n]);
                }
            }
        }
        ne = static_cast<int>(values.size());
        ma57id(cntl, icntl);
        icntl[15 - 1] = scale ? 1 : 0;
        icntl[10 - 1] = 1;
        lkeep = 7 * (n + 6) + std::max(n, ne) + ne;
        keep.assign(lkeep, 0);
        iwork.assign(5 * n, 0);
    }

    void analyse() { ma57ad(&n, &ne, irn.data(), jcn.data(), &lkeep, keep.data(), iwork.data(), icntl, info, rinfo); }

    // Factorization with the given starting lengths, growing as asked.
    void factorize(int lfact, int lifact) {
        fact.assign(lfact, 0);
        ifact.assign(lifact, 0);
        for (passes = 1; passes <= 10; ++passes) {
            ma57bd(&n, &ne, values.data(), fact.data(), &lfact, ifact.data(), &lifact, &lkeep, keep.data(),
                   iwork.data(), icntl, cntl, info, rinfo);
            if (info[0] == -3 || info[0] == 10) {
                int bigger = info[0] == -3 ? info[16] : 2 * lfact;
                std::vector<double> grown(bigger);
                int ic = 0, infoCopy[KORVEL_MA57_INFO];
                ma57ed(&n, &ic, keep.data(), fact.data(), &lfact, grown.data(), &bigger, ifact.data(), &lifact,
                       nullptr, &lifact, infoCopy);
                ASSERT_EQ(infoCopy[0], 0);
                fact.swap(grown);
                lfact = bigger;
                continue;
            }
            if (info[0] == -4 || info[0] == 11) {
                int bigger = info[0] == -4 ? info[17] : 2 * lifact;
                std::vector<int> grown(bigger);
                int ic = 1, infoCopy[KORVEL_MA57_INFO];
                ma57ed(&n, &ic, keep.data(), fact.data(), &lfact, nullptr, &lfact, ifact.data(), &lifact,
                       grown.data(), &bigger, infoCopy);
                ASSERT_EQ(infoCopy[0], 0);
                ifact.swap(grown);
                lifact = bigger;
                continue;
            }
            return;
        }
    }

    void analyseAndFactorize() {
        analyse();
        ASSERT_GE(info[0], 0);
        factorize(info[8] + info[6], info[9] + info[6]);
        ASSERT_GE(info[0], 0);
    }

    // Dense L, D, the pivot order (0-based) and the scale factors.
    struct Factors {
        Dense L, D;
        std::vector<int> perm;
        std::vector<double> scale;
    };
    Factors extract() {
        int lfact = static_cast<int>(fact.size()), lifact = static_cast<int>(ifact.size());
        int ld = 4 * n, np1 = n + 1, lnz = 0, dnz = 0, extractInfo[KORVEL_MA57_INFO];
        std::vector<int> iwl(lfact), lrow(lfact), drow(ld), iwd(ld), perm1(n), perm2(n), iw1(n), iw2(n),
            lcol(n + 1), dcol(n + 1), iwn(n + 1);
        std::vector<double> lval(lfact), dval(ld), scale(n, 1.0);
        ma57lf(&n, fact.data(), &lfact, ifact.data(), &lifact, iwl.data(), lrow.data(), lval.data(), &lnz,
               drow.data(), iwd.data(), dval.data(), &dnz, perm1.data(), perm2.data(), scale.data(), extractInfo,
               icntl, iw1.data(), lcol.data(), dcol.data(), iwn.data(), iw2.data(), &np1, &ld);
        EXPECT_EQ(extractInfo[0], 0);
        Factors f;
        f.L.assign(n * n, 0);
        f.D.assign(n * n, 0);
        for (int j = 0; j < n; ++j) {
            for (int q = lcol[j] - 1; q < lcol[j + 1] - 1; ++q) f.L[(lrow[q] - 1) + j * n] = lval[q];
            for (int q = dcol[j] - 1; q < dcol[j + 1] - 1; ++q) f.D[(drow[q] - 1) + j * n] = dval[q];
        }
        EXPECT_EQ(lcol[n] - 1, lnz);
        EXPECT_EQ(dcol[n] - 1, dnz);
        for (int k = 0; k < n; ++k) {
            f.perm.push_back(perm2[k] - 1);
            EXPECT_EQ(perm1[perm2[k] - 1], k + 1);
        }
        f.scale = scale;
        return f;
    }

    // Solves A*x = A*xTrue with the factors and refinement (JOB 0).
    std::vector<double> solveFor(const Dense& a, const std::vector<double>& xTrue) {
        std::vector<double> b(n, 0), x(n), resid(n), w(4 * n);
        std::vector<int> iw(n);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) b[i] += a[i + j * n] * xTrue[j];
        int job = 0, lfact = static_cast<int>(fact.size()), lifact = static_cast<int>(ifact.size());
        ma57dd(&job, &n, &ne, values.data(), irn.data(), jcn.data(), fact.data(), &lfact, ifact.data(), &lifact,
               b.data(), x.data(), resid.data(), w.data(), iw.data(), icntl, cntl, info, rinfo);
        return x;
    }
};

Dense multiply(int n, const Dense& a, const Dense& b) {
    Dense c(n * n, 0);
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < n; ++i) c[i + j * n] += a[i + k * n] * b[k + j * n];
    return c;
}

// max |P'*S*A*S*P - L*D*L'| relative to max |A|.
double identityError(int n, const Dense& a, const Solver::Factors& f) {
    Dense lt(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) lt[i + j * n] = f.L[j + i * n];
    const Dense ldl = multiply(n, multiply(n, f.L, f.D), lt);
    double err = 0, big = 0;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const int pi = f.perm[i], pj = f.perm[j];
            const double s = f.scale[pi] * a[pi + pj * n] * f.scale[pj];
            err = std::max(err, std::fabs(s - ldl[i + j * n]));
            big = std::max(big, std::fabs(s));
        }
    }
    return err / std::max(big, 1.0);
}

bool unitLowerBlockDiagonal(int n, const Solver::Factors& f) {
    for (int j = 0; j < n; ++j) {
        if (f.L[j + j * n] != 1.0) return false;
        for (int i = 0; i < j; ++i)
            if (f.L[i + j * n] != 0) return false;
        for (int i = 0; i < n; ++i)
            if (std::abs(i - j) > 1 && f.D[i + j * n] != 0) return false;
    }
    return true;
}

Dense randomSymmetric(int n, double density, unsigned seed, double shift) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-1, 1), pick(0, 1);
    Dense a(n * n, 0);
    for (int j = 0; j < n; ++j) {
        a[j + j * n] = value(gen) + shift;
        for (int i = j + 1; i < n; ++i) {
            if (pick(gen) < density) a[i + j * n] = a[j + i * n] = value(gen);
        }
    }
    return a;
}

// [H B'; B 0] with H positive definite (h-by-h) and B (m-by-h) of full rank.
Dense saddlePoint(int h, int m, unsigned seed) {
    const int n = h + m;
    Dense a = randomSymmetric(n, 0.0, seed, 0.0);
    std::mt19937 gen(seed + 1);
    std::uniform_real_distribution<double> value(-1, 1);
    std::fill(a.begin(), a.end(), 0.0);
    for (int i = 0; i < h; ++i) {
        a[i + i * n] = 4;
        if (i + 1 < h) a[(i + 1) + i * n] = a[i + (i + 1) * n] = -1;
    }
    for (int r = 0; r < m; ++r) {
        for (int c = 0; c < h; ++c) {
            const double v = (c % m == r) ? 1.0 + value(gen) * 0.1 : (c % 3 == 0 ? value(gen) : 0.0);
            a[(h + r) + c * n] = a[c + (h + r) * n] = v;
        }
    }
    return a;
}

// [H B'; B D] with H the 5-point Laplacian of a k-by-k grid, B (k*k/4 rows)
// three random couplings a row, and D = delta*I: nonsingular, with k*k
// positive and k*k/4 negative eigenvalues.
Dense gridSaddlePoint(int k, double delta, unsigned seed) {
    const int h = k * k, m = h / 4, n = h + m;
    Dense a(static_cast<std::size_t>(n) * n, 0.0);
    auto set = [&](int i, int j, double v) { a[i + j * n] = a[j + i * n] = v; };
    for (int x = 0; x < k; ++x) {
        for (int y = 0; y < k; ++y) {
            const int p = x + y * k;
            set(p, p, 4);
            if (x + 1 < k) set(p, p + 1, -1);
            if (y + 1 < k) set(p, p + k, -1);
        }
    }
    std::mt19937 gen(seed);
    for (int r = 0; r < m; ++r) {
        for (int e = 0; e < 3; ++e) set(h + r, static_cast<int>(gen() % h), 1.0 + (gen() % 7) / 7.0);
        set(h + r, h + r, delta);
    }
    return a;
}

// Positive and negative eigenvalue counts of each matrix by numpy, the
// matrices sent as their order and nonzero triplets.
std::vector<Inertia> numpyInertia(const std::vector<std::pair<int, Dense>>& matrices) {
    std::ostringstream in;
    in.precision(17);
    for (const auto& [n, a] : matrices) {
        in << n;
        for (std::size_t e = 0; e < a.size(); ++e) {
            if (a[e] != 0) in << " " << e % n << " " << e / n << " " << a[e];
        }
        in << "\n";
    }
    const auto run = korvel::test::runOracle(
        "import sys, numpy\n"
        "for line in sys.stdin:\n"
        "    f = line.split()\n"
        "    n = int(f[0])\n"
        "    t = numpy.array(f[1:], float).reshape(-1, 3)\n"
        "    a = numpy.zeros((n, n))\n"
        "    a[t[:, 0].astype(int), t[:, 1].astype(int)] = t[:, 2]\n"
        "    w = numpy.linalg.eigvalsh(a)\n"
        "    tol = 1e-10 * max(abs(w).max(), 1)\n"
        "    print((w > tol).sum(), (w < -tol).sum())\n",
        in.str());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::istringstream out(run.out);
    std::vector<Inertia> counts(matrices.size());
    for (auto& c : counts) out >> c.positive >> c.negative;
    return counts;
}

struct FactorCase {
    const char* name;
    int n;
    Dense a;
    bool scale;
    int rank;
};

TEST(Ma57Factor, IdentityInertiaAndRankOnIndefiniteSingularAndSaddlePointMatrices) {
    Dense singular = randomSymmetric(6, 0.6, 7, 0);
    // Row and column 5 the sum of rows 0 and 1: rank 5.
    for (int j = 0; j < 6; ++j) singular[5 + j * 6] = singular[0 + j * 6] + singular[1 + j * 6];
    for (int i = 0; i < 6; ++i) singular[i + 5 * 6] = singular[5 + i * 6];
    singular[5 + 5 * 6] = singular[0 + 5 * 6] + singular[1 + 5 * 6];
    const std::vector<FactorCase> cases = {
        {"indefinite", 60, randomSymmetric(60, 0.08, 1, 0.0), false, 60},
        {"indefinite scaled", 60, randomSymmetric(60, 0.08, 2, 0.0), true, 60},
        {"saddle point", 28, saddlePoint(20, 8, 3), false, 28},
        {"saddle point scaled", 28, saddlePoint(20, 8, 4), true, 28},
        {"swap", 2, {0, 1, 1, 0}, false, 2},
        {"rank one", 2, {1, 1, 1, 1}, false, 1},
        {"zero", 3, Dense(9, 0.0), false, 0},
        {"singular", 6, singular, false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Solver run(c.n, c.a, c.scale);
        run.analyseAndFactorize();
        EXPECT_EQ(run.info[24], c.rank);
        EXPECT_EQ(run.info[0], c.rank < c.n ? 4 : 0);
        const Solver::Factors f = run.extract();
        EXPECT_TRUE(unitLowerBlockDiagonal(c.n, f));
        EXPECT_LT(identityError(c.n, c.a, f), 1e-12);
        const Inertia expected = eigenInertia(c.n, c.a);
        EXPECT_EQ(run.info[23], expected.negative);
        EXPECT_EQ(c.n - run.info[24], expected.zero);
        if (!c.scale) {
            for (double s : f.scale) EXPECT_EQ(s, 1.0);
        }
    }
}

TEST(Ma57Factor, ZeroDiagonalsNeedTwoByTwoOrDelayedPivots) {
    Solver swap(2, {0, 1, 1, 0}, false);
    swap.analyseAndFactorize();
    EXPECT_EQ(swap.info[21], 1);   // one 2-by-2 pivot
    EXPECT_EQ(swap.info[23], 1);   // eigenvalues 1 and -1
    Solver saddle(28, saddlePoint(20, 8, 5), false);
    saddle.analyseAndFactorize();
    EXPECT_EQ(saddle.info[23], 8);
    // A tiny leading diagonal fails the threshold test and is delayed or
    // paired; the factors stay accurate.
    Dense tiny = randomSymmetric(10, 0.5, 6, 3.0);
    tiny[0] = 1e-9;
    for (int i = 1; i < 10; ++i) tiny[i] = tiny[i * 10] = 1.0;
    Solver run(10, tiny, false);
    run.icntl[6 - 1] = 1;
    for (int i = 0; i < 10; ++i) run.keep[i] = i + 1;
    run.analyseAndFactorize();
    EXPECT_GT(run.info[21] + run.info[22], 0);
    EXPECT_LT(identityError(10, tiny, run.extract()), 1e-12);
}

// Zero or tiny diagonal blocks defeat every 1-by-1 pivot of the constraint
// rows; the 2-by-2 and delayed pivots must factor the system within the
// lengths the analysis forecast.
TEST(Ma57Factor, SaddlePointSystemsFactorNearTheForecast) {
    struct Case {
        int k;
        double delta;
    };
    // The largest has fronts of hundreds of fully summed columns, chosen in
    // blocks, with columns delayed across blocks and fronts.
    const Case cases[] = {{4, 0.0}, {10, 0.0}, {18, 0.0}, {18, -1e-3}, {26, 0.0}};
    std::vector<std::pair<int, Dense>> matrices;
    for (const Case& c : cases) matrices.emplace_back(c.k * c.k * 5 / 4, gridSaddlePoint(c.k, c.delta, 3));
    const std::vector<Inertia> expected = numpyInertia(matrices);
    for (std::size_t t = 0; t < matrices.size(); ++t) {
        const auto& [n, a] = matrices[t];
        const int h = cases[t].k * cases[t].k;
        SCOPED_TRACE(n);
        EXPECT_EQ(expected[t].positive, h);
        EXPECT_EQ(expected[t].negative, n - h);
        Solver run(n, a, true);
        run.icntl[8 - 1] = 1;
        run.analyse();
        ASSERT_EQ(run.info[0], 0);
        const int forecastF = run.info[8], forecastI = run.info[9];
        run.factorize(forecastF + run.info[6], forecastI + run.info[6]);
        ASSERT_EQ(run.info[0], 0);
        EXPECT_EQ(run.info[24], n);
        EXPECT_EQ(run.info[23], expected[t].negative);
        // The forecast leaves room for the delayed pivots: one pass.
        EXPECT_EQ(run.passes, 1);
        EXPECT_LE(run.info[16], forecastF);
        EXPECT_LE(run.info[17], forecastI);
        std::vector<double> xTrue(n);
        for (int i = 0; i < n; ++i) xTrue[i] = std::cos(0.3 * i);
        const std::vector<double> x = run.solveFor(a, xTrue);
        ASSERT_EQ(run.info[0], 0);
        EXPECT_LT(run.rinfo[8], 1e-14);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], xTrue[i], 1e-8);
    }
}

// With the strictest threshold and (near) zero diagonals every variable left
// can fail its tests; the forced pivots must still give exact factors, the
// inertia and the rank.
TEST(Ma57Factor, StrictThresholdOnZeroDiagonalsForcesStablePivots) {
    for (unsigned seed : {3u, 4u, 5u, 12u}) {
        SCOPED_TRACE(seed);
        Dense a = randomSymmetric(30, 0.15, seed, 0.0);
        for (int i = 0; i < 30; ++i) a[i + i * 30] *= seed % 3 == 0 ? 0.0 : 1e-3;
        Solver run(30, a, seed % 2 == 0);
        run.cntl[1 - 1] = 0.5;
        run.analyseAndFactorize();
        EXPECT_LT(identityError(30, a, run.extract()), 1e-10);
        const Inertia expected = eigenInertia(30, a);
        EXPECT_EQ(run.info[23], expected.negative);
        EXPECT_EQ(30 - run.info[24], expected.zero);
    }
}

TEST(Ma57Factor, ShortFactorArraysAreNegotiated) {
    const Dense a = randomSymmetric(40, 0.1, 8, 0.0);
    Solver strict(40, a, false);
    strict.analyse();
    ASSERT_EQ(strict.info[0], 0);
    // A FACT of one entry: -3 with the length needed in INFO(17), then a
    // second pass with that length succeeds.
    strict.factorize(1, 10 * strict.info[9]);
    EXPECT_EQ(strict.passes, 2);
    EXPECT_EQ(strict.info[0], 0);
    EXPECT_EQ(static_cast<int>(strict.fact.size()), strict.info[16]);
    // With restarts allowed both arrays are doubled until they fit.
    Solver restart(40, a, false);
    restart.icntl[8 - 1] = 1;
    restart.analyse();
    restart.factorize(64, 64);
    EXPECT_EQ(restart.info[0], 0);
    EXPECT_GT(restart.passes, 2);
    EXPECT_LT(identityError(40, a, restart.extract()), 1e-12);
    // An IFACT too short without restarts: -4 and the length needed.
    Solver shortInt(40, a, false);
    shortInt.analyse();
    int lfact = 10 * shortInt.info[8], lifact = 4;
    shortInt.fact.assign(lfact, 0);
    shortInt.ifact.assign(lifact, 0);
    ma57bd(&shortInt.n, &shortInt.ne, shortInt.values.data(), shortInt.fact.data(), &lfact, shortInt.ifact.data(),
           &lifact, &shortInt.lkeep, shortInt.keep.data(), shortInt.iwork.data(), shortInt.icntl, shortInt.cntl,
           shortInt.info, shortInt.rinfo);
    EXPECT_EQ(shortInt.info[0], -4);
    EXPECT_GT(shortInt.info[17], lifact);
}

TEST(Ma57Solve, RefinedSolutionAndConditionEstimate) {
    const int n = 30;
    Dense a = saddlePoint(22, 8, 9);
    Solver run(n, a, true);
    run.analyseAndFactorize();
    std::vector<double> xTrue(n);
    for (int i = 0; i < n; ++i) xTrue[i] = std::sin(i + 1.0);
    const std::vector<double> x = run.solveFor(a, xTrue);
    ASSERT_EQ(run.info[0], 0);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], xTrue[i], 1e-10);
    EXPECT_LT(run.rinfo[8], 1e-14);
    // Condition of a diagonal matrix is known exactly.
    Dense diag(16, 0.0);
    diag[0] = 1;
    diag[5] = -1e-6;
    diag[10] = 2;
    diag[15] = 0.5;
    Solver d(4, diag, false);
    d.analyseAndFactorize();
    std::vector<double> rhs = {1, 1, 1, 1}, sol(4), r(4), work(16);
    std::vector<int> iwork(4);
    int job = 0, lfact = static_cast<int>(d.fact.size()), lifact = static_cast<int>(d.ifact.size());
    ma57dd(&job, &d.n, &d.ne, d.values.data(), d.irn.data(), d.jcn.data(), d.fact.data(), &lfact, d.ifact.data(),
           &lifact, rhs.data(), sol.data(), r.data(), work.data(), iwork.data(), d.icntl, d.cntl, d.info, d.rinfo);
    EXPECT_NEAR(d.rinfo[10], 2e6, 1e-3);
    EXPECT_NEAR(sol[1], -1e6, 1e-3);
    // A rank-deficient factorization has an infinite condition estimate.
    Solver s(2, {1, 1, 1, 1}, false);
    s.analyseAndFactorize();
    lfact = static_cast<int>(s.fact.size());
    lifact = static_cast<int>(s.ifact.size());
    ma57dd(&job, &s.n, &s.ne, s.values.data(), s.irn.data(), s.jcn.data(), s.fact.data(), &lfact, s.ifact.data(),
           &lifact, rhs.data(), sol.data(), r.data(), work.data(), iwork.data(), s.icntl, s.cntl, s.info, s.rinfo);
    EXPECT_TRUE(std::isinf(s.rinfo[10]));
    int badJob = 7;
    ma57dd(&badJob, &s.n, &s.ne, s.values.data(), s.irn.data(), s.jcn.data(), s.fact.data(), &lfact, s.ifact.data(),
           &lifact, rhs.data(), sol.data(), r.data(), work.data(), iwork.data(), s.icntl, s.cntl, s.info, s.rinfo);
    EXPECT_EQ(s.info[0], -9);
}

// One solve without refinement must already be accurate: fronts of many
// columns with 2-by-2 and delayed pivots among them, and unit right-hand
// sides that leave most of the factor's columns untouched, as in the
// condition estimate.
TEST(Ma57Solve, UnrefinedSolvesOfWideFrontsAreAccurate) {
    const int k = 18, n = k * k * 5 / 4;
    const Dense a = gridSaddlePoint(k, 0.0, 5);
    Solver run(n, a, true);
    run.icntl[9 - 1] = 0;
    run.analyseAndFactorize();
    ASSERT_GT(run.info[22 - 1], 0);
    std::vector<double> smooth(n), unit(n, 0.0);
    for (int i = 0; i < n; ++i) smooth[i] = std::cos(0.3 * i);
    unit[n / 3] = 1;
    for (const std::vector<double>* xTrue : {&smooth, &unit}) {
        const std::vector<double> x = run.solveFor(a, *xTrue);
        ASSERT_EQ(run.info[0], 0);
        EXPECT_EQ(run.info[30 - 1], 0);
        // Componentwise, the zeros of a unit solution's A*x are rounding
        // noise; there the solution itself is checked.
        if (xTrue == &smooth) {
            EXPECT_LT(run.rinfo[9 - 1], 1e-13);
        }
        for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], (*xTrue)[i], 1e-9);
    }
}

TEST(Ma57Analyse, RefusedArgumentsAndIgnoredEntries) {
    Solver run(3, {2, 1, 0, 1, 2, 1, 0, 1, 2}, false);
    int zero = 0, negative = -1;
    ma57ad(&zero, &run.ne, run.irn.data(), run.jcn.data(), &run.lkeep, run.keep.data(), run.iwork.data(), run.icntl,
           run.info, run.rinfo);
    EXPECT_EQ(run.info[0], -1);
    ma57ad(&run.n, &negative, run.irn.data(), run.jcn.data(), &run.lkeep, run.keep.data(), run.iwork.data(),
           run.icntl, run.info, run.rinfo);
    EXPECT_EQ(run.info[0], -2);
    int shortKeep = 3;
    ma57ad(&run.n, &run.ne, run.irn.data(), run.jcn.data(), &shortKeep, run.keep.data(), run.iwork.data(), run.icntl,
           run.info, run.rinfo);
    EXPECT_EQ(run.info[0], -15);
    // Factorizing without an analysis in KEEP is refused.
    std::vector<int> emptyKeep(run.lkeep, 0);
    std::vector<double> fact(100);
    std::vector<int> ifact(100);
    int lfact = 100, lifact = 100;
    ma57bd(&run.n, &run.ne, run.values.data(), fact.data(), &lfact, ifact.data(), &lifact, &run.lkeep,
           emptyKeep.data(), run.iwork.data(), run.icntl, run.cntl, run.info, run.rinfo);
    EXPECT_EQ(run.info[0], -16);
    // Entries outside 1..N (and the zeros of untaken triplet positions) are
    // skipped with a warning.
    run.irn.push_back(0);
    run.jcn.push_back(0);
    run.values.push_back(99);
    run.irn.push_back(4);
    run.jcn.push_back(1);
    run.values.push_back(99);
    run.ne += 2;
    run.lkeep = 7 * (run.n + 6) + std::max(run.n, run.ne) + run.ne;
    run.keep.assign(run.lkeep, 0);
    run.analyse();
    EXPECT_EQ(run.info[0], 1);
    EXPECT_EQ(run.info[2], 2);
    run.factorize(run.info[8], run.info[9]);
    EXPECT_EQ(run.info[0], 0);
    EXPECT_LT(identityError(3, {2, 1, 0, 1, 2, 1, 0, 1, 2}, run.extract()), 1e-14);
}

TEST(Ma57Analyse, UserOrderIsKept) {
    const Dense a = randomSymmetric(12, 0.3, 11, 4.0);
    Solver run(12, a, false);
    run.icntl[6 - 1] = 1;
    for (int i = 0; i < 12; ++i) run.keep[i] = 12 - i;
    run.analyseAndFactorize();
    const Solver::Factors f = run.extract();
    for (int k = 0; k < 12; ++k) EXPECT_EQ(f.perm[k], 11 - k);
    EXPECT_LT(identityError(12, a, f), 1e-12);
}

}  // namespace
