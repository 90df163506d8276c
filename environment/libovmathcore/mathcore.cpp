// Stand-in of the environment's math core: transposes, identities and diag.
#include "mathcore.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies element (i, j) of an m-by-n block to (j, i) of the n-by-m block.
void transposeBytes(const unsigned char* src, unsigned char* dst, size_t m, size_t n, size_t size) {
    // Both blocks are column-major: (i, j) lies at i + j * m in src and at j + i * n in dst. With
    // m = 2 and n = 3, element (1, 0) moves from position 1 to position 3. Nothing is buffered, so
    // src and dst must not overlap.
    for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < m; ++i) std::memcpy(dst + (i * n + j) * size, src + (j * m + i) * size, size);
}

template <class R>
void negate(void* data, size_t count) {
    R* d = static_cast<R*>(data);
    for (size_t i = 0; i < count; ++i) d[i] = -d[i];
}

// Conjugates in place by flipping the sign of the imaginary block alone. The count is that of
// stored values, so for a sparse array the caller passes its entry count, not rows times columns.
void negateImag(krArray* a, size_t count) {
    void* im = krGetImagData(a);
    // A real array has no imaginary block and is its own conjugate.
    if (im == nullptr) return;
    if (krGetClassID(a) == krSINGLE_CLASS) {
        negate<float>(im, count);
    } else if (krGetClassID(a) == krDOUBLE_CLASS) {
        negate<double>(im, count);
    } else {
        // Integer classes: negate by element size as signed values.
        switch (krGetElementSize(a)) {
            case 1: negate<signed char>(im, count); break;
            case 2: negate<short>(im, count); break;
            case 4: negate<int>(im, count); break;
            case 8: negate<long long>(im, count); break;
            default: break;
        }
    }
}

// A counting sort by row: count the entries of each row of a, turn the counts into column starts
// of t, then drop every entry into its place. The work grows with nnz + m + n, and no comparison
// sort is needed.
krArray* transposeSparse(const krArray* a) {
    const size_t m = krGetM(a), n = krGetN(a);
    const size_t* ir = krGetIr(a);
    const size_t* jc = krGetJc(a);
    // The last column pointer is the number of entries in use, so t is sized by the entries and
    // not by whatever room a has reserved.
    const size_t nnz = jc[n];
    const bool logical = krIsLogical(a);
    const bool complex = krIsComplex(a);
    krArray* t = logical ? krCreateSparseLogicalMatrix_730(n, m, nnz)
                         : krCreateSparse_730(n, m, nnz, complex ? krCOMPLEX : krREAL);
    size_t* tir = krGetIr(t);
    size_t* tjc = krGetJc(t);
    std::fill(tjc, tjc + m + 1, size_t{0});
    // Counts go one slot to the right so that the running sum below leaves starts, not ends. For a
    // 2-by-2 with jc = {0, 2, 3} and ir = {0, 1, 0}, tjc becomes {0, 2, 1} and then {0, 2, 3}.
    for (size_t k = 0; k < nnz; ++k) ++tjc[ir[k] + 1];
    for (size_t i = 0; i < m; ++i) tjc[i + 1] += tjc[i];
    // Fill positions with a cursor per row of a.
    size_t* cursor = static_cast<size_t*>(krMalloc((m + 1) * sizeof(size_t)));
    // The cursors advance as entries are placed; advancing tjc itself would destroy the column
    // starts of t.
    std::copy(tjc, tjc + m + 1, cursor);
    const size_t size = krGetElementSize(a);
    const unsigned char* re = static_cast<const unsigned char*>(krGetData(a));
    const unsigned char* im = static_cast<const unsigned char*>(krGetImagData(a));
    unsigned char* tre = static_cast<unsigned char*>(krGetData(t));
    unsigned char* tim = static_cast<unsigned char*>(krGetImagData(t));
    // Columns of a are visited in increasing order, so the row indices within each column of t
    // increase by themselves. In the example above the entries land at positions 0, 2 and 1, which
    // gives tir = {0, 1, 0}.
    for (size_t j = 0; j < n; ++j) {
        for (size_t k = jc[j]; k < jc[j + 1]; ++k) {
            const size_t dst = cursor[ir[k]]++;
            tir[dst] = j;
            std::memcpy(tre + dst * size, re + k * size, size);
            if (im && tim) std::memcpy(tim + dst * size, im + k * size, size);
        }
    }
    krFree(cursor);
    return t;
}

}  // namespace

