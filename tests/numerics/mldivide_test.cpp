// Left and right division through the table: which solver the engine picks
// for each structure, the answers by residual and against numpy, warnings,
// empty operands and the division builtins' own cases and errors.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "numeric_test_support.h"
#include "test_support.h"

namespace korvel::test::num {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Indexes into the builtin table, as call() takes them. The two Integer entries are given integer
// operands below, kMldivide and kMrdivide take the floating, logical and mixed ones, and
// kMldivideTransposed reads an optional third operand that says how each side is transposed.
constexpr std::size_t kMldivideInteger = 100;
constexpr std::size_t kMldivide = 106;
constexpr std::size_t kMldivideTransposed = 109;
constexpr std::size_t kMrdivideInteger = 110;
constexpr std::size_t kMrdivide = 116;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs one division with one result and records an error as a test failure without stopping,
// returning a default Matrix, so a caller that reads elements should check the size first. The
// operands go in the order they are written: with kMrdivide, a is the dividend and b the divisor.
// Pass keep to look at warnings afterwards.
Matrix solve(const Matrix& a, const Matrix& b, CallResult* keep = nullptr, std::size_t entry = kMldivide) {
    Array A = toArray(a), B = toArray(b);
    CallResult r = call(entry, 1, {A.get(), B.get()});
    EXPECT_TRUE(r.ok()) << errorId(r) << ": " << (r.error ? r.error->message : "");
    Matrix x = r.ok() ? toMatrix(r.output(0)) : Matrix();
    // The move has to come last, because x is converted from r's output and r is no longer usable
    // once keep has taken it over.
    if (keep) *keep = std::move(r);
    return x;
}

// ------------------------------------------------------------ structures

Matrix general(std::size_t n, bool complex, unsigned seed = 7) {
    Matrix a = random(n, n, seed, complex);
    // Adding n lifts the diagonal well above the random entries. The triangles cut from this
    // matrix keep that diagonal, and the callers rely on it when they expect small residuals and
    // no condition warning.
    for (std::size_t i = 0; i < n; ++i) a(i, i) += double(n);
    return a;
}
// Rows and columns of a lower triangular matrix put in other orders.
Matrix permutedLower(bool complex) {
    Matrix l = lowerTriangle(general(4, complex));
    // Entry l(i, j) lands at p(rows[i], cols[j]): l(0, 0) goes to p(2, 1) and l(1, 1) to p(0, 3).
    // The result is neither lower nor upper triangular, yet row 2 has a single non-zero, in column
    // 1, from which the elimination order can be recovered row by row.
    const std::size_t rows[4] = {2, 0, 3, 1}, cols[4] = {1, 3, 0, 2};
    Matrix p(4, 4);
    // The flag is kept apart from the values, so copying complex entries does not set it; it has
    // to be set by hand.
    p.complex = complex;
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) p(rows[i], cols[j]) = l(i, j);
    return p;
}
// G'*G is Hermitian with no negative eigenvalue, and adding 1 to the diagonal raises each
// eigenvalue by 1. Cholesky therefore succeeds for whatever random G comes out, even a
// rank-deficient one.
Matrix positiveDefinite(bool complex) {
    Matrix g = random(4, 4, 3, complex);
    Matrix a = ctranspose(g) * g;
    for (std::size_t i = 0; i < 4; ++i) a(i, i) += 1.0;
    return a;
}
// Symmetric (Hermitian) with a positive diagonal, yet indefinite.
Matrix indefinitePositiveDiagonal(bool complex) {
    // The leading 2-by-2 block [1 2; 2 1] has determinant 1 - 4 = -3, so the matrix is indefinite
    // although its diagonal is all ones. The diagonal alone cannot reveal this; Cholesky has to be
    // tried and breaks down at the second pivot.
    Matrix a = real(4, 4, {1, 2, 0.5, 0, 2, 1, 0, 0.3, 0.5, 0, 1, 2, 0, 0.3, 2, 1});
    if (complex) {
        // The mirrored entries get opposite imaginary parts, which keeps the matrix Hermitian. The
        // leading block stays indefinite: 1 - |2 + 0.5i|^2 = 1 - 4.25 = -3.25.
        a(0, 1) += cplx(0, 0.5);
        a(1, 0) -= cplx(0, 0.5);
        a(2, 3) += cplx(0, 0.25);
        a(3, 2) -= cplx(0, 0.25);
        a.complex = true;
    }
    return a;
}
Matrix negativeDiagonalSymmetric(bool complex) {
    Matrix a = indefinitePositiveDiagonal(complex);
    // A positive definite matrix has a positive diagonal, so one negative entry rules Cholesky out
    // before any factorization. The routing table relies on this when it forbids potrf for this
    // shape.
    a(1, 1) = -3;
    return a;
}
Matrix hessenberg(bool complex) {
    Matrix a = general(5, complex, 11);
    // Clearing starts two rows below the diagonal, so the first subdiagonal survives: column 0
    // loses rows 2 to 4, column 2 loses only row 4, and columns 3 and 4 lose nothing.
    for (std::size_t j = 0; j < 5; ++j)
        for (std::size_t i = j + 2; i < 5; ++i) a(i, j) = 0;
    return a;
}

// One element type as the tests need it: the class for converting operands, the complex flag for
// building them, and the LAPACK letter derived from both.
struct Precision {
    const char* name;
    krClassID cls;
    bool complex;
    std::string letter() const {
        if (cls == krSINGLE_CLASS) return complex ? "c" : "s";
        return complex ? "z" : "d";
    }
};

