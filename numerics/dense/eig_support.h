#pragma once
// Private helpers of the spectral kernels (eig, schur, qz, norm, svd, hess,
// balance, ordeig/ordschur/ordqz): typed views of arrays, zero-filled work
// buffers, option texts and raising with a fixed text.
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstring>

#include "gateway.h"
#include "lapack.h"
#include "libkr.h"

namespace korvel::numfactor::spectral {

// Flagged complex with imaginary data present.
inline bool hasImag(const krArray* a) {
    return krIsComplex(a) && krGetImagData(a) != nullptr;
}

inline bool isSquare(const krArray* a) {
    return krGetM(a) == krGetN(a);
}

template <class R>
inline krArray* newMatrix(size_t m, size_t n, bool complex) {
    return krCreateNumericMatrix_730(m, n, classOf<R>, complex ? krCOMPLEX : krREAL);
}

// A zero-filled work buffer from the array library (never empty, so LAPACK
// always gets a valid address); freed when the kernel leaves.
template <class T>
struct Buf : KrBuffer<T> {
    explicit Buf(size_t count) : KrBuffer<T>(count, true) {}
    Buf(KrBuffer<T>&& b) : KrBuffer<T>(std::move(b)) {}
    static Buf adopt(T* p) { return Buf(KrBuffer<T>::adopt(p)); }
};

// Moves entries 1 ... n-1 of the first column of an n-by-n matrix onto its
// diagonal (LAPACK leaves eigenvalues in the first n entries of a result).
template <class R>
void columnToDiagonal(R* d, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        d[i * (n + 1)] = d[i];
        d[i] = 0;
    }
}

// Option text of a char argument as the builtins read it: at most 14
// characters into a 15-character buffer.
struct OptionText {
    char text[15] = {};
    explicit OptionText(const krArray* a) { krGetString_730(a, text, sizeof text); }
    bool is(const char* word) const { return std::strcmp(text, word) == 0; }
};

// memcpy that accepts the null data of an empty array.
inline void copyBytes(void* to, const void* from, size_t bytes) {
    if (bytes != 0) std::memcpy(to, from, bytes);
}

[[noreturn]] inline void fail(const char* id, const char* text) {
    krErrMsgIdAndTxt(id, "%s", text);
}

inline void warn(const char* id, const char* text) {
    krWarningMsgIdAndTxt(id, "%s", text);
}

inline size_t ldOf(size_t n) {
    return std::max<size_t>(n, 1);
}

}  // namespace korvel::numfactor::spectral

namespace korvel::numfactor {

// The SVD kernel of svd and of the matrix 2-norm: fills out[0..nout-1]
// (S alone, or U and S, or U, S and V), status receives LAPACK's info; gives
// the largest singular value (0 when there is none).
template <class R>
R svdDense(int& status, int nout, krArray** out, const krArray* A, int mode);

// The non-convergence warning of eig for a positive info.
void warnEigNoConvergence(int info);

// Eigenvalues of a sparse real symmetric matrix of bandwidth b (n-by-1).
krArray* eigSparseValues(const krArray* A, size_t b);

// In-place reduction of a symmetric band (n-by-(b+1), column k holding the
// k-th superdiagonal by row) to tridiagonal form.
void bandToTridiagonal(size_t n, size_t b, double* w);

// One pass of the reordering loop over cluster labels (see ord.cpp).
int nextCluster(int count, int* labels, lapack_logical* select);

}  // namespace korvel::numfactor
