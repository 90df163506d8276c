// mpower: binary powering against repeated products, negative powers through
// the inverse, the eigen path against scipy, the 2^31 boundaries of the
// squaring path in both precisions, the sparse refusals and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {


// The exponent is a raw pointer so that tests can pass sparse, complex or single scalars.
// Temporaries such as toArray(a) or a caller's scalar(p) live until the end of their full
// expression, which covers the call.
Matrix power(const Matrix& a, const krArray* b) {
    CallResult r = call(kMpower, 1, {toArray(a).get(), b});
    EXPECT_TRUE(r.ok()) << errorId(r);
    return r.ok() ? toMatrix(r.output(0)) : Matrix();
}

TEST(Mpower, IntegerPowersSquare) {
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        for (bool cx : {false, true}) {
            Matrix a = random(4, 4, 3, cx, cls);
            // Starts as A^0 and is multiplied by A only after each comparison, so it equals A^p
            // when checked. Exponents up to 7, binary 111, include every pattern of three bits:
            // squarings alone, and squarings with extra products.
            Matrix expected = withClass(eye(4), cls);
            for (int p = 0; p <= 7; ++p) {
                // The tolerance is ten times the usual one because both sides gather rounding over
                // several products, taken in a different order.
                EXPECT_TRUE(near(power(a, scalar(p).get()), withClass(expected, cls), 10 * tolOf(cls)))
                    << "p " << p << " class " << cls << " complex " << cx;
                expected = expected * a;
            }
        }
    }
    // The identity keeps A's class; an empty matrix stays empty.
    EXPECT_EQ(power(random(3, 3, 1, false, krSINGLE_CLASS), scalar(0).get()).cls, krSINGLE_CLASS);
    const Matrix e = power(zeros(0, 0), scalar(5).get());
    EXPECT_EQ(e.rows, 0u);
}

