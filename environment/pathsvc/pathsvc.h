#pragma once
// The environment's search-path services that the desktop natives use: the
// current-folder-changed event.
#include <string>
#include <vector>

#include "korvel_export.h"
#include "kvutil.h"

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
