// hess and balance: A = P*H*P' with H Hessenberg (tridiagonal when exactly
// symmetric), Q*A*Z = AA and Q*B*Z = BB for a pair, B = T\A*T with the
// scaling and permutation vectors, against scipy, and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eig_test_support.h"
#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {


// For the square factors tested here, a small result means U is unitary: U'*U is compared with an
// identity sized by U's columns.
double unitaryError(const Matrix& u) {
    return relativeDifference(ctranspose(u) * u, eye(u.cols));
}

// Largest magnitude on or under the diagonal that lies offset rows below the main one. With offset
// 2 it skips the first subdiagonal, so zero means Hessenberg; with offset 1, zero means upper
// triangular. For a 5-by-5 matrix and offset 2 the columns start at (2,0), (3,1) and (4,2), and
// the last two add nothing. An empty range gives 0.
double below(const Matrix& t, std::size_t offset) {
    double worst = 0;
    for (std::size_t j = 0; j < t.cols; ++j)
        for (std::size_t i = j + offset; i < t.rows; ++i) worst = std::max(worst, std::abs(t(i, j)));
    return worst;
}

TEST(Hess, SimilarityToHessenbergForm) {
    const Matrix r = random(6, 6, 1), c = random(5, 5, 2, true);
    struct Case {
        const char* name;
        Matrix a;
        bool tridiagonal;
    };
    // Both sums are symmetric to the last bit, not just within rounding: floating-point addition
    // commutes, so element (i,j) and its mirror come from the same two numbers. The tridiagonal
    // expectations rest on that.
    const std::vector<Case> cases = {
        {"real", r, false},
        {"symmetric", r + transpose(r), true},
        {"hermitian", c + ctranspose(c), true},
        {"complex", c, false},
    };
    std::vector<std::string> exprs;
    std::map<std::string, Matrix> inputs;
    // The names A0 to A3 tie scipyH[i] to cases[i], so the order of the cases matters. The inputs
    // go over in double, before any conversion to single.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        inputs["A" + std::to_string(i)] = cases[i].a;
        exprs.push_back("sla.hessenberg(A" + std::to_string(i) + ")");
    }
    const std::vector<Matrix> scipyH = oracleBatch(exprs, inputs);
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& tc = cases[i];
            SCOPED_TRACE(std::string(tc.name) + (cls == krSINGLE_CLASS ? " single" : ""));
            // The residual is measured against the converted matrix, so rounding the input to
            // single does not count as an error of hess.
            const Matrix a = asClass(tc.a, cls);
            Array A = toArray(a);
            CallResult two = call(kHess, 2, {A.get()});
            ASSERT_TRUE(two.ok()) << errorId(two);
            const Matrix p = toMatrix(two.output(0)), h = toMatrix(two.output(1));
            EXPECT_EQ(p.cls, cls);
            EXPECT_EQ(h.cls, cls);
            EXPECT_LT(relativeDifference(p * h * ctranspose(p), a), tolOf(cls));
            EXPECT_LT(unitaryError(p), tolOf(cls));
            // Exact zero is required, so the entries under the subdiagonal must be cleared and not
            // merely left at rounding level.
            EXPECT_EQ(below(h, 2), 0.0);
            // H has to be real even for the complex Hermitian input. Exact symmetry together with
            // the zeros checked above makes it tridiagonal.
            if (tc.tridiagonal) {
                EXPECT_FALSE(h.complex);
                EXPECT_TRUE(near(h, transpose(h), 0));  // exactly symmetric
            }
            // A Hessenberg form is unique only up to signs or phases, so this direct comparison
            // holds only while both sides choose their reflectors alike. The scipy results come
            // from the double inputs, hence no single comparison.
            if (cls == krDOUBLE_CLASS && !tc.tridiagonal) {
                // Only the values are taken from the oracle; the shape comes from h.
                Matrix expected(h.rows, h.cols);
                expected.v = scipyH[i].v;
                EXPECT_LT(relativeDifference(h, expected), 1e-12);
            }
            // With a single output H moves to the first position, and it must equal the H of the
            // two-output call bit for bit.
            CallResult one = call(kHess, 1, {A.get()});
            ASSERT_TRUE(one.ok());
            EXPECT_TRUE(near(toMatrix(one.output(0)), h, 0));
        }
    }
}

