#pragma once
// Environment variables, and what the user and group databases record of
// a user: the home folder, and whether a group is the user's alone.
#include <sys/types.h>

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
// Whether the group is the user's private group in the user and group
// databases: the user's primary group, with no member but the user and no
// other user's primary group, so that only the user acts under it (as the
// one group per user that Debian's account tools make). False when the
// databases cannot be read to the end.
bool isPrivateGroupOf(gid_t group, uid_t user);
// The temporary folder: TMPDIR when it is an absolute path, else /tmp. An
// empty or relative TMPDIR is ignored, since a relative one would name a
// different folder from every current folder.
std::string temporaryFolder();

}  // namespace korvel::platform
