// qr: QR factorization of full single and double matrices (raw, full,
// economy, column pivoting), and the gateway of the sparse QR.
#include <algorithm>
#include <complex>

#include "factor_util.h"
#include "handlers.h"
#include "lapack.h"
#include "sparse_services.h"

namespace korvel::numfactor {
namespace {
using namespace factor;

// A workspace from the non-raising allocator, released with krFreeEx.
template <class E>
class Workspace {
public:
    Workspace() = default;
    ~Workspace() { krFreeEx(p_); }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    // The optimal size when it can be had, else the minimum (which raises
    // when even that cannot be allocated).
    void allocate(int optimal, int minimum) {
        // Releasing first keeps the old and new buffers from being held at once, so the earlier
        // contents are lost.
        release();
        length_ = optimal;
        // At least one element is requested, so a null result means the allocation failed and not
        // that the size was zero.
        p_ = static_cast<E*>(krCallocEx(static_cast<std::size_t>(std::max(optimal, 1)), sizeof(E)));
        if (!p_) {
            // length_ must drop together with the buffer, because LAPACK receives it as lwork and
            // would write past a shorter buffer.
            length_ = minimum;
            p_ = static_cast<E*>(krCallocExCheck(static_cast<std::size_t>(std::max(minimum, 1)), sizeof(E)));
        }
    }
    void release() {
        krFreeEx(p_);
        p_ = nullptr;
    }
    E* get() const { return p_; }
    const int* length() const { return &length_; }

private:
    E* p_ = nullptr;
    int length_ = 0;
};

// Chars are turned away before the value is read, since a char with code 0 would otherwise pass as
// the number 0.
bool isEconomyZero(const krArray* a) {
    if (krIsChar(a) || factor::isComplex(a) || !factor::isOneElement(a)) return false;
    if (!krIsNumeric(a) && !krIsLogical(a)) return false;
    return krGetScalar(a) == 0.0;
}

// The factorization of geqp3 (pivot) or geqrf into data, with its
// workspace left in work for the Q generation.
template <class E>
void factorize(bool pivot, int m, int n, E* data, int lda, int* jpvt, E* tau, Workspace<E>& work) {
    using Lp = Lapack<E>;
    using Re = typename Lp::Real;
    // The larger dimension is used because the same workspace may later serve generateQ, whose
    // column count can be the row count.
    const int big = std::max(m, n);
    int info = 0;
    E query{};
    const int ask = -1;
    KrBuffer<Re> rwork;
    if constexpr (Lp::isComplex) {
        if (pivot) rwork = KrBuffer<Re>(2 * static_cast<std::size_t>(n), true);
    }
    // One lambda serves both the size query and the real run, so the two calls cannot differ in
    // routine or arguments. Only the complex geqp3 takes rwork.
    auto call = [&](E* w, const int* lw) {
        if (pivot) {
            if constexpr (Lp::isComplex) {
                Lp::geqp3(&m, &n, data, &lda, jpvt, tau, w, lw, rwork.get(), &info);
            } else {
                Lp::geqp3(&m, &n, data, &lda, jpvt, tau, w, lw, &info);
            }
        } else {
            Lp::geqrf(&m, &n, data, &lda, tau, w, lw, &info);
        }
    };
    // With lwork -1 LAPACK only stores the best workspace size in query and leaves data untouched.
    call(&query, &ask);
    // Real geqp3 needs 3n+1 elements, complex geqp3 n+1 and geqrf n. A real pivoted 5-by-3 matrix
    // gets 3*5+1 = 16.
    const int minimum = (pivot && !Lp::isComplex) ? 3 * big + 1 : big + 1;
    // For an empty matrix the query result is ignored and the minimum used. The product is formed
    // in long long because m*n can overflow int.
    const int optimal = (static_cast<long long>(m) * n == 0) ? minimum : workspaceLength(query);
    work.allocate(optimal, minimum);
    call(work.get(), work.length());
    // With no rows there is nothing to pivot on, so the identity order is written here. An entry
    // left at 0 would make qrDense index row -1 when it builds the permutation matrix.
    if (pivot && m == 0) {
        for (int j = 0; j < n; ++j) jpvt[j] = j + 1;
    }
}

// orgqr/ungqr (m, q, k) on data; the workspace is sized afresh when asked.
template <class E>
void generateQ(int m, int q, int k, E* data, int lda, const E* tau, Workspace<E>& work, bool resize) {
    using Lp = Lapack<E>;
    int info = 0;
    // The workspace left by factorize was sized for n columns, which suffices while q does not
    // exceed n. A larger q needs a new query. Replacing the buffer loses nothing, as the
    // reflectors live in data and tau.
    if (resize) {
        E query{};
        const int ask = -1;
        Lp::ungqr(&m, &q, &k, data, &lda, tau, &query, &ask, &info);
        work.allocate(std::max(workspaceLength(query), q + 1), q + 1);
    }
    // The k reflectors stored below the diagonal of data are overwritten by the q columns of Q, so
    // the caller must have saved R by now.
    Lp::ungqr(&m, &q, &k, data, &lda, tau, work.get(), work.length(), &info);
}

// Factors a full matrix of precision R. One output gives the raw result, two give Q and R, and
// three turn on column pivoting. Results stay in owning wrappers until they are released into
// plhs, so an error on the way does not leak them.
template <class R>
void qrDense(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    if (nrhs == 2 && !isEconomyZero(prhs[1])) {
        krErrMsgIdAndTxt("KORVEL:qr:unknownOptionForEconomySizeDecomposition",
                         "Use qr(X,0) for economy size decomposition.");
    }
    const krArray* A = prhs[0];
    const std::size_t rows = krGetM(A), cols = krGetN(A), kk = std::min(rows, cols);
    const int m = toLapackInt(rows), n = toLapackInt(cols), k = static_cast<int>(kk);
    // LAPACK requires a leading dimension of at least 1, even for a matrix without rows.
    const int lda = m > 1 ? m : 1;
    const bool wantQ = nlhs > 1, pivot = nlhs == 3;
    // For a wide matrix the full form already has the economy sizes, so the flag is dropped. The
    // second argument still decides the shape of the permutation output below.
    const bool economy = nrhs == 2 && rows >= cols;
    const bool cplx = isComplex(A);
    const krClassID cls = classOf<R>;
    KrBuffer<int> jpvt;
    // geqp3 reads jpvt on entry, where 0 marks a column as free to move, and returns 1-based
    // column numbers in it.
    if (pivot) jpvt = KrBuffer<int>(cols, true);

    if (!cplx) {
        KrBuffer<R> tau(kk, true);
        Workspace<R> work;
        OwnedArray X(krCreateDeepCopy(A));
        R* Xr = realPart<R>(X.get());
        factorize<R>(pivot, m, n, Xr, lda, jpvt.get(), tau.get(), work);
        if (!wantQ) {
            // The raw result keeps R on and above the diagonal and the Householder vectors below
            // it.
            plhs[0] = X.release();
        } else if (economy) {
            // R is copied out before generateQ overwrites X. The strides differ: for a 5-by-3
            // input, entry (1,2) moves from element 1+2*5 = 11 to element 1+2*3 = 7.
            OwnedArray Rm(krCreateNumericMatrix_730(cols, cols, cls, krREAL));
            R* Rr = realPart<R>(Rm.get());
            for (std::size_t j = 0; j < cols; ++j)
                for (std::size_t i = 0; i <= j; ++i) Rr[i + j * cols] = Xr[i + j * rows];
            generateQ<R>(m, n, k, Xr, lda, tau.get(), work, false);
            plhs[0] = X.release();
            plhs[1] = Rm.release();
        } else {
            OwnedArray Q(krCreateNumericMatrix_730(rows, rows, cls, krREAL));
            R* Qr = realPart<R>(Q.get());
            // The reflectors move to Q and zeros take their place, which leaves X as the finished
            // R. The second bound stops a wide matrix from writing past the square Q.
            for (std::size_t j = 0; j < cols && j < rows; ++j) {
                for (std::size_t i = j + 1; i < rows; ++i) {
                    Qr[i + j * rows] = Xr[i + j * rows];
                    Xr[i + j * rows] = 0;
                }
            }
            // A tall matrix needs more columns in Q than were factorized, 5 against 3 for a 5-by-3
            // input, so the workspace is sized again.
            generateQ<R>(m, m, k, Qr, lda, tau.get(), work, rows > cols);
            plhs[0] = Q.release();
            plhs[1] = X.release();
        }
    } else {
        using C = std::complex<R>;
        KrBuffer<C> tau(kk, true);
        Workspace<C> work;
        // Q is generated in place, so a full Q of a tall matrix needs room for rows columns: a
        // 5-by-3 input gets a 5-by-5 buffer.
        const std::size_t ncols = (wantQ && rows > cols && !economy) ? rows : cols;
        Interleaved<R> buffer = interleavedCopy<R>(A, static_cast<std::size_t>(lda), ncols);
        factorize<C>(pivot, m, n, buffer.get(), lda, jpvt.get(), tau.get(), work);
        if (!wantQ) {
            plhs[0] = createFromInterleaved<R>(buffer.get(), lda, rows, cols);
        } else {
            const std::size_t q = economy ? cols : rows;
            // R has to leave the buffer before generateQ reuses it. The copy still carries
            // reflectors below its diagonal, hence the makeTriangular call.
            OwnedArray Rm(createFromInterleaved<R>(buffer.get(), lda, q, cols));
            makeTriangular(Rm.get(), true);
            generateQ<C>(m, static_cast<int>(q), k, buffer.get(), lda, tau.get(), work, q > cols);
            // For a wide matrix only the first rows columns of the buffer hold Q; the rest are not
            // copied.
            plhs[0] = createFromInterleaved<R>(buffer.get(), lda, rows, q);
            plhs[1] = Rm.release();
        }
    }
    if (pivot) {
        if (nrhs == 1) {
            OwnedArray E(krCreateNumericMatrix_730(cols, cols, cls, krREAL));
            R* Er = realPart<R>(E.get());
            // Column j of A*E is column jpvt[j] of A. With jpvt = 3, 1, 2 the ones land in
            // elements 2, 3 and 7 of the 3-by-3 E.
            for (std::size_t j = 0; j < cols; ++j) Er[static_cast<std::size_t>(jpvt[j] - 1) + j * cols] = 1;
            plhs[2] = E.release();
        } else {
            // With the second argument given, the permutation is a row vector of 1-based indices,
            // in double even for single input.
            OwnedArray e(krCreateDoubleMatrix_730(1, cols, krREAL));
            double* er = krGetPr(e.get());
            for (std::size_t j = 0; j < cols; ++j) er[j] = jpvt[j];
            plhs[2] = e.release();
        }
    }
    dropZeroImag(nlhs, plhs);
}

}  // namespace

// Checks the counts and the type before dispatch, because qrDense reads its arguments without
// testing the class of the matrix.
void kfQr(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 3, nrhs, 1, 2);
    const krArray* A = prhs[0];
    if (!factor::isFullFloat(A)) {
        krErrMsgIdAndTxt("KORVEL:qr:inputType", "First argument must be single or double.");
    }
    factor::byPrecision(krGetClassID(A), [&]<class R>() { qrDense<R>(nlhs, plhs, nrhs, prhs); });
}

