// qr of full matrices in every output form (raw, full, economy, pivoted with
// E or e): Q'*Q = I, A*E = Q*R, R upper; the raw form against scipy; the
// economy-argument rule; the sparse gateway's argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {


// Applies a permutation given as a row of one-based column numbers, so that A(:,e) can be compared
// with Q*R. With e = [3 1 2], column 0 of the result is column 2 of a. The entries of e must be
// whole numbers from 1 to a.cols, and there must be a.cols of them; nothing here tests that.
Matrix columns(const Matrix& a, const Matrix& e) {
    Matrix r(a.rows, a.cols);
    r.cls = a.cls;
    for (std::size_t j = 0; j < a.cols; ++j)
        for (std::size_t i = 0; i < a.rows; ++i) r(i, j) = a(i, static_cast<std::size_t>(e.v[j].real()) - 1);
    return r;
}

// Checks algebraic properties instead of fixed factors, because Q and R are determined only up to
// the sign or phase of the columns of Q.
TEST(Qr, EveryOutputFormKeepsItsDefiningProperty) {
    struct Shape {
        std::size_t m, n;
    };
    Array zero = scalar(0);
    for (krClassID cls : {krDOUBLE_CLASS, krSINGLE_CLASS}) {
        const double tol = tolOf(cls);
        // Tall, wide, square, one element, and empty either way. For 0x3 Q is 0x0 and R is 0x3 in
        // both forms; for 3x0 the economy form gives a 3x0 Q and a 0x0 R, while the full form
        // gives a 3x3 Q and a 3x0 R.
        for (Shape s : {Shape{5, 3}, Shape{3, 5}, Shape{4, 4}, Shape{1, 1}, Shape{0, 3}, Shape{3, 0}}) {
            for (bool cx : {false, true}) {
                // The third argument is computed from the shape, 88 for 5x3 and 76 for 3x5, so it
                // differs between the six shapes but is the same in every run.
                const Matrix a = random(s.m, s.n, 50 + s.m * 7 + s.n, cx, cls);
                Array arr = toArray(a);
                const std::string where = std::to_string(s.m) + "x" + std::to_string(s.n) + (cx ? " complex" : "");
                for (bool economy : {false, true}) {
                    std::vector<const krArray*> args = {arr.get()};
                    if (economy) args.push_back(zero.get());
                    // The economy form shortens Q only when there are at least as many rows as
                    // columns. A 5x3 input then has 3 columns in Q instead of 5; a 3x5 input keeps
                    // its 3 columns, with or without the argument.
                    const bool thin = economy && s.m >= s.n;
                    const std::size_t qcols = thin ? s.n : s.m;

                    CallResult r = call(kQr, 2, args);
                    // A fatal check, because outputs(r) is read next and the lines after it index
                    // the results.
                    ASSERT_TRUE(r.ok()) << errorId(r) << where;
                    auto f = outputs(r);
                    EXPECT_EQ(f[0].rows, s.m);
                    EXPECT_EQ(f[0].cols, qcols) << where;
                    EXPECT_EQ(f[1].rows, qcols);
                    EXPECT_EQ(f[1].cols, s.n);
                    EXPECT_TRUE(isUpper(f[1])) << where;
                    // Q'*Q has size qcols also when Q is thin, so this product is the one to test:
                    // Q*Q' of a 5x3 Q could not be the 5x5 identity. Both sides are brought to the
                    // class under test first.
                    EXPECT_TRUE(near(withClass(ctranspose(f[0]) * f[0], cls), withClass(eye(qcols), cls), tol)) << where;
                    EXPECT_TRUE(near(withClass(f[0] * f[1], cls), a, tol)) << where;

                    // Asking for a third result turns on column pivoting, which can change Q and
                    // R. The factors are therefore read and checked again, not carried over from
                    // the call above.
                    r = call(kQr, 3, args);
                    ASSERT_TRUE(r.ok()) << errorId(r) << where;
                    f = outputs(r);
                    EXPECT_TRUE(isUpper(f[1]));
                    EXPECT_TRUE(near(withClass(ctranspose(f[0]) * f[0], cls), withClass(eye(qcols), cls), tol));
                    // The form of the permutation depends on the economy argument alone, not on
                    // thin: a 3x5 input gets the row form although its Q and R have full size.
                    if (economy) {
                        // The permutation is a double row of column indices.
                        EXPECT_EQ(f[2].cls, krDOUBLE_CLASS);
                        EXPECT_EQ(f[2].rows, 1u);
                        EXPECT_EQ(f[2].cols, s.n);
                        EXPECT_TRUE(near(withClass(f[0] * f[1], cls), columns(a, f[2]), tol)) << where;
                    } else {
                        // The matrix form has the class of the input, unlike the row form, and is
                        // applied by multiplication from the right.
                        EXPECT_EQ(f[2].cls, cls);
                        EXPECT_TRUE(near(withClass(f[0] * f[1], cls), withClass(a * f[2], cls), tol)) << where;
                    }
                }
            }
        }
    }
}

