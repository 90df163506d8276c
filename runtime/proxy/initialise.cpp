// Initialisation of the runtime, the start banner and the module queries.
#include <cstdio>
#include <sstream>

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

}  // namespace

extern "C" KORVEL_EXPORT bool vdpksnInitialize_proxy(void) {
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

extern "C" KORVEL_EXPORT bool vdpInitializeApplication_proxy(int32_t arg1, int32_t arg2) {
    if (!vdpksnInitialize_proxy()) return false;
    return vdpInitializeApplicationInternal_proxy(arg1, arg2);
}

extern "C" KORVEL_EXPORT void vdpDisplayStartMessage_proxy(int32_t mode, void (*callback)(void*), void* user) {
    if (mode == 0 || !banner_shown) {
        std::ostringstream banner;
        banner << kBannerText << kMajor << "." << kMinor << "\n";
        std::fputs(banner.str().c_str(), stdout);
        std::fflush(stdout);
        banner_shown = true;
    }
    if ((mode == 0 || mode == 1) && callback) callback(user);
}

std::string vdpksnrtGetSentinelLibName() { return "ksn.dll"; }

bool vdpksnrtIsLibLoaded(const char* text) {
    if (!text) return false;
    for (const auto& name : korvel::platform::loadedModulePaths(1024))
        if (name.find(text) != std::string::npos) return true;
    return false;
}

extern "C" KORVEL_EXPORT int32_t vdpksnrtPrintMessage(const char* text) {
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
