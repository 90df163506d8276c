#pragma once
// File status.
#include <cstdint>
#include <functional>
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
// through these and nothing else: only a regular file is accepted. The name
// is looked up without opening anything (a path descriptor), and the file
// is opened through that descriptor only once it is known to be a regular
// one, so a pipe with no writer, a terminal or a device such as /dev/zero
// is refused at once instead of blocking the caller or feeding it without
// end, and a reader waiting on a pipe is never woken; a lease on the file
// is broken and waited for, as a plain open waits. `why` (may be null)
// receives the reason for a refusal, naming the path.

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

// For a writer that writes a file named from outside in place through a
// descriptor (a library that writes where it stands, as libtiff and libhdf5
// do), or a reader that needs flags of its own: a descriptor (blocking
// mode, close-on-exec) of the regular file `path`, opened as open(2) with
// `flags` would open it (O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT,
// O_EXCL and O_TRUNC as a plain open takes them), or -1. The name is looked
// up first without opening anything (a path descriptor), so a pipe or a
// device is refused before it is opened (a reader waiting on a pipe is
// never woken, a device never acts) and then the file itself is opened
// through that descriptor: the kernel's permission and link rules apply,
// and a lease on the file is broken and waited for, as a plain open waits.
// With O_CREAT an existing file in a shared sticky folder is refused as the
// kernel refuses a creating open of it (see stickyFolderRule), and a
// missing name is made exclusively: a link to no file is refused, nothing
// is made where it points (`made`, may be null, tells that a file was
// made). O_TRUNC empties the file only once it is known to be a regular
// one. `why` (may be null) receives the reason of a refusal of the door's
// own (a name that is no regular file, a link to no file, a name that
// changed while it was opened) and is left empty where the system refused
// the open, errno telling why (a missing file, no permission, EACCES for
// the protected-file rule, EEXIST for O_EXCL); errno is kept either way.
// `found` (may be null) receives the status of an existing file as the
// door looked at it before opening it (before O_TRUNC emptied it), the
// file the descriptor holds: a caller needs no status call of its own.
// It is left as it was for a file made.
int openOutsideFileWithFlags(const std::string& path, int flags, std::string* why, bool* made = nullptr,
                             struct stat* found = nullptr);

// The kernel's protection of files in shared folders (fs.protected_regular
// and fs.protected_fifos, 0, 1 or 2 each): a creating open of a file that
// is there already, in a sticky folder that anyone may write (or, at 2, its
// group), is refused with EACCES, root included, unless the file is the
// opener's own or the folder owner's. A write that replaces or rewrites a
// file is a creating open, so the writers here apply the rule themselves
// where they open the file without O_CREAT.
struct StickyProtection {
    int regular = 0;  // fs.protected_regular
    int fifos = 0;    // fs.protected_fifos
};
// The setting in force (unreadable counts as 0, the kernel's default).
StickyProtection stickyProtection();
// 0 when a creating open of `file` in `folder` by the file-system user
// `opener` is allowed, EACCES when the kernel refuses it.
int stickyFolderRule(const StickyProtection& setting, const struct stat& folder, const struct stat& file, uid_t opener);

// What a file is, as a program that read it saw it: which file (device and
// inode) and how it stood (its size, and the times of its last
// modification and last change, to the nanosecond). A file written,
// truncated, renamed or given other attributes since differs in one of
// them; the kernel gives a change made just after the file was looked at
// a finer time than its clock's tick, so two changes that close apart
// still tell. An inode of 0: not known.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;
    bool known() const { return inode != 0; }
};
FileIdentity identityOf(const struct stat& status);
// Whether `status` is of the file `identity` names (device and inode).
bool isSameFile(const FileIdentity& identity, const struct stat& status);
// Whether it is that file, unchanged since.
bool isUnchanged(const FileIdentity& identity, const struct stat& status);

