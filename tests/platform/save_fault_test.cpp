// The write door under faults: a kill or a failing system call at each call
// of a save, a second program acting between the door's last look and its
// act, a folder sync that fails and a retry, and what crashes leave beside.
#include <gtest/gtest.h>

#include "platform/failure_cause.h"
#include "platform/file.h"
#include "save_fault_sweep.h"
#include "test_support.h"
#include "writer_cases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace korvel::platform;
namespace fs = std::filesystem;

namespace {

const std::string kOld = "the old contents, longer than the new";
const std::string kNew = "the new contents";

std::string holdsOf(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return "nothing";
    const std::string now = korvel::test::readFile(file);
    return now == kOld ? "old" : now == kNew ? "new" : "other: \"" + now + "\"";
}

struct stat statusOfName(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st;
}

FileIdentity identityAt(const fs::path& file) { return identityOf(statusOfName(file)); }

// Why the last save of this process failed.
std::string lastFailure;

// Saves the new contents; a save of a reading (`read`) keeps, after a
// failure, the file as the door left it for its next try, as a model does.
bool saveNew(const fs::path& file, FileIdentity* read = nullptr, std::string* why = nullptr) {
    ReplacementFile out(file.string());
    if (read) out.requireUnchangedSince(*read);
    lastFailure.clear();
    if (out.descriptor() < 0 || ::write(out.descriptor(), kNew.data(), kNew.size()) != ssize_t(kNew.size())) return false;
    if (out.commit(&lastFailure)) return true;
    if (why) *why = lastFailure;
    if (read && out.keptIdentity().known()) *read = out.keptIdentity();
    return false;
}

// Runs `command` in a shell, a second program that takes no lock.
void secondProgram(const std::string& command) {
    const auto run = korvel::test::runProcess({"/bin/sh", "-c", command});
    ASSERT_EQ(run.exitCode, 0) << command << ": " << run.err;
}

std::string quoted(const fs::path& file) { return "'" + file.string() + "'"; }

// A file system that renames with RENAME_NOREPLACE and gives second names
// but cannot exchange two names (EINVAL), as some network and FUSE file
// systems answer.
int renameWithoutExchange(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    if (flags & RENAME_EXCHANGE) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(fromFolder, from, toFolder, to, flags);
}

std::vector<int> everyErrorOfCall(const std::string& call) {
    std::vector<int> errors = korvel::test::errorsOfCall(call);
    if (call == "fsync") errors.insert(errors.end(), {EDQUOT, EINTR});
    if (call == "fcntl") errors.push_back(EINTR);
    if (call == "renameat2" || call == "renameat" || call == "linkat") errors.insert(errors.end(), {ENOSPC, EDQUOT});
    return errors;
}

// The index of the last call named `call` that `save` makes before its
// first call named `before` (the call itself with no `before`).
long callOf(const std::function<bool()>& save, const std::string& call, const std::string& before = {}) {
    const auto calls = korvel::test::seamCallsOf(save);
    const auto end = std::find(calls.begin(), calls.end(), before.empty() ? call : before);
    if (end == calls.end()) return -1;
    if (before.empty()) return long(end - calls.begin());
    const auto at = std::find(std::make_reverse_iterator(end), calls.rend(), call);
    return at == calls.rend() ? -1 : long(calls.rend() - at) - 1;
}

}  // namespace