TEST(Mpower, NegativePowerInvertsThePositiveOne) {
    const Matrix a = real(2, 2, {2, 1, 1, 3});
    const Matrix cube = a * a * a;
    // inv(A^3) for a 2-by-2: adj / det.
    const cplx det = cube(0, 0) * cube(1, 1) - cube(0, 1) * cube(1, 0);
    Matrix inverse(2, 2);
    inverse(0, 0) = cube(1, 1) / det;
    inverse(1, 1) = cube(0, 0) / det;
    inverse(0, 1) = -cube(0, 1) / det;
    inverse(1, 0) = -cube(1, 0) / det;
    EXPECT_TRUE(near(power(a, scalar(-3).get()), inverse, 1e-12));

    // A singular A^-2 warns as inv does and is not an error.
    CallResult r = call(kMpower, 1, {toArray(real(2, 2, {1, 2, 2, 4})).get(), scalar(-2).get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:singularMatrix"});
}

TEST(Mpower, EigenPathAgreesWithScipy) {
    // Symmetric with leading minors 4, 11 and 18, so all eigenvalues are positive. The fractional
    // power is then real, and no choice of branch can separate the two results.
    const Matrix a = real(3, 3, {4, 1, 0, 1, 3, 1, 0, 1, 2});
    EXPECT_TRUE(near(power(a, scalar(2.5).get()), oracle("out = sla.fractional_matrix_power(a, 2.5)", {{"a", a}}),
                     1e-10));
    // A complex exponent is checked against the definition itself: each eigenvalue is raised to
    // 1+2i and the eigenvectors are put back around the result.
    Array cexp = toArray(cplxm(1, 1, {cplx(1, 2)}));
    EXPECT_TRUE(near(power(a, cexp.get()),
                     oracle("w, v = la.eig(a)\nout = v @ np.diag(w ** (1+2j)) @ la.inv(v)", {{"a", a}}), 1e-10));
    // 2^A = expm(log(2) A).
    CallResult r = call(kMpower, 1, {scalar(2).get(), toArray(a).get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_TRUE(near(toMatrix(r.output(0)), oracle("out = sla.expm(np.log(2) * a)", {{"a", a}}), 1e-10));
}

// Which path ran is seen in the LAPACK log: squaring only multiplies.
bool onlyProducts(const std::vector<std::string>& calls) {
    // Matching on part of the name covers all precision letters, as in sgemm and dgemm. An empty
    // log counts as products only, since small products need not reach the library.
    for (const std::string& c : calls)
        if (c.find("gemm") == std::string::npos && c.find("gemv") == std::string::npos &&
            c.find("dot") == std::string::npos)
            return false;
    return true;
}

TEST(Mpower, SquaringBoundariesAtTwoToTheThirtyOne) {
    // The eigenvalues are 1 and -1, so even a power of 2^32 neither overflows nor decays, and the
    // exact answer is known from the parity of the exponent.
    const Matrix sign = real(2, 2, {1, 0, 0, -1});
    struct Case {
        krClassID cls;
        double p;
        bool squares;
    };
    // In double the last exponent that squares is 2^31 - 1. Single has 24 significant bits and
    // cannot hold that number, which rounds to 2^31; there 2^31 still squares and the next power
    // of two, 2^32, does not. The negative exponents have the same limits.
    const Case cases[] = {
        {krDOUBLE_CLASS, 2147483647.0, true},
        {krDOUBLE_CLASS, 2147483648.0, false},
        {krSINGLE_CLASS, 2147483648.0, true},
        {krSINGLE_CLASS, 4294967296.0, false},
        {krDOUBLE_CLASS, -2147483647.0, true},
        {krDOUBLE_CLASS, -2147483648.0, false},
        {krSINGLE_CLASS, -2147483648.0, true},
        {krSINGLE_CLASS, -4294967296.0, false},
    };
    // A negative power squares and then inverts; the eigen path is the one
    // that calls an eigenvalue routine.
    auto eigenRoutine = [](const std::vector<std::string>& calls) {
        // The letters ev occur in eigenvalue routines such as dgeev and dsyev, but not in the
        // names of the LU and inverse routines that a negative power may use.
        for (const std::string& c : calls)
            if (c.find("ev") != std::string::npos) return true;
        return false;
    };
    for (const Case& c : cases) {
        LapackLog log;
        const Matrix result = power(asClass(sign, c.cls), scalar(c.p, c.cls).get());
        // Inverting adds factorization calls, so a negative power fails the products-only test
        // even when it squares. There the absence of an eigenvalue routine is the evidence.
        const bool squared = c.p > 0 ? onlyProducts(log.calls()) : !eigenRoutine(log.calls());
        EXPECT_EQ(squared, c.squares) << "p " << c.p << " class " << c.cls;
        // diag(1, -1) to an odd power is itself, to an even one the identity.
        const bool odd = std::fmod(std::fabs(c.p), 2.0) == 1.0;
        EXPECT_TRUE(near(result, asClass(odd ? sign : eye(2), c.cls), tolOf(c.cls))) << "p " << c.p;
    }
    // Non-integer, infinite and NaN exponents leave the squaring path.
    for (double p : {2.5, double(INFINITY), double(NAN)}) {
        LapackLog log;
        call(kMpower, 1, {toArray(real(2, 2, {2, 0, 0, 3})).get(), scalar(p).get()});
        EXPECT_FALSE(onlyProducts(log.calls())) << "p " << p;
    }
}

TEST(Mpower, FullMatrixToASparseScalarIsTheFullPower) {
    const Matrix a = random(3, 3, 4);
    // The exponent is a sparse 1-by-1 holding 3. Only a sparse base is refused for full results;
    // here the base is full and the sparse scalar is read as a plain number.
    Array sp = sparse(real(1, 1, {3}));
    EXPECT_TRUE(near(power(a, sp.get()), a * a * a, 1e-12));
}

TEST(Mpower, SparseMatrixToThePowerZeroIsTheSparseIdentity) {
    Array sp = sparse(real(3, 3, {1, 2, 0, 0, 3, 0, 4, 0, 5}));
    CallResult r = call(kMpower, 1, {sp.get(), scalar(0).get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    // The result has to stay sparse, and the zero tolerance requires an exact identity, not one
    // reached by arithmetic that rounds.
    EXPECT_TRUE(krIsSparse(r.output(0)));
    EXPECT_TRUE(near(toMatrix(r.output(0)), eye(3), 0));
}

TEST(Mpower, ScalarsGoElementwiseAndErrors) {
    // Two integer scalars are accepted, 2^3 = 8, while the integer matrix in the table below is
    // refused at the same entry.
    CallResult r = call(kMpowerInteger, 1, {scalar(2, krINT8_CLASS).get(), scalar(3, krINT8_CLASS).get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_EQ(krGetScalar(r.output(0)), 8.0);
    r = call(kMpower, 1, {scalar(2).get(), scalar(0.5).get()});
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(krGetScalar(r.output(0)), std::sqrt(2.0));

    Array m = toArray(random(2, 2, 1)), rect = toArray(random(2, 3, 1)), nd = ndZeros({2, 2, 2});
    Array i8 = toArray(real(2, 2, {1, 2, 3, 4}, krINT8_CLASS));
    Array sp = sparse(real(2, 2, {1, 0, 0, 2})), two = scalar(2), sgl = scalar(2, krSINGLE_CLASS);
    // Three exponents that a sparse base refuses under one identifier: a fraction, infinity, and
    // 2^31, which is a whole number but lies past the squaring limit for double. A sparse base has
    // no eigen path to fall back on.
    Array half = scalar(2.5), inf = scalar(INFINITY), big = scalar(2147483648.0);
    Array imag = toArray(cplxm(1, 1, {cplx(0, 1)}));
    const std::string useFull = "Use full(x)^full(y).";
    using Case = EntryRefusal;
    // Each row gives the entry, the number of results, the inputs, the identifier and the text. A
    // square matrix to a matrix power fails with the same error as a rectangular base, since one
    // operand must be scalar and the other square. Swapping a sparse matrix into the exponent
    // gives the same refusal as a complex exponent.
    const std::vector<Case> cases = {
        {kMpower, 2, {m.get(), two.get()}, numbered(3), ""},
        {kMpower, 1, {m.get(), two.get(), two.get()}, numbered(1), ""},
        {kMpower, 1, {m.get()}, numbered(2), ""},
        {kMpower, 1, {nd.get(), two.get()}, "KORVEL:mpower:inputsMustBe2D", "Inputs must be 2-D."},
        {kMpower, 1, {rect.get(), two.get()}, "KORVEL:mpower:notScalarAndSquareMatrix",
         "Inputs must be a scalar and a square matrix."},
        {kMpower, 1, {m.get(), m.get()}, "KORVEL:mpower:notScalarAndSquareMatrix",
         "Inputs must be a scalar and a square matrix."},
        {kMpower, 1, {sp.get(), sgl.get()}, "KORVEL:mpower:sparseSingleNotSupported",
         "MPOWER is not supported for one sparse input and one single input."},
        {kMpower, 1, {sp.get(), half.get()}, "KORVEL:mpower:nonIntegerPower", useFull},
        {kMpower, 1, {sp.get(), inf.get()}, "KORVEL:mpower:nonIntegerPower", useFull},
        {kMpower, 1, {sp.get(), big.get()}, "KORVEL:mpower:nonIntegerPower", useFull},
        {kMpower, 1, {sp.get(), imag.get()}, "KORVEL:mpower:ANotSparseOrBnotRealScalar", useFull},
        {kMpower, 1, {two.get(), sp.get()}, "KORVEL:mpower:ANotSparseOrBnotRealScalar", useFull},
        {kMpowerInteger, 1, {i8.get(), two.get()}, "KORVEL:mpower:integerNotSupported",
         "MPOWER is not fully supported for integer classes. Both inputs must be scalar."},
    };
    expectErrors(cases);
}

}  // namespace
}  // namespace korvel::test::num
