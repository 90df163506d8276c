#include "checked_file_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "identifier_memo.h"
#include "outside_files.h"
#include "platform/failure_cause.h"
#include "platform/file.h"

namespace h5bridge {
namespace {

// What libhdf5's POSIX driver keeps of an open file, and what a file
// written through the platform's door keeps besides. The library writes
// where it stands, so a file it may write is saved as every writer of the
// package saves: the library writes a copy (the door's hidden new file,
// begun at the first write from what the name holds, or empty for a file
// made or emptied), and each time the library makes the file durable (as
// H5Fcreate ends, at H5Fflush, as it closes the file) the copy takes the
// name through the door, whole; then the next write begins a copy again.
// A kill or a failed call leaves under the name the file as it stood at
// the last of those points, whole. A file only read is read where it
// stands.
//
// What the library writes of an existing file as it opens it is held here
// before any copy begins (`held`), and so is what it writes later over
// those bytes alone: opening a file for writing, the library marks it so
// in its superblock and takes the mark off as it closes it, leaving the
// file as it was; a copy of the whole file for that alone cost a copy and
// a save of all of it. So the copy begins at any other write (and at a
// held one beyond their bound or the file's end) or at a save that finds
// the held bytes different from the file's own; a save that finds them
// alike saves nothing, the file under the name never having been
// written. Reads see them over the file's.
struct HeldBytes {
    haddr_t start = 0;
    std::vector<unsigned char> bytes;  // what the library wrote there last, the file's bytes between
};

struct CheckedFile {
    H5FD_t base;  // the library's part, first
    int fd = -1;  // what the library reads and writes: `named`, or the copy
    haddr_t endOfAddresses = 0;  // what the library has allocated
    haddr_t endOfFile = 0;       // what the file holds
    dev_t device = 0;            // the file under the name (for a new one, the copy)
    ino_t inode = 0;
    bool ignoreDisabledLocks = false;
    // The file under the name as this open last saw it (opened or saved),
    // which the library's lock is held on; -1 while a new file has none.
    int named = -1;
    std::string name;
    // Saves through the door: the new file the next commit puts in place,
    // made as the file is opened for writing (so that what the save would
    // refuse is refused then) and after a commit at the next write; null
    // for a file only read.
    std::unique_ptr<korvel::platform::ReplacementFile> replacement;
    // The door's file of a commit that failed: its descriptor holds what
    // the library wrote until the next copy begins from it.
    std::unique_ptr<korvel::platform::ReplacementFile> spent;
    bool writable = false;
    bool copying = false;  // `fd` is a copy holding what the library wrote
    bool createOnly = false;  // the name must still be free as the file is made
    bool changed = false;  // written or cut since the last commit
    // The file a commit may replace: as it was opened, or last saved (not
    // known for a file made or emptied, which replaces whatever stands).
    korvel::platform::FileIdentity read;
    int lockOperation = 0;  // the library's lock (LOCK_SH, LOCK_EX), 0 for none
    bool flushedForClose = false;  // the library flushed it as it closes it
    // A write or cut failed: what the library wrote since the last save is
    // not whole, and is never saved.
    bool writeFailed = false;
    HeldBytes held;  // written, not yet in a copy (see above)

    ~CheckedFile() {
        if (named >= 0) ::close(named);
    }
};

CheckedFile* fileOf(H5FD_t* file) { return reinterpret_cast<CheckedFile*>(file); }
const CheckedFile* fileOf(const H5FD_t* file) { return reinterpret_cast<const CheckedFile*>(file); }

// Addresses are file offsets: at most the largest off_t.
constexpr haddr_t kMostAddress = (haddr_t(1) << (8 * sizeof(off_t) - 1)) - 1;
bool beyondAddresses(haddr_t address) { return address == HADDR_UNDEF || address > kMostAddress; }
bool regionBeyondAddresses(haddr_t address, size_t size) {
    return beyondAddresses(address) || size > kMostAddress || address + size > kMostAddress;
}
// A read or write no larger than this at a time (Linux moves at most
// about 2 GiB in one call).
constexpr size_t kMostBytesAtOnce = size_t(1) << 30;
// The span of bytes held before a copy begins: a superblock with its
// extension's first block.
constexpr size_t kMostHeldBytes = 4096;

// Reads exactly size bytes at address from fd, zeros past its end.
bool readFully(int fd, haddr_t address, size_t size, unsigned char* out) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, std::min(size, kMostBytesAtOnce), off_t(address));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) {
            std::memset(out, 0, size);
            break;
        }
        size -= size_t(got);
        address += haddr_t(got);
        out += got;
    }
    return true;
}

