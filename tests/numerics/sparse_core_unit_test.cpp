// The sparse foundations called directly (compiled into this test): the
// column accumulator against a dense reference, the storage helpers, the
// settings exchange and the index narrowing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "numeric_test_support.h"
#include "sparse_core.h"
#include "sparse_services.h"

namespace korvel::test::num {
namespace {

namespace nf = korvel::numfactor;
using korvel::host::runCall;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs fn as a host call whose one output is left unset, so callers look only at ok() or the
// error. Expectations that fail inside fn are recorded by gtest and do not change the returned
// result.
CallResult inCall(const std::function<void()>& fn) {
    return runCall(1, [&](krArray**) { fn(); });
}

// One gathered column as parallel arrays: re[i] and im[i] belong to row rows[i]. The tests read im
// only for a complex accumulator.
struct Gathered {
    std::vector<krIndex> rows;
    std::vector<double> re, im;
};

// Sizes the arrays for a full column, the most that can come back, and cuts them to the count that
// gatherSorted returns. The accumulator is not cleared by this.
Gathered gather(nf::SparseAccumulator& w) {
    Gathered g;
    g.rows.resize(w.rows());
    g.re.resize(w.rows());
    g.im.resize(w.rows());
    const std::size_t k = w.gatherSorted(g.re.data(), g.im.data(), g.rows.data());
    g.rows.resize(k);
    g.re.resize(k);
    g.im.resize(k);
    return g;
}

TEST(SparseAccumulator, RandomCombinationsMatchDenseColumns) {
    // w = a0*x0 + sum alpha_k * x_k, then scaled: compared with a dense sum.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> value(-1, 1);
    for (bool complex : {false, true}) {
        const std::size_t n = 40;
        // One accumulator serves all 20 trials without a clear between them, so loadColumn must
        // discard what the trial before left behind.
        nf::SparseAccumulator w(n, complex);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<std::complex<double>> dense(n);
            // Draws a column holding about a quarter of the rows, each at most once.
            auto randomColumn = [&](std::vector<krIndex>& rows, std::vector<double>& re, std::vector<double>& im) {
                rows.clear();
                re.clear();
                im.clear();
                for (std::size_t r = 0; r < n; ++r)
                    if (gen() % 4 == 0) rows.push_back(r);
                // The rows are handed over unsorted, so the increasing order checked below has to
                // come from the gather.
                std::shuffle(rows.begin(), rows.end(), gen);
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    re.push_back(value(gen));
                    // The imaginary parts are zeros in the real case, which lets the dense
                    // reference use one complex formula for both.
                    im.push_back(complex ? value(gen) : 0.0);
                }
            };
            std::vector<krIndex> rows;
            std::vector<double> re, im;
            randomColumn(rows, re, im);
            w.loadColumn(re.data(), im.data(), rows.data(), rows.size());
            // Assignment, not addition: loading starts a new column.
            for (std::size_t i = 0; i < rows.size(); ++i) dense[rows[i]] = {re[i], im[i]};
            // Every term draws fresh columns, so some rows are met for the first time and others
            // already hold a value. Both ways through scatterAxpy and scatterAdd are exercised.
            for (int term = 0; term < 3; ++term) {
                randomColumn(rows, re, im);
                const std::complex<double> alpha(value(gen), complex ? value(gen) : 0.0);
                w.scatterAxpy(alpha.real(), alpha.imag(), re.data(), im.data(), rows.data(), rows.size());
                for (std::size_t i = 0; i < rows.size(); ++i) dense[rows[i]] += alpha * std::complex<double>(re[i], im[i]);
                randomColumn(rows, re, im);
                w.scatterAdd(re.data(), im.data(), rows.data(), rows.size());
                for (std::size_t i = 0; i < rows.size(); ++i) dense[rows[i]] += std::complex<double>(re[i], im[i]);
            }
            const std::complex<double> s(value(gen), complex ? value(gen) : 0.0);
            w.scale(s.real(), s.imag());
            for (auto& d : dense) d *= s;

            const Gathered g = gather(w);
            std::size_t expected = 0;
            for (std::size_t r = 0; r < n; ++r) {
                // Rows that no column touched are exactly 0 in the reference, and the gather must
                // leave them out. The comparison needs no tolerance because random values
                // practically never cancel to an exact zero.
                if (dense[r] == 0.0) continue;
                // Stops the test before an index past the end of a gathered column that is too
                // short.
                ASSERT_LT(expected, g.rows.size());
                EXPECT_EQ(g.rows[expected], r);
                EXPECT_NEAR(g.re[expected], dense[r].real(), 1e-14);
                if (complex) {
                    EXPECT_NEAR(g.im[expected], dense[r].imag(), 1e-14);
                }
                EXPECT_NEAR(w.valueAt(r), dense[r].real(), 1e-14);
                ++expected;
            }
            // Catches extra rows, which the loop above would not notice.
            EXPECT_EQ(g.rows.size(), expected);
        }
    }
}

