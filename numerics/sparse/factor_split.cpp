// Cuts the factor of [A B] from the older sparse QR into R (chosen leading
// columns) and C (trailing columns), each to its top r rows.
#include "sparse_core.h"

namespace korvel::numfactor {

namespace {

// Copies the entries of F's columns source(0 .. count-1) above row r into a
// new r-by-count sparse matrix of the given capacity.
template <class Source>
krArray* topRowsOf(const krArray* F, std::size_t r, std::size_t count, std::size_t capacity, Source source) {
    krArray* out = krCreateSparse_730(r, count, capacity, krREAL);
    const krIndex* fjc = krGetJc(F);
    const krIndex* fir = krGetIr(F);
    const double* fpr = krGetPr(F);
    krIndex* jc = krGetJc(out);
    krIndex* ir = krGetIr(out);
    double* pr = krGetPr(out);
    std::size_t k = 0;
    for (std::size_t j = 0; j < count; ++j) {
        jc[j] = k;
        const std::size_t c = source(j);
        for (krIndex q = fjc[c]; q < fjc[c + 1]; ++q) {
            if (fir[q] >= r) continue;
            ir[k] = fir[q];
            pr[k] = fpr[q];
            ++k;
        }
    }
    jc[count] = k;
    return out;
}

}  // namespace

void splitQRFactorColumns(const krArray* F, std::size_t r, std::size_t k, const krIndex* chosen, std::size_t t,
                          krArray** first, krArray** second) {
    const std::size_t n = krGetN(F);
    const krIndex* jc = krGetJc(F);
    auto leading = [chosen](std::size_t j) { return chosen ? chosen[j] : j; };
    const std::size_t firstCapacity = k == 0 ? 0 : jc[leading(k - 1) + 1];
    OwnedArray R(topRowsOf(F, r, k, firstCapacity, leading));
    *second = topRowsOf(F, r, n - t, jc[n] - jc[t], [t](std::size_t j) { return t + j; });
    *first = R.release();
}

}  // namespace korvel::numfactor
