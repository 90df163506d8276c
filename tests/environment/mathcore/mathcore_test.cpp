// The numeric stand-ins: transposes, identity and diag of the math core, the
// scalar math library, and the rook-pivoting routines.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "host.h"
#include "libkr.h"
#include "mathcore.h"
#include "mathutil.h"
#include "rookfastbp.h"

namespace {

using korvel::host::Array;

// Values are given in column-major order, and re must not hold more than m*n of them, because the
// copy trusts the vector's length. An empty im makes the array real; a non-empty one, even all
// zeros, makes it complex.
Array matrix(std::size_t m, std::size_t n, std::vector<double> re, std::vector<double> im = {}) {
    krArray* a = krCreateDoubleMatrix_730(m, n, im.empty() ? krREAL : krCOMPLEX);
    std::copy(re.begin(), re.end(), krGetPr(a));
    if (!im.empty()) std::copy(im.begin(), im.end(), krGetPi(a));
    return Array(a);
}

std::vector<double> values(const double* p, std::size_t n) { return std::vector<double>(p, p + n); }

TEST(MathcoreTranspose, FullArraysPlainAndConjugate) {
    // [1+4i 2; 3 5-1i] column-major
    Array a = matrix(2, 2, {1, 3, 2, 5}, {4, 0, 0, -1});
    // Transposing swaps only the two off-diagonal elements, so the real data 1, 3, 2, 5 becomes 1,
    // 2, 3, 5. The imaginary parts sit on the diagonal and keep their places, which lets the
    // conjugate case below differ from this one in sign alone.
    Array t(mathcoreTranspose(a.get(), TranspFcnPlain));
    EXPECT_EQ(values(krGetPr(t.get()), 4), (std::vector<double>{1, 2, 3, 5}));
    EXPECT_EQ(values(krGetPi(t.get()), 4), (std::vector<double>{4, 0, 0, -1}));
    Array c(mathcoreTranspose(a.get(), TranspFcnConjugate));
    EXPECT_EQ(values(krGetPi(c.get()), 4), (std::vector<double>{-4, 0, 0, 1}));
    Array r = matrix(2, 3, {1, 2, 3, 4, 5, 6});
    // Conjugating a real array has to act as a plain transpose. The non-square shape also catches
    // swapped dimensions: the rows 1 3 5 and 2 4 6 become the columns of a 3-by-2 result.
    Array rt(mathcoreTranspose(r.get(), TranspFcnConjugate));
    EXPECT_EQ(krGetM(rt.get()), 3u);
    EXPECT_EQ(krGetN(rt.get()), 2u);
    EXPECT_EQ(values(krGetPr(rt.get()), 6), (std::vector<double>{1, 3, 5, 2, 4, 6}));
    // Other element sizes: a char row becomes a column.
    Array s(krCreateString("ab"));
    Array st(mathcoreTranspose(s.get(), TranspFcnPlain));
    EXPECT_EQ(krGetM(st.get()), 2u);
    EXPECT_EQ(krGetChars(st.get())[1], u'b');
}

TEST(MathcoreTranspose, ContainersAreRefused) {
    Array cell(krCreateCellMatrix_730(1, 2));
    // The call runs inside runCall so that the error it raises comes back in the result. The
    // ASSERT below must stop the test on success, since r.error is dereferenced right after it.
    korvel::host::CallResult r = korvel::host::runCall(1, [&](krArray** plhs) {
        plhs[0] = mathcoreTranspose(cell.get(), TranspFcnPlain);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->identifier, "KORVEL:transpose:inputType");
}

TEST(MathcoreTranspose, SparseArrays) {
    // [0 2; 3 0; 0 4i] as 3-by-2 sparse
    krArray* s = krCreateSparse_730(3, 2, 3, krCOMPLEX);
    size_t* ir = krGetIr(s);
    size_t* jc = krGetJc(s);
    double* pr = krGetPr(s);
    double* pi = krGetPi(s);
    // Column j owns the entries from jc[j] up to but not including jc[j + 1]: entry 0 belongs to
    // column 0, entries 1 and 2 to column 1.
    jc[0] = 0; jc[1] = 1; jc[2] = 3;
    ir[0] = 1; pr[0] = 3; pi[0] = 0;
    ir[1] = 0; pr[1] = 2; pi[1] = 0;
    ir[2] = 2; pr[2] = 0; pi[2] = 4;
    Array a(s);
    Array t(mathcoreTranspose(a.get(), TranspFcnConjugate));
    ASSERT_TRUE(krIsSparse(t.get()));
    EXPECT_EQ(krGetM(t.get()), 2u);
    EXPECT_EQ(krGetN(t.get()), 3u);
    const size_t* tjc = krGetJc(t.get());
    // The conjugate transpose is [0 3 0; 2 0 -4i], with one entry per column, so the column
    // pointers rise by one and the row indices are 1, 0, 1.
    EXPECT_EQ(std::vector<size_t>(tjc, tjc + 4), (std::vector<size_t>{0, 1, 2, 3}));
    const size_t* tir = krGetIr(t.get());
    EXPECT_EQ(std::vector<size_t>(tir, tir + 3), (std::vector<size_t>{1, 0, 1}));
    // The last entry has a zero real part but must stay stored, because its imaginary part is
    // nonzero.
    EXPECT_EQ(values(krGetPr(t.get()), 3), (std::vector<double>{2, 3, 0}));
    EXPECT_EQ(values(krGetPi(t.get()), 3), (std::vector<double>{0, 0, -4}));
}

TEST(MathcoreEye, IdentityOfAClass) {
    Array e(mathcoreEyeClass(2, 3, krSINGLE_CLASS));
    ASSERT_EQ(krGetClassID(e.get()), krSINGLE_CLASS);
    const float* d = static_cast<const float*>(krGetData(e.get()));
    // In column-major order the diagonal element (k, k) lies at offset k * (m + 1). With two rows
    // the ones fall at offsets 0 and 3, and the third column stays zero.
    EXPECT_EQ(std::vector<float>(d, d + 6), (std::vector<float>{1, 0, 0, 1, 0, 0}));
    Array i(mathcoreEyeClass(2, 2, krINT16_CLASS));
    const int16_t* id = static_cast<const int16_t*>(krGetData(i.get()));
    EXPECT_EQ(std::vector<int16_t>(id, id + 4), (std::vector<int16_t>{1, 0, 0, 1}));
}

TEST(MathcoreDiag, VectorToMatrixAndBack) {
    Array v = matrix(1, 2, {5, 7}, {1, 0});
    krArray* out[1] = {nullptr};
    krArray* in[1] = {v.get()};
    mathcoreDiagFcn(1, out, 1, in);
    // Wrap the result before the next call, which writes its own result into the same out slot.
    Array d(out[0]);
    EXPECT_EQ(values(krGetPr(d.get()), 4), (std::vector<double>{5, 0, 0, 7}));
    EXPECT_EQ(values(krGetPi(d.get()), 4), (std::vector<double>{1, 0, 0, 0}));
    Array m = matrix(2, 3, {1, 2, 3, 4, 5, 6});
    in[0] = m.get();
    mathcoreDiagFcn(1, out, 1, in);
    Array col(out[0]);
    EXPECT_EQ(krGetN(col.get()), 1u);
    // A matrix input yields its main diagonal as a column of min(2, 3) = 2 elements: (0,0) is 1
    // and (1,1), at offset 3, is 4.
    EXPECT_EQ(values(krGetPr(col.get()), 2), (std::vector<double>{1, 4}));
}

TEST(Mathutil, ComplexDivision) {
    // One division (ar + ai*i) / (br + bi*i) with its expected quotient q.
    struct Case {
        double ar, ai, br, bi;
        std::complex<double> q;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The first row is (1+2i)(3-4i)/25 = (11+2i)/25. The next two have a purely real and a purely
    // imaginary divisor. In the fourth, squaring 1e300 would overflow and turn the quotient into
    // zero. The last needs a finite number over infinity to give zero, not NaN.
    const Case cases[] = {
        {1, 2, 3, 4, {0.44, 0.08}},
        {1, 1, 2, 0, {0.5, 0.5}},
        {1, 1, 0, 2, {0.5, -0.5}},
        {4, 0, 1e300, 1e300, {2e-300, -2e-300}},  // no overflow in the scaling
        {1, 0, inf, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        double re = 0, im = 0;
        mu::ComplexScalarRdivide(&re, &im, c.ar, c.ai, c.br, c.bi);
        // The tolerance is relative to the size of the quotient. The tiny absolute term takes over
        // for quotients near 1e-300, where the relative part would be a coarse subnormal, and for
        // an expected zero, where it would vanish.
        EXPECT_NEAR(re, c.q.real(), 1e-15 * std::abs(c.q) + 1e-310);
        EXPECT_NEAR(im, c.q.imag(), 1e-15 * std::abs(c.q) + 1e-310);
    }
    double re = 0;
    mu::ComplexScalarRdivide(&re, nullptr, 6, 0, 3, 0);  // the imaginary part may be left out
    EXPECT_EQ(re, 2);
}

TEST(Mathutil, IntegerPowerModAndFdlibm) {
    EXPECT_EQ(mu::DoubleScalarIntPower(2, 10), 1024);
    EXPECT_EQ(mu::DoubleScalarIntPower(2, -2), 0.25);
    EXPECT_EQ(mu::DoubleScalarIntPower(-3, 3), -27);
    EXPECT_EQ(mu::DoubleScalarIntPower(5, 0), 1);
    EXPECT_EQ(mu::DoubleScalarMod(7, 2), 1);
    // The result takes the sign of the divisor: -7 - floor(-3.5) * 2 = 1, where C's fmod would
    // give -1. A zero divisor returns the dividend, as the next line checks.
    EXPECT_EQ(mu::DoubleScalarMod(-7, 2), 1);
    EXPECT_EQ(mu::DoubleScalarMod(5, 0), 5);
    EXPECT_EQ(muFdlibm_ceil(1.2), 2);
    EXPECT_EQ(muFdlibm_floor(-1.2), -2);
    EXPECT_EQ(muFdlibm_hypot(3, 4), 5);
    EXPECT_EQ(muFdlibm_pow(2, 0.5), std::sqrt(2.0));
}

// A symmetric indefinite system: factor, estimate, solve, invert.
TEST(Rookfastbp, FactorSolveAndInvertAnIndefiniteSystem) {
    const int n = 3, one = 1;
    const double a0[9] = {0, 1, 2, 1, 0, 3, 2, 3, 0};  // zero diagonal forces 2-by-2 pivots
    double a[9];
    std::copy(a0, a0 + 9, a);
    int ipiv[3], info = -1, lwork = -1;
    double query = 0;
    // With lwork at -1 this call only asks for the workspace size, which comes back in query; the
    // factorization itself is the second call.
    rookdsytrf("L", &n, a, &n, ipiv, &query, &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    // The buffer is shared with the condition estimate below, which needs 2 * n elements whatever
    // size the factorization asked for.
    std::vector<double> work(std::max(lwork, 2 * n));
    rookdsytrf("L", &n, a, &n, ipiv, work.data(), &lwork, &info);
    ASSERT_EQ(info, 0);
    // anorm is the 1-norm of the original matrix, its largest column sum: the columns add up to 3,
    // 4 and 5. It has to come from a0, because a now holds the factors. The negative start for
    // rcond makes an unwritten result fail the check.
    double rcond = -1, anorm = 5;
    std::vector<int> iwork(n);
    rookdsycon("L", &n, a, &n, ipiv, &anorm, &rcond, work.data(), iwork.data(), &info);
    EXPECT_GT(rcond, 0);
    double b[3] = {1, 2, 3};
    rookdsytrs("L", &n, &one, a, &n, ipiv, b, &n, &info);
    // The solve has overwritten b with the solution, so multiplying it by the untouched a0 must
    // give back the right-hand side 1, 2, 3.
    for (int i = 0; i < n; ++i) {
        double r = 0;
        for (int j = 0; j < n; ++j) r += a0[i + j * n] * b[j];
        EXPECT_NEAR(r, i + 1.0, 1e-13);
    }
    // Inversion replaces the factors in a, so it must come after the condition estimate and the
    // solve, which both read them.
    rookdsytri("L", &n, a, &n, ipiv, work.data(), &info);
    EXPECT_EQ(info, 0);
    // inv(A)(0,0) = -9/12 for this matrix
    EXPECT_NEAR(a[0], -0.75, 1e-14);

    // The complex Hermitian routine on a 1-by-1 with a real diagonal.
    std::complex<double> h(4, 0), w[2];
    int p = 0, lw = 2, n1 = 1;
    rookzhetrf("L", &n1, &h, &n1, &p, w, &lw, &info);
    std::complex<double> rhs(8, 4);
    rookzhetrs("L", &n1, &one, &h, &n1, &p, &rhs, &n1, &info);
    // A 1-by-1 system reduces to a division: (8+4i) / 4 = 2+i.
    EXPECT_EQ(rhs, std::complex<double>(2, 1));
}

}  // namespace

namespace {

// A sparse array from (row, column, re, im) entries in column order.
struct Entry {
    // Both indices are zero-based.
    size_t row, col;
    double re, im;
};
// Entries must be grouped by ascending column, with rows ascending inside each. When complex is
// false, im is ignored.
Array sparseOf(size_t m, size_t n, const std::vector<Entry>& entries, bool complex) {
    krArray* s = krCreateSparse_730(m, n, entries.size(), complex ? krCOMPLEX : krREAL);
    size_t* jc = krGetJc(s);
    for (size_t k = 0; k < entries.size(); ++k) {
        krGetIr(s)[k] = entries[k].row;
        krGetPr(s)[k] = entries[k].re;
        if (complex) krGetPi(s)[k] = entries[k].im;
        // Each entry overwrites the end of its column, so the last one in the column leaves the
        // right count.
        jc[entries[k].col + 1] = k + 1;
    }
    // Columns without entries still hold zero here and inherit the end of the column before.
    // Entries in columns 0 and 2 of three give 0, 1, 0, 2, which becomes 0, 1, 1, 2.
    for (size_t j = 1; j <= n; ++j) jc[j] = std::max(jc[j], jc[j - 1]);
    return Array(s);
}

// Compares structure and values exactly, though a negative zero equals a positive one. The ASSERTs
// leave only this helper, so the calling test carries on after a size mismatch.
void expectSameSparse(const krArray* a, const krArray* b) {
    ASSERT_EQ(krGetM(a), krGetM(b));
    ASSERT_EQ(krGetN(a), krGetN(b));
    const size_t n = krGetN(a), nnz = krGetJc(a)[n];
    EXPECT_EQ(std::vector<size_t>(krGetJc(a), krGetJc(a) + n + 1), std::vector<size_t>(krGetJc(b), krGetJc(b) + n + 1));
    EXPECT_EQ(std::vector<size_t>(krGetIr(a), krGetIr(a) + nnz), std::vector<size_t>(krGetIr(b), krGetIr(b) + nnz));
    EXPECT_EQ(values(krGetPr(a), nnz), values(krGetPr(b), nnz));
    EXPECT_EQ(krIsComplex(a), krIsComplex(b));
    if (krIsComplex(a) && krIsComplex(b)) {
        EXPECT_EQ(values(krGetPi(a), nnz), values(krGetPi(b), nnz));
    }
}

}  // namespace

TEST(MathcoreCholmod, ViewsCopiesAndResultsRoundTrip) {
    BootstrapCHOLMOD* chol = BootstrapCHOLMOD::GetCHOLMODInstance();
    ASSERT_EQ(chol, BootstrapCHOLMOD::GetCHOLMODInstance());
    // The instance and its common are shared between tests, so each test resets the settings
    // first.
    chol->set_defaults();
    EXPECT_EQ(chol->common()->print, 0);
    for (bool complex : {false, true}) {
        Array a = sparseOf(3, 3, {{0, 0, 4, 0}, {2, 0, 1, 1}, {1, 1, 5, 0}, {0, 2, 1, -1}, {2, 2, 6, 0}}, complex);
        cholmod_sparse view;
        chol->read_sparse(&view, a.get(), 0);
        // Through CHOLMOD and back: the transpose of the transpose.
        cholmod_sparse* t = cholmod_l_transpose(&view, 2, chol->common());
        // The value 2 asks for the conjugate transpose, so the second call undoes both the swap
        // and the sign change of the first.
        cholmod_sparse* tt = cholmod_l_transpose(t, 2, chol->common());
        Array back(chol->write_sparse(tt, false));
        expectSameSparse(back.get(), a.get());
        cholmod_l_free_sparse(&t, chol->common());
        cholmod_l_free_sparse(&tt, chol->common());

        cholmod_sparse interleaved;
        chol->read_sparse_complex(&interleaved, a.get(), 16);
        EXPECT_EQ(interleaved.xtype, CHOLMOD_COMPLEX);
        krArray* slot = nullptr;
        EXPECT_FALSE(chol->write_sparse_complex(&slot, &interleaved));
        Array fromInterleaved(slot);
        // The interleaved form is complex even for real input, so the result is compared with a
        // complex array whose imaginary parts are zero in the real pass, not with a itself.
        Array expected = sparseOf(3, 3, {{0, 0, 4, 0}, {2, 0, 1, complex ? 1.0 : 0.0}, {1, 1, 5, 0}, {0, 2, 1, complex ? -1.0 : 0.0}, {2, 2, 6, 0}}, true);
        expectSameSparse(fromInterleaved.get(), expected.get());
        // The element count and the 16-byte size, one pair of doubles, must match the allocation,
        // since CHOLMOD uses them to keep its memory totals.
        cholmod_l_free(interleaved.nzmax, 16, interleaved.x, chol->common());
    }
    // A factorization with the shared common, then the workspace released.
    Array spd = sparseOf(2, 2, {{0, 0, 4, 0}, {1, 0, 2, 0}, {0, 1, 2, 0}, {1, 1, 5, 0}}, false);
    cholmod_sparse view;
    chol->read_sparse(&view, spd.get(), -1);
    // The ordering is chosen during analysis, so this has to precede cholmod_l_analyze.
    chol->use_natural_ordering();
    cholmod_factor* L = cholmod_l_analyze(&view, chol->common());
    ASSERT_NE(L, nullptr);
    EXPECT_TRUE(cholmod_l_factorize(&view, L, chol->common()));
    // A true return from the factorization is not enough: CHOLMOD also returns true for a matrix
    // that is not positive definite and reports that only in status.
    EXPECT_EQ(chol->common()->status, CHOLMOD_OK);
    cholmod_l_free_factor(&L, chol->common());
    chol->cleanup();
    EXPECT_EQ(chol->common()->Flag, nullptr);
}

TEST(MathcoreCholmod, UnsortedResultsDenseDataTrimAndZeros) {
    BootstrapCHOLMOD* chol = BootstrapCHOLMOD::GetCHOLMODInstance();
    chol->set_defaults();
    // A 3-by-2 result with an unsorted column and exact zeros.
    SuiteSparse_long p[] = {0, 3, 4};
    // Column 0 lists rows 2, 0, 1 with values 5, 0, 7; column 1 holds a single negative zero in
    // row 1.
    SuiteSparse_long i[] = {2, 0, 1, 1};
    double x[] = {5, 0, 7, -0.0};
    cholmod_sparse s{};
    s.nrow = 3;
    s.ncol = 2;
    s.nzmax = 4;
    s.p = p;
    s.i = i;
    s.x = x;
    s.itype = CHOLMOD_LONG;
    s.xtype = CHOLMOD_REAL;
    s.dtype = CHOLMOD_DOUBLE;
    s.packed = 1;
    s.sorted = 0;
    // Writing sorts each column by row, giving 0, 7, 5 for column 0, and keeps the exact zeros as
    // stored entries.
    Array sorted(chol->write_sparse(&s, false));
    Array expected = sparseOf(3, 2, {{0, 0, 0, 0}, {1, 0, 7, 0}, {2, 0, 5, 0}, {1, 1, -0.0, 0}}, false);
    expectSameSparse(sorted.get(), expected.get());
    Array logical(chol->write_sparse(&s, true));
    EXPECT_TRUE(krIsLogical(logical.get()));
    const krLogical* flags = krGetLogicals(logical.get());
    // The flags follow the sorted order, and both zeros, the negative one included, become false.
    EXPECT_EQ(std::vector<bool>(flags, flags + 4), (std::vector<bool>{false, true, true, false}));

    // Dropping works in place on the local arrays and keeps the original unsorted order: column 0
    // becomes rows 2, 1 with values 5, 7, column 1 becomes empty, and p ends as 0, 2, 2.
    sputil_drop_zeros(&s);
    EXPECT_EQ(p[2], 2);
    EXPECT_EQ(i[1], 1);
    EXPECT_EQ(x[1], 7);
    EXPECT_TRUE(sputil_trim(&s, 1, chol->common()));
    EXPECT_EQ(s.ncol, 1u);

    Array b = matrix(2, 2, {1, 2, 3, 4}, {0, -1, 0, 1});
    cholmod_dense dv;
    chol->read_dense(&dv, b.get());
    // Zomplex keeps real and imaginary parts in two separate arrays, whereas the interleaved form
    // read further down stores them in pairs: 1, 0, 2, -1, 3, 0, 4, 1.
    EXPECT_EQ(dv.xtype, CHOLMOD_ZOMPLEX);
    Array db(chol->write_dense(&dv));
    EXPECT_EQ(values(krGetPi(db.get()), 4), (std::vector<double>{0, -1, 0, 1}));
    cholmod_dense dc;
    chol->read_dense_complex(&dc, b.get());
    krArray* slot = nullptr;
    EXPECT_FALSE(chol->write_dense_complex(&slot, &dc));
    Array dcb(slot);
    EXPECT_EQ(values(krGetPr(dcb.get()), 4), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(values(krGetPi(dcb.get()), 4), (std::vector<double>{0, -1, 0, 1}));
    cholmod_l_free(dc.nzmax, 16, dc.x, chol->common());
    EXPECT_EQ(USE_CHOLMOD_SPARSE, 1);
}
