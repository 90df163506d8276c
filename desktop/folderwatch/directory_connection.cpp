// The event reader of the inotify connection. A file's event is told as it
// comes, under the path its folder's node has. An event that brings a
// folder to a name, takes one away or swaps two (IN_CREATE, IN_DELETE,
// IN_MOVED_FROM, IN_MOVED_TO on a folder) marks that name of that folder,
// and the marked names are looked at on the disk (folder_walk.cpp) before
// the next event is told. A folder's watch is shared by every node of that
// folder (a bind mount shows one folder in two places), its events told
// under each; a folder above the watched one may be among them.
//
// The watched folder's path changes when a folder above it moves: every
// folder above is watched for its own moves (its parent also for the
// watched folder's removal, rename or replacement, which end the watch),
// so the path is asked of the system only when one of them moved, the
// mount table changed, or a folder above could not be watched (then once
// for each read of the queue); and, as a walk reads no events while it
// goes, once for each folder a walk reports.
#include "inotify_connection.h"

namespace folderwatch::inotify {

InotifyDirectoryConnection::InotifyDirectoryConnection(const std::string& folder, DirectoryListener* listener)
    : listener_(listener), runs_(dynamic_cast<DirectoryChangeRuns*>(listener)),
      runTakers_(dynamic_cast<const RunTakers*>(listener)),
      folder_(withTrailingSeparator(folder)) {
    // Before anything is looked at: a change from now on is newer.
    clock_gettime(CLOCK_REALTIME_COARSE, &walkBegan_);
    timespec tick{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0) coarseTickNanoseconds_ = nanosecondsBetween({}, tick);
    readThroughAt_ = walkBegan_;  // no change before it is queued
    try {
        nodes_[kRootNode];
        inotify_ = Descriptor(inotify_init1(IN_CLOEXEC));
        wake_ = Descriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        // Opened before the walk: a mount made during it is seen as a
        // change of the table, and looked at.
        mountTable_ = Descriptor(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        // An empty folder is a current folder that no longer exists.
        if (!folder.empty() && inotify_.valid() && wake_.valid()) {
            root_ = Descriptor(open(folder_.c_str(), kOpenFolder));
        }
        if (root_.valid()) {
            openedAs_ = currentPath();
            if (!mountTable_.valid()) lost_ = true;
            noteMountPoints();
            walk(kNoNode, -1, std::string(), Telling::none);
            rootWatch_ = nodes_.at(kRootNode).watch;
            if (rootWatch_ >= 0) watchAbove();
            if (rootWatch_ >= 0) makeWakePipe();
        }
    } catch (...) {
        // Out of memory: no watch to run.
        lost_ = true;
    }
    // A tree that cannot be watched whole is no watch to run.
    open_ = rootWatch_ >= 0 && !lost_;
    if (!open_) listener_->disconnected();
}

// The wake pipe and its watch, made once the tree and the folders above it
// have theirs: a descriptor and a watch that only spare the monitor a call
// per change take none of what the tree needs. Without them the monitor
// waits in a poll.
void InotifyDirectoryConnection::makeWakePipe() {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    wakePipe_ = Descriptor(ends[0]);
    wakeWrite_ = Descriptor(ends[1]);
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", wakePipe_.get());
    wakeWatch_ = inotify_add_watch(inotify_.get(), link, IN_MODIFY);
    if (wakeWatch_ < 0) {
        wakePipe_.reset();
        wakeWrite_.reset();
    }
}

void InotifyDirectoryConnection::stop() {
    stopped_ = true;
    const std::uint64_t one = 1;
    if (wake_.valid() && write(wake_.get(), &one, sizeof one) < 0) {
        // The counter cannot overflow with one write per stop.
    }
    const char byte = 0;
    if (wakeWrite_.valid() && write(wakeWrite_.get(), &byte, 1) < 0) {
        // A full pipe has its wake-up queued already.
    }
}

// The thread's whole body: whatever ends the watch, memory running out
// included, is told as `disconnected`, and nothing is thrown.
void InotifyDirectoryConnection::run() {
    if (!open_) return;
    bool stopped = false;
    try {
        stopped = watchLoop();
    } catch (...) {
        // Out of memory, or a listener that threw: the watch is lost.
        stopped = false;
    }
    if (stopped || isStopped()) return;
    try {
        // What listings found is told before the loss: after what the
        // queue held, where part of the tree lost its watch (see
        // tellQueuedBeforeLoss); else whatever is left in it, as no change
        // queued will be told (an overflow lost what came after it).
        tellChangedLater();
        endRun();
        listener_->disconnected();
    } catch (...) {
        // The listener's own failure ends nothing more than the watch.
    }
}

// Tells `path`, the entry `name` of node `in`'s folder.
void InotifyDirectoryConnection::tell(NodeId in, std::string_view name, const std::string& path) {
    toldSinceRunEnded_ = true;
    ToldPath& kept = told_[toldCount_ % kToldKept];
    kept.number = ++toldCount_;
    kept.in = in;
    std::uint64_t at = toldNameBytes_;
    const std::size_t offset = at % kToldNameBytes;
    if (offset + name.size() > kToldNameBytes) at += kToldNameBytes - offset;
    std::memcpy(toldNames_.get() + at % kToldNameBytes, name.data(), name.size());
    kept.nameAt = at;
    kept.nameLength = name.size();
    toldNameBytes_ = at + name.size();
    listener_->contentsChanged(path);
}

// A run of changes is over (a read told, and what it marked looked at):
// a listener that hands changes on in runs may do so now.
void InotifyDirectoryConnection::endRun() {
    if (!toldSinceRunEnded_ || !runs_ || isStopped()) return;
    toldSinceRunEnded_ = false;
    if (runTakers_ && !runTakers_->anyTakeRuns()) return;
    runs_->runEnded();
}

// Returns true when stopped, false when the watch was lost.
bool InotifyDirectoryConnection::watchLoop() {
    alignas(inotify_event) char buffer[kReadBytes];
    pollfd fds[3] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {mountTable_.get(), POLLPRI, 0}};
    // Asked on this thread: its changes are posted on this thread's way
    // back from the kernel.
    if (wakeWatch_ >= 0) tableSignal_.start(mountTable_.get(), wakeWrite_.get());
    // Seen removed that way: the queue is read until it is empty, what it
    // holds told, then the loss.
    bool rootGone = false;
    // The queue is read until a read finds it empty, and waited for
    // only then: that read is where nodes out of the tree and mounts
    // are settled, and a queue that a busy folder never lets stay empty
    // for long still comes to it. A read that left room for the longest
    // event took everything the queue held, and counts as such: a busy
    // queue is not read once more only to be found empty.
    bool drained = true;
    for (;;) {
        if (isStopped()) return true;
        // The mount table is looked at after each read (or by the poll
        // that waited right before it), and, with its signal, before each
        // read too; a change seen is followed before the next read: a mount
        // change made before a read that brought changes is followed
        // before the next read, whatever that one brings, and what it
        // showed is told after what the queue held when it was seen (see
        // tellShownByMounts). With the table's signal a look costs no call;
        // without it, a poll for the queue looks at the table too, and a
        // queue read again without a wait costs a look of its own.
        // What listings left until the queue has been read through waits
        // for a read that does not wait (see tellChangedLater); a change of
        // the table seen after the last read is followed without a wait.
        const bool waits = drained && !rootGone && changedLater_.empty() && !mountsChanged_;
        // The wait is the read itself: a change that comes alone costs what
        // it costs a plain loop, one read.
        bool waitInRead = waits && waitsInRead();
        bool ready = false;  // the queue is known to hold events
        // Where the table was looked at by a poll that waited right before
        // the read (and no pause came between), the read needs no look of
        // its own after it.
        bool tableLookedBeforeRead = false;
        if (waits && !waitInRead) {
            // Without the parent's watch, the watched folder's removal
            // shows only in its link count (its own watch hears of it
            // once the last process has left it, and this one holds it
            // open).
            const int timeout = parentWatch_ < 0 ? kRemovalCheckMilliseconds : -1;
            wokenCoarseServes_ = false;  // the wait comes between
            const int polled = poll(fds, 3, timeout);
            if (polled < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return true;
            if (fds[2].revents & (POLLPRI | POLLERR)) noteMountChange();
            ready = fds[0].revents & POLLIN;
            tableLookedBeforeRead = true;
            if (polled == 0) {
                if (!rootRemoved()) continue;
                rootGone = true;
            } else if (ready && !mountsChanged_) {
                const long rest = pauseDue();
                if (rest > 0) tableLookedBeforeRead = false;
                if (rest > 0 && letQueueFill(fds[1], rest)) return true;
                if (rest == 0) mayPause_ = false;
            }
        }
        if (tableSignal_.running()) {
            if (tableSignal_.changed()) noteMountChange();
            // Stopped, the signal leaves the table to the monitor's own
            // looks, the next wait's among them: this read does not wait.
            if (!tableSignal_.running()) {
                if (!reopenMountTable()) return false;
                waitInRead = false;
            }
        }
        if (mountsChanged_) {
            wokenCoarseServes_ = false;
            followMounts();
            endRun();
            if (lost_) return tellQueuedBeforeLoss(buffer);
            if (!tellShownByMounts(buffer)) return isStopped();
        }
        // The moment before the read, on the coarse clock file times are
        // compared with. The wake-up judged last read that clock on its
        // way here, with nothing between but the telling of its batch (or
        // a pause): that moment is a little earlier, which only counts an
        // entry changed meanwhile as maybe still queued, and rarely
        // another tick of a clock that moves every few milliseconds.
        if (!std::exchange(wokenCoarseServes_, false)) clock_gettime(CLOCK_REALTIME_COARSE, &lastWokenCoarse_);
        lastReadAt_ = lastWokenCoarse_;
        // What a telling of the whole tree left just now waits for this
        // read: it does not wait for the queue.
        const ssize_t length = readQueue(buffer, sizeof buffer, ready || (waitInRead && changedLater_.empty()));
        ++reads_;
        drained = length < 0 && errno == EAGAIN;
        // A change of the table made before the read returned is followed
        // once what it brought is told, and what the queue held beyond it
        // then; one made later, before the next read. With the table's
        // signal the look costs no call; without it, a poll that waited
        // right before the read looked already.
        if (!mountsChanged_) {
            const int readError = errno;
            if (tableSignal_.running()) {
                if (tableSignal_.changed()) noteMountChange();
                if (!tableSignal_.running() && !reopenMountTable()) return false;
            } else if (!tableLookedBeforeRead) {
                pollfd table{mountTable_.get(), POLLPRI, 0};
                if (poll(&table, 1, 0) > 0 && (table.revents & (POLLPRI | POLLERR))) noteMountChange();
            }
            errno = readError;
        }
        if (waitInRead && length > 0) mayPause_ = pauseDue() > 0;
        if (!drained) {
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) return false;
            // Where a folder above the watched one may have moved
            // unheard, the batch is told under the path the watched
            // folder has now.
            followRootPath();
            std::size_t events = 0;
            for (const char* p = buffer; p < buffer + length; ++events) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                if (isStopped()) return true;
                if (!handle(*event)) return false;
            }
            judgePause(events);
            if (parentWatch_ < 0 && rootRemoved()) rootGone = true;
            // Once the watched folder is gone, read on until a read
            // finds nothing.
            drained = !rootGone && static_cast<std::size_t>(length) + kLongestEvent <= sizeof buffer;
        }
        if (drained) ++emptyReads_;
        if (marksWait()) settle();
        if (outsideWaits()) dropOutside();
        if (drained) {
            if (!changedLater_.empty()) tellChangedLater();
            readThroughAt_ = lastReadAt_;
        }
        endRun();
        // Every change of the batch, and of the queue, is told before the
        // loss is.
        if (lost_) return tellQueuedBeforeLoss(buffer);
        if (drained && rootGone) return false;
    }
}

