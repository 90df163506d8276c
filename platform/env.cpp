#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

std::optional<std::string> homeFromUserDatabase(const std::string& user) {
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int status = user.empty() ? getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)
                                        : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // An entry longer than the hint: try again with more room.
        if (status == ERANGE && buffer.size() < (std::size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

std::string temporaryFolder() {
    const auto value = getEnv("TMPDIR");
    if (value && !value->empty() && value->front() == '/') return *value;
    return "/tmp";
}

}  // namespace korvel::platform
