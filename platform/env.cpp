#include "platform/env.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace korvel::platform {

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

bool setEnv(const std::string& name, const std::optional<std::string>& value) {
    if (name.empty() || name.find('=') != std::string::npos) return false;
    if (!value) return ::unsetenv(name.c_str()) == 0;
    return ::setenv(name.c_str(), value->c_str(), 1) == 0;
}

std::string pathVariable() { return getEnv("PATH").value_or(""); }

namespace {

// Calls `lookup` (a getpw*_r or getgr*_r call given a buffer) with room
// enough for the entry it finds: an entry longer than the system's hint is
// tried again with more room.
template <typename Lookup>
int withEntryRoom(std::vector<char>& buffer, Lookup lookup) {
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        const int status = lookup(buffer.data(), buffer.size());
        if (status != ERANGE || buffer.size() >= (std::size_t(1) << 20)) return status;
        buffer.resize(buffer.size() * 2);
    }
}

// The user database's entry of a user number; false when there is none.
bool userEntry(uid_t user, passwd& entry, std::vector<char>& buffer) {
    passwd* found = nullptr;
    const int status = withEntryRoom(buffer, [&](char* room, std::size_t size) {
        return getpwuid_r(user, &entry, room, size, &found);
    });
    return status == 0 && found;
}

}  // namespace

std::optional<std::string> homeFromUserDatabase(const std::string& user) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer;
    const int status = withEntryRoom(buffer, [&](char* room, std::size_t size) {
        return user.empty() ? getpwuid_r(geteuid(), &entry, room, size, &found)
                            : getpwnam_r(user.c_str(), &entry, room, size, &found);
    });
    if (status != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

bool isPrivateGroupOf(gid_t groupId, uid_t user) {
    passwd owner{};
    std::vector<char> ownerRoom;
    if (!userEntry(user, owner, ownerRoom) || owner.pw_gid != groupId || !owner.pw_name) return false;
    const std::string ownerName = owner.pw_name;

    group members{};
    group* found = nullptr;
    std::vector<char> groupRoom;
    const int status = withEntryRoom(groupRoom, [&](char* room, std::size_t size) {
        return getgrgid_r(groupId, &members, room, size, &found);
    });
    if (status != 0 || !found) return false;
    for (char** name = found->gr_mem; name && *name; ++name) {
        if (ownerName != *name) return false;
    }

    // Nobody else may have it as primary group either. The walk over the
    // database keeps its place in the C library, shared by the process:
    // one walk at a time.
    static std::mutex walking;
    std::lock_guard<std::mutex> hold(walking);
    setpwent();
    bool alone = true;
    std::vector<char> room;
    for (;;) {
        passwd other{};
        passwd* next = nullptr;
        const int walked = withEntryRoom(room, [&](char* at, std::size_t size) {
            return getpwent_r(&other, at, size, &next);
        });
        if (walked == ENOENT || (walked == 0 && !next)) break;
        // A database that cannot be read to its end cannot show the group
        // is the user's alone.
        if (walked != 0) {
            alone = false;
            break;
        }
        if (other.pw_gid == groupId && other.pw_uid != user) {
            alone = false;
            break;
        }
    }
    endpwent();
    return alone;
}

std::string temporaryFolder() {
    const auto value = getEnv("TMPDIR");
    if (value && !value->empty() && value->front() == '/') return *value;
    return "/tmp";
}

}  // namespace korvel::platform