// Part of the tree is left without a watch: the watch is lost, and what
// the listings found is told before the loss is (see run). It may have
// been made after changes the queue still holds (a file removed, then a
// marker made in a folder new to the tree), so the queue is read and
// told first, up to what it holds now: changes queued later came after
// those listings, and a busy tree would never let the queue be read
// empty. Each read takes whole events, and no more than the bytes still
// owed. True when stopped meanwhile, false for the loss.
bool InotifyDirectoryConnection::tellQueuedBeforeLoss(char* buffer) {
    int pending = 0;
    if (ioctl(inotify_.get(), FIONREAD, &pending) != 0) return false;
    tellQueued(buffer, static_cast<std::size_t>(std::max(pending, 0)));
    return isStopped();
}

// Reads and tells the next `owed` bytes of the queue, whole events each
// read, no more: what came after them is left for the loop. False when
// stopped meanwhile or the watch ended.
bool InotifyDirectoryConnection::tellQueued(char* buffer, std::size_t owed) {
    while (owed > 0) {
        if (isStopped()) return false;
        const ssize_t length = read(inotify_.get(), buffer, std::min(owed, kReadBytes));
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) return false;
        owed -= std::min(owed, static_cast<std::size_t>(length));
        followRootPath();
        for (const char* p = buffer; p < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (isStopped()) return false;
            if (!handle(*event)) return false;
        }
        settle();
        endRun();
    }
    return true;
}

