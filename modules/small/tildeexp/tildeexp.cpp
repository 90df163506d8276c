// Tilde expansion of a path name: "~" and "~/..." start at the user's home
// folder, "~name/..." at that user's; a name the user database does not
// know leaves the path as it is.
//
// The path is worked on as the characters it holds, not as a C text: a NUL
// or a lone surrogate in it stays where it was instead of ending or
// changing the answer, and a user name holding one is no name the database
// could know.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "libkep.h"
#include "libkr_host.h"
#include "module_entry.h"
#include "platform/env.h"

namespace {

// The user's own home: HOME when it is an absolute path (a relative one
// would name a different folder from every current folder), else the user
// database's.
std::optional<std::string> ownHome() {
    if (auto home = korvel::platform::getEnv("HOME"); home && !home->empty() && home->front() == '/') return home;
    return korvel::platform::homeFromUserDatabase();
}

std::optional<std::string> homeOf(std::u16string_view user) {
    if (user.empty()) return ownHome();
    if (!korvel::kr::isStorableText(user)) return std::nullopt;
    std::string name(korvel::kr::encodeUtf8(user, nullptr, SIZE_MAX), '\0');
    korvel::kr::encodeUtf8(user, name.data(), name.size());
    return korvel::platform::homeFromUserDatabase(name);
}

void expand(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    if (nlhs > 1) kepErrMsgIdAndTxt("KORVEL:tildeexp:maxlhs", "At most one output is permitted from tildeexp.");
    if (nrhs != 1 || !krIsChar(prhs[0]) || krGetM(prhs[0]) > 1) {
        kepErrMsgIdAndTxt("KORVEL:tildeexp:InvalidInput", "TILDEEXP requires one path name as a text row.");
    }
    const std::size_t count = krGetNumberOfElements(prhs[0]);
    const std::u16string_view path(count ? krGetChars(prhs[0]) : u"", count);
    std::u16string expanded(path);
    if (!path.empty() && path[0] == u'~') {
        const std::size_t slash = std::min(path.find(u'/'), path.size());
        if (const auto home = homeOf(path.substr(1, slash - 1)); home && !home->empty()) {
            expanded.assign(korvel::kr::decodeUtf8(*home, nullptr), u'\0');
            korvel::kr::decodeUtf8(*home, expanded.data());
            expanded.append(path.substr(slash));
        }
    }
    const std::size_t dims[2] = {1, expanded.size()};
    krArray* result = krCreateCharArray_730(2, dims);
    std::copy(expanded.begin(), expanded.end(), krGetChars(result));
    plhs[0] = result;
}

}  // namespace

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:tildeexp:outOfMemory", "KORVEL:tildeexp:internalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    expand(nlhs, plhs, nrhs, prhs);
}