TEST(SparseAccumulator, ZerosOccupancyAndOrder) {
    nf::SparseAccumulator w(6, false);
    const double zeros[] = {0.0, -0.0};
    const krIndex zeroRows[] = {4, 1};
    // loadColumn lists no row for an exact zero of either sign, so the count stays 0. A real
    // accumulator takes a null imaginary pointer.
    w.loadColumn(zeros, nullptr, zeroRows, 2);
    EXPECT_EQ(w.count(), 0u);
    EXPECT_TRUE(gather(w).rows.empty());
    EXPECT_FALSE(w.occupied(4));

    // A row written as an exact zero gets the product alone and is occupied.
    const double x[] = {3.0};
    const krIndex xr[] = {4};
    // Row 4 was loaded as zero, so it receives 2 * 3 = 6 and is listed now.
    w.scatterAxpy(2.0, 0.0, x, nullptr, xr, 1);
    EXPECT_TRUE(w.occupied(4));
    EXPECT_EQ(w.valueAt(4), 6.0);
    EXPECT_EQ(w.valueAt(1), 0.0);  // written, not occupied: reads as 0

    // -0.0 is dropped like +0.0, NaN kept, rows come out increasing.
    w.set(5, -0.0, 0);
    w.set(0, kNaN, 0);
    w.set(2, 1.5, 0);
    // Rows 4, 5, 0 and 2 are listed at this point. The gather skips row 5 for its zero value but
    // does not unlist it, which is why the count below is 4 and not 3.
    const Gathered g = gather(w);
    EXPECT_EQ(g.rows, (std::vector<krIndex>{0, 2, 4}));
    EXPECT_TRUE(std::isnan(g.re[0]));
    // The gather keeps the rows listed; clear empties the list.
    EXPECT_EQ(w.count(), 4u);
    w.clear();
    EXPECT_EQ(w.count(), 0u);
    EXPECT_FALSE(w.occupied(2));

    // The window keeps exact zeros and ignores the rows outside it.
    const double vals[] = {0.0, 7.0, 8.0};
    const krIndex rows[] = {1, 3, 5};
    // The window covers rows 1 to 3, both ends included: row 1 is listed in spite of its 0, row 3
    // is listed, and row 5 is left out.
    w.loadWindow(vals, nullptr, rows, 3, 1, 3);
    EXPECT_EQ(w.count(), 2u);
    EXPECT_TRUE(w.occupied(1));
    EXPECT_FALSE(w.occupied(5));

    // appendZero lists a row without touching its flag.
    w.clear();
    // The flag is set by hand first, to show that appendZero lists the row even when it is already
    // marked.
    w.flags()[3] = 1;
    w.appendZero(3);
    EXPECT_EQ(w.count(), 1u);
    EXPECT_EQ(w.list()[0], 3u);
}

