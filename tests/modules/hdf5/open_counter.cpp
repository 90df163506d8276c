/*
 * Counts how often the process opens or looks at files by defining the C library's own functions
 * in the program. A call that binds to one of them adds one to a shared atomic counter, then goes
 * on to the next definition of that name, whose result comes back unchanged. Counting comes before
 * the real call, so attempts that fail are counted too. The counters only grow, so a test compares
 * readings taken before and after the work it measures.
 */
#include "open_counter.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

std::atomic<long> opens{0};
std::atomic<long> looks{0};

// The platform's door looks a name up first and then opens the file it
// found through /proc/self/fd: one file, counted at its lookup.
bool opensAFileFound(const char* path) {
    // sizeof includes the closing NUL, so one is taken off to compare just the 14 characters of
    // the prefix: "/proc/self/fd/7" matches, "/proc/self/fd" does not. A null path gives false and
    // is counted as an ordinary open.
    static constexpr char found[] = "/proc/self/fd/";
    return path && std::strncmp(path, found, sizeof found - 1) == 0;
}

template <typename Function>
Function next(const char* name) {
    // RTLD_NEXT starts the search after this program; a default search would find the wrapper
    // itself and recurse without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// open and openat pass a mode only when they may make a file.
mode_t modeArgument(int flags, va_list& arguments) {
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask must match; otherwise opening a
    // plain folder would read a mode argument that nobody passed.
    const bool makes = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return makes ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

namespace h5test {

long fileOpens() { return opens.load(); }
long fileLooks() { return looks.load(); }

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

__attribute__((visibility("default"))) int stat(const char* path, struct stat* status) {
    static const auto real = next<int (*)(const char*, struct stat*)>("stat");
    ++looks;
    return real(path, status);
}

__attribute__((visibility("default"))) int lstat(const char* path, struct stat* status) {
    static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
    ++looks;
    return real(path, status);
}

__attribute__((visibility("default"))) int fstatat(int folder, const char* path, struct stat* status, int flags) {
    static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    ++looks;
    return real(folder, path, status, flags);
}

__attribute__((visibility("default"))) int statx(int folder, const char* path, int flags, unsigned mask,
                                                 struct statx* status) {
    static const auto real = next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
    ++looks;
    return real(folder, path, flags, mask, status);
}

}  // extern "C"
