// Sparse backslash through mldivide: a table of matrix classes and solver
// settings, each solved within the residual bound by the path the decision
// tree names (seen in the spumoni trace), sparse in giving sparse out with
// trimmed capacity; the exact dialogue; warnings and refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sparse_test_support.h"

namespace korvel::test::num {
namespace {

constexpr std::size_t kMldivide = 106;
constexpr std::size_t kInvSparse = 29;

// Sets the solver settings (negative entries leave a setting alone) and
// restores the old ones when it goes out of scope.
class SlashSettings {
public:
    // Reads ten entries of `values` without a bounds check, so the vector must hold at least ten.
    // The call hands back the settings in force before the change, and that row is kept for the
    // destructor.
    explicit SlashSettings(std::vector<double> values) {
        Array k = text("slashset");
        Array v = toArray(Matrix(1, 10));
        for (std::size_t i = 0; i < 10; ++i) krGetPr(v.get())[i] = values[i];
        CallResult r = call(kSparsfun, 1, {k.get(), v.get()});
        old_ = rowValues(r.output(0));
    }
    // Writes all ten saved values back, not just those the constructor changed. This also runs
    // when an ASSERT leaves the test early, so a failed case does not pass its settings on to the
    // next test.
    ~SlashSettings() {
        Array k = text("slashset");
        Array v = toArray(Matrix(1, 10));
        for (std::size_t i = 0; i < 10; ++i) krGetPr(v.get())[i] = old_[i];
        call(kSparsfun, 1, {k.get(), v.get()});
    }

private:
    std::vector<double> old_;
};

// `position` counts from 1 and must lie in 1 to 10. For example, only(8, 0) puts 0 at index 7 and
// leaves -1, meaning no change, in the other nine.
std::vector<double> only(std::size_t position, double value) {
    std::vector<double> v(10, -1);
    v[position - 1] = value;
    return v;
}

// One draw of `pick` is used for each entry, and a value is drawn only for entries that are kept,
// so the pattern and the values both depend on the seed and on this column-by-column order. For
// complex entries C++ does not fix which of the two u(gen) arguments is evaluated first, so real
// and imaginary parts may trade places between compilers.
Matrix randomSparse(std::size_t m, std::size_t n, double density, unsigned seed, bool complex = false) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1, 1), pick(0, 1);
    Matrix a = zeros(m, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < m; ++i)
            if (pick(gen) < density) a(i, j) = complex ? cplx(u(gen), u(gen)) : cplx(u(gen));
    return a;
}

// shift*I of order n.
Matrix scaledEye(std::size_t n, double shift) {
    Matrix e = eye(n);
    for (std::size_t i = 0; i < n; ++i) e(i, i) = shift;
    return e;
}

// A + A' + shift*I.
Matrix symmetricShifted(const Matrix& a, double shift) {
    // Using the conjugate transpose makes the sum Hermitian for complex input too, with a real
    // diagonal. Entries from randomSparse have real parts of at most 1 in size, so a diagonal
    // entry ends up within 2 of `shift`: a shift of 6 keeps it at 4 or more, while 0.5 lets it go
    // negative.
    Matrix s = a + ctranspose(a);
    for (std::size_t i = 0; i < s.rows; ++i) s(i, i) += shift;
    return s;
}

struct Solved {
    CallResult result;
    std::string trace;
};

// Both operands are built before tracing starts, so the trace holds only what the solve prints.
// The capture must end before the result is examined, or later output would be swallowed as well.
// Tracing is set to 0 afterwards, whatever level was in force before.
Solved solve(const Matrix& a, const Matrix& b, bool sparseB) {
    Array A = sparse(a);
    Array B = sparseB ? sparse(b) : toArray(b);
    setSpumoni(1);
    ::testing::internal::CaptureStdout();
    CallResult r = call(kMldivide, 1, {A.get(), B.get()});
    Solved s{std::move(r), ::testing::internal::GetCapturedStdout()};
    setSpumoni(0);
    return s;
}

