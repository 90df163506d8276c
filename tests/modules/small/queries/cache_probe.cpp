// Asks the cache folder module through the host and prints its answer
// between brackets. With a second argument, first becomes that user (and
// group) id, which the user database need not know.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    if (argc == 3) {
        const auto id = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) return 3;
    }
    auto module = korvel::host::Module::load(argv[1]);
    auto result = module->call(1, {});
    if (!result.ok()) return 4;
    char* folder = krArrayToString(result.output(0));
    std::printf("[%s]\n", folder ? folder : "");
    krFree(folder);
    return 0;
}
