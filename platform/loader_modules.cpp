/*
 * Reads the dynamic loader's own records to list modules and to tell which came in with the
 * program. One callback, run by dl_iterate_phdr for each loaded object, gathers paths, sonames and
 * needed names into a vector. The path list is taken straight from that vector, while the startup
 * test follows the needed names outward from its first entry, the program.
 */
#include "platform/loader_modules.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace korvel::platform {

namespace {

std::string programPath() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string baseName(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

struct Module {
    std::string path;              // "" for the program
    std::string soname;
    std::vector<std::string> needed;
};

// The DT_NEEDED names and the DT_SONAME of one loaded object.
int collect(struct dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::vector<Module>*>(data);
    Module m;
    m.path = info->dlpi_name ? info->dlpi_name : "";
    const ElfW(Dyn)* dyn = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    if (dyn) {
        ElfW(Addr) strtab = 0;
        for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        // The loader relocates the string table address in place for most
        // objects; one that still holds the link-time value is offset here.
        if (strtab && strtab < info->dlpi_addr) strtab += info->dlpi_addr;
        // Needed names and the soname are offsets into the string table, which is why its address
        // is found in a pass of its own first.
        if (strtab) {
            const char* str = reinterpret_cast<const char*>(strtab);
            for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
                if (d->d_tag == DT_NEEDED) m.needed.emplace_back(str + d->d_un.d_val);
                if (d->d_tag == DT_SONAME) m.soname = str + d->d_un.d_val;
            }
        }
    }
    out->push_back(std::move(m));
    // A nonzero result would end the iteration before the remaining objects were seen.
    return 0;
}

}  // namespace

std::vector<std::string> loadedModulePaths(std::size_t limit) {
    std::vector<Module> modules;
    ::dl_iterate_phdr(&collect, &modules);
    std::vector<std::string> paths;
    bool first = true;
    for (const auto& m : modules) {
        if (paths.size() >= limit) break;
        std::string p = m.path;
        // An empty name stands for the program only in the first entry; later modules without a
        // name are dropped.
        if (first && p.empty()) p = programPath();
        first = false;
        if (!p.empty()) paths.push_back(p);
    }
    return paths;
}

std::string libraryFileName(void* handle) {
    if (!handle) return {};
    struct link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
    if (map->l_name && *map->l_name) return map->l_name;
    return programPath();
}

bool isStartupModule(const void* address) {
    Dl_info info{};
    struct link_map* map = nullptr;
    if (!::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return false;
    std::string self = map->l_name ? map->l_name : "";
    if (self.empty()) return true;  // the program itself

    std::vector<Module> modules;
    ::dl_iterate_phdr(&collect, &modules);
    if (modules.empty()) return false;
    // The program is first; what it needs, and what those need in turn, was
    // loaded with it.
    std::set<std::string> wanted(modules.front().needed.begin(), modules.front().needed.end());
    // Repeats until a pass adds no name, because a library may stand in the list before the one
    // that needs it. The set only grows, and only by names the modules hold, so the loop ends.
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t i = 1; i < modules.size(); ++i) {
            const Module& m = modules[i];
            // A needed name usually is a soname, which can differ from the file's name: a file
            // libx.so.1.2 with soname libx.so.1 is matched through the latter.
            bool in = wanted.count(baseName(m.path)) || (!m.soname.empty() && wanted.count(m.soname));
            if (!in) continue;
            for (const auto& n : m.needed) grew |= wanted.insert(n).second;
        }
    }
    for (const auto& m : modules) {
        if (m.path != self) continue;
        return wanted.count(baseName(m.path)) || (!m.soname.empty() && wanted.count(m.soname));
    }
    return false;
}

}  // namespace korvel::platform
