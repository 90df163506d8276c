// The matrix power builtins: binary powering for integer exponents, the
// eigen-decomposition for every other exponent, and the sparse power.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "gateway.h"
#include "handlers.h"
#include "mathcore.h"
#include "mathutil.h"
#include "mtimes.h"
#include "sparse_services.h"

namespace korvel::numfactor {

namespace {

// Tests for the presence of an imaginary part, not its values: an exponent stored with an all-zero
// imaginary part still counts as complex.
bool isComplex(const krArray* a) { return krGetImagData(a) != nullptr; }
bool isOneElement(const krArray* a) { return krGetNumberOfElements(a) == 1; }
bool isSquare(const krArray* a) { return krGetM(a) == krGetN(a); }

// Rounds toward zero, so -2.5 gives -2; a value is an integer exactly when this leaves it
// unchanged.
double fixOf(double x) { return x < 0 ? muFdlibm_ceil(x) : muFdlibm_floor(x); }

// The exponent limits of the squaring path: the largest |p| that still
// squares. Single precision holds 2^31 exactly but not 2^31 - 1.
template <class R>
constexpr R squaringLimit() {
    if constexpr (std::is_same_v<R, float>) {
        return 2147483648.0f;
    } else {
        return 2147483647.0;
    }
}

// True for a real, finite, integer scalar within the limit, and p then holds it. For instance 3
// and -2 qualify, while 2.5 and 3e9 go to the eigenvalue route. p may also have been written when
// the answer is false, so it counts only after true.
template <class R>
bool takesSquaringPath(const krArray* B, R& p) {
    if (!isOneElement(B) || isComplex(B)) return false;
    p = static_cast<const R*>(krGetData(B))[0];
    if (!std::isfinite(p)) return false;
    const R fixed = static_cast<R>(fixOf(static_cast<double>(p)));
    if (p != fixed) return false;
    return std::fabs(p) <= squaringLimit<R>();
}

// The target must have an imaginary part whenever the source has one.
template <class R>
void copyData(krArray* to, const krArray* from, std::size_t count) {
    std::memcpy(krGetData(to), krGetData(from), count * sizeof(R));
    if (krGetImagData(from)) std::memcpy(krGetImagData(to), krGetImagData(from), count * sizeof(R));
}

// Walks the bits of |p| from the lowest, with base holding A^(2^i) at bit i. For p = 5, bit 0
// makes the result A, base goes through A^2 to A^4, and bit 2 makes the result A^4*A. For p = 0 no
// bit is set and the identity is returned.
template <class R>
krArray* squaringPower(const krArray* A, R p) {
    const std::size_t n = krGetN(A);
    const krClassID cls = classOf<R>;
    const bool cplx = isComplex(A);
    OwnedArray result(mathcoreEyeClass(n, n, cls));
    // The identity gets a zero imaginary part when A is complex, because multiplyDenseInto writes
    // the imaginary result without checking that C has room for it. The copy in work inherits it.
    if (cplx) krSetImagData(result.get(), krCalloc(n * n == 0 ? 1 : n * n, sizeof(R)));
    OwnedArray work(krCreateDeepCopy(result.get()));
    OwnedArray base(krCreateDeepCopy(A));
    const std::size_t count = n * n;
    // |p| up to 2^31 needs more than 31 bits.
    std::int64_t k = static_cast<std::int64_t>(std::fabs(static_cast<double>(p)));
    while (true) {
        if (mu::DoubleScalarMod(static_cast<double>(k), 2.0) == 1.0) {
            // A product cannot be written over one of its operands, so the operand is first copied
            // to work.
            copyData<R>(work.get(), result.get(), count);
            multiplyDenseInto<R>(base.get(), work.get(), result.get());
        }
        k /= 2;
        // Leaving before the squaring saves one product whose result would not be used.
        if (k == 0) break;
        copyData<R>(work.get(), base.get(), count);
        multiplyDenseInto<R>(work.get(), work.get(), base.get());
    }
    work.reset();
    base.reset();
    // A negative power inverts once at the end: A^-3 is computed as the inverse of A^3.
    if (p < 0) result.reset(invertDense<R>(result.get()));
    return result.release();
}

// V*diag(f(d))/V from [V, D] = eig(X).
krArray* eigenPower(const krArray* A, const krArray* B) {
    // For a scalar base, a^B = V*diag(a.^d)/V with the eigenvalues of B; otherwise A^p =
    // V*diag(d.^p)/V with those of A. For A = diag(4, 9) and p = 0.5, d = (4, 9) becomes (2, 3),
    // giving diag(2, 3).
    const bool scalarBase = isOneElement(A);
    krArray* X = const_cast<krArray*>(scalarBase ? B : A);
    krArray* vd[2] = {nullptr, nullptr};
    kfEig(2, vd, 1, &X);
    OwnedArray V(vd[0]);
    OwnedArray D(vd[1]);
    krArray* d = nullptr;
    {
        krArray* in[1] = {D.get()};
        mathcoreDiagFcn(1, &d, 1, in);
    }
    OwnedArray dHeld(d);
    D.reset();
    krArray* powered = nullptr;
    {
        // The scalar and the eigenvalues swap places according to which operand is the matrix.
        krArray* in[2] = {scalarBase ? const_cast<krArray*>(A) : d, scalarBase ? d : const_cast<krArray*>(B)};
        callByName("power", 1, &powered, 2, in);
    }
    // Each intermediate result gets an owner as soon as it is returned and is released once the
    // next step has used it, which limits how many n-by-n arrays are alive together.
    OwnedArray poweredHeld(powered);
    dHeld.reset();
    krArray* P = nullptr;
    {
        krArray* in[1] = {powered};
        mathcoreDiagFcn(1, &P, 1, in);
    }
    OwnedArray PHeld(P);
    poweredHeld.reset();
    // T must be complex when either factor is, since a real V can meet complex powers in P.
    OwnedArray T(krCreateNumericArray_730(krGetNumberOfDimensions_730(V.get()), krGetDimensions_730(V.get()),
                                          krGetClassID(V.get()),
                                          (isComplex(V.get()) || isComplex(P)) ? krCOMPLEX : krREAL));
    multiplyDenseIntoChecked(V.get(), P, T.get());
    PHeld.reset();
    krArray* result = nullptr;
    krArray* in[2] = {T.get(), V.get()};
    kfMrdivide(1, &result, 2, in);
    return result;
}

// p is filled in by the test before squaringPower reads it, as the condition of ?: is evaluated
// first.
template <class R>
krArray* densePowerKernel(const krArray* A, const krArray* B) {
    R p = 0;
    OwnedArray result(takesSquaringPath<R>(B, p) ? squaringPower<R>(A, p) : eigenPower(A, B));
    krFreeImagIfZero(result.get());
    return result.release();
}

}  // namespace

// One single operand makes the whole computation single; otherwise both are brought to double.
krArray* densePower(const krArray* A, const krArray* B) {
    const krClassID cls = (krGetClassID(A) == krSINGLE_CLASS || krGetClassID(B) == krSINGLE_CLASS)
                              ? krSINGLE_CLASS
                              : krDOUBLE_CLASS;
    Converted a = mustBe(A, cls);
    Converted b = mustBe(B, cls);
    if (cls == krSINGLE_CLASS) return densePowerKernel<float>(a.get(), b.get());
    return densePowerKernel<double>(a.get(), b.get());
}

// Handles a sparse matrix with a real integer exponent by repeated squaring, and a full matrix
// with a sparse scalar exponent through densePower. Other combinations are refused with advice to
// use full operands.
krArray* sparsePower(const krArray* A, const krArray* B) {
    Converted a = mustBe(A, krDOUBLE_CLASS);
    Converted b = mustBe(B, krDOUBLE_CLASS);
    const bool sa = krIsSparse(a.get());
    OwnedArray result;
    if (sa && isOneElement(b.get()) && !isComplex(b.get())) {
        const double p = krGetScalar(b.get());
        if (!std::isfinite(p) || p != fixOf(p) || std::fabs(p) > 2147483647.0) {
            krErrMsgIdAndTxt("KORVEL:mpower:nonIntegerPower", "Use full(x)^full(y).");
        }
        std::int64_t k = static_cast<std::int64_t>(p);
        // X only borrows the current base: first the operand, or its inverse for a negative power,
        // later the array held by squared.
        const krArray* X = a.get();
        OwnedArray inverse;
        if (p < 0) {
            // Unlike the dense route, the inverse is taken first and then powered. For p = -6, k =
            // 6: the base goes from A^-1 to A^-2 and A^-4, and the result is A^-4*A^-2.
            inverse.reset(invertSparse(a.get()));
            X = inverse.get();
            k = -k;
        }
        const std::size_t n = krGetM(a.get());
        result.reset(sparseEye(n, n));
        if (isComplex(a.get())) ensureImag(result.get());
        OwnedArray squared;  // the current base when it is not the operand
        while (true) {
            if (k % 2 == 1) result.reset(sparseTimesSparse(X, result.get(), false, false, false, false, false, false));
            k /= 2;
            if (k == 0) break;
            OwnedArray next(sparseTimesSparse(X, X, false, false, false, false, false, false));
            // The new square is complete before the old base is freed, and X must be pointed at it
            // before the next pass.
            squared = std::move(next);
            inverse.reset();
            X = squared.get();
        }
    } else if (!sa && isOneElement(b.get())) {
        Converted fullB(b.get(), krMustBeFull(b.get()));
        result.reset(densePower(a.get(), fullB.get()));
    } else {
        krErrMsgIdAndTxt("KORVEL:mpower:ANotSparseOrBnotRealScalar", "Use full(x)^full(y).");
    }
    krFreeImagIfZero(result.get());
    return result.release();
}

void kfMpower(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 2, 2);
    const krArray* A = prhs[0];
    const krArray* B = prhs[1];
    // Two scalars need no matrix algebra and go to the elementwise power, before any check of
    // shape or class.
    if (isOneElement(A) && isOneElement(B)) {
        callByName("power", 1, plhs, 2, prhs);
        return;
    }
    if (krGetNumberOfDimensions_730(A) != 2 || krGetNumberOfDimensions_730(B) != 2) {
        krErrMsgIdAndTxt("KORVEL:mpower:inputsMustBe2D", "Inputs must be 2-D.");
    }
    const bool ok = (isOneElement(A) && isSquare(B)) || (isOneElement(B) && isSquare(A));
    if (!ok) {
        krErrMsgIdAndTxt("KORVEL:mpower:notScalarAndSquareMatrix", "Inputs must be a scalar and a square matrix.");
    }
    if (!krIsSparse(A) && !krIsSparse(B)) {
        plhs[0] = densePower(A, B);
        return;
    }
    // Refused here because sparsePower converts both operands to double and would otherwise accept
    // a single input silently.
    if (krGetClassID(A) == krSINGLE_CLASS || krGetClassID(B) == krSINGLE_CLASS) {
        krErrMsgIdAndTxt("KORVEL:mpower:sparseSingleNotSupported",
                         "MPOWER is not supported for one sparse input and one single input.");
    }
    plhs[0] = sparsePower(A, B);
}

// Integer classes are served only when both operands are scalars.
void kfMpowerInteger(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 2, 2);
    if (isOneElement(prhs[0]) && isOneElement(prhs[1])) {
        callByName("power", 1, plhs, 2, prhs);
        return;
    }
    krErrMsgIdAndTxt("KORVEL:mpower:integerNotSupported",
                     "MPOWER is not fully supported for integer classes. Both inputs must be scalar.");
}

}  // namespace korvel::numfactor
