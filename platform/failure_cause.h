#pragma once
// Why a write was refused, in words a user can act on. The system's own
// text for these ("Resource temporarily unavailable" for a file another
// program holds locked) tells a user little, and a writer's fixed message
// tells nothing; a writer adds this after its own text.
#include <string>
#include <string_view>

namespace korvel::platform {

// For the failures a user can remedy: a full disk (ENOSPC), a used-up
// quota (EDQUOT), a read-only file system (EROFS), and a file another
// program holds locked (EWOULDBLOCK, as a lock taken without waiting
// answers); empty for any other error.
std::string_view failureCause(int error);

// `text` followed by the cause of `error` as a sentence of its own
// ("Could not open file. The file system is read-only."); `text` as it is
// when the error has none of the causes above.
std::string withFailureCause(std::string text, int error);

// The error whose system text ends `reason` (a refusal the platform's
// writer words as "cannot write <name>: <the system's text>"), when it is
// one of the causes above; 0 otherwise.
int failureCauseIn(std::string_view reason);

}  // namespace korvel::platform