// Writes exactly size bytes at address to fd.
bool writeFully(int fd, haddr_t address, size_t size, const unsigned char* in) {
    while (size > 0) {
        const ssize_t put = ::pwrite(fd, in, std::min(size, kMostBytesAtOnce), off_t(address));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        size -= size_t(put);
        address += haddr_t(put);
        in += put;
    }
    return true;
}

void pushError(const char* function, hid_t minor, const char* text) noexcept {
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s", text);
}

// The error of the driver's last failed system call, for the error
// reporter: an entry of the driver's on the stack of a failed call is that
// failure, since the library empties the stack as each of its calls starts.
int lastSystemFailure = 0;

void pushSystemError(const char* function, hid_t minor, const char* what) noexcept {
    lastSystemFailure = errno;
    const char* reason = std::strerror(lastSystemFailure);
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s: %s", what, reason);
}

// The file under the name, opened through the platform's door: the name
// looked up before anything is opened, then only a regular file is opened
// (a pipe someone reads is never woken, a lease is waited for), under the
// kernel's rules for the library's access. Never made nor emptied here: a
// file made or emptied is the door's new file until it is saved. A name the
// system refuses (missing, not permitted) is the library's to report, as
// before; one that is anything but a regular file leaves its refusal.
// `found` receives the status the door read of the file it opened.
int openNamed(const std::string& name, bool writing, std::string& refusal, struct stat& found) {
    return korvel::platform::openOutsideFileWithFlags(name, writing ? O_RDWR : O_RDONLY, &refusal, nullptr, &found);
}

// The name as given, made absolute: the saves after the open find the
// same file whatever the process's folder is by then.
std::string absoluteName(const char* name) {
    if (name[0] == '/') return name;
    char* here = ::getcwd(nullptr, 0);
    if (!here) return name;
    std::string full = here;
    std::free(here);
    return full + "/" + name;
}

// A save refused by the door: its reason on the stack, and the error it
// names kept for the error reporter.
void pushSaveFailure(const char* function, const std::string& why) noexcept {
    lastSystemFailure = korvel::platform::failureCauseIn(why);
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_WRITEERROR, "%s", why.c_str());
}

// The library's lock on a file beside the one it was taken on (the copy
// that is to take the name): nobody else knows that file yet.
void lockAlike(const CheckedFile* file, int fd) {
    if (file->lockOperation != 0) ::flock(fd, file->lockOperation | LOCK_NB);
}

// The door's new file for the next commit: the name must still be free
// for a file made exclusively that was never saved, and the file under
// the name must be the one read, unchanged, for an update.
bool makeReplacement(CheckedFile* file, std::string& why) {
    using Mode = korvel::platform::ReplacementFile::Mode;
    file->replacement =
        std::make_unique<korvel::platform::ReplacementFile>(file->name, file->createOnly ? Mode::createOnly : Mode::replaceOrCreate);
    if (file->replacement->descriptor() < 0) {
        const bool taken = file->replacement->nameTaken();
        why = taken ? file->name + " exists" : file->replacement->failure();
        file->replacement.reset();
        if (taken) errno = EEXIST;
        return false;
    }
    if (file->read.known()) file->replacement->requireUnchangedSince(file->read);
    return true;
}

// Readies the copy the library writes: the door's new file (made anew
// after a commit, or after one that failed, whose new file is gone from
// its folder though what the library wrote is still in it) holding what
// `fd` holds; it becomes `fd`.
bool beginCopy(CheckedFile* file, std::string& why) {
    if (!file->replacement && !makeReplacement(file, why)) return false;
    const int copy = file->replacement->descriptor();
    if (!korvel::platform::copyFileContents(file->fd, copy)) {
        why = "cannot write " + file->name + ": " + std::strerror(errno);
        file->replacement.reset();
        return false;
    }
    // What was held goes into the copy.
    if (!file->held.bytes.empty() &&
        !writeFully(copy, file->held.start, file->held.bytes.size(), file->held.bytes.data())) {
        why = "cannot write " + file->name + ": " + std::strerror(errno);
        file->replacement.reset();
        return false;
    }
    file->held = {};
    lockAlike(file, copy);
    file->fd = copy;
    file->copying = true;
    file->spent.reset();
    return true;
}

