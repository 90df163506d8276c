#pragma once
// Scalar math of the environment (libovmathutil.dll), as far as the linear
// algebra library calls it.
#include "korvel_export.h"

namespace mu {
// (ar + i ai) / (br + i bi) into *re and, unless im is null, *im. Returns 0.
KORVEL_EXPORT int ComplexScalarRdivide(double* re, double* im, double ar, double ai, double br, double bi);
// x to the integer power k (negative k: the reciprocal power).
KORVEL_EXPORT double DoubleScalarIntPower(double x, int k);
// x - floor(x / y) * y, with the sign of y; mod(x, 0) is x.
KORVEL_EXPORT double DoubleScalarMod(double x, double y);
}  // namespace mu

extern "C" {
KORVEL_EXPORT double muFdlibm_ceil(double x);
KORVEL_EXPORT double muFdlibm_floor(double x);
KORVEL_EXPORT double muFdlibm_hypot(double x, double y);
KORVEL_EXPORT double muFdlibm_pow(double x, double y);
// (ar + i ai) / (br + i bi) into *cr and *ci, as the sparse libraries'
// complex-division hook: returns 1 when the divisor is zero, else 0.
KORVEL_EXPORT int DivideComplex(double ar, double ai, double br, double bi, double* cr, double* ci);
}
