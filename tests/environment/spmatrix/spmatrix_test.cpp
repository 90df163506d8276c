// Permuted sparse copies: every entry lands where the index lists say,
// rows increase within each column, and bad lists are refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host.h"
#include "libkr.h"
#include "spmatrix.h"

namespace {

using korvel::host::Array;

// A random m-by-n sparse matrix (complex when asked) and its dense copy.
struct Pair {
    // Holds the same entries as the dense vectors below, which serve as the reference for what a
    // copy should contain.
    Array sparse;
    // Entry (i, j) of an m-row matrix is at i + j * m. The imaginary part stays all zero for a
    // real matrix.
    std::vector<double> re, im;  // column-major dense values
};

// Fills column by column with rows ascending, as the sparse form requires. A fixed seed gives the
// same matrix on every run.
Pair randomSparse(size_t m, size_t n, bool complex, unsigned seed) {
    std::mt19937 gen(seed);
    Pair p;
    p.re.assign(m * n, 0);
    p.im.assign(m * n, 0);
    // Room for m * n entries means the fill cannot overrun, however many are kept.
    krArray* s = krCreateSparse_730(m, n, m * n, complex ? krCOMPLEX : krREAL);
    size_t k = 0;
    for (size_t j = 0; j < n; ++j) {
        krGetJc(s)[j] = k;
        for (size_t i = 0; i < m; ++i) {
            if (gen() % 3 != 0) continue;
            krGetIr(s)[k] = i;
            // Values start at 1, so a stored entry is never mistaken for an absent one, which is 0
            // in the dense copy.
            p.re[i + j * m] = krGetPr(s)[k] = 1 + gen() % 50;
            if (complex) p.im[i + j * m] = krGetPi(s)[k] = 1 + gen() % 7;
            ++k;
        }
    }
    krGetJc(s)[n] = k;
    p.sparse.reset(s);
    return p;
}

TEST(SparseReference, PermutedAndSelectedCopies) {
    for (bool complex : {false, true}) {
        Pair a = randomSparse(6, 5, complex, complex ? 3 : 4);
        // Source rows 0, 1, 3 and 5 land in result rows 1, 3, 0 and 2, so copying entries in
        // source order would leave the rows unsorted.
        const size_t rows[] = {3, 0, 5, 1};  // a selection of rows, out of order
        const size_t cols[] = {4, 2, 0, 1, 3};
        Array r(krSparseReference(a.sparse.get(), rows, 4, cols, 5));
        ASSERT_EQ(krGetM(r.get()), 4u);
        ASSERT_EQ(krGetN(r.get()), 5u);
        EXPECT_EQ(krIsComplex(r.get()), complex);
        const size_t* jc = krGetJc(r.get());
        const size_t* ir = krGetIr(r.get());
        std::vector<double> got(4 * 5, 0), gotIm(4 * 5, 0);
        for (size_t j = 0; j < 5; ++j)
            for (size_t k = jc[j]; k < jc[j + 1]; ++k) {
                // The first entry of a column is exempt, since the one before it belongs to an
                // earlier column.
                EXPECT_TRUE(k == jc[j] || ir[k - 1] < ir[k]);
                got[ir[k] + j * 4] = krGetPr(r.get())[k];
                if (complex) gotIm[ir[k] + j * 4] = krGetPi(r.get())[k];
            }
        for (size_t j = 0; j < 5; ++j)
            for (size_t i = 0; i < 4; ++i) {
                // Result entry (0, 1) comes from row 3, column 2, at 3 + 2 * 6 = 15 in the dense
                // copy. Comparing every position catches missing and extra entries alike.
                EXPECT_EQ(got[i + j * 4], a.re[rows[i] + cols[j] * 6]);
                EXPECT_EQ(gotIm[i + j * 4], a.im[rows[i] + cols[j] * 6]);
            }
        // Rows only, then columns only, undo each other with the inverse lists.
        const size_t p[] = {2, 0, 1, 5, 4, 3};
        // For each i, p[pinv[i]] is i: pinv[0] is 1 and p[1] is 0. The list p is not its own
        // inverse, so applying it twice would not restore the rows.
        const size_t pinv[] = {1, 2, 0, 5, 4, 3};
        Array pa(krSparsePermuteRows(a.sparse.get(), p));
        Array back(krSparsePermuteRows(pa.get(), pinv));
        const size_t nnz = krGetJc(a.sparse.get())[5];
        EXPECT_EQ(std::vector<size_t>(krGetIr(back.get()), krGetIr(back.get()) + nnz),
                  std::vector<size_t>(krGetIr(a.sparse.get()), krGetIr(a.sparse.get()) + nnz));
        EXPECT_EQ(std::vector<double>(krGetPr(back.get()), krGetPr(back.get()) + nnz),
                  std::vector<double>(krGetPr(a.sparse.get()), krGetPr(a.sparse.get()) + nnz));
        const size_t q[] = {1, 0, 2, 3, 4};
        Array qa(krSparsePermuteColumns(a.sparse.get(), q));
        // Swapping the first two columns makes the first column's entry count that of source
        // column 1.
        EXPECT_EQ(krGetJc(qa.get())[1], krGetJc(a.sparse.get())[2] - krGetJc(a.sparse.get())[1]);
    }
}

TEST(SparseReference, RepeatedOrOutOfRangeIndicesAreRefused) {
    Pair a = randomSparse(3, 3, false, 1);
    const size_t repeated[] = {0, 0, 1};
    // Index 3 is one past the last row of a 3 by 3 matrix.
    const size_t outside[] = {0, 1, 3};
    for (const size_t* list : {repeated, outside}) {
        korvel::host::CallResult r = korvel::host::runCall(1, [&](krArray** plhs) {
            plhs[0] = krSparseReference(a.sparse.get(), list, 3, nullptr, 3);
        });
        // Stops here if nothing was raised, as there would be no error to read below.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->identifier, "KORVEL:spmatrix:badIndex");
    }
}

}  // namespace
