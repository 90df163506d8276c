#pragma once
// The directory connection on inotify. inotify watches one folder, not a
// subtree, so the connection keeps a watch on every folder below the
// watched one, and a tree of them: each node is the folder whose device and
// inode were seen when it was listed, under the name it was listed by. The
// disk decides that tree; events only say where to look.
//
// Each rule has one room:
// - directory_connection.cpp: the event reader (the loop over the queue,
//   what each event tells or marks) and the watched folder's own path and
//   removal, seen on the folders above it;
// - folder_tree.cpp: the tree and its identities, the marks events leave,
//   nodes taken out of the tree and dropped, watches shared by nodes;
// - folder_walk.cpp: the looks at marked names and the bounded walk that
//   watches, tells and lists a folder new to the tree, what waits for a
//   folder closed to this user, and the whole tree told again after the
//   mount table changes;
// - mount_follower.cpp: mounts and unmounts inside the tree;
// - mount_table_signal.cpp: the mount table's changes told without a call
//   to the system per look.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "directory_connection.h"
#include "mount_table_signal.h"

namespace folderwatch::inotify {

// Names created, deleted and renamed, contents written, attributes changed;
// the watched folders' own removal ends the watch. Watches are added through
// /proc/self/fd links, which must be followed.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// The watched folder's own removal, rename or replacement is seen on its
// parent: a folder that is some process's current folder (this one's, as a
// rule) tells its own watch only once the last process has left it. A
// folder above it that moves changes its path. Added to whatever watch the
// folder has already (a folder above may show inside the tree through a
// bind mount, and one inode has one watch), and a subset of kWatchMask, so
// that the tree's watch of such a folder keeps these too.
constexpr std::uint32_t kParentMask =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_MASK_ADD;
constexpr std::uint32_t kAncestorMask = IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_MASK_ADD;
static_assert(((kParentMask | kAncestorMask) & IN_ALL_EVENTS & ~kWatchMask) == 0);
// Folders that are listed are opened for reading; folders that are only
// passed through, or looked into by name, are reached with a path
// descriptor, which needs no more than the right to enter the folder above
// (a folder this user may enter but not list is still passed through).
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kReachFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// What a folder is, whatever it is named: none (all zero) when it could
// not be looked at.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

struct IdentityHash {
    std::size_t operator()(const Identity& identity) const {
        return std::hash<ino_t>()(identity.inode) * 31 + std::hash<dev_t>()(identity.device);
    }
};

inline Identity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// A folder as the system shows it: identity, change time, and the mount
// it was reached through (-1 when the system does not tell); `folder`
// false for anything else.
struct Looked {
    Identity identity;
    timespec changed{};
    int mount = -1;
    bool folder = false;
};

// What `name` in the folder open at `at` is, never through a symbolic link
// (the folder itself for an empty name); false when it cannot be looked at
// (errno tells why).
inline bool lookAt(int at, const char* name, Looked& looked) {
    struct statx status {};
    const int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
    if (statx(at, name, flags, STATX_TYPE | STATX_INO | STATX_CTIME | STATX_MNT_ID, &status) != 0) return false;
    looked.identity = {makedev(status.stx_dev_major, status.stx_dev_minor), static_cast<ino_t>(status.stx_ino)};
    looked.changed = {static_cast<time_t>(status.stx_ctime.tv_sec), static_cast<long>(status.stx_ctime.tv_nsec)};
    looked.mount = (status.stx_mask & STATX_MNT_ID) ? static_cast<int>(status.stx_mnt_id) : -1;
    looked.folder = S_ISDIR(status.stx_mode);
    return true;
}

// The subfolder `name` of the folder open at `at`, never through a symbolic
// link; invalid when it cannot be opened (errno tells why).
inline Descriptor openSubfolder(int at, const std::string& name) {
    return Descriptor(openat(at, name.c_str(), kOpenFolder | O_NOFOLLOW));
}

// The tree of watched folders. A node knows its name and its parent, not
// its path: a tree however deep costs memory in proportion to its folders,
// not to the sum of their path lengths. A node never moves: a folder that
// shows under another name is a new node there.
using NodeId = std::uint64_t;
constexpr NodeId kNoNode = 0;
constexpr NodeId kRootNode = 1;

enum class Reach : std::uint8_t {
    watched,  // watched and listed; its subfolders are its children
    closed,   // could not be opened for want of permission: tried again when attributes change
    loop,     // a folder above it met again (a bind mount): not walked
};

struct Node {
    NodeId parent = kNoNode;  // kept out of the tree, for the name it had
    std::string name;
    Identity identity;
    int watch = -1;
    int mount = -1;  // the mount it was reached through when listed (-1: not known)
    std::uint32_t depth = 0;
    Reach reach = Reach::watched;
    bool outside = false;  // taken out of the tree, waiting to be dropped
    // Watched, but closed to this user's listing since its attributes last
    // changed: a listener told of its entries could not look at them.
    bool shut = false;
    // The count of paths told when its attributes were last looked at (or
    // it was listed): what was told below it since may have been told
    // while it was closed for a moment (see followOpening).
    std::uint64_t attributesSeenAt = 0;
    // By name, in order: names are anyone's choice, and names chosen to
    // share one hash value would make a hash table a list.
    std::map<std::string, NodeId> children;
};

// A folder on the walk's way down, kept while the folders below it are
// walked; its descriptor is not.
struct Frame {
    NodeId node = kNoNode;
    std::size_t pathLength = 0;  // of the walk's path while it stands in this folder
    Identity identity;           // to know the folder again on the way back up
    bool counted = false;        // its identity is among those above the walk
    std::vector<std::string> subfolders;  // still to walk
};

// What a name was marked by: whether an event told it already; whether a
// folder came to it by an event (after the name may have been seen empty:
// whatever folder is there is new to a listener, even one it knew before,
// moved out and back); whether a folder the tree does not know may be there
// (a mount, an unmount, attributes, a folder listed again). A name only
// left, where no folder is known, needs no look.
struct NameMark {
    bool told = false;
    bool arrived = false;
    bool look = false;
};
enum class Marked { left, arrived, look };

// What the events marked in one folder, to be looked at on the disk: names,
// the whole folder (a mount changed), or its closed subfolders (its
// attributes changed).
struct Marks {
    bool all = false;
    bool closed = false;
    std::map<std::string, NameMark, std::less<>> names;
};

// A node taken out of the tree, and the reads of the queue before (all, and
// those that found it empty).
struct Outside {
    NodeId node = kNoNode;
    std::uint64_t readsBefore = 0;
    std::uint64_t emptyReadsBefore = 0;
};

// How long a node out of the tree keeps its watches: a rename's second half
// comes in the read after its first at the latest (both are queued by one
// call), or after an empty read that fell between them; a folder busy out
// of the tree keeps the queue from being read empty, and costs its events
// kept only that long.
constexpr std::uint64_t kOutsideEmptyReads = 2;
constexpr std::uint64_t kOutsideReads = 4;

// A watch's nodes (one per place its folder shows in the tree), and how
// many of them are out of the tree.
struct Watch {
    std::vector<NodeId> nodes;
    std::size_t outside = 0;
};

// An entry event of a folder out of the tree, kept until the folder is
// found in the tree again or dropped.
struct Deferred {
    int watch = -1;
    std::string name;
};

// A path told (the name in the folder of a node), with its number in the
// order of telling. Kept by node, not by path: a deep tree's paths are long.
// The name is kept among the names told last, one after another in a ring
// of bytes (see toldNames_), at `nameAt` of all the bytes ever written there.
struct ToldPath {
    std::uint64_t number = 0;
    NodeId in = kNoNode;
    std::uint64_t nameAt = 0;
    std::size_t nameLength = 0;
};
// An entry found by a listing that may have changed after changes still
// queued, left until the queue has been read through (see
// tellChangedLater): what a walk finds in a folder new to the tree (or
// changed while the first walk went on), and what a telling of the whole
// tree finds changed since the queue was last read (at `changed`). Or one
// a change of the mount table showed, left until the changes the queue
// held when the change was seen are told (see tellShownByMounts).
struct ChangedLater {
    timespec changed{};
    NodeId in = kNoNode;
    std::string name;
};

// Whether a walk tells what it finds: not at all (the first walk, but for
// what changed while it went on), at once (the folder it began at, in the
// place of the event that brought it), or by its change time (what lies
// below that folder, and a folder a look found rather than an event: see
// tellFound).
enum class Telling : std::uint8_t { none, now, byChange };

// How many of the paths told last are kept, and the room their names are
// kept in (64 bytes a path on average; names of the longest cut the paths
// kept to a quarter): a folder whose attributes changed after more than
// these were told is walked whole again.
constexpr std::size_t kToldKept = 16384;
constexpr std::size_t kToldNameBytes = kToldKept * 64;

// The most one read of the queue takes, and the longest event it can hold.
constexpr std::size_t kReadBytes = 65536;
constexpr std::size_t kLongestEvent = sizeof(inotify_event) + NAME_MAX + 1;

// How often the watched folder is looked at when its removal cannot be
// seen on its parent's watch.
constexpr int kRemovalCheckMilliseconds = 250;

// While changes come without a pause, each wake-up and read costs more
// than the changes it brings: a queue woken again within
// `kBusyNanoseconds` / `kPauseWorthEvents` of its last wake-up (changes
// coming at a pace that fills a pause with that many) is left to fill
// until `kBusyNanoseconds` after that wake-up before it is read (the
// batch told since is younger still). A change waits at most
// that much longer to be told; a release does not wait. A pause costs a
// poll, a timer's wake-up and a read, each dearer than a read that waits
// where wake-ups cost much (a virtual machine's): one that gathered fewer
// than `kPauseWorthEvents` events spared less than it cost (changes every
// 300 us gather two or three, and read as they come cost the monitor what
// they cost a plain loop; paused, some 1.5 times that); such pauses in a
// row let up to `kPausesSkippedAtMost` wake-ups go without one.
constexpr long kBusyNanoseconds = 1000000;
constexpr std::size_t kPauseWorthEvents = 8;
// The pace that fills a pause: wake-ups closer than this may let the queue fill.
constexpr long long kPaceNanoseconds = kBusyNanoseconds / static_cast<long long>(kPauseWorthEvents);

inline long long nanosecondsBetween(const timespec& from, const timespec& to) {
    return (to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}
constexpr unsigned kPausesSkippedAtMost = 64;

class InotifyDirectoryConnection final : public DirectoryConnection {
public:
    InotifyDirectoryConnection(const std::string& folder, DirectoryListener* listener);
    bool isOpen() const override { return open_; }
    // Every folder of the subtree is watched already.
    void addSubdirectory(const std::string&) override {}
    void removeSubdirectory(const std::string&) override {}
    void stop() override;
    void run() override;

private:
    bool isStopped() const { return stopped_.load(std::memory_order_relaxed); }
    Marks& marksOf(NodeId node) { return dirty_[{nodes_.at(node).depth, node}]; }
    // Marks of a folder that could not be looked at for want of permission
    // (or whose path showed another folder): kept, never dropped, and
    // looked at again when attributes change in the tree or the mount
    // table changes; forgotten with the node.
    void block(NodeId node, Marks&& marks) { merge(blocked_[node], std::move(marks)); }
    // Whether a read left anything for settle (marks, marks to try again,
    // nodes added whose deferred events wait) or for dropOutside: after
    // nearly every read nothing, as a file's event only tells it, and the
    // read loop makes neither call.
    bool marksWait() const { return retryBlocked_ || grown_ || !dirty_.empty(); }
    bool outsideWaits() const {
        return !blocked_.empty() || !movedOn_.empty() || !outside_.empty() || !deferred_.empty();
    }

    // The event reader and the watched folder's path (directory_connection.cpp).
    void tell(NodeId in, std::string_view name, const std::string& path);
    void endRun();
    bool watchLoop();
    bool tellQueuedBeforeLoss(char* buffer);
    bool tellQueued(char* buffer, std::size_t owed);
    void noteMountChange();
    bool tellShownByMounts(char* buffer);
    bool reopenMountTable();
    bool waitsInRead() const;
    ssize_t readQueue(char* buffer, std::size_t size, bool ready);
    long pauseDue();
    bool letQueueFill(pollfd& wake, long rest);
    void judgePause(std::size_t events);
    void makeWakePipe();
    void emptyWakePipe();
    bool handle(const inotify_event& event);
    bool handleLookedUp(const inotify_event& event);
    bool handleInTree(const inotify_event& event, Watch& watch);
    // The kept watch is looked up again: its folder's watch was removed,
    // or a folder above the watched one may now have that watch.
    void forgetEntryWatch() {
        entryWatchId_ = -1;
        entryWatch_ = nullptr;
    }
    void tellEntry(NodeId node, std::string_view name);
    std::string currentPath();
    void followRootPath();
    void askRootPath();
    bool takeRootPath();
    bool rootRemoved() const;
    void watchAbove();
    void watchAncestors();
    bool heardAbove(const inotify_event& event);

    // The tree, its identities and marks (folder_tree.cpp).
    void mark(NodeId node, std::string_view name, bool told, Marked why);
    void folderGone(const std::vector<NodeId>& gone, bool removed);
    void tellDeferred();
    static void merge(Marks& into, Marks&& from);
    void blockName(NodeId node, const std::string& name, const NameMark& named);
    void attributesChanged();
    void takeOut(NodeId node);
    void folderMovedOn(NodeId node, const std::string& name);
    void folderLeft(NodeId node, std::string_view name);
    void dropOutside();
    void drop(NodeId top);
    void releaseWatch(int watch, NodeId node, bool outside);
    NodeId addNode(NodeId parent, const std::string& name, const Identity& identity, int mount, int watch, Reach reach);
    NodeId childOf(NodeId parent, const std::string& name) const;
    std::optional<std::string> relativePath(NodeId node) const;
    // The path of the entry `name` of the node's folder, as it is
    // reported (the watched folder's path, the folder's below it, the
    // name), made in room kept from one event to the next; null once the
    // node is dropped. The folder's part stays in that room for the last
    // folder asked until the watched folder's path changes (a node never
    // moves): events come in runs for one folder, and there only the name
    // is copied.
    const std::string* entryPath(NodeId node, std::string_view name) {
        if ((prefixNode_ != node || prefixRootChanges_ != rootChanges_) && !makePrefix(node)) return nullptr;
        eventPath_.erase(prefixLength_);
        eventPath_.append(name);
        return &eventPath_;
    }
    bool makePrefix(NodeId node);
    NodeId nodeAt(std::string_view relative) const;

    // The bounded walk and the looks at marked names (folder_walk.cpp).
    void settle();
    void settleName(NodeId node, int folder, const std::string& name, const NameMark& marked);
    static bool isGoneOrClosed(int error);
    void retryClosed(NodeId node, int folder);
    void followOpening(NodeId node, int folder);
    void tellAgainBelow(NodeId node);
    void walk(NodeId parent, int parentFolder, const std::string& name, Telling telling);
    void enter(const Descriptor& folder, NodeId parent, const std::string& name, const std::string& relative,
               Telling telling, std::vector<Frame>& frames, std::unordered_set<Identity, IdentityHash>& above);
    static bool notOlder(const timespec& changed, const timespec& moment);
    template <typename CannotOpen, typename EnterOne>
    void descend(Descriptor current, std::string& path, std::vector<Frame>& frames,
                 std::unordered_set<Identity, IdentityHash>& above, bool endOnLoss, CannotOpen cannotOpen,
                 EnterOne enterOne);
    template <typename Entry>
    bool list(const Descriptor& folder, Entry entry);
    Descriptor backUp(Descriptor child, std::vector<Frame>& frames, std::string& path,
                      std::unordered_set<Identity, IdentityHash>& above);
    static bool isFolder(const Descriptor& fd, const Frame& frame);
    Descriptor openInTree(const std::string& relative, bool forListing);
    void cannotOpen(int error, int folder, NodeId parent, const std::string& name, Telling telling);
    void tellUnreached(NodeId parent, const std::string& name);
    void retellTree(NodeId shownFrom);
    void tellLater(NodeId in, std::string_view name, const timespec& changed = {});
    void tellHere(NodeId in, std::string_view name, const timespec& changed = {});
    void tellFound(NodeId in, std::string_view name, const timespec& changed);
    void tellChangedLater();
    void tellHeld(std::vector<ChangedLater>& held);
    bool enterToRetell(const Descriptor& folder, NodeId node, const std::string& relative, std::vector<Frame>& frames,
                       NodeId shownFrom);

    // The mount follower (mount_follower.cpp).
    void noteMountPoints();
    void followMounts();

    std::atomic<bool> stopped_{false};
    DirectoryListener* listener_;
    DirectoryChangeRuns* runs_;  // the listener's, when it takes its changes in runs
    const RunTakers* runTakers_;  // the listener's, when it tells whether its listeners take runs
    bool toldSinceRunEnded_ = false;
    // The watched folder's path as reported ('/' at the end), and as the
    // system gave it when last asked. The monitor thread's alone once run
    // has begun.
    std::string folder_;
    std::string openedAs_;
    Descriptor inotify_;  // blocking: where the monitor waits in a read, the read is the wait
    Descriptor wake_;
    // A pipe whose read end the queue watches: a byte written to it (by a
    // stop, or by the mount table's signal) wakes a read of the queue.
    Descriptor wakePipe_;
    Descriptor wakeWrite_;
    int wakeWatch_ = -1;
    Descriptor root_;  // the watched folder, whatever its path becomes
    int rootWatch_ = -1;
    int parentWatch_ = -1;
    std::string name_;  // the watched folder's name in its parent
    // The watches of the folders above the watched one (its parent's
    // among them); whether one of them moved since the path was asked, and
    // whether one could not be watched (the path is asked at every read).
    std::unordered_set<int> aboveWatches_;
    bool pathStale_ = false;
    bool askEveryRead_ = false;
    bool open_ = false;
    // Part of the tree could not be watched or listed: the watch is lost.
    bool lost_ = false;
    std::vector<char> listing_ = std::vector<char>(32768);  // getdents64's buffer
    std::vector<char> pathBuffer_ = std::vector<char>(PATH_MAX + 1);  // readlink's
    // The tree, and each watch's nodes; the monitor thread's alone once run
    // has begun.
    std::unordered_map<NodeId, Node> nodes_;
    std::unordered_map<int, Watch> byWatch_;
    // The watch of the tree the last entry event was of, where it is no
    // folder above the watched one's (-1: none): events come in runs for
    // one folder, and a run's look-ups cost a comparison each. An element
    // of byWatch_ stays where it is until it is erased, and the kept one
    // is forgotten then, and whenever the folders above are watched anew.
    int entryWatchId_ = -1;
    Watch* entryWatch_ = nullptr;
    NodeId nextNode_ = kRootNode + 1;
    // What the events read so far marked, by depth, and the nodes out of
    // the tree waiting to be dropped.
    std::map<std::pair<std::uint32_t, NodeId>, Marks> dirty_;
    std::vector<Outside> outside_;
    // Names a folder came to and may have left by the time they were
    // looked at, whose leaving may still be queued, with the count of
    // empty reads when each was noted: no node out of the tree is dropped
    // meanwhile (see folderMovedOn).
    std::map<std::pair<NodeId, std::string>, std::uint64_t> movedOn_;
    std::vector<Deferred> deferred_;
    // Marks that could not be looked at (a folder closed on the way, or
    // another folder at the path), and whether they are to be tried again.
    std::map<NodeId, Marks> blocked_;
    bool retryBlocked_ = false;
    std::unordered_set<NodeId> closedNodes_;  // folders closed when met
    bool grown_ = false;  // nodes were added since the events kept were last looked at
    std::uint64_t reads_ = 0;       // reads of the queue
    std::uint64_t emptyReads_ = 0;  // reads that found the queue empty
    // The folder whose prefix was asked last, the count of changes of the
    // watched folder's path it was made at, and its length at the start of
    // the path told for an event (see entryPath).
    std::uint64_t rootChanges_ = 0;
    NodeId prefixNode_ = kNoNode;
    std::uint64_t prefixRootChanges_ = 0;
    std::size_t prefixLength_ = 0;
    std::string eventPath_;
    // The paths told last (a ring), and how many were told in all.
    std::vector<ToldPath> told_ = std::vector<ToldPath>(kToldKept);
    std::uint64_t toldCount_ = 0;
    // The ring the names of the paths told last are kept in (a name is
    // never split at its end: it begins again at its start), and the bytes
    // written to it in all. Copying a name there is all a change costs.
    std::unique_ptr<char[]> toldNames_ = std::make_unique_for_overwrite<char[]>(kToldNameBytes);
    std::uint64_t toldNameBytes_ = 0;
    // When the first walk began (the clock file times are taken from): what
    // it finds in folders changed since is told once the watch runs.
    timespec walkBegan_{};
    // The mount table, whether it changed since it was read, and the mount
    // points inside the tree it showed then.
    Descriptor mountTable_;
    MountTableSignal tableSignal_;  // the monitor thread's
    std::set<std::string> mountPoints_;
    bool mountsChanged_ = false;
    // When the queue was last read, on the coarse clock: a change made
    // since may have an event still in the queue. When the last read that
    // took all the queue held began, before the read being told: every
    // change queued since came after it.
    timespec lastReadAt_{};
    timespec readThroughAt_{};
    // What listings left until the queue has been read through
    // (tellChangedLater), in the order they were found.
    std::vector<ChangedLater> changedLater_;
    // Set while the mount table's change is followed, before the queue is
    // read: what its looks tell has no event's place among the changes the
    // queue holds, and waits for them (see tellHere).
    bool tellingWaits_ = false;
    // When a change of the mount table was first seen since it was last
    // followed (on the fine clock), and the bytes the queue held then:
    // the change came before both. What its looks found changed before
    // then (shownByMounts_) is told once those bytes have been read and
    // told (see tellShownByMounts).
    timespec mountSeenAt_{};
    std::size_t mountQueued_ = 0;
    std::vector<ChangedLater> shownByMounts_;
    // When the monitor was last woken with changes (monotonic clock);
    // whether the queue was let fill before this read, whether the next
    // wake-up may let it fill (it is then a poll, not a read), and the
    // pauses to go without since one last gathered too little.
    timespec lastWokenAt_{};  // zero, long past: not read at the last wake-up
    // The same on the coarse clock file times are taken from, read at
    // every wake-up judged (and a fine read only where it cannot tell),
    // its tick, and whether that read stands for the moment before the
    // next read of the queue (see watchLoop).
    timespec lastWokenCoarse_{};
    long long coarseTickNanoseconds_ = 1000000000LL;
    bool wokenCoarseServes_ = false;
    bool paused_ = false;
    bool mayPause_ = false;
    unsigned pausesToSkip_ = 0;
    unsigned pausesSkipped_ = 0;
};

}  // namespace folderwatch::inotify
