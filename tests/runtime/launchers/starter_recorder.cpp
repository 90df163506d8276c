// Stands in for a program a starter starts (a launcher, another
// installation's starter, any shielded program): appends what it received to
// the file STARTER_RECORD names, one "name=value" line each, and exits with
// STARTER_EXIT (default 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Whether [base, ...) starts a mapping with no access rights.
bool reservedAt(unsigned long base) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long lo = std::strtoul(line.c_str(), nullptr, 16);
        if (lo == base && line.find(" ---p ") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::ostringstream rec;
    char self[4096] = {};
    ssize_t k = readlink("/proc/self/exe", self, sizeof self - 1);
    rec << "program=" << (k > 0 ? self : "?") << "\n";
    rec << "argc=" << argc << "\n";
    for (int i = 1; i < argc; ++i) rec << "arg" << i << "=" << argv[i] << "\n";
    for (const char* name : {"PATH", "KORVEL_SHIELD", "RPKX_VERSION_SEARCH_DISABLE"}) {
        const char* v = std::getenv(name);
        rec << name << (v ? std::string("=") + v : std::string(" unset")) << "\n";
    }
    if (const char* shield = std::getenv("KORVEL_SHIELD")) {
        const char* comma = std::strchr(shield, ',');
        unsigned long base = comma ? std::strtoul(comma + 1, nullptr, 10) : 0;
        rec << "reserved=" << (base && reservedAt(base) ? "yes" : "no") << "\n";
    }
    rec << "fds=";
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd >= 3 && fd != own) rec << fd << ",";
        }
        closedir(d);
    }
    rec << "\nend\n";
    if (const char* out = std::getenv("STARTER_RECORD")) {
        std::ofstream f(out, std::ios::app);
        f << rec.str();
    }
    std::printf("recorder ran\n");
    const char* code = std::getenv("STARTER_EXIT");
    return code ? std::atoi(code) : 0;
}
