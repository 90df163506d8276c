// Initialisation of the runtime, the start banner and the module queries.
#include <cstdio>
#include <sstream>

#include "entry_guard.h"
#include "platform/library.h"
#include "platform/loader_modules.h"
#include "proxy_internal.h"

using namespace korvel::proxy;

namespace {

bool initialized = false;
bool banner_shown = false;

constexpr const char* kBannerText = "Initializing KORVEL Compiler Runtime version ";
constexpr const char* kMajor = "7";
constexpr const char* kMinor = "13";

// The entries below are defined through the entry guard (common/entry_guard.h):
// an exception that escapes one is its failure (false; -1 from the print,
// as from printf; nothing from the banner), never the launcher's end.
bool initializeRuntime(void) {
    if (initialized) return true;
    if (load_refused) return false;
    try {
        init_proxy_libraries();
        const std::pair<const char*, const char*> macros[] = {
            {"$MODULEDIR", module_dir},          {"$RUNTIMELIBDIR", runtime_lib_dir},
            {"$KSNROOT", root_dir},              {"$TOOLBOXKORVELDIR", toolbox_dir},
            {"$TOOLBOXPREFIX", toolbox_prefix}, {"$TOOLBOXDEPLOYDIR", deploy_dir},
        };
        for (const auto& [name, folder] : macros) vdpAddCanonicalPathMacro_proxy(name, folder);
    } catch (const apiException& e) {
        std::printf("My Own Exception: %s\n", e.what());
        std::fflush(stdout);
        return false;
    } catch (...) {
        std::printf("A fatal error has occurred while initializing libraries\n");
        std::fflush(stdout);
        return false;
    }
    if (!vdpksnInitializeInternal_proxy()) return false;
    initialized = true;
    return true;
}

bool initializeApplication(int32_t arg1, int32_t arg2) {
    if (!initializeRuntime()) return false;
    return vdpInitializeApplicationInternal_proxy(arg1, arg2);
}

void displayStartMessage(int32_t mode, void (*callback)(void*), void* user) {
    if (mode == 0 || !banner_shown) {
        std::ostringstream banner;
        banner << kBannerText << kMajor << "." << kMinor << "\n";
        std::fputs(banner.str().c_str(), stdout);
        std::fflush(stdout);
        banner_shown = true;
    }
    if ((mode == 0 || mode == 1) && callback) callback(user);
}

}  // namespace

KORVEL_GUARDED_ENTRY(vdpksnInitialize_proxy, initializeRuntime, false)
KORVEL_GUARDED_ENTRY(vdpInitializeApplication_proxy, initializeApplication, false)
KORVEL_GUARDED_ENTRY(vdpDisplayStartMessage_proxy, displayStartMessage, 0)

std::string vdpksnrtGetSentinelLibName() { return "ksn.dll"; }

bool vdpksnrtIsLibLoaded(const char* text) {
    if (!text) return false;
    for (const auto& name : korvel::platform::loadedModulePaths(1024))
        if (name.find(text) != std::string::npos) return true;
    return false;
}

namespace {

int32_t printMessage(const char* text) {
    using Printf = int (*)(const char*, ...);
    Printf print = nullptr;
    const char* shown = text ? text : "";
    try {
        if (vdpksnrtIsLibLoaded("libbk.dll")) {
            // Only a utility library already in the process is used: it is
            // reached by its full path, never searched for by name.
            if (auto path = korvel::platform::loadedLibraryPath("libbk.dll")) {
                int error = 0;
                if (void* module = load_library_file(path->c_str(), &error)) {
                    try {
                        bind_proxy_symbol("bkPrintf", module, print);
                    } catch (...) {
                        print = nullptr;
                    }
                }
            }
        }
    } catch (...) {
        print = nullptr;
    }
    // The text is an insert, never a format.
    if (print) {
        int r = print("%s", shown);
        return r;
    }
    int r = std::printf("%s", shown);
    std::fflush(stdout);
    return r;
}

}  // namespace

KORVEL_GUARDED_ENTRY(vdpksnrtPrintMessage, printMessage, -1)
