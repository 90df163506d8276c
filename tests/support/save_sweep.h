#pragma once
// A save tried as a user's machine tries it: killed, or made to fail with
// each error that call can meet, at each of its system calls in turn, the
// library's own calls (libtiff's, libhdf5's, a stream's) as well as the
// write door's, which the door's seam (save_fault_sweep.h) alone cannot
// reach. The save runs in a child (this test program, run again for one
// test that saves to a name it is given, which forks a worker for each run
// where the save begins); strace counts the save's calls once, then stops
// or fails the chosen one in a run of its own. After each
// run the name must hold the old file or the new one, whole, as the
// format's peer tool reads it; success must have been reported only for a
// new file whole on disk; and the same save run again without the fault
// must succeed and leave nothing else in the folder (no hidden file).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// The child's side: the test that saves reads the name here (nothing when
// it runs on its own, outside a sweep) and marks when the save begins and
// when it reported success, on its standard error. Under a sweep the mark
// of the beginning returns in a worker of each run; what comes before it
// in the test is done once, and must not depend on what the name holds.
std::optional<std::filesystem::path> sweptSaveTarget();
void markSaveBegins();
void markSaveReported();
// Writes a refusal's text on the standard error, for the sweep's report.
void tellSaveRefused(const std::string& text);

struct TracedSave {
    // The test of this program that saves to sweptSaveTarget().
    std::string childTest;
    // The test run after a fault once the name holds the new file already,
    // to see that a next save succeeds and leaves nothing behind (the save
    // itself where it may be made twice and give the same file).
    std::string nextTest;
    // The file's name in its folder (a format's suffix).
    std::string fileName;
    // Puts what stands under the name before the save; none for a new file.
    std::function<void(const std::filesystem::path& name)> prepare;
    // What the name holds, as the format's peer tool reads it, from the
    // file's bytes alone (a verdict is kept for each distinct file): "old" (the
    // file before the save, whole; for a new file, no file), "new" (the one
    // the save makes, whole) or a description of anything else.
    std::function<std::string(const std::filesystem::path& name)> holds;
};

struct SweepTally {
    int points = 0;  // system calls of the save, each killed and failed in turn
    int runs = 0;    // runs with a fault
};

// Sweeps the save; every fault found is a test failure naming the call, the
// fault and what was left. Skipped (nothing returned) where strace is not
// installed.
std::optional<SweepTally> sweepSaveUnderStrace(const TracedSave& save);

}  // namespace korvel::test