// A change of the mount table seen, the first since it was last followed:
// it came before now, and before whatever the queue holds now (or after
// some of it; nothing tells where among it). The moment is taken on the
// fine clock: a file changed before it has a time older than it, whether
// file times are taken on the coarse clock or the fine one, so what was
// there when the change was seen is never left for later changes (a file
// made just after it, on the same tick of the coarse clock, may be taken
// for one made before it).
void InotifyDirectoryConnection::noteMountChange() {
    if (std::exchange(mountsChanged_, true)) return;
    clock_gettime(CLOCK_REALTIME, &mountSeenAt_);
    int pending = 0;
    mountQueued_ = ioctl(inotify_.get(), FIONREAD, &pending) == 0 ? static_cast<std::size_t>(std::max(pending, 0)) : 0;
}

// What the mount table's change showed (a folder a mount or an unmount
// brought to a name, and what lies below it), and what its looks found to
// tell again: the change has no event's place among the changes the queue
// held when it was seen, and came after any of them, maybe; it came before
// every change queued since. So what changed before it was seen is told
// after the changes the queue held then, and before any later one: a
// program that mounts a folder, makes a file, waits for it to be told and
// then makes a second one for a sign that the mount was told finds
// nothing of the mount still to come. False when stopped meanwhile or the
// watch ended.
bool InotifyDirectoryConnection::tellShownByMounts(char* buffer) {
    const std::size_t owed = std::exchange(mountQueued_, 0);
    if (shownByMounts_.empty()) return true;
    if (!tellQueued(buffer, owed)) return false;
    tellHeld(shownByMounts_);
    endRun();
    return !isStopped();
}

