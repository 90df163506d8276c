#pragma once
// File status.
#include <cstdint>
#include <optional>
#include <string>

namespace korvel::platform {

enum class FileKind { Regular, Folder, Other };

struct FileStatus {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;          // bytes
    std::int64_t modifiedSeconds = 0;  // since 1 January 1970
    bool readable = false;
    bool writable = false;
};

// The status of the file or folder the path names (links followed), or
// nothing when there is none or it cannot be reached.
std::optional<FileStatus> fileStatus(const std::string& path);
bool pathExists(const std::string& path);
bool isFolder(const std::string& path);
bool isRegularFile(const std::string& path);

}  // namespace korvel::platform
