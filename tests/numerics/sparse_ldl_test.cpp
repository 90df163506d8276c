// Sparse ldl through the symmetric indefinite solver: L*D*L' = P'*S*A*S*P,
// the inertia against numpy's eigenvalues, the rank of singular input, the
// triangle the shape flag names, and both permutation forms.
#include <gtest/gtest.h>

#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

// max |P'*S*A*S*P - L*D*L'| relative to max(1, |A|).
double ldlResidual(const Matrix& A, const Matrix& L, const Matrix& D, const Matrix& P, const Matrix& S) {
    return relativeDifference(L * D * transpose(L), transpose(P) * S * A * S * P);
}

bool blockDiagonal(const Matrix& D) {
    for (std::size_t j = 0; j < D.cols; ++j)
        for (std::size_t i = 0; i < D.rows; ++i)
            if ((i > j + 1 || j > i + 1) && D(i, j) != cplx(0)) return false;
    return true;
}

// A = [H B'; B 0] with H tridiagonal positive definite: h positive and m
// negative eigenvalues.
Matrix saddlePoint(std::size_t h, std::size_t m, unsigned seed) {
    Matrix A(h + m, h + m);
    for (std::size_t i = 0; i < h; ++i) {
        A(i, i) = 4;
        if (i + 1 < h) A(i + 1, i) = A(i, i + 1) = -1;
    }
    const Matrix B = sprandom(m, h, 0.3, seed);
    for (std::size_t r = 0; r < m; ++r) {
        for (std::size_t c = 0; c < h; ++c) {
            const cplx v = B(r, c) + (c % m == r ? cplx(1) : cplx(0));
            A(h + r, c) = A(c, h + r) = v;
        }
    }
    return A;
}

TEST(SparseLdl, FactorsInertiaAndRank) {
    Matrix singular = sphermitian(9, 0.4, 21, false, 0.5);
    for (std::size_t j = 0; j < 9; ++j) singular(8, j) = singular(0, j) + singular(1, j);
    for (std::size_t i = 0; i < 9; ++i) singular(i, 8) = singular(8, i);
    singular(8, 8) = singular(0, 8) + singular(1, 8);
    struct Case {
        const char* name;
        Matrix A;
    };
    const std::vector<Case> cases = {
        {"indefinite", sphermitian(30, 0.15, 7)},
        {"saddle point", saddlePoint(16, 6, 8)},
        {"swap", real(2, 2, {0, 1, 1, 0})},
        {"singular", singular},
    };
    // Negative eigenvalues and rank of every case, from one oracle run.
    std::map<std::string, Matrix> inputs;
    std::string script = "out = np.array([";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "A" + std::to_string(i);
        inputs[name] = cases[i].A;
        script += "[np.sum(la.eigvalsh(" + name + ") < -1e-9), la.matrix_rank(" + name + ")],";
    }
    const Matrix expected = oracle(script + "])", inputs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Array a = sparse(c.A);
        CallResult r = call(kLdlSparse, 6, {a.get()});
        ASSERT_TRUE(r.ok()) << errorId(r);
        auto f = outputs(r);
        EXPECT_TRUE(isLower(f[0]) && hasUnitDiagonal(f[0]));
        EXPECT_TRUE(blockDiagonal(f[1]));
        EXPECT_TRUE(isPermutationMatrix(f[2]));
        EXPECT_LT(ldlResidual(c.A, f[0], f[1], f[2], f[3]), 1e-12);
        EXPECT_EQ(f[4](0, 0), expected(i, 0));
        EXPECT_EQ(f[5](0, 0), expected(i, 1));
        // Three results: no scaling, the same identity with S = I.
        CallResult three = call(kLdlSparse, 3, {a.get()});
        ASSERT_TRUE(three.ok());
        auto g = outputs(three);
        EXPECT_LT(ldlResidual(c.A, g[0], g[1], g[2], eye(c.A.rows)), 1e-12);
    }
}

TEST(SparseLdl, ShapeFlagNamesTheTriangleAndPermutationForms) {
    const Matrix A = sphermitian(14, 0.3, 31);
    Matrix upperOnly = A, lowerOnly = A;
    for (std::size_t j = 0; j < 14; ++j) {
        for (std::size_t i = j + 1; i < 14; ++i) {
            upperOnly(i, j) = 7;   // the lower triangle is not read with "upper"
            lowerOnly(j, i) = -5;  // nor the upper one by default
        }
    }
    Array up = text("upper"), vec = text("vector");
    Array a = sparse(A), u = sparse(upperOnly), l = sparse(lowerOnly);
    CallResult lower = call(kLdlSparse, 3, {l.get()});
    CallResult upper = call(kLdlSparse, 3, {u.get(), up.get()});
    CallResult vector = call(kLdlSparse, 3, {a.get(), scalar(0.01).get(), text("lower").get(), vec.get()});
    ASSERT_TRUE(lower.ok() && upper.ok() && vector.ok()) << errorId(lower) << errorId(upper) << errorId(vector);
    auto lo = outputs(lower), hi = outputs(upper), v = outputs(vector);
    EXPECT_TRUE(isUpper(hi[0]));
    EXPECT_TRUE(near(hi[0], transpose(lo[0]), 1e-14));
    EXPECT_LT(ldlResidual(A, lo[0], lo[1], lo[2], eye(14)), 1e-12);
    EXPECT_EQ(v[2].rows, 1u);
    EXPECT_TRUE(near(transpose(rowPermutation(v[2])), lo[2], 0));
}

TEST(SparseLdl, FactorArraysGrowWhenDelayedPivotsNeedMore) {
    // A saddle point with a tiny (1,1) block: its pivots are delayed or
    // paired, the factor outgrows the forecast and the arrays are grown.
    const std::size_t h = 30, m = 20;
    Matrix A(h + m, h + m);
    const Matrix B = sprandom(m, h, 0.3, 13);
    for (std::size_t i = 0; i < h; ++i) A(i, i) = 1e-3;
    for (std::size_t r = 0; r < m; ++r)
        for (std::size_t c = 0; c < h; ++c) A(h + r, c) = A(c, h + r) = B(r, c) + (c % m == r ? 1.0 : 0.0);
    Array a = sparse(A);
    Verbosity louder(2);
    TracedCall t = tracedCall(kLdlSparse, 3, {a.get()});
    ASSERT_TRUE(t.result.ok()) << errorId(t.result);
    const std::string marker = "  Number of passes to properly factor the matrix:  ";
    const auto at = t.printed.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stoi(t.printed.substr(at + marker.size())), 1);
    auto f = outputs(t.result);
    EXPECT_LT(ldlResidual(A, f[0], f[1], f[2], eye(h + m)), 1e-12);
}

}  // namespace
}  // namespace korvel::test::num