TEST(Qr, RawFormIsTheLapackFactorWithEitherArgumentCount) {
    const Matrix a = random(5, 3, 8, true);
    // The temporary arrays live until the end of the full expression, so the pointer from get()
    // stays valid through the call and the reading of its result.
    const Matrix raw = toMatrix(call(kQr, 1, {toArray(a).get()}).output(0));
    // In raw mode scipy returns the pair (packed matrix, tau) first, hence [0][0]. The packed
    // matrix has R on and above the diagonal and the Householder vectors below it, so this
    // compares sign conventions as well as the values of R.
    EXPECT_TRUE(near(raw, oracle("out = sla.qr(a, mode='raw')[0][0]", {{"a", a}}), 1e-12));
    // Even with zero results requested there is an output 0. The tolerance of 0 demands that the
    // economy argument leaves the raw form unchanged to the last bit.
    EXPECT_TRUE(near(toMatrix(call(kQr, 0, {toArray(a).get(), scalar(0).get()}).output(0)), raw, 0));
}

TEST(Qr, WideEconomyEqualsTheFullFormExceptForThePermutationShape) {
    // With 2 rows and 5 columns Q is 2x2 in both calls, so there is nothing for the economy form
    // to cut off.
    const Matrix a = random(2, 5, 9);
    Array arr = toArray(a), zero = scalar(0);
    CallResult full = call(kQr, 3, {arr.get()});
    CallResult econ = call(kQr, 3, {arr.get(), zero.get()});
    ASSERT_TRUE(full.ok() && econ.ok());
    EXPECT_TRUE(near(toMatrix(full.output(0)), toMatrix(econ.output(0)), 0));
    EXPECT_TRUE(near(toMatrix(full.output(1)), toMatrix(econ.output(1)), 0));
    // The permutation covers the 5 columns of A: a 5x5 matrix in the full form, a single row in
    // the economy form.
    EXPECT_EQ(krGetM(full.output(2)), 5u);
    EXPECT_EQ(krGetN(full.output(2)), 5u);
    EXPECT_EQ(krGetM(econ.output(2)), 1u);
}

