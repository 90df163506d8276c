/*
 * Finds, starts and controls one child process, using fork, exec and ptrace on x86-64 Linux.
 * start() resolves the program name, forks, and learns over a pipe whether exec worked; a child
 * started suspended then stays stopped under ptrace. In that state reserve() makes the child
 * itself call mmap through injectSyscall(), and resume() detaches so that it runs. pid_ above zero
 * means a child that has not been reaped yet, held_ that it is still traced, and exitCode_ is
 * filled once it has ended. The kernel takes ptrace requests from the tracing thread alone, so
 * reserve() and resume() belong on the thread that called start().
 */
#include "platform/process.h"

#include "platform/env.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvel::platform {

// Works in two passes because the program name follows simpler rules than the rest. For example,
// prog "a b" c\\"d e" yields prog, then a b, then c\d e.
std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };

    // The program name: quotes group, backslashes are plain characters.
    if (n == 0) return args;
    {
        std::string prog;
        bool quoted = false;
        // A line that starts with a blank ends this loop at once and yields an empty program name,
        // which start() refuses with EINVAL.
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '"') quoted = !quoted;
            else prog += line[i];
            ++i;
        }
        args.push_back(prog);
    }

    for (;;) {
        while (i < n && blank(line[i])) ++i;
        // Trailing blanks end here without adding an empty argument, whereas a pair of quotes on
        // its own does produce one.
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        // A group that is never closed runs to the end of the line, blanks included.
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                size_t count = 0;
                // The whole run is counted first, since its meaning depends on what follows it.
                // Three backslashes and a quote give one backslash and a literal quote; two and a
                // quote give one backslash, and the quote then opens or closes a group.
                while (i < n && line[i] == '\\') { ++count; ++i; }
                if (i < n && line[i] == '"') {
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) { arg += '"'; ++i; }
                    // an even run leaves the quote to the grouping rule below
                } else {
                    // Without a quote after them backslashes are ordinary, so C:\dir\x passes
                    // unchanged.
                    arg.append(count, '\\');
                }
                continue;
            }
            if (line[i] == '"') {
                // The group stays open after a doubled quote: "a""b c" is the single argument a"b
                // c.
                if (quoted && i + 1 < n && line[i + 1] == '"') { arg += '"'; i += 2; continue; }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += line[i++];
        }
        args.push_back(arg);
    }
    return args;
}

std::optional<std::string> executablePath() {
    std::string buf(PATH_MAX, '\0');
    ssize_t k = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
    // counts as a cut path and gives nothing.
    if (k <= 0 || size_t(k) >= buf.size()) return std::nullopt;
    buf.resize(size_t(k));
    return buf;
}

