// Determinant, inverse and reciprocal condition estimate.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include "gateway.h"
#include "handlers.h"
#include "lapack.h"
#include "libbk.h"
#include "sparse_services.h"

namespace korvel::numfactor {

namespace {

template <class R>
bool containsNaN(const krArray* A) {
    const std::size_t count = krGetNumberOfElements(A);
    for (const R* part : {realPart<R>(A), imagPart<R>(A)}) {
        if (part == nullptr) continue;
        for (std::size_t i = 0; i < count; ++i)
            if (std::isnan(part[i])) return true;
    }
    return false;
}

// A full single or double matrix: the handlers read its data as the element
// type its class names, so every other argument is refused first.
void checkFullFloating(const krArray* A, const char* builtin) {
    const krClassID c = krGetClassID(A);
    if (krIsSparse(A) || (c != krSINGLE_CLASS && c != krDOUBLE_CLASS)) {
        const std::string id = std::string("KORVEL:") + builtin + ":inputType";
        krErrMsgIdAndTxt(id.c_str(), "First argument must be a full single or double matrix.");
    }
}

void checkSparse(const krArray* A, const char* builtin) {
    if (!krIsSparse(A) || !(krIsDouble(A) || krIsLogical(A))) {
        const std::string id = std::string("KORVEL:") + builtin + ":inputType";
        krErrMsgIdAndTxt(id.c_str(), "First argument must be a sparse double matrix.");
    }
}

// ---------------------------------------------------------------- det

// det *= (h + i g), leaving out the terms with an exactly zero factor.
template <class R>
void multiplyDeterminant(R& pr, R& pi, R h, R g) {
    // Leaving pr * h out matters when the other factor is infinite: 2i times Inf gives a real part
    // of 0 here, while the full formula would compute 0 * Inf and make it NaN.
    const bool zeroTerm = pr == R(0) || h == R(0);
    if (g == R(0)) {
        if (pi == R(0)) {
            pr = pr * h;
            pi = R(0);
        } else if (zeroTerm) {
            pr = R(0);
            pi = pi * h;
        } else {
            pr = pr * h;
            pi = pi * h;
        }
    } else if (pi == R(0)) {
        const R newPi = pr * g;
        pr = zeroTerm ? R(0) : pr * h;
        pi = newPi;
    } else if (zeroTerm) {
        // Here pi and g are nonzero and pr or h is zero, so at most one of pi * h and pr * g
        // remains. For 2i times 3 + 4i, pr becomes -8 and pi becomes 6.
        const R newPr = -(pi * g);
        R newPi = R(0);
        if (h != R(0)) newPi = pi * h;
        if (pr != R(0)) newPi = (h != R(0)) ? newPi + pr * g : pr * g;
        pr = newPr;
        pi = newPi;
    } else {
        const R newPr = pr * h - pi * g;
        pi = pi * h + pr * g;
        pr = newPr;
    }
}

// Factors a copy as P * L * U; L has a unit diagonal, so the determinant is the product of U's
// diagonal, negated for an odd number of row exchanges. For [0 2; 3 0] the pivots are {2, 2}: one
// exchange, diagonal 3 and 2, result -6. info is not read, because getrf finishes past a zero
// pivot, which then enters the product as a zero factor.
template <class R>
krArray* detDense(const krArray* A) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    // LAPACK wants a leading dimension of at least 1 even for an empty matrix.
    const std::size_t n = krGetN(A), ld = std::max<std::size_t>(n, 1);
    const int ni = toLapackInt(n), ldi = toLapackInt(ld);
    KrBuffer<int> ipiv(n);
    int info = 0;
    // The empty product, so a 0-by-0 matrix has determinant 1.
    R pr(1), pi(0);
    if (krIsComplex(A)) {
        using L = Lapack<std::complex<R>>;
        auto a = KrBuffer<std::complex<R>>::adopt(copyToInterleaved<R>(A, ld, n));
        L::getrf(&ni, &ni, a.get(), &ldi, ipiv.get(), &info);
        for (std::size_t i = 0; i < n; ++i) multiplyDeterminant(pr, pi, a[i + i * ld].real(), a[i + i * ld].imag());
    } else {
        using L = Lapack<R>;
        KrBuffer<R> a = realCopy<R>(A);
        L::getrf(&ni, &ni, a.get(), &ldi, ipiv.get(), &info);
        for (std::size_t i = 0; i < n; ++i) pr *= a[i + i * ld];
    }
    std::size_t swaps = 0;
    // ipiv is 1-based: row i + 1 was exchanged with row ipiv[i], and an entry equal to its own
    // position means no exchange.
    for (std::size_t i = 0; i < n; ++i) swaps += (ipiv[i] != static_cast<int>(i + 1)) ? 1 : 0;
    if (swaps % 2 == 1) {
        pr = -pr;
        pi = -pi;
    }
    // Negating a real determinant leaves pi as -0, which still compares equal to 0, so the result
    // stays real.
    krArray* r = krCreateNumericMatrix_730(1, 1, classOf<R>, pi != R(0) ? krCOMPLEX : krREAL);
    *static_cast<R*>(krGetData(r)) = pr;
    if (pi != R(0)) *static_cast<R*>(krGetImagData(r)) = pi;
    return r;
}

krArray* detSparse(const krArray* A) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    double dr = 1.0, di = 0.0;
    splu(A, nullptr, 0, nullptr, nullptr, nullptr, &dr, &di, true, 1, 0);
    krArray* r = krCreateDoubleMatrix_730(1, 1, di != 0.0 ? krCOMPLEX : krREAL);
    krGetPr(r)[0] = dr;
    if (di != 0.0) krGetPi(r)[0] = di;
    return r;
}

