/*
 * Gives tests the means to run code or programs in child processes and to measure or limit what
 * they use. runProcess and runInChild both go through runForked, which wires three pipes and hands
 * the parent's ends to gatherChild; that returns output, errors and exit code together, and an
 * alarm ends a child that hangs. MemoryGroup expects an order: construct it, join from the process
 * to be limited, read the peak, and destroy it once that process has ended. Other helpers make
 * temporary folders, awkward file names and a file that keeps growing, and read processor time and
 * memory from the kernel.
 */
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvel::test {
namespace fs = std::filesystem;

// A variable that is set but empty counts as unset, so the built-in fallback is used in both
// cases.
static fs::path envPath(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return fs::path(v && *v ? v : fallback);
}

fs::path stageRoot() { return envPath("KORVEL_STAGE", KORVEL_DEFAULT_STAGE); }
fs::path stageBin() { return stageRoot() / "bin" / "win32"; }
fs::path stageRuntime() { return stageRoot() / "runtime" / "win32"; }
fs::path buildDir() { return envPath("KORVEL_BUILD", KORVEL_DEFAULT_BUILD); }
fs::path sourceDir() { return envPath("KORVEL_SOURCE", KORVEL_DEFAULT_SOURCE); }

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's in this very buffer, so path_ can be taken from
    // it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot write " + p.string());
    f << content;
}

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool limitAddressSpace(std::size_t more) {
    if (!kAddressSpaceCanBeCapped) return false;
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The cap is what the process maps now plus the allowance: with 50,000 pages of 4096 bytes and
    // 67,108,864 more, 271,908,864 bytes. Only the soft limit is lowered.
    const rlimit cap{pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + more, RLIM_INFINITY};
    return pages > 0 && ::setrlimit(RLIMIT_AS, &cap) == 0;
}

namespace {

// The first line of a small file of the kernel's, or nothing.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool writeSmall(const std::string& path, const std::string& text) {
    // There is no O_CREAT, so a control file the kernel does not offer makes this fail instead of
    // creating one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

}  // namespace

MemoryGroup::MemoryGroup(std::size_t limitBytes) {
    // Where this process's group lies in each hierarchy that can limit memory.
    std::string v1, v2;
    std::ifstream membership("/proc/self/cgroup");
    for (std::string line; std::getline(membership, line);) {
        // A line reads number:controllers:path. "5:cpu,memory:/a" gives the controllers
        // "cpu,memory" and the path "/a"; the unified hierarchy's line, "0::/a", has number 0 and
        // no controllers.
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        // The added commas make the search match a whole list entry, wherever in the list it
        // stands, and not part of a longer controller name.
        if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = "/sys/fs/cgroup/memory" + path;
        if (line.compare(0, first, "0") == 0 && controllers.empty()) v2 = "/sys/fs/cgroup" + path;
    }
    static int made = 0;
    // The process number keeps test programs running at once apart, and the counter keeps apart
    // several groups made by one process.
    const std::string name = "/korvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    std::string parent;
    if (!v1.empty() && fs::is_directory(v1)) {
        parent = v1;
    } else if (!v2.empty() && fs::is_directory(v2) &&
               firstLine(v2 + "/cgroup.subtree_control").find("memory") != std::string::npos) {
        parent = v2;
        unified_ = true;
    } else {
        why_ = "no memory control group hierarchy holds this process's group where it can be seen";
        return;
    }
    if (::mkdir((parent + name).c_str(), 0755) != 0) {
        why_ = "cannot make a memory control group in " + parent + ": " + std::strerror(errno);
        return;
    }
    const std::string limitFile = parent + name + (unified_ ? "/memory.max" : "/memory.limit_in_bytes");
    if (!writeSmall(limitFile, std::to_string(limitBytes))) {
        why_ = "cannot set " + limitFile + ": " + std::strerror(errno);
        ::rmdir((parent + name).c_str());
        return;
    }
    // Set last, so that after any earlier return folder_ stays empty and the destructor has
    // nothing to remove.
    folder_ = parent + name;
}

