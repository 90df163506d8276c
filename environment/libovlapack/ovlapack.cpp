// The version text of the installed LAPACK.
#include "ovlapack.h"

#include <cstdio>

extern "C" void ilaver_(int* major, int* minor, int* patch);

void LapackGetVersion(char* text, size_t capacity) {
    if (!text || capacity == 0) return;
    int major = 0, minor = 0, patch = 0;
    ilaver_(&major, &minor, &patch);
    std::snprintf(text, capacity, "%d.%d.%d", major, minor, patch);
}
