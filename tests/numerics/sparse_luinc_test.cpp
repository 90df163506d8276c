// luinc: the zero-fill factorization reproduces P*A on its pattern, with
// hand-worked pivots; the drop-tolerance forms through the left-looking LU
// (complete at 0, sparser and warned about when dropping); every refusal.
#include <gtest/gtest.h>

#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

// Largest |(L*U - B)(i, j)| over the entries stored in B's pattern,
// relative to the largest |B|.
double patternResidual(const Matrix& L, const Matrix& U, const Matrix& B) {
    // The full product is formed, so fill that the factorization left out appears here at
    // positions where B is zero. The loop has to tell those positions apart from real errors.
    const Matrix LU = L * U;
    double err = 0, big = 0;
    for (std::size_t j = 0; j < B.cols; ++j)
        for (std::size_t i = 0; i < B.rows; ++i) {
            // An entry outside B's pattern is skipped, because zero fill promises agreement on the
            // pattern alone. The test is on the value, so a stored zero in B would be skipped too.
            if (B(i, j) == cplx(0)) continue;
            err = std::max(err, std::abs(LU(i, j) - B(i, j)));
            big = std::max(big, std::abs(B(i, j)));
        }
    // The divisor is at least 1. A zero or small B therefore yields the absolute error instead of
    // a division by zero or a magnified ratio.
    return err / std::max(big, 1.0);
}

std::size_t storedEntries(const krArray* a) { return krGetNumNonZeroEl(a); }

TEST(SparseLuinc, ZeroFillReproducesTheMatrixOnItsPattern) {
    for (bool complex : {false, true}) {
        SCOPED_TRACE(complex ? "complex" : "real");
        // The bool is promoted to an integer, so the real case uses seed 161 and the complex case
        // 162.
        const Matrix A = sprandom(20, 20, 0.15, 161 + complex, complex, 2.0);
        // The tolerance is the character '0', which selects the zero-fill form. A numeric 0
        // selects the complete factorization instead, as DropToleranceForms shows.
        Array a = sparse(A), zero = text("0"), vec = text("vector");
        CallResult three = call(kLuinc, 3, {a.get(), zero.get()});
        ASSERT_TRUE(three.ok()) << errorId(three);
        auto f = outputs(three);
        // L stores its unit diagonal explicitly. Those 20 ones may add to what A holds, which is
        // why the entry count below allows storedEntries(a) + 20.
        EXPECT_TRUE(isLower(f[0]) && hasUnitDiagonal(f[0]) && isUpper(f[1]) && isPermutationMatrix(f[2]));
        // The three results satisfy L*U = P*A on the pattern, so A's rows must be permuted before
        // its zeros can serve as the mask in patternResidual.
        const Matrix PA = f[2] * A;
        EXPECT_LT(patternResidual(f[0], f[1], PA), 1e-13);
        // No fill: L and U together hold no more than A.
        EXPECT_LE(storedEntries(three.output(0)) + storedEntries(three.output(1)), storedEntries(a.get()) + 20);

        CallResult two = call(kLuinc, 2, {a.get(), zero.get()});
        ASSERT_TRUE(two.ok());
        auto g = outputs(two);
        // With two results the permutation is folded into the first factor, which becomes P'*L.
        // The transpose of a permutation matrix is its inverse, so this undoes the row exchange.
        EXPECT_TRUE(near(g[0], transpose(f[2]) * f[0], 1e-15));
        EXPECT_TRUE(near(g[1], f[1], 1e-15));
        CallResult one = call(kLuinc, 1, {a.get(), zero.get()});
        ASSERT_TRUE(one.ok());
        // The single result packs both factors into one matrix. L + U counts the unit diagonal of
        // L on top of U's diagonal, and subtracting the identity leaves U's values there.
        Matrix Y = f[0] + f[1] - eye(20);
        Y.complex = complex;
        EXPECT_TRUE(near(toMatrix(one.output(0)), Y, 1e-15));
        CallResult v = call(kLuinc, 3, {a.get(), zero.get(), vec.get()});
        ASSERT_TRUE(v.ok());
        // The vector form is expanded to a matrix and compared with tolerance 0, since a
        // permutation has no rounding to forgive.
        EXPECT_TRUE(near(rowPermutation(toMatrix(v.output(2))), f[2], 0));
    }
}