MemoryGroup::~MemoryGroup() {
    // The kernel refuses to remove a group that still has a live process in it, so whatever joined
    // must have ended by now.
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

// Moves the calling process, so a forked child calls this itself to be limited without its parent.
bool MemoryGroup::join() const { return made() && writeSmall(folder_ + "/cgroup.procs", std::to_string(::getpid())); }

std::size_t MemoryGroup::peakBytes() const {
    if (!made()) return 0;
    const std::string text = firstLine(folder_ + (unified_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
    return text.empty() ? 0 : std::size_t(std::strtoull(text.c_str(), nullptr, 10));
}

long readSystemCalls() {
    std::ifstream io("/proc/self/io");
    for (std::string word; io >> word;) {
        long value = 0;
        io >> value;
        // The file is pairs of a label and a number; syscr counts read calls, and -1 is returned
        // if the label is not found.
        if (word == "syscr:") return value;
    }
    return -1;
}

long peakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in units of 1024 bytes.
    return usage.ru_maxrss * 1024L;
}

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double processorTimeRatio(const std::function<void()>& small, const std::function<void()>& large, int rounds) {
    const auto seconds = [](const std::function<void()>& run) {
        const double start = processorSeconds();
        run();
        return processorSeconds() - start;
    };
    // The least time of several rounds is the one least disturbed by other work. Small runs of
    // 0.03 and 0.02 s and large ones of 0.20 and 0.25 s give 0.20 / 0.02 = 10. At least one round
    // is needed, or both stay infinite and the quotient is not a number.
    double leastSmall = HUGE_VAL, leastLarge = HUGE_VAL;
    for (int k = 0; k < rounds; ++k) {
        leastSmall = std::min(leastSmall, seconds(small));
        leastLarge = std::min(leastLarge, seconds(large));
    }
    // The floor of a microsecond avoids dividing by zero when the small run is too short for the
    // clock to show.
    return leastLarge / std::max(leastSmall, 1e-6);
}

void printGrowth(const std::function<std::string()>& small, const std::function<std::string()>& large) {
    Growth g;
    g.ratio = processorTimeRatio([&] { g.small = small(); }, [&] { g.large = large(); });
    // readGrowth takes this apart line by line, so neither text may contain a line break. The
    // ratio keeps one decimal.
    std::printf("%s\n%s\n%.1f\n", g.small.c_str(), g.large.c_str(), g.ratio);
    std::fflush(stdout);
}

Growth readGrowth(const std::string& printed) {
    Growth g;
    std::istringstream lines(printed);
    std::getline(lines, g.small);
    std::getline(lines, g.large);
    lines >> g.ratio;
    return g;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& c : changes) {
        auto eq = c.find('=');
        std::string name = c.substr(0, eq);
        // "NAME=value" replaces a variable and a bare "NAME" removes it, since substr then takes
        // the whole string. Comparing with the "=" included keeps a change to PATH from touching
        // PATHEXT. Changes apply in order, so the last one for a name wins.
        std::erase_if(env, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
        if (eq != std::string::npos) env.push_back(c);
    }
    return env;
}

// Feeds the child its input, collects what it writes until it closes both
// outputs, and waits for it.
static ProcessResult gatherChild(pid_t pid, int inFd, const std::string& stdinText, int outFd, int errFd) {
    // Without this, writing to a child that has closed its input would kill the test program;
    // ignored, the write fails and the loop below closes the pipe. The setting stays for the rest
    // of the process.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // Closing at once gives the child end of file on its input, where it would otherwise wait for
    // more.
    if (stdinText.empty()) { close(inFd); inFd = -1; }
    ProcessResult r;
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    int open = 2;
    // Both outputs are polled together, because a child blocked on a full error pipe would never
    // finish the output being waited for.
    while (open > 0 || inFd >= 0) {
        nfds_t n = inFd >= 0 ? 3 : 2;
        if (poll(fds, n, -1) < 0) { if (errno == EINTR) continue; break; }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the child's end is closed; the read then
            // returns 0 and the descriptor is retired. Setting it to -1 makes poll skip the entry.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                ssize_t k = read(fds[i].fd, buf, sizeof buf);
                if (k > 0) (i == 0 ? r.out : r.err).append(buf, size_t(k));
                else { close(fds[i].fd); fds[i].fd = -1; --open; }
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(inFd, stdinText.data() + written, stdinText.size() - written);
            if (k > 0) written += size_t(k);
            if (k <= 0 || written == stdinText.size()) { close(inFd); inFd = -1; fds[2].fd = -1; }
        }
        if (open == 0 && inFd < 0) break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal is reported as shells do it: SIGALRM, 14, gives 142 and SIGKILL,
    // 9, gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Forks with the child's standard input, output and error on pipes; the
// child runs inChild, which does not return; the parent feeds the child its
// input and collects what it writes.
static ProcessResult runForked(const std::function<void()>& inChild, const std::string& stdinText) {
    int inPipe[2], outPipe[2], errPipe[2];
    // The flag keeps these descriptors from a program that is executed; the copies dup2 makes on
    // 0, 1 and 2 do not carry it and so survive.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::fflush(nullptr);  // or the child would print what is buffered again
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The child must drop its own copy of the input's write end, or it would never see end of
        // file there.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        inChild();
        _exit(127);
    }
    // While the parent held the write ends of the outputs, gatherChild would never see them close.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    return gatherChild(pid, inPipe[1], stdinText, outPipe[0], errPipe[0]);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& envChanges,
                         const std::string& stdinText, const fs::path& cwd) {
    if (argv.empty()) throw std::invalid_argument("runProcess: empty argv");
    std::vector<std::string> env = mergedEnvironment(envChanges);
    std::vector<char*> cargv, cenv;
    // These pointers borrow from argv and env, so neither may change before the exec. Both arrays
    // are built before the fork and end in the null that execve requires.
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    return runForked(
        [&] {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            // The limit outlives the exec: a program that hangs ends by it
            // as a forked child does, and is named by its test, not by
            // ctest's limit of the whole test.
            alarm(kHangSeconds);
            // execve does not search PATH, so argv[0] must be a path. It returns only on failure,
            // and runForked then exits with 127.
            execve(cargv[0], cargv.data(), cenv.data());
            dprintf(2, "exec %s failed: %s\n", cargv[0], strerror(errno));
        },
        stdinText);
}

// The slowest child of the tests (one writing CdfFiles' file past 2 GiB) took
// 164 s under asan, eight tests at once on four cores while the machine's
// other work kept its load at 40 to 55 on eight: more than two jobs a core.
constexpr unsigned kSlowestChildSecondsAtLoad = 164;
constexpr unsigned kLoadRoom = 10;
// 10 * 164 = 1640 seconds.
const unsigned kHangSeconds = kLoadRoom * kSlowestChildSecondsAtLoad;

std::chrono::seconds hangLimit() { return std::chrono::seconds(kHangSeconds); }

ProcessResult runInChild(const std::function<int()>& body) { return runInChild(body, kHangSeconds); }

ProcessResult runInChild(const std::function<int()>& body, unsigned seconds) {
    return runForked(
        [&] {
            alarm(seconds);
            // The code that remains when body throws; a body that returns 125 itself cannot be
            // told from that except by the error text.
            int code = 125;
            try {
                code = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "runInChild: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "runInChild: an exception of unknown type\n");
            }
            // _exit does not flush stdio, so buffered output would be lost without this. _exit
            // itself keeps the copy from running the parent's exit handlers and static
            // destructors.
            std::fflush(nullptr);
            _exit(code);
        },
        "");
}

std::vector<HostileName> hostileNames(const TempDir& dir) {
    const std::filesystem::path fifo = dir / "hostile-pipe";
    // An existing pipe is accepted, as are the folder and links below, so this may be called again
    // for the same folder.
    if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) throw std::runtime_error("mkfifo failed");
    const std::filesystem::path folder = dir / "hostile-folder";
    std::filesystem::create_directories(folder);
    const std::filesystem::path loopA = dir / "hostile-loop-a";
    const std::filesystem::path loopB = dir / "hostile-loop-b";
    std::error_code ignored;
    // A link may point to a name that does not exist yet, which lets the two be made to point at
    // each other.
    std::filesystem::create_symlink(loopB, loopA, ignored);
    std::filesystem::create_symlink(loopA, loopB, ignored);
    return {{"pipe", fifo.string()}, {"/dev/zero", "/dev/zero"}, {"folder", folder.string()}, {"link loop", loopA.string()}};
}

GrowingFile::GrowingFile(const std::filesystem::path& path, const std::string& head) : path_(path) {
    writeFile(path_, head);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Lengthen by a mebibyte at a time, up to a size no reader could
        // hold; the parent ends this process long before.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        off_t size = static_cast<off_t>(head.size());
        // The bound is 4 TiB. ftruncate extends the file with a hole, so the size grows without
        // data being written.
        while (fd >= 0 && size < (off_t(1) << 42)) {
            size += off_t(1) << 20;
            if (::ftruncate(fd, size) != 0) break;
        }
        _exit(0);
    }
    writer_ = child;
    // The file must already be growing when the test names it. No clock:
    // a loaded machine may start the writer late; it ends only by failing.
    struct stat st {};
    while (::stat(path_.c_str(), &st) == 0 && st.st_size <= off_t(head.size()) &&
           writer_ > 0) {
        // A nonzero result means the writer has ended and is reaped; -1 then stops the wait and
        // keeps the destructor from signalling a process number that may be reused.
        if (::waitpid(child, nullptr, WNOHANG) != 0) writer_ = -1;
        ::usleep(100);
    }
}

GrowingFile::~GrowingFile() {
    // The writer is ended and reaped before the file is removed.
    if (writer_ > 0) {
        ::kill(writer_, SIGKILL);
        ::waitpid(writer_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

ProcessResult runOracle(const std::string& script, const std::string& stdinText) {
    const char* py = std::getenv("KORVEL_ORACLE_PYTHON");
    // The interpreter is run by execve without a PATH search, so the variable must hold a path and
    // not a bare command name.
    return runProcess({py && *py ? py : "/usr/bin/python3", "-c", script}, {}, stdinText);
}

}  // namespace korvel::test
