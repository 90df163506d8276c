#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace korvel::platform {

namespace {

// A fixed buffer, not a std::string: libraries held in static objects are
// unloaded after the main thread's thread_local objects are destroyed, and
// their unloading still records its outcome here.
thread_local char lastError[1024];

void setError(const std::string& text) {
    size_t n = std::min(text.size(), sizeof lastError - 1);
    std::memcpy(lastError, text.data(), n);
    lastError[n] = '\0';
}

void setDlError(const char* fallback) {
    const char* e = ::dlerror();
    setError(e ? e : fallback);
}

}  // namespace

std::optional<std::string> findLibrary(const std::string& name) {
    if (name.empty()) {
        setError("empty library name");
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        if (isRegularFile(name)) return name;
        setError(name + ": no such library file");
        return std::nullopt;
    }
    if (auto exe = executablePath()) {
        std::string candidate = joinPath(folderOf(*exe), name);
        if (isRegularFile(candidate)) return candidate;
    }
    const std::string path = pathVariable();
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find(':', i);
        if (j == std::string::npos) j = path.size();
        const std::string entry = path.substr(i, j - i);
        if (isAbsolutePath(entry)) {
            std::string candidate = joinPath(entry, name);
            if (isRegularFile(candidate)) return candidate;
        }
        i = j + 1;
    }
    setError(name + ": library not found in the program's folder or on PATH");
    return std::nullopt;
}

LibraryHandle loadLibraryByPath(const std::string& path) {
    if (path.empty()) {
        setError("empty library path");
        return nullptr;
    }
    // The loader opens the file as it stands, waiting for ever on a pipe
    // nobody writes and reading a device without end: only a regular file
    // reaches it. A name that cannot be opened at all is left to the
    // loader, whose text says why.
    std::string why;
    if (pathExists(path) && !checkOutsideFile(path, &why)) {
        setError(why);
        return nullptr;
    }
    ::dlerror();
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) setDlError("cannot load library");
    return h;
}

LibraryHandle loadLibrary(const std::string& nameOrPath) {
    if (nameOrPath.find('/') != std::string::npos) return loadLibraryByPath(nameOrPath);
    auto found = findLibrary(nameOrPath);
    if (!found) return nullptr;
    return loadLibraryByPath(*found);
}

void* findSymbol(LibraryHandle handle, const std::string& name) {
    if (!handle) {
        setError("no library");
        return nullptr;
    }
    ::dlerror();
    void* p = ::dlsym(handle, name.c_str());
    if (!p) setDlError("symbol not found");
    return p;
}

bool unloadLibrary(LibraryHandle handle) {
    if (!handle) {
        setError("no library");
        return false;
    }
    ::dlerror();
    if (::dlclose(handle) != 0) {
        setDlError("cannot unload library");
        return false;
    }
    return true;
}

namespace {
struct LoadedSearch {
    std::string_view fileName;
    bool found = false;
    char path[PATH_MAX] = {};
};

// Runs inside the loader's iteration (a C frame): it allocates nothing, so
// nothing can be thrown through it. The path is copied while the loader's
// lock still keeps the module from being unloaded.
int visitLoaded(struct dl_phdr_info* info, size_t, void* data) noexcept {
    auto* search = static_cast<LoadedSearch*>(data);
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    std::string_view name(info->dlpi_name);
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const std::size_t length = std::strlen(info->dlpi_name);
    if (name == search->fileName && length < sizeof search->path) {
        std::memcpy(search->path, info->dlpi_name, length + 1);
        search->found = true;
        return 1;
    }
    return 0;
}
}  // namespace

std::optional<std::string> loadedLibraryPath(const std::string& fileName) {
    if (fileName.empty()) return std::nullopt;
    LoadedSearch search{fileName};
    ::dl_iterate_phdr(visitLoaded, &search);
    if (search.found) return fullPath(search.path);
    return std::nullopt;
}

bool isLibraryLoaded(const std::string& fileName) { return loadedLibraryPath(fileName).has_value(); }

namespace {
struct ProgramHit {
    ElfW(Addr) address;
    bool inProgram = false;
};

// The program itself is the first module the loader lists.
int checkProgram(struct dl_phdr_info* info, size_t, void* data) noexcept {
    auto* hit = static_cast<ProgramHit*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
        if (hit->address >= start && hit->address - start < ph.p_memsz) hit->inProgram = true;
    }
    return 1;
}
}  // namespace

std::optional<std::string> moduleFileName(const void* address) {
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) {
        setError("no loaded module holds the address");
        return std::nullopt;
    }
    ProgramHit hit{reinterpret_cast<ElfW(Addr)>(address)};
    ::dl_iterate_phdr(checkProgram, &hit);
    if (hit.inProgram) {
        if (auto exe = executablePath()) return exe;
    }
    return fullPath(info.dli_fname);
}

std::string lastLoaderError() { return std::string(lastError); }

}  // namespace korvel::platform
