#pragma once
// A save swept with faults at each of the system calls it makes through the
// write door (the fault seam of platform/file.h): at every point in turn,
// the save runs in a forked child that is killed there, or whose call fails
// there with each error that call can meet; then what the name holds is
// judged. Header-only; a program that uses it links korvel::platform, whose
// seam state the libraries and modules it loads share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "test_support.h"

namespace korvel::test {

// What the sweep's seam does in this process: counts the calls, tells
// their names down a pipe, and at one of them acts.
struct SeamPlan {
    long calls = 0;
    long point = -1;  // the call to act at, -1 for none
    int error = 0;    // the error it fails with; 0 with `kill` unset: it is made
    bool kill = false;
    int names = -1;  // a pipe the names go down, -1 for none
    std::function<void(const char*)> atPoint;  // run at the point before the call is made or failed
    // An earlier call that fails first, leading the save down the path
    // swept (a folder sync that fails, whose put-back is then swept); -1
    // for none.
    long leadPoint = -1;
    int leadError = 0;
};
inline SeamPlan& seamPlan() {
    static SeamPlan plan;
    return plan;
}
inline int seamOfPlan(const char* call) {
    SeamPlan& plan = seamPlan();
    const long at = plan.calls++;
    if (plan.names >= 0) {
        const std::string line = std::string(call) + "\n";
        [[maybe_unused]] const ssize_t put = ::write(plan.names, line.data(), line.size());
    }
    if (at == plan.leadPoint) return plan.leadError;
    if (at != plan.point) return 0;
    if (plan.atPoint) plan.atPoint(call);
    if (plan.kill) ::raise(SIGKILL);
    return plan.error;
}
// Sets the plan in force (this process's seam follows it until cleared).
inline void followSeamPlan(SeamPlan plan) {
    seamPlan() = std::move(plan);
    platform::setSystemCallFaultForTests(&seamOfPlan);
}
inline void clearSeamPlan() {
    platform::setSystemCallFaultForTests(nullptr);
    seamPlan() = SeamPlan{};
}

// The errors a call of the door meets on a user's machine: a device error
// for every call; a full disk or quota, a read-only or foreign file
// system, a refused owner, and a file system without the call (renames
// with flags, links, locks, reservations), where the call can meet them.
inline std::vector<int> errorsOfCall(const std::string& call) {
    std::vector<int> errors{EIO};
    const auto add = [&](std::initializer_list<int> more) { errors.insert(errors.end(), more); };
    if (call == "openat" || call == "mkdirat") add({ENOSPC, EDQUOT, EROFS});
    if (call == "fsync" || call == "syncfs") add({ENOSPC});
    if (call == "renameat2" || call == "linkat") add({EXDEV, EINVAL, ENOSYS, EPERM});
    if (call == "renameat") add({EXDEV});
    if (call == "unlinkat") add({EROFS});
    if (call == "fcntl") add({ENOLCK, EINVAL});
    if (call == "fchown" || call == "fchmod") add({EPERM});
    if (call == "fsetxattr" || call == "fremovexattr") add({ENOSPC, ENOTSUP});
    if (call == "fallocate") add({ENOSPC, EDQUOT, EOPNOTSUPP});
    if (call == "pwrite64") add({ENOSPC, EDQUOT});
    if (call == "ftruncate") add({EPERM});
    return errors;
}

// The errors of a call that lead the door down a path of its own: a
// device error for every call (where any error leads), and those a file
// system without the call answers (the door then takes another way) or
// that it tells apart (a full disk before a copy in place). Enough for a
// writer, whose handling of the door's answer is the same for every other
// error; the door's own sweep takes every error of errorsOfCall.
inline std::vector<int> distinctErrorsOfCall(const std::string& call) {
    std::vector<int> errors{EIO};
    if (call == "renameat2" || call == "linkat") errors.insert(errors.end(), {EINVAL, EXDEV});
    if (call == "fcntl") errors.push_back(ENOLCK);
    if (call == "fallocate") errors.insert(errors.end(), {ENOSPC, EOPNOTSUPP});
    return errors;
}

// Whether a call only looks (at a file, a folder, a lock, a watch), or
// lets go of what a kill lets go of too (a descriptor): the disk is the
// same after it as before. The door's names, and those strace gives the
// calls of a library.
inline bool changesNothingOnDisk(const std::string& call) {
    static const char* const looks[] = {"fstat", "fstatat", "newfstatat", "statx", "read", "pread64", "lseek",
                                        "getdents64", "flistxattr", "fgetxattr", "inotify_init1",
                                        "inotify_add_watch", "fcntl", "close"};
    for (const char* look : looks)
        if (call == look) return true;
    return false;
}

// The names of the door's calls `save` makes, in order, made in a forked
// child so that nothing of this process changes.
inline std::vector<std::string> seamCallsOf(const std::function<bool()>& save, const std::function<void()>& setUp = [] {},
                                            SeamPlan plan = {}) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        ::alarm(kHangSeconds);
        setUp();
        const bool led = plan.leadPoint >= 0;
        plan.names = pipeEnds[1];
        followSeamPlan(std::move(plan));
        const bool saved = save();
        // A save led down a failing path fails.
        ::_exit(saved != led ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(buffer, std::size_t(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<std::string> names;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        names.push_back(text.substr(at, end - at));
    return names;
}

// How a save with a fault at one point ended.
struct FaultedSave {
    bool killed = false;    // the child was killed at the point
    bool reported = false;  // the save reported success
    bool retried = false;   // it reported failure, and the same save tried again with the fault gone succeeded
    bool next = false;      // a save made after those, with no fault, succeeded
    bool ended = false;     // the child ended as planned (not by its time limit, nor otherwise)
    std::string after;      // what the name held once the save had ended (`holds`), before any retry
};

// Runs `save` in a forked child under `plan`, after `setUp` (with no
// seam: what comes before the save, such as opening a model); tells what
// the name holds then (`holds`, in the child); a save that reported
// failure is tried again in the same child with the seam cleared
// (`retry`); then the save is set up and made once more, as a next save of
// the same program.
inline FaultedSave runFaulted(const std::function<bool()>& save, const std::function<bool()>& retry,
                              const std::function<std::string()>& holds, SeamPlan plan,
                              const std::function<void()>& setUp = [] {}) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
    const bool kill = plan.kill;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        ::alarm(kHangSeconds);
        setUp();
        followSeamPlan(std::move(plan));
        const bool saved = save();
        clearSeamPlan();
        const std::string after = holds();
        [[maybe_unused]] const ssize_t put = ::write(pipeEnds[1], after.data(), after.size());
        const bool retried = !saved && retry();
        // A retry that succeeded is that next save already.
        bool next = retried;
        if (saved || !retried) {
            setUp();
            next = save();
        }
        ::_exit(16 | (saved ? 1 : 0) | (retried ? 2 : 0) | (next ? 4 : 0));
    }
    ::close(pipeEnds[1]);
    FaultedSave end;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        end.after.append(buffer, std::size_t(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return end;
    if (WIFSIGNALED(status)) {
        end.killed = end.ended = WTERMSIG(status) == SIGKILL && kill;
        return end;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    end.ended = (code & ~7) == 16;
    end.reported = code & 1;
    end.retried = code & 2;
    end.next = code & 4;
    return end;
}

// The hidden names left in `folder` (a save's new files, or anything a
// crash left under a name of the door's).
inline std::vector<std::string> hiddenNamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> hidden;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) hidden.push_back(name);
    }
    return hidden;
}

// A scratch folder for a sweep, removed when it goes: in memory (/dev/shm)
// where there is one, so that the thousands of syncs of a sweep cost
// nothing (the faults are the seam's, not the device's).
class SweepFolder {
public:
    SweepFolder() {
        std::error_code ec;
        const std::filesystem::path shm = "/dev/shm";
        const std::filesystem::path base =
            std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK | X_OK) == 0 ? shm
                                                                                            : std::filesystem::temp_directory_path();
        std::string pattern = (base / "korvel-sweep-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~SweepFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    SweepFolder(const SweepFolder&) = delete;
    SweepFolder& operator=(const SweepFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// What `holds` answers for the new file, whole under the name, after a
// save that failed saying so (the old file could not be put back).
inline const std::string kNewAsTheFailureSaid = "new, as the failure said";

// A save to sweep, and how to judge what it leaves.
struct SaveSweep {
    std::string label;
    // Puts the state before the save on disk (the old file, or none), in
    // this process.
    std::function<void()> prepare;
    // What comes before the save in its process, unswept (opening a model).
    std::function<void()> setUp = [] {};
    // The save, run in a child: true when it reported success.
    std::function<bool()> save;
    // The same save tried again in the same child once the fault is gone
    // (closing a model again); the save itself when not given.
    std::function<bool()> retry;
    // What the name holds: "old" (the file before the save, whole), "new"
    // (the saved file, whole), kNewAsTheFailureSaid, or a description of
    // anything else.
    std::function<std::string()> holds;
    // The folder that must hold no hidden file after a save that succeeded.
    std::filesystem::path folder;
    // The errors swept at a call, besides a kill.
    std::function<std::vector<int>(const std::string& call)> errorsOf = errorsOfCall;
    // A failure or a kill at this call may leave the file part old, part new (a copy
    // in place that the device failed in the middle of, declared in
    // docs/limitations.md); its text then says so and the retry succeeds.
    std::function<bool(const std::string& call)> mayLeavePart;
    // Where given, the call (an index into the calls of the save made
    // without it) failed with `leadError` in every run, and the calls
    // after it swept: the path the save takes once that call failed.
    std::function<long(const std::vector<std::string>& calls)> leadAt;
    int leadError = EIO;
};

// Sweeps the save: a kill, then each error of the call, at every point of
// the fault-free run (or of the run led down its path, after the call that
// leads it). Returns the number of points, 0 when the calls could not be
// counted.
inline std::size_t sweepSave(const SaveSweep& sweep) {
    sweep.prepare();
    std::vector<std::string> calls = seamCallsOf(sweep.save, sweep.setUp);
    EXPECT_FALSE(calls.empty()) << sweep.label << ": the fault-free save failed or made no call";
    SeamPlan lead;
    std::size_t from = 0;
    if (sweep.leadAt && !calls.empty()) {
        lead.leadPoint = sweep.leadAt(calls);
        lead.leadError = sweep.leadError;
        sweep.prepare();
        calls = seamCallsOf(sweep.save, sweep.setUp, lead);
        EXPECT_FALSE(calls.empty()) << sweep.label << ": the save led down its path did not fail";
        from = std::size_t(lead.leadPoint) + 1;
    }
    const auto retry = sweep.retry ? sweep.retry : sweep.save;
    for (std::size_t point = from; point < calls.size(); ++point) {
        // A kill right after a call that changes nothing on disk finds the
        // disk as a kill at that call does: swept once.
        std::vector<int> faults;
        if (point == 0 || !changesNothingOnDisk(calls[point - 1])) faults.push_back(0);  // 0: a kill
        for (const int error : sweep.errorsOf(calls[point])) faults.push_back(error);
        for (const int fault : faults) {
            const std::string where = sweep.label + ": " + (fault ? std::strerror(fault) : std::string("a kill")) +
                                      " at call " + std::to_string(point) + " (" + calls[point] + ")";
            sweep.prepare();
            SeamPlan plan = lead;
            plan.point = long(point);
            plan.kill = fault == 0;
            plan.error = fault;
            const FaultedSave end = runFaulted(sweep.save, retry, sweep.holds, plan, sweep.setUp);
            if (!end.ended) {
                ADD_FAILURE() << where << ": the child did not end as planned";
                continue;
            }
            const bool partAllowed = sweep.mayLeavePart && sweep.mayLeavePart(calls[point]);
            if (end.killed) {
                const std::string after = sweep.holds();
                EXPECT_TRUE(after == "old" || after == "new" || partAllowed) << where << ": the name holds " << after;
            } else if (end.reported) {
                EXPECT_EQ(end.after, "new") << where << ": success reported";
            } else {
                EXPECT_TRUE(end.after == "old" || end.after == kNewAsTheFailureSaid || partAllowed)
                    << where << ": failure reported, the name holds " << end.after;
                EXPECT_TRUE(end.retried) << where << ": the same save failed again once the fault was gone";
            }
            // The next save succeeds whatever the fault left (after a kill,
            // a fresh process's), and leaves nothing hidden beside.
            const bool next = end.killed ? runFaulted(sweep.save, retry, sweep.holds, SeamPlan{}, sweep.setUp).reported : end.next;
            EXPECT_TRUE(next) << where << ": the next save failed";
            EXPECT_EQ(sweep.holds(), "new") << where << ": after the next save";
            EXPECT_EQ(hiddenNamesIn(sweep.folder), std::vector<std::string>{}) << where << ": hidden files left";
        }
    }
    return calls.size() - from;
}

}  // namespace korvel::test