// Every save the door makes, swept: a kill and each error its calls can
// meet, at each call in turn. The name then holds the old file or the new
// one, whole; success was reported only for the new one; a failure left
// the old one; the same save succeeds once the fault is gone; and nothing
// hidden stays beside, whatever a crash left there.
TEST(SaveFaults, EachSaveOfTheDoorSurvivesAFaultAtEachCall) {
    const korvel::test::SweepFolder dir;
    const fs::path file = dir / "f.bin", second = dir / "second.bin";
    FileIdentity read;
    struct Case {
        const char* label;
        std::function<void()> prepare;
        std::function<bool()> save;
        std::function<std::string()> holds;
        std::function<bool(const std::string&)> mayLeavePart = {};
        std::function<bool()> retry = {};
        bool noExchange = false;  // on a file system that cannot exchange names
        bool folderSyncFails = false;  // the folder sync after the exchange fails first
    };
    const auto writeOld = [&] {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        korvel::test::writeFile(file, kOld);
    };
    const auto holds = [&] { return holdsOf(file); };
    // The new file under the name, which the failure says where the old
    // one could not go back.
    const auto holdsAsTold = [&] {
        const std::string now = holdsOf(file);
        return now == "new" && lastFailure.find("holds the new contents") != std::string::npos ? korvel::test::kNewAsTheFailureSaid
                                                                                              : now;
    };
    const auto saveAsRead = [&] {
        read = identityAt(file);
        return saveNew(file, &read);
    };
    const auto saveAgainAsRead = [&] { return saveNew(file, &read); };
    const Case cases[] = {
        {"a new file", [&] { fs::remove_all(dir.path()); fs::create_directories(dir.path()); },
         [&] { return saveNew(file); },
         [&] {
             const std::string now = holdsOf(file);
             return now == "nothing" ? "old" : now;
         }},
        {"a file replaced by rename", writeOld, [&] { return saveNew(file); }, holds},
        // The reading is made where the save begins, so that the next save
        // after a kill reads what the kill left; a retry is the same
        // reading's.
        {"a file saved as read", writeOld, saveAsRead, holds, {}, saveAgainAsRead},
        // A file of two names is rewritten in place: a device error in the
        // middle of the copy leaves it part old, part new, as any write in
        // place (docs/limitations.md).
        {"a file of two names, in place",
         [&] {
             writeOld();
             fs::create_hard_link(file, second);
         },
         [&] { return saveNew(file); },
         [&]() -> std::string {
             const std::string now = holdsOf(file), other = holdsOf(second);
             return now == other ? now : "split: " + now + " and " + other;
         },
         [](const std::string& call) { return call == "pwrite64" || call == "ftruncate" || call == "fsync"; }},
        // Once the plain rename has replaced the old file, nothing can put
        // it back: a failure after it must say that the new contents stand.
        // A retry of the same reading then finds them there.
        {"a file saved as read by a plain rename, without exchange", writeOld, saveAsRead, holdsAsTold, {}, saveAgainAsRead,
         true},
        // The put-back swept: each call after a folder sync that failed.
        {"a file saved as read whose folder sync fails", writeOld, saveAsRead, holdsAsTold, {}, saveAgainAsRead, false, true},
    };
    for (const Case& c : cases) {
        korvel::test::SaveSweep sweep;
        sweep.label = c.label;
        sweep.prepare = c.prepare;
        sweep.save = c.save;
        sweep.holds = c.holds;
        sweep.folder = dir.path();
        sweep.mayLeavePart = c.mayLeavePart;
        sweep.retry = c.retry;
        // Every error a call can meet for the richest save and the
        // put-back (and, beyond what the writers' sweeps take, a sync or a
        // rename out of quota, a sync or a lock's wait interrupted); the
        // others take those that lead the door down a path of its own.
        const bool richest = c.label == std::string("a file saved as read") || c.folderSyncFails;
        sweep.errorsOf = richest ? everyErrorOfCall : korvel::test::distinctErrorsOfCall;
        if (c.folderSyncFails) {
            sweep.leadAt = [](const std::vector<std::string>& calls) {
                const auto exchange = std::find(calls.begin(), calls.end(), "renameat2");
                return long(std::find(exchange, calls.end(), "fsync") - calls.begin());
            };
        }
        if (c.noExchange) setNewNameFunctionsForTests(&renameWithoutExchange, nullptr);
        const std::size_t points = korvel::test::sweepSave(sweep);
        setNewNameFunctionsForTests(nullptr, nullptr);
        EXPECT_GT(points, 0u) << c.label;
        std::printf("%s: %zu points\n", c.label, points);
    }
}

