#include "libbk.h"
#include "platform/library.h"

namespace {
// The code the package's hosts know for a module that cannot be found or loaded.
constexpr int kModuleNotFound = 126;
}  // namespace

void* bkLoadLibrary(const char* nameOrPath, int* error) {
    void* h = nameOrPath ? korvel::platform::loadLibrary(nameOrPath) : nullptr;
    if (error) *error = h ? 0 : kModuleNotFound;
    return h;
}

void* bkFindSymbolInLibrary(void* handle, const char* name) {
    if (!handle || !name) return nullptr;
    return korvel::platform::findSymbol(handle, name);
}

void bkUnloadLibrary(void* handle) {
    if (handle) korvel::platform::unloadLibrary(handle);
}
