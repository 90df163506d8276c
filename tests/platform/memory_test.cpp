// The memory a bound measures against: the machine's, or less where the
// process's address-space or data limit, or its control group's memory
// limit, leaves less, and the name of what sets it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/memory.h"
#include "test_support.h"

using namespace korvel::platform;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20, GiB = std::size_t{1} << 30;
// These four texts are compared character by character with what room.name() returns, so a change
// of wording there has to be made here too.
constexpr const char* kMachine = "the machine's memory";
constexpr const char* kAddressSpace = "the address space left to the process";
constexpr const char* kData = "the data size left to the process";
constexpr const char* kGroup = "the memory left to the process's control group";

// Only the soft limit is set, and the hard one stays unlimited. The soft one is what the expected
// values are worked out from: limitOf(10 * GiB) with 4 GiB mapped leaves 6 GiB.
rlimit limitOf(std::size_t bytes) { return {rlim_t(bytes), RLIM_INFINITY}; }

// Control group folders under a scratch root standing for /sys/fs/cgroup:
// each entry a file below the root and its text.
MemorySources withGroups(const korvel::test::TempDir& root, const std::map<std::string, std::string>& files,
                         const std::string& membership) {
    for (const auto& [name, text] : files) {
        // Keys such as "user.slice/job.scope/memory.max" lie several folders deep, so the parents
        // are made before the file. Making a folder that an earlier entry already made is no
        // error.
        const std::filesystem::path file = root / name;
        std::filesystem::create_directories(file.parent_path());
        korvel::test::writeFile(file, text);
    }
    MemorySources s;
    // The machine has more than any finite limit the cases expect to win, so an answer of 64 GiB
    // under kMachine means that no group limit was applied. The v1 value 9223372036854771712 is
    // far above it and loses to the machine in the same way.
    s.machine = 64 * GiB;
    s.cgroupRoot = root.path().string();
    s.cgroupMembership = membership;
    return s;
}

// Text in the form of a group's memory.stat, with other counters before and after the two that
// matter. The v1 case joins a "total_" block of 1 + 1 GiB to a plain block of 7 GiB. The expected
// room is 8 - (5 - 2) = 5 GiB, so the "total_" numbers must be the ones read; the plain ones would
// cover the whole use and leave 8 GiB.
std::string stat(std::size_t inactiveFiles, std::size_t activeFiles, const std::string& prefix = "") {
    return "anon 4096\n" + prefix + "inactive_file " + std::to_string(inactiveFiles) + "\n" + prefix +
           "active_file " + std::to_string(activeFiles) + "\nunevictable 0\n";
}

}  // namespace