TEST(Hess, SmallEmptyNonFiniteAndNearlySymmetric) {
    // A matrix of order 2 or less is already Hessenberg, so H must be A itself and P the exact
    // identity, also for 0-by-0.
    for (const Matrix& a : {real(1, 1, {5}), real(2, 2, {1, 2, 3, 4}), zeros(0, 0)}) {
        Array A = toArray(a);
        CallResult r = call(kHess, 2, {A.get()});
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(near(toMatrix(r.output(1)), a, 0));
        EXPECT_TRUE(near(toMatrix(r.output(0)), eye(a.rows), 0));
    }
    Matrix n = random(3, 3, 3);
    // A NaN is accepted as input; only success is checked, not the values.
    n(0, 2) = std::numeric_limits<double>::quiet_NaN();
    Array N = toArray(n);
    EXPECT_TRUE(call(kHess, 1, {N.get()}).ok());

    Matrix s = random(4, 4, 4);
    s = s + transpose(s);
    // One step of the last bit makes s(1,3) differ from s(3,1). The symmetry test must be exact:
    // such a matrix goes through the general reduction dgehrd, not the symmetric dsytrd.
    s(1, 3) = std::nextafter(s(1, 3).real(), 5.0);
    Array S = toArray(s);
    LapackLog log;
    ASSERT_TRUE(call(kHess, 1, {S.get()}).ok());
    EXPECT_TRUE(log.called("dgehrd"));
    EXPECT_FALSE(log.called("dsytrd"));
}

TEST(Hess, PairToHessenbergTriangular) {
    for (bool complex : {false, true}) {
        for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
            SCOPED_TRACE(std::string(complex ? "complex" : "real") + (cls == krSINGLE_CLASS ? " single" : ""));
            // B stays real when A is complex, so the complex round also covers a pair of mixed
            // complexity.
            const Matrix a = asClass(random(5, 5, 5, complex), cls), b = asClass(random(5, 5, 6), cls);
            Array A = toArray(a), B = toArray(b);
            CallResult r = call(kHess, 4, {A.get(), B.get()});
            ASSERT_TRUE(r.ok()) << errorId(r);
            const Matrix aa = toMatrix(r.output(0)), bb = toMatrix(r.output(1)), q = toMatrix(r.output(2)),
                         z = toMatrix(r.output(3));
            EXPECT_EQ(aa.cls, cls);
            // Q is applied from the left as returned, without a conjugate transpose.
            EXPECT_LT(relativeDifference(q * a * z, aa), tolOf(cls));
            EXPECT_LT(relativeDifference(q * b * z, bb), tolOf(cls));
            EXPECT_LT(unitaryError(q), tolOf(cls));
            EXPECT_LT(unitaryError(z), tolOf(cls));
            // The offsets differ because AA may keep its first subdiagonal while BB must be upper
            // triangular.
            EXPECT_EQ(below(aa, 2), 0.0);
            EXPECT_EQ(below(bb, 1), 0.0);
            // Asking for fewer outputs must not change the ones that remain: Q and AA are compared
            // with zero tolerance.
            CallResult three = call(kHess, 3, {A.get(), B.get()});
            ASSERT_TRUE(three.ok());
            ASSERT_EQ(three.outputs.size(), 3u);
            EXPECT_TRUE(near(toMatrix(three.output(2)), q, 0));
            CallResult one = call(kHess, 1, {A.get(), B.get()});
            ASSERT_TRUE(one.ok());
            EXPECT_TRUE(near(toMatrix(one.output(0)), aa, 0));
        }
    }
    // One single operand is enough to make both results single, here with the double matrix first.
    Array s = toArray(asClass(random(3, 3, 7), krSINGLE_CLASS)), d = toArray(random(3, 3, 8));
    CallResult mixed = call(kHess, 2, {d.get(), s.get()});
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(toMatrix(mixed.output(0)).cls, krSINGLE_CLASS);
    EXPECT_EQ(toMatrix(mixed.output(1)).cls, krSINGLE_CLASS);
}