// A removal swept the same way: the name holds the file or nothing, never
// the file only under a hidden name, and the next removal removes it.
TEST(SaveFaults, ARemovalSurvivesAFaultAtEachCall) {
    const korvel::test::SweepFolder dir;
    const fs::path file = dir / "f.bin";
    korvel::test::SaveSweep sweep;
    sweep.label = "a removal";
    sweep.prepare = [&] {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        korvel::test::writeFile(file, kOld);
    };
    sweep.save = [&] {
        const auto any = [](const struct stat&) { return true; };
        const Removal removal = removeNameIf(file.string(), any, nullptr);
        return removal == Removal::removed || removal == Removal::missing;
    };
    sweep.holds = [&] {
        const std::string now = holdsOf(file);
        return now == "nothing" ? "new" : now;
    };
    sweep.folder = dir.path();
    const std::size_t points = korvel::test::sweepSave(sweep);
    EXPECT_GT(points, 0u);
    std::printf("a removal: %zu points\n", points);
}

// A second program that takes no lock (a shell) acts on the file at the
// moment between the save's check under its lock and its act: by rename,
// just before the exchange (the file's later look comes after it); on a
// file system that cannot exchange names, just before the exchange the
// save tries, which fails, after the save's look and before the plain
// rename it makes instead; in place, just before the last look, one call
// before the first write (a write within that one call, or the plain
// rename's, is what docs/limitations.md declares left).
// Whatever it did is kept whole and the save is refused as a change by
// another, for a plain rewrite, a rewrite that puts the old modification
// time back, an append, and a second name given to the file (which a save
// must not split from it); nothing is left beside.
TEST(SaveFaults, ASecondProgramBetweenTheLastLookAndTheActKeepsWhatItDid) {
    korvel::test::TempDir dir;
    const fs::path file = dir / "f.bin", second = dir / "second.bin", linked = dir / "linked.bin",
                   stamp = dir / "stamp";
    struct Action {
        const char* label;
        std::string command;
        std::string left;  // what the file holds after
    };
    const Action actions[] = {
        {"a plain rewrite", "printf theirs > " + quoted(file), "theirs"},
        {"a rewrite of the same size with the old time put back",
         "printf 'THE OLD CONTENTS, LONGER THAN THE NEW' > " + quoted(file) + " && touch -m -r " + quoted(stamp) + " " +
             quoted(file),
         "THE OLD CONTENTS, LONGER THAN THE NEW"},
        {"an append", "printf ' and theirs' >> " + quoted(file), kOld + " and theirs"},
        {"a second name", "ln " + quoted(file) + " " + quoted(linked), kOld},
    };
    enum class Route { byRename, inPlace, plainRename };
    for (const Route route : {Route::byRename, Route::inPlace, Route::plainRename}) {
        const bool inPlace = route == Route::inPlace;
        if (route == Route::plainRename) setNewNameFunctionsForTests(&renameWithoutExchange, nullptr);
        for (const Action& action : actions) {
            SCOPED_TRACE(std::string(inPlace                          ? "in place, "
                                     : route == Route::plainRename ? "by a plain rename without exchange, "
                                                                   : "by rename, ") +
                         action.label);
            // The old file, and a stamp with its modification time.
            const auto prepare = [&] {
                fs::remove_all(dir.path());
                fs::create_directories(dir.path());
                korvel::test::writeFile(file, kOld);
                korvel::test::writeFile(stamp, "");
                struct stat now {};
                ASSERT_EQ(::stat(file.c_str(), &now), 0);
                const struct timespec times[2] = {now.st_atim, now.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, stamp.c_str(), times, 0), 0);
                if (inPlace) fs::create_hard_link(file, second);
            };
            prepare();
            const auto save = [&] { return saveNew(file); };
            const long act = inPlace ? callOf(save, "fstatat", "pwrite64") : callOf(save, "renameat2");
            ASSERT_GE(act, 0);
            prepare();
            korvel::test::SeamPlan plan;
            plan.point = act;
            plan.atPoint = [&](const char*) { secondProgram(action.command); };
            korvel::test::followSeamPlan(std::move(plan));
            std::string why;
            const bool saved = saveNew(file, nullptr, &why);
            korvel::test::clearSeamPlan();
            EXPECT_FALSE(saved);
            EXPECT_NE(why.find("changed by someone else"), std::string::npos) << why;
            EXPECT_EQ(korvel::test::readFile(file), action.left);
            if (fs::exists(linked)) {
                EXPECT_TRUE(fs::equivalent(file, linked)) << "the second name split from the file";
            }
            if (inPlace) {
                EXPECT_TRUE(fs::equivalent(file, second));
            }
            EXPECT_EQ(korvel::test::hiddenNamesIn(dir.path()), std::vector<std::string>{});
        }
        setNewNameFunctionsForTests(nullptr, nullptr);
    }
}

