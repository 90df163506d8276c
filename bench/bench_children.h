#pragma once
// Children of a benchmark program (a peer's process, a counting copy of
// the program) started so that they leave the program's own later
// measurements as they were.
//
// A fork leaves every page of the parent shared with the child and
// write-protected; once the child has gone (its exec or its end), the
// parent's first write to each page is still a page fault. On a virtual
// machine whose host keeps the page tables such a fault costs tens of
// microseconds (26-44 us on the machine these benchmarks were tuned on,
// against 0.03 us for a write to a page already held), and a program
// whose heap holds megabytes meets them over thousands of later calls,
// wherever its allocator's free lists reach: the HDF5 benchmark measured
// the library's own open at twice its time in a process of its own so.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace korvel::bench {

// A program's run: what it printed on its standard output, how it ended
// and its own processor time (the kernel's account of the child).
struct ProgramRun {
    bool started = false;
    int status = 0;
    std::string out;
    rusage usage{};
};

// Runs a program without a shell (argv[0] is its full path), started by
// posix_spawn, whose child borrows this process's memory until its exec
// and write-protects none of it.
inline ProgramRun runProgram(std::vector<std::string> argv) {
    ProgramRun run;
    int pipes[2];
    if (::pipe2(pipes, O_CLOEXEC) != 0) return run;
    std::vector<char*> args;
    for (std::string& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    pid_t child = -1;
    run.started = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipes[1]);
    std::vector<char> buffer(size_t{1} << 16);
    ssize_t got;
    while (run.started && (got = ::read(pipes[0], buffer.data(), buffer.size())) > 0)
        run.out.append(buffer.data(), static_cast<size_t>(got));
    ::close(pipes[0]);
    if (run.started) ::wait4(child, &run.status, 0, &run.usage);
    return run;
}

// What a program prints on its standard output (see runProgram).
inline std::string programOutput(std::vector<std::string> argv) { return runProgram(std::move(argv)).out; }

// Claims back this process's writable pages after a forked copy of it (one
// that must be a copy: a traced one, one that runs a part of the program)
// has ended: the faults the fork left are all taken here at once, outside
// every timing, and what is measured afterwards meets the process as it
// was before the copy.
inline void claimPagesAfterCopy() {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, permissions) != 3) continue;
        if (std::strcmp(permissions, "rw-p") != 0) continue;
        // A mapping that cannot be filled so is refused and left as it is.
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    }
    std::fclose(maps);
}

}  // namespace korvel::bench
