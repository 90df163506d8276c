/*
 * Answers questions about the host process from the operating system and two environment
 * variables. The work sits in internal Body functions, and the guarded entries at the end export
 * them under their public names. The variables are read again on every call, so a change takes
 * effect at once, while the library folder is worked out on first use and then kept.
 */
#include "entry_guard.h"
#include "services.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool javaAvailable() {
    const char* setting = std::getenv("KORVEL_JAVA_AVAILABLE");
    // Only the exact text "0" turns Java off; an unset variable or any other text leaves it on.
    return !(setting && std::strcmp(setting, "0") == 0);
}

std::string ownFolder() {
    Dl_info info{};
    // The function's own address makes dladdr report the module that contains this code, not the
    // main program.
    if (!dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

namespace services::threading {
int getNumProcessors() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}
}  // namespace services::threading

namespace {

int getNumComputationalThreadsBody(void) {
    if (const char* setting = std::getenv("KORVEL_COMPUTATIONAL_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(setting, &end, 10);
        // The whole text must be a number from 0 to 1024: "8" gives 8, while "8x", "-1", "2000"
        // and an empty text fall back to the processor count. Zero is passed on as it is.
        if (end != setting && *end == '\0' && n >= 0 && n <= 1024) return static_cast<int>(n);
    }
    return services::threading::getNumProcessors();
}

bool svJavaUseJVMBody(void) { return javaAvailable(); }
bool svJavaUseSwingBody(void) { return javaAvailable(); }
bool svJavaUseOVTBody(void) { return javaAvailable(); }

const char* svGetBinArchDirBody(void) {
    // Static storage keeps the returned pointer valid after the call; callers must not free it.
    static const std::string folder = ownFolder();
    return folder.c_str();
}

int ioGetFileStatusBody(const char* path, ioFileStatus* status) {
    if (!path) return EINVAL;
    struct stat st {};
    if (stat(path, &st) != 0) return errno ? errno : ENOENT;
    // A null status is allowed and turns the call into a test for existence.
    if (status) {
        status->size = static_cast<int64_t>(st.st_size);
        status->modified = static_cast<int64_t>(st.st_mtime);
        status->isDirectory = S_ISDIR(st.st_mode) ? 1 : 0;
    }
    return 0;
}

}  // namespace

KORVEL_GUARDED_ENTRY(getNumComputationalThreads, getNumComputationalThreadsBody, 1)
KORVEL_GUARDED_ENTRY(svJavaUseJVM, svJavaUseJVMBody, false)
KORVEL_GUARDED_ENTRY(svJavaUseSwing, svJavaUseSwingBody, false)
KORVEL_GUARDED_ENTRY(svJavaUseOVT, svJavaUseOVTBody, false)
KORVEL_GUARDED_ENTRY(svGetBinArchDir, svGetBinArchDirBody, static_cast<const char*>(nullptr))
KORVEL_GUARDED_ENTRY(ioGetFileStatus, ioGetFileStatusBody, (korvel::FailureByCause<int>{ENOMEM, EIO}))
