#pragma once
// Result forms the sparse factorizations share: permutations as sparse
// matrices or 1-based rows, and the compaction of a factor's columns.
#include <cstddef>

#include "libkr.h"
#include "sparse_core.h"

namespace korvel::numfactor {

// A real n-by-n sparse permutation matrix whose column i holds a single 1 in
// row rowOf(i).
template <class RowOf>
krArray* permutationMatrix(std::size_t n, RowOf rowOf) {
    krArray* P = krCreateSparse_730(n, n, n, krREAL);
    double* pr = krGetPr(P);
    krIndex* ir = krGetIr(P);
    krIndex* jc = krGetJc(P);
    for (std::size_t i = 0; i < n; ++i) {
        ir[i] = static_cast<krIndex>(rowOf(i));
        pr[i] = 1.0;
        jc[i] = i;
    }
    jc[n] = n;
    return P;
}

// A 1-by-n double row holding value(i) for each i.
template <class Value>
krArray* rowVectorOf(std::size_t n, Value value) {
    krArray* v = krCreateDoubleMatrix_730(1, n, krREAL);
    double* pr = krGetPr(v);
    for (std::size_t i = 0; i < n; ++i) pr[i] = static_cast<double>(value(i));
    return v;
}

// Either form of a zero-based permutation: with asMatrix the matrix whose
// column i has its 1 in row perm[i], else the row of perm[i] + 1.
template <class Index>
krArray* permutationResult(std::size_t n, const Index* perm, bool asMatrix) {
    if (asMatrix) return permutationMatrix(n, [&](std::size_t i) { return perm[i]; });
    return rowVectorOf(n, [&](std::size_t i) { return static_cast<double>(perm[i]) + 1.0; });
}

}  // namespace korvel::numfactor
