// lu: LU factorization with partial pivoting of full single or double
// matrices, and the gateway of the sparse LU.
#include <algorithm>
#include <complex>
#include <cstring>
#include <vector>

#include "factor_util.h"
#include "handlers.h"
#include "lapack.h"
#include "sparse_services.h"

namespace korvel::numfactor {
namespace {
using namespace factor;

// Writes every entry of one part (real or imaginary) of L's first kk
// columns: zeros above the diagonal, `diagonal` on it, and below it the
// multipliers of the factored array F, which leave zeros behind in F. rowOf,
// when given, sends row i to row rowOf[i] of L (the column is cleared whole
// first, which is cheaper than scattering its zeros); without it each
// column is two contiguous runs, filled and copied as such. As every entry
// is written, L needs no clearing before.
template <class R>
void splitMultipliers(R* L, R* F, std::size_t rows, std::size_t kk, R diagonal, const std::size_t* rowOf) {
    for (std::size_t j = 0; j < kk; ++j) {
        R* src = F + j * rows;
        R* dst = L + j * rows;
        if (rowOf) {
            std::fill(dst, dst + rows, R(0));
            dst[rowOf[j]] = diagonal;
            for (std::size_t i = j + 1; i < rows; ++i) dst[rowOf[i]] = src[i];
        } else {
            std::fill(dst, dst + j, R(0));
            dst[j] = diagonal;
            std::copy(src + j + 1, src + rows, dst + j + 1);
        }
        std::fill(src + j + 1, src + rows, R(0));
    }
}

template <class R>
void luDense(int nlhs, krArray** plhs, const krArray* A, bool permAsMatrix) {
    const std::size_t rows = krGetM(A), cols = krGetN(A), kk = std::min(rows, cols);
    const int m = toLapackInt(rows), n = toLapackInt(cols);
    const int ld = m > 1 ? m : 1;
    const krClassID cls = classOf<R>;
    const bool cplx = isComplex(A);
    KrBuffer<int> ipiv(kk, true);
    int info = 0;
    OwnedArray F;
    if (!cplx) {
        F.reset(krCreateDeepCopy(A));
        Lapack<R>::getrf(&m, &n, realPart<R>(F.get()), &ld, ipiv.get(), &info);
    } else {
        Interleaved<R> copy = interleavedCopy<R>(A, ld, cols);
        Lapack<std::complex<R>>::getrf(&m, &n, copy.get(), &ld, ipiv.get(), &info);
        F.reset(createFromInterleaved<R>(copy.get(), ld, rows, cols));
    }
    // A singular matrix is factored without complaint: info is not examined.
    if (nlhs <= 1) {
        plhs[0] = F.release();
        dropZeroImag(1, plhs);
        return;
    }
    std::vector<std::size_t> perm(rows);
    for (std::size_t i = 0; i < rows; ++i) perm[i] = i;
    for (std::size_t i = 0; i < kk; ++i) std::swap(perm[i], perm[static_cast<std::size_t>(ipiv[i] - 1)]);

    // [L, U] gives L in permuted rows, [L, U, P] in LAPACK's own.
    const std::size_t* rowOf = nlhs == 2 ? perm.data() : nullptr;
    OwnedArray L(krCreateUninitNumericMatrix(rows, kk, cls, complexityOf(cplx)));
    R* Fr = realPart<R>(F.get());
    splitMultipliers(realPart<R>(L.get()), Fr, rows, kk, R(1), rowOf);
    if (cplx) splitMultipliers(imagPart<R>(L.get()), imagPart<R>(F.get()), rows, kk, R(0), rowOf);
    // U reuses LAPACK's array: with more rows than columns each column moves
    // in place to the shorter leading dimension.
    if (rows > cols) {
        auto compact = [&](R* X) {
            for (std::size_t j = 0; j < cols; ++j) {
                std::memmove(X + j * kk, X + j * rows, (j + 1) * sizeof(R));
                std::fill(X + j * kk + j + 1, X + (j + 1) * kk, R(0));
            }
        };
        compact(Fr);
        if (cplx) compact(imagPart<R>(F.get()));
    }
    krSetM_730(F.get(), kk);
    plhs[0] = L.release();
    plhs[1] = F.release();
    if (nlhs >= 3) {
        if (permAsMatrix) {
            OwnedArray P(krCreateNumericMatrix_730(rows, rows, cls, krREAL));
            R* Pr = realPart<R>(P.get());
            for (std::size_t i = 0; i < rows; ++i) Pr[i + perm[i] * rows] = 1;
            plhs[2] = P.release();
        } else {
            OwnedArray p(krCreateDoubleMatrix_730(1, rows, krREAL));
            double* pr = krGetPr(p.get());
            for (std::size_t i = 0; i < rows; ++i) pr[i] = static_cast<double>(perm[i] + 1);
            plhs[2] = p.release();
        }
    }
    dropZeroImag(nlhs, plhs);
}

}  // namespace

void kfLu(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 3, nrhs, 1, 2);
    const krArray* A = prhs[0];
    // Sparse storage reaches the sparse gateway; here it would be read as
    // full data.
    if (!factor::isFullFloat(A)) {
        krErrMsgIdAndTxt("KORVEL:lu:inputType", "First argument must be single or double.");
    }
    bool permAsMatrix = true;
    if (nrhs == 2) permAsMatrix = parsePermFlag(prhs[1], "KORVEL:lu:inputType");
    factor::byPrecision(krGetClassID(A), [&]<class R>() { luDense<R>(nlhs, plhs, A, permAsMatrix); });
}

