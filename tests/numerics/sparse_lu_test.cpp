// Sparse lu: the UMFPACK forms (four and five results) by P*(R\A)*Q = L*U,
// and the library's own left-looking LU (one to three results, and det)
// against scipy on tie-free matrices and by its defining identities.
#include <gtest/gtest.h>

#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

// Checks sparse LU on matrices of several shapes, where the number of results selects the
// algorithm: four or five go to UMFPACK, one to three to the library's own left-looking LU, on
// which the determinant tests also bear. Results are converted to dense matrices and multiplied
// back together, so most checks rest on the identity that a form must satisfy. For real matrices
// the own LU is also compared with scipy's factors, fetched in one oracle run. Further tests cover
// singular and empty input and the pivot thresholds that must be refused.
struct LuShape {
    const char* name;
    std::size_t m, n;
    bool complex;
};

// Both the UMFPACK test and the own-LU test walk this table. Tall and wide shapes are needed
// because the factors meet in min(m, n): 14 by 9 gives L 14 by 9 and U 9 by 9, while 6 by 10 gives
// L 6 by 6 and U 6 by 10.
const std::vector<LuShape> kShapes = {
    {"square", 12, 12, false}, {"square complex", 10, 10, true}, {"tall", 14, 9, false},
    {"wide complex", 7, 11, true}, {"wide", 6, 10, false},
};

TEST(SparseLuUmfpack, FourAndFiveResultsSatisfyTheirIdentities) {
    for (const auto& s : kShapes) {
        SCOPED_TRACE(s.name);
        const Matrix A = sprandom(s.m, s.n, 0.3, 11 + unsigned(s.m), s.complex, 2.0);
        Array a = sparse(A);
        CallResult four = call(kLuSparse, 4, {a.get()});
        ASSERT_TRUE(four.ok()) << errorId(four);
        auto f = outputs(four);
        const std::size_t k = std::min(s.m, s.n);
        EXPECT_EQ(f[0].rows, s.m);
        EXPECT_EQ(f[0].cols, k);
        EXPECT_EQ(f[1].rows, k);
        EXPECT_EQ(f[1].cols, s.n);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(krIsSparse(four.output(i)));
        EXPECT_TRUE(isLower(f[0]) && hasUnitDiagonal(f[0]));
        EXPECT_TRUE(isUpper(f[1]));
        EXPECT_TRUE(isPermutationMatrix(f[2]) && isPermutationMatrix(f[3]));
        // Four results include no scaling matrix, so the identity is P*A*Q = L*U with A as it
        // stands.
        EXPECT_LT(relativeDifference(f[2] * A * f[3], f[0] * f[1]), 1e-13);

        CallResult five = call(kLuSparse, 5, {a.get()});
        ASSERT_TRUE(five.ok()) << errorId(five);
        auto g = outputs(five);
        // R is diagonal; P*(R\A)*Q = L*U.
        Matrix scaled = A;
        for (std::size_t i = 0; i < s.m; ++i) {
            // Fatal, because the next line divides by this entry.
            ASSERT_NE(g[4](i, i), cplx(0));
            for (std::size_t j = 0; j < s.n; ++j) scaled(i, j) /= g[4](i, i);
        }
        EXPECT_LT(relativeDifference(g[2] * scaled * g[3], g[0] * g[1]), 1e-13);
        // Guards the check above against being trivial: if R were the identity, it would only
        // repeat the four-result one.
        EXPECT_NE(relativeDifference(g[4], eye(s.m)), 0.0);

        // The vector forms hold the same permutations, 1-based.
        Array vec = text("vector");
        CallResult v = call(kLuSparse, 4, {a.get(), vec.get()});
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(krGetM(v.output(2)), 1u);
        EXPECT_TRUE(near(rowPermutation(toMatrix(v.output(2))), f[2], 0));
        // The row vector p becomes P directly, but q selects columns, A*Q = A(:, q), so the matrix
        // built from it by rows has to be transposed to give Q.
        EXPECT_TRUE(near(transpose(rowPermutation(toMatrix(v.output(3)))), f[3], 0));
    }
}

