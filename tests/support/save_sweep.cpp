#include "save_sweep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "save_fault_sweep.h"
#include "test_support.h"

namespace korvel::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTargetVariable = "KORVEL_TEST_SWEEP_TARGET";
constexpr const char* kBegins = "<<save begins>>";
constexpr const char* kReported = "<<save reported>>";

void tell(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(2, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += std::size_t(n);
    }
}

// The calls a save makes on files and folders (the reading and writing of
// memory, threads and time are not swept).
constexpr const char* kSweptCalls =
    "execve,openat,close,read,pread64,write,pwrite64,writev,pwritev,lseek,ftruncate,fallocate,fsync,fdatasync,syncfs,"
    "rename,renameat,renameat2,link,linkat,unlink,unlinkat,mkdirat,fcntl,flock,fchown,fchownat,fchmod,fchmodat,"
    "fsetxattr,fremovexattr,fgetxattr,flistxattr,newfstatat,fstat,statx,ioctl,copy_file_range,getdents64";

// How an open, as strace shows it, meets the disk: whether it may make a
// file (and so meet a full disk or a quota), write one (a read-only file
// system), or only looks.
struct OpenKind {
    bool makes = false;
    bool writes = false;
};
OpenKind openKind(const std::string& traced) {
    const auto has = [&traced](const char* flag) { return traced.find(flag) != std::string::npos; };
    OpenKind kind;
    kind.makes = has("O_CREAT") || has("O_TMPFILE");
    kind.writes = kind.makes || has("O_WRONLY") || has("O_RDWR") || has("O_TRUNC");
    return kind;
}

// The errors each call can meet on a user's machine: those of the write
// door's sweep for the calls it makes, a write's for the library's writes.
// An open meets a full disk or a quota only where it makes a file, and a
// read-only file system only where it writes: an open that only reads
// fails with a device error alone.
std::vector<std::string> errorsOf(const std::string& call, const std::string& traced) {
    const bool writes = call == "write" || call == "writev" || call == "pwritev" || call == "copy_file_range";
    const OpenKind open = call == "openat" ? openKind(traced) : OpenKind{true, true};
    std::vector<std::string> names;
    for (const int error : errorsOfCall(writes ? "pwrite64" : call)) {
        if ((error == ENOSPC || error == EDQUOT) && !open.makes) continue;
        if (error == EROFS && !open.writes) continue;
        names.push_back(std::to_string(error));
    }
    return names;
}

// Whether the disk is as it was after the call strace shows: a kill at the
// call after it then finds the disk as a kill at this one does.
bool leavesTheDiskAsItWas(const std::string& call, const std::string& traced) {
    if (call == "openat") return !openKind(traced).writes;
    return changesNothingOnDisk(call);
}

// A line of strace's log (-f: each begins with the calling thread's id).
struct Traced {
    long thread = 0;
    std::string call;  // empty for a call's resumption, a signal or an end
    std::string text;
};

std::vector<Traced> readTrace(const fs::path& log) {
    std::vector<Traced> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        Traced t;
        t.text = line;
        std::size_t at = 0;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
        t.thread = std::atol(line.substr(0, at).c_str());
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t open = line.find('(', at);
        if (open != std::string::npos && line[at] != '<' && line[at] != '-' && line[at] != '+')
            t.call = line.substr(at, open - at);
        lines.push_back(std::move(t));
    }
    return lines;
}

// A call of the save: the n-th of its name the saving thread made.
struct Point {
    std::string call;
    int nth = 0;
    std::string text;
};

struct Fault {
    std::string what;    // as strace's inject option takes it
    std::string label;
};

// The child's program starts once for a sweep and serves every run: where
// the save begins (markSaveBegins) it forks a worker for each run asked of
// it, and the worker makes the save. A run then costs a fork, not the
// start of a program (its loader, a sanitizer's start, the test
// framework's, the module loaded), which was nearly all a run took; and
// the save each worker makes starts from the same state, since each is a
// copy of the same process at the same point. strace follows a worker from
// that point on: it attaches while the worker is stopped, so that it sees
// every call of the save and nothing before it. That makes the n-th call of
// a name a property of the save alone: counted from the program's start,
// it was not, for a sanitizer's runtime reads /proc/self/maps as the
// program and its modules load, a page a read, and how many reads that
// takes follows where address space randomisation put the mappings (the
// lines' lengths and where the pages break), so the n-th read of a save
// over a file met another read in about one run of eight.
constexpr const char* kServeVariable = "KORVEL_TEST_SWEEP_SERVE";

