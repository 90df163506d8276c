// schur: Schur decomposition A = U*T*U' of a full matrix, real
// quasi-triangular or complex triangular.
#include <complex>
#include <cstring>

#include "eig_support.h"
#include "gateway.h"
#include "handlers.h"
#include "lapack.h"
#include "libkr.h"

namespace korvel::numfactor {

using namespace spectral;

namespace {

void warnSchurNoConvergence(int info) {
    // A failure only warns, and the caller goes on to return what LAPACK left behind.
    if (info > 0)
        krWarningMsgIdAndTxt("KORVEL:schur:schurNoConvergence", "SCHUR did not converge at index = %d.", info);
}

// Chooses between four paths, by real or complex data and by Hermitian or general structure. Each
// reduces the matrix to tridiagonal or Hessenberg form and then iterates on that. U is built only
// when needed, and T is set on every path.
template <class R>
void schurKernel(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    using L = Lapack<R>;
    using C = std::complex<R>;
    using LC = Lapack<C>;
    const krArray* A = prhs[0];
    if (!allFinite(A)) fail("KORVEL:schur:matrixWithNaNInf", "Input to SCHUR must not contain NaN or Inf.");
    const bool complexInput = hasImag(A);
    // This matters only for real nonsymmetric input. Complex input yields a complex form anyway,
    // and a symmetric matrix has a real diagonal T.
    bool wantComplexForm = false;
    if (nrhs > 1) {
        if (!krIsChar(prhs[1])) fail("KORVEL:schur:unknownOption", "Second argument must be 'real' or 'complex'.");
        const OptionText opt(prhs[1]);
        if (opt.is("complex")) {
            wantComplexForm = true;
        } else if (!opt.is("real")) {
            fail("KORVEL:schur:unknownOption", "Second argument must be 'real' or 'complex'.");
        } else if (complexInput) {
            warn("KORVEL:schur:realOptionIgnored", "Ignoring 'real' option with a complex matrix.");
        }
    }
    if (!isSquare(A)) krErrMsg(6);
    const size_t n = krGetN(A);
    const int N = toLapackInt(n);
    const int lda = N > 1 ? N : 1;
    // A fixed size replaces the workspace query. It covers the minimum of each routine below, such
    // as the 2n-2 reals of steqr; for n = 100 it is 3200.
    const int lwork = 32 * lda;
    const bool two = nlhs >= 2;
    // 'V' tells steqr and hseqr to update the orthogonal matrix passed in, so that matrix must be
    // generated before they run.
    char compz = two ? 'V' : 'N';
    const bool hermitian = isHermitian(A);
    const int ilo = 1;
    int info = 0;
    krArray* U = nullptr;
    krArray* T = nullptr;

    if (!complexInput && hermitian) {
        T = newMatrix<R>(n, n, false);
        // With two outputs the work is done inside U itself and this buffer stays empty; otherwise
        // a scratch copy protects A.
        Buf<R> copy(two ? 0 : n * n);
        R* a = copy.get();
        if (two) {
            U = krDuplicateArray(A);
            a = realPart<R>(U);
        } else {
            copyBytes(a, realPart<R>(A), n * n * sizeof(R));
        }
        Buf<R> e(n), tau(n), work(lwork);
        // The diagonal goes into the first n elements of T, its first column, and steqr replaces
        // it there with the eigenvalues. columnToDiagonal then spreads them out; for n = 3 the
        // diagonal is elements 0, 4 and 8.
        L::hetrd("U", &N, a, &lda, realPart<R>(T), e.get(), tau.get(), work.get(), &lwork, &info);
        if (two) L::ungtr("U", &N, a, &lda, tau.get(), work.get(), &lwork, &info);
        L::steqr(&compz, &N, realPart<R>(T), e.get(), a, &lda, work.get(), &info);
        warnSchurNoConvergence(info);
        columnToDiagonal(realPart<R>(T), n);
    } else if (!complexInput) {
        krArray* H = krDuplicateArray(A);
        Buf<R> tau(n), work(lwork), wr(n), wi(n);
        L::gehrd(&N, &ilo, &N, realPart<R>(H), &lda, tau.get(), work.get(), &lwork, &info);
        // gehrd leaves its reflectors in H. They must be copied to U before hseqr overwrites H.
        // The complex form needs a U even for one output, because rsf2csf takes both matrices.
        if (two || wantComplexForm) {
            U = newMatrix<R>(n, n, false);
            copyBytes(realPart<R>(U), realPart<R>(H), n * n * sizeof(R));
            L::orghr(&N, &ilo, &N, realPart<R>(U), &lda, tau.get(), work.get(), &lwork, &info);
        }
        R dummy = 0;
        L::hseqr("S", &compz, &N, &ilo, &N, realPart<R>(H), &lda, wr.get(), wi.get(), U ? realPart<R>(U) : &dummy, &lda,
                 work.get(), &lwork, &info);
        warnSchurNoConvergence(info);
        // The real form can have 2-by-2 blocks for complex eigenvalue pairs, and rsf2csf turns it
        // into a triangular complex form. Its inputs are destroyed here once the call is done.
        if (wantComplexForm) {
            krArray* in[2] = {U, H};
            krArray* out[2] = {nullptr, nullptr};
            callByName("rsf2csf", 2, out, 2, in);
            krDestroyArray(U);
            krDestroyArray(H);
            if (two) {
                U = out[0];
            } else {
                // With one output compz was 'N', so hseqr did not update U and the converted U is
                // of no use to the caller.
                krDestroyArray(out[0]);
                U = nullptr;
            }
            T = out[1];
        } else {
            T = H;
        }
    } else if (hermitian) {
        // T is real although A is complex, because the eigenvalues of a Hermitian matrix are real.
        T = newMatrix<R>(n, n, false);
        Buf<C> a = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        Buf<R> e(n), rwork(lwork);
        Buf<C> tau(n), work(lwork);
        LC::hetrd("U", &N, a.get(), &lda, realPart<R>(T), e.get(), tau.get(), work.get(), &lwork, &info);
        if (two) LC::ungtr("U", &N, a.get(), &lda, tau.get(), work.get(), &lwork, &info);
        LC::steqr(&compz, &N, realPart<R>(T), e.get(), a.get(), &lda, rwork.get(), &info);
        warnSchurNoConvergence(info);
        columnToDiagonal(realPart<R>(T), n);
        if (two) U = createFromInterleaved<R>(a.get(), n, n, n);
    } else {
        Buf<C> h = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        Buf<C> tau(n), work(lwork), w(n);
        // Left empty for one output, where compz 'N' keeps hseqr from using it.
        Buf<C> u(two ? n * n : 0);
        LC::gehrd(&N, &ilo, &N, h.get(), &lda, tau.get(), work.get(), &lwork, &info);
        if (two) {
            copyBytes(u.get(), h.get(), n * n * sizeof(C));
            LC::unghr(&N, &ilo, &N, u.get(), &lda, tau.get(), work.get(), &lwork, &info);
        }
        LC::hseqr("S", &compz, &N, &ilo, &N, h.get(), &lda, w.get(), u.get(), &lda, work.get(), &lwork, &info);
        warnSchurNoConvergence(info);
        T = createFromInterleaved<R>(h.get(), n, n, n);
        if (two) U = createFromInterleaved<R>(u.get(), n, n, n);
    }

    // The position of T depends on the output count: second after U, or first when it is alone.
    if (two) {
        plhs[0] = U;
        plhs[1] = T;
        krFreeImagIfZero(plhs[1]);
    } else {
        plhs[0] = T;
    }
    krFreeImagIfZero(plhs[0]);
}

}  // namespace

// The counts are checked before prhs[0] is read, and sparsity before the class, since a sparse
// double would pass as double.
void kfSchur(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 2) krErrMsg(3);
    if (nrhs > 2) krErrMsg(1);
    if (nrhs < 1) krErrMsg(2);
    if (krIsSparse(prhs[0])) fail("KORVEL:schur:noSchurSparse", "Use schur(full(S)).");
    if (krIsSingle(prhs[0]))
        schurKernel<float>(nlhs, plhs, nrhs, prhs);
    else if (krIsDouble(prhs[0]))
        schurKernel<double>(nlhs, plhs, nrhs, prhs);
    else
        fail("KORVEL:schur:inputType", "First argument must be single or double.");
}

}  // namespace korvel::numfactor
