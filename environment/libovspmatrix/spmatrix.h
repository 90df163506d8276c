#pragma once
// The environment's sparse matrix library (libovspmatrix.dll), as far as
// the linear algebra library calls it: permuted copies of sparse arrays.
#include <stddef.h>

#include "korvel_export.h"
#include "libkr.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new sparse array A(rows, cols): row i of the result is row rows[i] of A
// (i < m) and column j is column cols[j] (j < n); a null list takes A's rows
// or columns in their order (m or n must then be A's count). The indices are
// zero-based and each list names every index at most once; otherwise
// "KORVEL:spmatrix:badIndex" is raised. Row indices of the result increase
// within every column; class and complexity are A's.
KORVEL_API krArray* krSparseReference(const krArray* A, const size_t* rows, size_t m, const size_t* cols, size_t n);
// A(p, :) and A(:, q) for permutations of A's rows or columns.
KORVEL_API krArray* krSparsePermuteRows(const krArray* A, const size_t* p);
KORVEL_API krArray* krSparsePermuteColumns(const krArray* A, const size_t* q);

#ifdef __cplusplus
}
#endif
