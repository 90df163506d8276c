// The orderings: amd against a direct AMD call, dmperm's block triangular
// form and matching size against scipy, symrcm's bandwidth against scipy,
// colmmd and symmmd permutations and fill, their edge cases, options,
// traces and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "amd.h"
#include "libkr_host.h"
#include "sparse_test_support.h"

namespace korvel::test::num {
namespace {

// A 1-by-1 structure with one field.
Array oneField(const char* name, Array value) {
    // The pair is built in place and the value moved into it. A braced initializer list would have
    // to copy the Array out of its const elements.
    std::vector<std::pair<std::string, Array>> fields;
    fields.emplace_back(name, std::move(value));
    return structOf(std::move(fields));
}

// Orderings in this file are returned as numbers counted from 1, so the natural order of n columns
// is 1, 2, ..., n.
std::vector<double> oneTo(std::size_t n) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 1.0);
    return v;
}

bool isPermutation(std::vector<double> v, std::size_t n) {
    std::sort(v.begin(), v.end());
    return v == oneTo(n);
}

Matrix randomPattern(std::size_t m, std::size_t n, double density, unsigned seed, bool symmetric = false) {
    // A fixed seed makes the pattern repeat from run to run. The standard leaves the
    // distribution's algorithm open, so another standard library may produce a different pattern
    // from the same seed.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Matrix a = zeros(m, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < m; ++i)
            if (u(gen) < density) {
                // With symmetric set, m must equal n, or the mirrored index would leave the
                // matrix. A position off the diagonal has two chances to be filled, so a density
                // of 0.08 gives about 1 - 0.92 * 0.92 = 0.15 there.
                a(i, j) = 1;
                if (symmetric) a(j, i) = 1;
            }
    return a;
}

// Nonzeros of the Cholesky factor of A(p, p) as predicted by symanalyze.
double factorNonzeros(const Matrix& a, const std::vector<double>& p) {
    // B is A(p, p) written out. The entries of p count from 1 and the matrix indices from 0, hence
    // the subtraction of 1 on both subscripts.
    Matrix b = zeros(a.rows, a.cols);
    for (std::size_t j = 0; j < a.cols; ++j)
        for (std::size_t i = 0; i < a.rows; ++i)
            b(i, j) = a(static_cast<std::size_t>(p[i]) - 1, static_cast<std::size_t>(p[j]) - 1);
    CallResult r = sparsfunCall("symanalyze", b);
    // The counts include the diagonal, so their sum is the size of the whole triangular factor: 78
    // for a full factor of order 12.
    const std::vector<double> counts = rowValues(r.output(0));
    return std::accumulate(counts.begin(), counts.end(), 0.0);
}