namespace {

// Fails the sync of folders, as a device that cannot write one does.
int failFolderSyncs(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

}  // namespace

// Where the file system cannot exchange names, a folder sync that fails
// after the plain rename finds the old file gone with its name: the
// failure says that the new contents stand under it, and the same
// reading's next try, once the sync works, finds them there and saves.
TEST(SaveFaults, AFailedFolderSyncAfterAPlainRenameSaysTheNewContentsStand) {
    korvel::test::TempDir dir;
    const fs::path file = dir / "f.bin";
    korvel::test::writeFile(file, kOld);
    FileIdentity read = identityAt(file);
    std::string why;
    setNewNameFunctionsForTests(&renameWithoutExchange, nullptr);
    setSyncFunctionForTests(&failFolderSyncs);
    const bool saved = saveNew(file, &read, &why);
    setSyncFunctionForTests(nullptr);
    EXPECT_FALSE(saved);
    EXPECT_NE(why.find("holds the new contents"), std::string::npos) << why;
    EXPECT_EQ(holdsOf(file), "new");
    EXPECT_EQ(korvel::test::hiddenNamesIn(dir.path()), std::vector<std::string>{});
    EXPECT_TRUE(isUnchanged(read, statusOfName(file))) << "the next try requires the new file";
    EXPECT_TRUE(saveNew(file, &read, &why)) << why;
    setNewNameFunctionsForTests(nullptr, nullptr);
    EXPECT_EQ(holdsOf(file), "new");
}

// A folder sync that fails after the exchange, and then the exchange that
// would put the old file back: the new contents stand under the name,
// which the failure says, naming where the old file is; the same
// reading's next try finds the new file there and saves.
TEST(SaveFaults, AFolderSyncAndAPutBackThatFailSayTheNewContentsStand) {
    korvel::test::TempDir dir;
    const fs::path file = dir / "f.bin";
    korvel::test::writeFile(file, kOld);
    FileIdentity read = identityAt(file);
    static int renames;
    renames = 0;
    setSyncFunctionForTests(&failFolderSyncs);
    setSystemCallFaultForTests([](const char* call) { return std::strcmp(call, "renameat2") == 0 && ++renames == 2 ? EIO : 0; });
    std::string why;
    const bool saved = saveNew(file, &read, &why);
    setSystemCallFaultForTests(nullptr);
    setSyncFunctionForTests(nullptr);
    EXPECT_FALSE(saved);
    EXPECT_EQ(renames, 2) << "the exchange and the put-back";
    EXPECT_NE(why.find("holds the new contents"), std::string::npos) << why;
    EXPECT_EQ(holdsOf(file), "new");
    const auto hidden = korvel::test::hiddenNamesIn(dir.path());
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_NE(why.find(hidden[0]), std::string::npos) << why;
    EXPECT_EQ(korvel::test::readFile(dir / hidden[0]), kOld);
    EXPECT_TRUE(saveNew(file, &read, &why)) << why;
    EXPECT_EQ(holdsOf(file), "new");
    EXPECT_EQ(korvel::test::hiddenNamesIn(dir.path()), std::vector<std::string>{}) << "the old file goes with the next save";
}

// A folder sync that fails once the new file has the name: the old file
// gets the name back whole, the save is refused, and the same reading's
// next try, once the sync works, is saved (the file put back is what it
// then requires); a new file's name is taken back the same way.
TEST(SaveFaults, AFailedFolderSyncPutsTheOldFileBackAndARetrySaves) {
    korvel::test::TempDir dir;
    const fs::path file = dir / "f.bin";
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "a file replaced" : "a new file");
        fs::remove(file);
        if (existing) korvel::test::writeFile(file, kOld);
        FileIdentity read = existing ? identityAt(file) : FileIdentity{};
        std::string why;
        setSyncFunctionForTests(&failFolderSyncs);
        const bool saved = saveNew(file, existing ? &read : nullptr, &why);
        setSyncFunctionForTests(nullptr);
        EXPECT_FALSE(saved);
        EXPECT_NE(why.find("cannot sync the folder"), std::string::npos) << why;
        EXPECT_EQ(holdsOf(file), existing ? "old" : "nothing");
        EXPECT_EQ(korvel::test::hiddenNamesIn(dir.path()), std::vector<std::string>{});
        EXPECT_TRUE(saveNew(file, existing ? &read : nullptr, &why)) << why;
        EXPECT_EQ(holdsOf(file), "new");
    }
}

