#pragma once
// Dense products shared by the product, power and factor-update builtins.
#include <cstddef>

#include "libkr.h"

namespace korvel::numfactor {

// C = A*B for full operands of class R; C is the caller's rows(A)-by-cols(B)
// matrix of that class, complex when A or B is, distinct from A and B.
template <class R>
void multiplyDenseInto(const krArray* A, const krArray* B, krArray* C);

// The same after checking classes and sizes (C gains an imaginary part when
// A or B is complex and C lacks one).
void multiplyDenseIntoChecked(const krArray* A, const krArray* B, krArray* C);

// C = op(A)*op(B) with transposition and conjugation flags; C is the
// caller's zero-filled result (complex when A or B is). Gram products (the
// same storage on both sides) come out exactly symmetric or Hermitian.
void multiplyTransposedInto(const krArray* A, const krArray* B, krArray* C, bool transA, bool conjA, bool transB,
                            bool conjB);

// X := X - X.' on an n-by-n column-major buffer (skew-symmetric, zero diagonal).
template <class R>
void subtractTransposeInPlace(std::size_t n, R* X);

// New arrays holding products.
krArray* denseProduct(const krArray* A, const krArray* B);
krArray* productDispatch(const krArray* A, const krArray* B);
krArray* transposedDenseProduct(const krArray* A, const krArray* B, bool transA, bool conjA, bool transB,
                                bool conjB);
krArray* transposedProduct(const krArray* A, const krArray* B, int code);
bool transposedInnerDimsAgree(const krArray* A, const krArray* B, int code);
bool canFuseTransposedProduct(const krArray* A, const krArray* B, int code);

}  // namespace korvel::numfactor

// Writes A*B into the caller's C (full operands of one class).
KORVEL_API void kfMatrixMult(const krArray* A, const krArray* B, krArray* C);
