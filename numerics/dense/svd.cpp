// svd: singular values and the full or economy singular value
// decomposition of a full matrix; svdDense also serves the matrix 2-norm.
#include <algorithm>
#include <complex>
#include <cstring>

#include "eig_support.h"
#include "gateway.h"
#include "handlers.h"
#include "lapack.h"
#include "libkr.h"
#include "mathcore.h"

namespace korvel::numfactor {

using namespace spectral;

namespace {

// The workspace at its optimal size when memory allows, else at the
// routine's minimum, whose allocation raises the out-of-memory error.
template <class T>
class SvdWorkspace {
public:
    // lwork goes in as the size from the workspace query and comes out as the length actually
    // allocated, so the caller must pass this same variable on to gesvd.
    SvdWorkspace(int& lwork, int minimum) {
        lwork = std::max(lwork, minimum);
        p_ = static_cast<T*>(krCallocEx(static_cast<size_t>(lwork), sizeof(T)));
        if (!p_) {
            lwork = minimum;
            p_ = static_cast<T*>(krCallocExCheck(static_cast<size_t>(minimum), sizeof(T)));
        }
    }
    ~SvdWorkspace() { krFreeEx(p_); }
    // Copying is disabled because the destructor frees p_, and two owners would free it twice.
    SvdWorkspace(const SvdWorkspace&) = delete;
    SvdWorkspace& operator=(const SvdWorkspace&) = delete;
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

}  // namespace

// Runs gesvd twice, first to ask for the workspace size and then to compute, and returns the
// largest singular value (0 for an empty matrix). mode 0 asks for full factors, 1 shortens U only,
// and 2 shortens whichever of U and V belongs to the longer side. status receives LAPACK's info,
// and A itself is left unmodified.
template <class R>
R svdDense(int& status, int nout, krArray** out, const krArray* A, int mode) {
    using L = Lapack<R>;
    using C = std::complex<R>;
    using LC = Lapack<C>;
    const size_t m = krGetM(A), n = krGetN(A), k = std::min(m, n);
    // For a 5-by-3 A, modes 1 and 2 both give a 5-by-3 U and a 3-by-3 S. For a 3-by-5 A, mode 1
    // changes nothing (S stays 3-by-5), while mode 2 gives a 3-by-3 S and a 5-by-3 V.
    const bool econU = mode == 1 || (mode == 2 && m >= n);
    const bool econV = mode == 2 && m < n;
    char jobu = nout < 2 ? 'N' : (econU ? 'S' : 'A');
    char jobvt = nout < 3 ? 'N' : (econV ? 'S' : 'A');
    const size_t sRows = nout < 2 ? k : (econU ? k : m);
    const size_t sCols = nout < 2 ? 1 : (econV ? m : n);
    const size_t uCols = econU ? k : m;
    const size_t vtRows = econV ? m : n;
    const int M = toLapackInt(m), N = toLapackInt(n);
    // LAPACK requires leading dimensions of at least 1, even for an empty matrix.
    const int lda = M > 1 ? M : 1;
    const int ldvt = vtRows > 1 ? toLapackInt(vtRows) : 1;
    const int query = -1;
    const int K = static_cast<int>(k);
    const int mx = std::max(M, N);

    krArray* S = newMatrix<R>(sRows, sCols, false);
    // The singular values are the sole output when fewer than two are requested; otherwise slot 0
    // is kept for U.
    out[nout < 2 ? 0 : 1] = S;
    R* s = realPart<R>(S);
    krArray* U = nullptr;
    krArray* VT = nullptr;
    int info = 0;
    if (!hasImag(A)) {
        Buf<R> a(m * n);
        // gesvd destroys its input matrix, so it works on a copy.
        copyBytes(a.get(), realPart<R>(A), m * n * sizeof(R));
        if (nout >= 2) U = mathcoreEyeClass(m, uCols, classOf<R>);
        if (nout >= 3) VT = mathcoreEyeClass(vtRows, n, classOf<R>);
        // With job 'N' gesvd does not reference that factor, so one dummy element is enough for
        // both pointers.
        R dummy = 0;
        R* u = U ? realPart<R>(U) : &dummy;
        R* vt = VT ? realPart<R>(VT) : &dummy;
        R optimum = 0;
        // An lwork of -1 makes this a size query: it only writes the optimal length to optimum.
        L::gesvd(&jobu, &jobvt, &M, &N, a.get(), &lda, s, u, &lda, vt, &ldvt, &optimum, &query, &info);
        int lwork = workspaceLength(optimum);
        // For a 5-by-3 matrix the minimum is max(16, 15) = 16. The added 1 keeps the length
        // positive when K is 0.
        SvdWorkspace<R> work(lwork, std::max(5 * K + 1, 3 * K + mx + 1));
        info = 0;
        L::gesvd(&jobu, &jobvt, &M, &N, a.get(), &lda, s, u, &lda, vt, &ldvt, work.get(), &lwork, &info);
    } else {
        Buf<C> a = Buf<C>::adopt(copyToInterleaved<R>(A, m, n));
        // An empty matrix leaves the factors as they start: identities.
        Buf<C> u(nout >= 2 ? m * uCols : 0), vt(nout >= 3 ? vtRows * n : 0);
        if (nout >= 2)
            for (size_t i = 0; i < std::min(m, uCols); ++i) u.get()[i + i * m] = R(1);
        if (nout >= 3)
            for (size_t i = 0; i < std::min(vtRows, n); ++i) vt.get()[i + i * vtRows] = R(1);
        // Complex gesvd needs this additional real workspace of 5 * min(m, n) elements.
        Buf<R> rwork(5 * k);
        C optimum{};
        LC::gesvd(&jobu, &jobvt, &M, &N, a.get(), &lda, s, u.get(), &lda, vt.get(), &ldvt, &optimum, &query,
                  rwork.get(), &info);
        int lwork = workspaceLength(optimum);
        SvdWorkspace<C> work(lwork, mx + 2 * K + 1);
        info = 0;
        LC::gesvd(&jobu, &jobvt, &M, &N, a.get(), &lda, s, u.get(), &lda, vt.get(), &ldvt, work.get(), &lwork,
                  rwork.get(), &info);
        if (nout >= 2) U = createFromInterleaved<R>(u.get(), m, m, uCols);
        if (nout >= 3) VT = createFromInterleaved<R>(vt.get(), vtRows, vtRows, n);
    }
    status = info;
    if (nout >= 2) {
        // gesvd left the k values at the top of the first column; this moves them onto the
        // diagonal. With sRows = 3, s[1] goes to s[4] and s[2] to s[8]. Each target lies beyond
        // the first column, so no value is overwritten before it is moved.
        for (size_t i = 1; i < k; ++i) {
            s[i * (sRows + 1)] = s[i];
            s[i] = 0;
        }
        out[0] = U;
    }
    if (nout >= 3) {
        // gesvd returns the conjugate transpose of V. The economy factor is m-by-n with m < n, so
        // it needs a new array; the other case is n-by-n and can be transposed in place.
        if (econV) {
            out[2] = mathcoreTranspose(VT, TranspFcnConjugate);
            krDestroyArray(VT);
        } else {
            krInPlaceBlockTranspose(VT, krGetData(VT), n, n);
            if (R* vi = imagPart<R>(VT)) blockTransposeSquare<R>(vi, n);
            out[2] = VT;
        }
    }
    dropZeroImag(nout, out);
    // gesvd sorts the values in descending order, and the diagonal move starts at index 1, so s[0]
    // is still the largest.
    return krGetNumberOfElements(S) ? s[0] : R(0);
}
template float svdDense<float>(int&, int, krArray**, const krArray*, int);
template double svdDense<double>(int&, int, krArray**, const krArray*, int);

void kfSvd(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nlhs > 3) krErrMsg(3);
    if (nrhs > 2) krErrMsg(1);
    if (nrhs < 1) krErrMsg(2);
    const krArray* A = prhs[0];
    if (krIsSparse(A)) fail("KORVEL:svd:noSVDsparse", "Use svds for sparse singular values and vectors.");
    int mode = 0;
    if (nrhs == 2) {
        const krArray* X = prhs[1];
        // Text is accepted only as 'econ'; a non-text option must be a real scalar equal to 0. The
        // two select different modes, which differ only when A has fewer rows than columns.
        if (krIsChar(X) ? krTxtCmp(X, "econ") == 0 : false) {
            mode = 2;
        } else if (!krIsChar(X) && (krIsNumeric(X) || krIsLogical(X)) && krIsScalar(X) && !krIsComplex(X) &&
                   krGetScalar(X) == 0) {
            mode = 1;
        } else {
            fail("KORVEL:svd:unknownOptionForEconomySizeDecomposition",
                 "Use svd(X,0) or svd(X,'econ') for economy size decomposition.");
        }
    }
    // A call with no output requested still produces one result, in plhs[0].
    const int nout = std::max(nlhs, 1);
    int status = 0;
    if (krIsDouble(A) || krIsSingle(A)) {
        if (!allFinite(A)) fail("KORVEL:svd:matrixWithNaNInf", "Input to SVD must not contain NaN or Inf.");
        if (krIsDouble(A))
            svdDense<double>(status, nout, plhs, A, mode);
        else
            svdDense<float>(status, nout, plhs, A, mode);
    } else {
        fail("KORVEL:svd:inputType", "First argument must be single or double.");
    }
    // A positive status means gesvd failed to converge. That is only a warning, so the outputs
    // already stored in plhs are still returned.
    if (status > 0) krWarningMsgIdAndTxt("KORVEL:svd:svdNoConvergence", "SVD did not converge at index = %d.", status);
}

}  // namespace korvel::numfactor
