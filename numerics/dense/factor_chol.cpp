// chol: the Cholesky factor of a full single or double matrix, with the
// failure index as an optional second output.
#include <complex>

#include "factor_util.h"
#include "handlers.h"
#include "lapack.h"

namespace korvel::numfactor {
namespace {
using namespace factor;

// kfChol checks the arguments and picks the precision, and choleskyDense does the work in an array
// of its own, so A stays untouched. Real data is factored in split storage, complex data in an
// interleaved copy that is split again afterwards. info is 0 on success, otherwise the 1-based
// column where the factorization failed. With one output a failure raises; with two it is returned
// and the factor shrinks to the part finished before that column.
template <class R>
void choleskyDense(int nlhs, krArray** plhs, const krArray* A, bool upper) {
    if (krGetM(A) != krGetN(A)) krErrMsg(6);
    const std::size_t order = krGetN(A);
    const int n = toLapackInt(order);
    const int ld = n > 1 ? n : 1;
    const char* uplo = upper ? "U" : "L";
    const krClassID cls = classOf<R>;
    const bool cplx = isComplex(A);
    int info = 0;
    bool nonRealDiagonal = false;
    OwnedArray factor;
    if (!cplx) {
        // Only the chosen triangle is copied into a zero matrix, so the other
        // triangle needs no clearing afterwards.
        factor.reset(krCreateNumericMatrix_730(order, order, cls, krREAL));
        Lapack<R>::lacpy(uplo, &n, &n, realPart<R>(A), &ld, realPart<R>(factor.get()), &ld);
        Lapack<R>::potrf(uplo, &n, realPart<R>(factor.get()), &ld, &info);
    } else {
        Interleaved<R> copy = interleavedCopy<R>(A, ld, order);
        Lapack<std::complex<R>>::potrf(uplo, &n, copy.get(), &ld, &info);
        factor.reset(createFromInterleaved<R>(copy.get(), ld, order, order));
        const R* Ai = imagPart<R>(A);
        for (std::size_t i = 0; i < order; ++i) {
            // potrf takes the diagonal as real and ignores its imaginary part, so that part is
            // tested here. The earlier failure wins: if potrf stopped at 4 and entry (2,2) has an
            // imaginary part, info becomes 2. The negated comparison also catches NaN.
            if (!(Ai[i + i * order] == R(0))) {
                const int position = static_cast<int>(i) + 1;
                if (info == 0 || info > position) info = position;
                nonRealDiagonal = true;
                break;
            }
        }
    }
    if (nlhs >= 2) {
        plhs[1] = krCreateDoubleScalar(info);
        if (info > 0) {
            // Info 3 keeps the leading 2-by-2 block; info 1 gives an empty factor, for which ldq
            // must still be 1.
            const int q = info - 1;
            const int ldq = q > 1 ? q : 1;
            OwnedArray leading(krCreateNumericMatrix_730(q, q, cls, complexityOf(cplx)));
            Lapack<R>::lacpy(uplo, &q, &q, realPart<R>(factor.get()), &ld, realPart<R>(leading.get()), &ldq);
            if (cplx) {
                Lapack<R>::lacpy(uplo, &q, &q, imagPart<R>(factor.get()), &ld, imagPart<R>(leading.get()), &ldq);
            }
            factor = std::move(leading);
        }
    } else if (info > 0) {
        if (!nonRealDiagonal) krErrMsg(11);
        krErrMsgIdAndTxt("KORVEL:chol:matrixMustBePosDefWithRealDiag",
                         "Matrix must be positive definite with real diagonal.");
    }
    // The interleaved copy carried both triangles of A, so the unused one is cleared. A shortened
    // factor needs no clearing, since lacpy filled one triangle of a zero matrix.
    if (info == 0 && cplx) makeTriangular(factor.get(), upper);
    plhs[0] = factor.release();
    dropZeroImag(nlhs < 2 ? 1 : 2, plhs);
}

}  // namespace

void kfChol(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 2, nrhs, 1, 2);
    bool upper = true;
    if (nrhs == 2) upper = parseShapeFlag(prhs[1], "KORVEL:chol:inputType");
    const krArray* A = prhs[0];
    // Anything but full single or double data would be read as the wrong
    // element type.
    if (!factor::isFullFloat(A)) {
        krErrMsgIdAndTxt("KORVEL:chol:inputType", "First argument must be single or double.");
    }
    factor::byPrecision(krGetClassID(A), [&]<class R>() { choleskyDense<R>(nlhs, plhs, A, upper); });
}

}  // namespace korvel::numfactor
