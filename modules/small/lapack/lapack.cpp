// The version of the LAPACK library in use.
#include "builtin_table.h"
#include "libkep.h"
#include "libovlapack.h"
#include "module_entry.h"

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:lapack:outOfMemory", "KORVEL:lapack:internalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray*[]) {
    korvel::checkArgCounts(nlhs, 1, nrhs, 0, 0);
    // Zero-filled, so that a call that writes nothing still leaves an empty text; 63 characters
    // and the terminator are the most it can hold.
    char version[64] = {};
    LapackGetVersion(version, sizeof version);
    plhs[0] = krCreateString(version);
}