// Each case runs once with a full B and once with a sparse B. The trace shows which solver was
// used and the residual shows that the answer is right; neither check alone would notice a correct
// answer reached by the wrong path.
TEST(SparseBackslash, MatrixClassesTakeTheirPathsAndSolve) {
    const std::size_t n = 12;
    Matrix diagonal = zeros(n, n), tridiagonal = zeros(n, n), band = zeros(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        diagonal(i, i) = 1.0 + static_cast<double>(i);
        tridiagonal(i, i) = 4;
        if (i + 1 < n) tridiagonal(i + 1, i) = tridiagonal(i, i + 1) = -1;
        // The band condition |i - j| <= 2 is written with additions because subtracting unsigned
        // indices would wrap around. The off-diagonal values differ across the diagonal, 1/2 at
        // (1, 0) but 1/3 at (0, 1), so the matrix is not symmetric.
        for (std::size_t j = 0; j < n; ++j)
            if (j + 2 >= i && i + 2 >= j) band(i, j) = i == j ? 6.0 : 1.0 / static_cast<double>(1 + i + 2 * j);
    }
    // With 4 in the corner the first multiplier is -1/4, and with 0.1 it becomes -10. That is why
    // the expected trace names pivot 1 as the place where the solve without pivoting gives up.
    Matrix pivoting = tridiagonal;
    pivoting(0, 0) = 0.1;  // the first multiplier exceeds 1: the banded solver takes over
    // Adding the identity keeps a diagonal position that drew no random value from being zero,
    // which would make a triangular matrix singular.
    const Matrix lower = lowerTriangle(randomSparse(n, n, 0.3, 1)) + eye(n);
    const Matrix upper = upperTriangle(randomSparse(n, n, 0.3, 2)) + eye(n);
    Matrix permuted = zeros(n, n);  // rows of the lower triangle in another order
    // Multiplying by 5 modulo 12 sends rows 0, 1, 2, 3 to 0, 5, 10, 3 and gives each row its own
    // place because 5 and 12 share no factor. If n were a multiple of 5, rows would overwrite one
    // another.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) permuted((i * 5) % n, j) = lower(i, j);
    const Matrix spd = symmetricShifted(randomSparse(n, n, 0.15, 3), 6);
    const Matrix indefinite = symmetricShifted(randomSparse(n, n, 0.2, 4), 0.5);
    const Matrix hermitian = symmetricShifted(randomSparse(n, n, 0.2, 5, true), 0.5);
    const Matrix nonsymmetric = randomSparse(n, n, 0.25, 6) + scaledEye(n, 3);
    // Complex forms of the special structures.
    auto complexOf = [](const Matrix& a) {
        // One common factor of 1 + 0.5i keeps the zero pattern and the conditioning, so the
        // structural tests should decide as they do for the real matrix. A diagonal entry of 4
        // becomes 4 + 2i.
        Matrix c = asComplex(a);
        for (auto& v : c.v)
            if (v != 0.0) v *= cplx(1, 0.5);
        return c;
    };
    struct Case {
        const char* name;
        Matrix a;
        std::vector<double> settings;
        const char* path;  // a line of the trace that only this path prints
        std::size_t columns = 2;  // of B (the tridiagonal solver takes one)
    };
    const std::vector<double> none(10, -1);
    // Some matrices appear more than once so that only the settings or the column count can
    // explain the change of path. Setting 8 at 0 moves `spd` to the older Cholesky, setting 5 at 0
    // moves `nonsymmetric` to the older LU, and setting 1 at 0 on top of that makes it keep the
    // original column order.
    const Case cases[] = {
        {"diagonal", diagonal, none, "sp\\: do a diagonal solve.\n"},
        {"tridiagonal", tridiagonal, none, "sp\\: is it ok to solve real tridiagonal A without pivoting? yes.\n", 1},
        {"tridiagonal pivoting", pivoting, none, "tridiagonal solve failed at pivot 1.\n", 1},
        {"tridiagonal two columns", tridiagonal, none, "sp\\: is LAPACK's banded solver successful? yes.\n"},
        {"banded", band, none, "sp\\: is LAPACK's banded solver successful? yes.\n"},
        {"lower", lower, none, "sp\\: do a triangular solve.\n"},
        {"upper", upper, none, "sp\\: do a triangular solve.\n"},
        {"permuted", permuted, none, "sp\\: permute and solve.\n"},
        {"diagonal complex", complexOf(diagonal), none, "sp\\: do a diagonal solve.\n"},
        {"banded complex", complexOf(band), none, "sp\\: is LAPACK's banded solver successful? yes.\n"},
        {"upper complex", complexOf(upper), none, "sp\\: do a triangular solve.\n"},
        {"permuted complex", complexOf(permuted), none, "sp\\: permute and solve.\n"},
        {"spd", spd, none, "sp\\: is CHOLMOD's triangular solve successful? yes.\n"},
        {"spd old", spd, only(8, 0), "sp\\: A is positive definite, solve two triangular systems.\n"},
        {"indefinite", indefinite, none, "sp\\: But A is real symmetric; try MA57.\nsp\\: is MA57's symbolic analysis successful?  yes.\nsp\\: is MA57's numeric Factorization successful?  yes.\nsp\\: is MA57's solve successful?  yes.\n"},
        {"hermitian", hermitian, none, "sp\\: is UMFPACK's triangular solve successful? yes.\n"},
        {"nonsymmetric", nonsymmetric, none, "sp\\: is UMFPACK's triangular solve successful? yes.\n"},
        {"nonsymmetric old", nonsymmetric, only(5, 0), "sp\\: column minimum degree.\n"},
        {"nonsymmetric old natural", nonsymmetric, {0, -1, -1, -1, 0, -1, -1, -1, -1, -1},
         "sp\\: original LU factor and solve two triangular systems.\n"},
    };
    for (const Case& c : cases) {
        SlashSettings settings(c.settings);
        for (bool sparseB : {false, true}) {
            // The fixed seed gives both passes the same B, so they differ only in how it is
            // stored.
            const Matrix b = randomSparse(n, c.columns, 0.6, 9, c.a.complex);
            Solved s = solve(c.a, b, sparseB);
            ASSERT_TRUE(s.result.ok()) << c.name << ": " << errorId(s.result);
            EXPECT_NE(s.trace.find(c.path), std::string::npos) << c.name << "\n" << s.trace;
            const krArray* X = s.result.output(0);
            EXPECT_EQ(krIsSparse(X), sparseB) << c.name;
            if (sparseB) {
                // The capacity must equal the number of non-zeros, with a floor of 1, so an
                // all-zero result is still expected to have room for one entry.
                EXPECT_EQ(krGetNzmax(X), std::max<std::size_t>(krGetNumNonZeroEl(X), 1)) << c.name;
            }
            EXPECT_LT(solveResidual(c.a, toMatrix(X), b), 1e-13) << c.name;
            EXPECT_TRUE(s.result.warnings.empty()) << c.name;
        }
    }
    // A complex Hermitian indefinite matrix never reaches the real
    // symmetric indefinite solver.
    EXPECT_EQ(solve(hermitian, randomSparse(n, 1, 1.0, 9, true), false).trace.find("MA57"), std::string::npos);
}

