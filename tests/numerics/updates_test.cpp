// cholupdate and qrupdate: R1'*R1 = R'*R +- x*x' and Q1*R1 = Q*R + u*v' with
// triangular R1 and unitary Q1, for real, complex and mixed operands in
// single and double; the downdate statuses; the zero-safe complex products;
// the argument errors.
#include <gtest/gtest.h>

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


// Asks for one output and takes it as the upper triangular R with R'*R = a, the form every
// cholupdate test here starts from. The temporary array lives until the end of the full
// expression, so its raw pointer stays valid through the call.
Matrix cholOf(const Matrix& a) { return toMatrix(call(kChol, 1, {toArray(a).get()}).output(0)); }

// --------------------------------------------------------------- cholupdate
TEST(Cholupdate, UpdateAndDowndateReproduceTheRankOneChange) {
    // R and x are built first and converted to cls afterwards, and the expected products are
    // formed from the converted values. The rounding done by the conversion is therefore on both
    // sides of each comparison, and tol has to cover only the update and the products.
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        const double tol = 10 * tolOf(cls);
        for (int mode = 0; mode < 3; ++mode) {  // real, complex, real R with complex x
            // Mode 0 makes both operands real, mode 1 both complex, and mode 2 only x complex, so
            // that a real R has to give a complex factor.
            const bool cxR = mode == 1, cxX = mode != 0;
            const Matrix R = asClass(cholOf(spd(5, 3 + mode, cxR)), cls);
            Matrix x = asClass(random(5, 1, 40 + mode, cxX), cls);
            // Scaling by 0.3 shrinks x*x' to 0.09 of its size, so that R'*R - x*x' stays positive
            // definite and the downdate below can report status 0. It must come before xx is
            // formed.
            for (auto& v : x.v) v *= 0.3;
            const Matrix xx = x * ctranspose(x);
            Array Ra = toArray(R), xa = toArray(x);

            CallResult r = call(kCholupdate, 1, {Ra.get(), xa.get()});
            ASSERT_TRUE(r.ok()) << errorId(r);
            Matrix R1 = toMatrix(r.output(0));
            EXPECT_EQ(R1.cls, cls);
            EXPECT_TRUE(isUpper(R1));
            EXPECT_TRUE(near(withClass(ctranspose(R1) * R1, cls), withClass(ctranspose(R) * R + xx, cls), tol))
                << "update mode " << mode << " class " << cls;

            Array minus = text("-");
            // The second output is the downdate status, 0 for success. It is a double even when
            // the factor is single.
            r = call(kCholupdate, 2, {Ra.get(), xa.get(), minus.get()});
            ASSERT_TRUE(r.ok()) << errorId(r);
            EXPECT_EQ(krGetClassID(r.output(1)), krDOUBLE_CLASS);
            EXPECT_EQ(krGetScalar(r.output(1)), 0.0);
            R1 = toMatrix(r.output(0));
            // A triangular shape and the right product are both needed: the product alone would
            // also hold for R1 multiplied from the left by any unitary matrix.
            EXPECT_TRUE(isUpper(R1));
            EXPECT_TRUE(near(withClass(ctranspose(R1) * R1, cls), withClass(ctranspose(R) * R - xx, cls), tol))
                << "downdate mode " << mode << " class " << cls;
        }
    }
}

