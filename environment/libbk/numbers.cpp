#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "entry_guard.h"
#include "libbk.h"
#include "libkr.h"

int static_ref_okay = 0;

namespace {

bool bkFiniteBody(double x) { return std::isfinite(x); }
double bkGetNaNBody(void) { return std::numeric_limits<double>::quiet_NaN(); }
float bkGetSingleEpsBody(void) { return FLT_EPSILON; }
double bkGetRealMaxBody(void) { return DBL_MAX; }
double bkCopySignBody(double magnitude, double sign) { return std::copysign(magnitude, sign); }
// IEEE rounding gives exactly the results of the fdlibm routines.
double bkFdlibm_ceilBody(double x) { return std::ceil(x); }
double bkFdlibm_floorBody(double x) { return std::floor(x); }

char* bkLowerCaseBody(char* text) {
    if (!text) return text;
    for (char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z') *p = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void bkFreeBody(void* block) { krFreeEx(block); }

}  // namespace

// Its failure form is the environment's raised out-of-memory error, as its
// name says: a plain export (tools/entry_guards.allow).
// Array-library memory: the host reclaims it with the other temporaries of
// a call that ends in an error, and the library's allocation seams apply.
void* bkMallocWithCheck(size_t bytes) {
    void* p = krMallocEx(bytes ? bytes : 1);
    if (!p) krErrMsg(18);
    return p;
}

KORVEL_GUARDED_ENTRY(bkFinite, bkFiniteBody, false)
KORVEL_GUARDED_ENTRY(bkGetNaN, bkGetNaNBody, 0.0)
KORVEL_GUARDED_ENTRY(bkGetSingleEps, bkGetSingleEpsBody, 0.0f)
KORVEL_GUARDED_ENTRY(bkGetRealMax, bkGetRealMaxBody, 0.0)
KORVEL_GUARDED_ENTRY(bkCopySign, bkCopySignBody, 0.0)
KORVEL_GUARDED_ENTRY(bkFdlibm_ceil, bkFdlibm_ceilBody, 0.0)
KORVEL_GUARDED_ENTRY(bkFdlibm_floor, bkFdlibm_floorBody, 0.0)
KORVEL_GUARDED_ENTRY(bkLowerCase, bkLowerCaseBody, static_cast<char*>(nullptr))
KORVEL_GUARDED_ENTRY(bkFree, bkFreeBody, 0)