TEST(SparseBackslash, IllConditionedLuIsFactoredAgainWithSafeTolerances) {
    const std::size_t n = 12;
    Matrix a = randomSparse(n, n, 0.2, 61) + scaledEye(n, 3);
    // The copy also replaces the shifted diagonal entry of the last row, so the two rows agree in
    // every column and leave LU with a pivot that is zero or close to it.
    for (std::size_t j = 0; j < n; ++j) a(n - 1, j) = a(0, j);  // a repeated row ...
    a(n - 1, 0) += 1e-17 * (1 + std::abs(a(0, 0)));          // ... nearly
    const Matrix b = randomSparse(n, 1, 1.0, 62);
    Solved s = solve(a, b, false);
    ASSERT_TRUE(s.result.ok()) << errorId(s.result);
    // The three lines are searched for as one string, so their order and both tolerance values are
    // checked together.
    EXPECT_NE(s.trace.find("sp\\: We will factor the matrix again but with the following tolerances:\n"
                           "       Pivot Tolerance:           1.00e+00\n"
                           "       Diagonal Pivot Tolerance:  1.00e-01\n"),
              std::string::npos)
        << s.trace;
    // Factoring twice must not warn twice. Only the count is checked here, not the identifier, and
    // the solution itself is not compared because it is dominated by rounding.
    EXPECT_EQ(warningIds(s.result).size(), 1u);
}