// The mount table opened afresh under the same descriptor, for the
// monitor's own looks once the table's signal has stopped; followed, as it
// may have changed unseen meanwhile. False when it cannot be opened.
bool InotifyDirectoryConnection::reopenMountTable() {
    noteMountChange();
    Descriptor fresh(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    return fresh.valid() && dup3(fresh.get(), mountTable_.get(), O_CLOEXEC) >= 0;
}

// Whether the next wait is a read of the queue: where the mount table's
// signal and the wake pipe stand in for the poll's other descriptors, no
// timeout is needed (the parent's watch hears the watched folder's
// removal), and the queue is not to be let fill first.
bool InotifyDirectoryConnection::waitsInRead() const {
    return tableSignal_.running() && parentWatch_ >= 0 && !mayPause_;
}

// A read of the queue, which waits for it only where `ready` (the queue
// is known to hold events, or the read is the wait): else an empty queue
// reads as EAGAIN.
ssize_t InotifyDirectoryConnection::readQueue(char* buffer, std::size_t size, bool ready) {
    if (!ready) {
        int pending = 0;
        if (ioctl(inotify_.get(), FIONREAD, &pending) != 0) return -1;
        if (pending == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    return read(inotify_.get(), buffer, size);
}

// At a wake-up with changes: how long to let the queue fill until a
// millisecond after this wake-up (0: not at all). A wake-up that comes
// later after the last one than a pace that fills a pause is read at
// once: if changes keep coming at that pace, the pause would gather too
// few, and cost a wake-up of its own. The time from one wake-up to the next is
// that of the changes, where the time since the last batch was told is
// shorter by what the wake-up and the telling took (at 300 us a change,
// it seemed to come at 200), and no longer than it: one clock read a
// wake-up is all the rule needs. After a pause that gathered too little
// (changes that come only once the last were told, as a program that
// waits for the listener makes them, or every few hundred microseconds),
// the next ones are read at once, the more of them the more such pauses
// in a row, until one gathers again.
long InotifyDirectoryConnection::pauseDue() {
    // The coarse clock first, whose read costs a few instructions where
    // the fine one's costs a hundred nanoseconds and more: wake-ups that
    // it shows farther apart than the pace by more than one of its ticks
    // are not judged finely. The next wake-up is then judged from a fine
    // moment of its own, not from this one.
    const timespec coarseBefore = lastWokenCoarse_;
    clock_gettime(CLOCK_REALTIME_COARSE, &lastWokenCoarse_);
    wokenCoarseServes_ = true;
    if (nanosecondsBetween(coarseBefore, lastWokenCoarse_) >= coarseTickNanoseconds_ + kPaceNanoseconds) {
        lastWokenAt_ = {};
        return 0;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec woken = std::exchange(lastWokenAt_, now);
    const long long sinceWoken = nanosecondsBetween(woken, now);
    if (sinceWoken < 0 || sinceWoken > kPaceNanoseconds) return 0;
    if (pausesSkipped_ < pausesToSkip_) {
        ++pausesSkipped_;
        return 0;
    }
    return static_cast<long>(kBusyNanoseconds - sinceWoken);
}

// Lets the queue fill for `rest` nanoseconds, or until woken; true when
// woken.
bool InotifyDirectoryConnection::letQueueFill(pollfd& wake, long rest) {
    paused_ = true;
    const timespec pause{0, rest};
    return ppoll(&wake, 1, &pause, nullptr) > 0 && wake.revents != 0;
}

// After a read: a pause before it that brought fewer than
// `kPauseWorthEvents` events cost more than it spared. Judged without a
// call to the system: where a change makes more than one event, such a
// pause may not be seen as such, and the pauses go on.
void InotifyDirectoryConnection::judgePause(std::size_t events) {
    if (!std::exchange(paused_, false)) return;
    pausesSkipped_ = 0;
    pausesToSkip_ = events < kPauseWorthEvents
                        ? std::min(std::max<unsigned>(1, pausesToSkip_ * 2), kPausesSkippedAtMost)
                        : 0;
    // A pause that gathered enough shows the pace by its count: the next
    // wake-up is judged from this read, not from the wake-up before the
    // pause, a millisecond back, which would have it read at once (and
    // the one after it too, where changes every 100 us came a little
    // more than 125 us apart). A clock read for some eight changes.
    if (events >= kPauseWorthEvents) {
        clock_gettime(CLOCK_REALTIME_COARSE, &lastWokenCoarse_);
        clock_gettime(CLOCK_MONOTONIC, &lastWokenAt_);
    }
}

// The wake pipe's bytes, read so that it never fills: its watch's event
// has woken the read that brought it, which was all it was for.
void InotifyDirectoryConnection::emptyWakePipe() {
    char bytes[64];
    while (read(wakePipe_.get(), bytes, sizeof bytes) > 0) {
    }
}

// One event; false when it ends the watch.
bool InotifyDirectoryConnection::handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return false;
    // Most events name an entry of the folder the last one named: its
    // watch is the one kept (see entryWatch_), and none of the looks below
    // can apply to it.
    Watch* const kept = event.len != 0 && event.wd == entryWatchId_ ? entryWatch_ : nullptr;
    if (!kept) return handleLookedUp(event);
    return handleInTree(event, *kept);
}

// An event whose watch is not the one kept: the wake pipe's, the watched
// folder's own end, a folder above, or a folder of the tree looked up.
bool InotifyDirectoryConnection::handleLookedUp(const inotify_event& event) {
    if (event.wd == wakeWatch_) {
        emptyWakePipe();
        return true;
    }
    if (event.wd == rootWatch_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
        return false;
    }
    // A folder above the watched one may show in the tree too (a bind
    // mount): its watch serves both.
    const bool above = !aboveWatches_.empty() && aboveWatches_.count(event.wd);
    if (above && !heardAbove(event)) return false;
    const auto watched = byWatch_.find(event.wd);
    if (watched == byWatch_.end()) return true;
    // Kept for the entries that follow, where none of the looks above can
    // apply to them: a watch of the tree alone, not of a folder above.
    if (event.len != 0 && !above) {
        entryWatchId_ = event.wd;
        entryWatch_ = &watched->second;
    }
    return handleInTree(event, watched->second);
}

// An event of a watch of the tree.
bool InotifyDirectoryConnection::handleInTree(const inotify_event& event, Watch& watch) {
    // Events without a name are about a watched folder itself. One gone
    // (removed, or its file system unmounted) takes its nodes with it.
    // One whose attributes changed may have opened its closed
    // subfolders.
    if (event.len == 0) {
        if (event.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
            folderGone(std::vector<NodeId>(watch.nodes), event.mask & IN_DELETE_SELF);
        } else if (event.mask & IN_ATTRIB) {
            for (const NodeId node : watch.nodes) {
                if (!nodes_.at(node).outside) marksOf(node).closed = true;
            }
            attributesChanged();
        }
        settle();
        return true;
    }
    const std::string_view name = event.name;
    const bool folder = event.mask & IN_ISDIR;
    // A folder that comes to a name is told once it is watched.
    const bool arrives = folder && (event.mask & (IN_CREATE | IN_MOVED_TO));
    const bool leaves = folder && (event.mask & (IN_DELETE | IN_MOVED_FROM));
    const bool attributes = folder && (event.mask & IN_ATTRIB);
    if (watch.outside == watch.nodes.size()) {
        // A folder out of the tree: told where it is found again, if it
        // is (what comes to it then is found by the walk there).
        if (!arrives) deferred_.push_back({event.wd, std::string(name)});
        return true;
    }
    const bool structural = arrives || leaves || attributes;
    if (attributes) attributesChanged();
    if (!structural && watch.outside == 0 && watch.nodes.size() == 1) {
        tellEntry(watch.nodes.front(), name);  // most events: a file of one folder
        return true;
    }
    for (const NodeId node : std::vector<NodeId>(watch.nodes)) {
        if (nodes_.at(node).outside) continue;
        if (!arrives) tellEntry(node, name);
        if (!structural) continue;
        if (leaves && !movedOn_.empty()) folderLeft(node, name);
        if (event.mask & IN_DELETE) {
            // The folder under the name was removed: nothing is there
            // to look at, and whatever comes to the name after comes
            // with an event of its own. A look would open the folders
            // on the way from the watched one, and a removal whose
            // folder someone still holds (a look in progress among
            // them) is heard here before the folder's own watch ends.
            const NodeId child = childOf(node, std::string(name));
            if (child != kNoNode) takeOut(child);
            continue;
        }
        if (!attributes) {
            mark(node, name, leaves, arrives ? Marked::arrived : Marked::left);
            continue;
        }
        // A folder closed to this user when it was met may be open now,
        // or subfolders of it closed. A folder watched already is not
        // walked again: that would cost its whole subtree, for each
        // change of its attributes.
        const NodeId child = childOf(node, std::string(name));
        if (child == kNoNode) {
            mark(node, name, true, Marked::look);
        } else if (nodes_.at(child).reach == Reach::closed) {
            marksOf(node).closed = true;
        } else if (nodes_.at(child).reach == Reach::watched) {
            marksOf(child).closed = true;
        }
    }
    // Settled at once: the events after this one are told under the
    // names the disk gives their folders now.
    if (structural) settle();
    return true;
}

void InotifyDirectoryConnection::tellEntry(NodeId node, std::string_view name) {
    if (const std::string* path = entryPath(node, name)) tell(node, name, *path);
}

// The path the watched folder has now, as the system tells it; empty
// when it cannot tell (a path longer than it gives back).
std::string InotifyDirectoryConnection::currentPath() {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", root_.get());
    const ssize_t length = readlink(link, pathBuffer_.data(), pathBuffer_.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= pathBuffer_.size()) return {};
    return std::string(pathBuffer_.data(), static_cast<std::size_t>(length));
}

// Follows a rename of a folder above the watched one, when one may
// have moved: a folder above was heard moving, the mount table changed,
// or some folder above could not be watched (then at every read). A
// watched folder removed keeps its path (the removal ends the watch
// when it is read); one whose new path cannot be told loses the watch.
void InotifyDirectoryConnection::followRootPath() {
    if (!askEveryRead_ && !pathStale_) return;
    askRootPath();
}

// The same in a walk, which reads no events while it goes: asked for
// each folder it reports.
void InotifyDirectoryConnection::askRootPath() {
    pathStale_ = false;
    if (takeRootPath() && !askEveryRead_) watchAncestors();
}

// Takes the path the system gives the watched folder now; true when
// it changed.
bool InotifyDirectoryConnection::takeRootPath() {
    // Asked before the link count: a path read from a folder removed
    // meanwhile is no path (the system marks it " (deleted)").
    const std::string now = currentPath();
    if (now == openedAs_ || rootRemoved()) return false;
    if (now.empty()) {
        lost_ = true;
        return false;
    }
    openedAs_ = now;
    folder_ = withTrailingSeparator(now);
    ++rootChanges_;
    return true;
}

bool InotifyDirectoryConnection::rootRemoved() const {
    struct stat status {};
    return fstat(root_.get(), &status) != 0 || status.st_nlink == 0;
}

// The watched folder's removal, rename or replacement is seen on its
// parent's watch; when there is none (inotify's watch limit, or a
// parent this user may enter but not read), the loop looks at the
// folder's link count instead. Every folder above is watched for its
// own moves, which change the watched folder's path: so the path is
// asked of the system only when one of them moved, or at every read
// when one of them cannot be watched.
void InotifyDirectoryConnection::watchAbove() {
    const std::string folder = folder_.substr(0, folder_.size() - 1);
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos || folder.empty()) {
        askEveryRead_ = true;
        return;
    }
    name_ = folder.substr(slash + 1);
    const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
    parentWatch_ = inotify_add_watch(inotify_.get(), parent.c_str(), kParentMask);
    if (parentWatch_ < 0) {
        askEveryRead_ = true;
        return;
    }
    aboveWatches_.insert(parentWatch_);
    forgetEntryWatch();
    watchAncestors();
}

// Watches the folders above the watched one's parent on its path now,
// and lets go of those no longer on it. The path is asked again after:
// a folder on it that moved meanwhile may have been missed, and a few
// tries that find it moving each time leave the path to be asked at
// every read.
void InotifyDirectoryConnection::watchAncestors() {
    for (int tries = 0; tries < 3; ++tries) {
        std::unordered_set<int> now;
        if (parentWatch_ >= 0) now.insert(parentWatch_);
        std::string above = folder_.substr(0, folder_.size() - 1);
        above.resize(above.rfind('/'));  // the parent
        while (!above.empty()) {
            above.resize(above.rfind('/'));
            const int watch = inotify_add_watch(inotify_.get(), above.empty() ? "/" : above.c_str(), kAncestorMask);
            if (watch < 0) {
                askEveryRead_ = true;
                break;
            }
            now.insert(watch);
        }
        for (const int watch : aboveWatches_) {
            if (!now.count(watch) && !byWatch_.count(watch)) inotify_rm_watch(inotify_.get(), watch);
        }
        aboveWatches_ = std::move(now);
        forgetEntryWatch();
        if (askEveryRead_ || !takeRootPath()) return;
    }
    askEveryRead_ = true;
}

// An event of a watch above the watched folder; false when it ends the
// watch (the watched folder's name removed or taken in its parent).
bool InotifyDirectoryConnection::heardAbove(const inotify_event& event) {
    if (event.wd == parentWatch_ && event.len != 0 && name_ == event.name &&
        (event.mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))) {
        return false;
    }
    if (event.len != 0) return true;
    if (event.mask & IN_IGNORED) {
        // Gone (its file system unmounted): nothing tells of moves above.
        aboveWatches_.erase(event.wd);
        if (event.wd == parentWatch_) parentWatch_ = -1;
        askEveryRead_ = true;
    }
    if (event.mask & (IN_MOVE_SELF | IN_IGNORED)) {
        pathStale_ = true;
        followRootPath();
    }
    return true;
}

}  // namespace folderwatch::inotify

namespace folderwatch {

std::string withTrailingSeparator(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

std::string currentDirectoryUtf8() {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return std::string();
    std::string folder = cwd;
    std::free(cwd);
    return folder;
}

std::shared_ptr<DirectoryConnection> makeDirectoryConnection(const std::string& folder, DirectoryListener* listener) {
    return std::make_shared<inotify::InotifyDirectoryConnection>(folder, listener);
}

std::shared_ptr<DirectoryConnection> makeCurrentDirectoryConnection(DirectoryListener* listener) {
    return makeDirectoryConnection(currentDirectoryUtf8(), listener);
}

}  // namespace folderwatch

