// cholinc: IC(0) reproduces A on its upper pattern and stops where a pivot
// is lost; the drop-tolerance form through the incomplete LU (complete
// Cholesky at 0, complex square roots); infinite pivots; every refusal.
#include <gtest/gtest.h>

#include <cmath>

#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

// The entry number that call and expectErrors take to pick the builtin, as kCholSparse does for
// the complete factorization used for comparison.
constexpr std::size_t kCholinc = 8;

TEST(SparseCholinc, ZeroFillReproducesTheUpperPattern) {
    // The random diagonal lies in [-1, 1), so adding 5 puts it between 4 and 6. A row has about 24
    // * 0.15 off-diagonal entries of mean size 0.5, far below that, which keeps the pivots
    // positive.
    const Matrix A = sphermitian(25, 0.15, 181, false, 5.0);
    Array a = sparse(A), zero = text("0");
    CallResult r = call(kCholinc, 2, {a.get(), zero.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    const Matrix R = toMatrix(r.output(0));
    // The second output is 0 when the factorization ran to the end; otherwise it is the 1-based
    // position of the pivot that stopped it, as the next test checks.
    EXPECT_EQ(toMatrix(r.output(1))(0, 0), cplx(0));
    EXPECT_TRUE(isUpper(R));
    const Matrix RtR = ctranspose(R) * R;
    for (std::size_t j = 0; j < 25; ++j)
        for (std::size_t i = 0; i <= j; ++i) {
            // Only positions stored in A are compared. Where A(i, j) is 0 the product may still be
            // non-zero, because two entries of one row of R meet there and the fill that would
            // cancel them was dropped.
            if (A(i, j) != cplx(0)) {
                EXPECT_NEAR(RtR(i, j).real(), A(i, j).real(), 1e-12) << i << "," << j;
            }
            if (A(i, j) == cplx(0)) {
                EXPECT_EQ(R(i, j), cplx(0));  // no fill
            }
        }
    // A tridiagonal matrix has no fill: IC(0) is the complete factor.
    Matrix T(8, 8);
    // Eliminating row i changes only the diagonal entry i + 1, which is already in the pattern, so
    // nothing is dropped.
    for (std::size_t i = 0; i < 8; ++i) {
        T(i, i) = 4;
        if (i + 1 < 8) T(i + 1, i) = T(i, i + 1) = -1;
    }
    Array t = sparse(T);
    CallResult ic = call(kCholinc, 1, {t.get(), zero.get()});
    CallResult full = call(kCholSparse, 1, {t.get()});
    ASSERT_TRUE(ic.ok() && full.ok());
    EXPECT_LT(relativeDifference(toMatrix(ic.output(0)), toMatrix(full.output(0))), 1e-14);
}

TEST(SparseCholinc, ZeroFillStops) {
    Array zero = text("0");
    // The third pivot becomes negative.
    Array lost = sparse(real(3, 3, {4, 2, 0, 2, 2, 1, 0, 1, -1}));
    // By hand: R(0,0) = sqrt(4) = 2 and R(0,1) = 2/2 = 1; the second pivot is 2 - 1 = 1 and R(1,2)
    // = 1; the third is -1 - 1 = -2. The status is therefore 3, and the two finished rows come
    // back as a 2-by-3 factor.
    CallResult two = call(kCholinc, 2, {lost.get(), zero.get()});
    ASSERT_TRUE(two.ok()) << errorId(two);
    EXPECT_EQ(toMatrix(two.output(1))(0, 0), cplx(3));
    EXPECT_TRUE(near(toMatrix(two.output(0)), real(2, 3, {2, 1, 0, 0, 1, 1}), 1e-15));
    // With one output there is no status to carry the position, so the same loss is raised as an
    // error.
    CallResult one = call(kCholinc, 1, {lost.get(), zero.get()});
    EXPECT_EQ(errorId(one), "KORVEL:cholinc:lostPosDef");
    ASSERT_TRUE(one.error);
    EXPECT_EQ(one.error->message, "Matrix lost positive definiteness during incomplete Cholesky factorization.");
    // A negative first pivot stops at once with an empty factor; a zero
    // first pivot goes on with infinite entries.
    Array negative = sparse(real(2, 2, {-1, 1, 1, 3}));
    // No row is finished before the stop, so the factor has zero rows and the status names pivot
    // 1.
    CallResult n = call(kCholinc, 2, {negative.get(), zero.get()});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(krGetM(n.output(0)), 0u);
    EXPECT_EQ(toMatrix(n.output(1))(0, 0), cplx(1));
    // [0 1; 1 3] with its zero stored.
    Array first(krCreateSparse_730(2, 2, 4, krREAL));
    // The storage is filled directly so that the 0 at (0, 0) stays an explicit entry. Values run
    // down the columns: 0 and 1, then 1 and 3.
    const double values[] = {0, 1, 1, 3};
    // Each column holds rows 0 and 1, so the column starts are 0 and 2, and the closing 4 is the
    // entry count.
    const krIndex rows[] = {0, 1, 0, 1}, starts[] = {0, 2, 4};
    std::copy(values, values + 4, krGetPr(first.get()));
    std::copy(rows, rows + 4, krGetIr(first.get()));
    std::copy(starts, starts + 3, krGetJc(first.get()));
    CallResult z = call(kCholinc, 2, {first.get(), zero.get()});
    ASSERT_TRUE(z.ok());
    // The zero pivot gives R(0,1) = 1/0, an infinity; the second pivot is then 3 minus infinity,
    // which is negative, so the stop comes at 2 and one row is kept.
    EXPECT_EQ(toMatrix(z.output(1))(0, 0), cplx(2));
    const Matrix Rz = toMatrix(z.output(0));
    ASSERT_EQ(Rz.rows, 1u);
    EXPECT_TRUE(std::isinf(Rz(0, 1).real()));
    // Without the stored zero the first pivot is missing: a stop at once.
    Array missing = sparse(real(2, 2, {0, 1, 1, 3}));
    CallResult m = call(kCholinc, 2, {missing.get(), zero.get()});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(toMatrix(m.output(1))(0, 0), cplx(1));
}

TEST(SparseCholinc, DropToleranceAndInfiniteForms) {
    const Matrix A = sphermitian(20, 0.2, 191, false, 4.0);
    Array a = sparse(A);
    // A tiny tolerance keeps nearly everything: R'*R = A closely.
    Array tiny = scalar(1e-14);
    CallResult r = call(kCholinc, 1, {a.get(), tiny.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    const Matrix R = toMatrix(r.output(0));
    EXPECT_TRUE(isUpper(R));
    // Unlike the '0' form, the whole matrix is compared, since fill is kept here.
    EXPECT_LT(relativeDifference(ctranspose(R) * R, A), 1e-12);
    // A larger one gives a sparser factor.
    Array coarse = optionsOf({{"droptol", 0.3}});
    CallResult c = call(kCholinc, 1, {a.get(), coarse.get()});
    ASSERT_TRUE(c.ok()) << errorId(c);
    EXPECT_LT(krGetNumNonZeroEl(c.output(0)), krGetNumNonZeroEl(r.output(0)));
    // Tolerance 0: a warning and the complete factor; thresh only warns.
    Array withThresh = optionsOf({{"droptol", 0}, {"thresh", 0.5}});
    // Both fields of the structure draw a warning, yet the call succeeds.
    CallResult complete = call(kCholinc, 1, {a.get(), withThresh.get()});
    ASSERT_TRUE(complete.ok()) << errorId(complete);
    // The vectors are compared in order, so the thresh warning has to come before the one about
    // the tolerance.
    EXPECT_EQ(warningIds(complete),
              (std::vector<std::string>{"KORVEL:cholinc:threshSetToZero", "KORVEL:cholinc:zeroOrNoTolerance"}));
    CallResult chol = call(kCholSparse, 1, {a.get()});
    ASSERT_TRUE(chol.ok());
    EXPECT_LT(relativeDifference(toMatrix(complete.output(0)), toMatrix(chol.output(0))), 1e-14);
    // Complex: principal square roots, R'*R = A for a Hermitian A.
    const Matrix C = sphermitian(10, 0.3, 192, true, 4.0);
    Array c2 = sparse(C);
    CallResult cx = call(kCholinc, 1, {c2.get(), tiny.get()});
    ASSERT_TRUE(cx.ok()) << errorId(cx);
    const Matrix Rc = toMatrix(cx.output(0));
    EXPECT_LT(relativeDifference(ctranspose(Rc) * Rc, C), 1e-12);
    // By hand: U = [3-4i], sqrt(3+4i) = 2+i, so R = conj((3+4i)/(2+i)) = 2-i.
    Array one = sparse(cplxm(1, 1, {cplx(3, -4)}));
    // A 1-by-1 matrix with a complex diagonal is not Hermitian, and R'*R would be |2-i|^2 = 5
    // rather than 3-4i. The check therefore uses the worked value and not the product.
    CallResult h = call(kCholinc, 1, {one.get(), tiny.get()});
    ASSERT_TRUE(h.ok()) << errorId(h);
    EXPECT_LT(std::abs(toMatrix(h.output(0))(0, 0) - cplx(2, -1)), 1e-15);
    // 'inf': a zero pivot becomes an infinite diagonal entry.
    Array semi = sparse(real(3, 3, {1, 0, 0, 0, 0, 0, 0, 0, 2})), inf = text("inf");
    // The matrix is diag(1, 0, 2), so the lost pivot is the second one and the factorization has
    // to go on past it.
    CallResult i = call(kCholinc, 1, {semi.get(), inf.get()});
    ASSERT_TRUE(i.ok()) << errorId(i);
    const Matrix Ri = toMatrix(i.output(0));
    EXPECT_TRUE(std::isinf(Ri(1, 1).real()));
    // The third pivot stays sqrt(2): nothing couples it to the infinite row. A NaN spreading from
    // that row would fail this comparison.
    EXPECT_NEAR(Ri(2, 2).real(), std::sqrt(2.0), 1e-15);
}

TEST(SparseCholinc, RefusedCalls) {
    Array s = sparse(eye(3)), full = toArray(eye(3)), rect = sparse(random(2, 3, 1)), zero = text("0");
    Array logicalS(krCreateSparseLogicalMatrix_730(2, 2, 1)), tol = scalar(0.1), inf = text("inf");
    // cs is [2 i; -i 2], Hermitian with eigenvalues 1 and 3. It is positive definite, so the '0'
    // and 'inf' forms refuse it for being complex and for nothing else.
    Array word = text("x"), cs = sparse(cplxm(2, 2, {cplx(2, 0), cplx(0, 1), cplx(0, -1), cplx(2, 0)}));
    Array opts = optionsOf({{"droptol", 0.1}});
    auto option = [](const char* field, Array value) { return optionOf(field, std::move(value)); };
    // Each structure from here on carries a single bad field, so the error expected for it can
    // come from that field alone.
    Array droptolText = option("droptol", text("a")), droptolNeg = option("droptol", scalar(-1));
    Array micholText = option("michol", text("a")), micholTwo = option("michol", scalar(2));
    Array rdiagText = option("rdiag", text("a")), rdiagHalf = option("rdiag", scalar(0.5));
    // A row gives the number of outputs, the arguments, the error identifier and, for some, the
    // message. Two outputs are refused for a tolerance, a structure and 'inf'; only '0' has the
    // status output, and it refuses a third.
    expectErrors(kCholinc, {
        {3, {s.get(), zero.get()}, numbered(3)},
        {2, {s.get(), tol.get()}, numbered(3)},
        {2, {s.get(), opts.get()}, numbered(3)},
        {2, {s.get(), inf.get()}, numbered(3)},
        {1, {s.get(), tol.get(), tol.get()}, numbered(1)},
        {1, {s.get()}, numbered(2)},
        {1, {full.get(), tol.get()}, "KORVEL:cholinc:notSparse", "Use cholinc(sparse(X),opts)."},
        {1, {logicalS.get(), tol.get()}, "KORVEL:cholinc:inputType", "First argument must be double."},
        {1, {rect.get(), tol.get()}, numbered(6)},
        {1, {s.get(), word.get()}, "KORVEL:cholinc:SecondArgNotValidChoice",
         "The second argument must be a real scalar drop tolerance, an options structure, '0' or 'inf'."},
        {1, {cs.get(), zero.get()}, numbered(14)},
        {1, {cs.get(), inf.get()}, numbered(14)},
        {1, {s.get(), droptolText.get()}, "KORVEL:cholinc:nonNumericDroptol",
         "The drop tolerance for incomplete Cholesky must be numeric data."},
        {1, {s.get(), droptolNeg.get()}, "KORVEL:cholinc:nonPositiveDroptol",
         "The drop tolerance for incomplete Cholesky must be positive."},
        {1, {s.get(), micholText.get()}, "KORVEL:cholinc:nonNumericMilu",
         "The modified option for incomplete Cholesky must be numeric data."},
        {1, {s.get(), micholTwo.get()}, "KORVEL:cholinc:modifOptionOutOfRange",
         "The modified option for incomplete Cholesky must be either 0 or 1."},
        {1, {s.get(), rdiagText.get()}, "KORVEL:cholinc:nonNumericRDIAG",
         "The option to replace zero diagonals of the incomplete Cholesky  factor must be numeric data."},
        {1, {s.get(), rdiagHalf.get()}, "KORVEL:cholinc:RDIAGOptionOutOfRange",
         "The option to replace zero diagonals of the incomplete Cholesky factor must be either 0 or 1."},
    });
    // Complete Cholesky of a matrix that is not positive definite.
    Array indefinite = sparse(real(2, 2, {1, 2, 2, 1})), none = scalar(0);
    // Tolerance 0 leads to the complete factorization, where the second pivot is 1 - 2*2 = -3.
    EXPECT_EQ(errorId(call(kCholinc, 1, {indefinite.get(), none.get()})), numbered(11));
}

}  // namespace
}  // namespace korvel::test::num
