#pragma once
// The host's side of libkep: where printed text goes, where exit hooks are
// registered, and who serves calls by name. The host (environment/host)
// installs these; without a host, printing goes to standard output, exit
// hooks are not run (nothing unloads the modules), and every call by name
// fails with "KORVEL:UndefinedFunction".
#include <stddef.h>

#include "korvel_export.h"
#include "libkr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kepHostInterface {
    void* context;
    // Printed text (not NUL-terminated); returns the bytes taken.
    int (*print)(void* context, const char* text, size_t length);
    // An exit hook for the module that holds the function's code (or the
    // module being called).
    void (*atExit)(void* context, void (*exitFunction)(void));
    // A call by name. trap 0: a failure raises (throws) as usual. trap 1: a
    // failure is caught, *exception receives a new exception array (when the
    // pointer is not null) and the result is non-zero. Returns 0 on success.
    int (*call)(void* context, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* functionName,
                int trap, krArray** exception);
    // The trap flag of the module being called: set (value 0 or 1) or, with
    // value -1, read.
    int (*trapFlag)(void* context, int value);
    // A trapped call by name, as call with trap 1 makes it: null when it
    // succeeded, else a new exception array. kepCallKorvelWithTrap passes
    // straight to it (a module calls back once per member it lists); when
    // null, call serves the trapped call instead.
    krArray* (*callTrapped)(void* context, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[],
                            const char* functionName);
} kepHostInterface;

// Installs the host's hooks (copied); null restores the defaults.
KORVEL_EXPORT void kepHostInstall(const kepHostInterface* hooks);

#ifdef __cplusplus
}
#endif
