// The exact traces the sparse factorizations print under the verbosity
// spumoni, and their silence without it.
#include <gtest/gtest.h>

#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

// Runs the sparse factorizations on small matrices through tracedCall, which hands back both the
// call's result and the text it printed, and compares that text with literal strings. A Verbosity
// object raises the print level while it is in scope: level 1 gives short progress lines, level 2
// adds the reports of UMFPACK and MA57. The number of results asked for helps to pick the
// algorithm and so the text, which is why one matrix is factored several times. The UMFPACK and
// MA57 tests also let that scope end and then expect an empty trace.
TEST(SparseFactorTraces, OwnLuAndZeroFillLu) {
    Array a = sparse(eye(3)), zero = text("0");
    Verbosity loud(1);
    // The factors start with A's capacity (3); L's third column needs 4.
    TracedCall lu = tracedCall(kLuSparse, 3, {a.get()});
    ASSERT_TRUE(lu.result.ok()) << errorId(lu.result);
    EXPECT_EQ(lu.printed,
              "pivot threshold: 1\nsprealloc in lu(L): 3 2 3 7\nPruned nzs: 3\nL nonzeros: 3\nU nonzeros: 3\n");
    Array opts = optionsOf({{"droptol", 0.5}, {"udiag", 1}, {"thresh", 0.25}});
    TracedCall inc = tracedCall(kLuinc, 2, {a.get(), opts.get()});
    ASSERT_TRUE(inc.result.ok()) << errorId(inc.result);
    const std::string options =
        "drop tolerance: 0.5\nreplace zero diagonals of U: yes\nmodified incomplete LU: no\npivot threshold: 0.25\n";
    // Only the leading option lines are compared, so text after them may change freely. milu is
    // not among the options given, and its line reads "no".
    EXPECT_EQ(inc.printed.substr(0, options.size()), options);
    TracedCall fill = tracedCall(kLuinc, 3, {a.get(), zero.get()});
    ASSERT_TRUE(fill.result.ok());
    EXPECT_EQ(fill.printed, "L(0) nzs    : 3\nU(0) nzs    : 3\n");
    TracedCall fill2 = tracedCall(kLuinc, 2, {a.get(), zero.get()});
    EXPECT_EQ(fill2.printed, "L(0) nzs    : 3\nU(0) nzs    : 3\n");
    // With one result there is a single count instead of one per factor: 3 for the identity, not 3
    // + 3.
    TracedCall fill1 = tracedCall(kLuinc, 1, {a.get(), zero.get()});
    EXPECT_EQ(fill1.printed, "ILU(0) nzs  : 3\n");
}

TEST(SparseFactorTraces, IncompleteCholesky) {
    Array a = sparse(eye(3)), tol = scalar(0.5), zero = text("0");
    Verbosity loud(1);
    TracedCall t = tracedCall(8, 1, {a.get(), tol.get()});
    ASSERT_TRUE(t.result.ok()) << errorId(t.result);
    // The LU header inside the Cholesky one shows that, with a drop tolerance, an incomplete LU
    // runs nested in the incomplete Cholesky. What is printed between head and tail is not
    // compared.
    const std::string head =
        "-----Begin incomplete Cholesky factorization-----\ndrop tolerance: 0.5\nreplace zero diagonals of R: no\n"
        "modified incomplete Cholesky: no\n-----Begin incomplete LU factorization-----------\ndrop tolerance: 0.5\n";
    const std::string tail =
        "U nonzeros: 3\n-----End incomplete LU factorization-------------\nR nonzeros   : 3\n"
        "-----End incomplete Cholesky factorization-------\n";
    EXPECT_EQ(t.printed.substr(0, head.size()), head);
    // Must stay fatal: with a shorter trace the unsigned subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(t.printed.size(), tail.size());
    EXPECT_EQ(t.printed.substr(t.printed.size() - tail.size()), tail);
    TracedCall ic = tracedCall(8, 1, {a.get(), zero.get()});
    EXPECT_EQ(ic.printed, "R(0) nzs      : 3\n");
    // Symmetric but indefinite: after the first column the second pivot is 1 - 2*2 = -3, which has
    // no real square root. The count of 3 covers the upper triangle of the 2 by 2 matrix.
    Array lost = sparse(real(2, 2, {1, 2, 2, 1}));
    TracedCall stop = tracedCall(8, 2, {lost.get(), zero.get()});
    EXPECT_EQ(stop.printed, "R(0) nzs      : 3\n(Zero pivot in column 2)\n");
}

