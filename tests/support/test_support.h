#pragma once
// Shared helpers for the tests: where the staged installation lies, scratch
// folders that clean up after themselves, and running a real child process.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvel::test {

// Root of the build's staged installation (root/runtime/win32, root/bin/win32, root/bin).
std::filesystem::path stageRoot();
std::filesystem::path stageBin();      // <root>/bin/win32
std::filesystem::path stageRuntime();  // <root>/runtime/win32
std::filesystem::path buildDir();
std::filesystem::path sourceDir();

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& p, const std::string& content);
std::string readFile(const std::filesystem::path& p);

// The most memory this process has held at once, in bytes: a test that
// compares it before and after a call sees what the call made resident.
long peakResidentBytes();

// The read system calls this process has made so far, as the kernel counts
// them: what a reader that should read through a buffer is judged by.
long readSystemCalls();

// Caps this process's address space at what it maps now plus `more` bytes,
// so that an allocation past that fails for real (run it in a child);
// false under AddressSanitizer, whose shadow memory rules a cap out.
bool limitAddressSpace(std::size_t more);

// A memory control group of its own for a child process, made below the
// group this process is in (v1's memory controller, or the unified
// hierarchy of cgroup v2 where it offers memory to groups below), with a
// memory limit of `limitBytes`; removed when the object goes, which must be
// after every process that joined it has ended. Where no group can be made
// (no memory controller, no permission, a container's read-only view) it
// is left unmade and whyNot() says why.
class MemoryGroup {
public:
    explicit MemoryGroup(std::size_t limitBytes);
    ~MemoryGroup();
    MemoryGroup(const MemoryGroup&) = delete;
    MemoryGroup& operator=(const MemoryGroup&) = delete;
    bool made() const { return !folder_.empty(); }
    const std::string& whyNot() const { return why_; }
    // Moves the calling process (a child) into the group.
    bool join() const;
    // The most memory the group has used at once, in bytes (0 when the
    // kernel does not say).
    std::size_t peakBytes() const;

private:
    std::string folder_, why_;
    bool unified_ = false;
};

// Whether this build runs under the address sanitizer, whose red zones and
// quarantine add to what every allocation holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kBuiltWithAddressSanitizer = true;
#else
inline constexpr bool kBuiltWithAddressSanitizer = false;
#endif

// Whether limitAddressSpace can cap this build's processes, known before a
// test spends time on what only a cap would show.
inline constexpr bool kAddressSpaceCanBeCapped = !kBuiltWithAddressSanitizer;

// The processor time this process has taken so far, in seconds. Unlike the
// time on the wall it stands still while the process waits for a core, so
// two measures of it taken in one process compare fairly on a loaded machine.
double processorSeconds();

// How many times the processor time of `large` is that of `small`, each the
// least of `rounds` runs taken in turn. A cost in proportion to the size
// comes out near the ratio of the two sizes, one that grows with its square
// near that ratio squared: a test of growth puts its bound between the two,
// far from both, instead of timing the code against the clock.
double processorTimeRatio(const std::function<void()>& small, const std::function<void()>& large, int rounds = 3);

// What a reading gives for an input an eighth of the size and for the whole,
// and processorTimeRatio of the two: measured by printGrowth in a child of
// the test, read back from its output by readGrowth.
struct Growth {
    std::string small, large;
    double ratio = 0;
};
void printGrowth(const std::function<std::string()>& small, const std::function<std::string()>& large);
Growth readGrowth(const std::string& printed);

struct ProcessResult {
    int exitCode = -1;       // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// This process's environment with `changes` ("NAME=VALUE" in place of
// that name's setting; a bare "NAME" removes it).
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes);

// Runs argv[0] with the given arguments. env entries replace or add to the
// current environment; an entry "NAME" without '=' removes NAME. A program
// still running after kHangSeconds is ended by SIGALRM (exit code 142),
// unless it sets an alarm of its own.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         const std::string& stdinText = "",
                         const std::filesystem::path& cwd = {});

// The one time limit of the tests: a child process still running after it,
// or a wait with a deadline not met by then, has hung. It only ends a hang,
// so that the test fails instead of waiting for ever, and judges no speed:
// it is ten times what the slowest child of the tests takes under asan at
// two jobs a core on a loaded machine (docs/testing.md has the measures).
extern const unsigned kHangSeconds;
std::chrono::seconds hangLimit();

// Runs body in a forked copy of this process, with its standard output and
// error captured; the copy exits with what body returns (125 when it
// throws). A copy still running after kHangSeconds is ended by SIGALRM
// (exit code 128 + 14), so that a call that would block or run away fails
// its test instead of hanging it. A test whose child may hang by design
// (a comparison that reports a hang as a difference) gives a limit of its
// own, ten times what that child takes under asan at load.
ProcessResult runInChild(const std::function<int()>& body);
ProcessResult runInChild(const std::function<int()>& body, unsigned seconds);

// Names a reader of files named from outside must refuse at once, each made
// in `dir` where it is a file of its own: a pipe nobody writes, an endless
// device, a folder, a link that loops, and a regular file that keeps
// growing while `GrowingFile` below lives (add that one yourself where the
// reader bounds what it reads).
struct HostileName {
    std::string label;
    std::string path;
};
std::vector<HostileName> hostileNames(const TempDir& dir);

// A regular file that a child process keeps lengthening (sparse, so no disk
// is used) until the object goes, where it is removed. `head` is written
// first, so the file can begin like one of the format it claims.
class GrowingFile {
public:
    GrowingFile(const std::filesystem::path& path, const std::string& head = "");
    ~GrowingFile();
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
private:
    std::filesystem::path path_;
    int writer_ = -1;
};

// Runs the oracle interpreter (Debian's python3 with numpy/scipy) on a script.
ProcessResult runOracle(const std::string& script, const std::string& stdinText = "");

}  // namespace korvel::test
