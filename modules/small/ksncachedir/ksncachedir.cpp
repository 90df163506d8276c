// The component runtime's cache folder.
#include "entries/vdpksn.h"
#include "libkep.h"
#include "module_entry.h"

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:ksncachedir:outOfMemory", "KORVEL:ksncachedir:internalError"};

// Takes no input and gives at most one output; both counts are tested before the folder is asked
// for, so a wrong call fails without any work done.
KORVEL_MODULE_ENTRY(kGatewayErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray*[]) {
    if (nrhs > 0) kepErrMsgIdAndTxt("KORVEL:ksncachedir:tooManyInputArgs", "Too many input arguments.");
    if (nlhs > 1) kepErrMsgIdAndTxt("KORVEL:ksncachedir:tooManyOutputArgs", "Too many output arguments.");
    plhs[0] = krCreateString(vdpGetComponentCacheDir());
}