TEST(Hess, Errors) {
    Array a = toArray(random(3, 3, 1)), rect = toArray(random(3, 2, 2)), other = toArray(random(2, 2, 3));
    Array ch = text("abc"), sp = sparse(random(3, 3, 4));
    // Each row gives the entry, the number of outputs, the inputs and the expected identifier, and
    // the last row also a message text. One matrix allows two outputs and a pair four, so 3 and 5
    // are refused. The 3-by-2 matrix paired with a 3-by-3 one expects the same identifier as when
    // passed alone, not the one for disagreeing sizes. The sparse entry gives its own error even
    // with nine outputs requested.
    const std::vector<EntryRefusal> rows = {
        {kHess, 3, {a.get()}, numbered(3)},
        {kHess, 1, {}, numbered(2)},
        {kHess, 5, {a.get(), a.get()}, numbered(3)},
        {kHess, 1, {a.get(), a.get(), a.get()}, numbered(1)},
        {kHess, 1, {ch.get()}, "KORVEL:hess:inputType"},
        {kHess, 1, {a.get(), ch.get()}, "KORVEL:hess:inputType"},
        {kHess, 1, {rect.get()}, numbered(6)},
        {kHess, 1, {rect.get(), a.get()}, numbered(6)},
        {kHess, 1, {a.get(), other.get()}, numbered(10)},
        {kHess, 1, {a.get(), sp.get()}, "KORVEL:hess:noHessSparse"},
        {kHessSparse, 9, {sp.get()}, "KORVEL:hess:noHessSparse"},
        {kHessSparse, 1, {sp.get()}, "KORVEL:hess:noHessSparse", "Use hess(full(S))."},
    };
    expectErrors(rows);
}

// ----------------------------------------------------------------- balance

Matrix badlyScaled(bool complex) {
    Matrix a = random(5, 5, 9, complex);
    // Multiplying by 10^(i-j) is a diagonal similarity, so it spoils the scaling without moving
    // the eigenvalues: (4,0) grows by 1e4 and (0,4) shrinks by 1e-4. Clearing row 3 off the
    // diagonal then leaves a(3,3) as an eigenvalue that a permutation can isolate.
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 5; ++j) a(i, j) *= std::pow(10.0, static_cast<double>(i) - static_cast<double>(j));
    // a row and a column that can be permuted out
    for (std::size_t j = 0; j < 5; ++j)
        if (j != 3) a(3, j) = 0;
    return a;
}