// ------------------------------------------------------------------- amd
TEST(SparseAmd, EqualsADirectAmdCall) {
    const Matrix a = randomPattern(40, 40, 0.08, 11, true);
    Array A = sparse(a);
    CallResult r = call(kAmd, 2, {A.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    double control[AMD_CONTROL], info[AMD_INFO];
    amd_l_defaults(control);
    std::vector<SuiteSparse_long> p(41);
    // The array's own index vectors are passed without copying, which requires their element type
    // to have the width of SuiteSparse_long. AMD_OK also excludes the jumbled status, so the
    // columns are sorted and free of duplicates.
    ASSERT_EQ(amd_l_order(40, reinterpret_cast<SuiteSparse_long*>(krGetJc(A.get())),
                          reinterpret_cast<SuiteSparse_long*>(krGetIr(A.get())), p.data(), control, info),
              AMD_OK);
    std::vector<double> expected(40);
    // AMD counts from 0 and the result under test from 1.
    for (std::size_t i = 0; i < 40; ++i) expected[i] = static_cast<double>(p[i]) + 1;
    EXPECT_EQ(rowValues(r.output(0)), expected);
    EXPECT_EQ(krGetM(r.output(1)), static_cast<std::size_t>(AMD_INFO));
    // The second result must carry AMD's statistics unchanged, so the whole info array is compared
    // value by value.
    EXPECT_EQ(rowValues(r.output(1)), std::vector<double>(info, info + AMD_INFO));

    // A full argument and a structure without either field order the same.
    Array F = toArray(a);
    Array none = emptyStruct();
    // The pattern alone decides the order, so the full form of the same matrix must give the
    // permutation already computed for the sparse one.
    CallResult full = call(kAmd, 1, {F.get(), none.get()});
    ASSERT_TRUE(full.ok()) << errorId(full);
    EXPECT_EQ(rowValues(full.output(0)), expected);
}

TEST(SparseAmd, OptionVectorDecidesPrintingOverSpumoni) {
    const Matrix a = randomPattern(8, 8, 0.3, 3, true);
    Array A = sparse(a);
    // The two option vectors differ in their third entry alone, so any difference in the printed
    // text comes from that entry.
    Array printOn = toArray(real(1, 3, {10, 1, 1}));
    Array printOff = toArray(real(1, 3, {10, 1, 0}));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(call(kAmd, 1, {A.get(), printOn.get()}).ok());
    const std::string on = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(on.find("AMD"), std::string::npos) << on;
    // With spumoni at 1, silence can be credited to the option vector's 0 and not to the global
    // setting.
    setSpumoni(1);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(call(kAmd, 1, {A.get(), printOff.get()}).ok());
    const std::string off = ::testing::internal::GetCapturedStdout();
    // The setting outlives the call, so it is put back to 0 before later tests compare their
    // printed text.
    setSpumoni(0);
    EXPECT_EQ(off, "");
}

TEST(SparseAmd, RefusedArguments) {
    Array square = sparse(eye(3));
    Array rect = sparse(zeros(2, 3));
    Array chars = text("abc");
    Array cube = ndZeros({2, 2, 2});
    Array cell(krCreateCellMatrix_730(1, 1));
    Array denseText = oneField("dense", text("x"));
    Array denseVector = oneField("dense", toArray(real(1, 2, {1, 2})));
    Array aggressiveText = oneField("aggressive", text("x"));
    Array aggressiveVector = oneField("aggressive", toArray(real(1, 2, {1, 0})));
    Array aggressiveLogical = oneField("aggressive", logicalScalar(false));
    // The rows give a label, the function, the number of results, the arguments and the expected
    // identifier. The arrays above own what the pointers refer to and must outlive this call.
    expectErrorIds({
        {"three results", kAmd, 3, {square.get()}, numbered(3)},
        {"three arguments", kAmd, 1, {square.get(), square.get(), square.get()}, numbered(1)},
        {"no argument", kAmd, 1, {}, numbered(2)},
        {"char", kAmd, 1, {chars.get()}, "KORVEL:amd:needDoubleOrLogical"},
        {"3-D", kAmd, 1, {cube.get()}, "KORVEL:amd:needMatrix"},
        {"not square", kAmd, 1, {rect.get()}, numbered(6)},
        {"cell options", kAmd, 1, {square.get(), cell.get()}, "KORVEL:amd:invalidInput"},
        {"dense text", kAmd, 1, {square.get(), denseText.get()}, "KORVEL:amd:denseNonNumeric"},
        {"dense vector", kAmd, 1, {square.get(), denseVector.get()}, "KORVEL:amd:denseScalar"},
        {"aggressive text", kAmd, 1, {square.get(), aggressiveText.get()}, "KORVEL:amd:aggressiveNonNumeric"},
        {"aggressive vector", kAmd, 1, {square.get(), aggressiveVector.get()}, "KORVEL:amd:aggressiveScalar"},
    });
    // A logical scalar is accepted for aggressive, in contrast to the text and the two-element
    // vector refused above.
    EXPECT_TRUE(call(kAmd, 1, {square.get(), aggressiveLogical.get()}).ok());
}

TEST(SparseAmd, AllocationFailuresInsideAmdSurfaceAsOutOfMemory) {
    // AMD allocates through the hooks; failing each allocation in turn
    // gives the out-of-memory error (never a crash) until the call succeeds.
    const Matrix a = randomPattern(30, 30, 0.1, 5, true);
    Array A = sparse(a);
    // This call comes before any failure is armed, so allocations it makes itself are not among
    // those that fail.
    numfactor();
    bool succeeded = false;
    std::size_t failures = 0;
    // Each round moves the failure one allocation further, until the call makes fewer than nth
    // allocations and succeeds. The bound of 40 ends the loop if that does not happen.
    for (std::size_t nth = 1; nth < 40 && !succeeded; ++nth) {
        korvel::kr::failNthAllocation(nth);
        CallResult r = call(kAmd, 1, {A.get()});
        // The hook is disarmed before the result is read, so that allocations made by the checks
        // below cannot be the ones that fail.
        korvel::kr::failNthAllocation(0);
        if (r.ok()) {
            succeeded = true;
            EXPECT_TRUE(isPermutation(rowValues(r.output(0)), 30));
        } else {
            EXPECT_EQ(errorId(r), numbered(18)) << "allocation " << nth;
            ++failures;
        }
    }
    EXPECT_TRUE(succeeded);
    // Beyond the handler's own two blocks (the permutation and the result),
    // the failures reached AMD's workspace.
    EXPECT_GT(failures, 2u);
}

// ---------------------------------------------------------------- dmperm
TEST(SparseDmperm, BlockTriangularFormAndMatchingSize) {
    for (unsigned seed : {21u, 22u}) {
        // The two shapes are 20 by 18 and 14 by 18, so both a tall and a wide matrix pass through
        // the decomposition.
        const Matrix a = randomPattern(seed == 21 ? 20 : 14, 18, 0.09, seed);
        const std::size_t m = a.rows, n = a.cols;
        CallResult r = sparsfunCall("dmperm", a, 6);
        ASSERT_TRUE(r.ok()) << errorId(r);
        const std::vector<double> p = rowValues(r.output(0)), q = rowValues(r.output(1));
        const std::vector<double> rb = rowValues(r.output(2)), sb = rowValues(r.output(3));
        ASSERT_TRUE(isPermutation(p, m));
        ASSERT_TRUE(isPermutation(q, n));
        // The bounds hold the first row and column of the blocks, counted from 1, followed by a
        // closing value one past the end. That makes the last one m + 1 for rows and n + 1 for
        // columns.
        EXPECT_EQ(rb.back(), static_cast<double>(m + 1));
        EXPECT_EQ(sb.back(), static_cast<double>(n + 1));
        EXPECT_EQ(krGetNumberOfElements(r.output(4)), 5u);
        EXPECT_EQ(krGetNumberOfElements(r.output(5)), 5u);
        // No entry of A(p, q) lies below the block diagonal.
        auto blockOf = [](const std::vector<double>& bounds, std::size_t k) {
            // The number of bounds not above k + 1 is the block number, counted from 1. With
            // bounds {1, 3, 5}, k = 2 means position 3; the first larger bound is 5 at index 2, so
            // the block is 2.
            return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), double(k + 1)) -
                                            bounds.begin());
        };
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < m; ++i)
                if (a(static_cast<std::size_t>(p[i]) - 1, static_cast<std::size_t>(q[j]) - 1) != 0.0) {
                    // The row's block may not come after the column's block, which is what block
                    // upper triangular means. Entries inside a diagonal block compare equal and
                    // pass.
                    EXPECT_LE(blockOf(rb, i), blockOf(sb, j)) << "entry " << i << "," << j;
                }
        // One result: the matching; its size is the structural rank.
        Array A = sparse(a);
        CallResult one = call(kDmperm, 1, {A.get()});
        ASSERT_TRUE(one.ok());
        const std::vector<double> match = rowValues(one.output(0));
        // An unmatched column is marked by 0, so the nonzero entries count the matched pairs.
        const double matched = static_cast<double>(std::count_if(match.begin(), match.end(), [](double v) { return v != 0; }));
        const Matrix rank = oracle(
            "from scipy.sparse import csr_matrix\nfrom scipy.sparse.csgraph import structural_rank\n"
            "out = structural_rank(csr_matrix(A))",
            {{"A", a}});
        // A maximum matching may not be unique, so the size is compared with scipy and not the
        // matching itself.
        EXPECT_EQ(matched, rank.v[0].real());
    }
}

