#pragma once
// The solvers of the dense linear-system engine, one template per solver
// over the real type R (float or double); the class of A picks R. A and B
// are full 2-D arrays of R's class. Each writes a new X (owned by the
// caller, all-zero imaginary part dropped) and, for the square ones, the
// reciprocal condition estimate.
#include <cstddef>

#include "gateway.h"

namespace korvel::numfactor {

// Structure codes of the triangular solver.
enum StructureCode : int {
    kGeneral = 0,
    kPermutedLower = 1,
    kLower = 2,
    kUpper = 3,
};

// Square A (else numbered message 6); rowOrder/colOrder (n entries each) are
// filled for kPermutedLower only.
int detectTriangular(const krArray* A, std::size_t* rowOrder, std::size_t* colOrder);

template <class R>
R triangularRcond(const krArray* A, const std::size_t* rowOrder, const std::size_t* colOrder);

// 0 solved, 1 the structure does not fit (nothing written).
template <class R>
int solveTriangular(const krArray* A, const krArray* B, krArray** X, R* rcond, bool transposed, int code);

template <class R>
int solveHessenberg(const krArray* A, const krArray* B, krArray** X, R* rcond, bool transposed,
                    bool knownHessenberg);

// 0 solved; 1 Cholesky failed with several right-hand sides; -1 not
// symmetric/Hermitian (or non-positive diagonal with several right-hand sides).
template <class R>
int solveSymmetric(const krArray* A, const krArray* B, krArray** X, R* rcond);

// 0 solved; 1 the Cholesky factorization failed (no X, rcond untouched).
template <class R>
int solveCholesky(const krArray* A, const krArray* B, krArray** X, R* rcond);

template <class R>
int solveRookLDL(const krArray* A, const krArray* B, krArray** X, R* rcond);

template <class R>
void solveLU(const krArray* A, const krArray* B, krArray** X, R* rcond, bool transposed);

// Dispatches on A's class.
void solveLeastSquares(const krArray* A, const krArray* B, krArray** X, LeastSquaresInfo* info);

}  // namespace korvel::numfactor
