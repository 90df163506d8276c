/*
 * Words a few errno values through one switch, and finds the value again by matching a message's
 * ending against strerror's text.
 */
#include "failure_cause.h"

#include <cerrno>
#include <cstring>

namespace korvel::platform {

namespace {

// Must list the errors that failureCause words; one missing here is never found in a message.
constexpr int kCauses[] = {ENOSPC, EDQUOT, EROFS, EWOULDBLOCK};

}  // namespace

std::string_view failureCause(int error) {
    switch (error) {
        case ENOSPC:
            return "The disk is full";
        case EDQUOT:
            return "The disk quota is used up";
        case EROFS:
            return "The file system is read-only";
        case EWOULDBLOCK:
            return "The file is locked by another program";
        default:
            return {};
    }
}

std::string withFailureCause(std::string text, int error) {
    const std::string_view cause = failureCause(error);
    if (cause.empty()) return text;
    // "Not saved" with ENOSPC becomes "Not saved. The disk is full."
    if (!text.empty()) text += text.back() == '.' ? " " : ". ";
    text += cause;
    text += '.';
    return text;
}

int failureCauseIn(std::string_view reason) {
    for (const int error : kCauses) {
        const std::string_view system = std::strerror(error);
        // The size is tested first, as the subtraction would wrap for a shorter reason.
        if (reason.size() >= system.size() && reason.substr(reason.size() - system.size()) == system) return error;
    }
    return 0;
}

}  // namespace korvel::platform
