// Runs under a terminal: prints ten lines and a partial one, calls the home
// module through the host, then prints a marker that must land on the top
// line of the window.
#include <cstdio>

#include "host.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    for (int i = 1; i <= 10; ++i) std::printf("line %d\n", i);
    std::printf("abcde");
    std::fflush(stdout);
    auto module = korvel::host::Module::load(argv[1]);
    auto result = module->call(0, {});
    std::printf("TOP%s\n", result.ok() ? "" : " (home failed)");
    std::printf("DONE\n");
    std::fflush(stdout);
    return 0;
}