// Holds a write of an existing file not copied yet, made as the library
// opens it (`opening`) or over bytes held already, where the bytes held
// with it still span no more than their bound within the file; whether it
// was held. (Called only while `fd` is the file under the name.)
bool holdWrite(CheckedFile* file, bool opening, haddr_t address, size_t size, const void* buffer) {
    HeldBytes& held = file->held;
    const bool overHeld = !held.bytes.empty() && address >= held.start &&
                          address + size <= held.start + held.bytes.size();
    if (!opening && !overHeld) return false;
    const haddr_t end = address + size;
    if (end > file->endOfFile) return false;
    const haddr_t start = held.bytes.empty() ? address : std::min(held.start, address);
    const haddr_t last = held.bytes.empty() ? end : std::max(held.start + held.bytes.size(), end);
    if (last - start > kMostHeldBytes) return false;
    if (start != held.start || last - start != held.bytes.size()) {
        std::vector<unsigned char> wider(size_t(last - start));
        if (!readFully(file->fd, start, wider.size(), wider.data())) return false;
        if (!held.bytes.empty()) std::memcpy(wider.data() + (held.start - start), held.bytes.data(), held.bytes.size());
        held.start = start;
        held.bytes = std::move(wider);
    }
    std::memcpy(held.bytes.data() + (address - start), buffer, size);
    return true;
}

// Whether the held bytes are the file's own: the library took back what it
// wrote.
bool heldAsInFile(const CheckedFile* file) {
    std::vector<unsigned char> there(file->held.bytes.size());
    return readFully(file->fd, file->held.start, there.size(), there.data()) && there == file->held.bytes;
}

// Puts the copy in place under the name through the door, whole and
// synced; the file under the name is then that copy (or, where the door
// copied it over the old file in place, the old file), which the library
// reads until it writes again.
bool commitCopy(CheckedFile* file, std::string& why) {
    if (!file->replacement && !beginCopy(file, why)) return false;
    if (!file->replacement->commit(&why)) {
        // Put back as this open found it, with a time of change of its own:
        // what the next try must find.
        const korvel::platform::FileIdentity kept = file->replacement->keptIdentity();
        if (kept.known()) file->read = kept;
        file->spent = std::move(file->replacement);
        return false;
    }
    const korvel::platform::FileIdentity saved = file->replacement->committedIdentity();
    const int kept = file->replacement->keepCommitted();
    if (kept >= 0) {
        if (file->named >= 0) ::close(file->named);
        file->named = kept;
    }
    file->fd = file->named;
    file->replacement.reset();
    // Held anew where the door handed the file on in a description of its own.
    lockAlike(file, file->named);
    file->copying = file->changed = file->createOnly = false;
    struct stat st {};
    file->read = saved.known() || ::fstat(file->named, &st) != 0 ? saved : korvel::platform::identityOf(st);
    if (file->read.known()) {
        file->device = dev_t(file->read.device);
        file->inode = ino_t(file->read.inode);
    }
    return true;
}

// Whether a file system without locks (flock failing with ENOSYS) opens a
// file all the same, as HDF5_USE_FILE_LOCKING has libhdf5's POSIX driver
// take it: true for "BEST_EFFORT", false for "TRUE" or "1", whatever the
// access list says; for another value or none the list's setting counts.
// That driver reads the variable once in a process, when the library first
// starts, which loading the module does; so it is read here when the module
// is loaded. Whether files are locked at all the library decides itself,
// from the same variable.
std::optional<bool> readDisabledLocksSetting() {
    const char* value = std::getenv("HDF5_USE_FILE_LOCKING");
    if (!value) return std::nullopt;
    if (std::strcmp(value, "BEST_EFFORT") == 0) return true;
    if (std::strcmp(value, "TRUE") == 0 || std::strcmp(value, "1") == 0) return false;
    return std::nullopt;
}
const std::optional<bool> kDisabledLocksSetting = readDisabledLocksSetting();