TEST(SparseFactorTraces, UmfpackLu) {
    Array a = sparse(eye(3)), vec = text("vector");
    {
        // The inner block bounds the lifetime of the print level, so that the call after both
        // blocks runs without one.
        Verbosity loud(1);
        TracedCall t = tracedCall(kLuSparse, 4, {a.get()});
        ASSERT_TRUE(t.result.ok()) << errorId(t.result);
        EXPECT_EQ(t.printed,
                  "UMFPACK's symbolic LU factorization\nUMFPACK's numeric LU factorization, without row scaling\n"
                  "Extract L' and U from UMFPACK Numeric object\nTranspose L' to get lower triangular factor L\n"
                  "Convert UMFPACK reordering vectors p and q into KORVEL sparse matrices.\n");
        TracedCall v = tracedCall(kLuSparse, 5, {a.get(), vec.get()});
        ASSERT_TRUE(v.result.ok());
        EXPECT_NE(v.printed.find("into KORVEL dense vectors.\n"), std::string::npos);
    }
    {
        // Level 2 adds UMFPACK's own control and statistics reports.
        Verbosity louder(2);
        TracedCall t = tracedCall(kLuSparse, 4, {a.get()});
        ASSERT_TRUE(t.result.ok());
        // rfind with start position 0 can match only at index 0, so this is a "starts with" test.
        EXPECT_EQ(t.printed.rfind("Unsymmetric MultiFrontal PACKage with Control parameters", 0), 0u);
        const auto stats = t.printed.find("UMFPACK Statistics:\n");
        ASSERT_NE(stats, std::string::npos);
        // The heading itself is 20 characters long, so more than 80 characters of statistics have
        // to follow it. The figures are not compared.
        EXPECT_GT(t.printed.size(), stats + 100);
    }
    TracedCall quiet = tracedCall(kLuSparse, 5, {a.get()});
    EXPECT_EQ(quiet.printed, "");
}

TEST(SparseFactorTraces, SparseLdl) {
    const Matrix A = real(3, 3, {2, 1, 0, 1, -3, 1, 0, 1, 4});
    // The entries above the diagonal are handed over as out of range
    // (return code 1 of the analysis: a warning).
    Array a = sparse(A);
    {
        Verbosity loud(1);
        TracedCall t = tracedCall(kLdlSparse, 3, {a.get()});
        ASSERT_TRUE(t.result.ok()) << errorId(t.result);
        EXPECT_EQ(t.printed,
                  "MA57 Symbolic Analysis Phase.\nMA57 Numeric Factorization Phase.\nExtract Factors from MA57.\n");
    }
    {
        Verbosity louder(2);
        // Four results bring in the scaling, hence the MC64 line in the controls; the three-result
        // call further down must report that the matrix is not scaled.
        TracedCall t = tracedCall(kLdlSparse, 4, {a.get()});
        ASSERT_TRUE(t.result.ok());
        const std::string& p = t.printed;
        const std::string controls =
            "MA57 Control Parameters\n    Ordering used:    AMD ordering using MC47.\n"
            "    Block Size for Level 3 BLAS:                    16\n"
            "    Merge assembly tree nodes if number of eliminations\n"
            "    is less than:                                   16\n"
            "    Matrix is scaled using symmetrized version of HSL code MC64.\n"
            "    Maximum iterative refinement steps:             10\n"
            "    Pivot Threshold:                                1.000000e-02\n"
            "    Zero Pivot Tolerance:                           1.000000e-20\n";
        EXPECT_EQ(p.substr(0, controls.size()), controls);
        // The inertia and rank can be checked by hand: det A = 2*(-3*4 - 1*1) - 1*(1*4) = -30, so
        // the rank is 3 and the number of negative eigenvalues is odd. The trace, 2 - 3 + 4 = 3,
        // is positive, which rules out three of them and leaves one.
        for (const char* line : {"MA57 Symbolic Analysis Phase.\n", "    Forecast maximum frontal size:                  ",
                                 "    *** Return code from MA57AD:  1\n", "    Number of negative eigenvalues:                 1\n",
                                 "    Rank of factorization of the matrix:            3\n",
                                 "    *** Return code from MA57BD:  0\n",
                                 "  Number of passes to properly factor the matrix:  1\n"}) {
            EXPECT_NE(p.find(line), std::string::npos) << line;
        }
        TracedCall three = tracedCall(kLdlSparse, 3, {a.get()});
        EXPECT_NE(three.printed.find("    Matrix is NOT scaled.\n"), std::string::npos);
    }
    TracedCall quiet = tracedCall(kLdlSparse, 6, {a.get()});
    EXPECT_EQ(quiet.printed, "");
}

}  // namespace
}  // namespace korvel::test::num
