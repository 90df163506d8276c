// eig: the defining property A*V = V*D (A*V = B*V*D), the eigenvalues
// against numpy/scipy, the paths chosen by structure and options, the
// warnings and errors, and the sparse band path against the dense one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "eig_test_support.h"
#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {


// True when both hold the same values as multisets, matched greedily.
::testing::AssertionResult sameSpectrum(const Matrix& actual, const Matrix& expected, double tol) {
    // Unequal lengths are refused before matching, because the loop below only asks that each
    // expected value finds a partner and would not notice extra actual ones.
    if (actual.v.size() != expected.v.size())
        return ::testing::AssertionFailure() << "sizes " << actual.v.size() << " and " << expected.v.size();
    // One flag per actual value makes a repeated eigenvalue count as often as it occurs: for an
    // expected {2, 2, 2} three separate entries near 2 are needed.
    std::vector<bool> used(actual.v.size(), false);
    // The tolerance is relative to the largest expected magnitude with a floor of 1, so a spectrum
    // near zero is compared absolutely. Expected values of -3 and 0.5 give a scale of 3.
    double scale = 1;
    for (const auto& e : expected.v) scale = std::max(scale, std::abs(e));
    for (const auto& e : expected.v) {
        // The size serves as "nothing found". A NaN or infinite distance is not below the infinite
        // start value, so such an entry is never chosen, and the check after the loop turns that
        // into a failure.
        std::size_t best = actual.v.size();
        double bestDist = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < actual.v.size(); ++k) {
            if (used[k]) continue;
            const double d = std::abs(actual.v[k] - e);
            if (d < bestDist) bestDist = d, best = k;
        }
        if (best == actual.v.size() || bestDist > tol * scale)
            return ::testing::AssertionFailure() << "no match for " << e << " (closest off by " << bestDist << ")";
        // Taking the entry out of play is what makes the match one to one. The choice is greedy,
        // so the result can depend on the order of expected when distinct values lie closer
        // together than the tolerance.
        used[best] = true;
    }
    return ::testing::AssertionSuccess();
}

// Runs over the rows only, so d needs at least as many columns as rows. The eigenvalue matrix D
// goes through here so that sameSpectrum can treat it like the one-output column.
Matrix diagOf(const Matrix& d) {
    Matrix c(d.rows, 1);
    for (std::size_t i = 0; i < d.rows; ++i) c.v[i] = d(i, i);
    return c;
}

// Compares exactly, without a tolerance: D has to be built as a diagonal matrix, not merely come
// out close to one. A NaN off the diagonal also fails, since it is unequal to zero.
bool offDiagonalZero(const Matrix& d) {
    for (std::size_t j = 0; j < d.cols; ++j)
        for (std::size_t i = 0; i < d.rows; ++i)
            if (i != j && d(i, j) != cplx(0)) return false;
    return true;
}

// Relative residual |A*V - B*V*D| / (|A| |V|), B = I for the standard problem.
double residual(const Matrix& a, const Matrix* b, const Matrix& v, const Matrix& d) {
    const Matrix lhs = a * v;
    const Matrix rhs = b ? (*b) * v * d : v * d;
    // The divisor takes in |B| and |D| as well. Both floors of 1 matter: with a small D the scale
    // does not shrink, and with a zero A or an empty V the division stays defined.
    const double scale = std::max(1.0, norm1(a) * norm1(v) * (b ? norm1(*b) : 1.0) * std::max(1.0, norm1(d)));
    return norm1(lhs - rhs) / scale;
}

// The sum is symmetric to the last bit, because a(i,j) + a(j,i) and a(j,i) + a(i,j) round alike.
// That exactness is needed, as eig picks its symmetric path by an exact test.
Matrix symmetricOf(const Matrix& a) {
    return a + transpose(a);
}

// Each diagonal entry is added to its own conjugate, so its imaginary part is exactly zero. The
// Hermitian path depends on that too.
Matrix hermitianOf(const Matrix& a) {
    return a + ctranspose(a);
}

// One input for the standard problem. The X in oracleScript is a placeholder that the test
// replaces with the name of the uploaded matrix, so it must be the first capital X in the text.
// The name is more than a label: the test compares it with "defective".
struct StandardCase {
    const char* name;
    Matrix a;
    const char* oracleScript;  // eigenvalues of X
    bool ascending;            // symmetric paths give LAPACK's ascending order
};

