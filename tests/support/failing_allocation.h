#pragma once
// Memory that runs out where a test chooses: while a FailingAllocation is
// armed, the nth call of the program's allocation functions (operator new
// in every form) made on the arming thread with code of one library on its
// stack fails as an exhausted heap does (std::bad_alloc, or null for the
// nothrow forms); every other allocation is served as usual. It reaches
// what an address-space cap cannot single out: small allocations of a
// library amid the caller's own (an exit hook's texts beside the host's
// bookkeeping). A test walks n up from 1 until no failure happened, each
// in a child of its own, so that every allocation the code makes fails in
// one of them.
//
// A test program that uses it links korvel_failing_allocation, whose
// allocation functions replace the C++ library's for the whole program.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvel::test {

class FailingAllocation {
public:
    // library: the file of a library the process has loaded.
    FailingAllocation(const std::filesystem::path& library, std::size_t nth);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    // Whether the nth allocation came and was refused.
    bool failed() const;
};

// What one attempt, with one allocation failing, came to.
enum class AllocationOutcome { failedAsOwnError = 10, completed, wrong };

// For n = 1, 2, ... runs attempt(n) in a child of its own (the attempt arms
// a FailingAllocation with n where it chooses, and prints what a failure
// should show) until an attempt completes with no allocation failing; every
// earlier one must have ended in the code's own error. `what` names the walk
// in a failure; `most` bounds it.
void expectEveryFailingAllocationHandled(const std::function<AllocationOutcome(std::size_t n)>& attempt,
                                         const std::string& what, std::size_t most = 5000);

// For an exit hook that closes the files a module left open, whichever of
// its allocations failed: whether every file holds `marker` (its changes were
// written) or a warning `warningId` names it. Prints each file that is
// neither, for the walk's failure message.
template <typename Warnings>
bool everyFileWrittenOrNamed(const std::vector<std::filesystem::path>& files, const std::string& marker,
                             const Warnings& warnings, const std::string& warningId) {
    bool whole = true;
    for (const auto& file : files) {
        const bool written = readFile(file).find(marker) != std::string::npos;
        const bool told = std::any_of(warnings.begin(), warnings.end(), [&](const auto& w) {
            return w.identifier == warningId && w.message.find(file.string()) != std::string::npos;
        });
        if (!written && !told) std::printf("%s was neither written nor named. ", file.c_str());
        whole = whole && (written || told);
    }
    return whole;
}

// For an entry defined through the entry guard: runs `setUp`, then `call`
// with the library's first allocation failing, in a child of its own, and
// answers the child's result: exit code 0 when that allocation failed, errno
// was ENOMEM after the call, and `call` saw the entry's failure form (it
// answers true).
inline ProcessResult runWithFirstAllocationFailing(const std::filesystem::path& library,
                                                   const std::function<bool()>& call,
                                                   const std::function<void()>& setUp = [] {}) {
    return runInChild(
        [&] {
            setUp();
            errno = 0;
            bool asItsContractSays = false;
            bool failed = false;
            {
                FailingAllocation failing(library, 1);
                asItsContractSays = call();
                failed = failing.failed();
            }
            if (!failed) return 2;
            if (errno != ENOMEM) return 3;
            return asItsContractSays ? 0 : 4;
        });
}

}  // namespace korvel::test
