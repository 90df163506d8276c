#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "libbk.h"
#include "libkr.h"

int static_ref_okay = 0;

bool bkFinite(double x) { return std::isfinite(x); }
double bkGetNaN(void) { return std::numeric_limits<double>::quiet_NaN(); }
float bkGetSingleEps(void) { return FLT_EPSILON; }
double bkGetRealMax(void) { return DBL_MAX; }
double bkCopySign(double magnitude, double sign) { return std::copysign(magnitude, sign); }
// IEEE rounding gives exactly the results of the fdlibm routines.
double bkFdlibm_ceil(double x) { return std::ceil(x); }
double bkFdlibm_floor(double x) { return std::floor(x); }

char* bkLowerCase(char* text) {
    if (!text) return text;
    for (char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z') *p = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Array-library memory: the host reclaims it with the other temporaries of
// a call that ends in an error, and the library's allocation seams apply.
void* bkMallocWithCheck(size_t bytes) {
    void* p = krMallocEx(bytes ? bytes : 1);
    if (!p) krErrMsg(18);
    return p;
}

void bkFree(void* block) { krFreeEx(block); }
