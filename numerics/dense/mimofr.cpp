// mimofr: the frequency response G(s) = C*(s*E - A)^-1*B of a descriptor
// state-space system at many points, from one Hessenberg (or
// Hessenberg-triangular) reduction and one Hessenberg solve per point.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "factor_util.h"
#include "handlers.h"
#include "lapack.h"

namespace korvel::numfactor {
namespace {
using namespace factor;
using zd = std::complex<double>;

// The adjoint letter of the orthogonal multiplies, by precision.
template <class E>
constexpr const char* kAdjoint = Lapack<E>::isComplex ? "C" : "T";

// Reduces A (and E) to Hessenberg(-triangular) form, applying the
// transformations to B and C; without C the transformation takes its place.
// Buffers of element type E; C points at the caller's C buffer or receives
// a new krMalloc buffer (room for n*n complex values).
template <class E>
void stateSpaceToHessenberg(E* A, E* Emat, int n, E* B, int mB, E** C, int pC, E* work, std::size_t length) {
    using Lp = Lapack<E>;
    // The first n elements hold the reflector scalars and everything after them is LAPACK scratch.
    // In the descriptor branch that scratch later holds copies of B and C, so length must exceed n
    // by at least the larger of the two.
    E* tau = work;
    E* rest = work + n;
    const int lwork = static_cast<int>(std::min<std::size_t>(length - static_cast<std::size_t>(n), 2147483647u));
    const int ilo = 1, ld = std::max(n, 1);
    int info = 0;
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    // With no E only A is reduced, A = Q*H*Q^H. B must then become Q^H*B and C become C*Q, so that
    // C*(s*I - A)^-1*B keeps its value in the new coordinates.
    if (!Emat) {
        Lp::gehrd(&n, &ilo, &n, A, &ld, tau, rest, &lwork, &info);
        Lp::unmhr("L", kAdjoint<E>, &n, &mB, &ilo, &n, A, &ld, tau, B, &ld, rest, &lwork, &info);
        if (*C) {
            const int ldc = std::max(pC, 1);
            Lp::unmhr("R", "N", &pC, &n, &ilo, &n, A, &ld, tau, *C, &ldc, rest, &lwork, &info);
        } else {
            // Room for 2*nn doubles is taken even when E is double, so that the caller can widen
            // the matrix to complex form in place. A still carries the reflectors below its
            // subdiagonal, which unghr turns into the explicit Q.
            E* Q = static_cast<E*>(krCalloc(2 * nn, sizeof(double)));
            std::memcpy(Q, A, nn * sizeof(E));
            Lp::unghr(&n, &ilo, &n, Q, &ld, tau, rest, &lwork, &info);
            *C = Q;
        }
        return;
    }
    // gghrd expects a triangular E, so E is factored as Q*R first and Q^H is applied to A and B.
    // Both multiplies read the reflectors stored in Emat and tau, so they must come before gghrd
    // overwrites Emat.
    Lp::geqrf(&n, &n, Emat, &ld, tau, rest, &lwork, &info);
    Lp::unmqr("L", kAdjoint<E>, &n, &n, &n, Emat, &ld, tau, A, &ld, rest, &lwork, &info);
    Lp::unmqr("L", kAdjoint<E>, &n, &mB, &n, Emat, &ld, tau, B, &ld, rest, &lwork, &info);
    KrBuffer<E> Q2(nn, true);
    E* Z = static_cast<E*>(krCalloc(2 * nn, sizeof(double)));
    // Zheld owns Z from here on: it frees Z when the caller supplied a C, and gives it up at the
    // end when Z itself becomes the C result.
    KrBuffer<E> Zheld = KrBuffer<E>::adopt(Z);
    // Both accumulators start from the identity, giving A = Q2*H*Z^H and E = Q2*T*Z^H. B therefore
    // needs Q2^H from the left and C needs Z from the right.
    Lp::gghrd("I", "I", &n, &ilo, &n, A, &ld, Emat, &ld, Q2.get(), &ld, Z, &ld, &info);
    const E one = E(1), zero = E(0);
    const std::size_t bCount = static_cast<std::size_t>(n) * static_cast<std::size_t>(mB);
    // gemm may not write over its own operand, so B is copied to the scratch first; C is treated
    // the same way below.
    std::memcpy(rest, B, bCount * sizeof(E));
    Lp::gemm(kAdjoint<E>, "N", &n, &mB, &n, &one, Q2.get(), &ld, rest, &ld, &zero, B, &ld);
    if (*C) {
        const int ldc = std::max(pC, 1);
        const std::size_t cCount = static_cast<std::size_t>(pC) * static_cast<std::size_t>(n);
        std::memcpy(rest, *C, cCount * sizeof(E));
        Lp::gemm("N", "N", &pC, &n, &n, &one, rest, &ldc, Z, &ld, &zero, *C, &ldc);
    } else {
        *C = Zheld.release();
    }
}

// count reals at the front of a buffer with room for 2*count become count
// complex values with zero imaginary parts.
void expandToInterleaved(double* buffer, std::size_t count) {
    // Runs from the back because element i moves to slots 2i and 2i+1, which never lie below i.
    // With two values a, b, the pass for b fills slots 2 and 3, then the pass for a fills slots 0
    // and 1; going forward would overwrite b before it was read.
    for (std::size_t i = count; i-- > 0;) {
        const double v = buffer[i];
        buffer[2 * i + 1] = 0;
        buffer[2 * i] = v;
    }
}

// A real copy of an array's data in a buffer with room for the complex form.
KrBuffer<double> realCopyForExpansion(const krArray* a) {
    const std::size_t count = krGetNumberOfElements(a);
    KrBuffer<double> b(2 * count, true);
    if (count) std::memcpy(b.get(), krGetPr(a), count * sizeof(double));
    return b;
}

void mimofrKernel(int /*nlhs*/, krArray** plhs, int /*nrhs*/, krArray** args) {
    const krArray *A = args[0], *B = args[1], *C = args[2], *E = args[3], *s = args[4];
    const std::size_t n = krGetN(A);
    if (krGetM(A) != n) krErrMsg(6);
    // A 0-by-0 B is accepted whatever n is; it gives mB = 0, and the computation below is skipped.
    const bool bEmpty = krGetM(B) == 0 && krGetN(B) == 0;
    if (!bEmpty && krGetM(B) != n) krErrMsg(10);
    const std::size_t mB = krGetN(B);
    const bool hasC = !(krGetM(C) == 0 && krGetN(C) == 0);
    if (hasC && krGetN(C) != n) krErrMsg(10);
    // Without C the output is the state itself, as if C were the n-by-n identity, so the result
    // has n rows.
    const std::size_t pC = hasC ? krGetM(C) : n;
    if (krGetM(E) != krGetN(E)) krErrMsg(6);
    // An empty E stands for the identity.
    const bool hasE = krGetN(E) > 0;
    if (hasE && krGetN(E) != n) krErrMsg(10);
    const std::size_t K = krGetNumberOfElements(s);
    const double* sRe = krGetPr(s);
    KrBuffer<double> sZero;
    const double* sIm = krGetPi(s);
    // Real points get an array of zeros as imaginary parts, so the loop can read both parts
    // without a test.
    if (!sIm) {
        sZero = KrBuffer<double>(K, true);
        sIm = sZero.get();
    }
    const std::size_t dims[3] = {pC, mB, K};
    OwnedArray G(krCreateNumericArray_730(3, dims, krDOUBLE_CLASS, krCOMPLEX));

    if (n > 0 && pC > 0 && mB > 0) {
        const int ni = toLapackInt(n), mBi = toLapackInt(mB), pCi = toLapackInt(pC);
        const bool complexAny = isComplex(A) || isComplex(B) || isComplex(C) || isComplex(E);
        // E need not be triangular here: A - s*E is upper Hessenberg as soon as both matrices are,
        // and that is the form passed to the solver.
        const bool isHess = isUpperHessenberg(A) && (!hasE || isUpperHessenberg(E));
        // After a reduction C2 is needed even when the caller gave no C, since it then holds the
        // transformation that leads back to the original states. Only an unreduced system without
        // C can use the solution directly.
        const bool useC = hasC || !isHess;
        // The reduction keeps its reflector scalars and, in the descriptor
        // case, copies of B and C in this workspace: it holds n more
        // elements than the larger copy.
        const std::size_t length =
            std::max({pC * mB, n * std::max({std::size_t{33}, mB, pC}), n + std::max(n * mB, pC * n)});
        krCheckMN(length, 2, sizeof(double));
        // For n = 10, mB = 2, pC = 3 the length is max(6, 330, 40) = 330, which leaves 32 elements
        // per column after the scalars. Once the reduction is over, the same buffer receives the
        // pC*mB product of each point.
        KrBuffer<zd> work(length, true);
        KrBuffer<zd> A2, B2, C2, E2;
        auto adoptReal = [](KrBuffer<double>&& b) { return KrBuffer<zd>::adopt(reinterpret_cast<zd*>(b.release())); };
        if (complexAny || isHess) {
            A2 = interleavedCopy<double>(A, n, n);
            B2 = interleavedCopy<double>(B, n, mB);
            if (hasC) C2 = interleavedCopy<double>(C, pC, n);
            if (hasE) E2 = interleavedCopy<double>(E, n, n);
            if (!isHess) {
                zd* c = C2.get();
                stateSpaceToHessenberg<zd>(A2.get(), hasE ? E2.get() : nullptr, ni, B2.get(), mBi, &c, pCi,
                                           work.get(), length);
                if (!hasC) C2 = KrBuffer<zd>::adopt(c);
            }
        } else {
            // A real system is reduced in real arithmetic and widened to complex only afterwards,
            // because the shift by s is what makes it complex. The complex workspace is lent as
            // twice as many doubles.
            KrBuffer<double> a = realCopyForExpansion(A), b = realCopyForExpansion(B);
            KrBuffer<double> c, e;
            if (hasC) c = realCopyForExpansion(C);
            if (hasE) e = realCopyForExpansion(E);
            double* cp = c.get();
            stateSpaceToHessenberg<double>(a.get(), hasE ? e.get() : nullptr, ni, b.get(), mBi, &cp, pCi,
                                           reinterpret_cast<double*>(work.get()), 2 * length);
            if (!hasC) c = KrBuffer<double>::adopt(cp);
            expandToInterleaved(a.get(), n * n);
            expandToInterleaved(b.get(), n * mB);
            expandToInterleaved(c.get(), pC * n);
            if (hasE) expandToInterleaved(e.get(), n * n);
            // The buffers change element type without a copy, which is valid only after
            // expandToInterleaved has filled both halves of each complex value.
            A2 = adoptReal(std::move(a));
            B2 = adoptReal(std::move(b));
            C2 = adoptReal(std::move(c));
            if (hasE) E2 = adoptReal(std::move(e));
        }

        const std::size_t nn = n * n, nb = n * mB, slice = pC * mB;
        KrBuffer<zd> M(nn), X(nb);
        double* Gr = krGetPr(G.get());
        double* Gi = krGetPi(G.get());
        bool infinite = false, inaccurate = false;
        const int one = 1, nnInt = toLapackInt(nn);
        const zd unit(1, 0), zero(0, 0);
        for (std::size_t k = 0; k < K; ++k) {
            // The slice of an infinite point is not written and keeps the values G was created
            // with.
            if (std::isinf(sRe[k]) || std::isinf(sIm[k])) continue;
            const zd point(sRe[k], sIm[k]);
            // M is rebuilt as A - s*E for each point. This is the negative of the matrix in G(s),
            // which spares negating A; the sign is put right when the slice is stored.
            std::memcpy(M.get(), A2.get(), nn * sizeof(zd));
            if (hasE) {
                const zd factor = -point;
                Lapack<zd>::axpy(&nnInt, &factor, E2.get(), &one, M.get(), &one);
            } else {
                for (std::size_t i = 0; i < n; ++i) M[i + i * n] -= point;
            }
            std::memcpy(X.get(), B2.get(), nb * sizeof(zd));
            // X goes in as a copy of B2 and is read back as the solution.
            const double rho = hessenbergSolveCore<double>(n, mB, true, false, reinterpret_cast<double*>(M.get()),
                                                           reinterpret_cast<double*>(X.get()), nullptr, false);
            double* gr = Gr + k * slice;
            double* gi = Gi + k * slice;
            // A zero return is taken as a pole at this point: the whole slice becomes infinite
            // with zero imaginary parts, and the loop goes on to the next point.
            if (rho == 0) {
                std::fill(gr, gr + slice, HUGE_VAL);
                std::fill(gi, gi + slice, 0.0);
                infinite = true;
                continue;
            }
            if (rho < 0x1p-52) inaccurate = true;
            const zd* Y = X.get();
            if (useC) {
                Lapack<zd>::gemm("N", "N", &pCi, &mBi, &ni, &unit, C2.get(), &pCi, X.get(), &ni, &zero, work.get(),
                                 &pCi);
                Y = work.get();
            }
            // For A = -1, B = C = 1 and s = 0, M is -1 and Y is -1, so the stored value is 1,
            // which equals 1/(s - A).
            for (std::size_t i = 0; i < slice; ++i) {
                gr[i] = -Y[i].real();
                gi[i] = -Y[i].imag();
            }
        }
        // The loop only sets flags, so each warning is given at most once however many points are
        // affected.
        if (infinite) {
            krWarningMsgIdAndTxt("KORVEL:mimofr:InfiniteFreqResp",
                                 "Frequency response is infinite at some frequencies due to poles on frequency axis.");
        }
        if (inaccurate) {
            krWarningMsgIdAndTxt("KORVEL:mimofr:InaccurateResult",
                                 "Frequency point near pole. Results may be inaccurate.");
        }
    }
    plhs[0] = G.release();
    krFreeImagIfZero(plhs[0]);
}

}  // namespace

void kfMimofr(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 5, 5);
    // Converted from the fifth to the first; sparse storage is made full so
    // that every argument is read as full double data.
    OwnedArray owned[5];
    krArray* args[5] = {};
    for (int i = 4; i >= 0; --i) {
        krArray* d = krMustBe(prhs[i], krDOUBLE_CLASS);
        // owned takes an array only when the conversion made a new one; an argument returned
        // unchanged still belongs to the caller.
        if (d != prhs[i]) owned[i].reset(d);
        if (krIsSparse(d)) {
            krArray* full = krMustBeFull(d);
            // The full array exists before reset frees the converted sparse one, so the source
            // stays alive while it is being read.
            if (full != d) owned[i].reset(full);
            d = full;
        }
        args[i] = d;
    }
    mimofrKernel(nlhs, plhs, nrhs, args);
}

}  // namespace korvel::numfactor