// The file's state as the library's flags open it: read where it stands;
// for writing, the file under the name held (for the library's lock and
// the copy). A file made (H5F_ACC_EXCL, or H5F_ACC_CREAT of a missing
// name) or emptied (H5F_ACC_TRUNC) begins as the door's new file, empty
// (so that what the save would refuse is refused now), and is saved as
// the library first flushes it; an existing file is copied into one only
// as the library first writes.
bool openState(CheckedFile* file, const char* name, unsigned flags, std::string& refusal, std::string& why) {
    file->name = absoluteName(name);
    file->writable = (flags & H5F_ACC_RDWR) != 0;
    const bool exclusive = (flags & H5F_ACC_EXCL) != 0;
    struct stat st {};
    if (!exclusive) {
        // Only H5F_ACC_CREAT makes a missing file, as the POSIX driver's
        // open does: the family driver asks for its members past the first
        // with H5F_ACC_TRUNC alone, and takes the first that fails as the
        // end of the family.
        file->named = openNamed(file->name, file->writable, refusal, st);
        if (file->named < 0 && (errno != ENOENT || !refusal.empty() || !(flags & H5F_ACC_CREAT)))
            return false;
    }
    if (file->named >= 0) {
        // The door's look at the file it opened is the file's status: the
        // identity, size and the time of change the save compares.
        file->fd = file->named;
        file->device = st.st_dev;
        file->inode = st.st_ino;
        file->endOfFile = haddr_t(st.st_size);
        if (!(flags & H5F_ACC_TRUNC)) file->read = korvel::platform::identityOf(st);
        if (!file->writable) return true;
    } else {
        // Nothing is made where a link to no file points.
        struct stat seen {};
        if (::lstat(file->name.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode)) {
            refusal = std::string(name) + " is a link to no file";
            errno = ENOENT;
            return false;
        }
        file->createOnly = exclusive;
    }
    // An existing file's copy begins at the first write (which a writing
    // open makes as it marks the file open for writing).
    if (file->named >= 0 && !(flags & H5F_ACC_TRUNC)) return true;
    if (!makeReplacement(file, why)) return false;
    // Made or emptied: the door's new file is the file, changed (the old
    // contents are gone only once it is saved).
    struct stat made {};
    file->fd = file->replacement->descriptor();
    if (::fstat(file->fd, &made) != 0) return false;
    if (file->named < 0) {
        file->device = made.st_dev;
        file->inode = made.st_ino;
    }
    file->endOfFile = 0;
    file->copying = file->changed = true;
    return true;
}

H5FD_t* openFile(const char* name, unsigned flags, hid_t fapl, haddr_t most) noexcept {
    if (!name || !*name || most == 0 || beyondAddresses(most)) {
        pushError("openFile", H5E_BADVALUE, "no file name, or addresses beyond what a file holds");
        return nullptr;
    }
    try {
        std::unique_ptr<CheckedFile> held(new (std::nothrow) CheckedFile{});
        CheckedFile* file = held.get();
        if (!file) {
            pushError("openFile", H5E_CANTOPENFILE, "out of memory");
            return nullptr;
        }
        std::string refusal, why;
        if (!openState(file, name, flags, refusal, why)) {
            if (!refusal.empty()) {
                pushError("openFile", H5E_CANTOPENFILE, refusal.c_str());
                keepRefusal(std::move(refusal));
            } else if (!why.empty() && errno != EEXIST) {
                pushSaveFailure("openFile", why);
            } else {
                pushSystemError("openFile", H5E_CANTOPENFILE, name);
            }
            return nullptr;
        }
        if (kDisabledLocksSetting) {
            file->ignoreDisabledLocks = *kDisabledLocksSetting;
        } else {
            hbool_t useLocks = true, ignoreDisabled = false;
            if (H5Pget_file_locking(fapl, &useLocks, &ignoreDisabled) >= 0) file->ignoreDisabledLocks = ignoreDisabled;
        }
        return &held.release()->base;
    } catch (...) {
        // Out of memory while naming a refusal.
        pushError("openFile", H5E_CANTOPENFILE, "out of memory");
        return nullptr;
    }
}

herr_t saveChanges(CheckedFile* file, const char* function) noexcept;
extern thread_local int savesHeldBack;

// The library's last writes saved with the rest; a save that fails leaves
// under the name what the last one left, and the door's new file goes.
herr_t closeFile(H5FD_t* base) noexcept {
    CheckedFile* file = fileOf(base);
    const herr_t saved = file->flushedForClose && savesHeldBack == 0 ? saveChanges(file, "closeFile") : 0;
    const int status = file->named >= 0 ? ::close(file->named) : 0;
    file->named = -1;
    delete file;
    if (status != 0) {
        pushSystemError("closeFile", H5E_CANTCLOSEFILE, "close");
        return -1;
    }
    return saved;
}

