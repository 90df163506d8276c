#pragma once
// The interpreter always runs sandboxed. Its arguments (the one given and
// those of the argument file, and of any file that one names with '@')
// may neither turn the sandbox off or widen it, nor name a pipe, since that
// would let a job run commands. Files they name are opened by the
// interpreter by name, where a pipe nobody writes or reads would block it
// for ever and a device would feed it without end: argument files and jobs
// must be regular files (or absent, which the interpreter reports), and an
// output may not be a pipe or a socket.
#include <cstdint>
#include <optional>
#include <string>

namespace korvel::psrender {

// The argument files of one call (the given one and those they name with
// '@', at any depth) hold at most this many bytes together.
inline constexpr std::uint64_t kArgumentFilesLimit = std::uint64_t{1} << 20;

// Why the arguments are refused: the module's identifier and message.
struct Refusal {
    std::string identifier;
    std::string message;
};

// The bytes of the argument files given directly (the reference and, when
// it begins with '@', the further argument), as they were checked, so the
// interpreter reads exactly those; empty for a file that is not there.
struct CheckedFiles {
    std::optional<std::string> reference;
    std::optional<std::string> extra;
};

// The first refusal of the arguments, or none. `reference` is the
// argument-file reference ("@path"), `extra` the further argument. The
// interpreter also takes arguments from the environment's GS_OPTIONS,
// before those it is given: `environmentOptions` is that text (null when
// it is not set), held to the same rules.
std::optional<Refusal> checkArguments(const std::string& reference, const std::string& extra, CheckedFiles* files,
                                      const char* environmentOptions = nullptr);

// What the interpreter may open while it runs, asked by it for every file
// it opens by name (its arguments' files, templates of page numbers filled
// in, files named by options such as -sstdout= or -sDefaultRGBProfile=,
// files found in its search paths): the refusal, or none. A file read must
// be a regular file (or not be there), a file written may not be a pipe,
// a socket or a link that loops.
std::optional<Refusal> checkOpenedFile(const std::string& name, bool writing);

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
