#pragma once
// Environment variables, and the user's home folder as the user database
// records it.
#include <optional>
#include <string>

namespace korvel::platform {

// The variable's value, or nothing when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// Sets (or with nullopt removes) a variable of this process.
bool setEnv(const std::string& name, const std::optional<std::string>& value);
// PATH as the package sees it: an unset PATH counts as empty.
std::string pathVariable();
// The home folder that the user database gives for the named user, or for
// the process's effective user when the name is empty; nothing when the
// database knows no such user or gives no folder.
std::optional<std::string> homeFromUserDatabase(const std::string& user = {});
// The temporary folder: TMPDIR when it is an absolute path, else /tmp. An
// empty or relative TMPDIR is ignored, since a relative one would name a
// different folder from every current folder.
std::string temporaryFolder();

}  // namespace korvel::platform
