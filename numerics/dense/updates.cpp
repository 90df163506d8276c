// cholupdate and qrupdate: rank-one changes of a Cholesky or QR factorization
// by sequences of plane rotations, without factoring again.
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "factor_util.h"
#include "givens.h"
#include "handlers.h"
#include "lapack.h"
#include "mtimes.h"
#include "updates.h"

namespace korvel::numfactor {

// --------------------------------------------------------------- rotations
namespace {

// hypot in double precision, rounded to the working precision.
template <class R>
R hypotOf(R a, R b) {
    return static_cast<R>(std::hypot(static_cast<double>(a), static_cast<double>(b)));
}

// A product in which an exactly zero factor part contributes nothing, even
// against an infinite or NaN part of the other factor.
template <class R>
R zeroSafe(R a, R b) {
    return (a == R(0) || b == R(0)) ? R(0) : a * b;
}

template <class R>
struct Cx {
    R re, im;
};

// Builds a complex product from four separately guarded real products. A real cosine passed as (c,
// 0) times infinity + 0i gives an infinite real part and a zero imaginary part; the plain formula
// would form 0 times infinity and turn the imaginary part into NaN.
template <class R>
Cx<R> productZeroSafe(R aRe, R aIm, R bRe, R bIm) {
    return {zeroSafe(aRe, bRe) - zeroSafe(aIm, bIm), zeroSafe(aRe, bIm) + zeroSafe(aIm, bRe)};
}

// The rotation store of one kernel call.
template <class R>
struct RotationStore {
    // The cosine is real and the sine is complex. An empty sIm marks real mode, which is how make
    // and sim tell the modes apart.
    std::vector<R> c, sRe, sIm;
    RotationStore(std::size_t count, bool cplx) : c(count), sRe(count), sIm(cplx ? count : 0) {}
    R sim(std::size_t i) const { return sIm.empty() ? R(0) : sIm[i]; }
    // Computes rotation i from the pair (a, b) and overwrites a with the combined value r. b comes
    // in by value, so a caller that keeps b in a matrix must store the zero there itself.
    void make(std::size_t i, R& aRe, R* aIm, R bRe, R bIm) {
        R rRe = 0, rIm = 0;
        const bool cplx = !sIm.empty();
        complexGivens<R>(aRe, aIm ? *aIm : R(0), bRe, bIm, &c[i], &sRe[i], cplx ? &sIm[i] : nullptr, &rRe,
                         cplx ? &rIm : nullptr);
        aRe = rRe;
        if (aIm) *aIm = rIm;
    }
    // Rotation i on one pair of an update kernel: zero-safe products in
    // complex mode, plain arithmetic in real mode.
    void rotate(std::size_t i, R& xRe, R* xIm, R& yRe, R* yIm) const {
        const R ci = c[i], sr = sRe[i];
        if (!xIm) {
            const R x = xRe, y = yRe;
            xRe = ci * x + sr * y;
            yRe = ci * y - sr * x;
            return;
        }
        const R si = sIm[i];
        // All four products are taken from the old x and y before either is overwritten; passing
        // -si in the second one conjugates the sine.
        const Cx<R> cx = productZeroSafe(ci, R(0), xRe, *xIm);
        const Cx<R> sy = productZeroSafe(sr, -si, yRe, *yIm);
        const Cx<R> cy = productZeroSafe(ci, R(0), yRe, *yIm);
        const Cx<R> sx = productZeroSafe(sr, si, xRe, *xIm);
        xRe = cx.re + sy.re;
        *xIm = cx.im + sy.im;
        yRe = cy.re - sx.re;
        *yIm = cy.im - sx.im;
    }
};

}  // namespace

// Finds a real c and a sine s with c*a + conj(s)*b = r and c*b - s*a = 0. The result r has the
// phase of a and the length of the pair: a = 3, b = 4 gives c = 0.6, s = 0.8, r = 5, and a = -3
// gives c = 0.6, s = -0.8, r = -5. A non-null rIm selects complex mode, and sIm must then be given
// too.
template <class R>
void complexGivens(R aRe, R aIm, R bRe, R bIm, R* c, R* sRe, R* sIm, R* rRe, R* rIm) {
    const bool cplx = rIm != nullptr;
    const R ta = cplx ? std::fabs(aRe) + std::fabs(aIm) : std::fabs(aRe);
    const R tb = cplx ? std::fabs(bRe) + std::fabs(bIm) : std::fabs(bRe);
    if (tb == R(0)) {
        *c = 1;
        *sRe = 0;
        *rRe = aRe;
        if (cplx) {
            *sIm = 0;
            *rIm = aIm;
        }
        return;
    }
    // A zero a has no phase and would make nuA a zero divisor below, so the rotation swaps
    // instead: c = 0, s = 1, and r takes b unchanged.
    if (ta == R(0)) {
        *c = 0;
        *sRe = 1;
        *rRe = bRe;
        if (cplx) {
            *sIm = 0;
            *rIm = bIm;
        }
        return;
    }
    // Dividing by the combined size brings the scaled parts to at most 1 in magnitude, and the
    // size is multiplied back into r. For a = 3, b = 4, sigma is 7, nu is 5/7 and scale is 5.
    const R sigma = ta + tb;
    const R ahRe = aRe / sigma, bhRe = bRe / sigma;
    const R ahIm = cplx ? aIm / sigma : R(0);
    const R bhIm = cplx ? bIm / sigma : R(0);
    const R nuA = cplx ? hypotOf(ahRe, ahIm) : std::fabs(ahRe);
    const R nuB = cplx ? hypotOf(bhRe, bhIm) : std::fabs(bhRe);
    const R nu = hypotOf(nuA, nuB);
    *c = nuA / nu;
    const R phiRe = ahRe / nuA, phiIm = ahIm / nuA;
    *sRe = (phiRe * bhRe + phiIm * bhIm) / nu;
    const R scale = nu * sigma;
    *rRe = phiRe * scale;
    if (cplx) {
        *sIm = (phiRe * bhIm - phiIm * bhRe) / nu;
        *rIm = phiIm * scale;
    }
}
template void complexGivens<float>(float, float, float, float, float*, float*, float*, float*, float*);
template void complexGivens<double>(double, double, double, double, double*, double*, double*, double*, double*);

// Applies one rotation to count pairs of elements spaced stride apart, by the formula of
// RotationStore::rotate but in plain arithmetic, so a zero factor against an infinity can yield
// NaN here. Null imaginary pointers select real mode.
template <class R>
void applyPlaneRotation(std::size_t count, R c, R sRe, R sIm, R* xRe, R* xIm, R* yRe, R* yIm, std::size_t stride) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = k * stride;
        const R xr = xRe[i], yr = yRe[i];
        if (!xIm) {
            xRe[i] = c * xr + sRe * yr;
            yRe[i] = c * yr - sRe * xr;
            continue;
        }
        const R xi = xIm[i], yi = yIm[i];
        // With a real sine the sIm terms are left out. This also keeps 0 times infinity from
        // forming, so for infinite data this branch can differ from the general one.
        if (stride == 1 && sIm == R(0)) {
            xRe[i] = c * xr + sRe * yr;
            xIm[i] = c * xi + sRe * yi;
            yRe[i] = c * yr - sRe * xr;
            yIm[i] = c * yi - sRe * xi;
        } else {
            xRe[i] = c * xr + (sRe * yr + sIm * yi);
            xIm[i] = c * xi + (sRe * yi - sIm * yr);
            yRe[i] = c * yr - (sRe * xr - sIm * xi);
            yIm[i] = c * yi - (sRe * xi + sIm * xr);
        }
    }
}
template void applyPlaneRotation<float>(std::size_t, float, float, float, float*, float*, float*, float*,
                                        std::size_t);
