// The sparse block-diagonal matrix of the arguments, built by the math core.
#include "libkep.h"
#include "mathcore.h"
#include "module_entry.h"

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:blkdiagkep:outOfMemory", "KORVEL:blkdiagkep:internalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    if (nlhs > 1)
        kepErrMsgIdAndTxt("KORVEL:blkdiagkep:maxlhs", "At most one output is permitted from blkdiagkep.");
    // The math core only reads its arguments.
    plhs[0] = mathcoreSpblkdiagFcn(nrhs, const_cast<krArray**>(prhs));
}
