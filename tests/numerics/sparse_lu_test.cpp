// Sparse lu: the UMFPACK forms (four and five results) by P*(R\A)*Q = L*U,
// and the library's own left-looking LU (one to three results, and det)
// against scipy on tie-free matrices and by its defining identities.
#include <gtest/gtest.h>

#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

struct LuShape {
    const char* name;
    std::size_t m, n;
    bool complex;
};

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
        EXPECT_LT(relativeDifference(f[2] * A * f[3], f[0] * f[1]), 1e-13);

        CallResult five = call(kLuSparse, 5, {a.get()});
        ASSERT_TRUE(five.ok()) << errorId(five);
        auto g = outputs(five);
        // R is diagonal; P*(R\A)*Q = L*U.
        Matrix scaled = A;
        for (std::size_t i = 0; i < s.m; ++i) {
            ASSERT_NE(g[4](i, i), cplx(0));
            for (std::size_t j = 0; j < s.n; ++j) scaled(i, j) /= g[4](i, i);
        }
        EXPECT_LT(relativeDifference(g[2] * scaled * g[3], g[0] * g[1]), 1e-13);
        EXPECT_NE(relativeDifference(g[4], eye(s.m)), 0.0);

        // The vector forms hold the same permutations, 1-based.
        Array vec = text("vector");
        CallResult v = call(kLuSparse, 4, {a.get(), vec.get()});
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(krGetM(v.output(2)), 1u);
        EXPECT_TRUE(near(rowPermutation(toMatrix(v.output(2))), f[2], 0));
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
    Array wide = toArray(real(1, 2, {0.5, 2.0}));
    Array negative = scalar(-0.1);
    Array nan = scalar(std::nan(""));
    Array int32 = scalar(0.5, krINT32_CLASS);
    Array single = toArray(real(1, 2, {0.5, 1.5}, krSINGLE_CLASS));
    const std::string range = "The pivot thresholds for LU must be between 0 and 1.";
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

}  // namespace
}  // namespace korvel::test::num
