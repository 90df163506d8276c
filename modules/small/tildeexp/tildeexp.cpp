// Tilde expansion of a path name: "~" and "~/..." start at the user's home
// folder, "~name/..." at that user's; a name the user database does not
// know leaves the path as it is.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libkep.h"

namespace {

std::string homeOf(const std::string& user) {
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home && *home) return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int status = user.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                                    : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    return status == 0 && found && found->pw_dir ? found->pw_dir : std::string();
}

}  // namespace

void kepFunction(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    if (nlhs > 1) kepErrMsgIdAndTxt("KORVEL:tildeexp:maxlhs", "At most one output is permitted from tildeexp.");
    if (nrhs != 1 || !krIsChar(prhs[0]) || krGetM(prhs[0]) > 1) {
        kepErrMsgIdAndTxt("KORVEL:tildeexp:InvalidInput", "TILDEEXP requires one path name as a text row.");
    }
    char* text = krArrayToString(prhs[0]);
    std::string path = text ? text : "";
    krFree(text);
    if (!path.empty() && path[0] == '~') {
        const auto slash = path.find('/');
        const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::string home = homeOf(user);
        if (!home.empty()) path = home + (slash == std::string::npos ? "" : path.substr(slash));
    }
    plhs[0] = krCreateString(path.c_str());
}
