#pragma once
// Kernels behind the structure tests of the linear-system engine and the
// substitution that runs alongside them. A structure test must read every
// element it clears, which for a triangular or symmetric matrix is as much
// memory as the solve itself reads; so the tests are vectorised, stop at the
// first element that breaks them, and the triangular solve carries the test
// of the other triangle with it, so that the matrix is read once.
//
// Each kernel exists in a wide (AVX2) and a narrow build, picked once by the
// processor; both do the same operations in the same order on every element
// (no contraction, no reassociation), so the bits do not depend on the machine.
#include <complex>
#include <cstddef>

#include "mathutil.h"

namespace korvel::numfactor {

// Test seam: with true the narrow build runs even where the wide one could,
// so that both are tested on one machine.
void forceNarrowKernels(bool narrow);

// Every element of re[0, len), and of im when given, is exactly zero (a NaN is not).
template <class R>
bool allZero(const R* re, const R* im, std::size_t len);

// X(i, j) == X(j, i) (Negated: X(i, j) == -X(j, i)) for every i > j of an
// n-by-n column-major matrix; a NaN breaks the pair it is in.
enum class Mirror { Equal, Negated };
template <class R>
bool allMirrorPairs(std::size_t n, const R* X, Mirror mirror);

// X(j, i) = X(i, j) (Negated: -X(i, j)) for every i > j: the strictly lower
// triangle copied onto the upper one.
template <class R>
void copyLowerToUpper(std::size_t n, R* X, Mirror mirror);

// The quotient of two complex numbers through the scalar math library.
template <class R>
std::complex<R> complexQuotient(const std::complex<R>& a, const std::complex<R>& b) {
    double re = 0, im = 0;
    mu::ComplexScalarRdivide(&re, &im, a.real(), a.imag(), b.real(), b.imag());
    return {static_cast<R>(re), static_cast<R>(im)};
}

// One triangular system in split storage.
template <class R>
struct SplitTriangle {
    const R* re;      // the matrix, column-major
    const R* im;      // its imaginary part, or null for a real matrix
    std::size_t lda;  // leading dimension
    std::size_t k;    // order of the leading triangle that is solved with
    bool lower;
};

// Every element of the strictly other triangle of the square matrix (above
// the diagonal for a lower triangle, below it for an upper one) is zero;
// column by column from the first, stopping at the first non-zero.
template <class R>
bool otherTriangleZero(const SplitTriangle<R>& a);

// Solves the triangle without transposition in place on one right-hand side
// (x; xi may be null only for a real matrix): forward for lower, backward for
// upper, each x(i) divided by a(i, i) (complex division for a complex matrix)
// and then subtracted, times a(j, i), from every x(j) still to come, in
// column order. With scanOther the strictly other triangle of the square
// matrix is tested for zeros before its columns are used: a non-zero ends the
// solve with false and x half solved.
template <class R>
bool substituteTriangle(const SplitTriangle<R>& a, bool scanOther, R* xr, R* xi);

// Copies the triangle of the leading k-by-k block of a complex A into out,
// interleaved with leading dimension ld (the other triangle of out is left
// as it was).
template <class R>
void interleaveTriangle(const SplitTriangle<R>& a, std::complex<R>* out, std::size_t ld);

// len elements of split storage into interleaved pairs, and back.
template <class R>
void interleaveSplit(const R* re, const R* im, std::size_t len, std::complex<R>* out);
template <class R>
void splitInterleaved(const std::complex<R>* in, std::size_t len, R* re, R* im);

}  // namespace korvel::numfactor
