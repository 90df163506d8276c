// Symbolic analysis through sparsfun ("symanalyze", "colanalyze",
// "symetree", "coletree"): counts, parent, height, postorder and pattern
// against the nonzero pattern of a dense Cholesky factor computed by numpy,
// the structures the shapes in the edge cases fix, and the trace.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sparse_test_support.h"

namespace korvel::test::num {
namespace {

// A random symmetric pattern with a dominant diagonal (so it is positive
// definite), about `density` of the off-diagonal entries set.
Matrix randomSpd(std::size_t n, double density, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Matrix a = zeros(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j + 1; i < n; ++i)
            if (u(gen) < density) a(i, j) = a(j, i) = u(gen) - 0.5;
    for (std::size_t j = 0; j < n; ++j) a(j, j) = static_cast<double>(n);
    return a;
}

struct Analysis {
    std::vector<double> counts, parent, post;
    double height = 0;
    Matrix pattern;  // the factor's transpose: upper triangular, all ones
};

Analysis analyze(const char* keyword, const Matrix& a) {
    Array A = sparse(a);
    Array k = text(keyword);
    CallResult r = call(kSparsfun, 5, {k.get(), A.get()});
    if (!r.ok()) throw std::runtime_error(std::string(keyword) + " raised " + errorId(r));
    Analysis out;
    out.counts = rowValues(r.output(0));
    out.height = krGetScalar(r.output(1));
    out.parent = rowValues(r.output(2));
    out.post = rowValues(r.output(3));
    EXPECT_TRUE(krIsSparse(r.output(4)));
    out.pattern = toMatrix(r.output(4));
    return out;
}

// The defining properties of the elimination tree and the postorder,
// checked against the factor pattern L (lower, from numpy).
void expectTreeOf(const Matrix& L, const Analysis& an) {
    const std::size_t n = L.rows;
    std::vector<double> counts(n), parent(n, 0);
    std::vector<std::size_t> depth(n, 1);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i)
            if (L(i, j) != 0.0) {
                ++counts[j];
                if (i > j && parent[j] == 0) parent[j] = static_cast<double>(i + 1);
            }
    EXPECT_EQ(an.counts, counts);
    EXPECT_EQ(an.parent, parent);
    // Height: nodes on the longest leaf-to-root path.
    std::size_t height = n == 0 ? 0 : 1;
    for (std::size_t j = n; j-- > 0;) {
        if (parent[j] != 0) depth[j] = depth[static_cast<std::size_t>(parent[j]) - 1] + 1;
        height = std::max(height, depth[j]);
    }
    EXPECT_EQ(an.height, static_cast<double>(height));
    // Postorder: a permutation with every node after its children.
    std::vector<std::size_t> position(n, n);
    for (std::size_t k = 0; k < an.post.size(); ++k) position[static_cast<std::size_t>(an.post[k]) - 1] = k;
    for (std::size_t j = 0; j < n; ++j) {
        ASSERT_LT(position[j], n);
        if (parent[j] != 0) {
            EXPECT_LT(position[j], position[static_cast<std::size_t>(parent[j]) - 1]);
        }
    }
    // The pattern output is L' with every entry 1.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(an.pattern(j, i), L(i, j) != 0.0 ? cplx(1) : cplx(0)) << i << "," << j;
}

// The analysis (and the tree keyword) of a against the pattern of numpy's
// Cholesky factor of the named product.
void expectMatchesNumpy(const char* analysis, const char* tree, const Matrix& a, const std::string& product) {
    const Matrix L = oracle("out = (np.abs(la.cholesky(" + product + ")) > 0).astype(float)", {{"A", a}});
    const Analysis an = analyze(analysis, a);
    expectTreeOf(L, an);
    CallResult r = sparsfunCall(tree, a);
    ASSERT_TRUE(r.ok()) << errorId(r);
    EXPECT_EQ(rowValues(r.output(0)), an.parent);
}

TEST(SparseSymbolic, SymmetricAnalysisMatchesTheDenseCholeskyPattern) {
    // Two random patterns side by side on the diagonal: the tree is a forest.
    const Matrix first = randomSpd(25, 0.12, 1), second = randomSpd(30, 0.08, 2);
    Matrix a = zeros(55, 55);
    for (std::size_t j = 0; j < 25; ++j)
        for (std::size_t i = 0; i < 25; ++i) a(i, j) = first(i, j);
    for (std::size_t j = 0; j < 30; ++j)
        for (std::size_t i = 0; i < 30; ++i) a(25 + i, 25 + j) = second(i, j);
    expectMatchesNumpy("symanalyze", "symetree", a, "A");
}

TEST(SparseSymbolic, ColumnAnalysisMatchesTheFactorOfTheNormalMatrix) {
    std::mt19937 gen(4);
    Matrix a = zeros(30, 14);
    for (std::size_t j = 0; j < 14; ++j) {
        a(j, j) = 2;  // full column rank
        for (int e = 0; e < 2; ++e) a(gen() % 30, j) = 1.0 + gen() % 5;
    }
    for (std::size_t j = 0; j < 14; ++j) a(29, j) = 0;  // an empty row contributes nothing
    expectMatchesNumpy("colanalyze", "coletree", a, "A.T @ A");
}

TEST(SparseSymbolic, ShapesWithKnownTrees) {
    const std::size_t n = 6;
    Matrix diagonal = eye(n);
    Matrix tridiagonal = eye(n);
    Matrix lower = zeros(n, n);
    for (std::size_t j = 0; j < n; ++j) {
        if (j + 1 < n) tridiagonal(j + 1, j) = tridiagonal(j, j + 1) = 1;
        for (std::size_t i = 0; i <= j; ++i) lower(i, j) = 1;  // read as its upper triangle
    }
    const Analysis d = analyze("symanalyze", diagonal);
    EXPECT_EQ(d.counts, std::vector<double>(n, 1));
    EXPECT_EQ(d.height, 1);
    EXPECT_EQ(d.parent, std::vector<double>(n, 0));
    EXPECT_EQ(d.post, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    const Analysis t = analyze("symanalyze", tridiagonal);
    EXPECT_EQ(t.counts, (std::vector<double>{2, 2, 2, 2, 2, 1}));
    EXPECT_EQ(t.parent, (std::vector<double>{2, 3, 4, 5, 6, 0}));
    EXPECT_EQ(t.height, static_cast<double>(n));
    const Analysis l = analyze("symanalyze", lower);
    EXPECT_EQ(l.counts, (std::vector<double>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(krGetNumNonZeroEl(sparse(l.pattern).get()), n * (n + 1) / 2);

    // The trace of a tridiagonal analysis.
    Array k = text("spumoni");
    Array one = scalar(1);
    ASSERT_TRUE(call(kSparsfun, 1, {k.get(), one.get()}).ok());
    ::testing::internal::CaptureStdout();
    analyze("symanalyze", tridiagonal);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    Array zero = scalar(0);
    ASSERT_TRUE(call(kSparsfun, 1, {k.get(), zero.get()}).ok());
    EXPECT_EQ(printed,
              "predicted nonzeros:    11\npredicted flops:       21\npredicted height:      6\n"
              "predicted front size:  2\n");
}

TEST(SparseSymbolic, EmptyMatricesGiveEmptyOutputs) {
    for (const char* keyword : {"symanalyze", "colanalyze", "symetree"}) {
        Array A = sparse(zeros(0, 0));
        Array k = text(keyword);
        CallResult r = call(kSparsfun, 5, {k.get(), A.get()});
        ASSERT_TRUE(r.ok()) << keyword << errorId(r);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(krGetNumberOfElements(r.output(i)), 0u);
    }
    // Symmetric trees need a square matrix.
    Array A = sparse(real(2, 3, {1, 0, 1, 0, 1, 1}));
    Array k = text("symetree");
    EXPECT_EQ(errorId(call(kSparsfun, 1, {k.get(), A.get()})), numbered(6));
}

}  // namespace
}  // namespace korvel::test::num
