#include "pathsvc.h"

#include <unistd.h>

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
