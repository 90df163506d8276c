// hess: Hessenberg form of a matrix (tridiagonal when it is exactly
// symmetric or Hermitian) and Hessenberg-triangular form of a pair.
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

// Zeroes everything below the first subdiagonal of an n-by-n buffer.
template <class T>
void clearBelowSubdiagonal(T* h, size_t n) {
    // LAPACK keeps its reflector vectors below the first subdiagonal, so this may run only once Q
    // has been formed or the vectors copied. For n = 4 it clears (2,0), (3,0) and (3,1); for n up
    // to 2 nothing is touched.
    for (size_t j = 0; j < n; ++j)
        for (size_t i = j + 2; i < n; ++i) h[i + j * n] = T(0);
}

// Writes the symmetric tridiagonal form: diagonal d (already in H's first
// column) onto the diagonal, e on both off-diagonals.
template <class R>
void spreadTridiagonal(R* h, const R* e, size_t n) {
    // Must come before the loop: d still fills the first column, and the loop's first write, h[1]
    // = e[0], would destroy d[1].
    columnToDiagonal(h, n);
    // For n = 3, e[0] lands in h[3] and h[1], e[1] in h[7] and h[5]. Starting at 1 keeps n = 0 and
    // n = 1 from reading e.
    for (size_t i = 1; i < n; ++i) h[(i - 1) + i * n] = h[i + (i - 1) * n] = e[i - 1];
}

// Takes one of three routes: tridiagonal reduction for symmetric or Hermitian input, otherwise
// Hessenberg reduction in real or in interleaved complex arithmetic. Each works on a copy, because
// LAPACK overwrites its input.
template <class R>
void hessKernel(int nlhs, krArray** plhs, const krArray* A) {
    using L = Lapack<R>;
    using C = std::complex<R>;
    using LC = Lapack<C>;
    const size_t n = krGetN(A);
    if (krGetM(A) != n) krErrMsg(6);
    const bool complex = hasImag(A);
    const bool symmetric = isHermitian(A);
    const bool two = nlhs >= 2;
    const int N = toLapackInt(n);
    // LAPACK demands a leading dimension of at least 1, even for an empty matrix.
    const int lda = N > 1 ? N : 1;
    const int lwork = 32 * lda;
    const int ilo = 1;
    int info = 0;
    krArray* H = nullptr;
    krArray* P = nullptr;
    if (symmetric) {
        H = newMatrix<R>(n, n, false);
        Buf<R> e(n);
        if (!complex) {
            Buf<R> copy(two ? 0 : n * n), tau(n), work(lwork);
            R* a = copy.get();
            // With two outputs the reduction runs in P's own storage, where ungtr then replaces
            // the reflectors by Q; `copy` stays empty.
            if (two) {
                P = krDuplicateArray(A);
                a = realPart<R>(P);
            } else if (n) {
                copyBytes(a, realPart<R>(A), n * n * sizeof(R));
            }
            // "U" reads the upper triangle alone, which is enough because A equals its (conjugate)
            // transpose. The diagonal goes into H's first column; ungtr must be given the same "U"
            // and tau.
            L::hetrd("U", &N, a, &lda, realPart<R>(H), e.get(), tau.get(), work.get(), &lwork, &info);
            if (two) L::ungtr("U", &N, a, &lda, tau.get(), work.get(), &lwork, &info);
        } else {
            Buf<C> a = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
            Buf<C> tau(n), work(lwork);
            // The reduction yields real d and e for Hermitian input too, so H is created real on
            // both routes.
            LC::hetrd("U", &N, a.get(), &lda, realPart<R>(H), e.get(), tau.get(), work.get(), &lwork, &info);
            if (two) {
                LC::ungtr("U", &N, a.get(), &lda, tau.get(), work.get(), &lwork, &info);
                P = createFromInterleaved<R>(a.get(), n, n, n);
            }
        }
        spreadTridiagonal(realPart<R>(H), e.get(), n);
    } else if (!complex) {
        H = krDuplicateArray(A);
        Buf<R> tau(n), work(lwork);
        L::gehrd(&N, &ilo, &N, realPart<R>(H), &lda, tau.get(), work.get(), &lwork, &info);
        if (two) {
            P = newMatrix<R>(n, n, false);
            // P needs the reflectors that gehrd left in H, so they are copied before
            // clearBelowSubdiagonal wipes them.
            copyBytes(realPart<R>(P), realPart<R>(H), n * n * sizeof(R));
            L::orghr(&N, &ilo, &N, realPart<R>(P), &lda, tau.get(), work.get(), &lwork, &info);
        }
        clearBelowSubdiagonal(realPart<R>(H), n);
    } else {
        Buf<C> h = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        Buf<C> tau(n), work(lwork);
        LC::gehrd(&N, &ilo, &N, h.get(), &lda, tau.get(), work.get(), &lwork, &info);
        if (two) {
            Buf<C> p(n * n);
            copyBytes(p.get(), h.get(), n * n * sizeof(C));
            LC::unghr(&N, &ilo, &N, p.get(), &lda, tau.get(), work.get(), &lwork, &info);
            P = createFromInterleaved<R>(p.get(), n, n, n);
        }
        clearBelowSubdiagonal(h.get(), n);
        H = createFromInterleaved<R>(h.get(), n, n, n);
    }
    // The order depends on the count: H alone comes first, but with two outputs P precedes it.
    if (two) {
        plhs[0] = P;
        plhs[1] = H;
    } else {
        plhs[0] = H;
    }
    dropZeroImag(nlhs, plhs);
}

