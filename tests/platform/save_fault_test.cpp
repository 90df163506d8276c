// The write door under faults: a kill or a failing system call at each call
// of a save, a second program acting between the door's last look and its
// act, a folder sync that fails and a retry, and what crashes leave beside.
#include <gtest/gtest.h>

#include "platform/file.h"
#include "save_fault_sweep.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

FileIdentity identityAt(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return identityOf(st);
}

// Saves the new contents; a save of a reading (`read`) keeps, after a
// failure, the file as the door left it for its next try, as a model does.
bool saveNew(const fs::path& file, FileIdentity* read = nullptr, std::string* why = nullptr) {
    ReplacementFile out(file.string());
    if (read) out.requireUnchangedSince(*read);
    if (out.descriptor() < 0 || ::write(out.descriptor(), kNew.data(), kNew.size()) != ssize_t(kNew.size())) return false;
    if (out.commit(why)) return true;
    if (read && out.keptIdentity().known()) *read = out.keptIdentity();
    return false;
}

// Runs `command` in a shell, a second program that takes no lock.
void secondProgram(const std::string& command) {
    const auto run = korvel::test::runProcess({"/bin/sh", "-c", command});
    ASSERT_EQ(run.exitCode, 0) << command << ": " << run.err;
}

std::string quoted(const fs::path& file) { return "'" + file.string() + "'"; }

// The index of the first call named `call` that `save` makes.
long firstCall(const std::function<bool()>& save, const std::string& call) {
    const auto calls = korvel::test::seamCallsOf(save);
    const auto at = std::find(calls.begin(), calls.end(), call);
    return at == calls.end() ? -1 : long(at - calls.begin());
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
    };
    const auto writeOld = [&] {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        korvel::test::writeFile(file, kOld);
    };
    const auto holds = [&] { return holdsOf(file); };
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
        {"a file saved as read", writeOld,
         [&] {
             read = identityAt(file);
             return saveNew(file, &read);
         },
         holds, {}, [&] { return saveNew(file, &read); }},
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
        const std::size_t points = korvel::test::sweepSave(sweep);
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
