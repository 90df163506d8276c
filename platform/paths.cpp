/*
 * Joins, splits and normalizes paths as text; only the full-path function asks the system
 * anything, namely the current folder, and only for a relative path. That path is joined to the
 * folder and then normalized.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cerrno>

#include <vector>

namespace korvel::platform {

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string joinPath(std::string_view folder, std::string_view name) {
    if (folder.empty() || isAbsolutePath(name)) return std::string(name);
    if (name.empty()) return std::string(folder);
    std::string out(folder);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // After the trimming only the root folder still ends in a slash.
    if (out.back() != '/') out += '/';
    std::size_t start = name.find_first_not_of('/');
    out += name.substr(start == std::string_view::npos ? name.size() : start);
    return out;
}

namespace {
// Keeps the last character, so "///" becomes "/" and not an empty path.
std::string_view stripTrailing(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}
}  // namespace

std::string folderOf(std::string_view path) {
    path = stripTrailing(path);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // For "/usr" nothing is left before the slash, and the folder is the root; "a//b" gives "a".
    std::string_view folder = stripTrailing(path.substr(0, slash));
    if (folder.empty()) return "/";
    return std::string(folder);
}

std::string fileNameOf(std::string_view path) {
    path = stripTrailing(path);
    if (path == "/") return {};
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string normalizePath(std::string_view path) {
    const bool absolute = isAbsolutePath(path);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // Runs once more at the very end for an empty last part, which is skipped like those of
    // doubled slashes.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // Works on names alone and follows no symbolic links. A relative path keeps the ".."
            // it cannot cancel, so "a/../../b" becomes "../b"; at the root it is dropped, so
            // "/../b" becomes "/b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    if (parts.empty()) return std::string(absolute ? "/" : ".");
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (absolute || k) out.push_back('/');
        out.append(parts[k]);
    }
    return out;
}

std::optional<std::string> fullPath(std::string_view path) {
    if (path.empty()) return std::nullopt;
    if (isAbsolutePath(path)) return normalizePath(path);
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
        // Only a too small buffer is worth another try. It doubles from 4096 bytes, and the
        // largest size tried is 2 MiB.
        if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
    return normalizePath(joinPath(buf.data(), path));
}

}  // namespace korvel::platform