TEST(Cholupdate, AgreesWithTheCholeskyFactorOfTheChangedMatrix) {
    // A factor with a positive diagonal is unique, so the updated factor is
    // numpy's Cholesky factor of R'*R +- x*x'.
    std::vector<std::string> expressions;
    std::map<std::string, Matrix> inputs;
    std::vector<Matrix> ours;
    for (int k = 0; k < 4; ++k) {
        // Bit 0 of k picks complex operands and bit 1 the downdate: k = 0 is a real update, 1 a
        // complex update, 2 a real downdate and 3 a complex downdate.
        const bool cx = k & 1, down = k & 2;
        const Matrix R = cholOf(spd(4, 60 + k, cx));
        Matrix x = random(4, 1, 70 + k, cx);
        for (auto& v : x.v) v *= 0.4;
        const std::string r = "R" + std::to_string(k), xs = "x" + std::to_string(k);
        inputs[r] = R;
        inputs[xs] = x;
        // For k = 2 this gives "la.cholesky(R2.conj().T @ R2 - x2 @ x2.conj().T).conj().T". numpy
        // returns the lower factor L of L*L', so the outer conjugate transpose turns it into the
        // upper factor that cholupdate returns.
        expressions.push_back("la.cholesky(" + r + ".conj().T @ " + r + (down ? " - " : " + ") + xs + " @ " + xs +
                              ".conj().T).conj().T");
        Array Ra = toArray(R), xa = toArray(x), sign = text(down ? "-" : "+");
        CallResult res = call(kCholupdate, 1, {Ra.get(), xa.get(), sign.get()});
        ASSERT_TRUE(res.ok()) << errorId(res);
        ours.push_back(toMatrix(res.output(0)));
    }
    // One oracle call evaluates all four expressions. The results are matched by position, so
    // expressions and ours must be filled in the same order.
    const std::vector<Matrix> expected = oracleBatch(expressions, inputs);
    for (int k = 0; k < 4; ++k) {
        // The 4x4 factor is relabelled as a 16x1 column, with its values left in storage order, to
        // match the shape the oracle's values are compared in.
        Matrix flat = ours[k];
        flat.rows = flat.v.size();
        flat.cols = 1;
        EXPECT_TRUE(near(flat, expected[k], 1e-12)) << "case " << k;
    }
}