// What the worker of a run writes goes to a file of the sweep's, read once
// the worker has ended.
void serveSaves(int requests, const char* output) {
    const auto reply = [requests](long value) {
        const std::string line = std::to_string(value) + "\n";
        if (::send(requests, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) ::_exit(1);
    };
    for (char traced; ::recv(requests, &traced, 1, 0) == 1;) {
        std::fflush(nullptr);  // or a worker would print what is buffered again
        const pid_t worker = ::fork();
        if (worker == 0) {
            ::close(requests);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // strace is no parent of the worker's: where the kernel lets
            // only a parent follow a process, it lets strace follow this one.
            ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
            const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(1);
            ::close(out);
            if (traced == 't') ::raise(SIGSTOP);  // let go once strace follows it
            return;
        }
        reply(worker);
        int status = 0;
        while (worker > 0 && ::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
        }
        reply(worker > 0 ? status : -1);
    }
    ::_exit(0);
}

// The state of a process as /proc tells it ('T' stopped, 't' stopped by
// its tracer), or 0 where it is gone.
char stateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits until `done` holds, or the hang limit passes (false then).
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + hangLimit();
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Starts a program with `settings` ("NAME=VALUE") in place of those of
// the same names in this one's environment, its output and errors to
// `output`, and the descriptors `keep` left open in it.
pid_t startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& settings,
                   const fs::path& output, const std::vector<int>& keep = {}) {
    const std::vector<std::string> env = mergedEnvironment(settings);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out, 1);
        ::dup2(out, 2);
        for (const int fd : keep) ::fcntl(fd, F_SETFD, 0);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

// How a run of the save ended: the worker's status and what it wrote.
struct RunEnd {
    long worker = 0;  // its process id
    int status = -1;
    std::string err;
};

bool reported(const RunEnd& r) { return r.err.find(kReported) != std::string::npos; }

class SaveServer {
public:
    // `name` tells this server's files in `scratch` from another's.
    SaveServer(const std::string& test, const fs::path& target, const fs::path& scratch, const std::string& name)
        : output_(scratch / (name + ".out")), log_(scratch / (name + ".log")) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        // A sanitizer's leak check at each worker's end judges nothing the
        // sweep asks (and cannot run under strace at all): the program run
        // on its own checks for leaks.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string("ASAN_OPTIONS=") +
                                    (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0";
        const std::string serve = std::string(kServeVariable) + "=" + std::to_string(ends[1]) + " " + output_.string();
        server_ = startProgram({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test},
                               {std::string(kTargetVariable) + "=" + target.string(), options, serve}, log_, {ends[1]});
        ::close(ends[1]);
        requests_ = ends[0];
    }
    ~SaveServer() {
        if (requests_ >= 0) ::close(requests_);  // the server ends at its end of requests
        if (server_ > 0) ::waitpid(server_, nullptr, 0);
    }
    SaveServer(const SaveServer&) = delete;
    SaveServer& operator=(const SaveServer&) = delete;

    // A run begun: its worker forked and stopped before the save, and
    // strace started on it where the run is traced.
    struct Begun {
        long worker = 0;
        bool traced = false;
        pid_t tracer = -1;
        std::string failure;
    };

    // Begins a run, without strace, or under strace with `straceArgs`
    // (which follows the worker from where the save begins). The worker
    // makes nothing before finish() lets it go.
    Begun begin(const std::vector<std::string>& straceArgs = {}) {
        Begun run;
        const char traced = straceArgs.empty() ? 'p' : 't';
        if (::send(requests_, &traced, 1, MSG_NOSIGNAL) != 1 || (run.worker = readReply().value_or(0)) <= 0) {
            run.worker = 0;
            run.failure = "the saving program did not start a save: " + serverLog();
            return run;
        }
        run.traced = !straceArgs.empty();
        if (!run.traced) return run;
        // strace attaches to the worker once it has stopped itself.
        std::vector<std::string> argv = {"/usr/bin/strace"};
        argv.insert(argv.end(), straceArgs.begin(), straceArgs.end());
        argv.insert(argv.end(), {"-p", std::to_string(run.worker)});
        if (waitUntil([&] { return stateOf(pid_t(run.worker)) == 'T'; }))
            run.tracer = startProgram(argv, {}, output_.string() + ".strace");
        return run;
    }