TEST(SparseBackslash, AgreesWithScipy) {
    const Matrix a = randomSparse(15, 15, 0.2, 21) + scaledEye(15, 2);
    const Matrix b = randomSparse(15, 1, 1.0, 22);
    Solved s = solve(a, b, false);
    ASSERT_TRUE(s.result.ok());
    // The map gives the Python code its variables A and B. Comparing the solution itself is
    // stricter than a residual check, and the shift of 2 keeps the diagonal between 1 and 3 to
    // help the conditioning.
    const Matrix expected = oracle(
        "from scipy.sparse import csc_matrix\nfrom scipy.sparse.linalg import spsolve\nout = spsolve(csc_matrix(A), B)",
        {{"A", a}, {"B", b}});
    EXPECT_TRUE(near(toMatrix(s.result.output(0)), expected, 1e-12));
}

TEST(SparseBackslash, RectangularSystemsBySuiteSparseQrAndTheOlderQr) {
    // The 2 added to the first eight diagonal entries helps keep the columns independent, so no
    // rank warning complicates these cases.
    const Matrix a = randomSparse(20, 8, 0.3, 31) + [] {
        Matrix e = zeros(20, 8);
        for (std::size_t i = 0; i < 8; ++i) e(i, i) = 2;
        return e;
    }();
    // One imaginary entry is enough to make the matrix truly complex while the rest stays equal to
    // the real case.
    const Matrix ca = asComplex(a) + [] {
        Matrix e = zeros(20, 8);
        e(3, 1) = cplx(0, 1);
        return e;
    }();
    const Matrix b = randomSparse(20, 2, 0.7, 32);
    struct Case {
        const char* name;
        Matrix a;
        std::vector<double> settings;
        const char* path;
    };
    const std::vector<double> none(10, -1);
    const Case cases[] = {
        {"real", a, none, "sp\\: Sparse QR solution via SuiteSparseQR.\n"},
        {"complex", ca, none, "sp\\: Sparse QR solution via SuiteSparseQR.\n"},
        {"real old", a, only(10, 0), "sp\\: sparse Q-less QR factorization.\n"},
    };
    for (const Case& c : cases) {
        SlashSettings settings(c.settings);
        for (bool sparseB : {false, true}) {
            Solved s = solve(c.a, b, sparseB);
            ASSERT_TRUE(s.result.ok()) << c.name << errorId(s.result);
            EXPECT_NE(s.trace.find(c.path), std::string::npos) << c.name << "\n" << s.trace;
            const Matrix x = toMatrix(s.result.output(0));
            EXPECT_EQ(krIsSparse(s.result.output(0)), sparseB);
            // Least squares: the residual is orthogonal to the columns of A.
            const Matrix normal = ctranspose(c.a) * (c.a * x - b);
            // A enters the product twice, hence the squared norm in the bound. The added 1 keeps
            // the bound above zero even if x is zero.
            EXPECT_LT(norm1(normal), 1e-12 * norm1(c.a) * norm1(c.a) * (1 + norm1(x))) << c.name;
        }
    }
    // The older QR solved the real matrix under this same setting in the loop above, but must
    // refuse a complex one. `off` has to stay alive until the call below has run.
    SlashSettings off(only(10, 0));
    Array A = sparse(ca);
    Array B = toArray(b);
    EXPECT_EQ(errorId(call(kMldivide, 1, {A.get(), B.get()})), "KORVEL:spbackslash:complexRectMatrix");
}

