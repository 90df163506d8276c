#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::platform {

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

namespace {

void tell(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

}  // namespace

int openOutsideFile(const std::string& path, std::uint64_t limit, std::string* why) {
    if (path.empty()) {
        tell(why, "no file name given");
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        tell(why, "cannot read " + path);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        tell(why, path + " is not a regular file");
    } else if (std::uint64_t(st.st_size) > limit) {
        tell(why, path + " is larger than " + std::to_string(limit) + " bytes");
    } else {
        // Reads of a regular file never wait anyway; the flag only mattered
        // for the open itself.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    return -1;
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
        ssize_t n = ::read(fd, chunk, want);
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

// The file a link names is the one replaced; a name that does not resolve
// (a new file) stands as it is.
std::string resolvedTarget(const std::string& target) {
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (!resolved) return target;
    std::string path = resolved;
    std::free(resolved);
    return path;
}

// A file of a fresh name "<base>.XXXXXX" made exclusively (never through a
// link, never over a file that is there), as mkstemp does, but with the
// creation mode given.
int makeExclusive(const std::string& base, mode_t mode, std::string& name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = base + '.';
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& target) : target_(resolvedTarget(target)) {
    if (target_.empty()) {
        failure_ = "no file name given";
        return;
    }
    // Only a regular file is ever replaced: renaming over a device, a pipe
    // or a link that leads nowhere would put a plain file in its place.
    struct stat existing {};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    if (exists ? !S_ISREG(existing.st_mode) : errno != ENOENT) {
        failure_ = target_ + " is not a regular file";
        return;
    }
    // A new file gets what a plain create gives (the kernel applies the
    // umask, which is never changed here: another thread creating a file
    // meanwhile must not get open permissions), a replacement the target's.
    fd_ = makeExclusive(target_, exists ? 0600 : 0666, temporary_);
    if (fd_ < 0) {
        temporary_.clear();
        failure_ = "cannot create a file beside " + target_;
        return;
    }
    if (exists) ::fchmod(fd_, existing.st_mode & 07777);
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

int ReplacementFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool ReplacementFile::commit(std::string* why) {
    if (!failure_.empty()) {
        tell(why, failure_);
        return false;
    }
    if (fd_ >= 0) {
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!closed) {
            tell(why, "cannot write " + target_);
            return false;
        }
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        tell(why, "cannot replace " + target_ + ": " + std::strerror(errno));
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace korvel::platform