    // Lets the worker of a run go, once strace holds it where the run is
    // traced (then strace sees every call of the save), and waits for its end.
    RunEnd finish(const Begun& run) {
        RunEnd end;
        end.worker = run.worker;
        end.err = run.failure;
        if (!run.worker) return end;
        const pid_t worker = pid_t(run.worker), tracer = run.tracer;
        if (run.traced) {
            const bool held = tracer > 0 && waitUntil([&] {
                                  return stateOf(worker) == 't' || ::waitpid(tracer, nullptr, WNOHANG) != 0;
                              });
            if (!held || stateOf(worker) != 't') {
                ::kill(worker, SIGKILL);
                readReply();
                if (tracer > 0) ::waitpid(tracer, nullptr, 0);
                end.err = "strace could not follow the save: " + readFile(output_.string() + ".strace");
                return end;
            }
            ::kill(worker, SIGCONT);
        }
        // A worker that hangs is ended by the hang limit, and the run is
        // then one whose save reported nothing.
        std::optional<long> status = readReply();
        if (!status) {
            ::kill(worker, SIGKILL);
            status = readReply();
        }
        end.status = int(status.value_or(-1));
        if (tracer > 0) ::waitpid(tracer, nullptr, 0);
        end.err = readFile(output_);
        return end;
    }

    RunEnd run(const std::vector<std::string>& straceArgs = {}) { return finish(begin(straceArgs)); }