// Sorts out the sparse call forms and picks a solver. A full first argument is handed on to kfQr.
void kfQrSparse(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 3, nrhs, 1, 3);
    const krArray* S = prhs[0];
    if (!krIsSparse(S)) {
        // The dense form has no right-hand side, so the limit falls from three inputs to two.
        checkArgCounts(nlhs, 3, nrhs, 1, 2);
        krArray* args[2] = {prhs[0], nullptr};
        OwnedArray fullCopy;
        if (nrhs == 2) {
            krArray* full = krMustBeFull(prhs[1]);
            // krMustBeFull may hand back its argument, which belongs to the caller; only a new
            // array is put under fullCopy to be freed on return.
            if (full != prhs[1]) fullCopy.reset(full);
            args[1] = full;
        }
        kfQr(nlhs, plhs, nrhs, args);
        return;
    }
    if (krGetClassID(S) != krDOUBLE_CLASS) krErrMsgIdAndTxt("KORVEL:qr:inputType", "First argument must be double.");
    const krArray* B = nullptr;
    bool economy = false;
    auto isZeroScalar = [](const krArray* a) {
        return !krIsChar(a) && factor::isOneElement(a) && !factor::isComplex(a) && krGetScalar(a) == 0.0;
    };
    if (nrhs == 2) {
        if (krIsChar(prhs[1])) {
            krErrMsgIdAndTxt("KORVEL:qr:unknownOptionForEconomySizeDecomposition",
                             "Use qr(X,0) for economy size decomposition.");
        }
        // A real scalar zero is taken as the economy flag even when S has one row and it could be
        // a right-hand side. Such a B needs the three-argument form.
        if (isZeroScalar(prhs[1])) {
            economy = true;
        } else {
            B = prhs[1];
        }
    } else if (nrhs == 3) {
        B = prhs[1];
        if (!isZeroScalar(prhs[2])) {
            krErrMsgIdAndTxt("KORVEL:qr:unknownOptionForEconomySizeDecomposition",
                             "Use qr(X,Y,0) for economy size decomposition.");
        }
        economy = true;
    }
    if (B) {
        if (nlhs < 2) krErrMsg(4);
        if (krGetClassID(B) != krDOUBLE_CLASS) krErrMsgIdAndTxt("KORVEL:qr:inputType", "Second argument must be double.");
        if (krGetM(B) != krGetM(S)) krErrMsgIdAndTxt("KORVEL:qr:rowDimNotMatch", "Row dimensions do not match.");
    }
    const bool complexInput = factor::isComplex(S) || (B && factor::isComplex(B));
    if (sparseQrUsesSuiteSparse() != 0) {
        if (complexInput) {
            spqrComplex(nlhs, plhs, S, B, economy);
        } else {
            spqrReal(nlhs, plhs, S, B, economy);
        }
        return;
    }
    // This branch runs only when sparseQrUsesSuiteSparse returns 0. It is narrower than the one
    // above: at most two outputs and real data only.
    if (nlhs > 2) krErrMsg(3);
    if (factor::isComplex(S) || (nrhs >= 2 && factor::isComplex(prhs[1]))) {
        krErrMsgIdAndTxt("KORVEL:qr:complexSparseQRnotAvailable", "Complex sparse QR is not yet available.");
    }
    qrSparseOld(nlhs, plhs, S, B, economy);
}

}  // namespace korvel::numfactor