// Factors B = Q*R, applies Q' to A, then lets gghrd reduce A to Hessenberg form while keeping B
// triangular.
template <class R>
void hessPairKernel(int nlhs, krArray** plhs, const krArray* A, const krArray* B) {
    using L = Lapack<R>;
    using C = std::complex<R>;
    using LC = Lapack<C>;
    const size_t n = krGetM(A);
    if (krGetN(A) != n) krErrMsg(6);
    if (krGetM(B) != n || krGetN(B) != n) krErrMsg(10);
    const bool complex = hasImag(A) || hasImag(B);
    const bool transforms = nlhs > 2;
    const int N = toLapackInt(n);
    const int lda = N > 1 ? N : 1;
    const int lwork = 32 * lda;
    const int ilo = 1, one = 1;
    int info = 0;
    // With nlhs = 0 one result is still produced.
    const int count = std::max(nlhs, 1);
    if (!complex) {
        krArray* made[4] = {krCreateDeepCopy(A), krCreateDeepCopy(B), nullptr, nullptr};
        if (transforms) {
            made[2] = newMatrix<R>(n, n, false);
            made[3] = newMatrix<R>(n, n, false);
        }
        R* aa = realPart<R>(made[0]);
        R* bb = realPart<R>(made[1]);
        Buf<R> tau(n), work(lwork);
        L::geqrf(&N, &N, bb, &lda, tau.get(), work.get(), &lwork, &info);
        L::unmqr("L", "T", &N, &N, &N, bb, &lda, tau.get(), aa, &lda, work.get(), &lwork, &info);
        // Without transforms gghrd ignores Q and Z but still checks their leading dimensions, so 1
        // is passed.
        R dummy = 0;
        if (transforms) {
            R* q = realPart<R>(made[2]);
            // The reflectors must be saved here, since gghrd zeroes the lower triangle of bb. "V"
            // then multiplies its rotations into this Q, while "I" starts Z from the identity.
            copyBytes(q, bb, n * n * sizeof(R));
            L::ungqr(&N, &N, &N, q, &lda, tau.get(), work.get(), &lwork, &info);
            L::gghrd("V", "I", &N, &ilo, &N, aa, &lda, bb, &lda, q, &lda, realPart<R>(made[3]), &lda, &info);
        } else {
            L::gghrd("N", "N", &N, &ilo, &N, aa, &lda, bb, &lda, &dummy, &one, &dummy, &one, &info);
        }
        // Hands over the first `count` arrays and destroys the rest: nlhs = 3 returns three and
        // frees Z.
        for (int k = 0; k < 4; ++k) {
            if (k < count)
                plhs[k] = made[k];
            else if (made[k])
                krDestroyArray(made[k]);
        }
    } else {
        Buf<C> aa = Buf<C>::adopt(copyToInterleaved<R>(A, n, n));
        Buf<C> bb = Buf<C>::adopt(copyToInterleaved<R>(B, n, n));
        Buf<C> tau(n), work(lwork);
        Buf<C> q(transforms ? n * n : 0), z(transforms ? n * n : 0);
        LC::geqrf(&N, &N, bb.get(), &lda, tau.get(), work.get(), &lwork, &info);
        LC::unmqr("L", "C", &N, &N, &N, bb.get(), &lda, tau.get(), aa.get(), &lda, work.get(), &lwork, &info);
        if (transforms) {
            copyBytes(q.get(), bb.get(), n * n * sizeof(C));
            LC::ungqr(&N, &N, &N, q.get(), &lda, tau.get(), work.get(), &lwork, &info);
            LC::gghrd("V", "I", &N, &ilo, &N, aa.get(), &lda, bb.get(), &lda, q.get(), &lda, z.get(), &lda, &info);
        } else {
            LC::gghrd("N", "N", &N, &ilo, &N, aa.get(), &lda, bb.get(), &lda, q.get(), &one, z.get(), &one,
                      &info);
        }
        const C* bufs[4] = {aa.get(), bb.get(), q.get(), z.get()};
        for (int k = 0; k < count && k < 4; ++k) plhs[k] = createFromInterleaved<R>(bufs[k], n, n, n);
    }
    // gghrd's Q satisfies A = Q*AA*Z'; the third output is its transposed form, to be applied from
    // the left.
    if (transforms) transposeSquareInPlace(plhs[2]);
    dropZeroImag(nlhs, plhs);
}