TEST(SparseAccumulator, ComplexScaleByImaginaryUnit) {
    nf::SparseAccumulator w(3, true);
    w.set(1, 2.0, 5.0);
    // (2 + 5i) * i = -5 + 2i. The new imaginary part needs the old real part; using the
    // overwritten one would give -5 instead of 2.
    w.scale(0.0, 1.0);
    EXPECT_EQ(w.valueAt(1), -5.0);
    EXPECT_EQ(w.imagValueAt(1), 2.0);
    // A row that was never written reads as 0.
    EXPECT_EQ(w.imagValueAt(0), 0.0);
}

TEST(SparseStorage, ShrinkIdentityAndReplace) {
    EXPECT_TRUE(inCall([] {
        krArray* e = krCreateSparse_730(3, 3, 5, krREAL);
        nf::shrinkSparse(e);
        // With no entries the capacity goes down to 1, not 0.
        EXPECT_EQ(krGetNzmax(e), 1u);
        krDestroyArray(e);

        krArray* full = krCreateDoubleMatrix_730(2, 2, krREAL);
        nf::shrinkSparse(full);  // nothing happens to a full matrix
        EXPECT_EQ(krGetNumberOfElements(full), 4u);
        krDestroyArray(full);

        krArray* i0 = nf::sparseIdentityN(0);
        EXPECT_EQ(krGetM(i0), 0u);
        // Even with no columns the start array has its one closing element, and it must be 0.
        EXPECT_EQ(krGetJc(i0)[0], 0u);
        krDestroyArray(i0);
        krArray* i3 = nf::sparseIdentityN(3);
        EXPECT_TRUE(near(toMatrix(i3), eye(3), 0));
        krDestroyArray(i3);

        // A real A stays real when an imaginary block is offered; the caller
        // keeps (and frees) that block.
        krArray* a = krCreateSparse_730(2, 2, 1, krREAL);
        // The blocks come from krMalloc because setSparseStorage hands pr, ir and jc to the array,
        // which frees them when it is destroyed.
        auto* pr = static_cast<double*>(krMalloc(2 * sizeof(double)));
        auto* pi = static_cast<double*>(krMalloc(2 * sizeof(double)));
        auto* ir = static_cast<krIndex*>(krMalloc(2 * sizeof(krIndex)));
        // Three columns need four starts.
        auto* jc = static_cast<krIndex*>(krMalloc(4 * sizeof(krIndex)));
        pr[0] = 4;
        pr[1] = 5;
        // Column 0 holds 4 in row 1, column 1 holds 5 in row 0, and column 2 is empty because its
        // start equals the next one.
        ir[0] = 1;
        ir[1] = 0;
        jc[0] = 0;
        jc[1] = 1;
        jc[2] = 2;
        jc[3] = 2;
        // The last three arguments are the new row count, column count and capacity: the 2-by-2
        // array becomes 2-by-3 with room for 2 entries.
        nf::setSparseStorage(a, pr, pi, ir, jc, 2, 3, 2);
        EXPECT_FALSE(krIsComplex(a));
        EXPECT_EQ(krGetN(a), 3u);
        EXPECT_EQ(krGetNzmax(a), 2u);
        EXPECT_TRUE(near(toMatrix(a), real(2, 3, {0, 5, 0, 4, 0, 0}), 0));
        krFree(pi);
        // Growing keeps the entries.
        nf::reallocSparse(a, 10);
        EXPECT_EQ(krGetNzmax(a), 10u);
        EXPECT_TRUE(near(toMatrix(a), real(2, 3, {0, 5, 0, 4, 0, 0}), 0));
        krDestroyArray(a);
    }).ok());
}