const Precision kPrecisions[] = {
    {"double", krDOUBLE_CLASS, false},
    {"single", krSINGLE_CLASS, false},
    {"complex double", krDOUBLE_CLASS, true},
    {"complex single", krSINGLE_CLASS, true},
};

// One row of the routing table. The number of right-hand sides belongs to the case because it can
// change the solver: the same indefinite matrix goes to the rook factorization with one column and
// to LU with two. Each name in expected must be logged and each in forbidden must not.
struct RoutingCase {
    const char* structure;
    std::function<Matrix(bool complex)> make;
    std::size_t nrhs;
    std::vector<std::string> expected;   // routine names without the precision letter
    std::vector<std::string> forbidden;
};

// Used as the forbidden list for structures solved by substitution, and for the Hessenberg case,
// where elimination shows up as axpy calls instead of a getrf.
const std::vector<std::string> kFactorizations = {"getrf", "potrf", "geqp3", "rookTRF"};

// Most names are the letter plus the base, so getrf becomes dgetrf. The rook factorization carries
// its letter in the middle and changes its name for complex matrices: rookdsytrf for real double,
// rookzhetrf for complex double.
std::string routineName(const std::string& base, const Precision& p) {
    if (base == "rookTRF") return "rook" + p.letter() + (p.complex ? "hetrf" : "sytrf");
    return p.letter() + base;
}

TEST(MldivideRouting, EachStructureReachesItsSolverAndSolves) {
    // The two indefinite rows differ only in the column count: the positive diagonal lets Cholesky
    // start in both, and after it fails one column goes on to rook and two go on to LU. With a
    // negative diagonal the same split happens without the Cholesky attempt. The diagonal case is
    // made by cutting both triangles away in turn.
    const std::vector<RoutingCase> cases = {
        {"lower triangular", [](bool c) { return lowerTriangle(general(4, c)); }, 1, {}, kFactorizations},
        {"upper triangular", [](bool c) { return upperTriangle(general(4, c)); }, 3, {}, kFactorizations},
        {"diagonal", [](bool c) { return upperTriangle(lowerTriangle(general(4, c))); }, 2, {}, kFactorizations},
        {"permuted lower", permutedLower, 2, {}, kFactorizations},
        {"positive definite", positiveDefinite, 2, {"potrf", "potrs", "pocon"}, {"getrf", "rookTRF"}},
        {"indefinite, one rhs", indefinitePositiveDiagonal, 1, {"potrf", "rookTRF"}, {"getrf"}},
        {"indefinite, two rhs", indefinitePositiveDiagonal, 2, {"potrf", "getrf"}, {"rookTRF"}},
        {"negative diagonal, one rhs", negativeDiagonalSymmetric, 1, {"rookTRF"}, {"potrf", "getrf"}},
        {"negative diagonal, two rhs", negativeDiagonalSymmetric, 2, {"getrf"}, {"potrf", "rookTRF"}},
        {"upper Hessenberg", hessenberg, 2, {"axpy"}, kFactorizations},
        {"general", [](bool c) { return general(5, c); }, 3, {"getrf", "gecon", "getrs"}, {"potrf"}},
    };
    for (const Precision& p : kPrecisions) {
        for (const RoutingCase& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.structure);
            // Both operands are converted to the same class. A mixed pair would give a single
            // result and blur which precision's routines ought to appear in the log.
            Matrix a = asClass(c.make(p.complex), p.cls);
            Matrix b = asClass(random(a.rows, c.nrhs, 5, p.complex), p.cls);
            // The log is opened after the operands are built, so nothing that building them might
            // call can be taken for part of the solve.
            LapackLog log;
            CallResult r;
            Matrix x = solve(a, b, &r);
            EXPECT_EQ(x.cls, p.cls);
            // The limits sit some way above the rounding unit, about 84 times eps for single and
            // 450 times for double, which leaves room for growth in the solve while a wrong answer
            // still stands out.
            EXPECT_LT(solveResidual(a, x, b), p.cls == krSINGLE_CLASS ? 1e-5 : 1e-13);
            EXPECT_THAT(warningIds(r), IsEmpty());
            for (const auto& name : c.expected) EXPECT_TRUE(log.called(routineName(name, p))) << name;
            for (const auto& name : c.forbidden) EXPECT_FALSE(log.called(routineName(name, p))) << name;
        }
    }
}

// Stricter than the routing table, which only forbids the factorizations: here the log must be
// empty, so the permuted solve may not hand even its substitution to a library routine.
TEST(MldivideRouting, PermutedTriangularNeedsNoLapackAtAll) {
    Matrix a = permutedLower(false);
    LapackLog log;
    Matrix x = solve(a, real(4, 1, {1, 2, 3, 4}));
    EXPECT_THAT(log.calls(), IsEmpty());
    EXPECT_LT(solveResidual(a, x, real(4, 1, {1, 2, 3, 4})), 1e-14);
}

TEST(MldivideRouting, FailedCholeskyFallsBackAsTheStructureAllows) {
    // A positive definite matrix whose Cholesky factorization is made to fail.
    Matrix a = positiveDefinite(false);
    {
        // Both objects last for this block only, so the next block sets up its own failure and its
        // own log. With one right-hand side the matrix is still known to be symmetric after the
        // failure, and the rook factorization takes over.
        LapackFailure fail("dpotrf", 2);
        LapackLog log;
        Matrix x = solve(a, real(4, 1, {1, 0, 0, 1}));
        EXPECT_TRUE(log.called("rookdsytrf"));
        EXPECT_FALSE(log.called("dgetrf"));
        EXPECT_LT(solveResidual(a, x, real(4, 1, {1, 0, 0, 1})), 1e-13);
    }
    {
        LapackFailure fail("dpotrf", 2);
        LapackLog log;
        // Two columns instead of one are the only change from the block above, and they are enough
        // to send the fallback to LU.
        Matrix b = random(4, 2, 1);
        Matrix x = solve(a, b);
        EXPECT_TRUE(log.called("dgetrf"));
        EXPECT_FALSE(log.called("rookdsytrf"));
        EXPECT_LT(solveResidual(a, x, b), 1e-13);
    }
}