// Matrices are built in double and converted last. Mirrored entries are equal before the
// conversion and round the same way, so the symmetric and Hermitian cases keep their exact
// symmetry in single precision.
std::vector<StandardCase> standardCases(krClassID cls) {
    const Matrix r = random(6, 6, 11);
    const Matrix c = random(5, 5, 12, true);
    // A single Jordan block: the eigenvalue 2 occurs three times but has only one independent
    // eigenvector.
    Matrix defective = real(3, 3, {2, 1, 0, 0, 2, 1, 0, 0, 2});
    // A quarter turn, real with the eigenvalues i and -i, so a real input has to produce complex
    // results.
    Matrix rotation = real(2, 2, {0, -1, 1, 0});
    return {
        {"real_general", asClass(r, cls), "la.eigvals(X)", false},
        {"real_symmetric", asClass(symmetricOf(r), cls), "la.eigvalsh(X)", true},
        {"complex_hermitian", asClass(hermitianOf(c), cls), "la.eigvalsh(X)", true},
        {"complex_general", asClass(c, cls), "la.eigvals(X)", false},
        {"defective", asClass(defective, cls), "la.eigvals(X)", false},
        {"rotation", asClass(rotation, cls), "la.eigvals(X)", false},
        {"one_by_one", asClass(real(1, 1, {-3}), cls), "la.eigvals(X)", false},
    };
}

class EigStandard : public ::testing::TestWithParam<krClassID> {};

