// ilu: ILU(0) reproduces A on its pattern, the modified forms keep the
// column or row sums, Crout ILU at droptol 0 is the LU without pivoting,
// ilutp at droptol 0 is the left-looking LU; every refusal.
#include <gtest/gtest.h>

#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

// Checks ilu through the identities its factors must satisfy and through the errors it raises.
// Each test builds a setup structure, passes it to function kIlu with a sparse matrix, and turns
// the results into dense matrices for comparison. One result packs both factors as L + U - I, two
// give L and U, and a third adds the permutation. The complete LU from kLuSparse serves as the
// reference where nothing is dropped.
constexpr std::size_t kIlu = 25;

// Text fields come first, then the numeric ones, each in the order given. Values of the wrong
// class for a field, such as a numeric type, are built with optionOf in the refusal test instead.
Array setup(const std::vector<std::pair<std::string, std::string>>& texts,
            const std::vector<std::pair<std::string, double>>& numbers = {}) {
    std::vector<std::pair<std::string, Array>> fields;
    for (const auto& [name, value] : texts) fields.emplace_back(name, text(value));
    for (const auto& [name, value] : numbers) fields.emplace_back(name, scalar(value));
    return structOf(std::move(fields));
}

// Looks only at positions where A is nonzero, because ILU(0) discards fill and L*U may differ from
// A elsewhere. A matrix without nonzeros gives 0.
double patternResidual(const Matrix& LU, const Matrix& A) {
    double err = 0;
    for (std::size_t j = 0; j < A.cols; ++j)
        for (std::size_t i = 0; i < A.rows; ++i)
            if (A(i, j) != cplx(0)) err = std::max(err, std::abs(LU(i, j) - A(i, j)));
    return err;
}


TEST(SparseIlu, NoFillReproducesAOnItsPatternAndModifiedFormsKeepSums) {
    for (bool complex : {false, true}) {
        SCOPED_TRACE(complex ? "complex" : "real");
        // The bool adds 0 or 1 to the seed, so the real and complex runs use seeds 201 and 202.
        const Matrix A = sprandom(18, 18, 0.2, 201 + complex, complex, 4.0);
        Array a = sparse(A);
        Array nofill = setup({{"type", "nofill"}});
        CallResult r = call(kIlu, 3, {a.get(), nofill.get()});
        ASSERT_TRUE(r.ok()) << errorId(r);
        auto f = outputs(r);
        EXPECT_TRUE(isLower(f[0]) && hasUnitDiagonal(f[0]) && isUpper(f[1]));
        // Tolerance 0 demands the exact identity: nofill exchanges no rows.
        EXPECT_TRUE(near(f[2], eye(18), 0));
        EXPECT_LT(patternResidual(f[0] * f[1], A), 1e-13);
        CallResult one = call(kIlu, 1, {a.get(), nofill.get()});
        ASSERT_TRUE(one.ok());
        // L's unit diagonal is not stored in the packed form, so the identity is taken off once.
        Matrix Y = f[0] + f[1] - eye(18);
        Y.complex = complex;
        EXPECT_TRUE(near(toMatrix(one.output(0)), Y, 1e-15));

        Matrix ones(18, 1);
        for (auto& x : ones.v) x = 1;
        // The differing letter case is deliberate: the option value has to be accepted in either
        // case.
        for (const char* mode : {"col", "ROW"}) {
            SCOPED_TRACE(mode);
            Array modified = setup({{"type", "nofill"}, {"milu", mode}});
            CallResult m = call(kIlu, 2, {a.get(), modified.get()});
            ASSERT_TRUE(m.ok()) << errorId(m);
            auto g = outputs(m);
            const Matrix LU = g[0] * g[1];
            if (std::string(mode) == "col") {
                // Multiplying by a row of ones from the left adds up each column, so the dropped
                // fill must have been compensated column by column. The other branch multiplies
                // from the right and so compares row sums.
                EXPECT_LT(relativeDifference(transpose(ones) * LU, transpose(ones) * A), 1e-13);
            } else {
                EXPECT_LT(relativeDifference(LU * ones, A * ones), 1e-13);
            }
        }
    }
}