TEST(SparseStorage, AppendColumnsOfEveryKind) {
    const Matrix s = real(3, 2, {1, 0, 0, 2, 3, 0});
    const Matrix b = cplxm(3, 2, {{0, 1}, 4, 0, 0, 5, {6, -2}});
    struct Case {
        Matrix s, b;
        bool sparseB;
    };
    // The cases cover real with real, a real S that must become complex for B, a complex S taking
    // a full real B, two matrices without entries, and a B without columns.
    const Case cases[] = {
        {s, real(3, 1, {0, 7, 0}), true},
        {s, b, true},
        {asComplex(s), real(3, 1, {8, 0, 9}), false},
        {zeros(3, 2), zeros(3, 3), true},
        {s, zeros(3, 0), true},
    };
    for (const Case& c : cases) {
        Array S = sparse(c.s);
        Array B = c.sparseB ? sparse(c.b) : toArray(c.b);
        // The columns are appended to S in place; B is only read back through c.b.
        ASSERT_TRUE(inCall([&] { nf::appendSparseColumns(S.get(), B.get()); }).ok());
        Matrix expected(3, c.s.cols + c.b.cols);
        for (std::size_t j = 0; j < c.s.cols; ++j)
            for (std::size_t i = 0; i < 3; ++i) expected(i, j) = c.s(i, j);
        for (std::size_t j = 0; j < c.b.cols; ++j)
            for (std::size_t i = 0; i < 3; ++i) expected(i, c.s.cols + j) = c.b(i, j);
        expected.complex = c.s.complex || c.b.complex;
        EXPECT_TRUE(near(toMatrix(S.get()), expected, 0));
        // The capacity is cut to the exact entry count, with 1 as the least, which the case of two
        // zero matrices reaches.
        EXPECT_EQ(krGetNzmax(S.get()), std::max<std::size_t>(krGetNumNonZeroEl(S.get()), 1));
    }
}

TEST(SparseFactorSplit, LeadingAndTrailingColumnsCutToTheTopRows) {
    // F = [R C] of 3 rows: columns 0-2 lead, 3-4 trail.
    const Matrix f = real(3, 5, {1, 2, 3, 4, 5, 0, 6, 7, 8, 0, 0, 0, 9, 0, 10});
    Array F = sparse(f);
    // r is the number of rows kept, k the number of leading columns taken, chosen their positions
    // when they are not simply the first k, and t the column where the trailing part begins.
    struct Case {
        std::size_t r, k;
        std::vector<krIndex> chosen;
        std::size_t t;
        Matrix first, second;
        std::size_t firstCapacity, secondCapacity;
    };
    // In the second case columns 0 and 2 cut to two rows give [1 3; 0 7], and column 4 gives [5;
    // 0]. Its capacity of 2 still counts the 10 in the dropped third row. In the last case both
    // parts have no columns, and the capacity is the least, 1.
    const Case cases[] = {
        {3, 3, {}, 3, real(3, 3, {1, 2, 3, 0, 6, 7, 0, 0, 9}), real(3, 2, {4, 5, 8, 0, 0, 10}), 6, 4},
        {2, 2, {0, 2}, 4, real(2, 2, {1, 3, 0, 7}), real(2, 1, {5, 0}), 6, 2},
        {1, 0, {}, 5, zeros(1, 0), zeros(1, 0), 1, 1},
    };
    for (const Case& c : cases) {
        CallResult r = runCall(2, [&](krArray** plhs) {
            // A null list stands for the first k columns in order.
            korvel::numfactor::splitQRFactorColumns(F.get(), c.r, c.k, c.chosen.empty() ? nullptr : c.chosen.data(),
                                                    c.t, &plhs[0], &plhs[1]);
        });
        ASSERT_TRUE(r.ok()) << errorId(r);
        EXPECT_TRUE(near(toMatrix(r.output(0)), c.first, 0));
        EXPECT_TRUE(near(toMatrix(r.output(1)), c.second, 0));
        // Capacities count the dropped rows too.
        EXPECT_EQ(krGetNzmax(r.output(0)), c.firstCapacity);
        EXPECT_EQ(krGetNzmax(r.output(1)), c.secondCapacity);
    }
}

