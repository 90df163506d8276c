// kepFunction: the module's only entry. The first argument names the
// operation; the rest are handed to its handler.

#include "checked_file_driver.h"
#include "errors.h"
#include "h5bridge.h"
#include "identifier_memo.h"
#include "libkr_host.h"
#include "module_entry.h"
#include "operation_table.h"
#include "outside_files.h"
#include "filter_plugins.h"

namespace {

// The library installs its own clean-up at process exit when it starts,
// unless told not to before. Building the module's tables at load starts
// it, so the setting every call makes is made here first, ahead of every
// static table of the module. (That clean-up frees a block twice after a
// read that failed for want of memory, and glibc aborts the process.)
[[gnu::constructor(101)]] void noExitCleanupBeforeTheLibraryStarts() { H5dont_atexit(); }

// The library's own exit clean-up and its printing of the error stack are
// off during every call, also after H5close restarted the library. Both are
// set once in each lifetime of the library: a restart is what puts the
// library's defaults back, and no operation of the module sets either (the
// error operations only clear, walk and name). A lifetime that cannot be
// told has them set at every call. Setting either leaves the error stack as
// it is; telling the lifetime at its start may not, so the stack is kept
// aside then.
void settleLibrarySwitches() {
    static uint64_t setIn = 0;
    if (setIn != 0 && h5bridge::isLibraryLifetime(setIn)) return;
    H5dont_atexit();
    const h5bridge::ErrorStackKept kept;
    H5Eset_auto1(nullptr, nullptr);
    setIn = h5bridge::libraryLifetime();
}

}  // namespace

// The module's own memory running out becomes an error of the environment
// like any other, and no other exception of ours reaches the host.
constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:h5bridge:outOfMemory", "KORVEL:h5bridge:internalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    korvel::checkCommandArgument(h5bridge::kModuleWord, nrhs, prhs);

    // Off during every call as well: following an external link to a file
    // that is no regular file, through the lists that stand for
    // H5P_DEFAULT, and the library's own loading of filter plug-ins (the
    // module loads them).
    settleLibrarySwitches();
    h5bridge::forgetRefusal();
    // Each looks only when the library started anew since it last did (the
    // link check also after an H5Pset), keeping the library's error stack
    // aside then; otherwise neither calls anything.
    h5bridge::guardDefaultLinkAccess();
    h5bridge::settleFilterPlugins();

    const h5bridge::FoundOperation found = h5bridge::findOperation(prhs[0]);
    const korvel::CommandHandler handler = found.handler;
    if (!handler) {
        krErrMsgIdAndTxt(korvel::errorId(h5bridge::kModuleWord, "invalidOperation").c_str(),
                         "%s is not a valid operation.", korvel::commandNameText(prhs[0]).c_str());
    }
    // The copy of the default access list that opens keep is made again
    // after anything that may have changed the default list.
    if (found.mayChangeLists) h5bridge::lookAtDefaultAccessAgain();
    // A call that failed for a filter the folders' look then loaded runs
    // once more (filter_plugins.h); the second run fails as it fails.
    // Not past the operation's end, however it ends: an operation the
    // environment runs from a call back leaves the outer one unarmed.
    struct FirstRun {
        FirstRun() { h5bridge::allowRunAgain(true); }
        ~FirstRun() { h5bridge::allowRunAgain(false); }
    } firstRun;
    try {
        handler(nlhs, plhs, nrhs - 1, prhs + 1, nullptr);
    } catch (const h5bridge::RunAgainWithNewFilters&) {
        handler(nlhs, plhs, nrhs - 1, prhs + 1, nullptr);
    }
}