TEST(SparseLuUmfpack, SingularThresholdsAndEmpty) {
    // A zero column: singular, factored without error.
    Matrix A = sprandom(6, 6, 0.5, 3, false, 3.0);
    for (std::size_t i = 0; i < 6; ++i) A(i, 2) = 0;
    Array a = sparse(A);
    CallResult r = call(kLuSparse, 4, {a.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    auto f = outputs(r);
    EXPECT_LT(relativeDifference(f[2] * A * f[3], f[0] * f[1]), 1e-13);
    bool zeroDiagonal = false;
    // L has a unit diagonal, so a singular product must show up as a zero on U's diagonal. The
    // whole diagonal is scanned because Q may move the zero column anywhere.
    for (std::size_t i = 0; i < 6; ++i) zeroDiagonal |= f[1](i, i) == cplx(0);
    EXPECT_TRUE(zeroDiagonal);

    // Pivot tolerances: one or two values in [0, 1] are taken.
    const Matrix B = sprandom(8, 8, 0.4, 5, false, 1.0);
    Array b = sparse(B), one = scalar(0.5), two = toArray(real(1, 2, {0.3, 0.2}));
    for (const krArray* t : {one.get(), two.get()}) {
        CallResult ok = call(kLuSparse, 4, {b.get(), t});
        ASSERT_TRUE(ok.ok()) << errorId(ok);
        auto g = outputs(ok);
        EXPECT_LT(relativeDifference(g[2] * B * g[3], g[0] * g[1]), 1e-13);
    }

    // With 0 rows and 3 columns min(m, n) is 0: L has no columns, U is 0 by 3, and the column
    // permutation still has order 3.
    Array e(krCreateSparse_730(0, 3, 1, krREAL));
    CallResult empty = call(kLuSparse, 5, {e.get()});
    ASSERT_TRUE(empty.ok()) << errorId(empty);
    EXPECT_EQ(krGetN(empty.output(0)), 0u);
    EXPECT_EQ(krGetM(empty.output(1)), 0u);
    EXPECT_EQ(krGetN(empty.output(1)), 3u);
    EXPECT_EQ(krGetN(empty.output(3)), 3u);
}

TEST(SparseLuUmfpack, BadThresholdsAreRefused) {
    Array s = sparse(eye(3));
    Array none(krCreateDoubleMatrix_730(0, 0, krREAL));
    // The first value is valid and only the second is out of range, so this row fails if just the
    // first threshold is checked. The single-class pair below does the same with 1.5.
    Array wide = toArray(real(1, 2, {0.5, 2.0}));
    Array negative = scalar(-0.1);
    Array nan = scalar(std::nan(""));
    // The class is what gets refused here: 0.5 stored as an integer would be 0 or 1, both within
    // the range.
    Array int32 = scalar(0.5, krINT32_CLASS);
    Array single = toArray(real(1, 2, {0.5, 1.5}, krSINGLE_CLASS));
    const std::string range = "The pivot thresholds for LU must be between 0 and 1.";
    // Each row gives the number of results to ask for, the arguments, and the identifier and
    // message expected. The negative value goes in with five results, the others with four.
    expectErrors(kLuSparse, {
        {4, {s.get(), none.get()}, "KORVEL:splu:pivotThreshSize",
         "The pivot threshold vector for LU must be nonempty and have at most two elements"},
        {4, {s.get(), int32.get()}, "KORVEL:splu:pivotThreshType",
         "The pivot threshold vector may only be of class single or double"},
        {4, {s.get(), wide.get()}, "KORVEL:splu:pivotThreshOutOfRange", range},
        {5, {s.get(), negative.get()}, "KORVEL:splu:pivotThreshOutOfRange", range},
        {4, {s.get(), nan.get()}, "KORVEL:splu:pivotThreshOutOfRange", range},
        {4, {s.get(), single.get()}, "KORVEL:splu:pivotThreshOutOfRange", range},
    });
}

// Dense test matrices with a fixed pattern of zeros (so that the sparse LU
// sees structure) and no ties among the pivot candidates.
Matrix tieFree(std::size_t m, std::size_t n, unsigned seed, bool complex) {
    Matrix a = sprandom(m, n, 0.45, seed, complex, 1.5);
    return a;
}

TEST(SparseLuOwn, ThreeResultsMatchScipyAndEveryFormItsIdentity) {
    // scipy's L and P of every real shape from one run, each flattened:
    // scipy has A = P*L*U, ours P*A = L*U. (Complex pivoting in LAPACK
    // compares |re| + |im|, not the modulus, so complex shapes are checked
    // by their identities.)
    std::vector<Matrix> matrices;
    std::map<std::string, Matrix> inputs;
    std::string script = "out = np.concatenate([";
    for (std::size_t i = 0; i < kShapes.size(); ++i) {
        // Complex matrices are stored too, although the oracle skips them, so that the index into
        // matrices stays the same as the one into kShapes.
        matrices.push_back(tieFree(kShapes[i].m, kShapes[i].n, 71 + unsigned(kShapes[i].n), kShapes[i].complex));
        if (kShapes[i].complex) continue;
        const std::string name = "A" + std::to_string(i);
        inputs[name] = matrices.back();
        // sla.lu returns (P, L, U), and the slice [1::-1] picks L and then P. Set side by side
        // they are flattened column by column, so each real shape contributes m*k values of L
        // followed by m*m values of P.
        script += "np.hstack(sla.lu(" + name + ")[1::-1]).flatten(order='F'),";
    }
    const Matrix ref = oracle(script + "])", inputs);
    // Runs on across the shapes and advances only for real ones, so the values must be read in
    // exactly the order the script wrote them. The 12 by 12 case takes 144 + 144 = 288 values, and
    // the next real shape starts at 288.
    std::size_t offset = 0;
    for (std::size_t shape = 0; shape < kShapes.size(); ++shape) {
        const LuShape& s = kShapes[shape];
        SCOPED_TRACE(s.name);
        const Matrix& A = matrices[shape];
        const std::size_t k = std::min(s.m, s.n);
        Matrix L(s.m, k), P(s.m, s.m);
        if (!s.complex) {
            for (std::size_t j = 0; j < k; ++j)
                for (std::size_t i = 0; i < s.m; ++i) L(i, j) = ref(offset++, 0);
            for (std::size_t j = 0; j < s.m; ++j)
                for (std::size_t i = 0; i < s.m; ++i) P(i, j) = ref(offset++, 0);
        }
        Array a = sparse(A);
        CallResult three = call(kLuSparse, 3, {a.get()});
        ASSERT_TRUE(three.ok()) << errorId(three);
        auto f = outputs(three);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(krIsSparse(three.output(i)));
        if (!s.complex) {
            EXPECT_LT(relativeDifference(f[0], L), 1e-12);
            // scipy's P stands on the other side of the equation, so ours is its transpose.
            // Tolerance 0 requires the same pivot row at every step.
            EXPECT_TRUE(near(f[2], transpose(P), 0));
        }
        EXPECT_TRUE(isLower(f[0]) && hasUnitDiagonal(f[0]) && isUpper(f[1]));
        EXPECT_LT(relativeDifference(f[2] * A, f[0] * f[1]), 1e-13);

        // Vector form: A(p, :) = L*U.
        Array vec = text("vector");
        CallResult v = call(kLuSparse, 3, {a.get(), vec.get()});
        ASSERT_TRUE(v.ok());
        EXPECT_TRUE(near(rowPermutation(toMatrix(v.output(2))), f[2], 0));
        // Two results: L carries the row exchanges, A = L*U.
        CallResult two = call(kLuSparse, 2, {a.get()});
        ASSERT_TRUE(two.ok());
        auto g = outputs(two);
        EXPECT_LT(relativeDifference(A, g[0] * g[1]), 1e-13);
        // The two-result L is the three-result L with its rows put back in A's order, so it is
        // generally not lower triangular.
        EXPECT_TRUE(near(g[0], transpose(f[2]) * f[0], 1e-15));
        // One result: L + U - I in pivot order.
        CallResult one = call(kLuSparse, 1, {a.get()});
        ASSERT_TRUE(one.ok());
        Matrix expectedY(s.m, s.n);
        expectedY.complex = s.complex;
        // U fills the rows above k and L the part strictly below the diagonal in the columns
        // before k. In the 14 by 9 case row 10 lies beyond U and comes from L alone; in the 6 by
        // 10 case column 8 lies beyond L and comes from U alone.
        for (std::size_t j = 0; j < s.n; ++j)
            for (std::size_t i = 0; i < s.m; ++i)
                expectedY(i, j) = (i < k ? f[1](i, j) : cplx(0)) + (j < k && i > j ? f[0](i, j) : cplx(0));
        EXPECT_TRUE(near(toMatrix(one.output(0)), expectedY, 1e-15));
    }
}

TEST(SparseLuOwn, DeterminantThresholdZeroColumnAndEmpty) {
    const Matrix A = tieFree(10, 10, 81, false), C = tieFree(8, 8, 82, true);
    // One oracle run returns both determinants; the real one comes back in the same matrix as the
    // complex one.
    const Matrix dets = oracle("out = np.array([la.det(A), la.det(C)])", {{"A", A}, {"C", C}});
    Array a = sparse(A), c = sparse(C);
    for (auto [arr, want] : {std::pair{a.get(), dets(0, 0)}, std::pair{c.get(), dets(1, 0)}}) {
        CallResult d = call(kDetSparse, 1, {arr});
        ASSERT_TRUE(d.ok()) << errorId(d);
        // The bound is relative to the expected determinant, whose size depends on the product of
        // all the pivots.
        EXPECT_LT(std::abs(toMatrix(d.output(0))(0, 0) - want), 1e-12 * std::abs(want));
    }
    // thresh 0 keeps every diagonal pivot: no row exchange.
    Array zero = scalar(0);
    CallResult keep = call(kLuSparse, 3, {a.get(), zero.get()});
    ASSERT_TRUE(keep.ok()) << errorId(keep);
    EXPECT_TRUE(near(toMatrix(keep.output(2)), eye(10), 0));
    auto kf = outputs(keep);
    EXPECT_LT(relativeDifference(A, kf[0] * kf[1]), 1e-12);
    // A zero column: determinant 0, U without that diagonal entry.
    Matrix Z = A;
    for (std::size_t i = 0; i < 10; ++i) Z(i, 4) = 0;
    Array z = sparse(Z);
    CallResult dz = call(kDetSparse, 1, {z.get()});
    ASSERT_TRUE(dz.ok());
    EXPECT_EQ(toMatrix(dz.output(0))(0, 0), cplx(0));
    CallResult fz = call(kLuSparse, 3, {z.get()});
    ASSERT_TRUE(fz.ok());
    auto zf = outputs(fz);
    // This LU exchanges rows only, so the zero column stays in place and the position is known,
    // unlike in the UMFPACK test with its column permutation.
    EXPECT_EQ(zf[1](4, 4), cplx(0));
    EXPECT_LT(relativeDifference(zf[2] * Z, zf[0] * zf[1]), 1e-13);
    // Empty: factors of the right sizes, determinant 1.
    Array e(krCreateSparse_730(0, 0, 1, krREAL)), w(krCreateSparse_730(0, 3, 1, krREAL));
    CallResult de = call(kDetSparse, 1, {e.get()});
    ASSERT_TRUE(de.ok());
    // The determinant of a 0 by 0 matrix is the empty product, 1.
    EXPECT_EQ(toMatrix(de.output(0))(0, 0), cplx(1));
    CallResult fe = call(kLuSparse, 3, {w.get()});
    ASSERT_TRUE(fe.ok()) << errorId(fe);
    EXPECT_EQ(krGetN(fe.output(1)), 3u);
    EXPECT_EQ(krGetM(fe.output(2)), 0u);
}

TEST(SparseLuOwn, LargerMatrixWithFillAndPruning) {
    // A banded matrix with random extra entries: fill, pivoting and the
    // pruned reach all take part.
    const std::size_t n = 120;
    Matrix A = sprandom(n, n, 0.02, 91, false, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // This term runs from 0 to 0.6 and is 0 at every seventh row, while the band three rows
        // below adds 1. Apart from the random entries the diagonal is thus the smaller candidate,
        // which forces row exchanges.
        A(i, i) += 0.1 * double(i % 7);
        if (i + 3 < n) A(i + 3, i) += 1.0;
        if (i + 1 < n) A(i, i + 1) += -2.0;
    }
    Array a = sparse(A);
    CallResult r = call(kLuSparse, 3, {a.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    auto f = outputs(r);
    EXPECT_TRUE(isLower(f[0]) && hasUnitDiagonal(f[0]) && isUpper(f[1]) && isPermutationMatrix(f[2]));
    EXPECT_LT(relativeDifference(f[2] * A, f[0] * f[1]), 1e-12);
}

TEST(SparseLuOwn, BadThresholdsAreRefused) {
    Array s = sparse(eye(3));
    // Both values of the pair are in range and a pair is accepted with four results, so with three
    // it is the count alone that is refused.
    Array pair = toArray(real(1, 2, {0.5, 0.5})), big = scalar(1.5), word = text("matrix");
    const std::string range = "The pivot thresholds for LU must be between 0 and 1.";
    // The last row adds the "matrix" word, which must not keep the threshold from being checked.
    expectErrors(kLuSparse, {
        {3, {s.get(), pair.get()}, "KORVEL:splu:nonScalarPivotThresh",
         "For the three output syntax of LU, the pivot threshold should be a scalar."},
        {2, {s.get(), big.get()}, "KORVEL:splu:pivotThreshOutOfRange", range},
        {1, {s.get(), big.get(), word.get()}, "KORVEL:splu:pivotThreshOutOfRange", range},
    });
}

}  // namespace
}  // namespace korvel::test::num
