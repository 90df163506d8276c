#pragma once
// The math core of the environment (libovmathcore.dll), as far as the
// linear algebra library calls it.
#include <stddef.h>

#include "korvel_export.h"
#include "libkr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TranspFcnType { TranspFcnPlain = 0, TranspFcnConjugate = 1 } TranspFcnType;

// A new array: the plain (kind 0) or conjugate (kind 1) transpose of a 2-D
// full (numeric, logical or char) or sparse array; other arrays raise
// "KORVEL:transpose:inputType".
KORVEL_EXPORT krArray* mathcoreTranspose(const krArray* a, TranspFcnType kind);

// A new real m-by-n identity of a numeric or logical class.
KORVEL_EXPORT krArray* mathcoreEyeClass(size_t m, size_t n, krClassID classid);

// The diag builtin with one argument: a vector becomes a square diagonal
// matrix, a matrix gives the column of its diagonal.
KORVEL_EXPORT void mathcoreDiagFcn(int nlhs, krArray** plhs, int nrhs, krArray** prhs);

// The sparse block-diagonal matrix of the arguments (2-D numeric or logical
// arrays, full or sparse; none gives an empty 0-by-0): real unless one
// argument is complex; other arguments raise "KORVEL:blkdiag:invalidInput".
KORVEL_EXPORT krArray* mathcoreSpblkdiagFcn(int nrhs, krArray** prhs);

#ifdef __cplusplus
}
#endif
