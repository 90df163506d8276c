#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace korvel::platform {

namespace {

// The seam's state this copy uses: the program's (platform/program/), found
// once by name, or a state of this copy's own where the process has none.
SystemCallFault& seamState() {
    static SystemCallFault ownState = nullptr;
    static SystemCallFault* const state = [] {
        void* found = ::dlsym(RTLD_DEFAULT, "korvelSystemCallFault");
        return found ? static_cast<SystemCallFault*>(found) : &ownState;
    }();
    return *state;
}

// The fault seam: every system call below asks it first, so a test can
// fail any of them, or stop the process at it.
template <class Call>
auto asked(const char* name, Call call) -> decltype(call()) {
    if (const SystemCallFault fault = seamState()) {
        if (const int error = fault(name)) {
            errno = error;
            return decltype(call())(-1);
        }
    }
    return call();
}

}  // namespace

// The system calls of this file, each through the fault seam.
namespace sys {
namespace {
int open(const char* path, int flags, mode_t mode = 0) { return asked("openat", [&] { return ::open(path, flags, mode); }); }
int openat(int folder, const char* path, int flags, mode_t mode = 0) {
    return asked("openat", [&] { return ::openat(folder, path, flags, mode); });
}
int fstat(int fd, struct stat* st) { return asked("fstat", [&] { return ::fstat(fd, st); }); }
int fstatat(int folder, const char* path, struct stat* st, int flags) {
    return asked("fstatat", [&] { return ::fstatat(folder, path, st, flags); });
}
int lstat(const char* path, struct stat* st) { return asked("fstatat", [&] { return ::lstat(path, st); }); }
ssize_t read(int fd, void* to, size_t size) { return asked("read", [&] { return ::read(fd, to, size); }); }
ssize_t pread(int fd, void* to, size_t size, off_t at) { return asked("pread64", [&] { return ::pread(fd, to, size, at); }); }
ssize_t pwrite(int fd, const void* from, size_t size, off_t at) {
    return asked("pwrite64", [&] { return ::pwrite(fd, from, size, at); });
}
int ftruncate(int fd, off_t size) { return asked("ftruncate", [&] { return ::ftruncate(fd, size); }); }
int fallocate(int fd, int mode, off_t at, off_t size) {
    return asked("fallocate", [&] { return ::fallocate(fd, mode, at, size); });
}
int syncfs(int fd) { return asked("syncfs", [&] { return ::syncfs(fd); }); }
int unlinkat(int folder, const char* path, int flags) { return asked("unlinkat", [&] { return ::unlinkat(folder, path, flags); }); }
int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    return asked("renameat", [&] { return ::renameat(fromFolder, from, toFolder, to); });
}
int mkdirat(int folder, const char* path, mode_t mode) { return asked("mkdirat", [&] { return ::mkdirat(folder, path, mode); }); }
int fchown(int fd, uid_t owner, gid_t group) { return asked("fchown", [&] { return ::fchown(fd, owner, group); }); }
int fchmod(int fd, mode_t mode) { return asked("fchmod", [&] { return ::fchmod(fd, mode); }); }
int fcntl(int fd, int command, struct flock* lock) { return asked("fcntl", [&] { return ::fcntl(fd, command, lock); }); }
ssize_t flistxattr(int fd, char* names, size_t size) { return asked("flistxattr", [&] { return ::flistxattr(fd, names, size); }); }
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    return asked("fgetxattr", [&] { return ::fgetxattr(fd, name, value, size); });
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    return asked("fsetxattr", [&] { return ::fsetxattr(fd, name, value, size, flags); });
}
int fremovexattr(int fd, const char* name) { return asked("fremovexattr", [&] { return ::fremovexattr(fd, name); }); }
int statx(int folder, const char* path, int flags, unsigned mask, struct statx* status) {
    return asked("statx", [&] { return ::statx(folder, path, flags, mask, status); });
}
}  // namespace
}  // namespace sys

std::optional<FileStatus> fileStatus(const std::string& path) {
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStatus s;
    s.kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Folder : FileKind::Other;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    s.readable = ::access(path.c_str(), R_OK) == 0;
    s.writable = ::access(path.c_str(), W_OK) == 0;
    return s;
}

bool pathExists(const std::string& path) { return fileStatus(path).has_value(); }

bool isFolder(const std::string& path) {
    auto s = fileStatus(path);
    return s && s->kind == FileKind::Folder;
}

bool isRegularFile(const std::string& path) {
    auto s = fileStatus(path);
    return s && s->kind == FileKind::Regular;
}

FileIdentity identityOf(const struct stat& st) {
    return {std::uint64_t(st.st_dev),         std::uint64_t(st.st_ino),        std::uint64_t(st.st_size),
            std::int64_t(st.st_mtim.tv_sec),  std::int64_t(st.st_mtim.tv_nsec), std::int64_t(st.st_ctim.tv_sec),
            std::int64_t(st.st_ctim.tv_nsec)};
}

bool isSameFile(const FileIdentity& identity, const struct stat& st) {
    return identity.device == std::uint64_t(st.st_dev) && identity.inode == std::uint64_t(st.st_ino);
}

bool isUnchanged(const FileIdentity& identity, const struct stat& st) {
    const FileIdentity now = identityOf(st);
    return isSameFile(identity, st) && now.size == identity.size && now.modifiedSeconds == identity.modifiedSeconds &&
           now.modifiedNanoseconds == identity.modifiedNanoseconds && now.changedSeconds == identity.changedSeconds &&
           now.changedNanoseconds == identity.changedNanoseconds;
}