TEST(Cholupdate, MixedPrecisionComputesInSingle) {
    // Only the factor is converted to single; the vector is passed as random made it. One single
    // operand is enough to make the result single.
    const Matrix R = asClass(cholOf(spd(3, 1, false)), krSINGLE_CLASS);
    CallResult r = call(kCholupdate, 1, {toArray(R).get(), toArray(random(3, 1, 2)).get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetClassID(r.output(0)), krSINGLE_CLASS);
}

TEST(Cholupdate, RealFactorWithComplexVectorOfZeroImaginaryPartStaysReal) {
    const Matrix R = cholOf(spd(3, 1, false));
    // The vector has complex storage but no nonzero imaginary part. The result must carry no
    // imaginary data, so it is the values that decide, not the storage of the input.
    CallResult r = call(kCholupdate, 1, {toArray(R).get(), toArray(asComplex(random(3, 1, 2))).get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetImagData(r.output(0)), nullptr);
}

TEST(Cholupdate, DowndateStatuses) {
    Array minus = text("-");
    // R = I and x = e1: p = x has norm exactly 1.
    Array I = toArray(eye(3));
    Array e1 = toArray(real(3, 1, {1, 0, 0}));
    // With two outputs a failed downdate is a successful call: the status says what went wrong and
    // the first output is R unchanged, hence the tolerance of 0. With one output there is no place
    // for the status, and the same input raises an error instead.
    CallResult r = call(kCholupdate, 2, {I.get(), e1.get(), minus.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetScalar(r.output(1)), 1.0);
    EXPECT_TRUE(near(toMatrix(r.output(0)), eye(3), 0));
    r = call(kCholupdate, 1, {I.get(), e1.get(), minus.get()});
    EXPECT_EQ(errorId(r), "KORVEL:cholupdate:downdatedMatrixNotPosDef");

    // A zero on the diagonal: status 2, nothing attempted.
    Matrix Rs = real(2, 2, {1, 2, 0, 0});
    // R(1,1) = 0 makes R'*p = x unsolvable in general, so the norm of p that decides between
    // status 0 and 1 is not available. This x is small, so the status comes from the factor and
    // not from the size of x.
    Array Rsa = toArray(Rs), x = toArray(real(2, 1, {0.1, 0.1}));
    r = call(kCholupdate, 2, {Rsa.get(), x.get(), minus.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetScalar(r.output(1)), 2.0);
    EXPECT_TRUE(near(toMatrix(r.output(0)), Rs, 0));
    r = call(kCholupdate, 1, {Rsa.get(), x.get(), minus.get()});
    EXPECT_EQ(errorId(r), "KORVEL:cholupdate:singularCholeskyFactor");

    // A NaN norm cannot give a factor: it fails like a norm of 1.
    Array xnan = toArray(real(3, 1, {NAN, 0, 0}));
    // Every ordered comparison with NaN is false, so a check written as "norm >= 1 fails" would
    // let this input through; the downdate may go on only when the norm is known to be below 1.
    r = call(kCholupdate, 2, {I.get(), xnan.get(), minus.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetScalar(r.output(1)), 1.0);
    EXPECT_TRUE(near(toMatrix(r.output(0)), eye(3), 0));
}

TEST(Cholupdate, EmptyFactorsAndTheIgnoredLowerTriangle) {
    // The vector is 0x1, not 0x0: the column shape is required even at length 0, as the Errors
    // test below shows.
    Array e = toArray(zeros(0, 0)), x0 = toArray(zeros(0, 1));
    CallResult r = call(kCholupdate, 1, {e.get(), x0.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetNumberOfElements(r.output(0)), 0u);
    r = call(kCholupdate, 2, {e.get(), x0.get(), text("-").get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetScalar(r.output(1)), 0.0);

    Matrix R = cholOf(spd(3, 5, false));
    Matrix junk = R;
    // Both entries lie below the diagonal. If the NaN were read it would spread into the result,
    // and the 7 would change it; the tolerance of 0 asks for the same factor as from the unspoiled
    // R.
    junk(2, 0) = 7;
    junk(1, 0) = NAN;
    Array x = toArray(random(3, 1, 6));
    EXPECT_TRUE(near(toMatrix(call(kCholupdate, 1, {toArray(junk).get(), x.get()}).output(0)),
                     toMatrix(call(kCholupdate, 1, {toArray(R).get(), x.get()}).output(0)), 0));
}

TEST(Cholupdate, NegativeDiagonalKeepsItsSign) {
    const Matrix R = real(2, 2, {-2, 1, 0, 3});
    // R'*R + x*x' is [5 -1; -1 11], so R1(0,0) is -sqrt(5): the sign follows R's own diagonal,
    // where a Cholesky factor of the same matrix would have +sqrt(5).
    const Matrix R1 = toMatrix(call(kCholupdate, 1, {toArray(R).get(), toArray(real(2, 1, {1, 1})).get()}).output(0));
    EXPECT_LT(R1(0, 0).real(), 0);
    EXPECT_TRUE(near(ctranspose(R1) * R1, ctranspose(R) * R + real(2, 2, {1, 1, 1, 1}), 1e-12));
}

TEST(Cholupdate, InfiniteEntryTimesAZeroRotationPartGivesNoNaN) {
    // The first rotation is the identity (x(1) = 0); applied to the column
    // holding Inf it must not form 0*Inf.
    const Matrix R = cplxm(2, 2, {cplx(1, 0), cplx(INFINITY, 0), cplx(0, 0), cplx(1, 0)});
    // The imaginary unit in x(2) makes the second rotation a real change: the last diagonal entry
    // becomes sqrt(1 + |i|^2) = sqrt(2). That value comes out only if the first rotation carried
    // nothing from the Inf column into x(2).
    const Matrix x = cplxm(2, 1, {cplx(0, 0), cplx(0, 1)});
    const Matrix R1 = toMatrix(call(kCholupdate, 1, {toArray(R).get(), toArray(x).get()}).output(0));
    EXPECT_FALSE(hasNaN(R1));
    EXPECT_EQ(R1(0, 1).real(), INFINITY);
    EXPECT_NEAR(std::abs(R1(1, 1)), std::sqrt(2.0), 1e-15);
}

TEST(Cholupdate, Errors) {
    Array R = toArray(eye(3)), x = toArray(zeros(3, 1)), i8 = toArray(real(3, 1, {1, 2, 3}, krINT8_CLASS));
    // e and e00 are both 0x0: the first is a valid empty factor, the second is refused as its
    // vector because it has no column.
    Array rect = toArray(zeros(2, 3)), row = toArray(zeros(1, 3)), e = toArray(zeros(0, 0)), e00 = toArray(zeros(0, 0));
    Array plus = text("+"), plusWord = text("plus"), plusBlank = text("+ "), one = scalar(1);
    using Case = Refusal;
    const std::string third = "Third argument must be '+' or '-'.";
    // Each case gives the output count, the arguments, and the expected identifier and message.
    // The int8 vector has the right 3x1 shape, so only its class can be refused. The sign must be
    // exactly one character, so "+ " fails like "plus". The last two cases ask for a status
    // without a downdate, once with an explicit "+" and once with no sign.
    const std::vector<Case> cases = {
        {3, {R.get(), x.get()}, numbered(3), ""},
        {1, {R.get(), x.get(), plus.get(), plus.get()}, numbered(1), ""},
        {1, {R.get()}, numbered(2), ""},
        {1, {R.get(), i8.get()}, "KORVEL:cholupdate:inputType", "First and second arguments must be single or double."},
        {1, {rect.get(), x.get()}, numbered(6), ""},
        {1, {R.get(), row.get()}, "KORVEL:cholupdate:incorrectSecondInputArgument",
         "Second argument must be a column vector of length 3."},
        {1, {e.get(), e00.get()}, "KORVEL:cholupdate:incorrectSecondInputArgument",
         "Second argument must be a column vector of length 0."},
        {1, {R.get(), x.get(), plusWord.get()}, "KORVEL:cholupdate:incorrectThirdInputArgument", third},
        {1, {R.get(), x.get(), plusBlank.get()}, "KORVEL:cholupdate:incorrectThirdInputArgument", third},
        {1, {R.get(), x.get(), one.get()}, "KORVEL:cholupdate:incorrectThirdInputArgument", third},
        {2, {R.get(), x.get(), plus.get()}, numbered(3), ""},
        {2, {R.get(), x.get()}, numbered(3), ""},
    };
    expectErrors(kCholupdate, cases);
}

// ----------------------------------------------------------------- qrupdate
std::vector<Matrix> qrOf(const Matrix& a) {
    // Two outputs give the full factorization: for a 6x3 matrix Q is 6x6 and R is 6x3, the sizes
    // qrupdate expects.
    CallResult r = call(kQr, 2, {toArray(a).get()});
    return {toMatrix(r.output(0)), toMatrix(r.output(1))};
}

TEST(Qrupdate, FactorsOfTheRankOneChange) {
    struct Shape {
        std::size_t m, n;
    };
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        const double tol = 10 * tolOf(cls);
        // Square, tall, wide and single-row factors. They differ in how many rows lie below the
        // triangle of R and in whether there are any rows to rotate at all.
        for (Shape s : {Shape{5, 5}, Shape{6, 3}, Shape{3, 6}, Shape{1, 3}}) {
            for (int mode = 0; mode < 3; ++mode) {  // real, complex, real factors with complex vectors
                const Matrix a = random(s.m, s.n, 60 + mode, mode == 1);
                auto qr = qrOf(a);
                const Matrix Q = asClass(qr[0], cls), R = asClass(qr[1], cls);
                const Matrix u = asClass(random(s.m, 1, 70 + mode, mode != 0), cls);
                const Matrix v = asClass(random(s.n, 1, 80 + mode, mode != 0), cls);
                CallResult r = call(kQrupdate, 2, {toArray(Q).get(), toArray(R).get(), toArray(u).get(), toArray(v).get()});
                ASSERT_TRUE(r.ok()) << errorId(r);
                const Matrix Q1 = toMatrix(r.output(0)), R1 = toMatrix(r.output(1));
                const std::string where = std::to_string(s.m) + "x" + std::to_string(s.n) + " mode " +
                                          std::to_string(mode) + " class " + std::to_string(cls);
                EXPECT_EQ(Q1.cls, cls);
                EXPECT_TRUE(isUpper(R1)) << where;
                // Unitary Q1, triangular R1 and the product are checked together, since the
                // product alone does not make the pair a QR factorization. The size of eye(s.m)
                // also fixes Q1 as the full square factor.
                EXPECT_TRUE(near(withClass(ctranspose(Q1) * Q1, cls), withClass(eye(s.m), cls), tol)) << where;
                EXPECT_TRUE(near(withClass(Q1 * R1, cls), withClass(Q * R + u * ctranspose(v), cls), tol)) << where;

                // Asking for Q1 alone must return one output and exactly the values of the
                // two-output call, so the output count may not alter the computation.
                CallResult one = call(kQrupdate, 1, {toArray(Q).get(), toArray(R).get(), toArray(u).get(), toArray(v).get()});
                ASSERT_TRUE(one.ok());
                EXPECT_EQ(one.outputs.size(), 1u);
                EXPECT_TRUE(near(toMatrix(one.output(0)), Q1, 0));
            }
        }
    }
}

TEST(Qrupdate, OneRowAppliesNoRotation) {
    const Matrix Q = real(1, 1, {-1}), R = real(1, 3, {2, 3, 4});
    const Matrix u = real(1, 1, {2}), v = real(3, 1, {1, 0, -1});
    // A rotation mixes two rows, and here there is only one, so Q comes back as it was and the
    // whole change goes into R: [2 3 4] + (-2)*[1 0 -1] = [0 3 6].
    CallResult r = call(kQrupdate, 2, {toArray(Q).get(), toArray(R).get(), toArray(u).get(), toArray(v).get()});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(near(toMatrix(r.output(0)), Q, 0));
    // w = Q'*u = -2.
    EXPECT_TRUE(near(toMatrix(r.output(1)), real(1, 3, {0, 3, 6}), 0));
}

TEST(Qrupdate, NoRowsLeavesEmptyFactors) {
    // With no rows, v still needs one element per column of R, here 3. R1 must keep its 0x3 shape,
    // which an element count of 0 alone would not show.
    Array Q = toArray(zeros(0, 0)), R = toArray(zeros(0, 3)), u = toArray(zeros(0, 1)), v = toArray(random(3, 1, 1));
    CallResult r = call(kQrupdate, 2, {Q.get(), R.get(), u.get(), v.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_EQ(krGetNumberOfElements(r.output(0)), 0u);
    EXPECT_EQ(krGetM(r.output(1)), 0u);
    EXPECT_EQ(krGetN(r.output(1)), 3u);
}

TEST(Qrupdate, Errors) {
    // The valid set is Q 3x3, R 3x2, u 3x1 and v 2x1. The different row and column counts let a u
    // or v checked against the wrong dimension be noticed.
    Array Q = toArray(eye(3)), R = toArray(zeros(3, 2)), u = toArray(zeros(3, 1)), v = toArray(zeros(2, 1));
    Array wide = toArray(zeros(3, 4)), R2 = toArray(zeros(2, 2)), urow = toArray(zeros(1, 3)), v3 = toArray(zeros(3, 1));
    Array i8 = toArray(real(2, 1, {1, 2}, krINT8_CLASS));
    using Case = Refusal;
    // Each shape case replaces one argument of the valid set: a 3x4 Q that is not square, a 2x2 R
    // whose rows do not match Q, a u with the right count but lying as a row, and a v of length 3
    // for two columns. The int8 vector has the length v needs, so its class is the only reason to
    // refuse it.
    const std::vector<Case> cases = {
        {3, {Q.get(), R.get(), u.get(), v.get()}, numbered(3), ""},
        {1, {Q.get(), R.get(), u.get(), v.get(), v.get()}, numbered(1), ""},
        {1, {Q.get(), R.get(), u.get()}, numbered(2), ""},
        {1, {Q.get(), R.get(), u.get(), i8.get()}, "KORVEL:qrupdate:inputType", "Input arguments must be single or double."},
        {1, {wide.get(), R.get(), u.get(), v.get()}, numbered(6), ""},
        {1, {Q.get(), R2.get(), u.get(), v.get()}, numbered(10), ""},
        {1, {Q.get(), R.get(), urow.get(), v.get()}, "KORVEL:qrupdate:thirdArgumentMustBeColumnVector",
         "Third argument must be a column vector of length 3."},
        {1, {Q.get(), R.get(), u.get(), v3.get()}, "KORVEL:qrupdate:forthArgumentMustBeColumnVector",
         "Fourth argument must be a column vector of length 2."},
    };
    expectErrors(kQrupdate, cases);
}

}  // namespace
}  // namespace korvel::test::num