void kfLuSparse(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 5, nrhs, 1, 3);
    const krArray* A = prhs[0];
    if (!krIsSparse(A)) krErrMsgIdAndTxt("KORVEL:lu:notSparse", "Use lu(sparse(X),thresh).");
    if (krGetClassID(A) != krDOUBLE_CLASS) krErrMsgIdAndTxt("KORVEL:lu:inputType", "First argument must be double.");
    const krArray* thresh = nullptr;
    const krArray* flag = nullptr;
    if (nrhs == 2) {
        (krIsChar(prhs[1]) ? flag : thresh) = prhs[1];
    } else if (nrhs == 3) {
        thresh = prhs[1];
        flag = prhs[2];
    }
    const bool permAsMatrix = flag ? parsePermFlag(flag, "KORVEL:lu:inputType") : true;
    OwnedArray options;
    if (thresh) {
        if (!krIsNumeric(thresh) || factor::isComplex(thresh)) {
            krErrMsgIdAndTxt("KORVEL:lu:pivotThreshold", "The pivot thresholds for LU must be between 0 and 1.");
        }
        if (krGetNumberOfElements(thresh) > 2) {
            krErrMsgIdAndTxt("KORVEL:lu:pivotSize", "The threshold argument must have one or two elements");
        }
        Converted full(thresh, krMustBeFull(thresh));
        const char* names[1] = {"thresh"};
        options.reset(krCreateStructMatrix_730(1, 1, 1, names));
        krSetField_730(options.get(), 0, "thresh", krCreateDeepCopy(full.get()));
    }
    // The services write into slots of their own; only what was asked for
    // reaches the caller.
    krArray* out[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    const int wanted = nlhs < 1 ? 1 : nlhs;
    if (nlhs >= 4) {
        spluUMFPACK(A, options.get(), &out[0], &out[1], &out[2], &out[3], nlhs == 5 ? &out[4] : nullptr,
                    permAsMatrix);
    } else {
        double detRe = 1, detIm = 0;
        splu(A, options.get(), wanted, &out[0], &out[1], &out[2], &detRe, &detIm, permAsMatrix, 1, 0);
    }
    for (int i = 0; i < 5; ++i) {
        if (i < wanted) {
            plhs[i] = out[i];
        } else if (out[i]) {
            krDestroyArray(out[i]);
        }
    }
    dropZeroImag(wanted, plhs);
}

}  // namespace korvel::numfactor
