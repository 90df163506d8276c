#include "save_sweep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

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

ProcessResult runSave(const fs::path& target, const std::vector<std::string>& straceArgs, const std::string& test) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "900"};
    if (!straceArgs.empty()) {
        argv.push_back("/usr/bin/strace");
        argv.insert(argv.end(), straceArgs.begin(), straceArgs.end());
    }
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=" + test);
    // A sanitizer's leak check at each child's end judges nothing the sweep
    // asks (and cannot run under strace at all): the program run on its own
    // checks for leaks. Left out, a child ends a fifth sooner.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") + (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") +
                                "detect_leaks=0";
    return runProcess(argv, {std::string(kTargetVariable) + "=" + target.string(), options});
}

bool reported(const ProcessResult& r) { return r.err.find(kReported) != std::string::npos; }

std::vector<std::string> othersIn(const fs::path& folder, const std::string& name) {
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != name) others.push_back(entry.path().filename().string());
    return others;
}

std::string refusalOf(const ProcessResult& r) {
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

void markSaveBegins() { tell(kBegins); }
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

    // The save's calls, counted once.
    fresh();
    const ProcessResult counted =
        runSave(target, {"-f", "-qq", "-o", log.string(), "-e", std::string("trace=") + kSweptCalls}, save.childTest);
    if (!reported(counted)) {
        ADD_FAILURE() << "the save fails with no fault: " << counted.out << counted.err;
        return SweepTally{};
    }
    const std::vector<Traced> lines = readTrace(log);
    if (lines.empty()) {
        ADD_FAILURE() << "strace wrote nothing";
        return SweepTally{};
    }
    const long saver = lines.front().thread;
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

    SweepTally tally;
    tally.points = int(points.size());
    std::vector<std::string> faults;
    for (std::size_t at = 0; at < points.size(); ++at) {
        const Point& point = points[at];
        // A kill right after a call that left the disk as it was finds what
        // a kill at that call found: swept once, at the first of a run.
        std::vector<Fault> tried;
        if (at == 0 || !leavesTheDiskAsItWas(points[at - 1].call, points[at - 1].text))
            tried.push_back({"signal=SIGKILL", "killed"});
        for (const std::string& error : errorsOf(point.call, point.text))
            tried.push_back({"error=" + error, std::strerror(std::atoi(error.c_str()))});
        for (const Fault& fault : tried) {
            ++tally.runs;
            fresh();
            const std::string inject =
                "inject=" + point.call + ":" + fault.what + ":when=" + std::to_string(point.nth);
            // strace stops the child only at the calls it follows where the
            // kernel can filter them, which fails a call but does not stop a
            // child with a signal.
            std::vector<std::string> straced = {"-f", "-qq", "-o", log.string(), "-e", "trace=execve," + point.call,
                                                "-e", inject};
            if (fault.label != "killed") straced.insert(straced.begin() + 1, "--seccomp-bpf");
            const ProcessResult r = runSave(target, straced, save.childTest);
            const std::string where = point.text.substr(0, 160) + " [" + fault.label + "]";
            // The fault must have met the call chosen: the n-th of its name
            // the saving thread made, and no other.
            const std::vector<Traced> run = readTrace(log);
            const long main = run.empty() ? 0 : run.front().thread;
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
                faults.push_back(where + ": the fault did not meet the call chosen (" + std::to_string(injected) +
                                 " met)");
                continue;
            }
            const bool success = reported(r);
            const std::string after = save.holds(target);
            if (success && after != "new") faults.push_back(where + ": success reported, the name holds " + after);
            if (!success && after != "new" && after != "old")
                faults.push_back(where + ": failure reported, the name holds " + after);
            // The fault gone, the same save succeeds where the new file is
            // not there yet, a next one where it is; and nothing is left
            // beside the file.
            const bool again = after != "new" || save.nextTest.empty();
            const ProcessResult next = runSave(target, {}, again ? save.childTest : save.nextTest);
            if (!reported(next)) faults.push_back(where + ": the next save fails: " + refusalOf(next));
            if (again && save.holds(target) != "new") faults.push_back(where + ": the save run again leaves " + save.holds(target));
            const std::vector<std::string> others = othersIn(folder, save.fileName);
            if (!others.empty()) faults.push_back(where + ": left in the folder: " + others.front());
        }
    }
    if (!faults.empty()) {
        std::string shown;
        for (std::size_t i = 0; i < faults.size() && i < 40; ++i) shown += faults[i] + "\n";
        ADD_FAILURE() << faults.size() << " faults in " << tally.runs << " runs at " << tally.points
                      << " calls:\n"
                      << shown;
    }
    std::printf("swept at %d calls, %d runs\n", tally.points, tally.runs);
    return tally;
}

}  // namespace korvel::test