int compareFiles(const H5FD_t* a, const H5FD_t* b) noexcept {
    const CheckedFile* first = fileOf(a);
    const CheckedFile* second = fileOf(b);
    if (first->device != second->device) return first->device < second->device ? -1 : 1;
    if (first->inode != second->inode) return first->inode < second->inode ? -1 : 1;
    return 0;
}

// What the POSIX driver offers the library. A file made has no name until
// it is first saved, so the library is not sent to look its name up as it
// opens it (to follow a link there, which a new name never is).
herr_t queryFeatures(const H5FD_t* file, unsigned long* flags) noexcept {
    if (flags) {
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_SUPPORTS_SWMR_IO | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
        if (!file || fileOf(file)->named >= 0) *flags |= H5FD_FEAT_POSIX_COMPAT_HANDLE;
    }
    return 0;
}

haddr_t endOfAddresses(const H5FD_t* file, H5FD_mem_t) noexcept { return fileOf(file)->endOfAddresses; }

herr_t setEndOfAddresses(H5FD_t* file, H5FD_mem_t, haddr_t address) noexcept {
    if (beyondAddresses(address)) {
        pushError("setEndOfAddresses", H5E_OVERFLOW, "address beyond what a file holds");
        return -1;
    }
    fileOf(file)->endOfAddresses = address;
    return 0;
}

haddr_t endOfFile(const H5FD_t* file, H5FD_mem_t) noexcept { return fileOf(file)->endOfFile; }

herr_t descriptorOf(H5FD_t* file, hid_t, void** handle) noexcept {
    if (!handle) return -1;
    *handle = &fileOf(file)->fd;
    return 0;
}

// Reads past the end of the file give zeros, as the POSIX driver's do.
herr_t readBytes(H5FD_t* base, H5FD_mem_t, hid_t, haddr_t address, size_t size, void* buffer) noexcept {
    if (regionBeyondAddresses(address, size)) {
        pushError("readBytes", H5E_OVERFLOW, "read beyond what a file holds");
        return -1;
    }
    const CheckedFile* file = fileOf(base);
    auto* out = static_cast<unsigned char*>(buffer);
    if (!readFully(file->fd, address, size, out)) {
        pushSystemError("readBytes", H5E_READERROR, "read");
        return -1;
    }
    // What the library wrote and the file does not hold yet.
    const HeldBytes& held = file->held;
    if (!held.bytes.empty()) {
        const haddr_t from = std::max(address, held.start);
        const haddr_t to = std::min(address + size, held.start + held.bytes.size());
        if (from < to) std::memcpy(out + (from - address), held.bytes.data() + (from - held.start), size_t(to - from));
    }
    return 0;
}

// A file opened for writing is written in its copy, begun at the first
// write that is not held. A copy that cannot begin fails the write alone:
// nothing was written anywhere (the file under the name and the bytes held
// are as they were), so a later write may begin it again.
bool readyToWrite(CheckedFile* file, const char* function) noexcept {
    if (!file->writable || file->copying) return true;
    try {
        std::string why;
        if (beginCopy(file, why)) return true;
        pushSaveFailure(function, why);
    } catch (...) {
        pushError(function, H5E_WRITEERROR, "out of memory");
    }
    return false;
}

herr_t writeBytes(H5FD_t* base, H5FD_mem_t, hid_t, haddr_t address, size_t size, const void* buffer) noexcept {
    if (regionBeyondAddresses(address, size)) {
        pushError("writeBytes", H5E_OVERFLOW, "write beyond what a file holds");
        return -1;
    }
    CheckedFile* file = fileOf(base);
    file->changed = true;
    try {
        if (file->writable && !file->copying && holdWrite(file, savesHeldBack > 0, address, size, buffer)) return 0;
    } catch (const std::bad_alloc&) {
        // Not held: the copy takes it.
    }
    if (!readyToWrite(file, "writeBytes")) return -1;
    if (!writeFully(file->fd, address, size, static_cast<const unsigned char*>(buffer))) {
        file->writeFailed = true;
        pushSystemError("writeBytes", H5E_WRITEERROR, "write");
        return -1;
    }
    file->endOfFile = std::max(file->endOfFile, address + size);
    return 0;
}