    std::string serverLog() const { return fs::exists(log_) ? readFile(log_) : std::string(); }

private:
    // A number the server tells, on a line of its own; nothing where it
    // ended, or told nothing within the hang limit.
    std::optional<long> readReply() {
        std::string line;
        for (char c; line.size() < 32;) {
            pollfd ready{requests_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, int(std::chrono::milliseconds(hangLimit()).count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return std::nullopt;
            const ssize_t got = ::recv(requests_, &c, 1, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            if (c == '\n') return std::atol(line.c_str());
            line += c;
        }
        return std::nullopt;
    }

    fs::path output_, log_;
    pid_t server_ = -1;
    int requests_ = -1;
};


std::vector<std::string> othersIn(const fs::path& folder, const std::string& name) {
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != name) others.push_back(entry.path().filename().string());
    return others;
}

std::string refusalOf(const RunEnd& r) {
    const std::size_t at = r.err.find("<<refused: ");
    if (at == std::string::npos) return {};
    const std::size_t end = r.err.find(">>", at);
    return r.err.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
}

}  // namespace

std::optional<fs::path> sweptSaveTarget() {
    const char* given = std::getenv(kTargetVariable);
    if (!given || !*given) return std::nullopt;
    return fs::path(given);
}

void markSaveBegins() {
    const char* serve = std::getenv(kServeVariable);
    if (serve && *serve) {
        char* output = nullptr;
        const int requests = int(std::strtol(serve, &output, 10));
        serveSaves(requests, output + 1);  // returns in each worker
    }
    tell(kBegins);
}
void markSaveReported() { tell(kReported); }
void tellSaveRefused(const std::string& text) { tell("<<refused: " + text + ">>"); }

std::optional<SweepTally> sweepSaveUnderStrace(const TracedSave& save) {
    if (!fs::exists("/usr/bin/strace")) return std::nullopt;
    SweepFolder scratch;
    // Every run in a folder of the same name, so that each makes the same calls.
    const fs::path folder = scratch / "f";
    const fs::path target = folder / save.fileName;
    const fs::path log = scratch / "trace";
    const auto fresh = [&] {
        fs::remove_all(folder);
        fs::create_directory(folder);
        if (save.prepare) save.prepare(target);
    };
    // The peer tool's verdict on a file is a verdict on its bytes: a file
    // of the same bytes as one judged before is judged alike without the
    // tool run again. Nearly every run leaves one of a few files (the old,
    // the new, none), and the tool is a process of its own.
    std::map<std::string, std::string> verdicts;
    const auto holds = [&]() -> std::string {
        if (!fs::exists(target)) return save.holds(target);
        const std::string bytes = readFile(target);
        const auto known = verdicts.find(bytes);
        if (known != verdicts.end()) return known->second;
        return verdicts[bytes] = save.holds(target);
    };
    SaveServer server(save.childTest, target, scratch.path(), "save");
    std::optional<SaveServer> next;
    if (!save.nextTest.empty()) next.emplace(save.nextTest, target, scratch.path(), "next");

    // The save's calls, counted once.
    fresh();
    const RunEnd counted = server.run({"-f", "-qq", "-o", log.string(), "-e", std::string("trace=") + kSweptCalls});
    if (!reported(counted)) {
        ADD_FAILURE() << "the save fails with no fault: " << counted.err << server.serverLog();
        return SweepTally{};
    }
    const std::vector<Traced> lines = readTrace(log);
    if (lines.empty()) {
        ADD_FAILURE() << "strace wrote nothing";
        return SweepTally{};
    }
    const long saver = counted.worker;
    std::map<std::string, int> seen;
    std::vector<Point> points;
    bool inSave = false;
    for (const Traced& t : lines) {
        if (t.thread != saver || t.call.empty()) continue;
        const int nth = ++seen[t.call];
        if (t.text.find(kReported) != std::string::npos) break;
        if (inSave) points.push_back({t.call, nth, t.text});
        if (t.text.find(kBegins) != std::string::npos) inSave = true;
    }
    EXPECT_FALSE(points.empty()) << "no call of the save was seen";

    // Every run of the sweep: a call of the save and a fault there.
    struct Planned {
        const Point* point;
        Fault fault;
    };
    std::vector<Planned> planned;
    for (std::size_t at = 0; at < points.size(); ++at) {
        // A kill right after a call that left the disk as it was finds what
        // a kill at that call found: swept once, at the first of a run.
        if (at == 0 || !leavesTheDiskAsItWas(points[at - 1].call, points[at - 1].text))
            planned.push_back({&points[at], {"signal=SIGKILL", "killed"}});
        for (const std::string& error : errorsOf(points[at].call, points[at].text))
            planned.push_back({&points[at], {"error=" + error, std::strerror(std::atoi(error.c_str()))}});
    }
    // Only the call swept is written down. strace still stops the worker at
    // each of its calls (a filter in the kernel must be set before a program
    // starts, which a worker forked from a running one cannot be), but the
    // worker makes the save's calls alone.
    const auto straced = [&log](const Planned& run) -> std::vector<std::string> {
        return {"-f", "-qq", "-o", log.string(), "-e", "trace=" + run.point->call, "-e",
                "inject=" + run.point->call + ":" + run.fault.what + ":when=" + std::to_string(run.point->nth)};
    };

    SweepTally tally;
    tally.points = int(points.size());
    tally.runs = int(planned.size());
    std::vector<std::string> faults;
    // The runs without strace (the save made again after a fault) have a
    // server of their own, so that the next faulted run's worker is forked
    // and strace started on it while this run is judged: the worker waits,
    // stopped, and makes nothing until its folder is laid out and it is let go.
    SaveServer again(save.childTest, target, scratch.path(), "again");
    std::optional<SaveServer::Begun> ahead;
    for (std::size_t at = 0; at < planned.size(); ++at) {
        const Point& point = *planned[at].point;
        const Fault& fault = planned[at].fault;
        const SaveServer::Begun begun = ahead ? *ahead : server.begin(straced(planned[at]));
        fresh();
        const RunEnd r = server.finish(begun);
        const std::string where = point.text.substr(0, 160) + " [" + fault.label + "]";
        // The fault must have met the call chosen: the n-th of its name
        // the saving thread made, and no other.
        const std::vector<Traced> run = readTrace(log);
        ahead.reset();
        if (at + 1 < planned.size()) ahead = server.begin(straced(planned[at + 1]));
        const long main = r.worker;
        int nth = 0, injected = 0;
        bool hitChosen = false;
        for (const Traced& t : run) {
            if (t.call != point.call) continue;
            if (t.thread == main) ++nth;
            // A call killed at shows no result: "= ?", or "<unfinished ...>"
            // where another thread's line came between.
            const bool marked = t.text.find("(INJECTED)") != std::string::npos ||
                                (fault.label == "killed" && (t.text.find("= ?") != std::string::npos ||
                                                             t.text.find("<unfinished ...>") != std::string::npos));
            if (marked) {
                ++injected;
                hitChosen = hitChosen || (t.thread == main && nth == point.nth);
            }
        }
        if (!hitChosen || injected != 1) {
            faults.push_back(where + ": the fault did not meet the call chosen (" + std::to_string(injected) + " met) " +
                             r.err.substr(0, 200));
            continue;
        }
        const bool success = reported(r);
        const std::string after = holds();
        if (success && after != "new") faults.push_back(where + ": success reported, the name holds " + after);
        if (!success && after != "new" && after != "old")
            faults.push_back(where + ": failure reported, the name holds " + after);
        // The fault gone, the same save succeeds where the new file is
        // not there yet, a next one where it is; and nothing is left
        // beside the file.
        const bool same = after != "new" || save.nextTest.empty();
        const RunEnd following = same ? again.run() : next->run();
        if (!reported(following)) faults.push_back(where + ": the next save fails: " + refusalOf(following));
        if (same && holds() != "new") faults.push_back(where + ": the save run again leaves " + holds());
        const std::vector<std::string> others = othersIn(folder, save.fileName);
        if (!others.empty()) faults.push_back(where + ": left in the folder: " + others.front());
    }
    if (!faults.empty()) {
        std::string shown;
        for (std::size_t i = 0; i < faults.size() && i < 40; ++i) shown += faults[i] + "\n";
        ADD_FAILURE() << faults.size() << " faults in " << tally.runs << " runs at " << tally.points
                      << " calls:\n"
                      << shown;
    }
    std::printf("swept at %d calls, %d runs, %zu files judged by the peer tool\n", tally.points, tally.runs,
                verdicts.size());
    return tally;
}

}  // namespace korvel::test
