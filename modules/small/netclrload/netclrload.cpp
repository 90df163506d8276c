// Loads the managed-code bridge from the runtime's binary folder when the
// environment initialises this library, and stops and unloads it when the
// environment terminates it. Contributes no builtins; a bridge that is
// missing or fails stays unavailable without a word.
#include "builtin_table.h"
#include "libbk.h"
#include "module_entry.h"
#include "pathsvc.h"
#include "services.h"

namespace {

void* bridge = nullptr;
bool bridgeInitialised = false;

BuiltinHandler handlers[] = {nullptr};

void callEntry(void* library, const char* name) {
    if (auto entry = reinterpret_cast<void (*)()>(bkFindSymbolInLibrary(library, name))) entry();
}

}  // namespace

KORVEL_BUILTIN_TABLE(netclrload, handlers, 0x4E43u)

KORVEL_BUILTIN_ENTRY(KVInitialize_, netclrload) {
    char path[PV_PATH_BUFFER];
    if (!pvCombinePathName(path, svGetBinArchDir(), "clrbridge.dll")) return;
    ioFileStatus status{};
    if (ioGetFileStatus(path, &status) != 0 || status.size <= 0) return;
    int error = 0;
    bridge = bkLoadLibrary(path, &error);
    if (!bridge || error != 0) return;
    try {
        callEntry(bridge, "InitializeClrbridge");
    } catch (...) {
        // Not started, so not stopped at termination: it goes now.
        bkUnloadLibrary(bridge);
        bridge = nullptr;
        throw;
    }
    bridgeInitialised = true;
}

KORVEL_BUILTIN_ENTRY(KVTerminate_, netclrload) {
    if (!bridge) return;
    // Only a bridge that was started is stopped; any loaded one is
    // unloaded, even when memory for finding its stop has run out.
    korvel::FirstFailure failure;
    if (bridgeInitialised) failure.attempt([] { callEntry(bridge, "TerminateClrbridge"); });
    failure.attempt([] { bkUnloadLibrary(bridge); });
    bridge = nullptr;
    bridgeInitialised = false;
    failure.raise();
}
