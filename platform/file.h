#pragma once
// File status.
#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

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

// Writing a file named from outside. The name is opened as a plain write
// would open it (for writing, not emptied, without waiting), so the kernel
// applies its rules: a file the user may not write is refused, and so is a
// link the kernel's link protection forbids to follow. Only a regular file
// is written; anything else standing under the name (a device, a pipe, a
// folder, a link that loops, a link to no file) is refused with a reason
// and left as it is. A missing name gets a new file with the permissions a
// plain create gives (the umask applied).
//
// The new contents go to a fresh file made exclusively beside the file
// actually opened (beside the file a link leads to, never through a link),
// under a short hidden name, and take its place only when whole: a write
// that fails leaves the old file as it was. At commit the new file gets the
// old one's owner, group and mode, and its access ACL and `user.`
// attributes (security labels are those the system gives a new file; file
// capabilities go, as a write drops them); set-user-id and set-group-id
// bits are kept only because owner and group are. It is synced, renamed
// over the old one only while the name still leads to the file opened,
// and the folder is synced before success is reported. A new file never
// takes the place of something that appeared under its name meanwhile.
//
// Where a rename would lose what a user relies on, the new contents are
// copied over the old file in place once they are whole, and synced: when
// the file has more than one name (a hard link would keep the old
// contents), when its owner or group cannot be given to a new file (a user
// writing another's file that it may write), and when it carries an
// attribute that cannot be copied. Space for the contents is reserved
// first where the file system can, so that a full disk refuses the write
// before the file is touched; an error of the device while copying can
// leave such a file partly rewritten, as any write in place.
//
// The folder must let the user make a file in it: a file that may be
// written in a folder that may not is refused. Unless committed, the new
// file is removed when the object goes.
class ReplacementFile {
public:
    enum class Mode {
        replaceOrCreate,
        createOnly,  // anything under the name (a file, any link) refuses
    };
    explicit ReplacementFile(const std::string& target, Mode mode = Mode::replaceOrCreate);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // A descriptor of the new file for writing, or -1 when it could not be
    // made. It stays the object's.
    int descriptor() const { return fd_; }
    // A second descriptor of the new file, the caller's to close (e.g. with
    // fclose of an fdopen'ed stream), which it must do before commit so that
    // everything written has reached the file; -1 when there is none.
    int duplicate() const;
    // Why the file could not be made or committed (empty while all is well).
    const std::string& failure() const { return failure_; }
    // Whether the failure was a name that something else stands under
    // (createOnly), or that something took meanwhile.
    bool nameTaken() const { return nameTaken_; }
    // The file that commit replaces or makes: for a link, the file it leads to.
    std::string replacedPath() const;
    // Puts the new contents in place as described above; false (with the
    // reason, and the new file removed) when that fails.
    bool commit(std::string* why);

private:
    bool fail(std::string reason, std::string* why);
    bool replaceByRename(const struct stat& old);
    bool commitByRename(const struct stat& old, std::string* why);
    bool commitInPlace(std::string* why);
    bool commitNew(std::string* why);
    bool syncFolder();
    void removeTemporary();

    std::string target_;
    std::string folder_;     // where the file replaced lies
    std::string name_;       // its name there
    std::string temporary_;  // the new file's name in that folder
    int folderFd_ = -1;
    bool folderReadable_ = false;
    int oldFd_ = -1;  // the file replaced, opened for writing; -1 for a new file
    int fd_ = -1;
    bool committed_ = false;
    bool nameTaken_ = false;
    std::string failure_;
};

// For a writer that makes a file in place (not through ReplacementFile):
// syncs the folder that holds the file just made at `path`, so that the
// file keeps its name after a crash; through the file's own file system
// (`file`) when the folder may be entered but not listed. False when that
// fails.
bool syncFolderOf(const std::string& path, int file);

// For tests: the function the writer syncs files and folders with (fsync
// unless replaced; null puts fsync back), so a test can see what is synced
// at which moment, or make a sync fail.
using SyncFunction = int (*)(int descriptor);
void setSyncFunctionForTests(SyncFunction sync);

}  // namespace korvel::platform