TEST(SparseIlu, CroutAndIlutpAtZeroToleranceAreCompleteFactorizations) {
    const Matrix A = sprandom(16, 16, 0.25, 211, false, 3.0);
    Array a = sparse(A), zero = scalar(0);
    CallResult lu = call(kLuSparse, 3, {a.get(), zero.get()});  // thresh 0: no row exchange
    ASSERT_TRUE(lu.ok());
    auto ref = outputs(lu);
    // Crout ILU does not pivot, so its factors can be compared with this LU only if the reference
    // exchanged no rows either.
    ASSERT_TRUE(near(ref[2], eye(16), 0));
    Array crout = setup({{"type", "crout"}}, {{"droptol", 0}});
    CallResult c = call(kIlu, 3, {a.get(), crout.get()});
    ASSERT_TRUE(c.ok()) << errorId(c);
    auto f = outputs(c);
    EXPECT_LT(relativeDifference(f[0], ref[0]), 1e-13);
    EXPECT_LT(relativeDifference(f[1], ref[1]), 1e-13);
    EXPECT_TRUE(near(f[2], eye(16), 0));
    CallResult one = call(kIlu, 1, {a.get(), crout.get()});
    ASSERT_TRUE(one.ok());
    EXPECT_LT(relativeDifference(toMatrix(one.output(0)), f[0] + f[1] - eye(16)), 1e-15);
    // A coarse tolerance drops entries.
    Array coarse = setup({{"type", "crout"}}, {{"droptol", 0.2}});
    CallResult cc = call(kIlu, 2, {a.get(), coarse.get()});
    ASSERT_TRUE(cc.ok()) << errorId(cc);
    // Compares the stored entries of L and U together with those of the complete Crout factors
    // above.
    EXPECT_LT(krGetNumNonZeroEl(cc.output(0)) + krGetNumNonZeroEl(cc.output(1)),
              krGetNumNonZeroEl(c.output(0)) + krGetNumNonZeroEl(c.output(1)));

    // ilutp (the default type) at droptol 0 is the left-looking LU.
    Array ilutp = setup({}, {{"droptol", 0}});
    CallResult t = call(kIlu, 3, {a.get(), ilutp.get()});
    CallResult full = call(kLuSparse, 3, {a.get()});
    ASSERT_TRUE(t.ok() && full.ok()) << errorId(t);
    for (int i = 0; i < 3; ++i) EXPECT_LT(relativeDifference(toMatrix(t.output(i)), toMatrix(full.output(i))), 1e-13);
    // milu "off" given explicitly changes nothing.
    Array off = setup({{"milu", "Off"}}, {{"droptol", 0.1}});
    Array plain = setup({}, {{"droptol", 0.1}});
    CallResult o = call(kIlu, 2, {a.get(), off.get()}), p = call(kIlu, 2, {a.get(), plain.get()});
    ASSERT_TRUE(o.ok() && p.ok()) << errorId(o) << errorId(p);
    // Tolerance 0: the explicit "Off" must give exactly the same L as leaving the field out.
    EXPECT_TRUE(near(toMatrix(o.output(0)), toMatrix(p.output(0)), 0));
    // milu row runs on A' and turns the factors back: L*U ~ P*A.
    Array row = setup({{"milu", "row"}}, {{"droptol", 1e-12}});
    CallResult rr = call(kIlu, 3, {a.get(), row.get()});
    ASSERT_TRUE(rr.ok()) << errorId(rr);
    auto g = outputs(rr);
    EXPECT_TRUE(isLower(g[0]) && hasUnitDiagonal(g[0]) && isUpper(g[1]));
    // Because the work is done on A', the permutation acts on the columns of A here, and the
    // identity checked is L*U = A*P'. The bound is looser than elsewhere since a droptol of 1e-12
    // may still drop tiny entries.
    EXPECT_LT(relativeDifference(g[0] * g[1], A * transpose(g[2])), 1e-10);
}

