/*
 * Wraps the platform layer's library loading, symbol lookup and unloading, turning null arguments
 * into a null result or no action before the platform is called.
 */
#include "entry_guard.h"
#include "libbk.h"
#include "platform/library.h"

namespace {
// The code the package's hosts know for a module that cannot be found or loaded.
constexpr int kModuleNotFound = 126;
}  // namespace

namespace {

void* bkLoadLibraryBody(const char* nameOrPath, int* error) {
    void* h = nameOrPath ? korvel::platform::loadLibrary(nameOrPath) : nullptr;
    // Success writes 0 over whatever the caller's variable held; a null name reports 126 just as a
    // failed load does.
    if (error) *error = h ? 0 : kModuleNotFound;
    return h;
}

void* bkFindSymbolInLibraryBody(void* handle, const char* name) {
    if (!handle || !name) return nullptr;
    return korvel::platform::findSymbol(handle, name);
}

void bkUnloadLibraryBody(void* handle) {
    if (handle) korvel::platform::unloadLibrary(handle);
}

}  // namespace

KORVEL_GUARDED_ENTRY(bkLoadLibrary, bkLoadLibraryBody, static_cast<void*>(nullptr))
KORVEL_GUARDED_ENTRY(bkFindSymbolInLibrary, bkFindSymbolInLibraryBody, static_cast<void*>(nullptr))
KORVEL_GUARDED_ENTRY(bkUnloadLibrary, bkUnloadLibraryBody, 0)
