// The component cache folder: where instances are extracted, and what the
// module that reports it answers.
//
// Each setting that names it (KORVEL_COMPONENT_CACHE, XDG_CACHE_HOME, HOME)
// counts only as an absolute path: a relative one would name a different
// folder from every current folder. The folder is what the running
// component's code is extracted to, so it is used only when nobody but this
// user (and root) can put anything there: the folder itself is this user's,
// no link, and not writable by group or others, and no folder above it
// lets anyone else rename it away (each is this user's or root's, and not
// writable by others unless sticky, as /tmp is). A user setting that fails
// this counts as unset; the cache then lies in the user database's home, or
// in a private folder of the user's own in the temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "component.h"
#include "entries/vdpksn.h"
#include "platform/env.h"

namespace fs = std::filesystem;

namespace korvel::vdpksn {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

// A folder on the way down that nobody but this user and root could use to
// swap what lies below it.
bool holdsSafely(const struct stat& st, uid_t user) {
    if (!S_ISDIR(st.st_mode) || (st.st_uid != user && st.st_uid != 0)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The folder `base` (absolute; its parts that exist may pass through links,
// resolved first) followed by the names in `below`, made (mode 0700) where
// missing; folders of `base` itself are made only with `makeBase`. Empty
// unless every folder on the way is safe as above and the last is this
// user's, no link, and has none of the permission bits of `refused`.
fs::path ownFolder(const fs::path& base, const std::vector<std::string>& below, bool makeBase, mode_t refused) {
    if (!base.is_absolute()) return {};
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(base, ec);
    if (ec || !resolved.is_absolute()) return {};
    std::vector<std::string> names;
    for (const fs::path& part : resolved.relative_path()) {
        if (!part.empty()) names.push_back(part.string());
    }
    const std::size_t baseNames = names.size();
    names.insert(names.end(), below.begin(), below.end());
    const uid_t user = ::geteuid();
    Descriptor folder(::open("/", kOpenFolder));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return {};
    fs::path path = "/";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!holdsSafely(st, user)) return {};
        const std::string& name = names[i];
        if (name == "." || name == "..") return {};
        Descriptor next(::openat(folder.get(), name.c_str(), kOpenFolder));
        if (!next.valid() && errno == ENOENT && (i >= baseNames || makeBase)) {
            if (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return {};
            next = Descriptor(::openat(folder.get(), name.c_str(), kOpenFolder));
        }
        if (!next.valid() || ::fstat(next.get(), &st) != 0) return {};
        folder = std::move(next);
        path /= name;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != user || (st.st_mode & refused) != 0) return {};
    return path;
}

fs::path ownFolder(const std::optional<std::string>& base, const std::vector<std::string>& below, bool makeBase) {
    return base ? ownFolder(fs::path(*base), below, makeBase, S_IWGRP | S_IWOTH) : fs::path();
}

// The last resort: a folder of this user's own in the temporary folder. Its
// name is predictable, so another user may have made it first, or put a link
// there; it is used only when it is a real folder that this user owns and
// nobody else may enter.
fs::path privateTemporaryFolder() {
    const std::string name = "korvel-ksncache-" + std::to_string(::geteuid());
    return ownFolder(fs::path(platform::temporaryFolder()), {name}, false, 077);
}

// A setting's value when it is an absolute path.
std::optional<std::string> absoluteSetting(const char* name) {
    auto value = platform::getEnv(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return value;
}

}  // namespace

fs::path componentCacheRoot() {
    // The stand-in's own setting names the folder outright: one that is
    // not safe to use is refused, not replaced by another.
    if (const auto chosen = absoluteSetting("KORVEL_COMPONENT_CACHE")) return ownFolder(chosen, {}, true);
    if (auto folder = ownFolder(absoluteSetting("XDG_CACHE_HOME"), {"korvel", "ksncache"}, true); !folder.empty()) {
        return folder;
    }
    const std::vector<std::string> inHome = {".cache", "korvel", "ksncache"};
    // A home that does not exist (/nonexistent, as service accounts have)
    // holds no cache.
    if (auto folder = ownFolder(absoluteSetting("HOME"), inHome, false); !folder.empty()) return folder;
    if (auto folder = ownFolder(platform::homeFromUserDatabase(), inHome, false); !folder.empty()) return folder;
    return privateTemporaryFolder();
}

}  // namespace korvel::vdpksn

const char* vdpGetComponentCacheDir(void) {
    // Kept per thread: the text stays valid for the caller while the
    // environment may change between calls.
    thread_local std::string folder;
    try {
        folder = korvel::vdpksn::componentCacheRoot().string();
    } catch (const std::exception&) {
        // Out of memory: no folder can be named.
        folder.clear();
    }
    return folder.c_str();
}
