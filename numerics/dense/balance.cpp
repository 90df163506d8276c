// balance: diagonal scaling and permutation that balance a matrix, with the
// transformation or its scaling and permutation vectors.
#include <complex>
#include <cstring>
#include <utility>

#include "eig_support.h"
#include "gateway.h"
#include "handlers.h"
#include "lapack.h"
#include "libkr.h"
#include "mathcore.h"

namespace korvel::numfactor {

using namespace spectral;

namespace {

// From LAPACK's balancing record to s and p with T(:, p) = diag(s): the
// exchanges are replayed in the order the back-transformation applies them.
template <class R>
void scaleAndPermutation(size_t n, int ilo, int ihi, const R* scale, R* s, double* p) {
    // Row i of T holds one nonzero, s[i] in column perm[i]; an exchange swaps two rows, so both
    // arrays swap together. With n = 3, ilo = 1, ihi = 2 and scale = {2, 4, 1}, s starts as {2, 4,
    // 1}; the exchange of rows 3 and 1 gives s = {1, 4, 2} and p = {3, 2, 1}.
    KrBuffer<size_t> perm(n);
    for (size_t i = 0; i < n; ++i) {
        perm[i] = i;
        s[i] = 1;
    }
    for (int i = ilo; i <= ihi; ++i) s[i - 1] = scale[i - 1];
    auto exchange = [&](size_t i) {
        const double k = static_cast<double>(scale[i]);
        // Outside ilo..ihi, scale holds a 1-based row number stored as R. The negated test also
        // turns away NaN, so the cast and the index below stay in range.
        if (!(k >= 1 && k <= static_cast<double>(n))) return;
        const size_t kk = static_cast<size_t>(k) - 1;
        std::swap(perm[i], perm[kk]);
        std::swap(s[i], s[kk]);
    };
    // Downwards from ilo - 1, then upwards from ihi + 1: exchanges do not commute in general, so
    // another order could give a different p.
    for (int i = ilo - 1; i >= 1; --i) exchange(static_cast<size_t>(i - 1));
    for (size_t i = static_cast<size_t>(ihi) + 1; i <= n; ++i) exchange(i - 1);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<double>(perm[i] + 1);
}

template <class R>
void balanceKernel(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    using L = Lapack<R>;
    using C = std::complex<R>;
    using LC = Lapack<C>;
    const krArray* A = prhs[0];
    if (!allFinite(A)) fail("KORVEL:balance:matrixWithNaNInf", "Input to BALANCE must not contain NaN or Inf.");
    if (!isSquare(A)) krErrMsg(6);
    if (nrhs == 2 && !(krIsChar(prhs[1]) && krTxtCmp(prhs[1], "noperm") == 0))
        fail("KORVEL:balance:unknownSecondArgument", "Second argument must be 'noperm'.");
    // 'S' scales only; 'B' also permutes.
    char job = nrhs == 2 ? 'S' : 'B';
    const size_t n = krGetN(A);
    const int N = toLapackInt(n);
    const int lda = N > 1 ? N : 1;
    Buf<R> scale(n);
    int ilo = 1, ihi = 0, info = 0;
    // B is the last output: slot 0 for nlhs 0 or 1, slot 1 for 2, slot 2 for 3.
    const int bSlot = std::max(nlhs, 1) - 1;
    if (!hasImag(A)) {
        krArray* B = krCreateDeepCopy(A);
        plhs[bSlot] = B;
        L::gebal(&job, &N, realPart<R>(B), &lda, &ilo, &ihi, scale.get(), &info);
        if (nlhs == 2) {
            // gebak applied to the identity leaves T itself. It needs job, ilo, ihi and scale
            // exactly as gebal left them.
            krArray* T = mathcoreEyeClass(n, n, classOf<R>);
            plhs[0] = T;
            L::gebak(&job, "R", &N, &ilo, &ihi, scale.get(), &N, realPart<R>(T), &lda, &info);
        }
    } else {
        Buf<C> b = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        LC::gebal(&job, &N, b.get(), &lda, &ilo, &ihi, scale.get(), &info);
        plhs[bSlot] = createFromInterleaved<R>(b.get(), n, n, n);
        if (nlhs == 2) {
            Buf<C> t(n * n);
            // Only the diagonal is written, so T depends on the buffer starting out as zeros.
            for (size_t i = 0; i < n; ++i) t.get()[i + i * n] = R(1);
            LC::gebak(&job, "R", &N, &ilo, &ihi, scale.get(), &N, t.get(), &lda, &info);
            plhs[0] = createFromInterleaved<R>(t.get(), n, n, n);
        }
    }
    if (nlhs == 3) {
        krArray* s = newMatrix<R>(n, 1, false);
        krArray* p = krCreateNumericMatrix_730(n, 1, krDOUBLE_CLASS, krREAL);
        plhs[0] = s;
        plhs[1] = p;
        scaleAndPermutation<R>(n, ilo, ihi, scale.get(), realPart<R>(s), krGetPr(p));
    }
    dropZeroImag(nlhs, plhs);
}

}  // namespace

void kfBalance(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 3) krErrMsg(3);
    if (nrhs > 2) krErrMsg(1);
    if (nrhs < 1) krErrMsg(2);
    // Sparse goes first, since a sparse double also passes krIsDouble and the kernel reads full
    // storage.
    if (krIsSparse(prhs[0])) fail("KORVEL:balance:noBalanceSparse", "Use balance(full(S)).");
    if (krIsSingle(prhs[0]))
        balanceKernel<float>(nlhs, plhs, nrhs, prhs);
    else if (krIsDouble(prhs[0]))
        balanceKernel<double>(nlhs, plhs, nrhs, prhs);
    else
        fail("KORVEL:balance:inputType", "First argument must be single or double.");
}

}  // namespace korvel::numfactor
