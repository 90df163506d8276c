// A program linked against the proxy. Commands, run in order:
//   path            prints PATH as the program sees it
//   init            vdpksnInitialize_proxy, prints its answer
//   macros          the six path macros as the runtime holds them
//   banner <modes>  vdpDisplayStartMessage_proxy per character: '0'..'9' with
//                   a callback, 'a' mode 0 and 'b' mode 1 without one
//   fpu             unmasks floating-point exceptions, initialises, prints
//                   what is masked afterwards
#include <fenv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/loader_fpu.h"
#include "vdpksnrt713.h"

namespace {

void callback(void* user) { std::printf("callback %s\n", static_cast<const char*>(user)); }

}  // namespace

int main(int argc, char** argv) {
    std::printf("main\n");
    for (int i = 1; i < argc; ++i) {
        std::string cmd = argv[i];
        if (cmd == "path") {
            const char* p = std::getenv("PATH");
            std::printf("PATH=%s\n", p ? p : "(unset)");
        } else if (cmd == "init") {
            std::printf("initialize=%d\n", vdpksnInitialize_proxy() ? 1 : 0);
        } else if (cmd == "macros") {
            for (const char* m : {"$MODULEDIR", "$RUNTIMELIBDIR", "$KSNROOT", "$TOOLBOXKORVELDIR", "$TOOLBOXPREFIX",
                                  "$TOOLBOXDEPLOYDIR"}) {
                const char* v = vdpGetPathMacro_proxy(m);
                std::printf("%s=%s\n", m, v ? v : "(none)");
            }
        } else if (cmd == "banner" && i + 1 < argc) {
            static char tag[] = "x";
            for (const char* m = argv[++i]; *m; ++m) {
                if (*m == 'a') vdpDisplayStartMessage_proxy(0, nullptr, nullptr);
                else if (*m == 'b') vdpDisplayStartMessage_proxy(1, nullptr, nullptr);
                else vdpDisplayStartMessage_proxy(*m - '0', &callback, tag);
                std::fflush(stdout);
            }
        } else if (cmd == "fpu") {
            feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
            std::printf("before sse=%#x x87=%#x\n", korvel::platform::maskedSseExceptions(),
                        korvel::platform::maskedX87Exceptions());
            std::printf("initialize=%d\n", vdpksnInitialize_proxy() ? 1 : 0);
            std::printf("after sse=%#x x87=%#x\n", korvel::platform::maskedSseExceptions(),
                        korvel::platform::maskedX87Exceptions());
        } else {
            std::printf("unknown command %s\n", cmd.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
