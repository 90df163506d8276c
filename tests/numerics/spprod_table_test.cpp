// Products and powers with sparse operands through the builtin table: mtimes,
// every transposed-product code and mpower against numpy on the same dense
// data, with the class, sparsity and realness the handlers give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "factor_test_support.h"
#include "numeric_test_support.h"

namespace korvel::test::num {
namespace {

// A random matrix with about half its entries zero, so that its sparse form
// has empty places and stored entries alike.
Matrix halfZero(std::size_t m, std::size_t n, unsigned seed, bool complex) {
    Matrix a = random(m, n, seed, complex);
    // As 7 leaves 1 when divided by 3, this clears every third entry in storage order. With seed 1
    // those are entries 2, 5, 8 and so on, so the pattern is fixed by the seed and shifts with it.
    for (std::size_t i = 0; i < a.v.size(); ++i)
        if ((i * 7 + seed) % 3 == 0) a.v[i] = 0;
    return a;
}

Matrix realPart(Matrix a) {
    // The parameter is a copy, so the caller's matrix keeps its imaginary parts. The flag is
    // cleared as well, making the result a real matrix and not a complex one with zero imaginary
    // parts.
    for (auto& x : a.v) x = x.real();
    a.complex = false;
    return a;
}

// Rows [from, from + rows) of a stacked oracle result.
Matrix block(const Matrix& all, std::size_t from, std::size_t rows) {
    // The complex flag of the stacked matrix is not carried over, so callers set it from the
    // values of their own block.
    Matrix b(rows, all.cols);
    for (std::size_t j = 0; j < all.cols; ++j)
        for (std::size_t i = 0; i < rows; ++i) b(i, j) = all(from + i, j);
    return b;
}

bool anyImaginary(const Matrix& a) {
    // The comparison is exact, because the result is used to predict whether the handler returns a
    // complex array.
    for (const cplx& x : a.v)
        if (x.imag() != 0) return true;
    return false;
}

// Which operands are passed sparse.
struct Sparsity {
    bool a, b;
};
// The pair of two full operands is left out, so every case has at least one sparse operand.
const Sparsity kSparsity[] = {{true, false}, {false, true}, {true, true}};

Array asOperand(const Matrix& m, bool sparseForm) { return sparseForm ? sparse(m) : toArray(m); }

void expectProduct(const CallResult& r, const Sparsity& s, const Matrix& expected, const std::string& what) {
    // A failure here leaves only this function, and the caller's loop goes on with the next case.
    ASSERT_TRUE(r.ok()) << errorId(r) << " " << what;
    const krArray* c = r.output(0);
    EXPECT_EQ(krGetClassID(c), krDOUBLE_CLASS) << what;
    // The product is sparse only when both operands are; one full operand makes it full.
    EXPECT_EQ(krIsSparse(c), s.a && s.b) << what;
    EXPECT_EQ(krIsComplex(c), anyImaginary(expected)) << what;
    Matrix got = toMatrix(c);
    // Complexity was checked just above, so the flag is aligned here before the values are
    // compared within 1e-13.
    got.complex = expected.complex;
    EXPECT_TRUE(near(got, expected, 1e-13)) << what;
}

TEST(SparseProductsThroughTheTable, MtimesMatchesNumpy) {
    const Matrix a = halfZero(5, 4, 1, true), b = halfZero(4, 6, 2, true);
    // Every pairing of real and complex operands, stacked.
    const Matrix all = oracle("ar, br = a.real, b.real\n"
                              "out = np.vstack([ar @ br, ar @ b, a @ br, a @ b])\n",
                              {{"a", a}, {"b", b}});
    // Bit 1 of cx makes a complex and bit 0 makes b complex, which matches the stacking order of
    // the oracle. For cx = 2 the block starts at row 10 and holds a @ br.
    for (int cx = 0; cx < 4; ++cx) {
        const Matrix ac = (cx & 2) ? a : realPart(a), bc = (cx & 1) ? b : realPart(b);
        Matrix expected = block(all, static_cast<std::size_t>(cx) * 5, 5);
        expected.complex = anyImaginary(expected);
        for (const Sparsity& s : kSparsity) {
            Array A = asOperand(ac, s.a), B = asOperand(bc, s.b);
            expectProduct(call(kMtimes, 1, {A.get(), B.get()}), s, expected,
                          "complexity " + std::to_string(cx) + " sparse " + std::to_string(s.a) + std::to_string(s.b));
        }
    }
    // An imaginary part that cancels is dropped: [i 0]·[i; 1] = -1.
    const Matrix row = cplxm(1, 2, {cplx(0, 1), 0}), col = cplxm(2, 1, {cplx(0, 1), 1});
    for (const Sparsity& s : kSparsity) {
        Array A = asOperand(row, s.a), B = asOperand(col, s.b);
        expectProduct(call(kMtimes, 1, {A.get(), B.get()}), s, real(1, 1, {-1}), "cancelling");
    }
}

TEST(SparseProductsThroughTheTable, EveryTransposeCodeMatchesNumpy) {
    // Both operands are square, so every combination of transposes conforms and every block has 5
    // rows.
    const Matrix a = halfZero(5, 5, 3, true), b = halfZero(5, 5, 4, true);
    const Matrix all = oracle("ops = [lambda x: x, lambda x: x.T, lambda x: x.conj().T]\n"
                              "codes = [(0, 1), (0, 2), (1, 0), (1, 1), (1, 2), (2, 0), (2, 1), (2, 2)]\n"
                              "blocks = []\n"
                              "for aa in (a.real, a):\n"
                              "  for bb in (b.real, b):\n"
                              "    for ca, cb in codes:\n"
                              "      blocks.append(ops[ca](aa) @ ops[cb](bb))\n"
                              "out = np.vstack(blocks)\n",
                              {{"a", a}, {"b", b}});
    for (int cx = 0; cx < 4; ++cx) {
        const Matrix ac = (cx & 2) ? a : realPart(a), bc = (cx & 1) ? b : realPart(b);
        // The code equals 3·ca + cb, with 0 for plain, 1 for transposed and 2 for conjugate
        // transposed. Code 5 is therefore (1, 2), and the untransposed pair, code 0, is not in the
        // list.
        for (int code = 1; code <= 8; ++code) {
            // Eight blocks belong to each cx, and codes start at 1. For cx = 2 and code 5 the
            // block starts at row (16 + 4)·5 = 100.
            Matrix expected = block(all, (static_cast<std::size_t>(cx) * 8 + code - 1) * 5, 5);
            expected.complex = anyImaginary(expected);
            for (const Sparsity& s : kSparsity) {
                Array A = asOperand(ac, s.a), B = asOperand(bc, s.b);
                // The temporary scalar lives until the end of this full expression, so its pointer
                // is still valid during the call.
                expectProduct(call(kMtimesTransposed, 1, {A.get(), B.get(), scalar(code).get()}), s, expected,
                              "code " + std::to_string(code) + " complexity " + std::to_string(cx) + " sparse " +
                                  std::to_string(s.a) + std::to_string(s.b));
            }
        }
    }
}

TEST(SparseProductsThroughTheTable, MpowerOfASparseMatrixMatchesNumpy) {
    const Matrix a = halfZero(4, 4, 5, true);
    const Matrix all = oracle("out = np.vstack([la.matrix_power(x, p) for x in (a.real, a) for p in range(1, 7)])\n",
                              {{"a", a}});
    // The real matrix comes first, as in the oracle's outer loop, so cx can serve as the index of
    // its group of six powers.
    for (bool cx : {false, true}) {
        Array A = sparse(cx ? a : realPart(a));
        for (int p = 1; p <= 6; ++p) {
            // For the complex matrix and p = 3 the block starts at row (6 + 2)·4 = 32.
            Matrix expected = block(all, (static_cast<std::size_t>(cx) * 6 + p - 1) * 4, 4);
            expected.complex = anyImaginary(expected);
            // There is only one matrix operand, and marking both flags true makes expectProduct
            // demand a sparse result, even for power 1.
            expectProduct(call(kMpower, 1, {A.get(), scalar(p).get()}), {true, true}, expected,
                          "power " + std::to_string(p) + " complex " + std::to_string(cx));
        }
    }
}

}  // namespace
}  // namespace korvel::test::num
