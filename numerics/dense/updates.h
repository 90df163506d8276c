#pragma once
// Helpers of the factor-update builtins that other builtins share.
#include "libkr.h"

namespace korvel::numfactor {

// A new krMalloc buffer holding a copy of all of A's real data (A single or
// double, as R); the caller frees it with krFree.
template <class R>
R* copyRealData(const krArray* A);

}  // namespace korvel::numfactor