void detHandler(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 1, 1);
    checkFullFloating(prhs[0], "det");
    plhs[0] = krGetClassID(prhs[0]) == krSINGLE_CLASS ? detDense<float>(prhs[0]) : detDense<double>(prhs[0]);
}

// ---------------------------------------------------------------- inv

template <class R>
void fillSingularInverse(krArray* Rm, const krArray* A) {
    // Only real data is written, so a complex caller must first supply a real result matrix. NaN
    // in A gives an all-NaN inverse, otherwise it is all Inf.
    const R value = containsNaN<R>(A) ? static_cast<R>(bkGetNaN()) : std::numeric_limits<R>::infinity();
    R* d = static_cast<R*>(krGetData(Rm));
    std::fill(d, d + krGetNumberOfElements(Rm), value);
}

}  // namespace

// The order is norm, factorization, condition estimate, inversion: the norm needs A before the
// factorization overwrites it, and the estimate needs the factors before the inversion overwrites
// them. A Hermitian A takes the rook routines, which work on just the lower triangle; others go
// through LU.
template <class R>
krArray* invertDense(const krArray* A) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    const std::size_t n = krGetN(A), ld = std::max<std::size_t>(n, 1);
    const int ni = toLapackInt(n), ldi = toLapackInt(ld);
    const int lwork = toLapackInt(64 * ld);
    KrBuffer<int> ipiv(n);
    R rcond(1);
    int info = 0;
    OwnedArray result;
    const bool hermitian = isHermitian(A);
    if (krIsComplex(A)) {
        using L = Lapack<std::complex<R>>;
        KrBuffer<std::complex<R>> work(static_cast<std::size_t>(lwork), true);
        auto a = KrBuffer<std::complex<R>>::adopt(copyToInterleaved<R>(A, ld, n));
        // The norm borrows the complex workspace as real scratch; that use is over before rookTrf
        // or gecon writes to it.
        R* rwork = reinterpret_cast<R*>(work.get());
        if (hermitian) {
            const R anorm = L::lanhe("1", "L", &ni, a.get(), &ldi, rwork);
            L::rookTrf("L", &ni, a.get(), &ldi, ipiv.get(), work.get(), &lwork, &info);
            L::rookCon("L", &ni, a.get(), &ldi, ipiv.get(), &anorm, &rcond, work.get(), &info);
            L::rookTri("L", &ni, a.get(), &ldi, ipiv.get(), work.get(), &info);
        } else {
            const R anorm = L::lange("1", &ni, &ni, a.get(), &ldi, rwork);
            L::getrf(&ni, &ni, a.get(), &ldi, ipiv.get(), &info);
            // gecon needs complex and real scratch at the same time, so rwork, which overlaps
            // work, cannot be passed here.
            KrBuffer<R> gwork(2 * n);
            L::gecon("1", &ni, a.get(), &ldi, &anorm, &rcond, work.get(), gwork.get(), &info);
            L::getri(&ni, a.get(), &ldi, ipiv.get(), work.get(), &lwork, &info);
        }
        // info is the inversion's own status, since each call overwrites it; the inversion checks
        // for an exactly zero pivot again, so singularity met while factoring is still seen.
        if (info > 0) {
            result.reset(krCreateUninitNumericMatrix(n, n, classOf<R>, krREAL));
            fillSingularInverse<R>(result.get(), A);
        } else {
            result.reset(createFromInterleaved<R>(a.get(), ld, n, n));
            krFreeImagIfZero(result.get());
            if (hermitian) {
                // Only the lower triangle holds the inverse. The upper one is its conjugate: real
                // part copied, imaginary part negated, the latter only if the previous step left
                // one.
                mirrorLowerToUpper(n, static_cast<R*>(krGetData(result.get())));
                if (R* ri = static_cast<R*>(krGetImagData(result.get()))) mirrorLowerToUpperNegated(n, ri);
            }
        }
    } else {
        using L = Lapack<R>;
        KrBuffer<R> work(static_cast<std::size_t>(lwork), true);
        KrBuffer<int> iwork(n);
        result.reset(krCreateDeepCopy(A));
        R* r = static_cast<R*>(krGetData(result.get()));
        if (hermitian) {
            const R anorm = L::lanhe("1", "L", &ni, r, &ldi, work.get());
            L::rookTrf("L", &ni, r, &ldi, ipiv.get(), work.get(), &lwork, &info);
            L::rookCon("L", &ni, r, &ldi, ipiv.get(), &anorm, &rcond, work.get(), iwork.get(), &info);
            L::rookTri("L", &ni, r, &ldi, ipiv.get(), work.get(), &info);
        } else {
            const R anorm = L::lange("1", &ni, &ni, r, &ldi, work.get());
            L::getrf(&ni, &ni, r, &ldi, ipiv.get(), &info);
            L::gecon("1", &ni, r, &ldi, &anorm, &rcond, work.get(), iwork.get(), &info);
            L::getri(&ni, r, &ldi, ipiv.get(), work.get(), &lwork, &info);
        }
        if (info > 0) {
            fillSingularInverse<R>(result.get(), A);
        } else if (hermitian) {
            mirrorLowerToUpper(n, r);
        }
    }
    // A singular matrix still returns its Inf or NaN result; the caller owns that array only from
    // release on.
    warnIfSingular<R>(rcond);
    return result.release();
}
// The template body lives in this source file, so other source files can link only to the two
// instances named here.
template krArray* invertDense<float>(const krArray*);
template krArray* invertDense<double>(const krArray*);

