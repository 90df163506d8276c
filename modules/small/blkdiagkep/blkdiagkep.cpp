// The sparse block-diagonal matrix of the arguments, built by the math core.
#include "libkep.h"
#include "mathcore.h"
#include "module_entry.h"

void kepFunction(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    korvel::guardModuleEntry({"KORVEL:blkdiagkep:outOfMemory", "KORVEL:blkdiagkep:internalError"}, [&] {
        if (nlhs > 1)
            kepErrMsgIdAndTxt("KORVEL:blkdiagkep:maxlhs", "At most one output is permitted from blkdiagkep.");
        // The math core only reads its arguments.
        plhs[0] = mathcoreSpblkdiagFcn(nrhs, const_cast<krArray**>(prhs));
    });
}
