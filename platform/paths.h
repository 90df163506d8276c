#pragma once
// Paths as texts with '/' as the separator. Nothing here touches the file
// system except fullPath's use of the current folder.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

bool isAbsolutePath(std::string_view path);
// folder + '/' + name with exactly one separator between them; an absolute
// name stands alone; an empty side gives the other.
std::string joinPath(std::string_view folder, std::string_view name);
// The folder part: "a/b/c" gives "a/b", "/c" gives "/", "c" gives "" (no
// folder); trailing separators are ignored.
std::string folderOf(std::string_view path);
// The last component: "a/b/c.dll" gives "c.dll".
std::string fileNameOf(std::string_view path);
// Lexically normalised: repeated separators and "." removed, ".." folded
// into its parent (never above the root), no trailing separator.
std::string normalizePath(std::string_view path);
// The absolute, normalised form, relative paths taken from the current
// folder; nothing when the path is empty or the current folder is unknown.
// The path need not exist; symbolic links are kept.
std::optional<std::string> fullPath(std::string_view path);

}  // namespace korvel::platform
