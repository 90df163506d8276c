// The sparse block-diagonal matrix of the arguments, built by the math core.
#include "libkep.h"
#include "mathcore.h"

void kepFunction(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    if (nlhs > 1) kepErrMsgIdAndTxt("KORVEL:blkdiagkep:maxlhs", "At most one output is permitted from blkdiagkep.");
    // The math core only reads its arguments.
    plhs[0] = mathcoreSpblkdiagFcn(nrhs, const_cast<krArray**>(prhs));
}
