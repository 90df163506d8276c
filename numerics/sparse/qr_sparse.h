#pragma once
// What sparse backslash shares with sparse QR: the SuiteSparseQR report
// and failure, and the older Q-less QR by row merging.
#include <cstddef>

#include "cholmod.h"
#include "libkr.h"

namespace korvel::numfactor {

// SuiteSparseQR's statistics under spumoni > 1; flopFactor 1 for real and
// 4 for complex factorizations.
void spqrReport(cholmod_common* common, double flopFactor);

// After cleanup: numbered message 18 (write failed or out of memory), 19
// (problem too large), else "KORVEL:qr:internal".
[[noreturn]] void spqrFailure(bool writeFailed, cholmod_common* common);

// Q-less QR of the real sparse m-by-N A by Givens row merging. R (m-by-N,
// its nonzero rows packed at the top), the rank among the first n columns
// and keptRows (a krCalloc list of the surviving rows below n, increasing;
// the caller frees it) are written; returns the rank tolerance.
double qrQless(const krArray* A, krArray** R, std::size_t* rank, std::size_t** keptRows, std::size_t n);
double qrQlessOld(const krArray* A, krArray** R, std::size_t* rank, std::size_t** keptRows);

}  // namespace korvel::numfactor