// Writing a file named from outside. The name is looked up as a plain write
// would (links followed under the kernel's link protection, without
// opening anything), and the file is opened for writing (not emptied) only
// once it is known to be a regular one, so the kernel applies its rules: a
// file the user may not write is refused, and so is a link the kernel's
// link protection forbids to follow; another's file in a shared sticky
// folder is refused where the kernel's protected-file rule forbids a
// creating open of it (stickyFolderRule). Only a regular file is written;
// anything else standing under the name (a device, a pipe, a folder, a
// link that loops, a link to no file) is refused with a reason and left as
// it is, never opened. A lease on the file is broken and waited for, as a
// plain open waits. A missing name gets a new file with the permissions a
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
// and the folder is synced before success is reported: the new file and
// the name are exchanged (which no other program sees half done), and
// what came out from under the name is looked at after: anything else
// that took the name meanwhile is put back, never destroyed. On a file
// system that cannot exchange two names, the name is looked at and then
// renamed over, as a plain rename would, the file and the watch looked
// at once more just before it; a folder sync that fails after it leaves
// the new contents under the name, and the failure says so. A new file never
// takes the place of something that appeared under its name meanwhile; on
// a file system that can neither rename without replacing nor give a file
// a second name, the name is first made exclusively and the new file then
// renamed over that one.
//
// Where a rename would lose what a user relies on, or cannot be made, the
// new contents are copied over the old file in place once they are whole,
// and synced: when the file has more than one name (a hard link would keep
// the old contents), when its owner or group cannot be given to a new file
// (a user writing another's file that it may write), when it carries an
// attribute that cannot be copied, and when it is mounted over its name (a
// bind mount of a file, which no rename replaces). The copy holds an
// open-file-description lock on the whole file, so two writers copying at
// once give one whole file, and is made only while the name still leads to
// the file opened. The new contents are synced whole before the copy
// begins, so that a crash in the middle of it leaves them whole beside
// the file. Space for the contents is reserved first where the file
// system can, so that a full disk refuses the write before the file is
// touched; an error of the device while copying can leave such a file
// partly rewritten, as any write in place, and so can a crash, after which
// the new file stays whole beside it under its hidden name.
//
// In a folder where names can be added but not removed (append-only), the
// new contents go to an unnamed file of the folder instead, so nothing is
// left behind: an existing file is rewritten in place from it, and a new
// one is given the name once whole.
//
// A file two programs update: a model that read the file and saves it
// later names what it read (requireUnchangedSince); the commit then holds
// the lock above on the file found under the name (by rename as in place)
// and goes on only while that is still the file read, unchanged. A file
// another program (or another model of this one) wrote, replaced or
// removed since is left whole and the save refused (changedSinceRead),
// so that nobody's saved contents are lost to a save made from an older
// reading of them.
//
// The folder must let the user make a file in it: a file that may be
// written in a folder that may not is refused. Unless committed, the new
// file is removed when the object goes.
class ChangeWatch;  // the commit's witness of changes to the file replaced (file.cpp)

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
    // The file as it was read by the model that saves it: commit refuses
    // to write over anything else.
    void requireUnchangedSince(const FileIdentity& read) { read_ = read; }
    // Whether the commit was refused because the file is no longer the one
    // read (changed, replaced or removed since).
    bool changedSinceRead() const { return changedSinceRead_; }
    // The file under the name once committed, as a later save must find it.
    FileIdentity committedIdentity() const;
    // For a writer that keeps the file open after a save and writes on (a
    // library that writes where it stands): once committed, the new file's
    // descriptor, now the file under the name, handed to the caller (who
    // closes it), no longer held as a save's file in use, so a later save
    // of it waits for nobody (where that hold cannot be let go, a new
    // descriptor of the file, which holds no lock the writer took on the
    // other); -1 when the commit copied the new contents over the old
    // file in place (the new file is gone), or made none.
    int keepCommitted();
    // After a commit that failed with the old file left as this save found
    // it (put back under its name once a folder sync failed, say; or the
    // file this save alone began to rewrite in place), or with the new file
    // under the name and the old one gone (a folder sync that failed after
    // a plain rename, which the failure says): that file as it is now,
    // which a later save of the same reading must find in place of what it
    // read, as its change time differs. Not known otherwise.
    FileIdentity keptIdentity() const;