// The file is made as long as what the library allocated.
herr_t truncateFile(H5FD_t* base, hid_t, hbool_t) noexcept {
    CheckedFile* file = fileOf(base);
    if (file->endOfAddresses == file->endOfFile) return 0;
    file->changed = true;
    if (!readyToWrite(file, "truncateFile")) return -1;
    if (::ftruncate(file->fd, off_t(file->endOfAddresses)) != 0) {
        file->writeFailed = true;
        pushSystemError("truncateFile", H5E_SEEKERROR, "truncate");
        return -1;
    }
    file->endOfFile = file->endOfAddresses;
    return 0;
}

// What was written since the last save takes the name through the door,
// whole and synced, with the door's checks (a file changed by another
// program since this open read it is left whole, and the save refused). A
// file left as it was is not saved.
herr_t saveChanges(CheckedFile* file, const char* function) noexcept {
    if (!file->changed) return 0;
    try {
        std::string why;
        // Held bytes the library took back leave nothing to save.
        if (!file->copying && !file->writeFailed && !file->held.bytes.empty() && heldAsInFile(file)) {
            file->held = {};
            file->changed = false;
            return 0;
        }
        if (file->writeFailed) {
            pushSaveFailure(function, "a write to " + file->name +
                                          " failed since it was last saved; it is left as it was then");
            return -1;
        }
        if (commitCopy(file, why)) return 0;
        pushSaveFailure(function, why);
    } catch (...) {
        pushError(function, H5E_WRITEERROR, "out of memory");
    }
    return -1;
}

// Inside the module's H5Fcreate and H5Fopen (SavesHeldBack): the library
// flushes a file it makes or opens for writing before the whole of it is
// written (the superblock alone, or the mark of a file open for writing).
thread_local int savesHeldBack = 0;

// The library flushes a file it may write at H5Fflush, and inside
// H5Fcreate and H5Fopen (held back, above); as it closes the file it writes
// on after its flush (the mark of a file open for writing taken off), so
// the close saves it then, once, and only where the library did flush it
// for its close (not a file it gives up as an open fails).
herr_t flushFile(H5FD_t* base, hid_t, hbool_t closing) noexcept {
    CheckedFile* file = fileOf(base);
    if (closing) {
        file->flushedForClose = true;
        return 0;
    }
    return savesHeldBack > 0 ? 0 : saveChanges(file, "flushFile");
}

// The lock is taken on what other programs find under the name (for a
// file not yet saved, the copy that is to take it) and on the copy, so
// that it holds the name still after each save. A file system without
// locks is no failure when the variable or the list says so.
herr_t lockWith(CheckedFile* file, int operation, const char* function) noexcept {
    const int named = file->named >= 0 ? file->named : file->fd;
    if (::flock(named, operation) != 0) {
        if (errno != ENOSYS || !file->ignoreDisabledLocks) {
            pushSystemError(function, H5E_CANTLOCKFILE, "flock");
            return -1;
        }
        errno = 0;
    }
    if (file->fd != named) ::flock(file->fd, operation);
    file->lockOperation = operation & ~LOCK_NB & ~LOCK_UN;
    return 0;
}

herr_t lockFile(H5FD_t* file, hbool_t forWriting) noexcept {
    return lockWith(fileOf(file), (forWriting ? LOCK_EX : LOCK_SH) | LOCK_NB, "lockFile");
}

herr_t unlockFile(H5FD_t* file) noexcept { return lockWith(fileOf(file), LOCK_UN, "unlockFile"); }

herr_t forgetDriver() noexcept;

const H5FD_class_t kCheckedDriver = {
    "korvel_checked",  // name
    kMostAddress,
    H5F_CLOSE_WEAK,
    forgetDriver,
    nullptr,  // superblock: nothing of its own
    nullptr,
    nullptr,
    0,  // no settings in the list
    nullptr,
    nullptr,
    nullptr,
    0,  // no transfer settings
    nullptr,
    nullptr,
    openFile,
    closeFile,
    compareFiles,
    queryFeatures,
    nullptr,  // type map: the default
    nullptr,  // allocation: the library's
    nullptr,
    endOfAddresses,
    setEndOfAddresses,
    endOfFile,
    descriptorOf,
    readBytes,
    writeBytes,
    flushFile,
    truncateFile,
    lockFile,
    unlockFile,
    H5FD_FLMAP_DICHOTOMY,
};

// The driver's identifier in the running library, -1 when it has none:
// the library forgets its drivers when it shuts down (H5close) or the
// driver is unregistered, telling each through its terminate call, and may
// then hand the number to another driver.
hid_t registeredDriver = -1;