TEST(SparseSettings, ExchangeTakesOnlyValuesInRange) {
    // Both records are globals that the exchanges below change, so their values are kept here and
    // put back at the end.
    nf::SparseSolverSettingsRecord savedSolver = nf::SparseSolverSettings;
    nf::MinimumDegreeSettingsRecord savedDegree = nf::MinimumDegreeSettings;
    ASSERT_TRUE(inCall([] {
        // A -1 leaves its setting as it was. Position 3 is the UMFPACK pivot tolerance, 7 the MA57
        // one, 8 the CHOLMOD switch and 10 the switch that sparseQrUsesSuiteSparse reports.
        const double slash[] = {-1, -1, 0.2, -1, -1, -1, 0.6, 0.5, -1, 0};
        double* old = nf::exchangeSparseSolverSettings(slash);
        // The exchange returns the ten values from before the change, in a block the caller frees.
        // The numbers listed hold only while nothing earlier in the process has altered the
        // record.
        EXPECT_EQ(std::vector<double>(old, old + 10),
                  (std::vector<double>{1, 1, 0.1, 0.5, 1, 0.001, 0.01, 1, 1, 1}));
        krFree(old);
        EXPECT_EQ(nf::SparseSolverSettings.umfpackPivotTolerance, 0.2);
        EXPECT_EQ(nf::SparseSolverSettings.ma57PivotTolerance, 0.01);  // 0.6 > 0.5
        EXPECT_EQ(nf::SparseSolverSettings.useCholmod, 0);            // 0.5 truncated
        EXPECT_EQ(nf::sparseQrUsesSuiteSparse(), 0);

        // 0.5 and NaN are refused for the two threshold values, which therefore stay at 1.1 and 1.
        const double mmd[] = {0.5, kNaN, -1, 0, 2, 1e30};
        double* before = nf::exchangeMinimumDegreeSettings(mmd);
        EXPECT_EQ(std::vector<double>(before, before + 6), (std::vector<double>{1.1, 1, 0, 3, 3, 0.5}));
        krFree(before);
        // A reference, so it also shows the effect of the later exchange with huge.
        const auto& d = nf::MinimumDegreeSettings;
        EXPECT_EQ(d.thresholdMultiplier, 1.1);
        EXPECT_EQ(d.thresholdAddend, 1);
        EXPECT_EQ(d.amalgamationSwitch, 0);
        EXPECT_EQ(d.amalgamationPeriod, 0);
        // The one value 2, in fifth place, arrives in both the switch and the period.
        EXPECT_EQ(d.rowReductionSwitch, 2);
        EXPECT_EQ(d.rowReductionPeriod, 2);
        EXPECT_EQ(d.denseRowFraction, 1e30);
        const double huge[] = {-1, 1e300, -1, -1, -1, -1};
        krFree(nf::exchangeMinimumDegreeSettings(huge));
        // A value too large for an int is held at the largest int instead of being refused.
        EXPECT_EQ(d.thresholdAddend, std::numeric_limits<int>::max());
    }).ok());
    nf::SparseSolverSettings = savedSolver;
    nf::MinimumDegreeSettings = savedDegree;
}

TEST(SparseIndexBridge, NarrowingAboveTheIntegerRangeIsRefused) {
    // 2147483647 is 2^31 - 1, the largest value that fits; the next line goes one higher and must
    // raise an error.
    EXPECT_TRUE(inCall([] { EXPECT_EQ(nf::narrowToInt32(2147483647u), 2147483647); }).ok());
    EXPECT_EQ(errorId(inCall([] { nf::narrowToInt32(2147483648u); })), numbered(74));
    CallResult r = runCall(2, [](krArray** plhs) {
        const krIndex v[] = {4, 0, 2};
        plhs[0] = nf::indexRowVector(v, 3, 1);
        // The third argument is added to each index, so -1 becomes 0. The sum has to be right for
        // signed input as well as for krIndex.
        const long signedValues[] = {-1, 2};
        plhs[1] = nf::indexRowVector(signedValues, 2, 1);
    });
    EXPECT_TRUE(near(toMatrix(r.output(0)), real(1, 3, {5, 1, 3}), 0));
    EXPECT_TRUE(near(toMatrix(r.output(1)), real(1, 2, {0, 3}), 0));
}

}  // namespace
}  // namespace korvel::test::num
