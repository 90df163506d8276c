// Tilde expansion of a path name: "~" and "~/..." start at the user's home
// folder, "~name/..." at that user's; a name the user database does not
// know leaves the path as it is.
#include <cstdlib>
#include <string>

#include "libkep.h"
#include "module_entry.h"
#include "platform/env.h"

namespace {

std::string homeOf(const std::string& user) {
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home && *home) return home;
    }
    return korvel::platform::homeFromUserDatabase(user).value_or("");
}

void expand(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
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

}  // namespace

void kepFunction(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    korvel::guardModuleEntry({"KORVEL:tildeexp:outOfMemory", "KORVEL:tildeexp:internalError"},
                             [&] { expand(nlhs, plhs, nrhs, prhs); });
}