TEST(SparseLuinc, ZeroFillPivotsByHand) {
    Array zero = text("0"), vec = text("vector");
    // The larger entry of column 1 sits in row 2: rows trade places.
    Array swap = sparse(real(2, 2, {1, 2, 3, 4}));
    // The literals are listed row by row, so A is [1 2; 3 4]. The pivot of column 1 is 3, the
    // multiplier is 1/3, and the last diagonal of U becomes 2 - 4/3 = 2/3.
    CallResult s = call(kLuinc, 3, {swap.get(), zero.get(), vec.get()});
    ASSERT_TRUE(s.ok()) << errorId(s);
    EXPECT_TRUE(near(toMatrix(s.output(2)), real(1, 2, {2, 1}), 0));
    EXPECT_TRUE(near(toMatrix(s.output(0)), real(2, 2, {1, 0, 1.0 / 3, 1}), 1e-16));
    EXPECT_TRUE(near(toMatrix(s.output(1)), real(2, 2, {3, 4, 0, 2 - 4.0 / 3}), 1e-15));
    // Ties keep the row stored first.
    Array tie = sparse(real(2, 2, {1, 0, -1, 1}));
    CallResult t = call(kLuinc, 3, {tie.get(), zero.get(), vec.get()});
    ASSERT_TRUE(t.ok());
    // Column 1 holds 1 and -1, equal in magnitude. Row 1 stays the pivot row, and the permutation
    // is the identity.
    EXPECT_TRUE(near(toMatrix(t.output(2)), real(1, 2, {1, 2}), 0));
    // A column without candidates: no message, U lacks that diagonal.
    Array gap = sparse(real(3, 3, {1, 0, 0, 0, 0, 2, 0, 0, 3}));
    CallResult g = call(kLuinc, 3, {gap.get(), zero.get()});
    ASSERT_TRUE(g.ok()) << errorId(g);
    EXPECT_TRUE(g.warnings.empty());
    // Indices here count from zero, so (1, 1) is the diagonal of the empty second column. Unlike
    // the drop-tolerance forms, which warn about a missing diagonal, this form reports nothing.
    EXPECT_EQ(toMatrix(g.output(1))(1, 1), cplx(0));
    // Two results: L keeps A's rows and is not lower triangular after a swap.
    CallResult two = call(kLuinc, 2, {swap.get(), zero.get()});
    ASSERT_TRUE(two.ok());
    // L is [1 0; 1/3 1] in pivot order. Putting its rows back into A's order gives [1/3 1; 1 0].
    EXPECT_TRUE(near(toMatrix(two.output(0)), real(2, 2, {1.0 / 3, 1, 1, 0}), 1e-16));
}