template void applyPlaneRotation<double>(std::size_t, double, double, double, double*, double*, double*, double*,
                                         std::size_t);

template <class R>
R* copyRealData(const krArray* A) {
    const std::size_t count = krGetNumberOfElements(A);
    krCheckMN(count == 0 ? 1 : count, 1, sizeof(R));
    R* out = static_cast<R*>(krMalloc((count == 0 ? 1 : count) * sizeof(R)));
    if (count) std::memcpy(out, krGetData(A), count * sizeof(R));
    return out;
}
template float* copyRealData<float>(const krArray*);
template double* copyRealData<double>(const krArray*);

// ----------------------------------------------------------------- kernels
namespace {
using namespace factor;

// Rewrites the upper triangular R in place so that the new R'*R equals the old one plus x*x'. The
// row x' is placed under R and rotated away column by column: column i first gets the rotations of
// the earlier columns, then a new one folds what is left of x' into the diagonal. For n = 1, R = 3
// and x = 4 give 5, as 9 + 16 = 25.
template <class R>
void cholUpdateRotations(R* Rr, R* Ri, std::size_t n, const R* xr, const R* xi) {
    const bool cplx = Ri != nullptr;
    RotationStore<R> store(n, cplx);
    for (std::size_t i = 0; i < n; ++i) {
        // The row x' to be absorbed holds conj(x).
        R wRe = xr[i];
        R wIm = cplx ? -xi[i] : R(0);
        // The rotations must run in the order they were made, because each one changes w before
        // the next uses it.
        for (std::size_t j = 0; j < i; ++j) {
            store.rotate(j, Rr[j + i * n], cplx ? &Ri[j + i * n] : nullptr, wRe, cplx ? &wIm : nullptr);
        }
        store.make(i, Rr[i + i * n], cplx ? &Ri[i + i * n] : nullptr, wRe, wIm);
    }
}

// Downdates R in place so that the new R'*R loses x*x'; p must hold the solution of R'*p = x.
// Returns 1 before touching R when the norm of p is not below 1, and otherwise 0 with p cleared.
// For n = 1, R = 5 and x = 4 give p = 0.8, alpha = 0.6, and a rotation that leaves R = 0.6*5 = 3,
// as 25 - 16 = 9.
template <class R>
int cholDowndateRotations(R* Rr, R* Ri, std::size_t n, R* pr, R* pi) {
    const bool cplx = Ri != nullptr;
    const int len = toLapackInt(n), one = 1;
    R nu = Lapack<R>::nrm2(&len, pr, &one);
    if (cplx) nu = hypotOf(nu, Lapack<R>::nrm2(&len, pi, &one));
    // A NaN norm cannot give a factor: it fails like a norm of 1 or more.
    if (!(nu < R(1))) return 1;
    // alpha completes p to a vector of length 1. The loop below rotates the entries of p into it
    // from the last to the first, which brings alpha to 1 up to rounding.
    R alpha = std::sqrt(R(1) - nu * nu);
    RotationStore<R> store(n, cplx);
    for (std::size_t i = n; i-- > 0;) {
        R alphaIm = 0;
        store.make(i, alpha, cplx ? &alphaIm : nullptr, pr[i], cplx ? pi[i] : R(0));
        pr[i] = 0;
        if (cplx) pi[i] = 0;
    }
    for (std::size_t j = 0; j < n; ++j) {
        // xi stands for a zero row placed above R. Running the rotations from row j up to row 0
        // keeps the column upper triangular and collects the removed row in xi, which is then
        // dropped. Rotations past j would only combine zeros.
        R xiRe = 0, xiIm = 0;
        for (std::size_t i = j + 1; i-- > 0;) {
            store.rotate(i, xiRe, cplx ? &xiIm : nullptr, Rr[i + j * n], cplx ? &Ri[i + j * n] : nullptr);
        }
    }
    return 0;
}

template <class R>
void cholupdateDense(int nlhs, krArray** plhs, int nrhs, const krArray* Rin, const krArray* x, const krArray* third) {
    if (krGetM(Rin) != krGetN(Rin)) krErrMsg(6);
    OwnedArray F(krCreateDeepCopy(Rin));
    const std::size_t n = krGetN(Rin);
    if (krGetNumberOfDimensions_730(x) != 2 || krGetM(x) != n || krGetN(x) != 1) {
        krErrMsgIdAndTxt("KORVEL:cholupdate:incorrectSecondInputArgument",
                         "Second argument must be a column vector of length %d.", static_cast<int>(n));
    }
    // The solve and the rotations touch no entry below the diagonal, so anything stored there has
    // to be cleared for the returned factor to be triangular.
    makeTriangular(F.get(), true);
    bool downdate = false;
    if (nrhs == 3) {
        char text[15] = {0};
        if (!krIsChar(third) || krGetString_730(third, text, sizeof text) != 0 ||
            (std::strcmp(text, "-") != 0 && std::strcmp(text, "+") != 0)) {
            krErrMsgIdAndTxt("KORVEL:cholupdate:incorrectThirdInputArgument", "Third argument must be '+' or '-'.");
        }
        downdate = text[0] == '-';
    }
    const bool cplx = isComplex(Rin) || isComplex(x);
    const int ln = toLapackInt(n), ld = ln > 1 ? ln : 1, one = 1;
    if (downdate) {
        int status = 0;
        int info = 0;
        if (!cplx) {
            KrBuffer<R> p = KrBuffer<R>::adopt(copyRealData<R>(x));
            // Solves R'*p = x. A positive info reports an exact zero on the diagonal; it becomes
            // status 2 and the downdate is skipped.
            Lapack<R>::trtrs("U", "T", "N", &ln, &one, realPart<R>(F.get()), &ld, p.get(), &ld, &info);
            status = info > 0 ? 2 : cholDowndateRotations<R>(realPart<R>(F.get()), nullptr, n, p.get(), nullptr);
        } else {
            // Complex LAPACK routines take interleaved values while the rotations take separate
            // real and imaginary arrays, so both operands are interleaved for the solve and p is
            // split again after it.
            Interleaved<R> Rbuf = interleavedCopy<R>(F.get(), ld, n);
            Interleaved<R> xbuf = interleavedCopy<R>(x, ld, 1);
            Lapack<std::complex<R>>::trtrs("U", "C", "N", &ln, &one, Rbuf.get(), &ld, xbuf.get(), &ld, &info);
            OwnedArray p(createFromInterleaved<R>(xbuf.get(), ld, n, 1));
            R* Fi = ensureImagOf<R>(F.get());
            status = info > 0 ? 2
                              : cholDowndateRotations<R>(realPart<R>(F.get()), Fi, n, realPart<R>(p.get()),
                                                         imagPart<R>(p.get()));
        }
        // A caller that asks for the second output gets the status as a number and no error. For
        // status 1 or 2 the first output is then the triangular copy of R without any downdate.
        if (nlhs >= 2) {
            plhs[1] = krCreateDoubleScalar(status);
        } else if (status == 1) {
            krErrMsgIdAndTxt("KORVEL:cholupdate:downdatedMatrixNotPosDef", "Downdated matrix must be positive definite.");
        } else if (status == 2) {
            krErrMsgIdAndTxt("KORVEL:cholupdate:singularCholeskyFactor", "Triangular Cholesky factor is singular.");
        }
    } else {
        if (nlhs > 1) krErrMsg(3);
        if (!cplx) {
            cholUpdateRotations<R>(realPart<R>(F.get()), nullptr, n, realPart<R>(x), nullptr);
        } else {
            R* Fi = ensureImagOf<R>(F.get());
            std::vector<R> zeroImag;
            const R* xi = imagPart<R>(x);
            if (!xi) {
                zeroImag.assign(n, R(0));
                xi = zeroImag.data();
            }
            cholUpdateRotations<R>(realPart<R>(F.get()), Fi, n, realPart<R>(x), xi);
        }
    }
    plhs[0] = F.release();
    krFreeImagIfZero(plhs[0]);
}

// Turns the factors of Q*R into those of Q*R + u*v', given w = Q'*u, since the sum equals Q*(R +
// w*v'). The first sweep rotates w from the bottom up until its first entry is left, so w*v' then
// changes the first row of R alone; the second sweep removes the subdiagonal that the first one
// filled. Both sweeps share one store.
template <class R>
void qrupdateRotations(R* Qr, R* Qi, R* Rr, R* Ri, std::size_t m, std::size_t n, R* wr, R* wi, const R* vr,
                       const R* vi) {
    // Without rows there is no first row to receive w(1)*v'.
    if (m == 0) return;
    const bool cplx = Qi != nullptr;
    const std::size_t count = m - 1;
    RotationStore<R> store(count, cplx);
    auto im = [&](R* base, std::size_t i) { return cplx ? &base[i] : nullptr; };
    // w becomes a multiple of the first unit vector.
    for (std::size_t k = count; k-- > 0;) store.make(k, wr[k], im(wi, k), wr[k + 1], cplx ? wi[k + 1] : R(0));
    // The same rotations make R upper Hessenberg ...
    for (std::size_t j = 0; j < n; ++j) {
        // Column j has entries down to row j, so rotations with k above j would combine zeros. For
        // m = 4 and j = 1 this runs k = 1, then 0, and the first of them fills row 2.
        for (std::size_t k = std::min(j + 1, count); k-- > 0;) {
            store.rotate(k, Rr[k + j * m], im(Ri, k + j * m), Rr[k + 1 + j * m], im(Ri, k + 1 + j * m));
        }
    }
    // ... and reach Q from the right.
    for (std::size_t k = count; k-- > 0;) {
        // Q takes the conjugate transpose of the rotation so that the product Q*R stays the same;
        // negating the sine's imaginary part gives that form. This must be finished before the
        // next loop, which overwrites the store.
        applyPlaneRotation<R>(m, store.c[k], store.sRe[k], -store.sim(k), Qr + k * m, cplx ? Qi + k * m : nullptr,
                              Qr + (k + 1) * m, cplx ? Qi + (k + 1) * m : nullptr, 1);
    }
    // Add w(1)*v' to the first row, then return R to triangular form.
    for (std::size_t j = 0; j < n; ++j) {
        if (!cplx) {
            Rr[j * m] = Rr[j * m] + wr[0] * vr[j];
        } else {
            const Cx<R> t = productZeroSafe(wr[0], wi[0], vr[j], -vi[j]);
            Rr[j * m] = Rr[j * m] + t.re;
            Ri[j * m] = Ri[j * m] + t.im;
        }
        const std::size_t upto = std::min(j + 1, m);
        for (std::size_t k = 0; k + 1 < upto; ++k) {
            store.rotate(k, Rr[k + j * m], im(Ri, k + j * m), Rr[k + 1 + j * m], im(Ri, k + 1 + j * m));
        }
        if (j + 1 < m) {
            store.make(j, Rr[j + j * m], im(Ri, j + j * m), Rr[j + 1 + j * m], cplx ? Ri[j + 1 + j * m] : R(0));
            // make leaves this entry unwritten, so the exact zero is stored here.
            Rr[j + 1 + j * m] = 0;
            if (cplx) Ri[j + 1 + j * m] = 0;
        }
    }
    // The second sweep made min(n, m - 1) rotations, and entries past that still hold the first
    // sweep's, which Q already has. For m = 5 and n = 2, rotations 0 and 1 are applied and 2 and 3
    // are not.
    const std::size_t last = std::min(n, count);
    for (std::size_t k = 0; k < last; ++k) {
        applyPlaneRotation<R>(m, store.c[k], store.sRe[k], -store.sim(k), Qr + k * m, cplx ? Qi + k * m : nullptr,
                              Qr + (k + 1) * m, cplx ? Qi + (k + 1) * m : nullptr, 1);
    }
}

template <class R>
void qrupdateDense(int nlhs, krArray** plhs, const krArray* Q, const krArray* Rin, const krArray* u,
                   const krArray* v) {
    // The rotations run over m-by-m columns of Q: another shape would be
    // read past its end.
    const std::size_t m = krGetM(Q);
    if (krGetNumberOfDimensions_730(Q) != 2 || krGetN(Q) != m) krErrMsg(6);
    const bool cplx = isComplex(Q) || isComplex(Rin) || isComplex(u) || isComplex(v);
    OwnedArray Qc(krCreateDeepCopy(Q));
    OwnedArray Rc(krCreateDeepCopy(Rin));
    if (krGetM(Rin) != m) krErrMsg(10);
    const std::size_t n = krGetN(Rin);
    if (krGetNumberOfDimensions_730(u) != 2 || krGetM(u) != m || krGetN(u) != 1) {
        krErrMsgIdAndTxt("KORVEL:qrupdate:thirdArgumentMustBeColumnVector",
                         "Third argument must be a column vector of length %d.", static_cast<int>(m));
    }
    if (krGetNumberOfDimensions_730(v) != 2 || krGetM(v) != n || krGetN(v) != 1) {
        krErrMsgIdAndTxt("KORVEL:qrupdate:forthArgumentMustBeColumnVector",
                         "Fourth argument must be a column vector of length %d.", static_cast<int>(n));
    }
    OwnedArray w(krCreateNumericMatrix_730(krGetN(Q), 1, classOf<R>, complexityOf(isComplex(Q) || isComplex(u))));
    multiplyTransposedInto(Q, u, w.get(), true, true, false, false);
    // The first sweep assumes zeros below the diagonal of R and skips them.
    makeTriangular(Rc.get(), true);
    std::vector<R> vZero;
    const R* vi = imagPart<R>(v);
    if (cplx) {
        ensureImagOf<R>(Qc.get());
        ensureImagOf<R>(Rc.get());
        ensureImagOf<R>(w.get());
        if (!vi) {
            vZero.assign(n, R(0));
            vi = vZero.data();
        }
    }
    qrupdateRotations<R>(realPart<R>(Qc.get()), imagPart<R>(Qc.get()), realPart<R>(Rc.get()), imagPart<R>(Rc.get()), m, n,
                         realPart<R>(w.get()), imagPart<R>(w.get()), realPart<R>(v), cplx ? vi : nullptr);
    plhs[0] = Qc.release();
    if (nlhs >= 2) plhs[1] = Rc.release();
    dropZeroImag(nlhs < 2 ? 1 : 2, plhs);
}

bool bothFloat(const krArray* a, const krArray* b) { return isFullFloat(a) && isFullFloat(b); }

// One single argument makes the whole computation single; double is used when none is single.
krClassID commonClass(std::initializer_list<const krArray*> args) {
    for (const krArray* a : args)
        if (krGetClassID(a) == krSINGLE_CLASS) return krSINGLE_CLASS;
    return krDOUBLE_CLASS;
}

}  // namespace