TEST(SparseDmperm, EmptyColumnCountsAndNoOutput) {
    Matrix a = real(3, 3, {1, 0, 1, 0, 0, 1, 1, 0, 0});  // column 1 empty
    Array A = sparse(a);
    CallResult r = call(kDmperm, 1, {A.get()});
    ASSERT_TRUE(r.ok());
    // Index 1 is the empty column. It has no row to be matched with and must be reported as 0.
    EXPECT_EQ(rowValues(r.output(0))[1], 0);
    Array F = toArray(a);  // a full argument works the same
    EXPECT_EQ(rowValues(call(kDmperm, 1, {F.get()}).output(0)), rowValues(r.output(0)));
    CallResult none = sparsfunCall("dmperm", a, 0);
    ASSERT_TRUE(none.ok());
    // A call without requested results may return an empty list or a null first entry. Both are
    // reduced to a null pointer here.
    EXPECT_EQ(none.outputs.size() > 0 ? none.outputs[0].get() : nullptr, nullptr);
    expectErrorIds({{"seven results", kDmperm, 7, {A.get()}, numbered(3)},
                    {"two arguments", kDmperm, 1, {A.get(), A.get()}, numbered(1)},
                    {"no argument", kDmperm, 1, {}, numbered(2)}});
}

// ---------------------------------------------------------------- symrcm
TEST(SparseSymrcm, BandwidthNoWorseThanScipy) {
    const Matrix a = randomPattern(60, 60, 0.04, 31, true);
    Array A = sparse(a);
    CallResult r = call(kSymrcm, 1, {A.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    const std::vector<double> p = rowValues(r.output(0));
    ASSERT_TRUE(isPermutation(p, 60));
    std::size_t ours = 0;
    // The bandwidth of A(p, p) is the largest distance of an entry from the diagonal. The indices
    // are unsigned, so the smaller is subtracted from the larger to keep the difference from
    // wrapping around.
    for (std::size_t j = 0; j < 60; ++j)
        for (std::size_t i = 0; i < 60; ++i)
            if (a(static_cast<std::size_t>(p[i]) - 1, static_cast<std::size_t>(p[j]) - 1) != 0.0)
                ours = std::max(ours, i > j ? i - j : j - i);
    // scipy permutes the same pattern and measures it the same way. The length check avoids taking
    // the maximum of an empty array, which numpy refuses.
    const Matrix theirs = oracle(
        "from scipy.sparse import csr_matrix\nfrom scipy.sparse.csgraph import reverse_cuthill_mckee\n"
        "q = reverse_cuthill_mckee(csr_matrix(A), symmetric_mode=True)\nB = A[np.ix_(q, q)]\n"
        "i, j = np.nonzero(B)\nout = float(np.max(np.abs(i - j))) if len(i) else 0.0",
        {{"A", a}});
    // Ties among nodes can be broken differently, so the permutations may differ. The test asks
    // for a bandwidth that is no larger.
    EXPECT_LE(static_cast<double>(ours), theirs.v[0].real());
}

TEST(SparseSymrcm, EdgeCases) {
    const std::size_t n = 7;
    Matrix path = eye(n);
    // The path joins neighbouring nodes only, giving a tridiagonal pattern whose ordering can be
    // worked out by hand: a walk from one end, then reversed.
    for (std::size_t i = 0; i + 1 < n; ++i) path(i, i + 1) = path(i + 1, i) = 1;
    std::vector<double> reversed = oneTo(n);
    std::reverse(reversed.begin(), reversed.end());
    Matrix unsymmetric = zeros(4, 4);
    unsymmetric(0, 3) = unsymmetric(2, 1) = unsymmetric(1, 0) = 1;
    // The entries are positive, so the sum with the transpose cannot cancel any. It holds the
    // symmetric pattern by which the unsymmetric matrix is expected to be ordered.
    Matrix summed = unsymmetric + transpose(unsymmetric);
    struct Case {
        const char* name;
        Matrix a;
    };
    for (const Case& c : {Case{"empty", zeros(0, 0)}, Case{"diagonal", eye(n)}, Case{"path", path},
                          Case{"unsymmetric", unsymmetric}}) {
        Array A = sparse(c.a);
        CallResult r = call(kSymrcm, 1, {A.get()});
        ASSERT_TRUE(r.ok()) << c.name << errorId(r);
        // The result has one row even for the 0-by-0 matrix.
        EXPECT_EQ(krGetM(r.output(0)), 1u) << c.name;
        const std::vector<double> p = rowValues(r.output(0));
        // The name is turned into a std::string because comparing two character pointers would
        // compare addresses, not text.
        if (std::string(c.name) == "diagonal") {
            EXPECT_EQ(p, oneTo(n));
        }
        if (std::string(c.name) == "path") {
            EXPECT_EQ(p, reversed);
        }
        if (std::string(c.name) == "unsymmetric") {
            Array S = sparse(summed);
            EXPECT_EQ(p, rowValues(call(kSymrcm, 1, {S.get()}).output(0)));
        }
    }
    // The same ordering through sparsfun, and the trace of a path.
    EXPECT_EQ(rowValues(sparsfunCall("symrcm", path).output(0)), reversed);
    setSpumoni(2);
    ::testing::internal::CaptureStdout();
    Array P = sparse(path);
    call(kSymrcm, 1, {P.get()});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    setSpumoni(0);
    // The figures follow from the path of 7 nodes. The profile 13 is 7 diagonal entries plus 6
    // beside them, the bandwidth 2 includes the diagonal, and the pseudodiameter 6 is one less
    // than the number of levels.
    EXPECT_EQ(printed,
              "rootls: 7 levels\nspmlrcm: root = 0\nspmlrcm: component size = 7, levels = 7\n"
              "components:     1\nbandwidth:      2\nprofile:        13\npseudodiameter: 6\n");
    Array rect = sparse(zeros(2, 3));
    expectErrorIds({{"not square", kSymrcm, 1, {rect.get()}, numbered(6)},
                    {"two results", kSymrcm, 2, {P.get()}, numbered(3)},
                    {"two arguments", kSymrcm, 1, {P.get(), P.get()}, numbered(1)}});
}

// ------------------------------------------------------- minimum degree
TEST(SparseMinimumDegree, PermutationsAndLessFill) {
    // An arrow whose hub is the first column fills completely unless the
    // hub goes last.
    const std::size_t n = 12;
    Matrix arrow = eye(n);
    for (std::size_t i = 1; i < n; ++i) arrow(i, 0) = arrow(0, i) = 1;
    CallResult sym = sparsfunCall("symmmd", arrow);
    ASSERT_TRUE(sym.ok()) << errorId(sym);
    const std::vector<double> p = rowValues(sym.output(0));
    ASSERT_TRUE(isPermutation(p, n));
    // Eliminating the hub first connects the other columns with one another, so the factor is a
    // full triangle of 12 * 13 / 2 = 78 entries.
    EXPECT_EQ(factorNonzeros(arrow, oneTo(n)), static_cast<double>(n * (n + 1) / 2));
    // With the hub last nothing fills: 12 diagonal entries and 11 in the hub's row make 23.
    EXPECT_EQ(factorNonzeros(arrow, p), static_cast<double>(2 * n - 1));

    // Random patterns: valid permutations, and no more fill than the natural
    // order on a banded-plus-random matrix.
    const Matrix r = randomPattern(50, 50, 0.05, 41, true) + eye(50);
    const std::vector<double> rp = rowValues(sparsfunCall("symmmd", r).output(0));
    ASSERT_TRUE(isPermutation(rp, 50));
    // The comparison is strict, so merely matching the natural order would fail.
    EXPECT_LT(factorNonzeros(r, rp), factorNonzeros(r, oneTo(50)));
    const Matrix rect = randomPattern(70, 40, 0.06, 42);
    // colmmd orders columns, so the 70-by-40 matrix must give a permutation of 40.
    const std::vector<double> cp = rowValues(sparsfunCall("colmmd", rect).output(0));
    ASSERT_TRUE(isPermutation(cp, 40));
}

TEST(SparseMinimumDegree, EdgeCasesOfTheEngine) {
    const std::vector<double> lastFirst{5, 1, 2, 3, 4};
    // Empty columns are all amalgamated into the last one.
    EXPECT_EQ(rowValues(sparsfunCall("colmmd", zeros(3, 5)).output(0)), lastFirst);
    // With at most three columns every nonempty row is withheld.
    EXPECT_EQ(rowValues(sparsfunCall("colmmd", real(2, 3, {1, 1, 0, 0, 1, 1})).output(0)), (std::vector<double>{3, 1, 2}));
    // symmmd runs without amalgamation: a diagonal keeps its order.
    EXPECT_EQ(rowValues(sparsfunCall("symmmd", eye(5)).output(0)), oneTo(5));
    // Identical columns (after row reduction: 0 and 2, 1 and 4, 3 and 5)
    // come out next to each other.
    Matrix twins = zeros(8, 6);
    // The pairs are row and column, counted from 0. Rows 1, 2, 3 and 4 have a single entry;
    // without them columns 0 and 2 share row 7, and columns 3 and 5 share row 6. Columns 1 and 4
    // are identical from the start.
    const std::size_t entries[][2] = {{1, 0}, {7, 0}, {0, 1}, {5, 1}, {2, 2}, {7, 2},
                                      {3, 3}, {6, 3}, {0, 4}, {5, 4}, {4, 5}, {6, 5}};
    for (const auto& e : entries) twins(e[0], e[1]) = 1;
    const std::vector<double> t = rowValues(sparsfunCall("colmmd", twins).output(0));
    ASSERT_TRUE(isPermutation(t, 6));
    // The position of a column in the order is looked up by its number from 1, so columns 0 and 2
    // above are 1 and 3 here. The difference is signed, and either one may come first.
    const auto at = [&](double v) { return std::find(t.begin(), t.end(), v) - t.begin(); };
    EXPECT_EQ(std::abs(at(1) - at(3)), 1);
    EXPECT_EQ(std::abs(at(2) - at(5)), 1);
    EXPECT_EQ(std::abs(at(4) - at(6)), 1);
    // No columns, no order; with no output requested, nothing.
    CallResult empty = sparsfunCall("colmmd", zeros(0, 5));
    ASSERT_TRUE(empty.ok());
    // Without rows the order is empty even though there are 5 columns, whereas the 3-by-5 zero
    // matrix above still gets a full order.
    EXPECT_EQ(krGetNumberOfElements(empty.output(0)), 0u);
    EXPECT_EQ(krGetN(empty.output(0)), 0u);
    CallResult nothing = sparsfunCall("colmmd", zeros(0, 5), 0);
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing.outputs.empty() || nothing.outputs[0] == nullptr);
    EXPECT_EQ(errorId(sparsfunCall("symmmd", zeros(2, 3))), numbered(6));
}

TEST(SparseMinimumDegree, SettingsTraceAndSwitches) {
    Array k = text("mmdset");
    // Only the fourth entry differs from -1. Its zero switches amalgamation off, as the order of
    // the empty columns below shows.
    Array noAmalgamation = toArray(real(1, 6, {-1, -1, -1, 0, -1, -1}));
    // The call returns the settings in force before the change, which the restore further down
    // depends on.
    CallResult old = call(kSparsfun, 1, {k.get(), noAmalgamation.get()});
    ASSERT_TRUE(old.ok());
    // Without amalgamation empty columns stay in their order.
    EXPECT_EQ(rowValues(sparsfunCall("colmmd", zeros(3, 4)).output(0)), oneTo(4));
    Array restore = toArray(toMatrix(old.output(0)));
    // Settings outlast the call that makes them, as the colmmd call above relies on, so the old
    // ones go back before another ordering runs.
    ASSERT_TRUE(call(kSparsfun, 1, {k.get(), restore.get()}).ok());

    setSpumoni(2);
    ::testing::internal::CaptureStdout();
    sparsfunCall("symmmd", eye(2));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    setSpumoni(0);
    // Both columns of the 2-by-2 identity have the same degree and are selected together, hence a
    // single stage. The text is compared exactly, including the two blanks at the end of the stage
    // line.
    EXPECT_EQ(printed,
              "mmd:  threshold = 1.10 * mindegree + 1;\n"
              "      using approximate degrees in A'*A;\n"
              "      supernode amalgamation after every 3 stages;\n"
              "      row reduction after every 3 stages;\n"
              "      withhold rows at least 50.0% dense in colmmd;\n"
              "stage 1:  threshold 1  selected 2  eliminated 2  \n"
              "mmd: 1 stages.\n");
}

}  // namespace
}  // namespace korvel::test::num