krArray* mathcoreTranspose(const krArray* a, TranspFcnType kind) {
    // Cells and structures hold arrays, not values: copying their slots
    // byte by byte would give two owners to every element.
    if (!(krIsNumeric(a) || krIsLogical(a) || krIsChar(a)) || krGetNumberOfDimensions_730(a) != 2)
        krErrMsgIdAndTxt("KORVEL:transpose:inputType", "Transpose is defined for 2-D numeric, logical or char arrays.");
    krArray* t;
    if (krIsSparse(a)) {
        t = transposeSparse(a);
    } else {
        const size_t m = krGetM(a), n = krGetN(a);
        // The deep copy supplies an array of the same class and complexity; its values are then
        // overwritten from a. Reading from a and not from t keeps source and target apart.
        t = krCreateDeepCopy(a);
        const size_t dims[2] = {n, m};
        krSetDimensions_730(t, dims, 2);
        const size_t size = krGetElementSize(a);
        transposeBytes(static_cast<const unsigned char*>(krGetData(a)), static_cast<unsigned char*>(krGetData(t)), m,
                       n, size);
        if (krGetImagData(a))
            transposeBytes(static_cast<const unsigned char*>(krGetImagData(a)),
                           static_cast<unsigned char*>(krGetImagData(t)), m, n, size);
    }
    // Conjugation runs on the finished result, so a stays unchanged. For real input both kinds
    // give the same values.
    if (kind == TranspFcnConjugate)
        negateImag(t, krIsSparse(t) ? krGetJc(t)[krGetN(t)] : krGetNumberOfElements(t));
    return t;
}

namespace {
template <class T>
void setDiagonalOnes(void* data, size_t m, size_t n) {
    T* d = static_cast<T*>(data);
    // The step between diagonal elements is m + 1: a 2-by-3 array gets ones at positions 0 and 3.
    // The shorter side bounds the loop, so an empty array is left alone.
    for (size_t i = 0; i < std::min(m, n); ++i) d[i + i * m] = T(1);
}
}  // namespace

krArray* mathcoreEyeClass(size_t m, size_t n, krClassID classid) {
    krArray* e = classid == krLOGICAL_CLASS ? krCreateLogicalMatrix_730(m, n)
                                            : krCreateNumericMatrix_730(m, n, classid, krREAL);
    void* d = krGetData(e);
    // Only the diagonal is written, so the zeros elsewhere must come from the array's creation.
    switch (classid) {
        case krDOUBLE_CLASS: setDiagonalOnes<double>(d, m, n); break;
        case krSINGLE_CLASS: setDiagonalOnes<float>(d, m, n); break;
        case krLOGICAL_CLASS: setDiagonalOnes<bool>(d, m, n); break;
        // One has the same bit pattern in signed and unsigned integers of equal width, so each
        // pair of classes shares an instantiation.
        case krINT8_CLASS: case krUINT8_CLASS: setDiagonalOnes<unsigned char>(d, m, n); break;
        case krINT16_CLASS: case krUINT16_CLASS: setDiagonalOnes<unsigned short>(d, m, n); break;
        case krINT32_CLASS: case krUINT32_CLASS: setDiagonalOnes<unsigned int>(d, m, n); break;
        case krINT64_CLASS: case krUINT64_CLASS: setDiagonalOnes<unsigned long long>(d, m, n); break;
        default: break;
    }
    return e;
}

void mathcoreDiagFcn(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    // The argument counts are checked before prhs[0] is read.
    if (nlhs > 1) krErrMsg(3);
    if (nrhs > 1) krErrMsg(1);
    if (nrhs < 1) krErrMsg(2);
    const krArray* a = prhs[0];
    if (krIsSparse(a) || !(krIsNumeric(a) || krIsLogical(a)) || krGetNumberOfDimensions_730(a) != 2)
        krErrMsgIdAndTxt("KORVEL:diag:inputType", "Input must be a full 2-D numeric array.");
    const size_t m = krGetM(a), n = krGetN(a);
    const size_t size = krGetElementSize(a);
    const krComplexity cx = krIsComplex(a) ? krCOMPLEX : krREAL;
    const krClassID cls = krGetClassID(a);
    krArray* r;
    // A 1-by-1 input counts as a vector and gives a 1-by-1 result; a 1-by-0 input gives 0-by-0.
    const bool vector = (m == 1 || n == 1);
    if (vector) {
        const size_t k = m * n;
        r = cls == krLOGICAL_CLASS ? krCreateLogicalMatrix_730(k, k) : krCreateNumericMatrix_730(k, k, cls, cx);
        // Part 0 is the real block and part 1 the imaginary one, which is skipped when there is
        // none.
        for (int part = 0; part < 2; ++part) {
            const auto* src = static_cast<const unsigned char*>(part ? krGetImagData(a) : krGetData(a));
            auto* dst = static_cast<unsigned char*>(part ? krGetImagData(r) : krGetData(r));
            if (!src || !dst) continue;
            // Element i goes to (i, i) of the k-by-k result: for k = 3 the targets are positions
            // 0, 4 and 8.
            for (size_t i = 0; i < k; ++i) std::memcpy(dst + (i + i * k) * size, src + i * size, size);
        }
    } else {
        const size_t k = std::min(m, n);
        r = cls == krLOGICAL_CLASS ? krCreateLogicalMatrix_730(k, 1) : krCreateNumericMatrix_730(k, 1, cls, cx);
        for (int part = 0; part < 2; ++part) {
            const auto* src = static_cast<const unsigned char*>(part ? krGetImagData(a) : krGetData(a));
            auto* dst = static_cast<unsigned char*>(part ? krGetImagData(r) : krGetData(r));
            if (!src || !dst) continue;
            // The source position steps by m + 1, the result's by one; a 2-by-3 input is read at
            // positions 0 and 3.
            for (size_t i = 0; i < k; ++i) std::memcpy(dst + i * size, src + (i + i * m) * size, size);
        }
    }
    plhs[0] = r;
}
