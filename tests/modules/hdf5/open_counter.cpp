#include "open_counter.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

std::atomic<long> opens{0};

// The platform's door looks a name up first and then opens the file it
// found through /proc/self/fd: one file, counted at its lookup.
bool opensAFileFound(const char* path) {
    static constexpr char found[] = "/proc/self/fd/";
    return path && std::strncmp(path, found, sizeof found - 1) == 0;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// open and openat pass a mode only when they may make a file.
mode_t modeArgument(int flags, va_list& arguments) {
    const bool makes = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return makes ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

namespace h5test {

long fileOpens() { return opens.load(); }

}  // namespace h5test

// Exported from the program (see CMakeLists.txt), so that the libraries'
// calls land here first.
extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    if (!opensAFileFound(path)) ++opens;
    return real(path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int folder, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    if (!opensAFileFound(path)) ++opens;
    return real(folder, path, flags, mode);
}

__attribute__((visibility("default"))) DIR* opendir(const char* path) {
    static const auto real = next<DIR* (*)(const char*)>("opendir");
    ++opens;
    return real(path);
}

}  // extern "C"