// The older Q-less QR on a rank-deficient overdetermined A: the basic
// solution (rank non-zero rows, placed back among all n) satisfies the normal
// equations, and the warning names the rank.
TEST(SparseBackslash, OlderQrGivesTheBasicSolutionOfARankDeficientSystem) {
    // Rank 3 of 5: column 1 is twice column 0, column 3 is column 2 plus
    // column 4. Dropping early columns moves kept ones past the rank.
    Matrix a = randomSparse(14, 5, 0.4, 41);
    for (std::size_t i = 0; i < 14; ++i) {
        a(i, 1) = 2.0 * a(i, 0);
        a(i, 3) = a(i, 2) + a(i, 4);
    }
    const Matrix b = randomSparse(14, 2, 0.8, 42);
    // Setting 1 turns column reordering on or off. Both runs matter because the order decides
    // which of the dependent columns are dropped.
    for (double reorder : {0.0, 1.0}) {
        std::vector<double> settings = only(10, 0);
        settings[0] = reorder;
        SlashSettings oldQr(settings);
        for (bool sparseB : {false, true}) {
            SCOPED_TRACE(std::string(reorder != 0 ? "reordered" : "in order") + (sparseB ? ", sparse B" : ", full B"));
            Solved s = solve(a, b, sparseB);
            ASSERT_TRUE(s.result.ok()) << errorId(s.result);
            EXPECT_NE(s.trace.find("sp\\: sparse Q-less QR factorization.\n"), std::string::npos) << s.trace;
            EXPECT_EQ(warningIds(s.result), std::vector<std::string>{"KORVEL:rankDeficientMatrix"});
            ASSERT_EQ(s.result.warnings.size(), 1u);
            // rfind with start 0 tests for a prefix, so the rank is fixed while the tolerance
            // printed after it is left open.
            EXPECT_EQ(s.result.warnings[0].message.rfind("Rank deficient, rank = 3,  tol = ", 0), 0u)
                << s.result.warnings[0].message;
            const Matrix x = toMatrix(s.result.output(0));
            ASSERT_EQ(x.rows, 5u);
            ASSERT_EQ(x.cols, 2u);
            EXPECT_EQ(krIsSparse(s.result.output(0)), sparseB);
            for (std::size_t j = 0; j < 2; ++j) {
                int nonZero = 0;
                // The comparison with zero is exact because unknowns outside the basis are set to
                // zero, not computed. The limit is at most 3 rather than exactly 3, since a kept
                // unknown may happen to be zero.
                for (std::size_t i = 0; i < 5; ++i) nonZero += x(i, j) != cplx(0) ? 1 : 0;
                EXPECT_LE(nonZero, 3) << "column " << j;
            }
            const Matrix normal = ctranspose(a) * (a * x - b);
            EXPECT_LT(norm1(normal), 1e-12 * norm1(a) * norm1(a) * (1 + norm1(x)));
        }
    }
}

TEST(SparseBackslash, DialogueOfAPositiveDefiniteMatrix) {
    const std::size_t n = 10;
    Matrix a = symmetricShifted(randomSparse(n, n, 0.1, 41), 8);
    a(0, n - 1) = a(n - 1, 0) = 0.5;  // wide band, so the band is sparse
    const Matrix b = randomSparse(n, 1, 1.0, 42);
    Solved s = solve(a, b, false);
    ASSERT_TRUE(s.result.ok());
    // Everything before the first question is split off, because the lines there carry figures
    // that depend on the matrix. If the question were missing, `head` would be the whole trace and
    // the comparison below would fail on an empty remainder.
    const std::string head = s.trace.substr(0, s.trace.find("sp\\: is A diagonal?"));
    // The density is copied out of the trace itself: 9 is the length of "density (" and 4 the
    // length of a number such as 0.xx. All other text from the first question to the end must
    // match exactly.
    EXPECT_EQ(s.trace.substr(head.size()),
              "sp\\: is A diagonal? no.\n"
              "sp\\: is band density (" +
                  s.trace.substr(s.trace.find("density (") + 9, 4) +
                  ") > bandden (0.50) to try banded solver? no.\n"
                  "sp\\: is A triangular? no.\n"
                  "sp\\: is A morally triangular? no.\n"
                  "sp\\: is A a candidate for Cholesky (symmetric, real positive diagonal)? yes.\n"
                  "sp\\: is CHOLMOD's symbolic Cholesky factorization (with automatic reordering) successful? yes.\n"
                  "sp\\: is CHOLMOD's numeric Cholesky factorization successful? yes.\n"
                  "sp\\: is CHOLMOD's triangular solve successful? yes.\n");
    EXPECT_EQ(head.rfind("sp\\: bandwidth = ", 0), 0u) << head;
}

