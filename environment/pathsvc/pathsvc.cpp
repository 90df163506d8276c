/*
 * Joins and inspects '/'-separated paths given as C strings, and changes the process's current
 * folder, announcing each successful change through the event manager.
 */
#include "entry_guard.h"
#include "pathsvc.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool pvCombinePathNameBody(char* out, const char* folder, const char* name) {
    if (!out) return false;
    out[0] = '\0';
    if (!folder || !name) return false;
    std::string path = folder;
    // An empty folder or name gets no separator, nor does a folder already ending in one: "a/" and
    // "b" give "a/b".
    if (!path.empty() && path.back() != '/' && *name) path += '/';
    path += name;
    // The terminating null needs a byte too, so the longest join accepted is 4095 characters.
    if (path.size() >= PV_PATH_BUFFER) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

int pvFindFileExtBody(const char* path) {
    if (!path) return -2;
    const std::string text = path;
    const auto slash = text.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = text.rfind('.');
    // A dot in a folder's name does not count: "/a.b/c" has its last dot at 2, before nameStart 5.
    if (dot == std::string::npos || dot <= nameStart || dot > static_cast<std::size_t>(INT32_MAX)) return -2;
    return static_cast<int>(dot);
}

}  // namespace

namespace pathevents {

const std::string& CwdEvent::EventType() {
    static const std::string name = "pathevents::CwdEvent";
    return name;
}

std::vector<std::string> CwdEvent::typeNames() const { return {EventType()}; }

bool changeCurrentFolder(const std::string& folder) {
    if (chdir(folder.c_str()) != 0) return false;
    eventmgr::EventMgr::instance().deliver(CwdEvent(folder));
    return true;
}

}  // namespace pathevents

// Guarded (common/entry_guard.h): memory that runs out is the answer for no
// path, as for one too long.
KORVEL_GUARDED_ENTRY(pvCombinePathName, pvCombinePathNameBody, false)
KORVEL_GUARDED_ENTRY(pvFindFileExt, pvFindFileExtBody, -2)
