// Stand-in of the environment's scalar math library.
#include "entry_guard.h"
#include "mathutil.h"

#include <cmath>

namespace mu {

int ComplexScalarRdivide(double* re, double* im, double ar, double ai, double br, double bi) {
    double qr, qi;
    if (bi == 0.0) {
        // A real divisor divides each part on its own (no 0*Inf terms).
        qr = ar / br;
        qi = ai / br;
    } else if (br == 0.0) {
        qr = ai / bi;
        qi = -ar / bi;
    } else if (std::fabs(br) >= std::fabs(bi)) {
        // Smith's division: scale by the larger part of the divisor.
        const double r = bi / br;
        const double d = br + bi * r;
        qr = (ar + ai * r) / d;
        qi = (ai - ar * r) / d;
    } else {
        const double r = br / bi;
        const double d = bi + br * r;
        qr = (ar * r + ai) / d;
        qi = (ai * r - ar) / d;
    }
    *re = qr;
    if (im) *im = qi;
    return 0;
}

double DoubleScalarIntPower(double x, int k) {
    // Repeated squaring on |k|; long long so that k = INT_MIN negates safely.
    long long e = k;
    const bool negative = e < 0;
    if (negative) e = -e;
    double result = 1.0;
    double base = x;
    while (e > 0) {
        if (e & 1) result *= base;
        base *= base;
        e >>= 1;
    }
    return negative ? 1.0 / result : result;
}

double DoubleScalarMod(double x, double y) {
    if (y == 0.0) return x;
    if (std::isinf(y) && std::isfinite(x)) return (x == 0.0 || (x > 0) == (y > 0)) ? x : y;
    const double r = x - std::floor(x / y) * y;
    return r;
}

}  // namespace mu

namespace {

double muFdlibm_ceilBody(double x) { return std::ceil(x); }
double muFdlibm_floorBody(double x) { return std::floor(x); }
double muFdlibm_hypotBody(double x, double y) { return std::hypot(x, y); }
double muFdlibm_powBody(double x, double y) { return std::pow(x, y); }

int DivideComplexBody(double ar, double ai, double br, double bi, double* cr, double* ci) {
    mu::ComplexScalarRdivide(cr, ci, ar, ai, br, bi);
    return (br == 0.0 && bi == 0.0) ? 1 : 0;
}

}  // namespace

KORVEL_GUARDED_ENTRY(muFdlibm_ceil, muFdlibm_ceilBody, 0.0)
KORVEL_GUARDED_ENTRY(muFdlibm_floor, muFdlibm_floorBody, 0.0)
KORVEL_GUARDED_ENTRY(muFdlibm_hypot, muFdlibm_hypotBody, 0.0)
KORVEL_GUARDED_ENTRY(muFdlibm_pow, muFdlibm_powBody, 0.0)
KORVEL_GUARDED_ENTRY(DivideComplex, DivideComplexBody, 1)