TEST(SparseLuinc, DropToleranceForms) {
    const Matrix A = sprandom(30, 30, 0.12, 171, false, 3.0);
    Array a = sparse(A);
    // A scalar tolerance is the options structure with only droptol.
    Array tol = scalar(0.1);
    Array opts = optionsOf({{"droptol", 0.1}});
    CallResult byScalar = call(kLuinc, 3, {a.get(), tol.get()});
    CallResult byStruct = call(kLuinc, 3, {a.get(), opts.get()});
    ASSERT_TRUE(byScalar.ok() && byStruct.ok()) << errorId(byScalar) << errorId(byStruct);
    // Both spellings must lead to the same computation, so the factors are compared with tolerance
    // 0 and not merely to rounding.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(toMatrix(byScalar.output(i)), toMatrix(byStruct.output(i)), 0));
    // Dropping leaves fewer entries than the complete factorization, which
    // droptol 0 gives exactly as lu does.
    Array none = scalar(0);
    CallResult complete = call(kLuinc, 3, {a.get(), none.get()});
    CallResult lu = call(kLuSparse, 3, {a.get()});
    ASSERT_TRUE(complete.ok() && lu.ok());
    // An exact match with lu shows that tolerance 0 drops nothing and chooses the same pivots.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(toMatrix(complete.output(i)), toMatrix(lu.output(i)), 0));
    EXPECT_LT(storedEntries(byScalar.output(0)) + storedEntries(byScalar.output(1)),
              storedEntries(complete.output(0)) + storedEntries(complete.output(1)));
    auto f = outputs(byScalar);
    // The bound is loose on purpose: dropped entries leave a real residual, so this merely checks
    // that the product still resembles P*A.
    EXPECT_LT(relativeDifference(f[0] * f[1], f[2] * A), 0.5);
    // A logical tolerance counts as numeric.
    Array yes = logicalScalar(true);
    EXPECT_TRUE(call(kLuinc, 2, {a.get(), yes.get()}).ok());
}

