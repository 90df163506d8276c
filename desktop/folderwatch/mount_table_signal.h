#pragma once
// The mount table looked at without a call to the system per look. The
// table's poll is asked once through an io_uring; a change of the table
// completes it, and the completion is posted by the thread that asked, on
// its way back from the kernel, before it runs any code of its own again.
// So a look at the completion ring, a read of memory, sees every change
// made before the call the thread last returned from, as a poll of the
// table at that moment would: the monitor thread can wait for changes in
// a plain read of its queue and still look at the table before each read.
// The completed poll also writes a byte to a pipe whose inotify watch is in
// the monitor's queue, so that a change of the table alone wakes that read.
#include <linux/io_uring.h>

#include <cstddef>

namespace folderwatch::inotify {

class MountTableSignal {
public:
    MountTableSignal() = default;
    MountTableSignal(const MountTableSignal&) = delete;
    MountTableSignal& operator=(const MountTableSignal&) = delete;
    ~MountTableSignal();

    // Asks for the next change of the table open at `table`, to be told by
    // a byte written to `wake` as well; on the thread that will look.
    // False where the system has no io_uring for it (or no room): the
    // caller then polls the table itself.
    bool start(int table, int wake);
    bool running() const { return running_; }
    // Whether the table changed since the last look, asking for its next
    // change if it did. A poll that failed counts as a change; one that
    // cannot be asked again stops the signal (running() false), and the
    // caller polls the table from then on, through a descriptor of its
    // own: a poll of the table takes the change it tells from every other
    // poll of the same open file, and one asked in part may be left
    // behind until the ring is gone.
    // Looked at before every read of the queue: a ring with nothing new
    // costs a comparison, not a call.
    bool changed() {
        if (!running_ || *completeHead_ == __atomic_load_n(completeTail_, __ATOMIC_ACQUIRE)) return false;
        return takeCompletions();
    }

private:
    bool takeCompletions();
    bool ask();
    void shutDown();

    int ring_ = -1;
    int table_ = -1;
    int wake_ = -1;
    bool running_ = false;
    void* rings_ = nullptr;
    std::size_t ringsSize_ = 0;
    io_uring_sqe* entries_ = nullptr;
    std::size_t entriesSize_ = 0;
    unsigned* submitTail_ = nullptr;
    unsigned* submitMask_ = nullptr;
    unsigned* submitArray_ = nullptr;
    unsigned* completeHead_ = nullptr;
    unsigned* completeTail_ = nullptr;
    unsigned* completeMask_ = nullptr;
    io_uring_cqe* completions_ = nullptr;
};

}  // namespace folderwatch::inotify
