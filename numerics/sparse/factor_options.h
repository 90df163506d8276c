#pragma once
// Checks the incomplete factorizations share for their options.
#include "libkr.h"

namespace korvel::numfactor {

// An option that must be numeric or logical and exactly 0 or 1: its value,
// or the given refusal.
inline double zeroOrOneOption(const krArray* f, const char* nonNumericId, const char* nonNumericText,
                              const char* rangeId, const char* rangeText) {
    if (!krIsNumeric(f) && !krIsLogical(f)) krErrMsgIdAndTxt(nonNumericId, "%s", nonNumericText);
    const double v = krGetScalar(f);
    if (v != 0 && v != 1) krErrMsgIdAndTxt(rangeId, "%s", rangeText);
    return v;
}

// "KORVEL:ilu:ZeroPivot": a pivot of an incomplete LU that is exactly 0.
[[noreturn]] inline void raiseIluZeroPivot() {
    krErrMsgIdAndTxt("KORVEL:ilu:ZeroPivot",
                     "There is a pivot equal to zero.  Consider decreasing the drop tolerance or\n"
                     "consider using the 'udiag' option.");
}

}  // namespace korvel::numfactor
