#pragma once
// What memory there is for this process. A block larger than what can back
// it is granted lazily by the kernel and ends the process through the
// out-of-memory killer once its pages are filled (or, under an
// address-space limit, fails deep inside a library that reports it as its
// own error after minutes of work), so a size read from a damaged or hostile
// file, or what a decode holds at its peak, is measured against this before
// anything is reserved, and a refusal names the limit that set it.
#include <sys/resource.h>

#include <cstddef>
#include <string>

namespace korvel::platform {

// Physical memory plus swap in bytes (the largest size_t when the kernel
// does not say). Taken once: it does not change under a process. A bound
// measures against memoryRoom, of which this is one part.
std::size_t machineMemoryBytes();

// What sets the memory there is.
enum class MemoryLimit { machine, addressSpace, data, controlGroup };

// The memory a bound measures against, and what sets it.
struct MemoryRoom {
    std::size_t bytes = 0;
    MemoryLimit limit = MemoryLimit::machine;
    // For a refusal to name: "the machine's memory", "the address space left
    // to the process", "the data size left to the process" or "the memory
    // left to the process's control group".
    const char* name() const;
    // Whether memory reserved and never touched counts against the limit,
    // as it does against the process's own limits (a thread's stack, the
    // arena malloc reserves for a thread, a buffer filled only in part),
    // and not against the machine's or a control group's, which count pages
    // used.
    bool countsReserved() const { return limit == MemoryLimit::addressSpace || limit == MemoryLimit::data; }
};

// The least of the machine's memory; what the process's address-space limit
// (RLIMIT_AS) leaves beyond what it maps, and its data limit (RLIMIT_DATA)
// beyond its data; and what the memory limit of its control group, or of
// one that group lies in, leaves beyond what the group uses, less the file
// pages the kernel drops when memory runs short (cgroup v2's memory.max
// over memory.current, or v1's memory controller), as a container runtime
// counts a container's memory; a limit at or above the machine's memory
// sets nothing. The groups that may limit the process are found on the
// first call; the limits, and what the process and its groups use, are read
// on each, as they change while the process runs (a few system calls where
// a limit is set, two where none is). Never throws.
MemoryRoom memoryRoom() noexcept;

// Gives the system back what the process has freed but its allocator still
// holds (glibc's malloc_trim, or AddressSanitizer's allocator purge in a
// sanitized build): a control group counts those pages as the group's own
// until then, and so would memoryRoom. Costs a walk of the allocator's
// free lists and a system call per run of free pages; never throws.
void giveBackFreedMemory() noexcept;

// The memory there is for `bytes` more: memoryRoom, and where that holds
// less, memoryRoom again once the process has given back what it freed.
// Memory the process can give back is memory it has, so a decode that fits
// is never refused because an earlier one left freed heap behind; a
// process that has room pays nothing more than memoryRoom. Every bound
// that protects the machine asks this, not memoryRoom.
MemoryRoom memoryRoomFor(long double bytes) noexcept;

// What memoryRoom is made of, so that a test can supply each part.
struct MemorySources {
    std::size_t machine = 0;
    rlimit addressSpace{RLIM_INFINITY, RLIM_INFINITY};
    std::size_t mappedBytes = 0;  // what the address-space limit counts
    rlimit data{RLIM_INFINITY, RLIM_INFINITY};
    std::size_t dataBytes = 0;  // what the data limit counts
    // Where the control group hierarchies are mounted, and the text of
    // /proc/self/cgroup that places the process in them.
    std::string cgroupRoot = "/sys/fs/cgroup";
    std::string cgroupMembership;
};
MemorySources currentMemorySources();
MemoryRoom memoryRoomOf(const MemorySources& sources);

}  // namespace korvel::platform
