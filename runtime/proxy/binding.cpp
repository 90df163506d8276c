// Loading the runtime's three core libraries from the runtime library folder
// and binding every entry point of their tables into the proxy's slots.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/library.h"
#include "platform/loader_fpu.h"
#include "platform/loader_modules.h"
#include "proxy_internal.h"

namespace korvel::proxy {

namespace slots {
#define KORVEL_LIBKR_ENTRY(name, family, unbound) decltype(&::name) name = nullptr;
#include "entries/libkr.def"
#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) result(*name) params = nullptr;
#include "entries/libdfx.def"
#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) result(*name) params = nullptr;
#include "entries/vdpksn.def"
}  // namespace slots

void* libkr_module = nullptr;
void* libdfx_module = nullptr;
void* vdpksn_module = nullptr;

namespace {

// The loader's message for the last recorded failure; empty until one is
// recorded. Unguarded, like the rest of the binding state.
std::string system_error_text;
bool system_error_held = false;

// A full library path: the runtime library folder and a file name.
constexpr std::size_t kLibraryPathSize = 2562;
// The library's file name as the binding message gives it.
constexpr std::size_t kModuleNameSize = 1024;

}  // namespace

int record_system_error() {
    int code = errno != 0 ? errno : -1;
    system_error_text.clear();
    system_error_held = false;
    std::string text = platform::lastLoaderError();
    if (!text.empty()) {
        system_error_text = std::move(text);
        system_error_held = true;
    }
    return code;
}

std::string last_error_text() { return system_error_held ? system_error_text : std::string(); }

void* find_library_symbol(void* module, const char* name) {
    if (!module || !name) return nullptr;
    return platform::findSymbol(module, name);
}

void* load_library_file(const char* pathOrName, int* error) {
    if (error) *error = 0;
    // The runtime's libraries expect a thread whose floating-point
    // exceptions are all masked; the previous setting is not restored.
    platform::maskFloatingPointExceptions();
    if (!pathOrName || !*pathOrName) {
        errno = ENOENT;
        if (error) *error = record_system_error();
        return nullptr;
    }
    errno = 0;
    // Dependencies of the library are found through its own run path, which
    // names its own folder first.
    void* module = platform::loadLibrary(pathOrName);
    if (!module) module = platform::loadLibrary(pathOrName);
    if (!module && error) *error = record_system_error();
    return module;
}

void* load_proxy_library(const char* fileName) {
    std::string path = std::string(runtime_lib_dir) + (fileName ? fileName : "");
    if (path.size() >= kLibraryPathSize) {
        // Longer than the path text allows: refused like a failed load.
        throw apiException("Fatal error loading library " + path + " Error: the path is too long");
    }
    if (verbose) {
        std::printf("Loading %s\n", path.c_str());
        std::fflush(stdout);
    }
    int error = 0;
    void* module = load_library_file(path.c_str(), &error);
    if (!module) throw apiException("Fatal error loading library " + path + " Error: " + last_error_text());
    return module;
}

void bind_symbol_address(const char* name, void* module, void** slot) {
    *slot = find_library_symbol(module, name);
    if (*slot) return;
    record_system_error();
    std::string file = platform::libraryFileName(module);
    if (file.size() > kModuleNameSize - 1) file.resize(kModuleNameSize - 1);
    throw apiException(std::string("Fatal error finding symbol ") + name + " in " + file + " Error: " +
                       last_error_text());
}

}  // namespace korvel::proxy

using namespace korvel::proxy;

void libkr_init_library() {
    libkr_module = load_proxy_library("libkr.dll");
#define KORVEL_LIBKR_ENTRY(name, family, unbound) bind_proxy_symbol(#name, libkr_module, slots::name);
#include "entries/libkr.def"
}

void libdfx_init_library() {
    libdfx_module = load_proxy_library("libdfx.dll");
#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) \
    bind_proxy_symbol(#name, libdfx_module, slots::name);
#include "entries/libdfx.def"
}

void libovvdpksn_init_library() {
    vdpksn_module = load_proxy_library("vdpksn.dll");
#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) \
    bind_proxy_symbol(#name, vdpksn_module, slots::name);
#include "entries/vdpksn.def"
}

void init_proxy_libraries() {
    libkr_init_library();
    libdfx_init_library();
    libovvdpksn_init_library();
}