namespace {

bool isRegularExecutable(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A dot counts when it lies in the last component: /opt/v1.2/tool has no extension, so
// resolveProgram() may still add ".exe" to it.
bool hasExtension(const std::string& p) {
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The file a program name means: the name itself, or with ".exe" added, and
// for a bare name the same on each absolute PATH entry. The first executable
// regular file wins; failing that, the first candidate that exists at all is
// taken, so that starting it fails with the system's own reason (a folder, a
// file without execute permission) instead of "not found".
std::optional<std::string> resolveProgram(const std::string& name) {
    std::optional<std::string> existing;
    // Besides testing a candidate, this remembers the first one that exists but cannot be run,
    // which becomes the answer when no candidate is usable.
    auto usable = [&](const std::string& p) {
        if (isRegularExecutable(p)) return true;
        if (!existing && exists(p)) existing = p;
        return false;
    };
    // Both spellings are tried in one folder before the next folder is looked at. With PATH
    // /a:bin:/b, the name tool is tried as /a/tool, /a/tool.exe, /b/tool and /b/tool.exe; the
    // relative entry bin is passed over.
    auto tryOne = [&](const std::string& p) -> std::optional<std::string> {
        if (usable(p)) return p;
        if (!hasExtension(p) && usable(p + ".exe")) return p + ".exe";
        return std::nullopt;
    };
    if (name.empty()) return std::nullopt;
    // A name with a separator is taken as a path, relative to the current folder unless absolute,
    // and PATH is not consulted.
    if (name.find('/') != std::string::npos) {
        if (auto hit = tryOne(name)) return hit;
        return existing;
    }
    std::string path = pathVariable();
    size_t start = 0;
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        std::string entry = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!entry.empty() && entry[0] == '/') {
            if (auto hit = tryOne(entry + "/" + name)) return hit;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return existing;
}

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL (9) gives 137. A status
// that is neither an exit nor a signal death gives -1.
int statusToCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Process::~Process() {
    // Once killed, the held child is also reaped, so it does not remain as a zombie.
    if (pid_ > 0 && held_) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
}

// The source must give up the child: start() returns through a temporary, and a temporary that
// still held the child would kill it in its destructor.
Process::Process(Process&& o) noexcept
    : pid_(o.pid_), held_(o.held_), exitCode_(o.exitCode_) {
    o.pid_ = -1;
    o.held_ = false;
}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        this->~Process();
        pid_ = o.pid_;
        held_ = o.held_;
        exitCode_ = o.exitCode_;
        o.pid_ = -1;
        o.held_ = false;
    }
    return *this;
}

std::optional<Process> Process::start(const std::vector<std::string>& argv, const StartOptions& options,
                                      std::string* error) {
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        setError(error, "no program to start");
        return std::nullopt;
    }
    std::optional<std::string> program = resolveProgram(argv[0]);
    if (!program) {
        errno = ENOENT;
        setError(error, argv[0] + ": " + std::strerror(ENOENT));
        return std::nullopt;
    }
    // Everything the child touches is prepared before fork.
    std::vector<char*> cargv;
    // The pointers refer to the caller's strings, which outlive the exec attempt. argv[0] goes to
    // the child as given, even when another path was resolved for it.
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    int report[2];
    // The close-on-exec flag makes this pipe a success signal: a successful exec closes the
    // child's write end and the parent reads end of file, while a failure sends the errno value
    // instead.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        setError(error, std::string("pipe: ") + std::strerror(errno));
        return std::nullopt;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first because the two close calls may overwrite errno.
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        errno = e;
        setError(error, std::string("fork: ") + std::strerror(e));
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(report[0]);
        int fail = 0;
        // Tracing has to be requested before exec, since it is what makes the kernel stop the
        // child once the new image is loaded.
        if (options.suspended && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) fail = errno;
        if (!fail && !options.inheritHandles) {
            // The report descriptor must survive until exec, so the closing goes around it: with
            // report[1] at 5, descriptors 3 to 4 and then 6 upwards are closed. At 3 there is
            // nothing below it to close.
            if (report[1] > 3) ::syscall(SYS_close_range, 3u, unsigned(report[1] - 1), 0u);
            ::syscall(SYS_close_range, unsigned(report[1] + 1), ~0u, 0u);
        }
        if (!fail) {
            ::execve(program->c_str(), cargv.data(), environ);
            fail = errno;
        }
        ssize_t w;
        // Reached only when ptrace or exec failed, because a successful execve does not return.
        do { w = ::write(report[1], &fail, sizeof fail); } while (w < 0 && errno == EINTR);
        ::_exit(127);
    }
    ::close(report[1]);
    int childErr = 0;
    ssize_t got;
    // The parent's own write end has to be closed before this read; otherwise end of file would
    // never arrive after a successful exec.
    do { got = ::read(report[0], &childErr, sizeof childErr); } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == sizeof childErr) {
        int status;
        // The child has exited or is about to, so it is reaped here and no Process is made for it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        errno = childErr;
        setError(error, *program + ": " + std::strerror(childErr));
        return std::nullopt;
    }
    if (options.suspended) {
        // The traced child stops with SIGTRAP once the new image is in place.
        for (;;) {
            int status;
            pid_t r = ::waitpid(pid, &status, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || !WIFSTOPPED(status)) {
                setError(error, *program + ": ended before its first instruction");
                errno = ECHILD;
                return std::nullopt;
            }
            // Any other stop is a signal on its way to the child; it is handed on with PTRACE_CONT
            // and the wait goes on for the exec stop.
            if (WSTOPSIG(status) == SIGTRAP) break;
            ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(WSTOPSIG(status))));
        }
    }
    errno = 0;
    return Process(pid, options.suspended);
}

