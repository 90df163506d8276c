#pragma once
// Types that the entry points of the component runtime core (vdpksn.def) and
// of the data-file library (libdfx.def) take and give.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <stdio.h>

#include "libkr.h"

#ifdef __cplusplus
extern "C" {
#endif

// A function the runtime calls with each text to show (error handler first,
// print handler second wherever both are passed).
typedef int32_t (*vdpOutputHandler)(const char* text);

// The launcher's run function, called back by vdpRunMain with the count and
// vector vdpRunMain was given.
typedef int32_t (*vdpRunFunction)(int32_t argc, const char** argv);

// One component instance; the caller keeps it in a variable that starts
// null and passes its address where the runtime fills or clears it.
typedef struct vdpInstance* vdpInstanceHandle;

// An output handler as a value the runtime hands back whole (8 bytes).
typedef struct vdpHandlerValue {
    vdpOutputHandler handler;
} vdpHandlerValue;

// What vdpLoadRpkToComponentData makes from an archive. The first four
// fields are read by the launchers, in this order; the rest belongs to the
// runtime core.
typedef struct ComponentData {
    char* mainText;          // NUL-terminated, owned by the record; 4th argument of vdpMain
    int32_t applicationArg1; // the two arguments of vdpInitializeApplication
    int32_t applicationArg2;
    int32_t mainValue;       // 5th argument of vdpMain
    void* internal;          // the runtime core's own data
} ComponentData;

// What vdpGetComponentInfo answers about an archive; freed with
// vdpFreeComponentInfo.
typedef struct vdpComponentInfo {
    char* name;
    char* identifier;
    int32_t runtimeMajor;
    int32_t runtimeMinor;
    void* internal;
} vdpComponentInfo;

// An open data file of libdfx (see libdfx.h).
typedef struct dfxFile dfxFile;

#ifdef __cplusplus
}
#endif
