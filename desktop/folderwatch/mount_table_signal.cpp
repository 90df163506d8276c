// The mount table's change told through an io_uring (mount_table_signal.h).
// Made with the system's calls alone: no library beside the C library.
#include "mount_table_signal.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace folderwatch::inotify {
namespace {

constexpr __u64 kPolled = 1;
constexpr __u64 kWoken = 2;
// What a completed poll writes to the wake pipe.
const char kWakeByte = 1;

int setUp(unsigned entries, io_uring_params& params) {
    return static_cast<int>(syscall(__NR_io_uring_setup, entries, &params));
}

int enter(int ring, unsigned submit) {
    return static_cast<int>(syscall(__NR_io_uring_enter, ring, submit, 0, 0, nullptr, 0));
}

}  // namespace

MountTableSignal::~MountTableSignal() { shutDown(); }

// Closing the ring cancels what it still waits for.
void MountTableSignal::shutDown() {
    running_ = false;
    if (entries_) munmap(entries_, entriesSize_);
    if (rings_) munmap(rings_, ringsSize_);
    if (ring_ >= 0) close(ring_);
    entries_ = nullptr;
    rings_ = nullptr;
    ring_ = -1;
}

bool MountTableSignal::start(int table, int wake) {
    if (ring_ >= 0 || table < 0 || wake < 0) return running_;
    io_uring_params params{};
    // No flags: the completion is then posted on the asking thread's way
    // back from any call or interrupt, and wakes it from a wait.
    ring_ = setUp(4, params);
    if (ring_ < 0) return false;
    // One mapping holds both rings where the system allows it (every
    // kernel since 5.4); older ones are not used.
    if (!(params.features & IORING_FEAT_SINGLE_MMAP) || !(params.features & IORING_FEAT_NODROP)) {
        shutDown();
        return false;
    }
    ringsSize_ = std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                       params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
    void* rings = mmap(nullptr, ringsSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_, IORING_OFF_SQ_RING);
    if (rings == MAP_FAILED) {
        shutDown();
        return false;
    }
    rings_ = rings;
    entriesSize_ = params.sq_entries * sizeof(io_uring_sqe);
    void* entries = mmap(nullptr, entriesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_, IORING_OFF_SQES);
    if (entries == MAP_FAILED) {
        shutDown();
        return false;
    }
    entries_ = static_cast<io_uring_sqe*>(entries);
    char* base = static_cast<char*>(rings_);
    submitTail_ = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
    submitMask_ = reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
    submitArray_ = reinterpret_cast<unsigned*>(base + params.sq_off.array);
    completeHead_ = reinterpret_cast<unsigned*>(base + params.cq_off.head);
    completeTail_ = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
    completeMask_ = reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
    completions_ = reinterpret_cast<io_uring_cqe*>(base + params.cq_off.cqes);
    table_ = table;
    wake_ = wake;
    running_ = ask();
    if (!running_) shutDown();
    return running_;
}

// The table's poll, and linked to it the byte that wakes a reader of the
// queue. The table's poll tells a change since the file's last poll, so a
// change made while no poll was asked completes this one at once.
bool MountTableSignal::ask() {
    unsigned tail = *submitTail_;  // this thread's alone
    const unsigned mask = *submitMask_;
    io_uring_sqe& poll = entries_[tail & mask];
    std::memset(&poll, 0, sizeof poll);
    poll.opcode = IORING_OP_POLL_ADD;
    poll.fd = table_;
    poll.poll32_events = POLLPRI;
    poll.flags = IOSQE_IO_LINK;
    poll.user_data = kPolled;
    submitArray_[tail & mask] = tail & mask;
    ++tail;
    io_uring_sqe& write = entries_[tail & mask];
    std::memset(&write, 0, sizeof write);
    write.opcode = IORING_OP_WRITE;
    write.fd = wake_;
    write.addr = reinterpret_cast<__u64>(&kWakeByte);
    write.len = 1;
    write.user_data = kWoken;
    submitArray_[tail & mask] = tail & mask;
    ++tail;
    __atomic_store_n(submitTail_, tail, __ATOMIC_RELEASE);
    return enter(ring_, 2) == 2;
}

bool MountTableSignal::takeCompletions() {
    bool changed = false;
    unsigned head = *completeHead_;
    const unsigned tail = __atomic_load_n(completeTail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
        if (completions_[head & *completeMask_].user_data == kPolled) changed = true;
    }
    __atomic_store_n(completeHead_, head, __ATOMIC_RELEASE);
    if (changed) running_ = ask();
    // A poll asked in part may still be left in the ring: closed, the ring
    // lets go of it.
    if (!running_) shutDown();
    return changed;
}

}  // namespace folderwatch::inotify
