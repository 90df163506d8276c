/*
 * Formats the three version numbers that the linked LAPACK reports through ilaver_ as dotted text.
 */
#include "entry_guard.h"
#include "libovlapack.h"

#include <cstdio>

extern "C" void ilaver_(int* major, int* minor, int* patch);

namespace {

void LapackGetVersionBody(char* text, size_t length) {
    if (!text || length == 0) return;
    int major = 0, minor = 0, patch = 0;
    ilaver_(&major, &minor, &patch);
    // With length 4, 3.11.0 is cut to "3.1".
    std::snprintf(text, length, "%d.%d.%d", major, minor, patch);
}

}  // namespace

KORVEL_GUARDED_ENTRY(LapackGetVersion, LapackGetVersionBody, 0)
