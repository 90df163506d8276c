#pragma once
// The extension interface: what an extension module exports (kepFunction)
// and what it calls in libkep (errors, warnings, printing, exit hooks and
// calls of environment functions by name).
//
// kepErrMsgIdAndTxt raises through the array library's exception and does
// not return. Modules are C++ and the exception may pass their frames; it
// must never pass a C or Fortran frame (a C library's callback, a JNI
// frame): catch at that boundary, let the outside call finish, then raise.
#include "korvel_export.h"
#include "libkr.h"

#ifdef __cplusplus
extern "C" {
#endif

// The gateway of every extension module: results wanted, result slots,
// argument count, arguments (owned by the host, never changed).
KORVEL_EXPORT void kepFunction(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]);
typedef void (*kepGatewayFunction)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]);

// Raises an error with an identifier and a printf-style message; does not return.
KORVEL_EXPORT __attribute__((noreturn, format(printf, 2, 3))) void kepErrMsgIdAndTxt(const char* identifier,
                                                                                      const char* format, ...);
// Warnings return; the host records them (identifier, message).
KORVEL_EXPORT __attribute__((format(printf, 2, 3))) void kepWarnMsgIdAndTxt(const char* identifier,
                                                                             const char* format, ...);
// A warning without identifier (recorded with an empty identifier).
KORVEL_EXPORT __attribute__((format(printf, 1, 2))) void kepWarnMsgTxt(const char* format, ...);
// Prints to the environment's command window (the host's captured output);
// returns the number of bytes printed.
KORVEL_EXPORT __attribute__((format(printf, 1, 2))) int kepPrintf(const char* format, ...);

// Registers the function the host runs when the calling module is cleared or
// unloaded. Registering again replaces the earlier one (the same function
// again is harmless). Returns 0.
KORVEL_EXPORT int kepAtExit(void (*exitFunction)(void));

// Runs an environment function by name; results are new arrays owned by the
// caller. Returns 0 on success. A failure raises its error and does not
// return, unless the calling module set the trap flag: then it returns
// non-zero.
KORVEL_EXPORT int kepCallKorvel(int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* functionName);
// Like kepCallKorvel but never raises: null on success, otherwise an
// exception array (pass it with "basic" to "getReport" for its text); the
// caller destroys it.
KORVEL_EXPORT krArray* kepCallKorvelWithTrap(int nlhs, krArray* plhs[], int nrhs, krArray* prhs[],
                                             const char* functionName);
// Non-zero: failing kepCallKorvel calls of the calling module return a status.
KORVEL_EXPORT void kepSetTrapFlag(int trapFlag);

#ifdef __cplusplus
}
#endif
