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

// For a library that opens files only by name: whether `path` names a
// regular file that can be opened for reading (the same test as
// openOutsideFile, with no size bound), so that a name the library would
// block on or read without end is refused before the library sees it.
bool checkOutsideFile(const std::string& path, std::string* why);

// A new file made beside `target` that takes the target's place only when
// it is whole, so a write that fails leaves an existing file as it was. The
// file is made exclusively under a fresh name (never through a link, never
// over a file of the user's), with the target's permissions or, for a new
// file, those a plain create would give; a link as the target is followed,
// so the file it names is the one replaced. A target that exists and is no
// regular file (a device, a pipe, a folder, a link loop) is refused: no file
// is made. Unless committed, the file is removed when the object goes.
class ReplacementFile {
public:
    explicit ReplacementFile(const std::string& target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // A descriptor for writing, or -1 when the file could not be made.
    int descriptor() const { return fd_; }
    // The temporary file's name, for a library that opens by name.
    const std::string& temporaryPath() const { return temporary_; }
    // Takes the descriptor over (the caller closes it, e.g. with fclose on
    // an fdopen'ed stream); commit then does not close it again.
    int release();
    // Why the file could not be made (empty when it was).
    const std::string& failure() const { return failure_; }
    // Flushes the file to its descriptor's end and renames it over the
    // target; false (with the file removed) when that fails.
    bool commit(std::string* why);

private:
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
    std::string failure_;
};

}  // namespace korvel::platform