namespace {

void tell(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// What a name leads to (links followed as an open follows them, under the
// kernel's link protection), held without opening it: a device does not
// act, a pipe does not wait and a reader waiting on it is not woken.
int lookUp(const std::string& path) { return sys::open(path.c_str(), O_PATH | O_CLOEXEC); }

// The file a path descriptor holds, opened as a plain open of its name
// opens it (permissions checked, a lease broken and waited for), never
// anything else that took the name meanwhile; a signal met while a lease
// is broken does not end the wait.
int reopen(int found, int flags) {
    const std::string self = "/proc/self/fd/" + std::to_string(found);
    int fd;
    do {
        fd = sys::open(self.c_str(), flags | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int openOutsideFile(const std::string& path, std::uint64_t limit, std::string* why) {
    if (path.empty()) {
        tell(why, "no file name given");
        return -1;
    }
    const Descriptor found(lookUp(path));
    struct stat st {};
    if (found.get() < 0 || sys::fstat(found.get(), &st) != 0) {
        tell(why, "cannot read " + path);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        tell(why, path + " is not a regular file");
        return -1;
    }
    if (std::uint64_t(st.st_size) > limit) {
        tell(why, path + " is larger than " + std::to_string(limit) + " bytes");
        return -1;
    }
    const int fd = reopen(found.get(), O_RDONLY);
    if (fd < 0) tell(why, "cannot read " + path);
    return fd;
}

std::optional<std::string> readOutsideFile(const std::string& path, std::uint64_t limit, std::string* why) {
    int fd = openOutsideFile(path, limit, why);
    if (fd < 0) return std::nullopt;
    // Read until end of file or one byte past the limit, which tells a file
    // that grew meanwhile; the buffer grows with what is there, not with the
    // limit. The room left is counted without adding one to the limit, which
    // would wrap to nothing for the largest limit.
    std::string buffer;
    bool failed = false;
    char chunk[65536];
    while (buffer.size() <= limit) {
        const std::uint64_t left = limit - buffer.size();
        size_t want = left >= sizeof chunk ? sizeof chunk : size_t(left) + 1;
        ssize_t n = sys::read(fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
    }
    ::close(fd);
    if (failed) {
        tell(why, "cannot read " + path);
        return std::nullopt;
    }
    if (buffer.size() > limit) {
        tell(why, path + " is larger than " + std::to_string(limit) + " bytes");
        return std::nullopt;
    }
    return buffer;
}

bool checkOutsideFile(const std::string& path, std::string* why) {
    const int fd = openOutsideFile(path, UINT64_MAX, why);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

namespace {

SyncFunction syncFunction = &::fsync;

int renameNoReplace(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    return ::renameat2(fromFolder, from, toFolder, to, flags);
}
RenameFunction renameFunction = &renameNoReplace;
LinkFunction linkFunction = &::linkat;

// The name calls above, through the fault seam.
int renameNamed(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    return asked("renameat2", [&] { return renameFunction(fromFolder, from, toFolder, to, flags); });
}
int linkNamed(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    return asked("linkat", [&] { return linkFunction(fromFolder, from, toFolder, to, flags); });
}

const StickyProtection* protectionForTests = nullptr;
NameWindowHook nameWindowHook = nullptr;

// The moment between the last look at a name and the act on it.
void atNameWindow(const std::string& path) {
    if (nameWindowHook) nameWindowHook(path);
}

// Whether a failed rename with flags tells a file system that has no such
// rename, where a plain one must do.
bool noSuchRename(int error) { return error == EINVAL || error == ENOSYS; }

int sync(int fd) {
    int result;
    do {
        result = asked("fsync", [&] { return syncFunction(fd); });
    } while (result != 0 && errno == EINTR);
    return result;
}

std::string reasonOf(int error) { return std::strerror(error); }

// A folder and a name in it; the folder of a bare name is the current one.
void split(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A setting of /proc/sys, 0 where it cannot be read.
int settingOf(const char* file) {
    const Descriptor fd(sys::open(file, O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (fd.get() < 0 || sys::read(fd.get(), text, sizeof text - 1) <= 0) return 0;
    return std::atoi(text);
}

// The user the kernel checks file access for (the effective one unless
// changed apart): asked by giving an id that is no user, which changes
// nothing.
uid_t fileSystemUser() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// The protected-file rule for the file `file`, found in the folder `folder`
// (a descriptor): 0, EACCES, or the error of asking.
int stickyRuleIn(int folder, const struct stat& file) {
    struct stat there {};
    if (sys::fstat(folder, &there) != 0) return errno;
    return stickyFolderRule(stickyProtection(), there, file, fileSystemUser());
}

// The mount a descriptor's file was reached through, or -1 where that
// cannot be told.
long long mountOf(int fd) {
    const Descriptor info(sys::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    char text[512] = {};
    if (info.get() < 0 || sys::read(info.get(), text, sizeof text - 1) <= 0) return -1;
    const char* at = std::strstr(text, "mnt_id:");
    return at ? std::atoll(at + 7) : -1;
}

// Whether names can be added to the folder but not removed or renamed
// (chattr +a).
bool appendOnly(int folder) {
    struct statx status {};
    return sys::statx(folder, "", AT_EMPTY_PATH, STATX_TYPE, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0 && (status.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// The hidden names of the door: a dot, the start of the name (so a file
// left by a crash tells whose it was; cut where a character begins), a dot
// and eight random letters; a folder that holds a name being removed adds
// kRemovalMark. Far shorter than the longest name, whatever the target's
// length.
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kRandomLetters = 8;
constexpr char kRemovalMark[] = ".removal";

std::string hiddenPrefix(const std::string& name) {
    static constexpr std::size_t kKept = 32;
    std::size_t kept = std::min(name.size(), kKept);
    while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
    return "." + name.substr(0, kept) + ".";
}

std::string temporaryName(const std::string& name) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string made = hiddenPrefix(name);
    for (std::size_t i = 0; i < kRandomLetters; ++i) made += kLetters[random() % (sizeof kLetters - 1)];
    return made;
}

// An open-file-description lock on the whole of a file or folder that a
// save or removal holds for as long as the hidden name is in use: a later
// look for leftovers (tidyBeside) leaves alone what a live one holds, and
// the lock goes with the process, however it ends. A file system without
// locks gets none, and its leftovers are then left too.
void holdWhileInUse(int fd, short type) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    sys::fcntl(fd, F_OFD_SETLK, &whole);
}
bool heldByNobody(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return sys::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
}

// The new file, made exclusively (never through a link, never over a file
// that is there, as mkstemp does) in the folder, with the creation mode
// given, under a hidden name, and locked while in use. Where the file
// system can, it is made with no name, locked, and only then named, so
// that no look for leftovers ever finds it unlocked.
int makeHidden(int folder, const std::string& name, mode_t mode, std::string& made) {
    const int unnamed = sys::openat(folder, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, mode);
    if (unnamed >= 0) {
        holdWhileInUse(unnamed, F_WRLCK);
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
        for (int attempt = 0; attempt < 100; ++attempt) {
            made = temporaryName(name);
            if (linkNamed(AT_FDCWD, self.c_str(), folder, made.c_str(), AT_SYMLINK_FOLLOW) == 0) return unnamed;
            if (errno != EEXIST) break;
        }
        ::close(unnamed);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        made = temporaryName(name);
        const int fd = sys::openat(folder, made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) holdWhileInUse(fd, F_WRLCK);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Whether `entry` is a hidden name the door gave for `name`: the prefix,
// eight letters, and the mark given (none for a new file).
bool isHiddenNameOf(const std::string& entry, const std::string& name, std::string_view mark) {
    const std::string prefix = hiddenPrefix(name);
    if (entry.size() != prefix.size() + kRandomLetters + mark.size() || !entry.starts_with(prefix) || !entry.ends_with(mark))
        return false;
    const std::string_view letters(entry.data() + prefix.size(), kRandomLetters);
    return letters.find_first_not_of(kLetters) == std::string_view::npos;
}

// What crashes of earlier saves and removals of `name` left beside it in
// `folder` (a readable one; nothing is done in another), as far as no live
// save or removal holds it: a new file never committed, or an old one that
// was being replaced, is removed; what a removal had taken away gets its
// name back while nothing else has it, and is left as it is otherwise.
// Only this user's files and folders under the door's own hidden names for
// `name` are touched. Whether anything got its name back.
bool tidyBeside(int folder, const std::string& name) {
    const int listed = sys::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return false;
    DIR* entries = ::fdopendir(listed);
    if (!entries) {
        ::close(listed);
        return false;
    }
    std::vector<std::string> found;
    if (asked("getdents64", [] { return 0; }) == 0) {
        while (const dirent* entry = ::readdir(entries)) {
            const std::string entryName = entry->d_name;
            if (isHiddenNameOf(entryName, name, "") || isHiddenNameOf(entryName, name, kRemovalMark)) found.push_back(entryName);
        }
    }
    ::closedir(entries);
    const uid_t user = fileSystemUser();
    bool putBack = false;
    for (const std::string& entry : found) {
        const bool removal = isHiddenNameOf(entry, name, kRemovalMark);
        struct stat seen {}, opened {};
        if (sys::fstatat(folder, entry.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || seen.st_uid != user) continue;
        if (removal ? !S_ISDIR(seen.st_mode) : !S_ISREG(seen.st_mode) || seen.st_nlink != 1) continue;
        const int how = removal ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
        const Descriptor held(sys::openat(folder, entry.c_str(), how | O_NOFOLLOW | O_CLOEXEC));
        if (held.get() < 0 || sys::fstat(held.get(), &opened) != 0 || !sameFile(opened, seen) || !heldByNobody(held.get()))
            continue;
        if (removal) {
            putBack = renameNamed(held.get(), name.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0 || putBack;
            sys::unlinkat(folder, entry.c_str(), AT_REMOVEDIR);
        } else {
            sys::unlinkat(folder, entry.c_str(), 0);
        }
    }
    return putBack;
}

// A folder to make files in and to sync. One that may be entered but not
// listed cannot be opened for reading: it is held without access, and its
// file system is synced instead.
int openFolder(const std::string& folder, bool& readable) {
    int fd = sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = sys::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

constexpr char kChangedMeanwhile[] = " was replaced or removed while it was written; it is left as it is";
constexpr char kInPlaceUnsynced[] =
    " holds the new contents, which replaced the old ones, but its folder could not be synced, so a crash may yet undo the save: ";

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Copies the extended attributes a replacement must keep: those in the
// user namespace and the access ACL (a folder's default ACL, which the new
// file took, goes when the old file had none). Security labels are the
// system's to give; file capabilities are never carried, as a write drops
// them. False for any other attribute, or one that cannot be copied.
bool copyAttributes(int from, int to) {
    std::vector<char> names(1024);
    ssize_t length;
    while ((length = sys::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
        const ssize_t needed = sys::flistxattr(from, nullptr, 0);
        if (needed < 0) return false;
        names.resize(std::size_t(needed) + 1024);
    }
    if (length < 0) return errno == ENOTSUP;
    bool hasAcl = false;
    // Not empty: asked with no room, fgetxattr gives the size, not ERANGE.
    std::vector<char> value(4096);
    for (const char* name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
        const std::string_view n(name);
        if (n.starts_with("security.")) continue;
        if (!n.starts_with("user.") && n != kAccessAcl) return false;
        hasAcl = hasAcl || n == kAccessAcl;
        ssize_t size;
        while ((size = sys::fgetxattr(from, name, value.data(), value.size())) < 0 && errno == ERANGE) {
            const ssize_t needed = sys::fgetxattr(from, name, nullptr, 0);
            if (needed < 0) return false;
            value.resize(std::size_t(needed));
        }
        if (size < 0 || sys::fsetxattr(to, name, value.data(), std::size_t(size), 0) != 0) return false;
    }
    return hasAcl || sys::fremovexattr(to, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP;
}

}  // namespace

bool syncFolderOf(const std::string& path, int file) {
    std::string folder, name;
    split(path, folder, name);
    bool readable = false;
    const int fd = openFolder(folder, readable);
    if (fd < 0) return false;
    const bool synced = readable ? sync(fd) == 0 : sys::syncfs(file) == 0;
    ::close(fd);
    return synced;
}

void setSyncFunctionForTests(SyncFunction function) { syncFunction = function ? function : &::fsync; }

void setNewNameFunctionsForTests(RenameFunction rename, LinkFunction link) {
    renameFunction = rename ? rename : &renameNoReplace;
    linkFunction = link ? link : &::linkat;
}

void setStickyProtectionForTests(const StickyProtection* setting) { protectionForTests = setting; }

void setNameWindowHookForTests(NameWindowHook hook) { nameWindowHook = hook; }

void setSystemCallFaultForTests(SystemCallFault fault) { seamState() = fault; }

StickyProtection stickyProtection() {
    if (protectionForTests) return *protectionForTests;
    return {settingOf("/proc/sys/fs/protected_regular"), settingOf("/proc/sys/fs/protected_fifos")};
}

// As the kernel's own check of a creating open (may_create_in_sticky),
// which names regular files and FIFOs only.
int stickyFolderRule(const StickyProtection& setting, const struct stat& folder, const struct stat& file, uid_t opener) {
    const int level = S_ISREG(file.st_mode) ? setting.regular : S_ISFIFO(file.st_mode) ? setting.fifos : 0;
    if (level == 0 || !(folder.st_mode & S_ISVTX)) return 0;
    if (file.st_uid == folder.st_uid || file.st_uid == opener) return 0;
    if ((folder.st_mode & S_IWOTH) || (level >= 2 && (folder.st_mode & S_IWGRP))) return EACCES;
    return 0;
}

namespace {

int refuse(std::string* why, std::string reason, int error) {
    tell(why, std::move(reason));
    errno = error;
    return -1;
}

// A name to be made: exclusively, so that nothing is made where a link to
// no file points, nor over what appeared meanwhile.
int makeName(const std::string& path, int flags, std::string* why, bool* made) {
    struct stat seen {};
    if (sys::lstat(path.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode)) return refuse(why, path + " is a link to no file", ENOENT);
    const int fd = sys::open(path.c_str(), (flags & O_ACCMODE) | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0 && made) *made = true;
    return fd;
}

}  // namespace

namespace {

// What a removal of `path` that was stopped left aside gets its name back
// (tidyBeside) before a save looks at the name; whether anything did.
// errno is kept when nothing did.
bool putBackWhatARemovalLeft(const std::string& path) {
    const int error = errno;
    std::string folder, name;
    split(path, folder, name);
    bool readable = false;
    const Descriptor there(openFolder(folder, readable));
    const bool putBack = there.get() >= 0 && readable && tidyBeside(there.get(), name);
    errno = error;
    return putBack;
}

}  // namespace

int openOutsideFileWithFlags(const std::string& path, int flags, std::string* why, bool* made, struct stat* found) {
    if (made) *made = false;
    if (why) why->clear();
    if (path.empty()) return refuse(why, "no file name given", ENOENT);
    const bool creating = (flags & O_CREAT) != 0;
    const Descriptor lookedUp(lookUp(path));
    if (lookedUp.get() < 0) {
        const int error = errno;
        if (error == ELOOP) return refuse(why, path + " is not a regular file", error);
        if (error == ENOENT && creating) return makeName(path, flags, why, made);
        errno = error;
        return -1;
    }
    struct stat st {};
    if (sys::fstat(lookedUp.get(), &st) != 0) return -1;
    if (creating && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return refuse(why, path + " is not a regular file", ENXIO);
    if (creating) {
        // The folder the file was found in, by the name the kernel reached
        // it under: the folder whose rule a creating open applies.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return -1;
        std::string folder, name;
        split(resolved, folder, name);
        std::free(resolved);
        const Descriptor there(sys::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat named {};
        if (there.get() < 0 || sys::fstatat(there.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, st))
            return refuse(why, path + " changed while it was opened", EAGAIN);
        if (const int rule = stickyRuleIn(there.get(), st)) {
            errno = rule;
            return -1;
        }
    }
    if (!S_ISREG(st.st_mode)) return refuse(why, path + " is not a regular file", ENXIO);
    const int fd = reopen(lookedUp.get(), flags & O_ACCMODE);
    if (fd < 0) return -1;
    if ((flags & O_TRUNC) && sys::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (found) *found = st;
    return fd;
}

ReplacementFile::ReplacementFile(const std::string& target, Mode mode) : target_(target) {
    if (target.empty()) {
        failure_ = "no file name given";
        return;
    }
    std::string located = target;
    struct stat old {};
    Descriptor found;
    if (mode == Mode::createOnly) {
        bool taken = sys::lstat(target.c_str(), &old) == 0;
        if (!taken && errno == ENOENT && putBackWhatARemovalLeft(target)) taken = sys::lstat(target.c_str(), &old) == 0;
        if (taken || errno != ENOENT) {
            nameTaken_ = taken;
            failure_ = taken ? target + " exists" : "cannot make " + target + ": " + reasonOf(errno);
            return;
        }
    } else {
        // Looked up without opening it, as a device may act on being opened
        // and a pipe wakes whoever waits on it; the file is opened through
        // this descriptor only once it is known to be a regular one.
        found.reset(lookUp(target));
        if (found.get() < 0 && errno == ENOENT && putBackWhatARemovalLeft(target)) found.reset(lookUp(target));
        struct stat seen {};
        if (found.get() < 0) {
            const int error = errno;
            const bool link = sys::lstat(target.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode);
            if (error == ENOENT && link) {
                // Making the file the link names would put a file where the
                // link's maker chose; replacing the link would destroy it.
                failure_ = target + " is a link to no file";
                return;
            }
            if (error != ENOENT) {
                failure_ = error == ELOOP ? target + " is not a regular file" : "cannot write " + target + ": " + reasonOf(error);
                return;
            }
        } else if (sys::fstat(found.get(), &old) != 0) {
            failure_ = "cannot write " + target + ": " + reasonOf(errno);
            return;
        } else if (!S_ISREG(old.st_mode) && !S_ISFIFO(old.st_mode)) {
            failure_ = target + " is not a regular file";
            return;
        } else if (sys::lstat(target.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode)) {
            // The new file goes beside the file the kernel led us to.
            char* resolved = ::realpath(target.c_str(), nullptr);
            if (!resolved) {
                failure_ = "cannot write " + target + ": " + reasonOf(errno);
                return;
            }
            located = resolved;
            std::free(resolved);
        }
    }
    split(located, folder_, name_);
    folderFd_ = openFolder(folder_, folderReadable_);
    if (folderFd_ < 0) {
        failure_ = "cannot create a file in " + folder_ + ": " + reasonOf(errno);
        return;
    }
    if (found.get() >= 0) {
        openOld(found.get(), old);
        if (!failure_.empty()) return;
    }
    makeNewFile(found.get() >= 0);
}

// The file there opened for writing, as a write that replaces it (a
// creating open) would be let: only while the name leads to it in the
// folder, under the kernel's protected-file rule, and only a regular file.
void ReplacementFile::openOld(int found, const struct stat& old) {
    struct stat there {};
    if (sys::fstatat(folderFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, old)) {
        failure_ = target_ + " changed while it was opened";
        return;
    }
    if (const int rule = stickyRuleIn(folderFd_, old)) {
        failure_ = "cannot write " + target_ + ": " + reasonOf(rule);
        return;
    }
    if (!S_ISREG(old.st_mode)) {
        failure_ = target_ + " is not a regular file";
        return;
    }
    oldFd_ = reopen(found, O_WRONLY);
    if (oldFd_ < 0) {
        failure_ = "cannot write " + target_ + ": " + reasonOf(errno);
        return;
    }
    // A file mounted over its name (a bind mount) cannot be renamed over.
    const long long fileMount = mountOf(found), folderMount = mountOf(folderFd_);
    onlyInPlace_ = fileMount >= 0 && folderMount >= 0 && fileMount != folderMount;
}

// A new file gets what a plain create gives (the kernel applies the umask,
// which is never changed here: another thread creating a file meanwhile
// must not get open permissions); a replacement is private until it has
// the old file's owner and mode. In an append-only folder a name, once
// made, could never be removed: the new file has none until it is whole.
void ReplacementFile::makeNewFile(bool replacing) {
    const mode_t mode = replacing ? 0600 : 0666;
    if (appendOnly(folderFd_)) {
        unnamed_ = onlyInPlace_ = true;
        fd_ = sys::openat(folderFd_, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, mode);
        if (fd_ < 0) {
            failure_ = "cannot write " + target_ + ": its folder takes no file that could be removed again (append-only), and " +
                       "no unnamed one: " + reasonOf(errno);
        }
        return;
    }
    fd_ = makeHidden(folderFd_, name_, mode, temporary_);
    if (fd_ < 0) {
        failure_ = "cannot create a file beside " + replacedPath() + ": " + reasonOf(errno);
        temporary_.clear();
    }
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) removeTemporary();
    if (oldFd_ >= 0) ::close(oldFd_);
    if (folderFd_ >= 0) ::close(folderFd_);
}

int ReplacementFile::duplicate() const { return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1; }

std::string ReplacementFile::replacedPath() const {
    if (folder_.empty()) return target_;
    return folder_ == "/" ? "/" + name_ : folder_ + "/" + name_;
}

void ReplacementFile::removeTemporary() {
    if (!temporary_.empty() && folderFd_ >= 0) sys::unlinkat(folderFd_, temporary_.c_str(), 0);
    temporary_.clear();
}

bool ReplacementFile::fail(std::string reason, std::string* why) {
    if (!committed_) removeTemporary();
    failure_ = std::move(reason);
    tell(why, failure_);
    return false;
}

bool ReplacementFile::syncFolder() { return folderReadable_ ? sync(folderFd_) == 0 : sys::syncfs(fd_) == 0; }

// Whether the new file can stand for the old one: it has one name only,
// a rename can take its place, and the new file takes its owner, group,
// mode and attributes.
bool ReplacementFile::replaceByRename(const struct stat& old) {
    if (old.st_nlink != 1 || onlyInPlace_) return false;
    if (sys::fchown(fd_, old.st_uid, old.st_gid) != 0 || !copyAttributes(oldFd_, fd_)) return false;
    if (sys::fchmod(fd_, old.st_mode & 07777) != 0) return false;
    struct stat made {};
    return sys::fstat(fd_, &made) == 0 && made.st_uid == old.st_uid && made.st_gid == old.st_gid &&
           (made.st_mode & 07777) == (old.st_mode & 07777);
}

namespace {

constexpr char kChangedSinceRead[] =
    " was changed by someone else since it was read; it is left as it is, and these changes are not saved";

// A lock on the whole of a file that every commit to it holds (open file
// descriptions', so two writers of one process wait for each other too).
class WholeFileLock {
public:
    explicit WholeFileLock(int file) : fd_(file) {
        struct flock whole = lockOf(F_WRLCK);
        do {
            result_ = sys::fcntl(fd_, F_OFD_SETLKW, &whole);
        } while (result_ != 0 && errno == EINTR);
        // A file system without locks is written as a plain write writes it.
        failure_ = result_ != 0 && errno != ENOLCK && errno != EINVAL && errno != EOPNOTSUPP ? errno : 0;
    }
    ~WholeFileLock() {
        struct flock whole = lockOf(F_UNLCK);
        if (result_ == 0) ::fcntl(fd_, F_OFD_SETLK, &whole);
    }
    WholeFileLock(const WholeFileLock&) = delete;
    WholeFileLock& operator=(const WholeFileLock&) = delete;
    // The error that kept the lock from being taken, 0 when it was (or
    // cannot be on this file system).
    int failure() const { return failure_; }

private:
    static struct flock lockOf(short type) {
        struct flock whole {};
        whole.l_type = type;
        whole.l_whence = SEEK_SET;
        return whole;
    }
    int fd_;
    int result_ = -1;
    int failure_ = 0;
};

}  // namespace

// A witness of changes to a file that outlives its moves: from the moment
// it is set, the kernel tells it of every write, truncation, reservation
// and change of attributes, times or names made to the file by anyone,
// but not of a move (which a commit makes itself), though a move sets the
// file's time of last change. Where no watch can be set (no inotify, no
// instance left) it knows of nothing, and the looks at the file decide
// alone.
class ChangeWatch {
public:
    explicit ChangeWatch(int file) {
        fd_ = asked("inotify_init1", [] { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); });
        if (fd_ < 0) return;
        const std::string self = "/proc/self/fd/" + std::to_string(file);
        if (asked("inotify_add_watch", [&] { return ::inotify_add_watch(fd_, self.c_str(), IN_MODIFY | IN_ATTRIB); }) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ChangeWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    // Whether the kernel told of a change since the watch was set (or last
    // asked); a queue that overflowed counts as one.
    bool changed() {
        if (fd_ < 0) return false;
        alignas(inotify_event) char buffer[4096];
        bool seen = false;
        ssize_t got;
        while ((got = sys::read(fd_, buffer, sizeof buffer)) > 0) {
            for (const char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                seen = seen || (event->mask & (IN_MODIFY | IN_ATTRIB | IN_Q_OVERFLOW)) != 0;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

private:
    int fd_ = -1;
};

bool ReplacementFile::commit(std::string* why) {
    if (!failure_.empty() || fd_ < 0) return fail(failure_.empty() ? "no file to commit" : failure_, why);
    if (committed_) return true;
    if (oldFd_ < 0) return read_.known() ? refuseChangedSinceRead(why) : commitNew(why);
    // Whole on the disk before anything of the old file or its name is
    // touched, so that what a crash leaves beside it is the whole of it.
    if (sync(fd_) != 0) return fail("cannot write " + target_ + ": " + reasonOf(errno), why);
    bool done;
    {
        const WholeFileLock lock(oldFd_);
        if (lock.failure()) return fail("cannot lock " + target_ + ": " + reasonOf(lock.failure()), why);
        // Set before the look, so that it tells of anything done after it.
        ChangeWatch watch(oldFd_);
        struct stat old {};
        if (sys::fstat(oldFd_, &old) != 0) return fail("cannot write " + target_ + ": " + reasonOf(errno), why);
        if (read_.known() && !isUnchanged(read_, old)) return refuseChangedSinceRead(why);
        if (old.st_nlink == 0) return fail(target_ + kChangedMeanwhile, why);
        done = replaceByRename(old) ? commitByRename(old, watch, why) : commitInPlace(old, watch, why);
    }
    // Once the lock is let go, so that the old file it held is no longer
    // taken for a live save's.
    if (done && folderReadable_) tidyBeside(folderFd_, name_);
    return done;
}

bool ReplacementFile::refuseChangedSinceRead(std::string* why) {
    changedSinceRead_ = true;
    return fail(target_ + kChangedSinceRead, why);
}

FileIdentity ReplacementFile::committedIdentity() const {
    struct stat now {};
    if (!committed_ || sys::fstatat(folderFd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return identityOf(now);
}

namespace {

// Whether what a rename took from under the name (`now`) is still the file
// the commit looked at (`looked`), unchanged: the same file, of the same
// size, last modified at the same time, with no name added or taken. Not
// its time of last change, which the rename itself sets.
bool unchangedButForItsMove(const struct stat& looked, const struct stat& now) {
    return sameFile(looked, now) && looked.st_size == now.st_size && looked.st_nlink == now.st_nlink &&
           looked.st_mtim.tv_sec == now.st_mtim.tv_sec && looked.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

}  // namespace

// The last look at the name and the file comes just before the exchange;
// what the exchange took out is looked at again after it, and anything but
// that file, unchanged, gets the name back. The folder is synced while the
// old file is still there to go back: on a failed sync it does, so that a
// later try finds it as it was.
bool ReplacementFile::commitByRename(const struct stat& checked, ChangeWatch& watch, std::string* why) {
    struct stat old {}, there {};
    if (sys::fstat(oldFd_, &old) != 0) return fail("cannot write " + target_ + ": " + reasonOf(errno), why);
    if (!isUnchanged(identityOf(checked), old) || old.st_nlink != checked.st_nlink) return refuseChangedSinceRead(why);
    if (sys::fstatat(folderFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, old))
        return fail(target_ + kChangedMeanwhile, why);
    atNameWindow(replacedPath());
    if (!exchangeWithName(old, watch, why)) return false;
    if (committed_) return true;  // a plain rename, where the file system has no exchange
    if (!syncFolder()) {
        const int error = errno;
        if (!putBack(old)) return failPutBack(errno, error, why);
        return fail("cannot sync the folder of " + target_ + ": " + reasonOf(error), why);
    }
    committed_ = true;
    removeTemporary();
    return true;
}

// The new file takes the name by an exchange, and what came out from under
// it is looked at after: anything but the old file, unchanged, gets the
// name back. Where the file system has no exchange, a plain rename, with
// the look made before it (committed at once).
bool ReplacementFile::exchangeWithName(const struct stat& old, ChangeWatch& watch, std::string* why) {
    if (renameNamed(folderFd_, temporary_.c_str(), folderFd_, name_.c_str(), RENAME_EXCHANGE) != 0) {
        if (!noSuchRename(errno)) return fail("cannot replace " + target_ + ": " + reasonOf(errno), why);
        // What a rename replaces cannot be looked at after it: the file and
        // the watch are looked at once more just before it, so that only a
        // change made within the rename itself goes unseen.
        struct stat now {}, there {};
        if (sys::fstatat(folderFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, old))
            return fail(target_ + kChangedMeanwhile, why);
        if (sys::fstat(oldFd_, &now) != 0) return fail("cannot write " + target_ + ": " + reasonOf(errno), why);
        if (!isUnchanged(identityOf(old), now) || now.st_nlink != old.st_nlink || watch.changed())
            return refuseChangedSinceRead(why);
        if (sys::renameat(folderFd_, temporary_.c_str(), folderFd_, name_.c_str()) != 0)
            return fail("cannot replace " + target_ + ": " + reasonOf(errno), why);
        temporary_.clear();
        if (syncFolder()) {
            committed_ = true;
            return true;
        }
        // The old file has no name left to go back to: the failure says
        // that the new contents stand under the name, and a later try of
        // the same reading must find them there.
        const int error = errno;
        struct stat made {};
        if (sys::fstat(fd_, &made) == 0) kept_ = identityOf(made);
        return fail(target_ + kInPlaceUnsynced + reasonOf(error), why);
    }
    struct stat out {};
    const bool looked = sys::fstatat(folderFd_, temporary_.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
    const bool changed = looked && sameFile(old, out) && (!unchangedButForItsMove(old, out) || watch.changed());
    if (looked && sameFile(old, out) && !changed) return true;
    if (!putBack(old)) return failPutBack(errno, 0, why);
    // The file itself written, given or lost a name meanwhile: another
    // program's change, which this save must not take as its own.
    if (changed) return refuseChangedSinceRead(why);
    return fail(target_ + (looked ? kChangedMeanwhile : " could not be looked at once replaced; it is left as it is"), why);
}

// What the exchange took out goes back under the name, and the new file
// back to its hidden name, to be removed. False, errno telling why, when
// that cannot be done: the new file then keeps the name and what came out
// its hidden name, which failPutBack tells.
bool ReplacementFile::putBack(const struct stat& old) {
    if (renameNamed(folderFd_, temporary_.c_str(), folderFd_, name_.c_str(), RENAME_EXCHANGE) != 0) return false;
    // The old file back as the commit found it but for the time of its
    // last change, which the moves set: what a later try of the same
    // reading must find. Looked at under its name, or where that look
    // fails, through the descriptor (the exchange back gave it the name).
    struct stat back {};
    const bool looked = sys::fstatat(folderFd_, name_.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 || sys::fstat(oldFd_, &back) == 0;
    if (looked && unchangedButForItsMove(old, back)) kept_ = identityOf(back);
    syncFolder();
    return true;
}

// A put-back that failed (`error`): the new file has the name, and what
// came out from under it keeps the hidden name, which the failure tells,
// never removed by this save. Where that is the old file, set aside for a
// folder sync that failed (`cause`), the new contents stand under the
// name as with a plain rename, and a later try of the same reading must
// find them there.
bool ReplacementFile::failPutBack(int error, int cause, std::string* why) {
    const std::string hidden = std::exchange(temporary_, {});
    if (cause == 0) {
        committed_ = true;
        return fail(target_ + " was replaced while it was written; what replaced it has the name " + hidden +
                        " beside it now: " + reasonOf(error),
                    why);
    }
    struct stat made {};
    if (sys::fstat(fd_, &made) == 0) kept_ = identityOf(made);
    return fail(target_ + kInPlaceUnsynced + reasonOf(cause) + "; the old file could not be put back (" + reasonOf(error) +
                    ") and has the name " + hidden + " beside it until the next save of the file",
                why);
}

namespace {

constexpr char kMadeMeanwhile[] = " was made by someone else meanwhile; it is left as it is";

}  // namespace

bool ReplacementFile::commitNew(std::string* why) {
    if (sync(fd_) != 0) return fail("cannot write " + target_ + ": " + reasonOf(errno), why);
    // The name is taken only while nothing stands under it: by a rename
    // that replaces nothing, or where the file system has none, by giving
    // the file a second name, which fails the same way (the temporary one
    // then goes); a file with no name yet gets it so.
    if (unnamed_) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (linkNamed(AT_FDCWD, self.c_str(), folderFd_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            nameTaken_ = errno == EEXIST;
            return fail(nameTaken_ ? target_ + kMadeMeanwhile : "cannot make " + target_ + ": " + reasonOf(errno), why);
        }
    } else if (renameNamed(folderFd_, temporary_.c_str(), folderFd_, name_.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            nameTaken_ = errno == EEXIST;
            return fail(nameTaken_ ? target_ + kMadeMeanwhile : "cannot make " + target_ + ": " + reasonOf(errno), why);
        }
        if (linkNamed(folderFd_, temporary_.c_str(), folderFd_, name_.c_str(), 0) != 0) {
            if (errno == EEXIST) {
                nameTaken_ = true;
                return fail(target_ + kMadeMeanwhile, why);
            }
            return claimNameThenRename(why);
        }
        removeTemporary();
    }
    temporary_.clear();
    return syncNewName(why);
}

// The new file has its name: success once the folder is synced. Where
// that fails the name is taken back (to a hidden name, whence it is
// removed, while it still leads to the new file), so that the same save
// can be made again.
bool ReplacementFile::syncNewName(std::string* why) {
    if (syncFolder()) {
        committed_ = true;
        return true;
    }
    const int error = errno;
    if (!unnamed_) {
        struct stat made {}, taken {};
        const std::string hidden = temporaryName(name_);
        if (sys::fstat(fd_, &made) == 0 &&
            renameNamed(folderFd_, name_.c_str(), folderFd_, hidden.c_str(), RENAME_NOREPLACE) == 0) {
            const bool ours = sys::fstatat(folderFd_, hidden.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(made, taken);
            if (ours) {
                sys::unlinkat(folderFd_, hidden.c_str(), 0);
                syncFolder();
            } else {
                renameNamed(folderFd_, hidden.c_str(), folderFd_, name_.c_str(), RENAME_NOREPLACE);
            }
        }
    }
    committed_ = false;
    return fail("cannot sync the folder of " + target_ + ": " + reasonOf(error), why);
}

// For a file system with neither (some FUSE servers, network file
// systems): the name is made exclusively, as a plain create makes it, and
// the whole new file renamed over that empty one while the name still
// leads to it.
bool ReplacementFile::claimNameThenRename(std::string* why) {
    const Descriptor claimed(sys::openat(folderFd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (claimed.get() < 0) {
        nameTaken_ = errno == EEXIST;
        return fail(nameTaken_ ? target_ + kMadeMeanwhile : "cannot make " + target_ + ": " + reasonOf(errno), why);
    }
    struct stat made {}, there {};
    const bool ours = sys::fstat(claimed.get(), &made) == 0 &&
                      sys::fstatat(folderFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(made, there);
    if (!ours) {
        nameTaken_ = true;
        return fail(target_ + kMadeMeanwhile, why);
    }
    if (sys::renameat(folderFd_, temporary_.c_str(), folderFd_, name_.c_str()) != 0) {
        const int error = errno;
        if (sys::fstatat(folderFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(made, there))
            sys::unlinkat(folderFd_, name_.c_str(), 0);
        return fail("cannot make " + target_ + ": " + reasonOf(error), why);
    }
    temporary_.clear();
    return syncNewName(why);
}

// The new contents (synced already) copied over the old file, through the
// descriptor the kernel let us open for writing, under the commit's lock
// on the whole file that another writer waits for, and only while the
// name still leads to the file opened. A program that takes no lock is
// not stopped by it: everything that can be done first (the new contents'
// first part read, room reserved) is, so that the last look at the file
// comes one system call before the first write.
bool ReplacementFile::commitInPlace(const struct stat& old, ChangeWatch& watch, std::string* why) {
    struct stat made {};
    if (sys::fstat(fd_, &made) != 0) return fail("cannot write " + target_ + ": " + reasonOf(errno), why);
    const off_t size = made.st_size;
    std::vector<char> buffer(std::size_t(1) << 18);
    const auto readNew = [&](off_t at) -> ssize_t {
        const auto want = std::size_t(std::min<off_t>(off_t(buffer.size()), size - at));
        ssize_t got;
        do {
            got = sys::pread(fd_, buffer.data(), want, at);
        } while (got < 0 && errno == EINTR);
        if (got == 0) errno = EIO;
        return got;
    };
    ssize_t got = size > 0 ? readNew(0) : 0;
    if (got < 0 || (size > 0 && got == 0))
        return fail("cannot read the new contents of " + target_ + ": " + reasonOf(errno), why);
    // Room first, so that a full disk or a size limit refuses the write
    // before the file is touched (file systems that cannot reserve go on).
    // Reserving sets the file's times, so the look after it compares the
    // rest.
    // The watch tells of the reservation too: asked before it, and emptied
    // after it.
    const bool reserving = size > off_t(old.st_blocks) * 512;
    if (reserving) {
        if (watch.changed()) return refuseChangedSinceRead(why);
        if (sys::fallocate(oldFd_, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
            return fail("cannot write " + target_ + ": " + reasonOf(errno), why);
        watch.changed();
    }
    struct stat there {}, now {};
    if (sys::fstatat(folderFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, old))
        return fail(target_ + kChangedMeanwhile, why);
    if (sys::fstat(oldFd_, &now) != 0) return fail("cannot write " + target_ + ": " + reasonOf(errno), why);
    const bool unchanged = reserving ? sameFile(old, now) && old.st_size == now.st_size && old.st_nlink == now.st_nlink
                                     : isUnchanged(identityOf(old), now) && old.st_nlink == now.st_nlink;
    if (!unchanged || watch.changed()) return refuseChangedSinceRead(why);
    for (off_t at = 0; at < size;) {
        if (at > 0 && (got = readNew(at)) <= 0)
            return fail("cannot read the new contents of " + target_ + ": " + reasonOf(errno), why);
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = sys::pwrite(oldFd_, buffer.data() + done, std::size_t(got - done), at + done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return failPartlyRewritten(put == 0 ? EIO : errno, why);
            done += put;
        }
        at += got;
    }
    if (sys::ftruncate(oldFd_, size) != 0 || sync(oldFd_) != 0) return failPartlyRewritten(errno, why);
    committed_ = rewroteInPlace_ = true;
    removeTemporary();
    return true;
}

// A copy in place that failed once it began: the file is as this save
// left it, which a later try of the same reading must find (it writes the
// whole over it).
bool ReplacementFile::failPartlyRewritten(int error, std::string* why) {
    struct stat left {};
    if (sys::fstat(oldFd_, &left) == 0) kept_ = identityOf(left);
    return fail(target_ + " was left partly rewritten: " + reasonOf(error), why);
}

FileIdentity ReplacementFile::keptIdentity() const { return committed_ ? FileIdentity{} : kept_; }

int ReplacementFile::keepCommitted() {
    if (!committed_ || fd_ < 0 || rewroteInPlace_) return -1;
    // The hold that keeps leftovers' tidying off a live save's file would
    // keep every later commit of it waiting: let go, or where that fails,
    // the file is handed on in a description of its own, and the one
    // holding it goes with the object.
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    if (sys::fcntl(fd_, F_OFD_SETLK, &whole) != 0)
        return sys::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDWR | O_CLOEXEC);
    const int kept = fd_;
    fd_ = -1;
    return kept;
}

bool copyFileContents(int from, int to) {
    struct stat st {};
    if (sys::fstat(from, &st) != 0) return false;
    off_t in = 0, out = 0;
    while (in < st.st_size) {
        const ssize_t n = asked("copy_file_range", [&] {
            return ::copy_file_range(from, &in, to, &out, std::size_t(st.st_size - in), 0);
        });
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // A file system that cannot copy between these files: read and written.
        if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
        return false;
    }
    std::vector<char> block(std::size_t(1) << 16);
    while (in < st.st_size) {
        const ssize_t got = sys::pread(from, block.data(), block.size(), in);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = sys::pwrite(to, block.data() + done, std::size_t(got - done), out);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                if (put == 0) errno = EIO;
                return false;
            }
            done += put;
            out += put;
        }
        in += got;
    }
    return true;
}

namespace {

// The name looked at and then removed, for a file system that cannot
// rename without replacing (or where no private folder can be made).
Removal removeAfterALook(int folder, const std::string& path, const std::string& name,
                         const std::function<bool(const struct stat&)>& ours, std::string* why) {
    struct stat seen {};
    if (sys::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        const int missing = errno;
        tell(why, missing == ENOENT ? path + " is not there" : "cannot remove " + path + ": " + reasonOf(missing));
        return missing == ENOENT ? Removal::missing : Removal::failed;
    }
    if (!ours(seen)) {
        tell(why, path + " is no longer the file it was; it is left as it is");
        return Removal::refused;
    }
    if (sys::unlinkat(folder, name.c_str(), 0) != 0) {
        tell(why, "cannot remove " + path + ": " + reasonOf(errno));
        return Removal::failed;
    }
    return Removal::removed;
}

}  // namespace

Removal removeNameIf(const std::string& path, const std::function<bool(const struct stat&)>& ours, std::string* why) {
    if (why) why->clear();
    std::string folder, name;
    split(path, folder, name);
    bool readable = false;
    const Descriptor there(openFolder(folder, readable));
    if (there.get() < 0) {
        const int error = errno;
        tell(why, "cannot remove " + path + ": " + reasonOf(error));
        return error == ENOENT ? Removal::missing : Removal::failed;
    }
    // What an earlier removal of this name left when it was stopped goes
    // back first, so that this one looks at what is really there.
    if (readable) tidyBeside(there.get(), name);
    // Taken away first into a private folder beside it that nobody else
    // knows (the name kept whole there, so that a crash leaves what a later
    // save or removal can give its name back), and looked at there.
    std::string hidden;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        hidden = temporaryName(name) + kRemovalMark;
        error = sys::mkdirat(there.get(), hidden.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (error != 0) return removeAfterALook(there.get(), path, name, ours, why);
    const Descriptor aside(sys::openat(there.get(), hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto dropAside = [&] { sys::unlinkat(there.get(), hidden.c_str(), AT_REMOVEDIR); };
    if (aside.get() < 0) {
        dropAside();
        return removeAfterALook(there.get(), path, name, ours, why);
    }
    holdWhileInUse(aside.get(), F_RDLCK);
    atNameWindow(path);
    if (renameNamed(there.get(), name.c_str(), aside.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        dropAside();
        if (noSuchRename(error)) return removeAfterALook(there.get(), path, name, ours, why);
        tell(why, error == ENOENT ? path + " is not there" : "cannot remove " + path + ": " + reasonOf(error));
        return error == ENOENT ? Removal::missing : Removal::failed;
    }
    struct stat seen {};
    const bool accepted = sys::fstatat(aside.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && ours(seen);
    if (accepted && sys::unlinkat(aside.get(), name.c_str(), 0) == 0) {
        dropAside();
        return Removal::removed;
    }
    const int failure = accepted ? errno : 0;
    // Back where it was, never over what took the name meanwhile.
    if (renameNamed(aside.get(), name.c_str(), there.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        const int back = errno;
        tell(why, (back == EEXIST ? path + " was taken by another file meanwhile" : "cannot put back " + path + ": " + reasonOf(back)) +
                      "; what had the name is kept in " + hidden + " beside it, and goes back by the next save or removal of " +
                      "the name that finds the name free");
        return Removal::failed;
    }
    dropAside();
    if (accepted) {
        tell(why, "cannot remove " + path + ": " + reasonOf(failure));
        return Removal::failed;
    }
    tell(why, path + " is no longer the file it was; it is left as it is");
    return Removal::refused;
}

}  // namespace korvel::platform
