#pragma once
// Environment variables.
#include <optional>
#include <string>

namespace korvel::platform {

// The variable's value, or nothing when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// Sets (or with nullopt removes) a variable of this process.
bool setEnv(const std::string& name, const std::optional<std::string>& value);
// PATH as the package sees it: an unset PATH counts as empty.
std::string pathVariable();

}  // namespace korvel::platform