krArray* invertSparse(const krArray* A) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    // Solves A * X = I. eye frees the identity on return; X goes to the caller.
    OwnedArray eye(sparseEye(krGetN(A), krGetN(A)));
    krArray* X = spbackslash(A, eye.get());
    krFreeImagIfZero(X);
    return X;
}

namespace {

// The caller must have checked that A is square, because only the column count is read here.
template <class R>
krArray* rcondDense(const krArray* A) {
    const std::size_t n = krGetN(A), ld = std::max<std::size_t>(n, 1);
    const int ni = toLapackInt(n), ldi = toLapackInt(ld);
    KrBuffer<int> ipiv(n);
    int info = 0;
    R result(0);
    if (krIsComplex(A)) {
        using L = Lapack<std::complex<R>>;
        // gecon takes 2n complex scratch values, that is 4n reals, which fit in these 6n.
        KrBuffer<R> work(6 * n);
        KrBuffer<R> rwork(2 * n);
        auto a = KrBuffer<std::complex<R>>::adopt(copyToInterleaved<R>(A, ld, n));
        const R anorm = L::lange("1", &ni, &ni, a.get(), &ldi, work.get());
        L::getrf(&ni, &ni, a.get(), &ldi, ipiv.get(), &info);
        L::gecon("1", &ni, a.get(), &ldi, &anorm, &result, reinterpret_cast<std::complex<R>*>(work.get()), rwork.get(),
                 &info);
    } else {
        using L = Lapack<R>;
        KrBuffer<R> work(4 * n);
        KrBuffer<R> a = realCopy<R>(A);
        const R anorm = L::lange("1", &ni, &ni, a.get(), &ldi, work.get());
        L::getrf(&ni, &ni, a.get(), &ldi, ipiv.get(), &info);
        // gecon does not take the pivots, so ipiv's n ints are reused as its integer scratch.
        L::gecon("1", &ni, a.get(), &ldi, &anorm, &result, work.get(), ipiv.get(), &info);
    }
    // A zero estimate may come from NaN in the data rather than from singularity, so A itself is
    // searched; the copy is already overwritten.
    if (result == R(0) && containsNaN<R>(A)) result = static_cast<R>(bkGetNaN());
    if (n == 0) result = std::numeric_limits<R>::infinity();
    krArray* r = krCreateNumericMatrix_730(1, 1, classOf<R>, krREAL);
    *static_cast<R*>(krGetData(r)) = result;
    return r;
}

void invHandler(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 1, 1);
    checkFullFloating(prhs[0], "inv");
    plhs[0] = krGetClassID(prhs[0]) == krSINGLE_CLASS ? invertDense<float>(prhs[0]) : invertDense<double>(prhs[0]);
}

}  // namespace