// [H B'; B 0] with H a 2-D Laplacian and B three random couplings a row:
// nonsingular and indefinite, so backslash hands it to the symmetric
// indefinite solver, whose 2-by-2 and delayed pivots must factor it within
// the lengths it negotiates instead of falling back to the general LU.
TEST(SparseBackslash, SaddlePointTakesTheSymmetricIndefinitePath) {
    // This gives h = 400, m = 100 and n = 500. The lower right 100-by-100 block stays zero, so
    // those diagonal entries are not positive and Cholesky is ruled out.
    const std::size_t k = 20, h = k * k, m = h / 4, n = h + m;
    Matrix a = zeros(n, n);
    auto set = [&](std::size_t i, std::size_t j, double v) { a(i, j) = a(j, i) = v; };
    for (std::size_t p = 0; p < h; ++p) {
        set(p, p, 4);
        // The test stops the link at the end of a grid row: for p = 19, 19 % 20 + 1 is 20, so
        // points 19 and 20 are not joined although their numbers are adjacent.
        if (p % k + 1 < k) set(p, p + 1, -1);
        if (p + k < h) set(p, p + k, -1);
    }
    std::mt19937 gen(3);
    // The couplings lie between 1 and 13/7. If the same column is drawn twice in a row, the later
    // value replaces the earlier, so a row can have fewer than three.
    for (std::size_t r = 0; r < m; ++r)
        for (int e = 0; e < 3; ++e) set(h + r, gen() % h, 1.0 + (gen() % 7) / 7.0);
    const Matrix b = randomSparse(n, 1, 1.0, 51);
    Solved s = solve(a, b, false);
    ASSERT_TRUE(s.result.ok()) << errorId(s.result);
    EXPECT_NE(s.trace.find("sp\\: is MA57's numeric Factorization successful?  yes.\n"
                           "sp\\: is MA57's solve successful?  yes.\n"),
              std::string::npos)
        << s.trace;
    // A fallback to the general LU would still give a good residual, so the absence of its name is
    // what proves the path.
    EXPECT_EQ(s.trace.find("UMFPACK"), std::string::npos) << s.trace;
    EXPECT_LT(solveResidual(a, toMatrix(s.result.output(0)), b), 1e-13);
}

TEST(SparseBackslash, SingularEmptyFullAndInverse) {
    Matrix singular = eye(4);
    // Column 2 is now entirely zero, so the matrix is exactly singular. The call must still
    // succeed and report this as a warning, not an error.
    singular(2, 2) = 0;
    singular(3, 1) = 1;
    Array S = sparse(singular);
    Array b = toArray(real(4, 1, {1, 2, 3, 4}));
    CallResult r = call(kMldivide, 1, {S.get(), b.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:singularMatrix"});

    // A 0-by-0 matrix with room for one entry. The result must take its column count from B, and
    // no singularity warning may be raised.
    Array E(krCreateSparse_730(0, 0, 1, krREAL));
    Array eb = toArray(zeros(0, 2));
    CallResult empty = call(kMldivide, 1, {E.get(), eb.get()});
    ASSERT_TRUE(empty.ok()) << errorId(empty);
    EXPECT_TRUE(empty.warnings.empty());
    EXPECT_EQ(krGetN(empty.output(0)), 2u);

    // A full A with a sparse B: solved densely, full result.
    const Matrix a = real(3, 3, {4, 1, 0, 1, 4, 1, 0, 1, 4});
    Array F = toArray(a);
    Array sb = sparse(real(3, 1, {1, 0, 2}));
    CallResult full = call(kMldivide, 1, {F.get(), sb.get()});
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE(krIsSparse(full.output(0)));
    EXPECT_LT(solveResidual(a, toMatrix(full.output(0)), real(3, 1, {1, 0, 2})), 1e-15);

    // The sparse inverse.
    const Matrix m = randomSparse(6, 6, 0.3, 51) + scaledEye(6, 3);
    Array M = sparse(m);
    CallResult inv = call(kInvSparse, 1, {M.get()});
    ASSERT_TRUE(inv.ok()) << errorId(inv);
    EXPECT_TRUE(near(toMatrix(inv.output(0)) * m, eye(6), 1e-13));

    // Three rows in A against two in B must be refused.
    Array rows = sparse(eye(3));
    Array wrong = toArray(zeros(2, 1));
    EXPECT_EQ(errorId(call(kMldivide, 1, {rows.get(), wrong.get()})), numbered(10));
}

}  // namespace
}  // namespace korvel::test::num