// All expected spectra are fetched first in one oracle batch, then every case runs with no option,
// "balance" and "nobalance", each with one and with two outputs. The options may change the route,
// but not the spectrum.
TEST_P(EigStandard, VectorsSatisfyTheDefinitionAndValuesMatchTheOracle) {
    const krClassID cls = GetParam();
    const double tol = tolOf(cls);
    const std::vector<StandardCase> cases = standardCases(cls);
    std::vector<std::string> exprs;
    std::map<std::string, Matrix> inputs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "A" + std::to_string(i);
        std::string e = cases[i].oracleScript;
        // Turns "la.eigvals(X)" into "la.eigvals(A0)" for the first case; the same name is the key
        // under which the matrix is handed over.
        e.replace(e.find('X'), 1, name);
        exprs.push_back(e);
        // Widened from the case as already converted to cls, not from the double original, so the
        // oracle solves the same rounded matrix as eig does in single precision.
        inputs[name] = asClass(cases[i].a, krDOUBLE_CLASS);
    }
    const std::vector<Matrix> oracleValues = oracleBatch(exprs, inputs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const StandardCase& tc = cases[i];
        SCOPED_TRACE(tc.name);
        Array a = toArray(tc.a);
        const Matrix& expected = oracleValues[i];
        for (const char* option : {"", "balance", "nobalance"}) {
            SCOPED_TRACE(option);
            Array opt = text(option);
            std::vector<const krArray*> args{a.get()};
            // An empty option means that the argument is left out altogether, not that an empty
            // text is passed.
            if (*option) args.push_back(opt.get());

            CallResult one = call(kEig, 1, args);
            ASSERT_TRUE(one.ok()) << errorId(one);
            const Matrix e = toMatrix(one.output(0));
            EXPECT_EQ(e.cls, cls);
            EXPECT_EQ(e.cols, 1u);
            EXPECT_TRUE(sameSpectrum(e, expected, tol));
            // Here the order counts too: eigvalsh returns ascending values, so an elementwise
            // comparison checks sorting, where sameSpectrum would accept any order. The output
            // must also be real, even for the complex Hermitian input.
            if (tc.ascending) {
                EXPECT_FALSE(e.complex);
                EXPECT_TRUE(near(e, asClass(expected, cls), tol));
            }

            CallResult two = call(kEig, 2, args);
            ASSERT_TRUE(two.ok()) << errorId(two);
            const Matrix v = toMatrix(two.output(0));
            const Matrix d = toMatrix(two.output(1));
            EXPECT_TRUE(offDiagonalZero(d));
            EXPECT_TRUE(sameSpectrum(diagOf(d), expected, tol));
            // The defective case is held to its spectrum and the shape of D only; the others must
            // also satisfy A*V = V*D.
            if (std::string(tc.name) != "defective") {
                EXPECT_LT(residual(tc.a, nullptr, v, d), tol);
            }
            EXPECT_TRUE(two.warnings.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, EigStandard, ::testing::Values(krDOUBLE_CLASS, krSINGLE_CLASS));

TEST(Eig, RealMatrixGivesComplexOutputsOnlyForComplexEigenvalues) {
    // The leading 2 by 2 block has the eigenvalues 2i and -2i and the last diagonal entry gives 5,
    // so one real matrix yields both a conjugate pair and a real value.
    Array rot = toArray(real(3, 3, {0, -2, 0, 2, 0, 0, 0, 0, 5}));
    CallResult r = call(kEig, 2, {rot.get()});
    ASSERT_TRUE(r.ok());
    const Matrix v = toMatrix(r.output(0));
    const Matrix d = toMatrix(r.output(1));
    ASSERT_TRUE(v.complex);
    // A pair comes first with its positive imaginary part and conjugate vectors.
    EXPECT_GT(d(0, 0).imag(), 0);
    EXPECT_EQ(d(1, 1), std::conj(d(0, 0)));
    // Exact equality is fair here, because LAPACK returns a pair's vectors as one real and one
    // imaginary column, and both complex columns are put together from the same numbers.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v(i, 1), std::conj(v(i, 0)));

    // Triangular but not symmetric, so it is a general matrix whose eigenvalues 1 and 3 can be
    // read off the diagonal. Neither output may then carry an imaginary part.
    Array tri = toArray(real(2, 2, {1, 2, 0, 3}));
    CallResult t = call(kEig, 2, {tri.get()});
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(toMatrix(t.output(0)).complex);
    EXPECT_FALSE(toMatrix(t.output(1)).complex);
}

// Uses the log of LAPACK calls to see which driver ran: dsyev for exact symmetry, dgeev or zgeev
// otherwise. The log is cleared between calls so that a hit cannot stem from an earlier one.
TEST(Eig, SymmetryIsExactAndDecidesThePath) {
    Matrix s = symmetricOf(random(4, 4, 3));
    Array exact = toArray(s);
    // Moves one entry to the neighbouring double and leaves its mirror s(3,0) alone. This smallest
    // possible asymmetry must already lead to the general driver. The array exact is made before
    // this line, while s is still symmetric.
    s(0, 3) = std::nextafter(s(0, 3).real(), 10.0);
    Array nearly = toArray(s);
    Matrix h = hermitianOf(random(3, 3, 4, true));
    h(1, 1) += cplx(0, 0.5);  // a diagonal entry with an imaginary part is not Hermitian
    Array notHermitian = toArray(h);

    LapackLog log;
    ASSERT_TRUE(call(kEig, 1, {exact.get()}).ok());
    EXPECT_TRUE(log.called("dsyev"));
    log.clear();
    ASSERT_TRUE(call(kEig, 1, {nearly.get()}).ok());
    EXPECT_TRUE(log.called("dgeev"));
    log.clear();
    ASSERT_TRUE(call(kEig, 1, {notHermitian.get()}).ok());
    EXPECT_TRUE(log.called("zgeev"));
    log.clear();
    // A balancing option has no bearing on the symmetric path, so dsyev is expected again.
    Array nobal = text("nobalance");
    ASSERT_TRUE(call(kEig, 1, {exact.get(), nobal.get()}).ok());
    EXPECT_TRUE(log.called("dsyev"));
}

TEST(Eig, NobalanceScalesVectorsToUnitLargestComponent) {
    for (bool complex : {false, true}) {
        Array a = toArray(random(5, 5, 21, complex));
        Array nobal = text("nobalance");
        CallResult r = call(kEig, 2, {a.get(), nobal.get()});
        ASSERT_TRUE(r.ok());
        const Matrix v = toMatrix(r.output(0));
        const Matrix d = toMatrix(r.output(1));
        // The defining property holds for any scaling of the columns, so it says nothing about
        // normalisation; the loop below tests that separately.
        EXPECT_LT(residual(toMatrix(a.get()), nullptr, v, d), 1e-10);
        for (std::size_t j = 0; j < v.cols; ++j) {
            // Size is measured as |re| + |im|, the measure LAPACK uses when it scales complex
            // eigenvectors, not as the modulus. A component 0.6 - 0.4i counts as 1.0 although its
            // modulus is about 0.72. Real input needs the same measure, since it may have complex
            // pairs.
            double big = 0;
            for (std::size_t i = 0; i < v.rows; ++i)
                big = std::max(big, std::abs(v(i, j).real()) + std::abs(v(i, j).imag()));
            EXPECT_NEAR(big, 1.0, 1e-12) << "column " << j;
        }
    }
}

// With one output the result is a 0 by 1 column rather than 0 by 0, and it is real; with two
// outputs V has no rows and D no columns.
TEST(Eig, EmptyMatrix) {
    Array e = toArray(zeros(0, 0));
    CallResult one = call(kEig, 1, {e.get()});
    ASSERT_TRUE(one.ok());
    const Matrix v = toMatrix(one.output(0));
    EXPECT_EQ(v.rows, 0u);
    EXPECT_EQ(v.cols, 1u);
    EXPECT_FALSE(v.complex);
    CallResult two = call(kEig, 2, {e.get()});
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(toMatrix(two.output(0)).rows, 0u);
    EXPECT_EQ(toMatrix(two.output(1)).cols, 0u);
    // nlhs 0 still fills slot 0
    CallResult zero = call(kEig, 0, {e.get()});
    ASSERT_TRUE(zero.ok());
    EXPECT_NE(zero.output(0), nullptr);
}

// One pair A, B together with the driver that must show up in the log. The option is passed as
// third argument only when it is not empty.
struct PairCase {
    const char* name;
    Matrix a, b;
    const char* option;    // "" for none
    const char* routine;   // the LAPACK routine that gives the result
};

TEST(Eig, GeneralizedProblemThroughTheRightRoutine) {
    const Matrix r = random(5, 5, 31), s = random(5, 5, 32);
    // r*r' has no negative eigenvalues and adding the identity lifts them all to about 1 or more,
    // so the Cholesky factorization of B succeeds and the definite driver can finish.
    const Matrix spd = r * transpose(r) + eye(5);
    const Matrix c = random(4, 4, 33, true), hc = random(4, 4, 34, true);
    const Matrix hpd = hc * ctranspose(hc) + asComplex(eye(4));
    // Symmetric but not made definite, in contrast to spd. The pair still looks symmetric, yet the
    // result must come from dggev.
    Matrix indefinite = symmetricOf(s);
    // The definite drivers need a symmetric or Hermitian A and a definite B, and "qz" overrides
    // them. The word "chol" does not force them: the complex_general pair asks for it and still
    // goes to zggev. In mixed_complexity A is real and B gets a single imaginary entry at (1,1),
    // which is enough to make the whole problem complex.
    const std::vector<PairCase> cases = {
        {"symmetric_definite", symmetricOf(r), spd, "", "dsygv"},
        {"symmetric_definite_chol", symmetricOf(r), spd, "chol", "dsygv"},
        {"symmetric_definite_qz", symmetricOf(r), spd, "qz", "dggev"},
        {"symmetric_indefinite", symmetricOf(r), indefinite, "", "dggev"},
        {"general", r, s, "", "dggev"},
        {"hermitian_definite", hermitianOf(c), hpd, "", "zhegv"},
        {"hermitian_qz", hermitianOf(c), hpd, "qz", "zggev"},
        {"complex_general", c, hc, "chol", "zggev"},
        {"mixed_complexity", r, asComplex(s) + cplxm(5, 5, {0, 0, 0, 0, 0, 0, cplx(0, 1), 0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         "", "zggev"},
    };
    std::vector<std::string> exprs;
    std::map<std::string, Matrix> inputs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string a = "A" + std::to_string(i), b = "B" + std::to_string(i);
        exprs.push_back("sla.eigvals(" + a + ", " + b + ")");
        inputs[a] = cases[i].a;
        inputs[b] = cases[i].b;
    }
    const std::vector<Matrix> oracleValues = oracleBatch(exprs, inputs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PairCase& tc = cases[i];
        SCOPED_TRACE(tc.name);
        Array a = toArray(tc.a), b = toArray(tc.b), opt = text(tc.option);
        std::vector<const krArray*> args{a.get(), b.get()};
        if (*tc.option) args.push_back(opt.get());
        const Matrix& expected = oracleValues[i];
        LapackLog log;
        CallResult one = call(kEig, 1, args);
        ASSERT_TRUE(one.ok()) << errorId(one);
        // Checked before the two-output call, so the entry in the log stems from the call for
        // eigenvalues alone.
        EXPECT_TRUE(log.called(tc.routine));
        EXPECT_TRUE(sameSpectrum(toMatrix(one.output(0)), expected, 1e-9));
        CallResult two = call(kEig, 2, args);
        ASSERT_TRUE(two.ok()) << errorId(two);
        const Matrix v = toMatrix(two.output(0)), d = toMatrix(two.output(1));
        EXPECT_TRUE(offDiagonalZero(d));
        // Measured against the matrices of the case table rather than the arrays passed in, and
        // with B in the product, so vectors of the standard problem would not pass.
        EXPECT_LT(residual(tc.a, &tc.b, v, d), 1e-10);
        EXPECT_TRUE(one.warnings.empty());
        EXPECT_TRUE(two.warnings.empty());
    }
}

TEST(Eig, CholeskyPathNormalisesAgainstB) {
    const Matrix r = random(4, 4, 41);
    const Matrix b = r * transpose(r) + eye(4);
    Array A = toArray(symmetricOf(random(4, 4, 42))), B = toArray(b);
    CallResult res = call(kEig, 2, {A.get(), B.get()});
    ASSERT_TRUE(res.ok());
    const Matrix v = toMatrix(res.output(0));
    // The symmetric-definite drivers scale the vectors so that V'*B*V is the identity. A residual
    // test cannot see this, since it accepts any column scaling.
    EXPECT_LT(relativeDifference(ctranspose(v) * b * v, eye(4)), 1e-12);
    // ascending, as the Cholesky-based routine returns them
    const Matrix d = diagOf(toMatrix(res.output(1)));
    for (std::size_t i = 1; i < d.rows; ++i) EXPECT_LE(d.v[i - 1].real(), d.v[i].real());
}

TEST(Eig, SingularBGivesInfiniteEigenvalues) {
    // With B = diag(1, 0) the determinant of A - x*B is 4(1 - x) - 6 = -2 - 4x. It has the single
    // root -0.5, so the second eigenvalue is infinite.
    Array a = toArray(real(2, 2, {1, 2, 3, 4})), b = toArray(real(2, 2, {1, 0, 0, 0}));
    CallResult r = call(kEig, 1, {a.get(), b.get()});
    ASSERT_TRUE(r.ok());
    const Matrix e = toMatrix(r.output(0));
    // The test accepts any non-finite real part, at either position; the finite eigenvalue is not
    // looked at.
    EXPECT_TRUE(std::any_of(e.v.begin(), e.v.end(), [](cplx x) { return !std::isfinite(x.real()); }));
}

TEST(Eig, MixedPrecisionPairGivesSingle) {
    Array a = toArray(asClass(random(3, 3, 51), krSINGLE_CLASS));
    Array b = toArray(random(3, 3, 52));
    // Both orders are run, because single must win over double whether it comes as A or as B.
    for (auto args : {std::vector<const krArray*>{a.get(), b.get()}, std::vector<const krArray*>{b.get(), a.get()}}) {
        CallResult r = call(kEig, 2, args);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(toMatrix(r.output(0)).cls, krSINGLE_CLASS);
        EXPECT_EQ(toMatrix(r.output(1)).cls, krSINGLE_CLASS);
    }
}

// Each row expects one identifier. Several rows break two rules at once, and the identifier they
// expect shows which check comes first.
TEST(Eig, ErrorsAndTheirOrder) {
    Array sq = toArray(random(3, 3, 1)), rect = toArray(random(2, 3, 2));
    Matrix withNaN = random(2, 3, 3);
    // The matrix is 2 by 3 and holds a NaN, so it fails two checks; the row "NaN before
    // squareness" expects the NaN to be reported.
    withNaN(1, 1) = std::numeric_limits<double>::quiet_NaN();
    Matrix withInf = random(3, 3, 4, true);
    // Only the imaginary part is infinite, so a finiteness check that looks at real parts alone
    // would let it through.
    withInf(0, 2) = cplx(0, std::numeric_limits<double>::infinity());
    Array nanRect = toArray(withNaN), infSq = toArray(withInf);
    Array i32 = Array(krCreateNumericMatrix_730(2, 2, krINT32_CLASS, krREAL));
    Array other = toArray(random(4, 4, 5));
    Array trace = text("trace"), both = text("both"), Balance = text("Balance"), nobalx = text("nobalancex");
    Array qz = text("qz"), chol = text("chol"), QZ = text("QZ"), one = scalar(1);
    Array sp = sparse(random(3, 3, 6));
    struct Row {
        const char* name;
        int nlhs;
        std::vector<const krArray*> args;
        std::string id;
    };
    // The meaning of the second argument depends on the count. With two arguments "Balance" is an
    // unknown option, but with three the second one is taken as B, so the same text is refused for
    // its type. Likewise the integer matrix is reported before the option "trace" is looked at.
    const std::vector<Row> rows = {
        {"too many results", 3, {sq.get()}, numbered(3)},
        {"too many arguments", 1, {sq.get(), sq.get(), qz.get(), qz.get()}, numbered(1)},
        {"no arguments", 1, {}, numbered(2)},
        {"results before arguments", 3, {sq.get(), sq.get(), qz.get(), qz.get()}, numbered(3)},
        {"integer class", 1, {i32.get()}, "KORVEL:eig:inputType"},
        {"integer class with option", 1, {i32.get(), trace.get()}, "KORVEL:eig:inputType"},
        {"integer B", 1, {sq.get(), i32.get()}, "KORVEL:eig:inputType"},
        {"option then algorithm", 1, {sq.get(), Balance.get(), qz.get()}, "KORVEL:eig:inputType"},
        {"NaN before squareness", 1, {nanRect.get()}, "KORVEL:eig:matrixWithNaNInf"},
        {"Inf in imaginary part of B", 1, {sq.get(), infSq.get()}, "KORVEL:eig:matrixWithNaNInf"},
        {"not square", 1, {rect.get()}, numbered(6)},
        {"trace", 1, {sq.get(), trace.get()}, "KORVEL:eig:traceNoMore"},
        {"both", 1, {sq.get(), both.get()}, "KORVEL:eig:traceNoMore"},
        {"letter case counts", 1, {sq.get(), Balance.get()}, "KORVEL:eig:unknownSecondArgument"},
        {"trailing letters", 1, {sq.get(), nobalx.get()}, "KORVEL:eig:unknownSecondArgument"},
        {"B of another size", 1, {sq.get(), other.get()}, numbered(10)},
        {"algorithm word in upper case", 1, {sq.get(), sq.get(), QZ.get()}, "KORVEL:eig:unknownThirdArgument"},
        {"algorithm not text", 1, {sq.get(), sq.get(), one.get()}, "KORVEL:eig:unknownThirdArgument"},
        {"sparse operand", 1, {sq.get(), sp.get()}, "KORVEL:eig:useEigsForSparse"},
    };
    for (const auto& row : rows) {
        CallResult r = call(kEig, row.nlhs, row.args);
        EXPECT_EQ(errorId(r), row.id) << row.name;
    }
    // The counterpart to the refused third arguments: the same pair with a correct lower-case word
    // is accepted, so those rows fail because of the word and not because of the count.
    CallResult ok = call(kEig, 1, {sq.get(), sq.get(), chol.get()});
    EXPECT_TRUE(ok.ok());
}

// Makes each driver report info = 2 and expects a warning that carries this index, while both
// outputs are still delivered. The default path for general matrices is reached through geev and
// the one for "nobalance" through hseqr, so both need rows of their own.
TEST(Eig, NonConvergenceWarnsAndStillReturns) {
    const Matrix r = random(4, 4, 61);
    const Matrix c = random(4, 4, 62, true);
    const Matrix spd = r * transpose(r) + eye(4);
    struct Row {
        const char* routine;
        Matrix a;
        const char* option;
        // Points at one of the matrices above, which outlive the table; null marks a standard
        // problem.
        const Matrix* b;
    };
    // For dsygv the info of 2 is not above the order 4, so it means failed convergence. A value
    // above the order means that B is not positive definite and is handled differently, as the
    // next test shows.
    const std::vector<Row> rows = {
        {"dgeev", r, "", nullptr},
        {"dhseqr", r, "nobalance", nullptr},
        {"dsyev", symmetricOf(r), "", nullptr},
        {"zheev", hermitianOf(c), "", nullptr},
        {"zgeev", c, "", nullptr},
        {"zhseqr", c, "nobalance", nullptr},
        {"sgeev", asClass(r, krSINGLE_CLASS), "", nullptr},
        {"dggev", r, "", &r},
        {"dsygv", symmetricOf(r), "", &spd},
        {"zggev", c, "", &c},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.routine);
        Array a = toArray(row.a), opt = text(row.option);
        Array b = row.b ? toArray(*row.b) : Array();
        std::vector<const krArray*> args{a.get()};
        if (row.b) args.push_back(b.get());
        if (*row.option) args.push_back(opt.get());
        // Armed inside the loop body after the arrays are made, so the failure is set only for the
        // call of this row.
        LapackFailure fail(row.routine, 2);
        CallResult res = call(kEig, 2, args);
        ASSERT_TRUE(res.ok()) << errorId(res);
        ASSERT_EQ(warningIds(res), std::vector<std::string>{"KORVEL:eig:NoConvergence"});
        EXPECT_EQ(res.warnings[0].message, "EIG did not converge at index = 2.");
        EXPECT_NE(res.output(1), nullptr);
    }
}

TEST(Eig, CholeskyFailureFallsBackToQZSilently) {
    const Matrix r = random(4, 4, 71);
    const Matrix spd = r * transpose(r) + eye(4);
    for (bool complex : {false, true}) {
        const Matrix a = complex ? asComplex(symmetricOf(r)) : symmetricOf(r);
        const Matrix b = complex ? asComplex(spd) : spd;
        Array A = toArray(a), B = toArray(b);
        LapackLog log;
        // Order 4 plus 2 says that the leading minor of order 2 of B is not positive definite. B
        // is in fact definite, so only this injected result can send the call to QZ.
        LapackFailure fail(complex ? "zhegv" : "dsygv", 4 + 2);  // info > n: B not positive definite
        CallResult res = call(kEig, 2, {A.get(), B.get()});
        ASSERT_TRUE(res.ok());
        EXPECT_TRUE(res.warnings.empty());
        EXPECT_TRUE(log.called(complex ? "zggev" : "dggev"));
        // The symmetric-definite drivers overwrite both matrices. Comparing with the untouched a
        // and b shows that the fallback solved the original problem and not what a failed attempt
        // left behind.
        EXPECT_LT(residual(a, &b, toMatrix(res.output(0)), toMatrix(res.output(1))), 1e-10);
    }
}

// ------------------------------------------------------------------ sparse

Matrix banded(std::size_t n, std::size_t b, unsigned seed) {
    // Only the upper triangle of r is used: s(1,2) and s(2,1) are both r(1,2), which makes s
    // exactly symmetric. The distance from the diagonal is computed by cases because the unsigned
    // difference i - j would wrap around for i < j.
    Matrix r = random(n, n, seed);
    Matrix s(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i)
            if ((i > j ? i - j : j - i) <= b) s(i, j) = r(std::min(i, j), std::max(i, j));
    return s;
}

TEST(EigSparse, BandReductionAgreesWithTheDensePath) {
    for (std::size_t n : {1u, 2u, 3u, 7u, 12u}) {
        for (std::size_t b : {1u, 2u, 3u, 6u, 11u}) {
            // A band cannot be wider than n - 1, where the matrix is full; 7 with 6 and 12 with 11
            // are such pairs.
            if (b >= n) continue;
            SCOPED_TRACE("n " + std::to_string(n) + " b " + std::to_string(b));
            // All band widths are below 13, so n * 13 + b gives each pair its own seed; 7 and 2
            // give 93.
            const Matrix s = banded(n, b, static_cast<unsigned>(n * 13 + b));
            Array sp = sparse(s), full = toArray(s);
            CallResult rs = call(kEigSparse, 1, {sp.get()});
            CallResult rd = call(kEig, 1, {full.get()});
            ASSERT_TRUE(rs.ok()) << errorId(rs);
            ASSERT_TRUE(rd.ok());
            // ascending, like the dense symmetric path
            EXPECT_TRUE(near(toMatrix(rs.output(0)), toMatrix(rd.output(0)), 1e-12));
        }
    }
}

// A purely diagonal matrix is not sorted: the values must come back as 3, -1, 2 in stored order
// and exactly, unlike the ascending result for wider bands.
TEST(EigSparse, DiagonalKeepsItsOrderAndEmptyWorks) {
    Array d = sparse(real(3, 3, {3, 0, 0, 0, -1, 0, 0, 0, 2}));
    CallResult r = call(kEigSparse, 1, {d.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(near(toMatrix(r.output(0)), real(3, 1, {3, -1, 2}), 0));
    Array e = sparse(zeros(0, 0));
    CallResult re = call(kEigSparse, 1, {e.get()});
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(toMatrix(re.output(0)).rows, 0u);
}

TEST(EigSparse, RefusesWhatItCannotDo) {
    Matrix s = banded(4, 1, 3);
    Matrix unsym = s;
    // Changes (0,1) and leaves (1,0) as it is, so the pattern stays symmetric and only the values
    // differ.
    unsym(0, 1) += 1;
    // The entries added at (0,1) and (1,0) are i and -i, so this matrix is Hermitian. It is
    // refused all the same, because the sparse path takes real symmetric input only.
    Array sym = sparse(s), notSym = sparse(unsym), cx = sparse(asComplex(s) + cplxm(4, 4, {0, cplx(0, 1), 0, 0,
                                                                                         cplx(0, -1), 0, 0, 0, 0, 0,
                                                                                         0, 0, 0, 0, 0, 0}));
    Array rect = sparse(random(2, 3, 4));
    Array lg = Array(krCreateSparseLogicalMatrix_730(2, 2, 1));
    using Row = Refusal;
    // The symmetric matrix itself is among the refused rows: asking for vectors or passing a
    // second operand is enough to turn it down. Three arguments are rejected earlier, by the
    // count.
    const std::vector<Row> rows = {
        {3, {sym.get()}, numbered(3)},
        {1, {sym.get(), sym.get(), sym.get()}, numbered(1)},
        {1, {}, numbered(2)},
        {1, {lg.get()}, "KORVEL:eig:inputType"},
        {1, {rect.get()}, numbered(6)},
        {2, {sym.get()}, "KORVEL:eig:useEigsForSparse"},
        {1, {sym.get(), sym.get()}, "KORVEL:eig:useEigsForSparse"},
        {1, {notSym.get()}, "KORVEL:eig:useEigsForSparse"},
        {1, {cx.get()}, "KORVEL:eig:useEigsForSparse"},
    };
    expectErrors(kEigSparse, rows);
}

TEST(EigSparse, FullStorageIsHandedToTheFullEntry) {
    const Matrix a = random(3, 3, 8);
    Array full = toArray(a);
    // Two outputs are chosen on purpose, since the sparse path refuses them. Success shows that
    // the call was passed on, and the zero tolerance that both entries compute the same thing.
    CallResult viaSparse = call(kEigSparse, 2, {full.get()});
    CallResult viaFull = call(kEig, 2, {full.get()});
    ASSERT_TRUE(viaSparse.ok()) << errorId(viaSparse);
    EXPECT_TRUE(near(toMatrix(viaSparse.output(1)), toMatrix(viaFull.output(1)), 0));
}

TEST(EigSparse, TridiagonalFailureIsNumberedMessage8) {
    // Band width 2 has to be reduced to tridiagonal form first, after which dsterf finds the
    // eigenvalues. A failure there is an error, not the convergence warning of the dense path.
    Array sp = sparse(banded(5, 2, 9));
    LapackFailure fail("dsterf", 1);
    EXPECT_EQ(errorId(call(kEigSparse, 1, {sp.get()})), numbered(8));
}

}  // namespace
}  // namespace korvel::test::num
