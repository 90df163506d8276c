// The component cache folder: where instances are extracted, and what the
// module that reports it answers.
//
// Each setting that names it (KORVEL_COMPONENT_CACHE, XDG_CACHE_HOME, HOME)
// counts only as an absolute path: a relative one would name a different
// folder from every current folder. The folder is what the running
// component's code is extracted to, so it is used only when nobody but this
// user (and root) can put anything there. Its path is walked from / one
// name at a time, as the kernel resolves it, and judged on the way:
//  - every folder passed is this user's or root's, and no one else may
//    write to it: not others, unless it is sticky (as /tmp is), and not its
//    group, unless it is sticky or the group is its owner's private group
//    (one that only the owner acts under, as Debian gives every user);
//  - a link is this user's or root's, in such a folder, so nobody else can
//    change where it leads: it is then as safe as what it names, and the
//    walk goes on there (`~/.cache` as a link and XDG_CACHE_HOME naming the
//    same link give the same folder);
//  - the folder reached is this user's own, and writable by nobody else.
// Folders are opened for their path only (O_PATH), so one that may be
// entered but not listed (mode 0711) is no obstacle. A user setting that
// fails counts as unset; the cache then lies in the user database's home,
// or in a private folder of the user's own in the temporary folder. Every
// candidate refused is recorded with the folder that failed and why.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "entry_guard.h"
#include "component.h"
#include "entries/vdpksn.h"
#include "platform/env.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace korvel::vdpksn {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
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

// A folder opened for its path alone: only search permission on the folders
// above it is needed, and a link is never followed by the open.
constexpr int kOpenFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The kernel's own bound on the links one lookup may pass.
constexpr int kMostLinks = 40;

// The user or group numbers that this process's user namespace maps. In a
// namespace that maps only some (as `unshare --map-current-user` and
// sandboxes such as bubblewrap make), every file of an unmapped owner shows
// the overflow number, so an owner shown as that number could be anyone.
class IdentityMap {
public:
    IdentityMap(const char* mapFile, const char* overflowFile) {
        // Unreadable files leave the map partial: only files shown as the
        // overflow number's are then in doubt.
        const auto map = platform::readOutsideFile(mapFile, 1 << 16, nullptr);
        if (map) {
            unsigned long long mapped = 0;
            const char* at = map->c_str();
            char* end = nullptr;
            for (;;) {
                std::strtoull(at, &end, 10);  // first number inside
                if (end == at) break;
                std::strtoull(end, &end, 10);  // first number outside
                const char* count = end;
                mapped += std::strtoull(count, &end, 10);
                if (end == count) break;
                at = end;
            }
            partial_ = mapped < 4294967295ULL;
        }
        if (const auto overflow = platform::readOutsideFile(overflowFile, 64, nullptr)) {
            overflow_ = static_cast<unsigned>(std::strtoul(overflow->c_str(), nullptr, 10));
        }
    }
    bool mayBeUnmapped(unsigned id) const { return partial_ && id == overflow_; }

private:
    bool partial_ = true;
    unsigned overflow_ = 65534;
};

// What makes a folder or link unfit for this user's cache; empty texts
// when nothing does.
class Judge {
public:
    explicit Judge(uid_t user)
        : user_(user),
          users_("/proc/self/uid_map", "/proc/sys/kernel/overflowuid"),
          groups_("/proc/self/gid_map", "/proc/sys/kernel/overflowgid") {}