TEST(SparseLuinc, MissingDiagonalsAreWarnedAboutOrReplaced) {
    // Column 3 has no entry in row 3 and its entry in row 2 falls below the
    // local tolerance: U gets no diagonal there.
    Matrix A = real(3, 3, {4, 1, 1, 1, 4, 0.3, 0, 0, 0});
    Array a = sparse(A);
    Array plain = optionsOf({{"droptol", 0.5}});
    // The local tolerance is droptol times the column's 2-norm. Column 3 is (1, 0.3, 0), so it is
    // 0.5 * hypot(1, 0.3), about 0.522: the 1 stays and the 0.3 goes. In column 1 the entry 1
    // falls below about 2.06 and goes too, so no elimination step alters column 3.
    CallResult p = call(kLuinc, 2, {a.get(), plain.get()});
    ASSERT_TRUE(p.ok()) << errorId(p);
    EXPECT_EQ(warningIds(p), std::vector<std::string>{"KORVEL:splu:incUhas1zeroDiag"});
    Array replace = optionsOf({{"droptol", 0.5}, {"udiag", 1}});
    CallResult r = call(kLuinc, 2, {a.get(), replace.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_EQ(warningIds(r), std::vector<std::string>{"KORVEL:splu:incUoneZeroDiagReplacedByDroptol"});
    // This U comes from the call with udiag set, and its last diagonal is compared with the local
    // tolerance further down.
    const Matrix U = toMatrix(r.output(1));
    EXPECT_GT(std::abs(U(2, 2)), 0.0);
    // milu puts the dropped entries into the diagonal instead.
    Array modified = optionsOf({{"droptol", 0.5}, {"milu", 1}});
    CallResult m = call(kLuinc, 2, {a.get(), modified.get()});
    ASSERT_TRUE(m.ok()) << errorId(m);
    // With milu the dropped value lands on the diagonal, so no zero diagonal remains to warn
    // about.
    EXPECT_TRUE(m.warnings.empty());
    EXPECT_NEAR(U(2, 2).real(), 0.5 * std::hypot(1.0, 0.3), 1e-15);
    // The dropped 0.3 is subtracted from a diagonal that was zero, giving exactly -0.3. The kept
    // entry 1 adds nothing to it.
    EXPECT_EQ(toMatrix(m.output(1))(2, 2), cplx(-0.3));
}

TEST(SparseLuinc, RefusedCalls) {
    // The table below holds raw pointers taken with get(), so the arrays are named locals that
    // stay alive until expectErrors returns.
    Array s = sparse(eye(3)), full = toArray(eye(3)), rect = sparse(random(2, 3, 1)), zero = text("0");
    // This one is sparse but logical, so it passes the sparsity check and reaches the check for
    // double data.
    Array logicalS(krCreateSparseLogicalMatrix_730(2, 2, 1));
    Array tol = scalar(0.1), word = text("sideways"), inf = text("inf"), vec = toArray(real(1, 2, {0.1, 0.2}));
    Array cx = toArray(cplxm(1, 1, {cplx(0.1, 1)}));
    auto opts = [](const char* field, Array value) { return optionOf(field, std::move(value)); };
    // A logical value is refused as the droptol field, although DropToleranceForms accepts a bare
    // logical scalar as the second argument.
    Array logicalTol = opts("droptol", logicalScalar(true)), negative = opts("droptol", scalar(-1));
    Array udiagText = opts("udiag", text("yes")), udiagTwo = opts("udiag", scalar(2));
    Array miluText = opts("milu", text("on")), miluHalf = opts("milu", scalar(0.5));
    Array threshText = opts("thresh", text("x")), threshPair = opts("thresh", toArray(real(1, 2, {0.1, 0.2})));
    Array threshBig = opts("thresh", scalar(2));
    const std::string second =
        "The second argument must be a real scalar drop tolerance, an options structure or the string '0'.";
    // A row gives the number of results, the arguments and the expected identifier, some with the
    // message text. The thresh rows expect identifiers under splu, not luinc.
    expectErrors(kLuinc, {
        {4, {s.get(), tol.get()}, numbered(3)},
        {1, {s.get(), tol.get(), vec.get(), vec.get()}, numbered(1)},
        {1, {s.get()}, numbered(2)},
        {1, {full.get(), tol.get()}, "KORVEL:luinc:notSparse", "Use luinc(sparse(X),opts)."},
        {1, {logicalS.get(), tol.get()}, "KORVEL:luinc:inputType", "First argument must be double."},
        {3, {s.get(), tol.get(), word.get()}, "KORVEL:luinc:inputType", "Permutation flag must be 'matrix' or 'vector'."},
        {1, {s.get(), inf.get()}, "KORVEL:luinc:secondArgNotValidChoice", second},
        {1, {s.get(), vec.get()}, "KORVEL:luinc:secondArgNotValidChoice", second},
        {1, {s.get(), cx.get()}, "KORVEL:luinc:secondArgNotValidChoice", second},
        {1, {rect.get(), zero.get()}, numbered(6)},
        {1, {s.get(), logicalTol.get()}, "KORVEL:luinc:nonNumericDropTol",
         "The drop tolerance for incomplete LU must be numeric data."},
        {1, {s.get(), negative.get()}, "KORVEL:luinc:NegDropTol",
         "The drop tolerance for incomplete LU must be non-negative."},
        {1, {s.get(), udiagText.get()}, "KORVEL:luinc:nonNumericUDIAG",
         "The option to replace zero diagonals of the upper triangular incomplete LU factor must be numeric data."},
        {1, {s.get(), udiagTwo.get()}, "KORVEL:luinc:UDIAGOptionOutOfRange",
         "The option to replace zero diagonals of the upper triangular incomplete LU factor must be either 0 or 1."},
        {1, {s.get(), miluText.get()}, "KORVEL:luinc:nonNumericModifOption",
         "The modified option for incomplete LU must be numeric data."},
        {1, {s.get(), miluHalf.get()}, "KORVEL:luinc:modifOptionOutOfRange",
         "The modified option for incomplete LU must be either 0 or 1."},
        {1, {s.get(), threshText.get()}, "KORVEL:splu:nonNumericThresh",
         "The pivot threshold for LU must be numeric data."},
        {1, {s.get(), threshPair.get()}, "KORVEL:splu:nonScalarPivotThresh",
         "For the three output syntax of LU, the pivot threshold should be a scalar."},
        {1, {s.get(), threshBig.get()}, "KORVEL:splu:pivotThreshOutOfRange",
         "The pivot thresholds for LU must be between 0 and 1."},
    });
}

}  // namespace
}  // namespace korvel::test::num