TEST(Qr, NoRowsGivesTheIdentityPermutation) {
    // Without rows there are no column norms to pivot on, so the columns must stay in order: the
    // identity in the class of the input, or the one-based row 1 2 3 with the economy argument.
    Array a = toArray(zeros(0, 3, krSINGLE_CLASS));
    CallResult r = call(kQr, 3, {a.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(near(toMatrix(r.output(2)), withClass(eye(3), krSINGLE_CLASS), 0));
    r = call(kQr, 3, {a.get(), scalar(0).get()});
    EXPECT_TRUE(near(toMatrix(r.output(2)), real(1, 3, {1, 2, 3}), 0));
}

TEST(Qr, ComplexInputWithZeroImaginaryPartGivesRealFactors) {
    // The input has complex storage but real values. A null imaginary pointer on the results shows
    // that the factors are stored as real, not as complex with zeros.
    CallResult r = call(kQr, 2, {toArray(asComplex(random(4, 3, 2))).get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetImagData(r.output(0)), nullptr);
    EXPECT_EQ(krGetImagData(r.output(1)), nullptr);
}

TEST(Qr, EconomyArgumentMustBeARealZeroScalar) {
    Array a = toArray(random(3, 2, 1));
    struct Case {
        Array arg;
        bool accepted;
    };
    // Zero is accepted by value, whatever its sign or class. The refused rows each come close to
    // it: the character "0" has a nonzero code, NaN equals nothing, the 1x2 zeros are no scalar,
    // and the complex value i has a real part of zero.
    Case cases[] = {
        {scalar(0), true},
        {scalar(-0.0), true},
        {logicalScalar(false), true},
        {scalar(0, krINT8_CLASS), true},
        {scalar(1), false},
        {text("0"), false},
        {scalar(NAN), false},
        {toArray(zeros(1, 2)), false},
        {toArray(cplxm(1, 1, {cplx(0, 1)})), false},
    };
    for (const Case& c : cases) {
        CallResult r = call(kQr, 2, {a.get(), c.arg.get()});
        if (c.accepted) {
            EXPECT_TRUE(r.ok()) << errorId(r);
        } else {
            EXPECT_EQ(errorId(r), "KORVEL:qr:unknownOptionForEconomySizeDecomposition");
            // The check above does not stop the test, so r.error may still be null when the call
            // has wrongly succeeded.
            if (r.error) {
                EXPECT_EQ(r.error->message, "Use qr(X,0) for economy size decomposition.");
            }
        }
    }
}

TEST(Qr, ErrorsOfTheFullAndSparseGateways) {
    Array a = toArray(random(3, 2, 1));
    Array i8 = toArray(real(2, 2, {1, 2, 3, 4}, krINT8_CLASS));
    Array s = sparse(random(3, 2, 2));
    Array b = toArray(random(3, 1, 3));
    Array bs = toArray(random(3, 1, 3, false, krSINGLE_CLASS));
    Array b2 = toArray(random(2, 1, 3));
    Array zero = scalar(0), one = scalar(1), word = text("0");
    Array logicalS(krCreateSparseLogicalMatrix_730(2, 2, 1));
    using Case = EntryRefusal;
    // A row gives the entry point, the number of results, the arguments, and the expected id and
    // message. Validity can depend on the number of results: s with b is refused for one result
    // here, while the same pair is a valid call with two in the SparseGateways test below.
    const std::vector<Case> cases = {
        {kQr, 4, {a.get()}, numbered(3), ""},
        {kQr, 1, {a.get(), zero.get(), zero.get()}, numbered(1), ""},
        {kQr, 1, {}, numbered(2), ""},
        {kQr, 1, {i8.get()}, "KORVEL:qr:inputType", "First argument must be single or double."},
        {kQrSparse, 4, {s.get()}, numbered(3), ""},
        {kQrSparse, 1, {s.get(), b.get(), zero.get(), zero.get()}, numbered(1), ""},
        {kQrSparse, 1, {a.get(), zero.get(), zero.get()}, numbered(1), ""},
        {kQrSparse, 1, {logicalS.get()}, "KORVEL:qr:inputType", "First argument must be double."},
        {kQrSparse, 1, {s.get(), word.get()}, "KORVEL:qr:unknownOptionForEconomySizeDecomposition",
         "Use qr(X,0) for economy size decomposition."},
        {kQrSparse, 2, {s.get(), b.get(), one.get()}, "KORVEL:qr:unknownOptionForEconomySizeDecomposition",
         "Use qr(X,Y,0) for economy size decomposition."},
        {kQrSparse, 1, {s.get(), b.get()}, numbered(4), ""},
        {kQrSparse, 2, {s.get(), bs.get()}, "KORVEL:qr:inputType", "Second argument must be double."},
        {kQrSparse, 2, {s.get(), b2.get()}, "KORVEL:qr:rowDimNotMatch", "Row dimensions do not match."},
        // A second argument 1 is a right-hand side: with several rows it
        // does not fit.
        {kQrSparse, 2, {s.get(), one.get()}, "KORVEL:qr:rowDimNotMatch", "Row dimensions do not match."},
    };
    expectErrors(cases);
}

TEST(Qr, SparseGatewayPassesAFullFirstArgumentOn) {
    const Matrix a = random(4, 3, 12);
    Array arr = toArray(a);
    // The economy argument may itself be sparse when the call enters through the sparse gateway.
    // The direct call uses a full zero, and the factors must still agree exactly.
    Array spZero = sparse(zeros(1, 1));
    CallResult viaSparse = call(kQrSparse, 2, {arr.get(), spZero.get()});
    CallResult direct = call(kQr, 2, {arr.get(), scalar(0).get()});
    ASSERT_TRUE(viaSparse.ok()) << errorId(viaSparse);
    EXPECT_TRUE(near(toMatrix(viaSparse.output(0)), toMatrix(direct.output(0)), 0));
    EXPECT_TRUE(near(toMatrix(viaSparse.output(1)), toMatrix(direct.output(1)), 0));
}

TEST(SparseGateways, ValidCallsReachTheSparseServiceTheyBelongTo) {
    // Every valid call succeeds with the results asked for.
    Array s = sparse(random(3, 3, 2)), cs = sparse(random(3, 3, 3, true));
    Array b = toArray(random(3, 1, 4)), cb = toArray(random(3, 1, 5, true)), zero = scalar(0);
    Array vec = text("vector"), up = text("upper"), tol = scalar(0.1);
    struct Case {
        std::size_t entry;
        int nlhs;
        std::vector<const krArray*> args;
        const char* service;
    };
    // The argument lists hold plain pointers into the arrays above, which must therefore outlive
    // this table. The service name is used to label a failure; what is checked is success and the
    // number of results.
    const std::vector<Case> cases = {
        {kQrSparse, 1, {s.get()}, "spqrReal"},
        {kQrSparse, 3, {s.get(), zero.get()}, "spqrReal"},
        {kQrSparse, 2, {s.get(), b.get()}, "spqrReal"},
        {kQrSparse, 1, {cs.get()}, "spqrComplex"},
        {kQrSparse, 2, {s.get(), cb.get(), zero.get()}, "spqrComplex"},
        {kLuSparse, 0, {s.get()}, "splu"},
        {kLuSparse, 3, {s.get(), tol.get(), vec.get()}, "splu"},
        {kLuSparse, 4, {s.get()}, "spluUMFPACK"},
        {kLuSparse, 5, {s.get(), vec.get()}, "spluUMFPACK"},
        {kLdlSparse, 3, {s.get()}, "ldlMA57"},
        {kLdlSparse, 6, {s.get(), up.get(), vec.get()}, "ldlMA57"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CallResult r = call(cases[i].entry, cases[i].nlhs, cases[i].args);
        ASSERT_TRUE(r.ok()) << "row " << i << " (" << cases[i].service << "): " << errorId(r);
        // A call that requests no results still returns one, so the row with 0 expects one output.
        EXPECT_EQ(r.outputs.size(), std::size_t(std::max(cases[i].nlhs, 1))) << "row " << i;
    }
}

}  // namespace
}  // namespace korvel::test::num