// Hermitian means: real part symmetric, imaginary part skew with a zero diagonal.
TEST(MldivideRouting, HermitianTestLooksAtBothParts) {
    Matrix h = positiveDefinite(true);
    Matrix complexSymmetric = h;
    // Only one diagonal entry gains an imaginary part; the real part stays symmetric and the
    // off-diagonal entries stay conjugate pairs. A structure test that compared real parts alone,
    // or skipped the diagonal, would still send this matrix to Cholesky.
    complexSymmetric(0, 0) += cplx(0, 1);
    LapackLog log;
    solve(h, random(4, 2, 2, true));
    EXPECT_TRUE(log.called("zpotrf"));
    // Without clearing, the zpotrf logged by the first solve would make the next expectation fail.
    log.clear();
    solve(complexSymmetric, random(4, 2, 2, true));
    EXPECT_FALSE(log.called("zpotrf"));
    EXPECT_TRUE(log.called("zgetrf"));
}

// With A real, the real and imaginary parts of B are independent real systems sharing one matrix.
// The answer must still come back complex, with both parts put together again.
TEST(MldivideRouting, RealMatrixWithComplexRightHandSideSolvesPartByPart) {
    Matrix a = general(4, false);
    Matrix b = random(4, 2, 9, true);
    LapackLog log;
    Matrix x = solve(a, b);
    EXPECT_TRUE(x.complex);
    EXPECT_LT(solveResidual(a, x, b), 1e-13);
    // A name starting with z would mean that A had been widened to complex for the sake of B.
    for (const auto& name : log.calls()) EXPECT_EQ(name[0], 'd') << name;
}

// Not permuted triangular: an all-zero row, or two rows owning one column.
TEST(MldivideRouting, PeelingRefusesRowsWithoutAColumnOfTheirOwn) {
    // Entries are listed row by row. The first matrix has an empty second row; in the second, rows
    // two and three both have their only entry in column two, so after one takes that column the
    // other has none left. Both matrices are singular, which is why a warning is expected as well.
    const Matrix cases[] = {
        real(3, 3, {1, 2, 0, 0, 0, 0, 3, 1, 1}),
        real(3, 3, {1, 1, 1, 0, 1, 0, 0, 1, 0}),
    };
    for (const Matrix& a : cases) {
        LapackLog log;
        CallResult r;
        solve(a, real(3, 1, {1, 2, 3}), &r);
        // A non-empty log shows that the solve went past substitution to a library routine, in
        // contrast to the permuted triangle, which leaves the log empty.
        EXPECT_FALSE(log.calls().empty());
        EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:singularMatrix"});
    }
}

// Few right-hand sides are substituted directly, five or more go to trsm;
// both give the same answer.
TEST(MldivideRouting, ComplexTriangleWithFourAndFiveRightHandSides) {
    Matrix a = upperTriangle(general(4, true, 13));
    Matrix b5 = random(4, 5, 14, true);
    // b4 repeats the first four columns of b5, so column j of both solutions answers the same
    // system and the two paths can be compared element by element.
    Matrix b4(4, 4);
    b4.complex = true;
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < 4; ++i) b4(i, j) = b5(i, j);
    // One log serves both solves without clearing. This works only in this order: ztrsm must be
    // absent after four columns and present after five.
    LapackLog log;
    Matrix x4 = solve(a, b4);
    EXPECT_FALSE(log.called("ztrsm"));
    Matrix x5 = solve(a, b5);
    EXPECT_TRUE(log.called("ztrsm"));
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < 4; ++i) EXPECT_LT(std::abs(x4(i, j) - x5(i, j)), 1e-14);
    EXPECT_LT(solveResidual(a, x5, b5), 1e-14);
    // A real triangle with a complex right-hand side: both parts by substitution.
    Matrix l = lowerTriangle(general(4, false, 15));
    // One complex column on a real triangle; the result has to be complex although the matrix is
    // not.
    Matrix bc = random(4, 1, 16, true);
    Matrix xc = solve(l, bc);
    EXPECT_LT(solveResidual(l, xc, bc), 1e-14);
    EXPECT_TRUE(xc.complex);
}

