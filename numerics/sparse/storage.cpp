// Helpers that resize, replace, extend or create the storage of sparse
// arrays, and the small index conversions the sparse routines share.
#include <algorithm>
#include <cstring>

#include "sparse_core.h"

namespace korvel::numfactor {

// The imaginary array is resized only if A has one, and jc is left alone, so newNzmax must cover
// the entries in use. Sizes come from A's own element size, which lets values narrower than double
// through.
void reallocSparse(krArray* A, std::size_t newNzmax) {
    const std::size_t elementSize = krGetElementSize(A);
    krCheckMN(newNzmax, 1, elementSize);
    krCheckMN(newNzmax, 1, sizeof(krIndex));
    krSetData(A, krRealloc(krGetData(A), newNzmax * elementSize));
    if (krGetImagData(A)) krSetImagData(A, krRealloc(krGetImagData(A), newNzmax * elementSize));
    krSetIr_730(A, static_cast<krIndex*>(krRealloc(krGetIr(A), newNzmax * sizeof(krIndex))));
    krSetNzmax(A, newNzmax);
}

void shrinkSparse(krArray* A) {
    if (!krIsSparse(A)) return;
    const std::size_t nnz = krGetNumNonZeroEl(A);
    // An empty pattern keeps room for one entry, so no array is resized to zero bytes. With nzmax
    // 10, 4 entries shrink the arrays to 4, and 0 entries to 1.
    if (nnz < krGetNzmax(A)) reallocSparse(A, nnz == 0 ? 1 : nnz);
}

// A given pi is installed only into an A that is complex and still holds
// imaginary values; otherwise the caller keeps it.
void setSparseStorage(krArray* A, double* pr, double* pi, krIndex* ir, krIndex* jc, std::size_t m, std::size_t n,
                      std::size_t nzmax) {
    krSetPr(A, pr);
    krSetIr_730(A, ir);
    krSetJc_730(A, jc);
    if (pi && krIsComplex(A) && krGetPi(A)) krSetPi(A, pi);
    krSetM_730(A, m);
    krSetN_730(A, n);
    krSetNzmax(A, nzmax);
}

krArray* sparseIdentityN(std::size_t n) {
    krArray* I = krCreateSparse_730(n, n, n, krREAL);
    double* pr = krGetPr(I);
    krIndex* ir = krGetIr(I);
    krIndex* jc = krGetJc(I);
    for (std::size_t j = 0; j < n; ++j) {
        ir[j] = j;
        pr[j] = 1.0;
        jc[j] = j;
    }
    // The closing entry is the total count: n = 3 gives jc = 0, 1, 2, 3, and n = 0 still gets its
    // single 0.
    jc[n] = n;
    return I;
}

// S must be sparse with double values and have as many rows as B, since row indices are copied
// unchanged.
void appendSparseColumns(krArray* S, const krArray* B) {
    Converted sparseB = mustBeSparse(B);
    const krArray* b = sparseB.get();
    const std::size_t n = krGetN(S), nb = krGetN(b);
    const std::size_t s = krGetNumNonZeroEl(S), bnz = krGetNumNonZeroEl(b);
    const std::size_t c = s + bnz;
    const std::size_t room = std::max<std::size_t>(c, 1);
    krCheckMN(room, 1, sizeof(double));
    if (c > 0) krSetData(S, krReallocExCheck(krGetPr(S), room * sizeof(double)));
    const double* bIm = krGetPi(b);
    if (krGetPi(S) || bIm) {
        double* sIm;
        if (krGetPi(S)) {
            sIm = static_cast<double*>(krReallocExCheck(krGetPi(S), room * sizeof(double)));
            // Growing the block leaves its tail unset, so a real B needs explicit zeros here.
            if (!bIm) std::fill(sIm + s, sIm + c, 0.0);
        } else {
            // S was real until now; the zeroed block gives its old entries an imaginary part of 0.
            sIm = static_cast<double*>(krCallocExCheck(room, sizeof(double)));
        }
        krSetImagData(S, sIm);
    }
    krSetIr_730(S, static_cast<krIndex*>(krReallocExCheck(krGetIr(S), room * sizeof(krIndex))));
    krSetNzmax(S, c);
    krCheckMN(n + nb + 1, 1, sizeof(krIndex));
    krSetJc_730(S, static_cast<krIndex*>(krReallocExCheck(krGetJc(S), (n + nb + 1) * sizeof(krIndex))));

    double* pr = krGetPr(S);
    krIndex* ir = krGetIr(S);
    krIndex* jc = krGetJc(S);
    std::copy(krGetPr(b), krGetPr(b) + bnz, pr + s);
    std::copy(krGetIr(b), krGetIr(b) + bnz, ir + s);
    if (bIm) std::copy(bIm, bIm + bnz, krGetPi(S) + s);
    const krIndex* bjc = krGetJc(b);
    // B's column starts shift by the entries already in S: n = 2, s = 3 and bjc = 0, 1, 4 give
    // jc[2..4] = 3, 4, 7.
    for (std::size_t i = 0; i < nb; ++i) jc[n + i] = s + bjc[i];
    jc[n + nb] = c;
    krSetN_730(S, n + nb);
    krSetNzmax(S, room);
}

std::int32_t narrowToInt32(std::size_t value) {
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) krErrMsg(74);
    return static_cast<std::int32_t>(value);
}

}  // namespace korvel::numfactor
