#pragma once
// The interpreter always runs sandboxed. Its arguments (the one given and
// those of the argument file, and of any file that one names with '@')
// may neither turn the sandbox off or widen it, nor name a pipe, since that
// would let a job run commands.
#include <optional>
#include <string>

namespace korvel::psrender {

// The first argument that is not allowed, or none. `reference` is the
// argument-file reference ("@path"), `extra` the further argument.
std::optional<std::string> unsafeArgument(const std::string& reference, const std::string& extra);

// The verdict on the interpreter's revision (100 x major + minor): empty
// when it is recent enough, otherwise the message for the caller.
inline constexpr long kMinimumRevision = 854;
std::optional<std::string> revisionProblem(long revision);

// Major and minor release of a revision number. Up to 9.52 the number was
// 100 x major + minor; since 9.53 it is 1000 x major + 10 x minor + patch.
struct Release {
    long major, minor;
};
inline Release releaseOf(long revision) {
    if (revision >= 1000) return {revision / 1000, revision % 1000 / 10};
    return {revision / 100, revision % 100};
}

}  // namespace korvel::psrender
