#pragma once
// Stand-in of the environment's LAPACK library (libovlapack.dll): the
// version text of the LAPACK in use.
#include <stddef.h>

#include "korvel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes the version of the LAPACK library in use ("major.minor.patch", as
// its ilaver reports it) into text, cut to capacity - 1 characters and
// always terminated when capacity is at least 1.
KORVEL_EXPORT void LapackGetVersion(char* text, size_t capacity);

#ifdef __cplusplus
}
#endif