// Triangles large enough for the vector paths, and near misses whose one
// stray element lies where the structure test reaches last: those go on to
// LU and still solve. Real and complex right-hand sides, one to six columns.
TEST(MldivideRouting, LargerTrianglesAndNearMissesAtEveryPrecision) {
    // 37 is odd, so vectors of 2, 4 or 8 elements leave a remainder, and the scalar tail of such a
    // loop is run as well as its body.
    const std::size_t n = 37;
    struct Shape {
        const char* name;
        std::function<Matrix(bool complex)> make;
        // Says whether substitution is enough. When it is false, the log must show an LU
        // factorization.
        bool triangular;
    };
    const Shape shapes[] = {
        {"lower", [&](bool c) { return lowerTriangle(general(n, c, 41)); }, true},
        {"upper", [&](bool c) { return upperTriangle(general(n, c, 42)); }, true},
        {"upper, one below the diagonal",
         [&](bool c) {
             Matrix a = upperTriangle(general(n, c, 43));
             // The stray entry sits in the bottom left corner, as far from the diagonal as it can
             // be. For complex matrices it is purely imaginary, so a scan that reads only real
             // parts would take the matrix for upper triangular and drop the entry.
             a(n - 1, 0) = c ? cplx(0, 0.5) : cplx(0.5);
             return a;
         },
         false},
        {"lower, one above the diagonal",
         [&](bool c) {
             Matrix a = lowerTriangle(general(n, c, 44));
             // The mirror case in the top right corner. Here the stray value is real for complex
             // matrices too, so between them the two near misses exercise both parts of a complex
             // entry.
             a(0, n - 1) = 0.5;
             return a;
         },
         false},
    };
    for (const Precision& p : kPrecisions) {
        for (const Shape& shape : shapes) {
            // One and three columns stay below the count of five at which complex triangles go to
            // trsm, and six lies above it.
            for (std::size_t nrhs : {1, 3, 6}) {
                for (const bool complexB : {false, true}) {
                    SCOPED_TRACE(std::string(p.name) + ", " + shape.name + ", " + std::to_string(nrhs) + " rhs" +
                                 (complexB ? ", complex B" : ""));
                    Matrix a = asClass(shape.make(p.complex), p.cls);
                    Matrix b = asClass(random(n, nrhs, 45, complexB), p.cls);
                    LapackLog log;
                    CallResult r;
                    Matrix x = solve(a, b, &r);
                    EXPECT_LT(solveResidual(a, x, b), p.cls == krSINGLE_CLASS ? 1e-5 : 1e-13);
                    EXPECT_THAT(warningIds(r), IsEmpty());
                    // Comparing for equality checks both directions: triangles must not reach LU
                    // and near misses must. The routine name follows A's precision, so a real
                    // double A with a complex B still has to log dgetrf.
                    EXPECT_EQ(log.called(routineName("getrf", p)), !shape.triangular);
                }
            }
        }
    }
}

// ------------------------------------------------------------------ oracle

TEST(MldivideOracle, AgreesWithNumpy) {
    // The script sees the operands as A and B and leaves its answer in out. The tolerance is set
    // per case because the single precision rows can only agree to far fewer digits.
    struct Case {
        const char* name;
        Matrix a, b;
        const char* script;
        double tol;
    };
    // The overdetermined matrices are random with more rows than columns and so of full column
    // rank; the least-squares solution is then unique and any correct method must find it. For
    // single operands the scripts widen to double first, which keeps the reference from adding
    // single precision rounding of its own.
    const Case cases[] = {
        {"general complex", general(6, true, 21), random(6, 2, 22, true), "out = la.solve(A, B)", 1e-12},
        {"general real", general(6, false, 23), random(6, 3, 24), "out = la.solve(A, B)", 1e-12},
        {"overdetermined", random(7, 3, 25), random(7, 2, 26), "out = la.lstsq(A, B, rcond=None)[0]", 1e-12},
        {"overdetermined complex", random(6, 4, 27, true), random(6, 1, 28, true),
         "out = la.lstsq(A, B, rcond=None)[0]", 1e-12},
        {"overdetermined single", random(8, 3, 29, false, krSINGLE_CLASS), random(8, 2, 30, false, krSINGLE_CLASS),
         "out = la.lstsq(A.astype(np.float64), B.astype(np.float64), rcond=None)[0]", 1e-4},
        {"overdetermined complex single", random(5, 2, 33, true, krSINGLE_CLASS),
         random(5, 1, 34, true, krSINGLE_CLASS),
         "out = la.lstsq(A.astype(np.complex128), B.astype(np.complex128), rcond=None)[0]", 1e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix expected = oracle(c.script, {{"A", c.a}, {"B", c.b}});
        Matrix x = solve(c.a, c.b);
        // The reference is brought to the class of the answer, so that the comparison is made in
        // the precision the engine returned.
        expected = asClass(expected, x.cls);
        EXPECT_TRUE(near(x, expected, c.tol));
    }
}

// A complex rank-deficient system: the basic solution satisfies the normal
// equations, has rank non-zero rows, and the rank warning names the rank.
TEST(MldivideOracle, RankDeficientComplexSatisfiesTheNormalEquations) {
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        // A product of a 6-by-2 and a 2-by-4 factor cannot have rank above 2, while the solve sees
        // four columns. Rounding leaves tiny values instead of exact zeros, so the rank has to be
        // found through the tolerance.
        Matrix g = random(6, 2, 35, true, cls), h = random(2, 4, 36, true, cls);
        Matrix a = asClass(g * h, cls);  // rank 2, 6-by-4
        Matrix b = random(6, 1, 37, true, cls);
        CallResult r;
        Matrix x = solve(a, b, &r);
        EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:rankDeficientMatrix"});
        ASSERT_EQ(r.warnings.size(), 1u);
        // rfind with start 0 and result 0 is a prefix test. The tolerance that follows depends on
        // the random data and is left out of the comparison.
        EXPECT_EQ(r.warnings[0].message.rfind("Rank deficient, rank = 2,  tol = ", 0), 0u) << r.warnings[0].message;
        int nonZero = 0;
        // The comparison with zero is exact on purpose: a basic solution sets the unknowns of
        // unused columns to zero and does not compute them. A minimum-norm solution would
        // generally fill all four rows.
        for (std::size_t i = 0; i < 4; ++i) nonZero += x(i, 0) != cplx(0) ? 1 : 0;
        EXPECT_EQ(nonZero, 2);
        // A'*(A*X - B) = 0 holds for every least-squares solution, whichever columns were picked,
        // so this check needs no reference answer for a system that has many.
        const Matrix normal = ctranspose(a) * (a * x - b);
        EXPECT_LT(norm1(normal) / (norm1(a) * norm1(b)), cls == krSINGLE_CLASS ? 1e-5 : 1e-13);
    }
}