// The copy of the library's default access list that opens with
// H5P_DEFAULT hand the library (AccessForOpen), -1 while there is none;
// the library's lifetime it was made in; and the names of the files it has
// the library write, read as it was made. It holds the module's driver,
// so the library forgets the driver only once the list is gone: as the
// library shuts down, when it closes every list; the driver's terminate
// call then forgets the list too. (A list of another lifetime is never
// used nor closed: its number may be another's list now.)
struct KeptDefaultAccess {
    hid_t list = -1;
    uint64_t lifetime = 0;
    std::vector<std::string> namesWritten;
};
KeptDefaultAccess keptDefaultAccess;
// An operation may have changed the library's default list since the copy
// was made.
bool defaultAccessMayHaveChanged = false;

herr_t forgetDriver() noexcept {
    registeredDriver = -1;
    keptDefaultAccess.list = -1;
    return 0;
}

bool isCheckedDriver(hid_t driver) { return registeredDriver >= 0 && driver == registeredDriver; }

hid_t checkedDriver() {
    if (registeredDriver < 0) registeredDriver = H5FDregister(&kCheckedDriver);
    return registeredDriver;
}

// Lists inside lists (a family of split files) as deep as this.
constexpr int kMostListDepth = 8;

void substitute(hid_t list, int depth);

// A member list to hand on: a copy of the given one (of the library's
// default list for none) with the module's driver.
OwnedPlist checkedMember(hid_t member, int depth) {
    OwnedPlist copy(H5Pcopy(member > 0 ? member : H5P_FILE_ACCESS_DEFAULT));
    if (copy.get() > 0) substitute(copy.get(), depth + 1);
    return copy;
}

void substituteFamily(hid_t list, int depth) {
    hsize_t memberSize = 0;
    hid_t member = -1;
    if (H5Pget_fapl_family(list, &memberSize, &member) < 0) return;
    const OwnedPlist given(member > 0 ? member : -1);
    const OwnedPlist checked = checkedMember(member, depth);
    if (checked.get() > 0) H5Pset_fapl_family(list, memberSize, checked.get());
}

void substituteMulti(hid_t list, int depth) {
    H5FD_mem_t map[H5FD_MEM_NTYPES] = {};
    hid_t members[H5FD_MEM_NTYPES] = {};
    char* names[H5FD_MEM_NTYPES] = {};
    haddr_t addresses[H5FD_MEM_NTYPES] = {};
    hbool_t relax = false;
    if (H5Pget_fapl_multi(list, map, members, names, addresses, &relax) < 0) return;
    OwnedPlist given[H5FD_MEM_NTYPES];
    OwnedPlist checked[H5FD_MEM_NTYPES];
    hid_t checkedIds[H5FD_MEM_NTYPES] = {};
    bool complete = true;
    for (int i = 0; i < H5FD_MEM_NTYPES; ++i) {
        given[i].reset(members[i] > 0 ? members[i] : -1);
        checked[i].reset(checkedMember(members[i], depth).release());
        checkedIds[i] = checked[i].get();
        complete = complete && checkedIds[i] > 0;
    }
    if (complete) H5Pset_fapl_multi(list, map, checkedIds, names, addresses, relax);
    for (char* name : names) H5free_memory(name);
}

void substitute(hid_t list, int depth) {
    if (depth > kMostListDepth) return;
    const hid_t driver = H5Pget_driver(list);
    if (driver < 0) return;
    if (driver == H5FD_SEC2) {
        const hid_t checked = checkedDriver();
        if (checked >= 0) H5Pset_driver(list, checked, nullptr);
    } else if (driver == H5FD_FAMILY) {
        substituteFamily(list, depth);
    } else if (driver == H5FD_MULTI) {
        substituteMulti(list, depth);
    }
}

// The driver goes with the module: a library that outlives it keeps no
// class of its to call.
[[gnu::destructor]] void forgetDriverWhenUnloaded() {
    if (H5P_LST_FILE_ACCESS_ID_g > 0 && keptDefaultAccess.list > 0) H5Pclose(keptDefaultAccess.list);
    if (H5P_LST_FILE_ACCESS_ID_g > 0 && registeredDriver >= 0) H5FDunregister(registeredDriver);
}

