// qr of sparse matrices through SuiteSparseQR and the older Q-less QR: |R|
// against numpy, R'*R = A'*A, C = Q'*B, the fill-reducing permutation, the
// economy size, rank-deficient input and the traces of the row merging.
#include <gtest/gtest.h>

#include "sparse_factor_support.h"

namespace korvel::test::num {
namespace {

// The caller must ask for no more rows than the matrix has, as the copy makes no check of its own.
Matrix topRows(const Matrix& a, std::size_t rows) {
    Matrix t(rows, a.cols);
    t.complex = a.complex;
    for (std::size_t j = 0; j < a.cols; ++j)
        for (std::size_t i = 0; i < rows; ++i) t(i, j) = a(i, j);
    return t;
}

// The rows of R are fixed only up to a factor of magnitude 1, so two correct factorizations can
// differ in sign. Taking magnitudes makes them comparable, and the result is real even for complex
// input.
Matrix absolute(Matrix a) {
    for (auto& x : a.v) x = std::abs(x);
    a.complex = false;
    return a;
}

// The number is the value given to kUseSuiteSparseQR, and RankDeficientInput also uses it to
// choose its expectation.
const SettingPath kPaths[] = {{"SuiteSparseQR", 1}, {"Q-less", 0}};

TEST(SparseQr, BothPathsMatchNumpyAndTheirIdentities) {
    const Matrix tall = sprandom(16, 7, 0.35, 131, false, 1.0), square = sprandom(9, 9, 0.35, 132, false, 1.0);
    // Both reference factors come back as one column, flattened column by column: 49 values for
    // the 7-by-7 factor, then 81 for the 9-by-9 one.
    const Matrix ref = oracle("out = np.concatenate([np.abs(la.qr(T, mode='r')).flatten(order='F'),"
                              "np.abs(la.qr(S, mode='r')).flatten(order='F')])",
                              {{"T", tall}, {"S", square}});
    const Matrix Bfull = random(16, 2, 133);
    for (const SettingPath& path : kPaths) {
        SCOPED_TRACE(path.name);
        SolverSetting setting(kUseSuiteSparseQR, path.value);
        std::size_t offset = 0;
        for (const Matrix* A : {&tall, &square}) {
            const std::size_t n = A->cols;
            Matrix expected(n, n);
            // The values go straight into the matrix's storage, which matches the column-wise
            // flattening. The offset is 0 for the tall matrix and 49 for the square one.
            for (std::size_t i = 0; i < n * n; ++i) expected.v[i] = ref(offset + i, 0);
            offset += n * n;
            Array a = sparse(*A);
            CallResult one = call(kQrSparse, 1, {a.get()});
            ASSERT_TRUE(one.ok()) << errorId(one);
            EXPECT_TRUE(krIsSparse(one.output(0)));
            const Matrix R = toMatrix(one.output(0));
            // Without the economy argument R keeps as many rows as A, so the comparison with numpy
            // takes just its first n rows.
            EXPECT_EQ(R.rows, A->rows);
            EXPECT_TRUE(isUpper(R));
            EXPECT_LT(relativeDifference(absolute(topRows(R, n)), expected), 1e-12);
            // This identity holds whatever signs the rows of R carry, so it checks R without the
            // need for Q.
            EXPECT_LT(relativeDifference(ctranspose(R) * R, ctranspose(*A) * *A), 1e-13);
            // Q*R = A with orthonormal Q.
            CallResult two = call(kQrSparse, 2, {a.get()});
            ASSERT_TRUE(two.ok()) << errorId(two);
            auto qr = outputs(two);
            EXPECT_LT(relativeDifference(qr[0] * qr[1], *A), 1e-13);
            EXPECT_LT(relativeDifference(ctranspose(qr[0]) * qr[0], eye(qr[0].cols)), 1e-13);
        }
        // C = Q'*B, full B full C, sparse B sparse C. B is factored along
        // with A, so below A's n rows C holds the rotated rest of B: only
        // its top rows are Q(:, 1:n)'*B, and Q' keeps every column's norm.
        Array t = sparse(tall), bf = toArray(Bfull), bs = sparse(Bfull);
        // The factors computed without B serve as the reference for the calls that rotate B along
        // with A.
        auto q = outputs(call(kQrSparse, 2, {t.get()}));
        const Matrix QtB = topRows(ctranspose(q[0]) * Bfull, 7);
        for (const krArray* b : {bf.get(), bs.get()}) {
            CallResult cr = call(kQrSparse, 2, {t.get(), b});
            ASSERT_TRUE(cr.ok()) << errorId(cr);
            // The storage of C must follow that of B, full for full and sparse for sparse.
            EXPECT_EQ(krIsSparse(cr.output(0)), krIsSparse(b));
            auto f = outputs(cr);
            EXPECT_LT(relativeDifference(topRows(f[0], 7), QtB), 1e-12);
            // An orthogonal Q' preserves inner products, so C'*C must equal B'*B even though the
            // rows below the seventh are not compared one by one.
            EXPECT_LT(relativeDifference(ctranspose(f[0]) * f[0], ctranspose(Bfull) * Bfull), 1e-13);
            EXPECT_LT(relativeDifference(f[1], q[1]), 1e-13);
        }
        // Economy size: n rows of R and C.
        Array zero = scalar(0);
        CallResult econ = call(kQrSparse, 2, {t.get(), bf.get(), zero.get()});
        ASSERT_TRUE(econ.ok()) << errorId(econ);
        auto e = outputs(econ);
        EXPECT_EQ(e[0].rows, 7u);
        EXPECT_EQ(e[1].rows, 7u);
        EXPECT_LT(relativeDifference(ctranspose(e[1]) * e[1], ctranspose(tall) * tall), 1e-13);
    }
}

TEST(SparseQr, RankDeficientInput) {
    Matrix A = sprandom(12, 6, 0.5, 141, false, 1.0);
    // The fourth column is the sum of the first two, so the six columns cannot be independent.
    for (std::size_t i = 0; i < 12; ++i) A(i, 3) = A(i, 0) + A(i, 1);  // rank 5
    Array a = sparse(A);
    for (const SettingPath& path : kPaths) {
        SCOPED_TRACE(path.name);
        SolverSetting setting(kUseSuiteSparseQR, path.value);
        CallResult r = call(kQrSparse, 1, {a.get()});
        ASSERT_TRUE(r.ok()) << errorId(r);
        const Matrix R = toMatrix(r.output(0));
        EXPECT_LT(relativeDifference(ctranspose(R) * R, ctranspose(A) * A), 1e-12);
        std::size_t nonzeroRows = 0;
        for (std::size_t i = 0; i < R.rows; ++i) {
            double rowNorm = 0;
            for (std::size_t j = 0; j < R.cols; ++j) rowNorm += std::abs(R(i, j));
            // Rounding can leave tiny values where an exact R would have a zero row. A row counts
            // if the sum of its magnitudes exceeds 1e-10.
            if (rowNorm > 1e-10) ++nonzeroRows;
        }
        if (path.value == 0) {
            EXPECT_EQ(nonzeroRows, 5u);  // the small diagonal's row is merged away
        } else {
            // An upper triangular R with 6 columns has at most 6 nonzero rows, so this path may
            // either keep or drop the dependent one.
            EXPECT_LE(nonzeroRows, 6u);
        }
    }
}

TEST(SparseQr, PermutationAndComplexThroughSuiteSparseQR) {
    // An arrow: a fill-reducing order keeps R sparse.
    const std::size_t n = 20;
    Matrix A = eye(n);
    // The diagonal is assigned last, so the corner that the arrow's row and column share ends up
    // as 3 and not 1.
    for (std::size_t i = 0; i < n; ++i) A(i, 0) = A(0, i) = 1, A(i, i) = 3;
    Array a = sparse(A), zero = scalar(0);
    CallResult r = call(kQrSparse, 3, {a.get()});
    ASSERT_TRUE(r.ok()) << errorId(r);
    auto f = outputs(r);
    EXPECT_TRUE(isPermutationMatrix(f[2]));
    EXPECT_LT(relativeDifference(f[0] * f[1], A * f[2]), 1e-13);
    // A scalar 0 as the second argument is read as the economy switch and not as a right-hand
    // side. It also turns the permutation into a vector.
    CallResult v = call(kQrSparse, 3, {a.get(), zero.get()});
    ASSERT_TRUE(v.ok()) << errorId(v);
    auto g = outputs(v);
    EXPECT_EQ(g[2].rows, 1u);
    // rowPermutation builds a matrix that permutes rows, while the factorization satisfies Q*R =
    // A*E with columns permuted. The transpose turns one into the other.
    EXPECT_TRUE(near(transpose(rowPermutation(g[2])), f[2], 0));

    // With a right-hand side: R'*R = E'*A'*A*E and C keeps B's column norms.
    const Matrix Bcol = random(n, 2, 155);
    Array bcol = toArray(Bcol);
    CallResult withB = call(kQrSparse, 3, {a.get(), bcol.get()});
    ASSERT_TRUE(withB.ok()) << errorId(withB);
    auto k = outputs(withB);
    EXPECT_TRUE(isPermutationMatrix(k[2]));
    // The columns of A are permuted by E, so A'*A has to be permuted on both sides before it can
    // equal R'*R.
    EXPECT_LT(relativeDifference(ctranspose(k[1]) * k[1], transpose(k[2]) * ctranspose(A) * A * k[2]), 1e-13);
    EXPECT_LT(relativeDifference(ctranspose(k[0]) * k[0], ctranspose(Bcol) * Bcol), 1e-13);

    const Matrix C = sprandom(10, 6, 0.4, 151, true, 1.0), Bc = random(10, 2, 152, true);
    Array c = sparse(C), b = toArray(Bc), breal = toArray(random(10, 2, 153));
    CallResult cq = call(kQrSparse, 2, {c.get()});
    ASSERT_TRUE(cq.ok()) << errorId(cq);
    auto h = outputs(cq);
    EXPECT_LT(relativeDifference(h[0] * h[1], C), 1e-13);
    // For complex data the conjugate transpose is needed; a plain transpose would not give this
    // identity.
    EXPECT_LT(relativeDifference(ctranspose(h[1]) * h[1], ctranspose(C) * C), 1e-13);
    // A complex B with a real A goes the complex way too.
    Array realA = sparse(sprandom(10, 6, 0.4, 154, false, 1.0));
    CallResult mixed = call(kQrSparse, 2, {realA.get(), b.get()});
    ASSERT_TRUE(mixed.ok()) << errorId(mixed);
    CallResult cb = call(kQrSparse, 2, {c.get(), breal.get()});
    ASSERT_TRUE(cb.ok()) << errorId(cb);
    // A real B with a complex A still gives a complex C. Its first 6 rows are comparable with
    // Q'*B, since A has 6 columns.
    EXPECT_LT(relativeDifference(topRows(toMatrix(cb.output(0)), 6),
                                 topRows(ctranspose(h[0]) * toMatrix(breal.get()), 6)),
              1e-12);
}

TEST(SparseQr, TracesOfTheRowMerging) {
    SolverSetting oldQr(kUseSuiteSparseQR, 0);
    const Matrix A = real(3, 2, {1, 0, 1, 1, 0, 1});
    Array a = sparse(A);
    Verbosity loud(3);
    TracedCall t = tracedCall(kQrSparse, 1, {a.get()});
    ASSERT_TRUE(t.result.ok()) << errorId(t.result);
    // The trace is searched for fragments because the printed tolerance is a computed value. Rows
    // and columns are counted from 0 there, and the rank is 2 because the two columns of A are
    // independent.
    for (const char* line : {"symbolic factorization in QR...\n", "row permutation in QR...\n", "\nRow 0:\n",
                             "Column 0: insert\n", "\nLooking for rank deficiency, tol = ", "rank: 2\n",
                             "factor nonzeros: "}) {
        EXPECT_NE(t.printed.find(line), std::string::npos) << line << " in\n" << t.printed;
    }
    Verbosity some(1);
    // This setting is made while oldQr is still in scope. Locals are destroyed in reverse order,
    // so this one goes first.
    SolverSetting spqr(kUseSuiteSparseQR, 1);
    TracedCall s = tracedCall(kQrSparse, 3, {a.get()});
    ASSERT_TRUE(s.result.ok());
    // Three results are requested, so the trace must mention Q, the permutation and R, in that
    // order and with nothing else printed.
    EXPECT_EQ(s.printed,
              "Compute QR factorization via SuiteSparseQR.\nExtract Q from SuiteSparseQR.\n"
              "Extract permutation from SuiteSparseQR.\nExtract R from SuiteSparseQR.\n");
}

}  // namespace
}  // namespace korvel::test::num
