// Runtime folder discovery when the proxy is loaded: the proxy's own folder,
// the runtime root, the runtime library folder and the toolbox folders; the
// runtime library folder then goes in front of PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/library.h"
#include "platform/loader_modules.h"
#include "platform/paths.h"
#include "proxy_internal.h"

namespace korvel::proxy {

char module_dir[kFolderTextSize];
char root_dir[kFolderTextSize];
char runtime_lib_dir[kFolderTextSize];
char toolbox_dir[kFolderTextSize];
char toolbox_prefix[kFolderTextSize];
char deploy_dir[kFolderTextSize];
bool verbose = false;
bool load_refused = false;

namespace {

bool store(char* dest, std::size_t size, const std::string& value) {
    if (value.size() >= size) return false;
    std::memcpy(dest, value.c_str(), value.size() + 1);
    return true;
}

// Appends `more` to the working text; false (text unchanged) when it would
// not fit.
bool append(char* text, std::size_t size, const char* more) {
    std::size_t have = std::strlen(text), add = std::strlen(more);
    if (have + add >= size) return false;
    std::memcpy(text + have, more, add + 1);
    return true;
}

void clear(char* text) { text[0] = '\0'; }

}  // namespace

bool is_existing_folder(const char* text) {
    if (!text || !*text) return false;
    struct stat st {};
    return ::stat(text, &st) == 0 && S_ISDIR(st.st_mode);
}

bool append_separator(char* text, std::size_t size) {
    if (!text) return false;
    std::size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '/') return true;
    return append(text, size, "/");
}

bool full_path_with_separator(const char* text, char* folder, std::size_t size) {
    if (!text || !folder) return false;
    auto full = platform::fullPath(text);
    if (!full) return false;
    // Room for the closing separator too: a path that leaves none counts as
    // not found rather than being cut.
    if (full->size() + 1 >= size) return false;
    if (!store(folder, size, *full)) return false;
    return append_separator(folder, size);
}

void find_runtime_folders(const void* self) {
    char work[kFolderTextSize];
    clear(work);
    for (char* t : {module_dir, root_dir, runtime_lib_dir, toolbox_dir, toolbox_prefix, deploy_dir}) clear(t);
    if (platform::getEnv("VDPKSNRT_VERBOSE")) verbose = true;

    // The folder of the proxy's own file.
    if (auto file = platform::moduleFileName(self)) {
        std::string folder = platform::folderOf(*file);
        if (!store(work, sizeof work, folder)) clear(work);
    }
    if (!*work || !full_path_with_separator(work, module_dir, kFolderTextSize) || !*module_dir ||
        !is_existing_folder(module_dir))
        throw apiException("Fatal error: cannot get path to runtime module");

    // The runtime root: KSNROOT when it names a folder, else two levels up.
    bool rootFound = false;
    if (auto ksnroot = platform::getEnv("KSNROOT")) {
        rootFound = full_path_with_separator(ksnroot->c_str(), root_dir, kFolderTextSize) &&
                    is_existing_folder(root_dir);
    }
    if (!rootFound) {
        clear(root_dir);
        bool built = store(work, sizeof work, module_dir) && append(work, sizeof work, "..") &&
                     append_separator(work, sizeof work) && append(work, sizeof work, "..") &&
                     append_separator(work, sizeof work);
        if (!built || !full_path_with_separator(work, root_dir, kFolderTextSize) || !is_existing_folder(root_dir))
            throw apiException("Fatal error: cannot get path to KSN root");
    }

    // The runtime library folder, else the module folder.
    {
        bool built = store(work, sizeof work, root_dir) && append(work, sizeof work, "bin") &&
                     append_separator(work, sizeof work) && append(work, sizeof work, "win32") &&
                     append_separator(work, sizeof work);
        if (!built || !full_path_with_separator(work, runtime_lib_dir, kFolderTextSize) ||
            !is_existing_folder(runtime_lib_dir))
            std::memcpy(runtime_lib_dir, module_dir, std::strlen(module_dir) + 1);
    }

    // The installed toolbox folder: the first candidate that is a folder.
    auto candidate = [&](std::initializer_list<const char*> parts) {
        if (!store(work, sizeof work, root_dir)) return false;
        for (const char* p : parts)
            if (!append(work, sizeof work, p) || !append_separator(work, sizeof work)) return false;
        return full_path_with_separator(work, toolbox_dir, kFolderTextSize) && is_existing_folder(toolbox_dir);
    };
    bool toolboxFound = false;
    if (auto env = platform::getEnv("TOOLBOXKORVELDIR")) {
        toolboxFound = full_path_with_separator(env->c_str(), toolbox_dir, kFolderTextSize) &&
                       is_existing_folder(toolbox_dir);
        if (!toolboxFound) clear(toolbox_dir);
    }
    if (!toolboxFound) toolboxFound = candidate({"toolbox", "compiler", "ksn", "korvel"});
    if (!toolboxFound) toolboxFound = candidate({"toolbox", "korvel"});
    if (!toolboxFound) clear(toolbox_dir);

    // Its parent, and the deployment folder beside it. Without a toolbox
    // folder both stay empty, like every other folder that is not found.
    if (*toolbox_dir) {
        bool built = store(work, sizeof work, toolbox_dir) && append_separator(work, sizeof work) &&
                     append(work, sizeof work, "..");
        if (!built || !full_path_with_separator(work, toolbox_prefix, kFolderTextSize) ||
            !is_existing_folder(toolbox_prefix))
            clear(toolbox_prefix);
    }
    if (*toolbox_prefix) {
        bool built = store(work, sizeof work, toolbox_prefix) && append_separator(work, sizeof work) &&
                     append(work, sizeof work, "compiler");
        if (!built || !full_path_with_separator(work, deploy_dir, kFolderTextSize) || !is_existing_folder(deploy_dir))
            clear(deploy_dir);
    }

    if (verbose) {
        std::printf("Module path:                       %s\n", module_dir);
        std::printf("KSNROOT path:                      %s\n", root_dir);
        std::printf("Runtime lib path:                  %s\n", runtime_lib_dir);
        std::printf("Installed toolbox path:            %s\n", toolbox_dir);
        std::printf("Toolbox prefix:                    %s\n", toolbox_prefix);
        std::printf("Installed deployment toolbox path: %s\n", deploy_dir);
        std::fflush(stdout);
    }
}

namespace {

// A load cannot be refused once the loader runs our initialiser, so a
// refusal is carried out by hand: a program that needs the proxy at start
// does not start (it ends here, before its main); a later load keeps the
// library but marks it refused, and its initialisation answers false.
void refuse_load(const char* message) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    if (platform::isStartupModule(reinterpret_cast<const void*>(&refuse_load))) ::_exit(EXIT_FAILURE);
    load_refused = true;
}

__attribute__((constructor)) void proxy_process_attach() {
    try {
        find_runtime_folders(reinterpret_cast<const void*>(&proxy_process_attach));
        // An empty entry would mean the current folder here, so an unset or
        // empty PATH becomes the runtime library folder alone.
        std::string old = platform::pathVariable();
        std::string path = std::string(runtime_lib_dir) + (old.empty() ? "" : ":" + old);
        platform::setEnv("PATH", path);
    } catch (const apiException& e) {
        refuse_load(e.what());
    } catch (...) {
        refuse_load("A fatal error has occurred while initializing libraries");
    }
}

}  // namespace
}  // namespace korvel::proxy