bool isFloating(const krArray* a) {
    return krIsDouble(a) || krIsSingle(a);
}

}  // namespace

// Checks argument counts, then storage, then class, before a kernel reads any data.
void kfHess(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nrhs <= 1) {
        if (nlhs > 2) krErrMsg(3);
        if (nrhs < 1) krErrMsg(2);
        const krArray* A = prhs[0];
        // Sparse storage read as full would run past its data.
        if (krIsSparse(A)) fail("KORVEL:hess:noHessSparse", "Use hess(full(S)).");
        if (!isFloating(A)) fail("KORVEL:hess:inputType", "Argument must be single or double.");
        if (krIsSingle(A))
            hessKernel<float>(nlhs, plhs, A);
        else
            hessKernel<double>(nlhs, plhs, A);
        return;
    }
    if (nlhs > 4) krErrMsg(3);
    if (nrhs > 2) krErrMsg(1);
    if (krIsSparse(prhs[0]) || krIsSparse(prhs[1])) fail("KORVEL:hess:noHessSparse", "Use hess(full(S)).");
    if (!isFloating(prhs[0]) || !isFloating(prhs[1]))
        fail("KORVEL:hess:inputType", "Arguments must be single or double.");
    // One single argument makes the whole computation single. The Converted objects must outlive
    // the kernel call, which reads through their pointers.
    if (krIsSingle(prhs[0]) || krIsSingle(prhs[1])) {
        Converted a = mustBe(prhs[0], krSINGLE_CLASS);
        Converted b = mustBe(prhs[1], krSINGLE_CLASS);
        hessPairKernel<float>(nlhs, plhs, a.get(), b.get());
    } else {
        hessPairKernel<double>(nlhs, plhs, prhs[0], prhs[1]);
    }
}

void kfHessSparse(int, krArray**, int, krArray**) {
    fail("KORVEL:hess:noHessSparse", "Use hess(full(S)).");
}

}  // namespace korvel::numfactor