// Both det entries share one body: the class is read from the argument, not implied by the entry
// called.
void kfDetSingle(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { detHandler(nlhs, plhs, nrhs, prhs); }
void kfDetDouble(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { detHandler(nlhs, plhs, nrhs, prhs); }

namespace {

// det and inv of a sparse matrix: counts, storage and class, then the kernel
// on the double (or logical made double) matrix.
void sparseHandler(int nlhs, krArray** plhs, int nrhs, krArray** prhs, const char* builtin,
                   krArray* (*kernel)(const krArray*)) {
    checkArgCounts(nlhs, 1, nrhs, 1, 1);
    checkSparse(prhs[0], builtin);
    // A logical matrix becomes double here; a must outlive the kernel call, which reads through
    // its pointer.
    Converted a = mustBe(prhs[0], krDOUBLE_CLASS);
    plhs[0] = kernel(a.get());
}

}  // namespace

void kfDetSparse(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    sparseHandler(nlhs, plhs, nrhs, prhs, "det", detSparse);
}

void kfInvSingle(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { invHandler(nlhs, plhs, nrhs, prhs); }
void kfInvDouble(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { invHandler(nlhs, plhs, nrhs, prhs); }

void kfInvSparse(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    sparseHandler(nlhs, plhs, nrhs, prhs, "inv", invertSparse);
}

void kfRcond(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 1, 1);
    checkFullFloating(prhs[0], "rcond");
    // rcondDense relies on this test: it sizes its buffers from the column count alone.
    if (krGetM(prhs[0]) != krGetN(prhs[0])) krErrMsg(6);
    plhs[0] = krGetClassID(prhs[0]) == krSINGLE_CLASS ? rcondDense<float>(prhs[0]) : rcondDense<double>(prhs[0]);
}

void kfRcondSparse(int, krArray**, int, krArray**) {
    krErrMsgIdAndTxt("KORVEL:rcond:noRcondSparse", "Use rcond(full(S)) or condest(S).");
}

}  // namespace korvel::numfactor
