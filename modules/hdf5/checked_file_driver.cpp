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
#include <new>
#include <optional>
#include <string>

#include "outside_files.h"
#include "platform/file.h"

namespace h5bridge {
namespace {

// What libhdf5's POSIX driver keeps of an open file, and so this one.
struct CheckedFile {
    H5FD_t base;  // the library's part, first
    int fd = -1;
    haddr_t endOfAddresses = 0;  // what the library has allocated
    haddr_t endOfFile = 0;       // what the file holds
    dev_t device = 0;
    ino_t inode = 0;
    bool ignoreDisabledLocks = false;
    // Written or cut since it was last synced.
    bool unsynced = false;
    // The name of a file this open made, until its folder is synced.
    std::string madeName;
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

// Opens through the platform's door: the name looked up before anything
// is opened, then only a regular file is opened (a pipe someone reads is
// never woken, a lease is waited for), under the kernel's rules for the
// library's flags; a file is emptied only once it is known to be a regular
// one. A name the system refuses (missing, not permitted) is the library's
// to report, as before; one that is anything but a regular file leaves its
// refusal.
int openRegularFile(const char* name, unsigned flags, std::string& refusal, bool& made) {
    int access = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & H5F_ACC_CREAT) access |= O_CREAT;
    if (flags & H5F_ACC_EXCL) access |= O_EXCL;
    if (flags & H5F_ACC_TRUNC) access |= O_TRUNC;
    return korvel::platform::openOutsideFileWithFlags(name, access, &refusal, &made);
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

H5FD_t* openFile(const char* name, unsigned flags, hid_t fapl, haddr_t most) noexcept {
    if (!name || !*name || most == 0 || beyondAddresses(most)) {
        pushError("openFile", H5E_BADVALUE, "no file name, or addresses beyond what a file holds");
        return nullptr;
    }
    try {
        std::string refusal;
        bool made = false;
        const int fd = openRegularFile(name, flags, refusal, made);
        if (fd < 0) {
            if (!refusal.empty()) {
                pushError("openFile", H5E_CANTOPENFILE, refusal.c_str());
                keepRefusal(std::move(refusal));
            } else {
                pushSystemError("openFile", H5E_CANTOPENFILE, name);
            }
            return nullptr;
        }
        struct stat st {};
        auto* file = new (std::nothrow) CheckedFile{};
        if (!file || ::fstat(fd, &st) != 0) {
            pushSystemError("openFile", H5E_CANTOPENFILE, name);
            delete file;
            ::close(fd);
            return nullptr;
        }
        file->fd = fd;
        // Emptied counts as written: the old contents are gone from the disk
        // only once synced.
        file->unsynced = (flags & H5F_ACC_TRUNC) != 0;
        if (made) file->madeName = name;
        file->endOfFile = haddr_t(st.st_size);
        file->device = st.st_dev;
        file->inode = st.st_ino;
        if (kDisabledLocksSetting) {
            file->ignoreDisabledLocks = *kDisabledLocksSetting;
        } else {
            hbool_t useLocks = true, ignoreDisabled = false;
            if (H5Pget_file_locking(fapl, &useLocks, &ignoreDisabled) >= 0) file->ignoreDisabledLocks = ignoreDisabled;
        }
        return &file->base;
    } catch (...) {
        // Out of memory while naming a refusal.
        pushError("openFile", H5E_CANTOPENFILE, "out of memory");
        return nullptr;
    }
}

herr_t closeFile(H5FD_t* base) noexcept {
    CheckedFile* file = fileOf(base);
    const int status = ::close(file->fd);
    delete file;
    if (status != 0) {
        pushSystemError("closeFile", H5E_CANTCLOSEFILE, "close");
        return -1;
    }
    return 0;
}

int compareFiles(const H5FD_t* a, const H5FD_t* b) noexcept {
    const CheckedFile* first = fileOf(a);
    const CheckedFile* second = fileOf(b);
    if (first->device != second->device) return first->device < second->device ? -1 : 1;
    if (first->inode != second->inode) return first->inode < second->inode ? -1 : 1;
    return 0;
}

// What the POSIX driver offers the library.
herr_t queryFeatures(const H5FD_t*, unsigned long* flags) noexcept {
    if (flags) {
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_SUPPORTS_SWMR_IO |
                 H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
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
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fileOf(base)->fd, out, std::min(size, kMostBytesAtOnce), off_t(address));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            pushSystemError("readBytes", H5E_READERROR, "read");
            return -1;
        }
        if (got == 0) {
            std::memset(out, 0, size);
            break;
        }
        size -= size_t(got);
        address += haddr_t(got);
        out += got;
    }
    return 0;
}

herr_t writeBytes(H5FD_t* base, H5FD_mem_t, hid_t, haddr_t address, size_t size, const void* buffer) noexcept {
    if (regionBeyondAddresses(address, size)) {
        pushError("writeBytes", H5E_OVERFLOW, "write beyond what a file holds");
        return -1;
    }
    CheckedFile* file = fileOf(base);
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t put = ::pwrite(file->fd, in, std::min(size, kMostBytesAtOnce), off_t(address));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            pushSystemError("writeBytes", H5E_WRITEERROR, "write");
            return -1;
        }
        size -= size_t(put);
        address += haddr_t(put);
        in += put;
    }
    file->endOfFile = std::max(file->endOfFile, address);
    file->unsynced = true;
    return 0;
}

// The file is made as long as what the library allocated.
herr_t truncateFile(H5FD_t* base, hid_t, hbool_t) noexcept {
    CheckedFile* file = fileOf(base);
    if (file->endOfAddresses == file->endOfFile) return 0;
    if (::ftruncate(file->fd, off_t(file->endOfAddresses)) != 0) {
        pushSystemError("truncateFile", H5E_SEEKERROR, "truncate");
        return -1;
    }
    file->endOfFile = file->endOfAddresses;
    file->unsynced = true;
    return 0;
}

// The library flushes a file it may write at H5Fflush and as it closes it,
// after its last write: what was written reaches the disk then, as the
// platform's writer has it, and a file this open made keeps its name after
// a crash (its folder synced once). A file left as it was is not synced.
herr_t flushFile(H5FD_t* base, hid_t, hbool_t) noexcept {
    CheckedFile* file = fileOf(base);
    if (file->unsynced) {
        int status;
        do {
            status = ::fsync(file->fd);
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            pushSystemError("flushFile", H5E_WRITEERROR, "fsync");
            return -1;
        }
        file->unsynced = false;
    }
    if (!file->madeName.empty()) {
        if (!korvel::platform::syncFolderOf(file->madeName, file->fd)) {
            pushSystemError("flushFile", H5E_WRITEERROR, "sync of the folder");
            return -1;
        }
        file->madeName.clear();
    }
    return 0;
}

// A file system without locks is no failure when the variable or the list
// says so.
herr_t lockWith(CheckedFile* file, int operation, const char* function) noexcept {
    if (::flock(file->fd, operation) == 0) return 0;
    if (errno == ENOSYS && file->ignoreDisabledLocks) {
        errno = 0;
        return 0;
    }
    pushSystemError(function, H5E_CANTLOCKFILE, "flock");
    return -1;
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

herr_t forgetDriver() noexcept {
    registeredDriver = -1;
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
    if (H5P_LST_FILE_ACCESS_ID_g > 0 && registeredDriver >= 0) H5FDunregister(registeredDriver);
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
