#include "opener.h"

#include "datablock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "shield.h"

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::launchers {

namespace pf = korvel::platform;

namespace {

bool g_messageBox = true;

bool traceOn() { return pf::getEnv("RPKX_VERBOSE").has_value(); }

// Every line can carry outside bytes (an archive's file name, a folder the
// registry names, texts of the archive): on a terminal they are shown, not
// obeyed.
void writeLine(const std::string& text) {
    std::string line = terminalSafe(text, STDOUT_FILENO) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void trace(const std::string& text) {
    if (traceOn()) writeLine(text);
}

bool hasStatus(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string trimBlanks(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

bool allDigits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool messageBoxMode() { return g_messageBox; }
void setMessageBoxMode(bool on) { g_messageBox = on; }

bool attach_parent_console() {
    if (!pf::attachParentConsole()) return false;
    g_messageBox = false;
    return true;
}

// Messages can carry archive bytes (a version text in a library name).
void show_message(const std::string& text, const std::string& title) {
    if (g_messageBox) pf::messageBox(title, terminalSafe(text, STDERR_FILENO));
    else writeLine(title + ":" + text);
}

std::string join_path(const std::vector<std::string>& parts) {
    if (parts.empty()) return "";
    std::string result = trimBlanks(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string part = trimBlanks(parts[i]);
        if (result.empty() || result.back() == '/') {
            result += (!part.empty() && part[0] == '/') ? part.substr(1) : part;
        } else {
            result += (!part.empty() && part[0] == '/') ? part : "/" + part;
        }
    }
    return result;
}

std::string folder_of(const std::string& path) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";  // a program in the root folder
    return path.substr(0, cut);
}

bool list_folder(const std::string& folder, std::vector<std::string>& names) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    return true;
}

bool folder_has_match(const std::string& folder, const std::string& a, const std::string& b) {
    std::vector<std::string> names;
    if (!list_folder(folder, names)) return false;
    for (const auto& n : names)
        if (n.find(a) != std::string::npos && n.find(b) != std::string::npos) return true;
    return false;
}

std::optional<std::string> build_library_name(const std::string& major, const std::string& minor) {
    // The texts come from the archive: only digits may become part of a file name.
    if (!allDigits(major) || !allDigits(minor)) return std::nullopt;
    std::string name = "vdpksnrt" + major + minor + ".dll";
    trace("build library name=" + name);
    return name;
}

std::string make_path_entry(const std::string& root) {
    // With PATH unset or empty nothing follows the installation's folders: a
    // trailing ":" would be an empty entry, which means the current folder.
    const std::string rest = pf::pathVariable();
    std::string entry = "PATH=" + join_path({root, "runtime", "win32"}) + ":" + join_path({root, "bin", "win32"}) +
                        ":" + join_path({root, "bin"}) + (rest.empty() ? "" : ":" + rest);
    trace(entry);
    return entry;
}

bool find_runtime(const std::string& root, const std::string& libraryName, std::string* found) {
    // 1. The own installation's runtime folder.
    const std::string ownRuntime = join_path({root, "runtime", "win32"});
    const std::string candidate = join_path({ownRuntime, libraryName});
    trace("1. search " + candidate);
    if (hasStatus(candidate)) {
        *found = ownRuntime;
        trace("Find " + libraryName + " in " + *found);
        return true;
    }

    // 2. Each PATH entry. Only absolute entries count: an empty or relative
    // entry would name the current folder, where anyone may plant a library.
    if (auto path = pf::getEnv("PATH")) {
        trace("2. search " + *path);
        size_t start = 0;
        while (start <= path->size()) {
            size_t sep = path->find(':', start);
            std::string entry = path->substr(start, sep == std::string::npos ? std::string::npos : sep - start);
            if (!entry.empty() && entry[0] == '/' && hasStatus(join_path({entry, libraryName}))) {
                trace("Found " + libraryName + " in " + entry);
                *found = entry;
                return true;
            }
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
    }

    // 3. The installation the archive file association names.
    trace("3. Try to find " + libraryName + " in registry and preference settings");
    {
        pf::Registry registry = pf::Registry::load();
        auto type = registry.value(pf::RegistryRoot::ClassesRoot, ".rpkx");
        // The registry refuses a value longer than the 1024-byte buffer of
        // the original holds, and a file it cannot take whole: either ends
        // this step as a missing key does.
        std::optional<std::string> command;
        if (type) command = registry.value(pf::RegistryRoot::ClassesRoot, *type + "\\shell\\open\\command");
        if (command) {
            // No quote or argument is taken off: an open command that starts
            // with a quote keeps it, as callers of the original expect.
            size_t cut = command->rfind('/');
            std::string folder = cut == std::string::npos ? *command : command->substr(0, cut);
            trace("rpkx_opener directory in windows registry:" + folder);
            if (hasStatus(join_path({folder, "../../runtime", "win32", libraryName}))) {
                trace("Found " + libraryName + " in " + folder + "../../runtime/" + "win32");
                *found = join_path({folder, "../../runtime/", "win32"});
                return true;
            }
        }
    }

    // 4. Any proxy library of the own installation.
    if (folder_has_match(ownRuntime, "vdpksnrt", ".dll")) {
        trace("Found in " + ownRuntime);
        *found = ownRuntime;
        return true;
    }

    trace("Can't locate library:" + libraryName);
    return false;
}

bool open_archive(const RPK_DataBlock& block, int argc, const char* const* argv, const std::string& ownFolder) {
    const std::string major = RPK_DataBlock::text(block.runtimeMajor);
    const std::string minor = RPK_DataBlock::text(block.runtimeMinor);
    const bool match = major == kOpenerMajor && minor == kOpenerMinor;
    const std::string root = join_path({ownFolder, "..", ".."});

    if (match || pf::getEnv("RPKX_VERSION_SEARCH_DISABLE")) {
        const std::string startText = RPK_DataBlock::text(block.startMessage);
        const std::string completeText = RPK_DataBlock::text(block.completeMessage);
        const std::string banner = std::string("Initializing KORVEL Compiler Runtime version ") + kOpenerMajor + "." +
                                   kOpenerMinor;
        if (!startText.empty() || !completeText.empty()) {
            writeLine(banner);
            std::string trimmed = trimBlanks(startText);
            if (!trimmed.empty()) writeLine(trimmed);
        } else if (!g_messageBox) {
            writeLine(banner);
            writeLine(std::string("Loading ") + (argc > 1 ? argv[1] : "") + " ....");
        }
        const std::vector<std::string> environment{make_path_entry(root)};
        const std::string program = join_path({ownFolder, g_messageBox ? "rpkxwrun" : "rpkxrun"});
        if (!start_process(program, argc, argv, environment, true, show_message)) {
            show_message("Start rpkxrun process failed", "Error");
            return false;
        }
        return true;
    }

    auto libraryName = build_library_name(major, minor);
    std::string found;
    if (!libraryName || !find_runtime(root, *libraryName, &found)) {
        show_message("rpkx_opener could not find library " +
                         libraryName.value_or("vdpksnrt" + major + minor + ".dll") + ". Please check your installation.",
                     "Error");
        return false;
    }
    const std::string otherRoot = join_path({found, "..", ".."});
    const std::vector<std::string> environment{make_path_entry(otherRoot), "RPKX_VERSION_SEARCH_DISABLE=TRUE"};
    const std::string program = join_path({join_path({otherRoot, "bin", "win32"}), "rpkx_opener"});
    if (!start_process(program, argc, argv, environment, false, show_message))
        show_message("rpkx_opener starts process failed.", "Error");
    return true;
}

int opener_main(int argc, const char* const* argv) {
    attach_parent_console();
    if (argc < 2) {
        show_message("rpkx_opener rpkx_filename.rpkx", "Help");
        return -1;
    }
    const std::string archive = argv[1] ? argv[1] : "";
    if (archive.find(".rpkx") == std::string::npos) {
        show_message("rpkx_opener can only open rpkx target.", "Error");
        return -1;
    }
    // The running program's own path: argv[0] has no folder when the starter
    // was found on PATH.
    const std::string self = pf::executablePath().value_or(argv[0] ? argv[0] : "");
    const std::string ownFolder = folder_of(self);
    if (traceOn()) {
        writeLine(std::string("Application name=") + (argv[0] ? argv[0] : ""));
        writeLine("Application directory=" + ownFolder);
        writeLine("rpkx file=" + archive);
    }
    auto block = std::make_unique<RPK_DataBlock>(archive);
    open_archive(*block, argc, argv, ownFolder);
    return 0;
}

}  // namespace korvel::launchers
