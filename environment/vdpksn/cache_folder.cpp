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
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec) return {};
    const uid_t user = ::geteuid();
    const fs::path folder = temporary / ("korvel-ksncache-" + std::to_string(user));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user || (st.st_mode & 077) != 0) {
        return {};
    }
    return folder;
}

}  // namespace

fs::path componentCacheRoot() {
    if (const char* v = std::getenv("KORVEL_COMPONENT_CACHE"); v && *v) return v;
    if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v) return fs::path(v) / "korvel" / "ksncache";
    const char* home = std::getenv("HOME");
    const auto folder = home && *home ? std::optional<std::string>(home) : platform::homeFromUserDatabase();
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
