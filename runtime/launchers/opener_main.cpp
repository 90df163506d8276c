// rpkx_opener.exe, the program the archive file association runs.
#include "opener.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    try {
        return korvel::launchers::opener_main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rpkx_opener: %s\n", e.what());
        return 0;  // the starter got as far as its start; see opener_main
    }
}
