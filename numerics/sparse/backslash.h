#pragma once
// Sparse backslash: the structure tests and special solvers it asks first,
// and the sparse triangular solve its older paths share. Every solver
// creates X (the caller owns it) and writes a reciprocal condition estimate;
// those that can fail return 0 when X was produced.
#include <cstddef>

#include "libbk.h"
#include "libkr.h"
#include "sparse_core.h"

namespace korvel::numfactor {

// The trace prefix of every sparse backslash line.
#define KORVEL_SP "sp\\: "

// Prints through bkPrintf (which reads the %I size conversions) when
// spumoni is not zero.
template <class... Args>
void spTrace(const char* format, Args... args) {
    if (spumoni != 0) bkPrintf(format, args...);
}

// --------------------------------------------------------- structure tests
void sparseBandwidths(const krArray* A, std::size_t& lower, std::size_t& upper);
double bandPositionCount(std::size_t n, std::size_t lower, std::size_t upper);
bool isFullTridiagonal(std::size_t lower, std::size_t upper, std::size_t nb, bool anyComplex, std::size_t stored,
                       double positions);
// 0 not triangular, 1 lower and 2 upper triangular with every diagonal
// entry stored.
int triangularShape(const krArray* A);
bool hasNonnegativeRealDiagonal(const krArray* A);
// perm[j]: the row whose entry becomes column j's diagonal, or null.
krIndex* findMoralTriangularPermutation(const krArray* A);

// ----------------------------------------------------------------- solvers
void diagonalSolve(const krArray* A, const krArray* B, krArray** X, double* rcond);
int tridiagonalSolve(const krArray* A, const krArray* B, krArray** X, double* rcond);
int bandedSolve(std::size_t lower, std::size_t upper, const krArray* A, const krArray* B, krArray** X,
                double* rcond);
void triangularSolve(const krArray* A, const krArray* B, krArray** X, double* rcond, bool isUpper);
void permuteAndSolve(const krArray* A, const krArray* B, const krIndex* perm, krArray** X, double* rcond);
// A's graph acyclic with its diagonal stored; B sparse; X sparse.
krArray* sptsolve(const krArray* A, const krArray* B, double* rcond);
krArray* upperTriangularSolve(const krArray* A, const krArray* B, double* rcond);
krArray* lowerTriangularSolve(const krArray* A, const krArray* B, double* rcond);

// q with q[p[i]] = i, from krMalloc.
krIndex* inversePermutation(const krIndex* p, std::size_t n);

}  // namespace korvel::numfactor