TEST(Balance, TransformationScalingAndPermutation) {
    for (bool complex : {false, true}) {
        for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
            SCOPED_TRACE(std::string(complex ? "complex" : "real") + (cls == krSINGLE_CLASS ? " single" : ""));
            const Matrix a = asClass(badlyScaled(complex), cls);
            Array A = toArray(a);
            CallResult one = call(kBalance, 1, {A.get()});
            CallResult two = call(kBalance, 2, {A.get()});
            CallResult three = call(kBalance, 3, {A.get()});
            ASSERT_TRUE(one.ok() && two.ok() && three.ok());
            const Matrix t = toMatrix(two.output(0)), b = toMatrix(two.output(1));
            EXPECT_FALSE(t.complex);
            EXPECT_EQ(t.cls, cls);
            // B = T\A*T is checked as A*T = T*B, which needs no solve that would add its own
            // error.
            EXPECT_LT(relativeDifference(a * t, t * b), tolOf(cls));
            // B is the last output in each form: alone, after T, or after the scaling and
            // permutation vectors.
            EXPECT_TRUE(near(toMatrix(one.output(0)), b, 0));
            EXPECT_TRUE(near(toMatrix(three.output(2)), b, 0));
            const Matrix s = toMatrix(three.output(0)), p = toMatrix(three.output(1));
            EXPECT_EQ(s.cls, cls);
            // The permutation stays double for single input, while the scaling vector follows the
            // class of A.
            EXPECT_EQ(p.cls, krDOUBLE_CLASS);
            ASSERT_EQ(s.rows, 5u);
            ASSERT_EQ(s.cols, 1u);
            // row i of T has its only nonzero s(i) in column p(i)
            for (std::size_t i = 0; i < 5; ++i) {
                // The permutation is 1-based: p(0) = 4 would put s(0) in column 3 of T.
                const std::size_t col = static_cast<std::size_t>(p.v[i].real()) - 1;
                for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(t(i, j), j == col ? s.v[i] : cplx(0));
            }
            if (cls == krDOUBLE_CLASS) {
                const std::vector<Matrix> o = oracleBatch({"sla.matrix_balance(A)[0]"}, {{"A", a}});
                Matrix expected(5, 5);
                expected.v = o[0].v;
                // The bound can be this tight because scipy balances with powers of two, which
                // scale without rounding.
                EXPECT_LT(relativeDifference(b, expected), 1e-15);
            }
        }
    }
}

TEST(Balance, NopermScalesOnly) {
    Matrix a = badlyScaled(false);
    Array A = toArray(a), noperm = text("noperm");
    CallResult r = call(kBalance, 3, {A.get(), noperm.get()});
    ASSERT_TRUE(r.ok());
    const Matrix s = toMatrix(r.output(0)), p = toMatrix(r.output(1));
    // The input has a row that could be permuted out, so the identity permutation 1 to 5 shows
    // that the option took effect.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(p.v[i].real(), static_cast<double>(i + 1));
    CallResult two = call(kBalance, 2, {A.get(), noperm.get()});
    ASSERT_TRUE(two.ok());
    const Matrix t = toMatrix(two.output(0));
    // Without a permutation the scaling factors lie on the diagonal of T.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(t(i, i), s.v[i]);
    EXPECT_LT(relativeDifference(a * t, t * toMatrix(two.output(1))), 1e-13);
    Array e = toArray(zeros(0, 0));
    EXPECT_TRUE(call(kBalance, 3, {e.get()}).ok());
}

TEST(Balance, Errors) {
    Array a = toArray(random(3, 3, 1)), sp = sparse(random(3, 3, 2)), ch = text("x");
    Matrix bad = random(2, 3, 3);
    // This matrix is 2-by-3 as well as non-finite, and the row below expects the NaN/Inf error, so
    // that check has to come before the one for squareness.
    bad(1, 2) = std::numeric_limits<double>::infinity();
    Array inf = toArray(bad), rect = toArray(random(2, 3, 4)), Noperm = text("Noperm"), one = scalar(1);
    using Row = Refusal;
    // A row holds the number of outputs, the inputs and the identifier. The capital N in Noperm
    // makes it an unknown argument, so the option is case sensitive; a number in its place gets
    // the same identifier.
    const std::vector<Row> rows = {
        {4, {a.get()}, numbered(3)},
        {1, {a.get(), a.get(), a.get()}, numbered(1)},
        {1, {}, numbered(2)},
        {1, {sp.get()}, "KORVEL:balance:noBalanceSparse"},
        {1, {ch.get()}, "KORVEL:balance:inputType"},
        {1, {inf.get()}, "KORVEL:balance:matrixWithNaNInf"},
        {1, {rect.get()}, numbered(6)},
        {1, {a.get(), Noperm.get()}, "KORVEL:balance:unknownSecondArgument"},
        {1, {a.get(), one.get()}, "KORVEL:balance:unknownSecondArgument"},
    };
    expectErrors(kBalance, rows);
}

}  // namespace
}  // namespace korvel::test::num
