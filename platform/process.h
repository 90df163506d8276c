#pragma once
// Child processes the way the package's starters use them: a Windows-style
// command line split into arguments, a child started normally or held at its
// first instruction, address ranges reserved in a held child with no access,
// then resume, wait, exit code and terminate.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvel::platform {

// Splits a command line the way the Windows C runtime builds argv: blanks and
// tabs separate arguments; double quotes group; 2n backslashes before a quote
// give n backslashes and the quote toggles grouping, 2n+1 give n and a literal
// quote; "" inside a group is a literal quote. The first argument (the program)
// takes quotes as grouping only, with no backslash rules.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

// The full path of the running program (not argv[0], which may lack a folder).
std::optional<std::string> executablePath();

struct StartOptions {
    // Held at the first instruction after exec until resume(); address ranges
    // can be reserved in the meantime.
    bool suspended = false;
    // The child keeps the starter's open descriptors; otherwise only standard
    // input, output and error pass on.
    bool inheritHandles = true;
};

class Process {
public:
    Process() = default;
    ~Process();  // a child still held is killed; a running one is left to run
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] (searched on PATH when it has no '/'; a name without an
    // extension that is not found is tried again with ".exe"). The exact argv
    // reaches the child. An exec failure is reported here with its errno text
    // in *error, and errno is left set: ENOENT only when nothing of that name
    // exists; a folder or a file without execute permission fails as the
    // system fails to start it.
    static std::optional<Process> start(const std::vector<std::string>& argv, const StartOptions& options,
                                        std::string* error = nullptr);

    pid_t pid() const { return pid_; }
    bool held() const { return held_; }

    // Reserves [base, end) in the held child with no access rights. The
    // ranges keep their 32-bit meaning: an empty or wrapping range, or one that
    // ends above 0x7FFF0000, fails; an occupied range fails and nothing already
    // mapped is replaced. Base 0 lets the system choose where the size fits.
    bool reserve(std::uint64_t base, std::uint64_t end, std::string* error = nullptr);

    // Lets a held child run.
    bool resume();
    // Ends the child at once. Linux cannot hand an arbitrary exit code to a
    // killed process; the code is recorded and exitCode() answers it.
    bool terminate(std::uint32_t exitCode);
    // Waits without time limit; answers false when there is no child.
    bool wait();
    // The exit code once the child has ended: its status, or 128 + the signal.
    std::optional<int> exitCode() const { return exitCode_; }

private:
    explicit Process(pid_t pid, bool held) : pid_(pid), held_(held) {}
    long injectSyscall(long number, const long args[6], bool* ok);
    pid_t pid_ = -1;
    bool held_ = false;
    std::optional<int> exitCode_;
};

}  // namespace korvel::platform
