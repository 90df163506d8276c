#pragma once
// Stand-in of the environment's search-path services (pathsvc.dll): path
// helpers, and the current-folder-changed event.
#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "korvel_export.h"
#include "kvutil.h"

// Room a path buffer handed to these helpers must have.
#define PV_PATH_BUFFER 4096

// Joins folder and file name with one '/' into out (PV_PATH_BUFFER bytes).
// A join that would not fit leaves out empty and answers false.
KORVEL_API bool pvCombinePathName(char* out, const char* folder, const char* name);

// The index of the dot that begins the extension of the path's file name
// (the last dot of its last component, not its first character), or -2 when
// the name has no extension.
KORVEL_API int pvFindFileExt(const char* path);

namespace pathevents {

// Sent through the event manager after the current folder changed.
class KORVEL_EXPORT CwdEvent : public eventmgr::BaseEvent {
public:
    explicit CwdEvent(std::string folder) : folder_(std::move(folder)) {}
    // The event type's name.
    static const std::string& EventType();
    std::vector<std::string> typeNames() const override;
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

// The environment's change of current folder: changes the process's
// current folder and, when that worked, sends the CwdEvent. False when the
// folder could not be made current.
KORVEL_EXPORT bool changeCurrentFolder(const std::string& folder);

}  // namespace pathevents