// What crashes left beside a file under the door's hidden names is found by
// the next save of it: a new file never committed and an old one taken out
// are removed, a file a removal had taken aside gets its name back; what
// a live save holds, another name's, or a name that is not quite the
// door's own is left as it is.
TEST(SaveFaults, TheNextSaveFindsWhatCrashesLeftAndNothingElse) {
    korvel::test::TempDir dir;
    const fs::path file = dir / "f.bin";
    // Kills `save` at its first call named `call` after its first named
    // `after`. The calls are counted on a copy of the folder as it is, as
    // counting makes the save.
    const fs::path copy = dir.path().parent_path() / (dir.path().filename().string() + ".copy");
    const auto crashedAt = [&](const std::function<bool()>& save, const std::string& call, const std::string& after) {
        fs::remove_all(copy);
        fs::copy(dir.path(), copy, fs::copy_options::recursive);
        const auto calls = korvel::test::seamCallsOf(save);
        fs::remove_all(dir.path());
        fs::rename(copy, dir.path());
        const auto from = std::find(calls.begin(), calls.end(), after);
        const auto at = std::find(from, calls.end(), call);
        ASSERT_NE(at, calls.end()) << call << " after " << after;
        korvel::test::SeamPlan plan;
        plan.point = long(at - calls.begin());
        plan.kill = true;
        const auto end = korvel::test::runFaulted(save, save, [] { return std::string(); }, plan);
        ASSERT_TRUE(end.killed);
    };
    // A save killed before its exchange, and one killed just after it.
    korvel::test::writeFile(file, kOld);
    crashedAt([&] { return saveNew(file); }, "renameat2", "renameat2");
    crashedAt([&] { return saveNew(file); }, "fstatat", "renameat2");
    EXPECT_EQ(korvel::test::hiddenNamesIn(dir.path()).size(), 2u);
    // Look-alikes that are not leftovers of this name's saves.
    const std::set<std::string> kept{".f.bin.notours", ".f.bin.abcdefgh.x", ".g.bin.abcdefgh", "f.bin.abcdefgh"};
    for (const std::string& name : kept) korvel::test::writeFile(dir / name, "someone's");
    // A save in progress in another process holds its new file.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const auto before = korvel::test::hiddenNamesIn(dir.path());
    const pid_t live = ::fork();
    if (live == 0) {
        ReplacementFile out(file.string());
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        n = ::read(release[0], &byte, 1);
        ::_exit(out.descriptor() >= 0 ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.erase("f.bin.abcdefgh");
    for (const auto& name : korvel::test::hiddenNamesIn(dir.path()))
        if (std::find(before.begin(), before.end(), name) == before.end()) expected.insert(name);  // the live save's
    EXPECT_TRUE(saveNew(file));
    const auto left = korvel::test::hiddenNamesIn(dir.path());
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected);
    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    int status = 0;
    ::waitpid(live, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(korvel::test::readFile(file), kNew);

    // A removal killed with the file taken aside: the name is free, and the
    // next save of it (one that makes the file only where there is none)
    // first gives the file its name back, then finds it taken.
    korvel::test::writeFile(file, kOld);
    const auto removal = [&] {
        return removeNameIf(file.string(), [](const struct stat&) { return true; }, nullptr) == Removal::removed;
    };
    crashedAt(removal, "fstatat", "renameat2");
    EXPECT_FALSE(fs::exists(file));
    ReplacementFile fresh(file.string(), ReplacementFile::Mode::createOnly);
    EXPECT_TRUE(fresh.nameTaken());
    EXPECT_EQ(korvel::test::readFile(file), kOld);
    expected.clear();
    expected.insert(kept.begin(), kept.end());
    expected.erase("f.bin.abcdefgh");
    const auto afterRemoval = korvel::test::hiddenNamesIn(dir.path());
    EXPECT_EQ(std::set<std::string>(afterRemoval.begin(), afterRemoval.end()), expected);
}

// The causes a user can remedy, as a writer names them after its own text:
// read back from the door's own refusal of a save whose call failed with
// each error (so a change in the door's wording that hid the cause from
// the writers shows here), and nothing added for any other error.
TEST(FailureCause, TheDoorsRefusalsGiveTheirCauseToTheWritersText) {
    korvel::test::TempDir dir;
    const struct {
        int error;
        const char* call;  // the door's call failed with it
        const char* text;  // what a writer's "Could not write." becomes
    } cases[] = {
        {ENOSPC, "openat", "Could not write. The disk is full."},
        {EDQUOT, "openat", "Could not write. The disk quota is used up."},
        {EROFS, "openat", "Could not write. The file system is read-only."},
        {EWOULDBLOCK, "fcntl", "Could not write. The file is locked by another program."},
        {EIO, "openat", "Could not write."},
        {EACCES, "openat", "Could not write."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        korvel::test::writeFile(dir / "old.dat", "old");
        static const char* failedCall;
        static int failedWith;
        failedCall = c.call;
        failedWith = c.error;
        setSystemCallFaultForTests([](const char* call) { return std::strcmp(call, failedCall) == 0 ? failedWith : 0; });
        std::string why;
        {
            ReplacementFile out((dir / "old.dat").string());
            if (out.descriptor() >= 0) {
                [[maybe_unused]] const ssize_t put = ::write(out.descriptor(), "new", 3);
                EXPECT_FALSE(out.commit(&why));
            } else {
                why = out.failure();
            }
        }
        setSystemCallFaultForTests(nullptr);
        const bool remedied = c.error != EIO && c.error != EACCES;
        EXPECT_EQ(failureCauseIn(why), remedied ? c.error : 0) << why;
        EXPECT_EQ(withFailureCause("Could not write.", failureCauseIn(why)), c.text);
        EXPECT_EQ(korvel::test::readFile(dir / "old.dat"), "old");
    }
}

namespace {

// A second program (a shell, which takes no lock), run to its end as
// `user` (none: as this process's own), while the save waits at a call.
bool otherProgram(const std::string& command, std::optional<unsigned> user) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (user && !korvel::test::becomeUser(*user)) ::_exit(125);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(126);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a second program does to the file, and what that leaves of
// contents it finds there (nothing: the name is gone).
struct OtherAct {
    const char* label;
    std::string command;
    std::function<std::optional<std::string>(const std::string&)> applied;
};

std::vector<OtherAct> otherActs(const fs::path& file) {
    const fs::path theirs = file.parent_path() / "theirs.tmp";
    return {
        {"a write in place", "printf THEIRS 1<> " + quoted(file),
         [](const std::string& was) -> std::optional<std::string> { return "THEIRS" + was.substr(std::min<std::size_t>(6, was.size())); }},
        {"an append", "printf ' and theirs' >> " + quoted(file),
         [](const std::string& was) -> std::optional<std::string> { return was + " and theirs"; }},
        {"a truncation", "truncate -s 9 " + quoted(file),
         [](const std::string& was) -> std::optional<std::string> { return was.substr(0, 9); }},
        {"a file renamed over it", "printf theirs > " + quoted(theirs) + " && mv -f " + quoted(theirs) + " " + quoted(file),
         [](const std::string&) -> std::optional<std::string> { return "theirs"; }},
        {"a removal", "rm -f " + quoted(file), [](const std::string&) -> std::optional<std::string> { return std::nullopt; }},
    };
}

}  // namespace

// A second program, as another user where the tests can act as one, acts
// on the file at each call of a save in turn, while the save waits there:
// it writes in place, appends, truncates, renames another file over the
// name or removes it, and the save then goes on. Either the save succeeded
// and what the other did is in the file (done to the new contents, after
// the save took the name), or the save was refused and what the other did
// to the old contents stands whole, with nothing of the save's left
// beside: never a success that dropped the other's act, never a mix. A
// save of a reading is judged so at every call; a save that read nothing
// from its first look at the file on. Each route is swept: by rename, by a
// plain rename where the file system cannot exchange names, in place for a
// file of two names and for another user's file. What is left (a write in
// the one call before the act, or while the copy in place runs) is
// accepted only there, as docs/limitations.md declares.
TEST(SaveFaults, AnotherProgramsActAtEachCallOfASaveIsKeptOrTheSaveRefused) {
    const korvel::test::SweepFolder dir;
    const fs::path file = dir / "f.bin", second = dir / "second.bin";
    const auto nobody = ::geteuid() == 0 ? korvel::test::nobodyUser() : std::nullopt;
    struct Route {
        const char* label;
        bool read;             // a save of a reading
        bool twoNames = false;
        bool savedAsNobody = false;  // the save by another user than the file's owner, so in place
        bool noExchange = false;
    };
    std::vector<Route> routes = {
        {"by rename, a save of a reading", true},
        {"by rename, a save that read nothing", false},
        {"a plain rename without exchange, a save of a reading", true, false, false, true},
        {"a plain rename without exchange, a save that read nothing", false, false, false, true},
        {"in place, a file of two names", true, true},
    };
    if (nobody) routes.push_back({"in place, another user's file", true, false, true});
    const char* full = std::getenv("KORVEL_FULL_SAVE_SWEEP");
    const bool fullSweep = full && *full && std::string(full) != "0";
    FileIdentity read;
    std::size_t runs = 0;
    for (const Route& route : routes) {
        // The other program acts as nobody on a file all may write, in a
        // folder all may write; where the save is nobody's, the other is
        // the file's owner.
        const std::optional<unsigned> otherUser = route.savedAsNobody ? std::nullopt : nobody;
        const auto prepare = [&] {
            fs::remove_all(dir.path());
            fs::create_directories(dir.path());
            ::chmod(dir.path().c_str(), 0777);
            korvel::test::writeFile(file, kOld);
            ::chmod(file.c_str(), 0666);
            if (route.twoNames) fs::create_hard_link(file, second);
        };
        const auto setUp = [&] {
            if (route.noExchange) setNewNameFunctionsForTests(&renameWithoutExchange, nullptr);
            if (route.savedAsNobody && ::geteuid() == 0 && !korvel::test::becomeUser(*nobody)) ::_exit(124);
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0) read = identityOf(st);
        };
        const auto save = [&] { return saveNew(file, route.read ? &read : nullptr); };
        // What the name holds, and any hidden name left beside, right after
        // the save (before the child's next save tidies).
        const auto holds = [&] {
            std::error_code ec;
            std::string now = fs::exists(fs::symlink_status(file, ec)) ? "=" + korvel::test::readFile(file) : "nothing";
            for (const auto& hidden : korvel::test::hiddenNamesIn(dir.path())) now += " hidden:" + hidden;
            return now;
        };
        prepare();
        const std::vector<std::string> calls = korvel::test::seamCallsOf(save, setUp);
        ASSERT_FALSE(calls.empty()) << route.label;
        // The save's first look at the file, after its watch is set; its
        // act (the exchange, the plain rename, the copy's first write); the
        // copy in place, from its first write to its sync.
        const auto firstOf = [&](const std::string& call, std::size_t from = 0) {
            return std::size_t(std::find(calls.begin() + long(std::min(from, calls.size())), calls.end(), call) - calls.begin());
        };
        const std::size_t look = firstOf("inotify_add_watch") + 1, copyFrom = firstOf("pwrite64"),
                          copyTo = firstOf("fsync", copyFrom), plainRename = firstOf("renameat");
        const std::size_t act = route.twoNames || route.savedAsNobody ? copyFrom
                                : route.noExchange                    ? plainRename
                                                                      : firstOf("renameat2", look);
        ASSERT_LT(act, calls.size()) << route.label;
        // The full sweep: every act at every call (a save that read nothing
        // from after its first look). In CI: the calls from the look to
        // just after the act, where the check and the act lie, each with
        // one act in turn.
        const std::vector<OtherAct> acts = otherActs(file);
        std::vector<std::pair<std::size_t, const OtherAct*>> runsOfRoute;
        if (fullSweep) {
            for (const OtherAct& other : acts)
                for (std::size_t point = route.read ? 0 : look + 1; point < calls.size(); ++point)
                    runsOfRoute.emplace_back(point, &other);
        } else {
            for (std::size_t point = route.read ? look : look + 1; point <= act + 1; ++point)
                runsOfRoute.emplace_back(point, &acts[(point + runs) % acts.size()]);
        }
        for (const auto& [point, other] : runsOfRoute) {
            const std::string where = std::string(route.label) + ", " + other->label + " at call " + std::to_string(point) +
                                      " (" + calls[point] + ")";
            prepare();
            korvel::test::SeamPlan plan;
            plan.point = long(point);
            plan.atPoint = [&, other = other](const char*) {
                if (!otherProgram(other->command, otherUser)) ::_exit(123);
            };
            const auto end = korvel::test::runFaulted(save, [] { return false; }, holds, plan, setUp);
            ++runs;
            ASSERT_TRUE(end.ended) << where << ": the child did not end as planned";
            const auto text = [](const std::optional<std::string>& contents) { return contents ? "=" + *contents : "nothing"; };
            const std::string ifSaved = text(other->applied(kNew)), ifRefused = text(other->applied(kOld));
            // Declared: a write by a program that takes no lock, in the one
            // call before the act or while the copy runs, is not seen.
            const bool declared = (point >= copyFrom && point <= copyTo) || point == plainRename;
            if (end.reported) {
                EXPECT_TRUE(end.after == ifSaved || (declared && end.after.find("hidden:") == std::string::npos))
                    << where << ": saved, and the name holds " << end.after;
            } else {
                EXPECT_EQ(end.after, ifRefused) << where << ": refused, and the name holds";
            }
        }
        setNewNameFunctionsForTests(nullptr, nullptr);
    }
    std::printf("%zu runs%s\n", runs, fullSweep ? " (the full sweep)" : "");
}