// Runs one system call inside the stopped child: patch the instruction at its current address,
// load the registers, step once, read rax, then put code and registers back. The result is the
// kernel's raw value, negative errno on failure. *ok tells whether the step ran and the child was
// restored, so it can be true for a call that the kernel refused.
long Process::injectSyscall(long number, const long args[6], bool* ok) {
    *ok = false;
    user_regs_struct saved{};
    if (::ptrace(PTRACE_GETREGS, pid_, nullptr, &saved) != 0) return -errno;
    const unsigned long at = saved.rip;
    // PEEKTEXT returns the word itself, and -1 is a valid word, so only a cleared errno can tell a
    // failure apart.
    errno = 0;
    long word = ::ptrace(PTRACE_PEEKTEXT, pid_, reinterpret_cast<void*>(at), nullptr);
    if (errno != 0) return -errno;
    // "syscall" is the two bytes 0F 05, placed over the first instruction.
    long patched = long((static_cast<unsigned long>(word) & ~0xFFFFul) | 0x050Ful);
    if (::ptrace(PTRACE_POKETEXT, pid_, reinterpret_cast<void*>(at), reinterpret_cast<void*>(patched)) != 0)
        return -errno;

    user_regs_struct call = saved;
    call.rax = static_cast<unsigned long>(number);
    // With -1 here the kernel does not take the child for one interrupted in a system call, and so
    // does not adjust its registers for a restart.
    call.orig_rax = static_cast<unsigned long>(-1L);
    call.rdi = static_cast<unsigned long>(args[0]);
    call.rsi = static_cast<unsigned long>(args[1]);
    call.rdx = static_cast<unsigned long>(args[2]);
    // The fourth argument travels in r10 and not rcx, because the syscall instruction overwrites
    // rcx with the return address.
    call.r10 = static_cast<unsigned long>(args[3]);
    call.r8 = static_cast<unsigned long>(args[4]);
    call.r9 = static_cast<unsigned long>(args[5]);
    long result = -EIO;
    bool stepped = false;
    if (::ptrace(PTRACE_SETREGS, pid_, nullptr, &call) == 0 &&
        ::ptrace(PTRACE_SINGLESTEP, pid_, nullptr, nullptr) == 0) {
        int status;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
        if (r == pid_ && WIFSTOPPED(status)) {
            user_regs_struct after{};
            if (::ptrace(PTRACE_GETREGS, pid_, nullptr, &after) == 0) {
                result = long(after.rax);
                stepped = true;
            }
        } else if (r == pid_) {
            // Nothing is left to restore, and clearing pid_ keeps later calls from signalling or
            // waiting for a process number that is no longer this child's.
            held_ = false;  // the child is gone
            exitCode_ = statusToCode(status);
            pid_ = -1;
            return -ECHILD;
        }
    }
    bool restored = ::ptrace(PTRACE_POKETEXT, pid_, reinterpret_cast<void*>(at), reinterpret_cast<void*>(word)) == 0 &&
                    ::ptrace(PTRACE_SETREGS, pid_, nullptr, &saved) == 0;
    *ok = stepped && restored;
    return result;
}

bool Process::reserve(std::uint64_t base, std::uint64_t end, std::string* error) {
    if (pid_ <= 0 || !held_) {
        setError(error, "no held child to reserve memory in");
        errno = ESRCH;
        return false;
    }
    // The ranges are those of a 32-bit address space: its user part ends at
    // 0x7FFF0000, and an empty or wrapping range is no range.
    constexpr std::uint64_t userEnd = 0x7FFF0000u;
    if (end <= base || end > userEnd) {
        setError(error, "address range outside the user address space");
        errno = EINVAL;
        return false;
    }
    const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
    // Widens the range to whole pages, as mmap needs: with 4096-byte pages, 0x400123 to 0x401001
    // becomes 0x400000 to 0x402000.
    std::uint64_t lo = base & ~(page - 1);
    std::uint64_t hi = (end + page - 1) & ~(page - 1);
    long flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // An address of 0 goes without the flag, which leaves the choice of place to the kernel.
    if (lo != 0) flags |= MAP_FIXED_NOREPLACE;
    const long args[6] = {long(lo), long(hi - lo), PROT_NONE, flags, -1, 0};
    bool ok = false;
    long r = injectSyscall(SYS_mmap, args, &ok);
    // The kernel reports errors as -4095 to -1. An occupied range comes back as -17 and is passed
    // on as EEXIST; a failure without such a number becomes EIO.
    if (!ok || (r < 0 && r > -4096)) {
        int e = (r < 0 && r > -4096) ? int(-r) : EIO;
        setError(error, std::string("reserve: ") + std::strerror(e));
        errno = e;
        return false;
    }
    if (lo != 0 && std::uint64_t(r) != lo) {
        // A kernel that does not know the no-replace flag takes the address
        // as a hint; such a mapping elsewhere is not the range asked for.
        const long unmap[6] = {r, long(hi - lo), 0, 0, 0, 0};
        injectSyscall(SYS_munmap, unmap, &ok);
        setError(error, std::string("reserve: ") + std::strerror(EEXIST));
        errno = EEXIST;
        return false;
    }
    return true;
}

bool Process::resume() {
    if (pid_ <= 0) return false;
    // A child that already runs counts as resumed, so a repeated call does no harm.
    if (!held_) return true;
    if (::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr) != 0) return false;
    held_ = false;
    return true;
}

// Works on held and running children alike, and reaps the child before returning. The recorded
// code is converted to int, so 0xFFFFFFFF reads back as -1.
bool Process::terminate(std::uint32_t code) {
    if (pid_ <= 0) return false;
    if (::kill(pid_, SIGKILL) != 0) return false;
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    held_ = false;
    pid_ = -1;
    exitCode_ = int(code);
    return true;
}

bool Process::wait() {
    // After an end seen by wait() or terminate() the answer stays true; an object that never had a
    // child answers false.
    if (pid_ <= 0) return exitCode_.has_value();
    int status;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
    if (r != pid_) return false;
    if (WIFSTOPPED(status)) return false;  // only a held child stops, and it is never waited on
    exitCode_ = statusToCode(status);
    pid_ = -1;
    return true;
}

}  // namespace korvel::platform