TEST(MldivideOracle, UnderdeterminedGivesTheBasicSolution) {
    // [1 2]\3: column 2 is pivoted first, so X = [0; 1.5].
    Matrix x = solve(real(1, 2, {1, 2}), real(1, 1, {3}));
    // This tells the basic solution from the minimum-norm one, which would be [0.6; 1.2] for the
    // same equation.
    EXPECT_TRUE(near(x, real(2, 1, {0, 1.5}), 1e-15));
    // A wide full-rank system: A*X = B holds and at most m rows are non-zero.
    Matrix a = random(3, 5, 31), b = random(3, 2, 32);
    Matrix y = solve(a, b);
    EXPECT_LT(solveResidual(a, y, b), 1e-13);
    int zeroRows = 0;
    // A row counts only if it is zero for both right-hand sides. The pivot columns depend on A
    // alone, so the 5 - 3 = 2 unused rows are the same in both columns.
    for (std::size_t i = 0; i < 5; ++i) zeroRows += (y(i, 0) == 0.0 && y(i, 1) == 0.0) ? 1 : 0;
    EXPECT_EQ(zeroRows, 2);
}

// ---------------------------------------------------------------- warnings

TEST(MldivideWarnings, ConditionAndRankWarnings) {
    struct Case {
        const char* name;
        Matrix a, b;
        // The complete list of warnings expected, in order. An empty list means that the solve
        // must stay silent.
        std::vector<std::string> ids;
    };
    // The scaled pairs show that the limit follows the precision: 1e-9 lies below single eps,
    // about 1.2e-7, and warns, but far above double eps, about 2.2e-16, and does not. In double it
    // takes 1e-17 to warn. Zero or infinite pivots, a NaN and a rank loss each have an identifier
    // of their own.
    const Case cases[] = {
        // The multiplier 1/2 leaves an exact zero pivot whether or not the
        // BLAS fuses its multiply-adds.
        {"exactly singular", real(2, 2, {1, 3, 2, 6}), real(2, 1, {1, 1}), {"KORVEL:singularMatrix"}},
        {"infinite diagonal", real(2, 2, {kInf, 0, 1, 1}), real(2, 1, {1, 1}), {"KORVEL:singularMatrix"}},
        {"badly scaled", real(2, 2, {1, 0, 0, 1e-17}), real(2, 1, {1, 1}), {"KORVEL:nearlySingularMatrix"}},
        {"NaN diagonal", real(2, 2, {kNaN, 0, 1, 1}), real(2, 1, {1, 1}), {"KORVEL:illConditionedMatrix"}},
        {"single, scaled", real(2, 2, {1, 0, 0, 1e-9}, krSINGLE_CLASS), real(2, 1, {1, 1}, krSINGLE_CLASS),
         {"KORVEL:nearlySingularMatrix"}},
        {"double, scaled", real(2, 2, {1, 0, 0, 1e-9}), real(2, 1, {1, 1}), {}},
        {"rank one", real(3, 2, {1, 2, 2, 4, 3, 6}), real(3, 1, {1, 2, 3}), {"KORVEL:rankDeficientMatrix"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallResult r;
        solve(c.a, c.b, &r);
        EXPECT_EQ(warningIds(r), c.ids);
    }
}

TEST(MldivideWarnings, TextsCarryTheirValues) {
    CallResult r;
    solve(real(2, 2, {1, 0, 0, 1e-17}), real(2, 1, {1, 1}), &r);
    // Fatal on purpose, since the next statement indexes the first warning. The reciprocal
    // condition of diag(1, 1e-17) is 1e-17, which the text prints with six decimals.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message,
              "Matrix is close to singular or badly scaled.\n         Results may be inaccurate. RCOND = "
              "1.000000e-17.");

    // r is assigned anew by each solve, so it holds this call's warnings alone and the count of
    // one stays right.
    Matrix x = solve(real(2, 2, {kNaN, 0, 1, 1}), real(2, 1, {1, 1}), &r);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message,
              "Matrix is singular, close to singular or badly scaled.\n         Results may be inaccurate. RCOND = "
              "NaN.");

    // Rank 1 of 2: tol = |R(1,1)|*3*eps with |R(1,1)| the norm of column 2.
    x = solve(real(3, 2, {1, 2, 2, 4, 3, 6}), real(3, 1, {1, 2, 3}), &r);
    ASSERT_EQ(r.warnings.size(), 1u);
    char expected[80];
    // The value is sqrt(4 + 16 + 36) * 3 * 2^-52, about 4.9849e-15. The width of 13 pads these ten
    // characters with three blanks, which the expected text must contain too.
    std::snprintf(expected, sizeof expected, "Rank deficient, rank = 1,  tol = %13.4e.",
                  std::sqrt(56.0) * 3 * std::ldexp(1.0, -52));
    EXPECT_EQ(r.warnings[0].message, expected);
    // Half of column 2 = [2; 4; 6] gives B exactly, so the first unknown stays zero and the
    // residual vanishes.
    EXPECT_TRUE(near(x, real(2, 1, {0, 0.5}), 1e-14));
}

