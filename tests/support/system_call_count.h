#pragma once
// The system calls a piece of code makes, as the kernel sees them: the code
// runs in a forked copy of this process that this one traces (ptrace stops
// the copy at every system call), so every call counts, whichever library
// makes it, and nothing is timed. Header-only, for tests and benchmarks.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <initializer_list>

namespace korvel::test {

// The calls `counted` makes after `settle` has run, in a child traced by
// this process, but for those whose numbers are `ignored` (such as the
// memory a sanitizer's allocator maps for itself); -1 when the count could
// not be made (tracing refused, the child ended early or ran past
// `seconds`, which a test takes from its hang limit, kHangSeconds: a traced
// child under a sanitizer on a loaded machine is slow). The child's
// standard streams are this process's.
inline long systemCallsOf(const std::function<void()>& settle, const std::function<void()>& counted,
                          std::initializer_list<long> ignored, unsigned seconds) {
    // Numbers no kernel gives a system call: the child makes them to mark
    // where counting starts and ends (each fails with ENOSYS and costs
    // nothing).
    constexpr long kStart = 0x4b5600, kEnd = 0x4b5601;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
        ::raise(SIGSTOP);
        ::alarm(seconds);
        settle();
        ::syscall(kStart);
        counted();
        ::syscall(kEnd);
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -1;
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    long calls = -1;
    bool entering = true;
    int signal = 0;
    while (::ptrace(PTRACE_SYSCALL, child, nullptr, signal) == 0) {
        signal = 0;
        if (::waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal for the child: delivered (an alarm ends it).
            signal = WSTOPSIG(status);
            continue;
        }
        // Each call stops twice, as it enters and as it leaves.
        if (entering) {
            user_regs_struct registers{};
            ::ptrace(PTRACE_GETREGS, child, nullptr, &registers);
            const long number = static_cast<long>(registers.orig_rax);
            if (number == kStart) {
                calls = 0;
            } else if (number == kEnd) {
                const long made = calls;
                ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
                ::waitpid(child, &status, 0);
                return made;
            } else if (calls >= 0 && std::find(ignored.begin(), ignored.end(), number) == ignored.end()) {
                ++calls;
            }
        }
        entering = !entering;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

}  // namespace korvel::test
