// The component cache folder: where instances are extracted, and what the
// module that reports it answers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "component.h"
#include "entries/vdpksn.h"
#include "platform/env.h"

namespace fs = std::filesystem;

namespace korvel::vdpksn {
namespace {

// The last resort: a folder of this user's own in the temporary folder. Its
// name is predictable, so another user may have made it first, or put a link
// there; it is used only when it is a real folder that this user owns and
// nobody else may enter.
fs::path privateTemporaryFolder() {
    const uid_t user = ::geteuid();
    const fs::path folder = fs::path(platform::temporaryFolder()) / ("korvel-ksncache-" + std::to_string(user));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user || (st.st_mode & 077) != 0) {
        return {};
    }
    return folder;
}

// The home that the user database records, taken only when it is a folder
// of this user's: service accounts are often given a home that does not
// exist (/nonexistent), where no cache could ever be made.
std::optional<std::string> ownHomeFromUserDatabase() {
    const auto home = platform::homeFromUserDatabase();
    struct stat st {};
    if (!home || ::stat(home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    return home;
}

}  // namespace

fs::path componentCacheRoot() {
    if (const char* v = std::getenv("KORVEL_COMPONENT_CACHE"); v && *v) return v;
    if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v) return fs::path(v) / "korvel" / "ksncache";
    const char* home = std::getenv("HOME");
    const auto folder = home && *home ? std::optional<std::string>(home) : ownHomeFromUserDatabase();
    if (folder) return fs::path(*folder) / ".cache" / "korvel" / "ksncache";
    return privateTemporaryFolder();
}

}  // namespace korvel::vdpksn

const char* vdpGetComponentCacheDir(void) {
    // Kept per thread: the text stays valid for the caller while the
    // environment may change between calls.
    thread_local std::string folder;
    folder = korvel::vdpksn::componentCacheRoot().string();
    return folder.c_str();
}