TEST(SparseIlu, ZeroDiagonalsAndZeroPivots) {
    Array nofill = setup({{"type", "nofill"}}), crout = setup({{"type", "crout"}});
    // The middle diagonal entry is the zero one. It is refused under its own identifier, apart
    // from a pivot that only becomes zero during elimination.
    Array missing = sparse(real(3, 3, {1, 1, 0, 1, 0, 1, 0, 1, 1}));
    CallResult m = call(kIlu, 2, {missing.get(), nofill.get()});
    EXPECT_EQ(errorId(m), "KORVEL:ilu:ZeroInDiag");
    ASSERT_TRUE(m.error);
    EXPECT_EQ(m.error->message, "Your input matrix has a zero in the diagonal.");
    // [1 1; 1 1]: the second pivot cancels to 0.
    Array cancel = sparse(real(2, 2, {1, 1, 1, 1}));
    const std::string pivot =
        "There is a pivot equal to zero.  Consider decreasing the drop tolerance or\nconsider using the 'udiag' option.";
    for (const krArray* s : {nofill.get(), crout.get()}) {
        CallResult z = call(kIlu, 2, {cancel.get(), s});
        EXPECT_EQ(errorId(z), "KORVEL:ilu:ZeroPivot");
        // EXPECT_EQ does not stop the test, so the error is tested before it is dereferenced.
        if (z.error) {
            EXPECT_EQ(z.error->message, pivot);
        }
    }
    // ilutp with dropping: a column left without a diagonal entry.
    Array gap = sparse(real(3, 3, {4, 1, 1, 1, 4, 0.3, 0, 0, 0}));
    Array ilutp = setup({}, {{"droptol", 0.5}});
    EXPECT_EQ(errorId(call(kIlu, 2, {gap.get(), ilutp.get()})), "KORVEL:ilu:ZeroPivot");
    // The same matrix and tolerance as the refused call: udiag alone turns the zero pivot from an
    // error into a success.
    Array replaced = setup({}, {{"droptol", 0.5}, {"udiag", 1}});
    EXPECT_TRUE(call(kIlu, 2, {gap.get(), replaced.get()}).ok());
}

TEST(SparseIlu, RefusedCalls) {
    // The table below holds raw pointers, so every array in it needs a named owner that lives
    // until expectErrors returns.
    Array s = sparse(eye(3)), full = toArray(eye(3)), rect = sparse(random(2, 3, 1)), nofill = setup({{"type", "nofill"}});
    // Sparse but logical, so it passes the sparsity check and reaches the one for class double.
    Array logicalS(krCreateSparseLogicalMatrix_730(2, 2, 1)), number = scalar(1);
    // For type, a number and an unknown word share one identifier. For milu they have separate
    // identifiers but the same message.
    Array typeNumber = optionOf("type", scalar(1)), typeWord = setup({{"type", "ilu0"}});
    Array miluNumber = optionOf("milu", scalar(1)), miluWord = setup({{"milu", "both"}});
    Array dropText = setup({{"type", "crout"}, {"droptol", "x"}}), dropNeg = setup({{"type", "crout"}}, {{"droptol", -1}});
    // NaN compares false with everything, so a check written merely as droptol < 0 would let it
    // through; it must be refused like a negative value.
    Array dropNaN = setup({{"type", "crout"}}, {{"droptol", std::nan("")}});
    const std::string typeText = "The type field must be 'nofill', 'crout' or, 'ilutp'.";
    const std::string miluText = "The modified option for incomplete LU must be 'row', 'col' or 'off'.";
    expectErrors(kIlu, {
        {4, {s.get(), nofill.get()}, numbered(3)},
        {1, {s.get(), nofill.get(), nofill.get()}, numbered(1)},
        {1, {s.get()}, numbered(2)},
        {1, {full.get(), nofill.get()}, "KORVEL:ilu:FirstArgNotSparse", "Use ilu(sparse(A),setup)."},
        {1, {logicalS.get(), nofill.get()}, "KORVEL:ilu:FirstArgNotDouble", "First argument must be double."},
        {1, {s.get(), number.get()}, "KORVEL:ilu:SecondArgNotStruct", "Second argument must be the setup structure."},
        {1, {rect.get(), nofill.get()}, numbered(6)},
        {1, {s.get(), typeNumber.get()}, "KORVEL:ilu:StructTypeNotString", typeText},
        {1, {s.get(), typeWord.get()}, "KORVEL:ilu:StructTypeNotString", typeText},
        {1, {s.get(), miluNumber.get()}, "KORVEL:ilu:StructMiluNotChar", miluText},
        {1, {s.get(), miluWord.get()}, "KORVEL:ilu:StructMiluOutOfRange", miluText},
        {1, {s.get(), dropText.get()}, "KORVEL:ilu:StructDropTolNonNumeric",
         "The drop tolerance for ILU must be numeric data."},
        {1, {s.get(), dropNeg.get()}, "KORVEL:ilu:StructDropTolNeg", "The drop tolerance for ILU must be non-negative."},
        {1, {s.get(), dropNaN.get()}, "KORVEL:ilu:StructDropTolNeg", "The drop tolerance for ILU must be non-negative."},
    });
}

}  // namespace
}  // namespace korvel::test::num
