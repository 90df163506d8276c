// The component runtime's cache folder.
#include "entries/vdpksn.h"
#include "libkep.h"
#include "module_entry.h"

void kepFunction(int nlhs, krArray* plhs[], int nrhs, const krArray*[]) {
    korvel::guardModuleEntry({"KORVEL:ksncachedir:outOfMemory", "KORVEL:ksncachedir:internalError"}, [&] {
        if (nrhs > 0) kepErrMsgIdAndTxt("KORVEL:ksncachedir:tooManyInputArgs", "Too many input arguments.");
        if (nlhs > 1) kepErrMsgIdAndTxt("KORVEL:ksncachedir:tooManyOutputArgs", "Too many output arguments.");
        plhs[0] = krCreateString(vdpGetComponentCacheDir());
    });
}
