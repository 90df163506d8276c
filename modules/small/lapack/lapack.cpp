// lapack: the version text of the LAPACK library the environment uses.
#include "builtin_table.h"
#include "libkep.h"
#include "ovlapack.h"

void kepFunction(int nlhs, krArray* plhs[], int nrhs, const krArray*[]) {
    korvel::checkArgCounts(nlhs, 1, nrhs, 0, 0);
    // The version is a few digits and dots; the buffer's length goes with it.
    char version[64] = {};
    LapackGetVersion(version, sizeof version);
    plhs[0] = krCreateString(version);
}
