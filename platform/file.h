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

// Files named from outside (by a user, a setting or another file) are opened
// through these two and nothing else: only a regular file is accepted, and it
// is opened without waiting, so a pipe with no writer, a terminal or a device
// such as /dev/zero is refused at once instead of blocking the caller or
// feeding it without end. `why` (may be null) receives the reason for a
// refusal, naming the path.

// A descriptor for reading (blocking mode, close-on-exec) of the regular file
// `path` of at most `limit` bytes at the time it is opened, or -1.
int openOutsideFile(const std::string& path, std::uint64_t limit, std::string* why);

// The whole of the regular file `path` of at most `limit` bytes, or nothing.
// A file that grows past `limit` while it is read is refused too.
std::optional<std::string> readOutsideFile(const std::string& path, std::uint64_t limit, std::string* why);

}  // namespace korvel::platform
