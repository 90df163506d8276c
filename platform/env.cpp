#include "platform/env.h"

#include <cstdlib>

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

}  // namespace korvel::platform
