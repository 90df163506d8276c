/*
 * Replaces the program's global allocation functions with ones that can refuse a single chosen
 * allocation. Constructing a FailingAllocation looks up where the library's executable code is
 * mapped, then arms a countdown in shared static state. While armed, an allocation of the arming
 * thread walks its stack and counts down if a frame lies inside that code; the one that reaches
 * the end is refused and disarms the mechanism. Because the state is shared, only one object may
 * be armed at a time.
 */
#include "failing_allocation.h"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <link.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

#include "test_support.h"

namespace korvel::test {

namespace {

struct CodeRange {
    std::uintptr_t begin = 0, end = 0;
};

// What the allocation functions consult. Plain data: they run before and
// after every constructor and destructor of the program.
struct Arming {
    std::atomic<bool> armed{false};
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> countdown{0};
    CodeRange code[16];
    std::size_t codeRanges = 0;
};
Arming arming;
// backtrace may itself allocate; while this is set, such an allocation is served without a second
// walk, which would otherwise recurse.
thread_local bool walkingStack = false;
// Only the thread that armed counts: helper threads a library starts (a
// parallel region's workers) allocate in an order no run repeats, so the
// nth allocation would not name one place from run to run.
thread_local bool armingThread = false;

struct LibrarySearch {
    char path[PATH_MAX];
    Arming* arming;
};

// Runs inside the loader's iteration: no allocation, no exception.
int collectCode(dl_phdr_info* info, std::size_t, void* data) noexcept {
    auto* search = static_cast<LibrarySearch*>(data);
    char resolved[PATH_MAX];
    // The main program is listed with an empty name, so it is passed over. Resolving links on both
    // sides lets the comparison match one file reached by different paths.
    if (!info->dlpi_name || !*info->dlpi_name || !::realpath(info->dlpi_name, resolved)) return 0;
    if (std::string_view(resolved) != search->path) return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        Arming& a = *search->arming;
        if (a.codeRanges == std::size(a.code)) break;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        a.code[a.codeRanges++] = {begin, begin + ph.p_memsz};
    }
    // A non-zero answer ends the loader's iteration, as the library has been found.
    return 1;
}

bool libraryOnStack() {
    void* frames[128];
    const int n = ::backtrace(frames, int(std::size(frames)));
    for (int i = 0; i < n; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        for (std::size_t r = 0; r < arming.codeRanges; ++r) {
            if (address >= arming.code[r].begin && address < arming.code[r].end) return true;
        }
    }
    return false;
}

// Whether this allocation is the one to refuse.
bool refuseThisOne() {
    if (!armingThread || !arming.armed.load(std::memory_order_relaxed) || walkingStack) return false;
    walkingStack = true;
    const bool counted = libraryOnStack();
    walkingStack = false;
    // fetch_sub answers the value before the subtraction: armed with 3, the counted allocations
    // see 3, 2 and 1, and the third is refused.
    if (!counted || arming.countdown.fetch_sub(1) != 1) return false;
    arming.armed = false;
    arming.failed = true;
    return true;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (refuseThisOne()) return nullptr;
    // malloc(0) may answer null, which would pass for a refusal, while operator new must give a
    // non-null pointer even for no bytes.
    if (size == 0) size = 1;
    // The plain forms pass 0 and end here; larger alignments need posix_memalign, whose blocks
    // free() also takes.
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return ::posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    if (void* p = allocate(size, alignment)) return p;
    throw std::bad_alloc();
}

}  // namespace

FailingAllocation::FailingAllocation(const std::filesystem::path& library, std::size_t nth) {
    LibrarySearch search{};
    search.arming = &arming;
    if (!::realpath(library.c_str(), search.path)) throw std::runtime_error("no such library: " + library.string());
    arming.codeRanges = 0;
    ::dl_iterate_phdr(collectCode, &search);
    if (arming.codeRanges == 0) throw std::runtime_error("library not loaded: " + library.string());
    // The first stack walk loads the unwinder; that is done before arming.
    void* frame[1];
    ::backtrace(frame, 1);
    arming.failed = false;
    arming.countdown = nth;
    armingThread = true;
    // Set last, once the ranges and the countdown are ready; with nth 0 nothing is armed and no
    // allocation is refused.
    arming.armed = nth > 0;
}

// Disarms even when the countdown never ran out, so that allocations after the scope are served
// without a stack walk.
FailingAllocation::~FailingAllocation() {
    arming.armed = false;
    armingThread = false;
}

bool FailingAllocation::failed() const { return arming.failed; }

void expectEveryFailingAllocationHandled(const std::function<AllocationOutcome(std::size_t n)>& attempt,
                                         const std::string& what, std::size_t most) {
    // If the attempt makes three counted allocations, n = 1 to 3 must each end in
    // failedAsOwnError, and n = 4 finds nothing left to refuse and completes. A crash or another
    // exit code stops the walk at the ASSERT.
    for (std::size_t n = 1; n <= most; ++n) {
        // Each attempt takes milliseconds: the limit only ends one that hangs.
        const ProcessResult child = runInChild([&] { return int(attempt(n)); });
        if (child.exitCode == int(AllocationOutcome::completed)) return;
        ASSERT_EQ(child.exitCode, int(AllocationOutcome::failedAsOwnError))
            << what << ", allocation " << n << ": " << child.out << child.err;
    }
    ADD_FAILURE() << what << ": still failing after " << most << " allocations";
}

}  // namespace korvel::test

using korvel::test::allocate;
using korvel::test::allocateOrThrow;

void* operator new(std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, std::size_t(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, std::size_t(a));
}
// Every form of delete can use free(), since allocate() takes its memory from malloc or
// posix_memalign whatever the size or alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
