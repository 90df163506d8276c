#pragma once
// Stand-in of the runtime's LAPACK build (libovlapack.dll): the installed
// LAPACK, and its version query.
#include <stddef.h>

#include "korvel_export.h"

// Writes the version of the LAPACK in use ("3.11.0") into text, at most
// length bytes with the terminating NUL (cut when it does not fit).
KORVEL_API void LapackGetVersion(char* text, size_t length);
