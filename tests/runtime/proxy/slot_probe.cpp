// The proxy's code inside a program, so the binding slots can be looked at.
// Commands, run in order:
//   init            vdpksnInitialize_proxy, prints its answer and the slots
//   copy SRC DST    copies a file (to put a missing library in place)
//   loaded TEXT     how many modules of the process have TEXT in their path
//   forward         calls an array forwarder and a runtime forwarder
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/loader_modules.h"
#include "proxy_internal.h"

namespace {

namespace slots = korvel::proxy::slots;

struct Row {
    const char* name;
    bool bound;
};

std::vector<Row> rows() {
    return {
#define KORVEL_LIBKR_ENTRY(name, family, unbound) {#name, slots::name != nullptr},
#include "entries/libkr.def"
#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) {#name, slots::name != nullptr},
#include "entries/libdfx.def"
#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) {#name, slots::name != nullptr},
#include "entries/vdpksn.def"
    };
}

// "bound=<n before the first null> first_null=<name> bound_after=<n>"
void printSlots() {
    auto all = rows();
    size_t i = 0;
    while (i < all.size() && all[i].bound) ++i;
    size_t after = 0;
    for (size_t j = i + 1; j < all.size(); ++j) after += all[j].bound ? 1 : 0;
    std::printf("rows=%zu bound=%zu first_null=%s bound_after=%zu\n", all.size(), i,
                i < all.size() ? all[i].name : "none", after);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string cmd = argv[i];
        if (cmd == "init") {
            std::printf("initialize=%d\n", vdpksnInitialize_proxy() ? 1 : 0);
            printSlots();
        } else if (cmd == "copy" && i + 2 < argc) {
            std::filesystem::copy_file(argv[i + 1], argv[i + 2], std::filesystem::copy_options::overwrite_existing);
            i += 2;
        } else if (cmd == "loaded" && i + 1 < argc) {
            std::string text = argv[++i];
            int n = 0;
            for (const auto& p : korvel::platform::loadedModulePaths()) n += p.find(text) != std::string::npos;
            std::printf("loaded %s=%d\n", text.c_str(), n);
        } else if (cmd == "forward") {
            std::printf("eps=%g inf=%g\n", krGetEps_proxy(), vdpGetInf_proxy());  // vdpGetInf is bound early
        } else {
            std::printf("unknown command %s\n", cmd.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
