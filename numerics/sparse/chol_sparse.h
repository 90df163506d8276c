#pragma once
// The two sparse Cholesky factorizations, for chol, cholinc and backslash.
#include "cholmod.h"
#include "libkr.h"

namespace korvel::numfactor {

// CHOLMOD's factor of the triangle that `upper` names (1: upper, stype 1).
// Returns 0 on success, the 1-based failing column when the factorization
// stopped early (the factor then holds the columns before it), and -1 when
// it stopped and stopIfNotPositive was set (nothing written). permSlot
// receives the fill-reducing permutation when wantPerm (else natural order).
int cholmodFactorSparse(const krArray* A, krArray** factorSlot, krArray** permSlot, bool wantPerm, bool permAsMatrix,
                        bool upper, bool stopIfNotPositive);

// Raises the error a failed CHOLMOD call deserves (messages 18, 19 or
// "KORVEL:chol:CHOLMODinternal") after printing the common's report and
// releasing its workspace.
[[noreturn]] void reportCholmodFailure(cholmod_common* common);

// The library's own left-looking Cholesky of the lower triangle of a square
// sparse A: L with A = L*L' on the factored columns. Returns 0, or the
// 1-based column of the first pivot that was not positive (L then holds the
// columns before it). In infinite mode a pivot below the tolerance becomes
// +Inf and the factorization goes on (complex A refused, message 14).
int spchol(const krArray* A, krArray** factorOut, bool infiniteMode);

}  // namespace korvel::numfactor