TEST(MldivideWarnings, SingularSolveStillGivesAnAnswer) {
    CallResult r;
    Matrix x = solve(real(2, 2, {1, 3, 2, 6}), real(2, 1, {1, 1}), &r);
    // The size is checked fatally because a failed solve returns a default Matrix, whose elements
    // must not be read.
    ASSERT_EQ(x.rows, 2u);
    // The system has no solution. Elimination with the pivot row [2 6] leaves 0 * x2 = 0.5, so x2
    // becomes infinite and carries over into x1. One non-finite value is enough to pass.
    EXPECT_FALSE(std::isfinite(x(0, 0).real()) && std::isfinite(x(1, 0).real()));
}

// ------------------------------------------------------------------ empties

TEST(MldivideEmpty, EmptyOperandsGiveZeroSizedOrZeroResults) {
    struct Case {
        Matrix a, b, x;
    };
    // X has as many rows as A has columns and as many columns as B. A 0-by-3 A therefore gives
    // three rows of zeros, since there is no equation to fix the unknowns, while a 3-by-0 A gives
    // a result without rows whatever B contains.
    const Case cases[] = {
        {zeros(0, 3), zeros(0, 2), zeros(3, 2)},
        {zeros(0, 0), zeros(0, 4), zeros(0, 4)},
        {zeros(3, 0), real(3, 2, {1, 1, 1, 1, 1, 1}), zeros(0, 2)},
        {zeros(2, 2), zeros(2, 0), zeros(2, 0)},
        {asClass(zeros(0, 3), krSINGLE_CLASS), asClass(zeros(0, 1), krSINGLE_CLASS),
         asClass(zeros(3, 1), krSINGLE_CLASS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a.rows) + "x" + std::to_string(c.a.cols));
        CallResult r;
        Matrix x = solve(c.a, c.b, &r);
        // With tolerance 0 the zeros have to be exact; nothing is computed here that could round.
        EXPECT_TRUE(near(x, c.x, 0));
        // 2-by-2 zeros with no right-hand side is exactly singular.
        if (c.a.rows != 2) {
            EXPECT_THAT(warningIds(r), IsEmpty());
        }
    }
}

// The empty cases again, in a child process that loads the reference LAPACK
// and BLAS instead of OpenBLAS.
TEST(MldivideEmpty, PassWithTheReferenceLapack) {
    // The filter takes the suite by name, so a case added to the test above is run against the
    // other library without any change here.
    expectPassWithReferenceLapack("MldivideEmpty.*");
}

// ------------------------------------------------------- builtin semantics

TEST(MldivideBuiltin, ScalarAndElementwiseCases) {
    struct Case {
        const char* name;
        // Chosen per case, as integer operands have entries of their own. a and b stand in written
        // order, so the scalar comes second in the right divisions.
        std::size_t entry;
        Matrix a, b, x;
    };
    const Case cases[] = {
        {"2\\[4 6]", kMldivide, real(1, 1, {2}), real(1, 2, {4, 6}), real(1, 2, {2, 3})},
        {"[4 6]/2", kMrdivide, real(1, 2, {4, 6}), real(1, 1, {2}), real(1, 2, {2, 3})},
        {"int32 2\\[4 6]", kMldivideInteger, real(1, 1, {2}, krINT32_CLASS), real(1, 2, {4, 6}, krINT32_CLASS),
         real(1, 2, {2, 3}, krINT32_CLASS)},
        {"int8 [4 6]/2", kMrdivideInteger, real(1, 2, {4, 6}, krINT8_CLASS), real(1, 1, {2}, krINT8_CLASS),
         real(1, 2, {2, 3}, krINT8_CLASS)},
        {"single with double", kMldivide, real(2, 2, {2, 0, 0, 4}, krSINGLE_CLASS), real(2, 1, {2, 4}),
         real(2, 1, {1, 1}, krSINGLE_CLASS)},
        {"logical matrix", kMldivide, real(2, 2, {1, 0, 1, 1}, krLOGICAL_CLASS), real(2, 1, {3, 1}),
         real(2, 1, {3, -2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix x = solve(c.a, c.b, nullptr, c.entry);
        EXPECT_TRUE(near(x, c.x, 1e-6));
    }
}

// A scalar on either side lifts the 2-D requirement; two N-D operands are refused, as the error
// tests show. Some of these divisions are by zero, so only the element count, 2 * 2 * 2 = 8, is
// checked and not the values.
TEST(MldivideBuiltin, NdArraysWithAScalarAreElementwise) {
    Array nd = ndZeros({2, 2, 2});
    Array two = scalar(2);
    for (std::size_t entry : {kMldivide, kMrdivide}) {
        CallResult r = call(entry, 1, {nd.get(), two.get()});
        ASSERT_TRUE(r.ok()) << errorId(r);
        EXPECT_EQ(krGetNumberOfElements(r.output(0)), 8u);
        r = call(entry, 1, {two.get(), nd.get()});
        ASSERT_TRUE(r.ok()) << errorId(r);
        EXPECT_EQ(krGetNumberOfElements(r.output(0)), 8u);
    }
}

// A/B solves X*B = A through the engine's transposed solves: every
// structure and precision, square and rectangular B.
TEST(MldivideBuiltin, RightDivisionOfEveryStructureAndPrecision) {
    struct Case {
        const char* structure;
        std::function<Matrix(bool complex)> make;
    };
    const Case cases[] = {
        {"lower triangular", [](bool c) { return lowerTriangle(general(4, c)); }},
        {"upper triangular", [](bool c) { return upperTriangle(general(4, c)); }},
        {"permuted lower", permutedLower},
        {"positive definite", positiveDefinite},
        {"indefinite", indefinitePositiveDiagonal},
        {"upper Hessenberg", hessenberg},
        {"general", [](bool c) { return general(5, c); }},
        {"tall, full rank", [](bool c) { return random(6, 3, 17, c); }},
        {"wide, full rank", [](bool c) { return random(3, 5, 18, c); }},
    };
    for (const Precision& p : kPrecisions) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.structure);
            Matrix b = asClass(c.make(p.complex), p.cls);
            // X*B = A needs A to have as many columns as B. With two rows in A the result is 2 by
            // the row count of B, which the assertions below check before any product is formed.
            Matrix a = asClass(random(2, b.cols, 19, p.complex), p.cls);
            Matrix x = solve(a, b, nullptr, kMrdivide);
            EXPECT_EQ(x.cls, p.cls);
            ASSERT_EQ(x.rows, 2u);
            ASSERT_EQ(x.cols, b.rows);
            const double tol = p.cls == krSINGLE_CLASS ? 1e-5 : 1e-13;
            // Each row of X is a system with B's rows as unknowns and B's columns as equations.
            // The 3-by-5 B gives 5 equations for 3 unknowns and can only be met in the
            // least-squares sense; the 6-by-3 B leaves freedom and is solved exactly, so it
            // belongs in the other branch.
            if (b.cols > b.rows) {
                // More equations than unknowns: the least-squares X satisfies
                // the normal equations (X*B - A)*B' = 0.
                EXPECT_LT(norm1((x * b - a) * ctranspose(b)) / (norm1(a) * norm1(b) * norm1(b)), tol);
            } else {
                // Dividing by the norms of all the terms makes this a relative error, so one limit
                // serves every structure whatever its scale.
                EXPECT_LT(norm1(x * b - a) / (norm1(x) * norm1(b) + norm1(a)), tol);
            }
        }
    }
}