    // A folder passed on the way down.
    std::string onTheWay(const struct stat& st) const {
        if (auto why = owner(st, true); !why.empty()) return why;
        if (st.st_mode & S_ISVTX) return {};
        return openTo(st, S_IWGRP | S_IWOTH);
    }
    // A link met on the way.
    std::string link(const struct stat& st) const {
        const auto why = owner(st, true);
        return why.empty() ? why : "is a link that " + why;
    }
    // The folder reached, which must be this user's and let nobody else
    // have any of the `refused` permission bits.
    std::string reached(const struct stat& st, mode_t refused) const {
        if (!S_ISDIR(st.st_mode)) return "is not a folder";
        if (auto why = owner(st, false); !why.empty()) return why;
        return openTo(st, refused);
    }

private:
    // Empty when the owner is this user (or root, where `rootToo`).
    std::string owner(const struct stat& st, bool rootToo) const {
        if (users_.mayBeUnmapped(st.st_uid)) {
            return "has an owner this user namespace does not map (it shows as uid " + std::to_string(st.st_uid) +
                   ", the overflow uid)";
        }
        if (st.st_uid == user_ || (rootToo && st.st_uid == 0)) return {};
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    std::string openTo(const struct stat& st, mode_t refused) const {
        const mode_t others = st.st_mode & refused & S_IRWXO;
        if (others) return others & S_IWOTH ? "is writable by others" : "is open to others";
        const mode_t group = st.st_mode & refused & S_IRWXG;
        if (!group || privateGroup(st)) return {};
        return std::string(group & S_IWGRP ? "is writable by" : "is open to") + " its group (gid " +
               std::to_string(st.st_gid) + "), which is not its owner's alone";
    }
    bool privateGroup(const struct stat& st) const {
        return !groups_.mayBeUnmapped(st.st_gid) && !users_.mayBeUnmapped(st.st_uid) &&
               platform::isPrivateGroupOf(st.st_gid, st.st_uid);
    }

    uid_t user_;
    IdentityMap users_, groups_;
};

// Where a walk ended: the folder (its path with no link on it), or the
// folder or link that failed and why.
struct Walked {
    fs::path folder;
    std::string at;
    std::string reason;
    bool missing = false;
};

// A name still to walk. Only names of the setting itself (when `makeBase`)
// and those below it are made when missing, never where a link leads; a
// setting's own folder that is missing (HOME=/nonexistent, as service
// accounts have) is the quiet kind of refusal, a link to nothing is not.
struct PendingName {
    std::string text;
    bool mayMake;
    bool fromLink;
};

void pushNames(std::vector<PendingName>& pending, const std::string& path, bool mayMake, bool fromLink) {
    std::vector<PendingName> names;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) names.push_back({path.substr(start, end - start), mayMake, fromLink});
        start = end + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

// The folder `base` (absolute) followed by the names in `below`, made
// (mode 0700) where missing; folders of `base` itself are made only with
// `makeBase`.
Walked walk(const Judge& judge, const std::string& base, const std::vector<std::string>& below, bool makeBase,
            mode_t refused) {
    std::vector<PendingName> pending;
    for (auto name = below.rbegin(); name != below.rend(); ++name) pending.push_back({*name, true, false});
    pushNames(pending, base, makeBase, false);

    // The folders from / down to where the walk stands, each held open,
    // and the path to them (each level keeps where its name begins in it).
    struct Level {
        Descriptor folder;
        struct stat st;
        std::size_t pathLength;
    };
    std::vector<Level> levels;
    std::string path;
    // Back to the first `depth` levels; already there at the root alone.
    const auto up = [&](std::size_t depth) {
        if (depth >= levels.size()) return;
        path.resize(levels[depth].pathLength);
        levels.resize(depth);
    };
    const auto pathTo = [&path](const std::string& name) {
        return name.empty() ? (path.empty() ? std::string("/") : path) : path + "/" + name;
    };
    const auto refusal = [](std::string at, std::string reason, bool missing = false) {
        return Walked{{}, std::move(at), std::move(reason), missing};
    };
    const auto failure = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };

    Descriptor top(::open("/", kOpenFolder));
    struct stat st {};
    if (!top.valid() || ::fstat(top.get(), &st) != 0) return refusal("/", failure("cannot be reached"));
    levels.push_back({std::move(top), st, 0});
    int links = 0;
    while (!pending.empty()) {
        const PendingName name = std::move(pending.back());
        pending.pop_back();
        if (name.text == ".") continue;
        // The folder above is on the walk already, judged on the way down.
        if (name.text == "..") {
            if (levels.size() > 1) up(levels.size() - 1);
            continue;
        }
        const Level& here = levels.back();
        if (auto why = judge.onTheWay(here.st); !why.empty()) return refusal(pathTo(""), why);
        // Its path is spelled out only for a refusal: along the way it would
        // cost the whole path again at every name.
        const auto refuseEntry = [&](std::string reason, bool missing = false) {
            return refusal(pathTo(name.text), std::move(reason), missing);
        };
        const char* entry = name.text.c_str();
        if (::fstatat(here.folder.get(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return refuseEntry(failure("cannot be reached"));
            if (!name.mayMake) return refuseEntry("does not exist", !name.fromLink);
            if (::mkdirat(here.folder.get(), entry, 0700) != 0 && errno != EEXIST) {
                return refuseEntry(failure("cannot be made"));
            }
            if (::fstatat(here.folder.get(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return refuseEntry(failure("cannot be reached"));
            }
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMostLinks) return refuseEntry("leads through more than 40 links");
            if (auto why = judge.link(st); !why.empty()) return refuseEntry(why);
            // Room for the longest path the kernel takes, whatever size the
            // link claims.
            std::string target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), PATH_MAX) + 1, '\0');
            const ssize_t length = ::readlinkat(here.folder.get(), entry, target.data(), target.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
                return refuseEntry("is a link that cannot be read");
            }
            target.resize(static_cast<std::size_t>(length));
            if (target.front() == '/') up(1);
            pushNames(pending, target, false, true);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return refuseEntry("is not a folder");
        Descriptor next(::openat(here.folder.get(), entry, kOpenFolder));
        if (!next.valid() || ::fstat(next.get(), &st) != 0) return refuseEntry(failure("cannot be reached"));
        levels.push_back({std::move(next), st, path.size()});
        path += "/" + name.text;
    }
    if (auto why = judge.reached(levels.back().st, refused); !why.empty()) return refusal(pathTo(""), why);
    return Walked{pathTo(""), {}, {}, false};
}

// A setting's value when it is an absolute path.
std::optional<std::string> absoluteSetting(const char* name) {
    auto value = platform::getEnv(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return value;
}

std::string joined(const std::string& base, const std::vector<std::string>& below) {
    std::string path = base;
    for (const std::string& name : below) path += (path.empty() || path.back() != '/' ? "/" : "") + name;
    return path;
}

}  // namespace

CacheFolderChoice chooseComponentCacheFolder() {
    CacheFolderChoice choice;
    const Judge judge(::geteuid());
    std::vector<std::string> triedBases;
    // Whether the candidate is safe, and then the choice; a refusal is
    // recorded. A base tried before (HOME as the database gives it) is
    // not tried again.
    const auto chosen = [&](const std::optional<std::string>& base, const std::vector<std::string>& below,
                            bool makeBase, mode_t refused) {
        if (!base) return false;
        for (const std::string& tried : triedBases) {
            if (tried == *base) return false;
        }
        triedBases.push_back(*base);
        Walked walked = walk(judge, *base, below, makeBase, refused);
        if (!walked.folder.empty()) {
            choice.folder = std::move(walked.folder);
            return true;
        }
        choice.refusals.push_back({joined(*base, below), std::move(walked.at), std::move(walked.reason),
                                   walked.missing});
        return false;
    };
    constexpr mode_t kWritable = S_IWGRP | S_IWOTH;
    // The stand-in's own setting names the folder outright: one that is
    // not safe to use is refused, not replaced by another.
    if (const auto setting = absoluteSetting("KORVEL_COMPONENT_CACHE")) {
        chosen(setting, {}, true, kWritable);
        return choice;
    }
    if (chosen(absoluteSetting("XDG_CACHE_HOME"), {"korvel", "ksncache"}, true, kWritable)) return choice;
    const std::vector<std::string> inHome = {".cache", "korvel", "ksncache"};
    // A home that does not exist (/nonexistent, as service accounts have)
    // holds no cache.
    if (chosen(absoluteSetting("HOME"), inHome, false, kWritable)) return choice;
    if (chosen(platform::homeFromUserDatabase(), inHome, false, kWritable)) return choice;
    // The last resort: a folder of this user's own in the temporary folder.
    // Its name is predictable, so another user may have made it first, or
    // put a link there; it is used only when it is a real folder that this
    // user owns and nobody else may enter.
    chosen(platform::temporaryFolder(), {"korvel-ksncache-" + std::to_string(::geteuid())}, false, 077);
    return choice;
}

std::string describeRefusal(const CacheFolderRefusal& refusal) {
    return "The component cache folder " + refusal.candidate + " is not used: " +
           (refusal.folder == refusal.candidate ? std::string("it") : refusal.folder) + " " + refusal.reason;
}

std::vector<std::string> unreportedRefusals(const CacheFolderChoice& choice) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::vector<std::string> texts;
    std::lock_guard<std::mutex> hold(lock);
    for (const CacheFolderRefusal& refusal : choice.refusals) {
        // A folder that is simply not there is worth a word only when no
        // other could be used.
        if (refusal.missing && !choice.folder.empty()) continue;
        if (std::string text = describeRefusal(refusal); reported.insert(text).second) {
            texts.push_back(std::move(text));
        }
    }
    return texts;
}

}  // namespace korvel::vdpksn

namespace {

const char* componentCacheDir(void) {
    // Kept per thread: the text stays valid for the caller while the
    // environment may change between calls.
    thread_local std::string folder;
    try {
        const auto choice = korvel::vdpksn::chooseComponentCacheFolder();
        // The caller is given the folder alone: why another was passed over
        // goes to standard error, once a process.
        for (const std::string& text : korvel::vdpksn::unreportedRefusals(choice)) {
            const std::string line = text + "\n";
            [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        }
        folder = choice.folder.string();
    } catch (const std::exception&) {
        // Out of memory: no folder can be named.
        folder.clear();
    }
    return folder.c_str();
}

}  // namespace

KORVEL_GUARDED_ENTRY(vdpGetComponentCacheDir, componentCacheDir, static_cast<const char*>(nullptr))
