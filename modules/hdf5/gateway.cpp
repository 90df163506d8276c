// kepFunction: the module's only entry. The first argument names the
// operation; the rest are handed to its handler.

#include "errors.h"
#include "h5bridge.h"
#include "libkr_host.h"
#include "module_entry.h"
#include "operation_table.h"
#include "outside_files.h"
#include "plugin_gate.h"

namespace {

// The library installs its own clean-up at process exit when it starts,
// unless told not to before. Building the module's tables at load starts
// it, so the setting every call makes is made here first, ahead of every
// static table of the module. (That clean-up frees a block twice after a
// read that failed for want of memory, and glibc aborts the process.)
[[gnu::constructor(101)]] void noExitCleanupBeforeTheLibraryStarts() { H5dont_atexit(); }

}  // namespace

// The module's own memory running out becomes an error of the environment
// like any other, and no other exception of ours reaches the host.
constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:h5bridge:outOfMemory", "KORVEL:h5bridge:internalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    korvel::checkCommandArgument(h5bridge::kModuleWord, nrhs, prhs);

    // The library's own exit clean-up and its printing of the error
    // stack are off on every call, also after H5close restarted the
    // library; so is following an external link to a file that is no
    // regular file, through the lists that stand for H5P_DEFAULT, and
    // loading a plug-in while the plug-in folders hold one that is no
    // regular file.
    H5dont_atexit();
    H5Eset_auto1(nullptr, nullptr);
    h5bridge::forgetRefusal();
    h5bridge::PluginGate plugins;
    h5bridge::guardDefaultLinkAccess();
    {
        const h5bridge::ErrorStackKept kept;
        plugins.open();
    }

    const korvel::CommandHandler handler = h5bridge::findOperation(prhs[0]);
    if (!handler) {
        krErrMsgIdAndTxt(korvel::errorId(h5bridge::kModuleWord, "invalidOperation").c_str(),
                         "%s is not a valid operation.", korvel::commandNameText(prhs[0]).c_str());
    }
    handler(nlhs, plhs, nrhs - 1, prhs + 1, nullptr);
}