// The kept copy of the default list, made again where there is none, it
// may be out of date, or it is no list any more (whoever closed it).
// Whether the library opens through it with the module's driver, or -1
// where no copy could be made.
int keptDefaultAccessDriver() {
    if (keptDefaultAccess.list > 0 && !isLibraryLifetime(keptDefaultAccess.lifetime)) keptDefaultAccess.list = -1;
    if (keptDefaultAccess.list > 0 && !defaultAccessMayHaveChanged) {
        const hid_t driver = H5Pget_driver(keptDefaultAccess.list);
        if (driver >= 0) return isCheckedDriver(driver) ? 1 : 0;
        keptDefaultAccess.list = -1;  // closed by another: not the module's to close
    }
    if (keptDefaultAccess.list > 0) H5Pclose(keptDefaultAccess.list);
    keptDefaultAccess.list = -1;
    defaultAccessMayHaveChanged = false;
    // Nothing is kept where the lifetime cannot be told.
    const uint64_t now = libraryLifetime();
    if (now == 0) return -1;
    std::vector<std::string> names = namesWrittenBy(H5P_DEFAULT);
    OwnedPlist copy = checkedDriverCopy(H5P_DEFAULT);
    if (copy.get() <= 0) return -1;
    keptDefaultAccess.namesWritten = std::move(names);
    keptDefaultAccess.list = copy.release();
    keptDefaultAccess.lifetime = now;
    return opensThroughCheckedDriver(keptDefaultAccess.list) ? 1 : 0;
}

}  // namespace

int driverFailureOf(const char* sourceFile) {
    return sourceFile && std::strcmp(sourceFile, __FILE__) == 0 ? lastSystemFailure : 0;
}

OwnedPlist checkedDriverCopy(hid_t fapl) {
    OwnedPlist copy(H5Pcopy(fapl == H5P_DEFAULT ? H5P_FILE_ACCESS_DEFAULT : fapl));
    if (copy.get() > 0) substitute(copy.get(), 0);
    return copy;
}

void useCheckedDriver(hid_t fapl) {
    if (fapl > 0) substitute(fapl, 0);
}

bool opensThroughCheckedDriver(hid_t fapl) { return fapl > 0 && isCheckedDriver(H5Pget_driver(fapl)); }

AccessForOpen::AccessForOpen(hid_t fapl) : fapl_(fapl) {
    if (fapl == H5P_DEFAULT) {
        const int through = keptDefaultAccessDriver();
        if (through >= 0) {
            list_ = keptDefaultAccess.list;
            throughCheckedDriver_ = through == 1;
            keptNamesWritten_ = &keptDefaultAccess.namesWritten;
            return;
        }
    }
    copy_.reset(checkedDriverCopy(fapl).release());
    list_ = copy_.get() > 0 ? copy_.get() : fapl;
    throughCheckedDriver_ = opensThroughCheckedDriver(list_);
}

void AccessForOpen::checkFilesWritten(const char* operation) const {
    if (keptNamesWritten_) {
        h5bridge::checkFilesWritten(*keptNamesWritten_, operation);
    } else {
        checkFilesWrittenFor(fapl_, operation);
    }
}

void lookAtDefaultAccessAgain() { defaultAccessMayHaveChanged = true; }

void closeKeepingErrors(OwnedPlist& list) {
    // An empty stack needs no keeping (a copy of it costs a call's worth).
    if (H5Eget_num(H5E_DEFAULT) == 0) {
        list.reset();
        H5Eclear2(H5E_DEFAULT);
        return;
    }
    const hid_t stack = H5Eget_current_stack();
    list.reset();
    if (stack >= 0) H5Eset_current_stack(stack);
}

hid_t reportedDriver(hid_t driver) { return driver >= 0 && isCheckedDriver(driver) ? H5FD_SEC2 : driver; }

SavesHeldBack::SavesHeldBack() { ++savesHeldBack; }

SavesHeldBack::~SavesHeldBack() { --savesHeldBack; }

CheckedDefaultAccess::CheckedDefaultAccess() {
    const hid_t checked = checkedDriver();
    switched_ = checked >= 0 && H5Pget_driver(H5P_FILE_ACCESS_DEFAULT) == H5FD_SEC2 &&
                H5Pset_driver(H5P_FILE_ACCESS_DEFAULT, checked, nullptr) >= 0;
}

CheckedDefaultAccess::~CheckedDefaultAccess() {
    if (!switched_) return;
    const hid_t stack = H5Eget_current_stack();
    H5Pset_fapl_sec2(H5P_FILE_ACCESS_DEFAULT);
    if (stack >= 0) H5Eset_current_stack(stack);
}

}  // namespace h5bridge
