#pragma once
// Inside the runtime proxy: its exception, the runtime folder texts found at
// load, the binding slots and the loading and binding routines.
#include <cstddef>
#include <exception>
#include <string>

#include "vdpksnrt713.h"

// Failures inside the proxy: one message text of its own.
class apiException : public std::exception {
public:
    explicit apiException(const char* message) : message_(message ? message : "") {}
    explicit apiException(const std::string& message) : message_(message) {}
    apiException(const apiException& other) : std::exception(other), message_(other.what()) {}
    ~apiException() override;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

namespace korvel::proxy {

// ----------------------------------------------------------- runtime folders
// Each text is empty (not found) or a full path ending in '/', at most
// kFolderTextSize - 1 characters. Written once at load, read afterwards.
constexpr std::size_t kFolderTextSize = 2562;
extern char module_dir[kFolderTextSize];
extern char root_dir[kFolderTextSize];
extern char runtime_lib_dir[kFolderTextSize];
extern char toolbox_dir[kFolderTextSize];
extern char toolbox_prefix[kFolderTextSize];
extern char deploy_dir[kFolderTextSize];
// VDPKSNRT_VERBOSE was defined at load.
extern bool verbose;
// Discovery failed at load in a process that loaded the proxy later on; the
// runtime is never initialised then.
extern bool load_refused;

// Fills the six folder texts and `verbose`; throws apiException on the two
// fatal failures. `self` is any address inside the proxy.
void find_runtime_folders(const void* self);
bool is_existing_folder(const char* text);
bool append_separator(char* text, std::size_t size);
bool full_path_with_separator(const char* text, char* folder, std::size_t size);

// ------------------------------------------------------------ binding slots
namespace slots {
#define KORVEL_LIBKR_ENTRY(name, family, unbound) extern decltype(&::name) name;
#include "entries/libkr.def"
#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) extern result(*name) params;
#include "entries/libdfx.def"
#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) extern result(*name) params;
#include "entries/vdpksn.def"
}  // namespace slots

// Module handles of the three libraries once loaded.
extern void* libkr_module;
extern void* libdfx_module;
extern void* vdpksn_module;

// ----------------------------------------------------- loading and binding
void* load_proxy_library(const char* fileName);
// Loads a library (masking the calling thread's floating-point exceptions
// first); null with *error set on failure.
void* load_library_file(const char* pathOrName, int* error);
int record_system_error();
void* find_library_symbol(void* module, const char* name);
std::string last_error_text();

void bind_symbol_address(const char* name, void* module, void** slot);
// One routine for every slot type.
template <class F>
void bind_proxy_symbol(const char* name, void* module, F& slot) {
    void* address = nullptr;
    try {
        bind_symbol_address(name, module, &address);
    } catch (...) {
        slot = nullptr;
        throw;
    }
    slot = reinterpret_cast<F>(address);
}

// --------------------------------------------------------------- the lock
// Holds the runtime mutex for one forwarded call, also when an exception
// leaves it. Without a bound mutex entry it does nothing, and it releases
// only what it took: a failed binding can leave the release entry bound and
// the acquire entry not.
class apiLock {
public:
    apiLock();
    virtual ~apiLock();
    apiLock(const apiLock&) = delete;
    apiLock& operator=(const apiLock&) = delete;

private:
    bool held_ = false;
};

}  // namespace korvel::proxy