private:
    bool fail(std::string reason, std::string* why);
    void openOld(int pathFd, const struct stat& old);
    void makeNewFile(bool replacing);
    bool replaceByRename(const struct stat& old);
    bool commitByRename(const struct stat& old, ChangeWatch& watch, std::string* why);
    bool commitInPlace(const struct stat& old, ChangeWatch& watch, std::string* why);
    bool commitNew(std::string* why);
    bool refuseChangedSinceRead(std::string* why);
    bool exchangeWithName(const struct stat& old, ChangeWatch& watch, std::string* why);
    bool putBack(const struct stat& old);
    bool failPutBack(int error, int cause, std::string* why);
    bool syncNewName(std::string* why);
    bool failPartlyRewritten(int error, std::string* why);
    bool claimNameThenRename(std::string* why);
    bool syncFolder();
    void removeTemporary();

    std::string target_;
    std::string folder_;     // where the file replaced lies
    std::string name_;       // its name there
    std::string temporary_;  // the new file's name in that folder (none for an unnamed one)
    int folderFd_ = -1;
    bool folderReadable_ = false;
    int oldFd_ = -1;  // the file replaced, opened for writing; -1 for a new file
    bool unnamed_ = false;    // the new file has no name (an append-only folder)
    bool onlyInPlace_ = false;  // no rename can replace the file (mounted over its name, append-only folder)
    int fd_ = -1;
    bool committed_ = false;
    bool rewroteInPlace_ = false;  // committed by a copy over the old file
    bool nameTaken_ = false;
    FileIdentity read_;
    bool changedSinceRead_ = false;
    FileIdentity kept_;
    std::string failure_;
};

// Copies the whole of the file `from` to the start of `to` (a new file of
// the writer's, as a save that begins from what a file holds makes it),
// sharing the file system's blocks where it can (copy_file_range); false,
// errno telling why, when a read or a write fails.
bool copyFileContents(int from, int to);

// Removes the name `path` (never followed: a link goes, not what it leads
// to) only while it leads to what `ours` accepts, for a program that looked
// at the name before and must not remove what was put there since. What
// the name leads to is first renamed to a private name beside it, which no
// other program knows, then looked at there: accepted, it is removed;
// refused, it is put back (where something took the name meanwhile, it
// stays under the private name, which `why` tells). On a file system that
// cannot rename without replacing, the name is looked at and then removed,
// as a plain check and unlink would.
enum class Removal { removed, refused, missing, failed };
Removal removeNameIf(const std::string& path, const std::function<bool(const struct stat&)>& ours, std::string* why);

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

// For tests: the calls a new file takes a free name with (renameat2 with
// RENAME_NOREPLACE, then linkat where that is not supported), which also
// exchanges two names (RENAME_EXCHANGE) and takes a name away to remove
// it, so that a test can act as a file system that has none of them; null
// puts the system's back.
using RenameFunction = int (*)(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
using LinkFunction = int (*)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
void setNewNameFunctionsForTests(RenameFunction rename, LinkFunction link);

// For tests: a function called at the moment between the last look at a
// name and the act on it (the exchange that replaces a file, the rename
// that takes a name away to remove it), with the name, so that a test can
// put another file there at exactly that moment; null for none.
using NameWindowHook = void (*)(const std::string& path);
void setNameWindowHookForTests(NameWindowHook hook);

// For tests, the fault seam: a function asked before each system call this
// file makes (ReplacementFile, removeNameIf, syncFolderOf and the outside
// opens), with the call's name as the kernel knows it ("openat", "fstat",
// "fstatat", "fsync", "syncfs", "renameat2", "linkat", "unlinkat", "fcntl",
// "fchown", "fchmod", "fallocate", "pread64", "pwrite64", "ftruncate",
// "mkdirat", "getdents64", "copy_file_range", the xattr calls...). It answers 0 to let the call
// be made, or an error number to have it fail with that error unmade. A
// sweep drives it so: count the calls of a save with a function that
// answers 0; then, for each point in turn, run the save in a forked child
// whose function, at that call, kills the child (raise(SIGKILL)), answers an
// error, or lets a second program act before answering 0 (the moment
// between a check and the act on it); then judge what the name holds.
// Null: no seam (the calls are made).
using SystemCallFault = int (*)(const char* call);
void setSystemCallFaultForTests(SystemCallFault fault);

// For tests: the protected-file setting the writers apply in place of the
// system's (null puts the system's back), so the rule can be tried at each
// level on a machine whose setting is another.
void setStickyProtectionForTests(const StickyProtection* setting);

}  // namespace korvel::platform