TEST(MldivideBuiltin, RightDivisionIsTheTransposedLeftDivision) {
    Matrix a = random(3, 4, 41, true), b = general(4, true, 42);
    Matrix x = solve(a, b, nullptr, kMrdivide);
    // X*B = A
    EXPECT_LT(norm1(x * b - a) / (norm1(x) * norm1(b)), 1e-13);
    // Transposing X*B = A gives B.'*X.' = A.', an ordinary left division. The plain transpose is
    // used on both operands and on the answer, so no conjugation comes in.
    Matrix expected = oracle("out = la.solve(B.T, A.T).T", {{"A", a}, {"B", b}});
    expected.cls = x.cls;
    EXPECT_TRUE(near(x, expected, 1e-12));
    // Real B: A/B = A*inv(B) up to rounding.
    Matrix ar = random(2, 3, 43), br = general(3, false, 44);
    Matrix inv = oracle("out = la.inv(B)", {{"B", br}});
    // Multiplying by the inverse is a second route to the same X, independent of the transposed
    // solve.
    EXPECT_TRUE(near(solve(ar, br, nullptr, kMrdivide), ar * inv, 1e-12));
}

TEST(MldivideBuiltin, TransposedOperandCodes) {
    // Complex operands are needed here: on real ones the conjugate and the plain transpose
    // coincide, and codes such as 1 and 4 could not be told apart.
    Matrix a = general(3, true, 51), b = random(3, 3, 52, true);
    const std::function<Matrix(const Matrix&)> none = [](const Matrix& m) { return m; };
    const std::function<Matrix(const Matrix&)> ct = ctranspose, t = transpose;
    // Indexed by code, with slot 0 as a filler. Read down the two tables: 1 is A'\B, 2 is A\B', 3
    // is A'\B', 4 is A.'\B, 5 is A\B.', 6 is A.'\B.', 7 is A'\B.' and 8 is A.'\B'.
    const std::function<Matrix(const Matrix&)> opA[9] = {none, ct, none, ct, t, none, t, ct, t};
    const std::function<Matrix(const Matrix&)> opB[9] = {none, none, ct, ct, none, t, t, t, ct};
    for (int code = 1; code <= 8; ++code) {
        SCOPED_TRACE(code);
        // Rounding instead of truncating would turn 1.75 into code 2 and 8.75 into the refused
        // code 9, so the fraction shows up a wrong conversion.
        Array A = toArray(a), B = toArray(b), C = scalar(code + 0.75);  // truncated toward zero
        CallResult r = call(kMldivideTransposed, 1, {A.get(), B.get(), C.get()});
        ASSERT_TRUE(r.ok()) << errorId(r);
        // The fused entry is held against the plain one applied to operands transposed beforehand.
        EXPECT_TRUE(near(toMatrix(r.output(0)), solve(opA[code](a), opB[code](b)), 1e-12));
    }
    // Two inputs mean code 3, A'\B'.
    Array A = toArray(a), B = toArray(b);
    CallResult r = call(kMldivideTransposed, 1, {A.get(), B.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(near(toMatrix(r.output(0)), solve(ctranspose(a), ctranspose(b)), 1e-12));
}

TEST(MldivideBuiltin, FusedTransposedSolveNeverFormsTheTranspose) {
    // Code 1 on a general matrix: one LU of A with trans 'C', no transpose by name.
    Matrix a = general(4, false, 61), b = random(4, 2, 62);
    Array A = toArray(a), B = toArray(b), C = scalar(1);
    LapackLog log;
    CallResult r = call(kMldivideTransposed, 1, {A.get(), B.get(), C.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(log.calls(), ::testing::Contains("dgetrf"));
    // The residual is taken against A', the system that code 1 stands for. An answer to A*X = B
    // would not pass.
    EXPECT_LT(solveResidual(ctranspose(a), toMatrix(r.output(0)), b), 1e-13);
}

// ------------------------------------------------------------------ errors

TEST(MldivideErrors, IdentifiersOfTheDivisionBuiltins) {
    // The rows of the table below keep raw pointers, so these arrays have to live until all calls
    // are done.
    Array m22 = toArray(real(2, 2, {1, 2, 3, 4}));
    Array i22 = toArray(real(2, 2, {1, 2, 3, 4}, krINT16_CLASS));
    Array s22 = toArray(real(2, 2, {1, 2, 3, 4}, krSINGLE_CLASS));
    Array sp = sparse(real(2, 2, {1, 0, 0, 1}));
    Array nd = ndZeros({2, 2, 2});
    Array cell(krCreateCellMatrix_730(2, 2));
    // 9 is one past the last valid code, and NaN has no integer value to truncate to.
    Array code9 = scalar(9), codeNaN = scalar(kNaN);
    Array v3 = toArray(real(3, 1, {1, 2, 3}));
    // Each row gives a label, the entry, the number of results asked for, the inputs and the
    // identifier. Some rows fix the order of the checks: with too many results and too many inputs
    // at once, the result count is reported. The transposed call with a cell has two inputs, hence
    // code 3, and its error comes from the transpose.
    expectErrorIds({
        {"two results", kMldivide, 2, {m22.get(), m22.get()}, numbered(3)},
        {"three inputs", kMldivide, 1, {m22.get(), m22.get(), m22.get()}, numbered(1)},
        {"one input", kMrdivide, 1, {m22.get()}, numbered(2)},
        {"too many results and inputs", kMrdivide, 2, {m22.get(), m22.get(), m22.get()}, numbered(3)},
        {"transposed, four inputs", kMldivideTransposed, 1, {m22.get(), m22.get(), m22.get(), m22.get()},
         numbered(1)},
        {"integer left", kMldivideInteger, 1, {i22.get(), i22.get()}, "KORVEL:mldivide:integerLinearAlgebra"},
        {"integer right", kMrdivideInteger, 1, {i22.get(), i22.get()}, "KORVEL:mrdivide:integerLinearAlgebra"},
        {"N-D left", kMldivide, 1, {nd.get(), nd.get()}, "KORVEL:mldivide:inputsMustBe2D"},
        {"N-D right", kMrdivide, 1, {nd.get(), nd.get()}, "KORVEL:mrdivide:inputsMustBe2D"},
        {"N-D integer", kMldivideInteger, 1, {nd.get(), nd.get()}, "KORVEL:mldivide:inputsMustBe2D"},
        {"sparse and single left", kMldivide, 1, {sp.get(), s22.get()}, "KORVEL:mldivide:sparseSingleNotSupported"},
        {"sparse and single right", kMrdivide, 1, {s22.get(), sp.get()},
         "KORVEL:mrdivide:sparseSingleNotSupported"},
        {"sizes disagree", kMldivide, 1, {m22.get(), v3.get()}, numbered(10)},
        {"cell operand", kMldivide, 1, {cell.get(), m22.get()}, "KORVEL:mldivide:inputType"},
        {"integer at the full entry", kMldivide, 1, {i22.get(), m22.get()}, "KORVEL:mldivide:integerLinearAlgebra"},
        {"transposed cell operand", kMldivideTransposed, 1, {cell.get(), m22.get()}, "KORVEL:transpose:inputType"},
        {"transpose code 9", kMldivideTransposed, 1, {m22.get(), m22.get(), code9.get()},
         "KORVEL:mldivide:badTransposeCode"},
        {"transpose code NaN", kMldivideTransposed, 1, {m22.get(), m22.get(), codeNaN.get()},
         "KORVEL:mldivide:badTransposeCode"},
    });
}

TEST(MldivideErrors, TextsOfTheDivisionBuiltins) {
    Array i22 = toArray(real(2, 2, {1, 2, 3, 4}, krINT16_CLASS));
    Array nd = ndZeros({2, 2, 2});
    Array s22 = toArray(real(2, 2, {1, 2, 3, 4}, krSINGLE_CLASS));
    Array sp = sparse(real(2, 2, {1, 0, 0, 1}));
    struct Case {
        std::size_t entry;
        std::vector<const krArray*> args;
        std::string message;
    };
    // Where the identifiers are tested elsewhere, these rows fix the wording. The sparse text
    // names the operation in capitals, so it is checked for both directions; the sparse operand
    // comes first each time.
    const Case cases[] = {
        {kMldivideInteger, {i22.get(), i22.get()}, "Linear algebra is not supported for integer data types."},
        {kMrdivide, {nd.get(), nd.get()}, "Inputs must be 2-D, or at least one input must be scalar."},
        {kMldivide, {sp.get(), s22.get()}, "MLDIVIDE is not supported for one sparse input and one single input."},
        {kMrdivide, {sp.get(), s22.get()}, "MRDIVIDE is not supported for one sparse input and one single input."},
    };
    for (const Case& c : cases) {
        CallResult r = call(c.entry, 1, c.args);
        // Must be fatal, because r.error is dereferenced on the next line and is there only after
        // a failed call.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->message, c.message);
    }
}

}  // namespace
}  // namespace korvel::test::num