void kfCholupdate(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 2, nrhs, 2, 3);
    if (!bothFloat(prhs[0], prhs[1])) {
        krErrMsgIdAndTxt("KORVEL:cholupdate:inputType", "First and second arguments must be single or double.");
    }
    const krClassID cls = commonClass({prhs[0], prhs[1]});
    // The converted arguments are kept as locals because the kernel works on their raw pointers;
    // they have to live until byPrecision returns.
    Converted R = mustBe(prhs[0], cls);
    Converted x = mustBe(prhs[1], cls);
    const krArray* third = nrhs == 3 ? prhs[2] : nullptr;
    byPrecision(cls, [&]<class T>() { cholupdateDense<T>(nlhs, plhs, nrhs, R.get(), x.get(), third); });
}

void kfQrupdate(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 2, nrhs, 4, 4);
    for (int i = 0; i < 4; ++i) {
        if (!isFullFloat(prhs[i])) {
            krErrMsgIdAndTxt("KORVEL:qrupdate:inputType", "Input arguments must be single or double.");
        }
    }
    const krClassID cls = commonClass({prhs[0], prhs[1], prhs[2], prhs[3]});
    Converted Q = mustBe(prhs[0], cls);
    Converted R = mustBe(prhs[1], cls);
    Converted u = mustBe(prhs[2], cls);
    Converted v = mustBe(prhs[3], cls);
    byPrecision(cls, [&]<class T>() { qrupdateDense<T>(nlhs, plhs, Q.get(), R.get(), u.get(), v.get()); });
}

}  // namespace korvel::numfactor
