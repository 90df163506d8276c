// norm: vector p-norms and the matrix 1-, 2-, inf- and Frobenius norms of
// full and sparse arrays, with NaN winning over every other value.
#include <cmath>
#include <limits>

#include "eig_support.h"
#include "gateway.h"
#include "handlers.h"
#include "lapack.h"
#include "libkr.h"
#include "mathutil.h"

namespace korvel::numfactor {

using namespace spectral;

namespace {

// Selects the norm. P goes with a separate exponent p, which the kernel reads for that kind alone.
// Minus infinity stays a P norm with p = -Inf, while plus infinity has its own kind because it is
// also defined for matrices.
enum class NormKind { P, Inf, Fro };

// Running maximum (minimum) in which a NaN, once met, stays.
template <class R>
void nanMax(R& cur, R cand) {
    // Comparisons with NaN are false, so a NaN candidate needs its own test to get in, and the
    // check on cur then keeps it there: 3, NaN, 5 ends as NaN, not 5.
    if (!std::isnan(cur) && (cand > cur || std::isnan(cand))) cur = cand;
}
template <class R>
void nanMin(R& cur, R cand) {
    if (!std::isnan(cur) && (cand < cur || std::isnan(cand))) cur = cand;
}

template <class R>
R modulus(R x, R y) {
    return static_cast<R>(muFdlibm_hypot(static_cast<double>(x), static_cast<double>(y)));
}

// x^y: the integer power for small whole exponents, pow otherwise.
template <class R>
R power(R x, double y) {
    // NaN fails the first test and an infinite or large y the second, so the cast to int only sees
    // -2 to 2; y = 0.5 goes to pow.
    if (y == std::trunc(y) && std::fabs(y) <= 2)
        return static_cast<R>(mu::DoubleScalarIntPower(static_cast<double>(x), static_cast<int>(y)));
    return static_cast<R>(muFdlibm_pow(static_cast<double>(x), y));
}

struct Stored {
    size_t count;  // stored elements
    size_t m, n;
    bool sparse;
};

Stored storedOf(const krArray* A) {
    Stored s{0, krGetM(A), krGetN(A), krIsSparse(A)};
    // The last column pointer of a sparse array is its number of stored entries, so implicit zeros
    // are not part of count.
    s.count = s.sparse ? krGetJc(A)[s.n] : krGetNumberOfElements(A);
    return s;
}

// 0 all finite, 1 some infinite part and no NaN, 2 some NaN part.
template <class R>
int scanNonFinite(const krArray* A) {
    const size_t count = storedOf(A).count;
    int result = 0;
    for (const R* part : {realPart<R>(A), imagPart<R>(A)}) {
        if (!part) continue;
        for (size_t i = 0; i < count; ++i) {
            // A NaN ends the scan at once, while an infinity is only noted, because a later NaN,
            // perhaps in the imaginary part, must still win.
            if (std::isnan(part[i])) return 2;
            if (std::isinf(part[i])) result = 1;
        }
    }
    return result;
}

// Largest column sum of the moduli of the stored entries.
template <class R>
R sparseOneNorm(const krArray* A) {
    const size_t n = krGetN(A);
    const size_t* jc = krGetJc(A);
    const R* ar = realPart<R>(A);
    const R* ai = imagPart<R>(A);
    R best = 0;
    for (size_t j = 0; j < n; ++j) {
        R sum = 0;
        if (ai) {
            // Moduli are added up in double and rounded to R once per column.
            double wide = 0;
            for (size_t p = jc[j]; p < jc[j + 1]; ++p) wide += muFdlibm_hypot(ar[p], ai[p]);
            sum = static_cast<R>(wide);
        } else {
            for (size_t p = jc[j]; p < jc[j + 1]; ++p) sum += std::fabs(ar[p]);
        }
        nanMax(best, sum);
    }
    return best;
}

// Largest sum along rows (rowwise) or columns of a full matrix.
template <class R>
R fullLineNorm(const krArray* A, bool rowwise) {
    using L = Lapack<R>;
    const size_t m = krGetM(A), n = krGetN(A);
    const R* ar = realPart<R>(A);
    const R* ai = imagPart<R>(A);
    const size_t lines = rowwise ? m : n, len = rowwise ? n : m;
    // Element t of line l lies at l*across + t*along in column-major storage. For the rows of a
    // 2-by-3 matrix along is 2 and across is 1, so row 1 is read at offsets 1, 3 and 5.
    const size_t along = rowwise ? m : 1, across = rowwise ? 1 : m;
    const int count = toLapackInt(len);
    const int inc = toLapackInt(along);
    R best = 0;
    for (size_t l = 0; l < lines; ++l) {
        R sum = 0;
        if (ai) {
            for (size_t t = 0; t < len; ++t) sum += modulus(ar[l * across + t * along], ai[l * across + t * along]);
        } else {
            sum = L::asum(&count, ar + l * across, &inc);
        }
        nanMax(best, sum);
    }
    return best;
}

template <class R>
R normKernel(const krArray* A, NormKind kind, double p) {
    using L = Lapack<R>;
    const Stored st = storedOf(A);
    const bool vector = st.m < 2 || st.n < 2;
    const R* ar = realPart<R>(A);
    const R* ai = imagPart<R>(A);
    const R inf = std::numeric_limits<R>::infinity();
    auto mod = [&](size_t i) { return ai ? modulus(ar[i], ai[i]) : std::fabs(ar[i]); };

    // Catches empty arrays and sparse ones with nothing stored before a BLAS call or a division
    // sees them; a NaN exponent still gives NaN.
    if (st.count == 0) return kind == NormKind::P && std::isnan(p) ? std::numeric_limits<R>::quiet_NaN() : R(0);
    // The stored entries are contiguous, so a whole matrix can pass as one vector. Real and
    // imaginary parts are normed apart and then joined: parts of norm 3 and 4 give 5.
    if (kind == NormKind::Fro || (vector && kind == NormKind::P && p == 2)) {
        const int count = toLapackInt(st.count);
        const int one = 1;
        R r = L::nrm2(&count, ar, &one);
        if (ai) r = modulus(r, L::nrm2(&count, ai, &one));
        // Scaling by an infinite entry can produce NaN inside nrm2, so a NaN result is turned back
        // into infinity when the data itself holds no NaN.
        if (std::isnan(r) && scanNonFinite<R>(A) == 1) r = inf;
        return r;
    }
    if (vector) {
        if (kind == NormKind::P && p == -std::numeric_limits<double>::infinity()) {
            // A sparse vector with implicit zeros starts from 0, since those zeros are entries too
            // and no modulus is smaller; otherwise infinity lets the first entry replace it.
            R r = st.count == krGetNumberOfElements(A) ? inf : R(0);
            for (size_t i = 0; i < st.count; ++i) nanMin(r, mod(i));
            return r;
        }
        R mu = 0;
        for (size_t i = 0; i < st.count; ++i) nanMax(mu, mod(i));
        if (kind == NormKind::Inf) return mu;
        // Dividing by the largest modulus keeps the powers from overflowing for positive p. For [3
        // 4 5] and p = 3 the sum is 0.216 + 0.512 + 1 = 1.728, its cube root 1.2, and the result 5
        // * 1.2 = 6. A scale of 1 avoids 0/0 and Inf/Inf.
        const R sigma = (mu == 0 || std::isinf(mu)) ? R(1) : mu;
        R t = 0;
        for (size_t i = 0; i < st.count; ++i) t += power<R>(mod(i) / sigma, p);
        return sigma * power<R>(t, 1 / p);
    }
    if (kind == NormKind::Inf) {
        if (!st.sparse) return fullLineNorm<R>(A, true);
        // Compressed columns give no direct access to rows, so the row sums are taken as column
        // sums of a temporary transpose.
        OwnedArray t(krTranspose(A));
        return sparseOneNorm<R>(t.get());
    }
    if (p == 1) return st.sparse ? sparseOneNorm<R>(A) : fullLineNorm<R>(A, false);
    if (st.sparse) fail("KORVEL:norm:spNorm2notAvailable", "Sparse norm(S,2) is not available.");
    // Only the full matrix 2-norm gets this far. Non-finite data is answered here, so the SVD runs
    // on finite entries only.
    switch (scanNonFinite<R>(A)) {
        case 1:
            return inf;
        case 2:
            return std::numeric_limits<R>::quiet_NaN();
        default:
            break;
    }
    int status = 0;
    krArray* s = nullptr;
    // The norm is the return value; the array handed out through s is not needed and is freed at
    // once. A positive status only warns, and the value is still returned.
    const R r = svdDense<R>(status, 1, &s, A, 0);
    krDestroyArray(s);
    if (status > 0)
        krWarningMsgIdAndTxt("KORVEL:norm:lessAccurate", "Compute 2-NORM using SVD did not converge at index = %d.",
                             status);
    return r;
}

template <class R>
krArray* normResult(const krArray* A, NormKind kind, double p) {
    const R r = normKernel<R>(A, kind, p);
    krArray* out = newMatrix<R>(1, 1, false);
    *realPart<R>(out) = r;
    return out;
}

}  // namespace

void kfNorm(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 1) krErrMsg(3);
    if (nrhs > 2) krErrMsg(1);
    if (nrhs < 1) krErrMsg(2);
    const krArray* A = prhs[0];
    NormKind kind = NormKind::P;
    double p = 2;
    const char* unknown = "The only matrix norms available are 1, 2, inf, and 'fro'.";
    if (nrhs == 2) {
        const krArray* X = prhs[1];
        if (krIsChar(X)) {
            if (krTxtCmp(X, "fro") == 0)
                kind = NormKind::Fro;
            else if (krTxtCmp(X, "inf") == 0)
                kind = NormKind::Inf;
            else
                fail("KORVEL:norm:unknownNorm", unknown);
        } else {
            if (!(krIsNumeric(X) || krIsLogical(X)) || !krIsScalar(X) || krIsComplex(X))
                fail("KORVEL:norm:unknownNorm", unknown);
            p = krGetScalar(X);
            // Plus infinity becomes its own kind and so passes for matrices; minus infinity stays
            // an exponent and is refused below unless A is a vector.
            if (p == std::numeric_limits<double>::infinity())
                kind = NormKind::Inf;
            else if (!krIsVector2D(A) && p != 1 && p != 2)
                fail("KORVEL:norm:unknownNorm", unknown);
        }
    }
    if (krIsDouble(A))
        plhs[0] = normResult<double>(A, kind, p);
    else if (krIsSingle(A))
        plhs[0] = normResult<float>(A, kind, p);
    else
        fail("KORVEL:norm:inputType", "First argument must be single or double.");
}

}  // namespace korvel::numfactor