// The expected room is the least of the machine's memory, the address-space limit less what is
// mapped, and the data limit less the data held. In "the tighter of both" these are 16, 8 - 6 = 2
// and 5 - 2 = 3 GiB, so the address space decides. A use above its limit, 3 GiB of 2, must give 0
// and not wrap round to a huge unsigned number.
TEST(MemoryRoom, ResourceLimitsLeaveWhatTheProcessDoesNotHoldYet) {
    struct Case {
        const char* label;
        rlimit addressSpace, data;
        // The first two are what the process already holds, counted against the address-space and
        // data limits in turn; the last is the room expected.
        std::size_t mapped, dataBytes, bytes;
        const char* limit;
    } const cases[] = {
        {"no limits", {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, 3 * GiB, GiB, 16 * GiB, kMachine},
        {"address space", limitOf(10 * GiB), {RLIM_INFINITY, RLIM_INFINITY}, 4 * GiB, GiB, 6 * GiB, kAddressSpace},
        {"address space used up", limitOf(2 * GiB), {RLIM_INFINITY, RLIM_INFINITY}, 3 * GiB, GiB, 0, kAddressSpace},
        {"address space beyond the machine", limitOf(40 * GiB), {RLIM_INFINITY, RLIM_INFINITY}, GiB, GiB, 16 * GiB,
         kMachine},
        {"data", {RLIM_INFINITY, RLIM_INFINITY}, limitOf(3 * GiB), 20 * GiB, 2 * GiB, GiB, kData},
        {"the tighter of both", limitOf(8 * GiB), limitOf(5 * GiB), 6 * GiB, 2 * GiB, 2 * GiB, kAddressSpace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemorySources s;
        s.machine = 16 * GiB;
        s.addressSpace = c.addressSpace;
        s.data = c.data;
        s.mappedBytes = c.mapped;
        s.dataBytes = c.dataBytes;
        // A root that is not there keeps the control group the tests themselves run in out of the
        // answer.
        s.cgroupRoot = "/nonexistent";
        const MemoryRoom room = memoryRoomOf(s);
        EXPECT_EQ(room.bytes, c.bytes);
        EXPECT_STREQ(room.name(), c.limit);
    }
}

// Layouts of /sys/fs/cgroup as systemd, container runtimes and batch
// schedulers leave them, in a scratch folder.
TEST(MemoryRoom, ControlGroupLimitsLeaveWhatTheGroupDoesNotUse) {
    // The job lies two folders below the root, so a limit on user.slice binds it too. With 2 GiB
    // less 1.5 GiB used there and 4 GiB less 1 GiB in job.scope, the parent's 512 MiB is the
    // answer.
    const std::string v2 = "0::/user.slice/job.scope\n";
    struct Case {
        const char* label;
        std::map<std::string, std::string> files;
        // Lines in the form of /proc/self/cgroup: hierarchy number, controllers, path. Number 0
        // with no controllers is v2, whose path lies directly below the root; a v1 path lies below
        // the "memory" folder. The controllers are a comma-separated list, so "cpu,memory,pids"
        // counts and "cpu,pids" does not, even where the limit file exists.
        std::string membership;
        std::size_t bytes;
        const char* limit;
    } const cases[] = {
        {"v2, the group's limit less its use",
         {{"user.slice/job.scope/memory.max", std::to_string(4 * GiB) + "\n"},
          {"user.slice/job.scope/memory.current", std::to_string(GiB) + "\n"}},
         v2, 3 * GiB, kGroup},
        {"v2, file pages are not counted as used",
         {{"user.slice/job.scope/memory.max", std::to_string(4 * GiB) + "\n"},
          {"user.slice/job.scope/memory.current", std::to_string(4 * GiB - MiB) + "\n"},
          {"user.slice/job.scope/memory.stat", stat(2 * GiB, GiB)}},
         v2, 3 * GiB + MiB, kGroup},
        {"v2, a tighter limit of a group it lies in",
         {{"user.slice/memory.max", std::to_string(2 * GiB) + "\n"},
          {"user.slice/memory.current", std::to_string(GiB + 512 * MiB) + "\n"},
          {"user.slice/job.scope/memory.max", std::to_string(4 * GiB) + "\n"},
          {"user.slice/job.scope/memory.current", std::to_string(GiB) + "\n"}},
         v2, 512 * MiB, kGroup},
        {"v2, max everywhere", {{"user.slice/memory.max", "max\n"}, {"user.slice/job.scope/memory.max", "max\n"}}, v2,
         64 * GiB, kMachine},
        {"v2, no usage file: the whole limit", {{"user.slice/job.scope/memory.max", std::to_string(5 * GiB)}}, v2,
         5 * GiB, kGroup},
        {"v2, used beyond the limit", {{"user.slice/job.scope/memory.max", std::to_string(GiB)},
                                       {"user.slice/job.scope/memory.current", std::to_string(GiB + 4096)}},
         v2, 0, kGroup},
        {"v2, no files at all", {{"user.slice/job.scope/cgroup.procs", "1\n"}}, v2, 64 * GiB, kMachine},
        {"v2, unreadable values", {{"user.slice/job.scope/memory.max", "lots\n"}}, v2, 64 * GiB, kMachine},
        // A container sees its own group as the root and its path as "/",
        // or as a path that is not there below the root.
        {"v2 in a container",
         {{"memory.max", std::to_string(2 * GiB)}, {"memory.current", std::to_string(GiB)}}, "0::/\n", GiB, kGroup},
        {"v2, path not below the root",
         {{"memory.max", std::to_string(2 * GiB)}, {"memory.current", std::to_string(GiB)}},
         "0::/docker/0123abcd\n", GiB, kGroup},
        {"v1",
         {{"memory/batch/job7/memory.limit_in_bytes", std::to_string(8 * GiB) + "\n"},
          {"memory/batch/job7/memory.usage_in_bytes", std::to_string(5 * GiB) + "\n"},
          {"memory/batch/job7/memory.stat", stat(GiB, GiB, "total_") + stat(7 * GiB, 0)},
          {"memory/batch/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         "12:pids:/batch/job7\n4:memory:/batch/job7\n1:name=systemd:/batch/job7\n0::/\n", 5 * GiB, kGroup},
        {"v1 unlimited", {{"memory/batch/memory.limit_in_bytes", "9223372036854771712\n"}},
         "4:memory:/batch\n0::/\n", 64 * GiB, kMachine},
        {"v1 memory among other controllers",
         {{"memory/x/memory.limit_in_bytes", std::to_string(GiB)}, {"memory/x/memory.usage_in_bytes", "0"}},
         "3:cpu,memory,pids:/x\n", GiB, kGroup},
        {"v1 hierarchy without the memory controller",
         {{"memory/x/memory.limit_in_bytes", std::to_string(GiB)}}, "3:cpu,pids:/x\n", 64 * GiB, kMachine},
        {"the tighter of both hierarchies",
         {{"memory/x/memory.limit_in_bytes", std::to_string(3 * GiB)},
          {"y/memory.max", std::to_string(2 * GiB)}},
         "4:memory:/x\n0::/y\n", 2 * GiB, kGroup},
        {"no membership", {{"memory.max", std::to_string(GiB)}}, "", 64 * GiB, kMachine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs a folder of its own. The container cases put memory.max and
        // memory.current at the root, and the v1 case has a "0::/" line as well: files left over
        // would give it 2 - 1 = 1 GiB instead of 5.
        korvel::test::TempDir root;
        const MemoryRoom room = memoryRoomOf(withGroups(root, c.files, c.membership));
        EXPECT_EQ(room.bytes, c.bytes);
        EXPECT_STREQ(room.name(), c.limit);
    }
}

// The process's own answer reads its limits and mappings as the kernel
// counts them: a child capped at 512 MiB beyond what it maps has about that
// left, and fails an allocation of more.
TEST(MemoryRoom, ThisProcessSeesItsAddressSpaceLimit) {
    // The exact figure depends on where the tests run, so only its bounds are checked here; the
    // child below tests a known limit.
    const MemoryRoom free = memoryRoom();
    EXPECT_GT(free.bytes, 0u);
    EXPECT_LE(free.bytes, machineMemoryBytes());
    // The limit is lowered in a child so that the test process, and the tests after this one, keep
    // their own.
    const korvel::test::ProcessResult child = korvel::test::runInChild(
        [] {
            std::size_t pages = 0;
            // The first number of statm is the whole mapped size in pages, which the page size
            // turns into the bytes RLIMIT_AS is measured in.
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t mapped = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
            const rlimit cap{mapped + 512 * MiB, RLIM_INFINITY};
            // Exit code 3 tells a limit that could not be set from a wrong answer, which is 1.
            if (setrlimit(RLIMIT_AS, &cap) != 0) return 3;
            const MemoryRoom room = memoryRoom();
            std::printf("%zu bytes, %s\n", room.bytes, room.name());
            // The range is open below because the process may map a little more between reading
            // statm and asking for the room: up to 12 MiB of that is allowed for.
            return room.bytes > 500 * MiB && room.bytes <= 512 * MiB && room.limit == MemoryLimit::addressSpace ? 0 : 1;
        });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}
