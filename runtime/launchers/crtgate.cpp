// The prerequisite starter. Written in the C subset (no exceptions, no C++
// library) and linked as C, so the program runs on a machine that lacks the
// C++ runtime library it is meant to install.
#include "crtgate.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "build_stamp.h"

extern char** environ;

KORVEL_BUILD_STAMP(crtgate, "Jan 18 2010");

namespace {

const char kProbeName[] = "crtprobe.exe";
const char kInstallerName[] = "vcredist_x86.exe";
const int kProbeWaitMs = 2000;

// The installer's command line is " /C:\"msiexec /i vcredist.msi /qn\"";
// split by the Windows rules it is this one argument after the program.
const char kInstallerArgument[] = "/C:msiexec /i vcredist.msi /qn";

// folder + "/" + name; false when the result would not fit (a cut path
// would name another program).
bool program_path(const char* name, char* out, size_t size) {
    const char* folder = own_folder();
    if (!folder) return false;
    int n = snprintf(out, size, "%s/%s", folder, name);
    return n > 0 && (size_t)n < size;
}

// Starts a program with the own folder as its current folder, the
// environment inherited and no descriptor passed on beyond the standard
// three; a child without a console gets /dev/null for those. -1 when it
// cannot be started (posix_spawn reports a failed exec).
pid_t start_program(const char* program, const char* argument, bool console) {
    const char* folder = own_folder();
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    bool ready = posix_spawn_file_actions_addchdir_np(&actions, folder[0] ? folder : "/") == 0;
    if (!console) {
        ready = ready && posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
        ready = ready && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0;
        ready = ready && posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    }
    ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    char* argv[3] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    pid_t pid = -1;
    if (ready && posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

long elapsed_ms(const struct timespec* since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000L + (now.tv_nsec - since->tv_nsec) / 1000000L;
}

// Waits at most limitMs for the child to end: 1 when it ended (its status
// in *status), 0 when it still runs, -1 when it cannot be waited for. A
// process descriptor wakes the wait at the child's end; without one the
// wait looks again every millisecond.
int wait_at_most(pid_t pid, long limitMs, int* status) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    int result = 0;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) {
            result = 1;
            break;
        }
        if (r < 0 && errno != EINTR) {
            result = -1;
            break;
        }
        long left = limitMs - elapsed_ms(&start);
        if (left <= 0) break;
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, (int)left);
        } else {
            struct timespec tick = {0, 1000000L};
            nanosleep(&tick, nullptr);
        }
    }
    if (pidfd >= 0) close(pidfd);
    return result;
}

// Waits for the child to end, however long that takes.
bool wait_for_end(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// The program's own folder, kept as found. It is not lower-cased: file
// names are case-sensitive here, so a lower-cased folder would miss the
// probe and the installer.
const char* own_folder(void) {
    static char folder[PATH_MAX];
    static int state = 0;  // 0 not yet looked for, 1 found, -1 unknown
    if (state == 0) {
        ssize_t n = readlink("/proc/self/exe", folder, sizeof folder);
        if (n <= 0 || (size_t)n >= sizeof folder) {
            state = -1;
        } else {
            folder[n] = '\0';
            char* last = strrchr(folder, '/');
            if (last) *last = '\0';
            state = 1;
        }
    }
    return state == 1 ? folder : nullptr;
}

bool probe_runtime(void) {
    char program[PATH_MAX];
    if (!program_path(kProbeName, program, sizeof program)) return false;
    pid_t pid = start_program(program, nullptr, false);
    if (pid < 0) return false;
    int status = 0;
    // A probe still running after the limit counts as a failure and is
    // left to run.
    if (wait_at_most(pid, kProbeWaitMs, &status) != 1) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The installer is waited for until it ends, rather than polled for an exit
// code that means "still running": an installer that ends with that very
// code must not keep the starter waiting forever.
bool install_runtime(void) {
    char program[PATH_MAX];
    if (!program_path(kInstallerName, program, sizeof program)) return false;
    pid_t pid = start_program(program, kInstallerArgument, true);
    if (pid < 0) return false;
    return wait_for_end(pid);
}

int crtgate_main(void) {
    if (probe_runtime()) return 1;
    return install_runtime() ? 1 : 0;
}

int main(void) {
    // A starter that ignored SIGCHLD passes that on, and then no child's exit
    // code could be read: the probe would never confirm and a finished
    // installer would count as failed.
    signal(SIGCHLD, SIG_DFL);
    return crtgate_main();
}
