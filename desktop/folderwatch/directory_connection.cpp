// The directory connection on inotify. inotify watches one folder, not a
// subtree, so the connection keeps a watch on every folder below the
// watched one, and a tree of them: each node is the folder whose device and
// inode were seen when it was listed, under the name it was listed by.
//
// The disk decides that tree; events only say where to look. A file's
// event is told as it comes, under the path its folder's node has. An
// event that brings a folder to a name, takes one away or swaps two
// (IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO on a folder) marks
// that name of that folder, and the marked names are looked at on the disk
// before the next event is told (shallowest folders first): a folder there
// whose identity the name's node has is left as it is; any other is new
// there, and is watched, then told, then listed, its entries told and its
// subfolders done the same way (so a listener that lists a folder when
// told of it misses nothing: every change after its listing is an event);
// a node whose folder is no longer there is told as removed. A rename's two
// halves, which may come in two reads or be swapped (RENAME_EXCHANGE), are
// never paired: each half only marks a name, and what the names hold says
// what happened. A node whose name now shows another folder, or nothing,
// keeps its watches a while out of the tree (until the queue has been read
// empty twice, or four times in all, as a rename's second half may come
// that late); the folder,
// wherever it went in the tree, is a new folder there, and what its watch
// heard meanwhile is told under that name (or, if it is not found in the
// tree, not at all). A folder's watch is shared by every node of that
// folder (a bind mount shows one folder in two places), its events told
// under each, and removed with the last of them. A folder met below itself
// (a bind mount of a folder above) is noted, not walked. A folder removed
// is forgotten as its own watch ends or its removal from its parent is
// heard, whichever comes first, so a tree removed costs no look at the
// disk for each of its folders.
//
// The walk over a new folder's subtree holds two descriptors at most
// beside the one of the folder it was found in, however deep the tree: it
// opens each folder from its parent's descriptor,
// closes the parent before it descends, and comes back up through "..",
// checking that it is back where it left. Each watch is added through the
// descriptor the folder was listed by (/proc/self/fd/N), so the folder
// watched is the folder listed, whatever the names above it have become,
// and no path has to fit PATH_MAX. Whatever cannot be watched or listed
// (out of descriptors or memory, inotify's watch limit, an error) costs the
// watch its trust: what can be listed is still reported, then
// `disconnected`. A folder closed to this user is no loss while it stays
// closed; it is walked when its attributes change. The watched folder's path
// is asked of the system once for each read of the queue and for each
// folder a walk reports, so that a rename of a folder above it is followed.
//
// The first walk, made while the connection is created, reports nothing it
// finds, except in folders whose change time is not older than the walk:
// what was made or renamed there while the walk went on is reported when
// the watch begins to run. Mounts inside the tree show in the mount table
// (/proc/self/mountinfo, which tells a change by POLLPRI): once the queue
// has been read empty, each mount point that came or went is looked at like
// a marked name, and every folder that shares the identity its node had is
// listed again.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "directory_connection.h"

namespace folderwatch {

namespace {

// Names created, deleted and renamed, contents written, attributes changed;
// the watched folders' own removal ends the watch. Watches are added through
// /proc/self/fd links, which must be followed.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// The watched folder's own removal is seen on its parent: a folder that is
// some process's current folder (this one's, as a rule) tells its own
// watch only once the last process has left it.
constexpr std::uint32_t kParentMask = IN_DELETE | IN_MOVED_FROM | IN_DONT_FOLLOW | IN_ONLYDIR;
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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

Identity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// The subfolder `name` of the folder open at `at`, never through a symbolic
// link; invalid when it cannot be opened (errno tells why).
Descriptor openSubfolder(int at, const std::string& name) {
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
    std::uint32_t depth = 0;
    Reach reach = Reach::watched;
    bool outside = false;  // taken out of the tree, waiting to be dropped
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

// The most one read of the queue takes.
constexpr std::size_t kReadBytes = 65536;

// How often the watched folder is looked at when its removal cannot be
// seen on its parent's watch.
constexpr int kRemovalCheckMilliseconds = 250;

class InotifyDirectoryConnection final : public DirectoryConnection {
public:
    InotifyDirectoryConnection(const std::string& folder, DirectoryListener* listener)
        : listener_(listener), runs_(dynamic_cast<DirectoryChangeRuns*>(listener)),
          folder_(withTrailingSeparator(folder)) {
        // Before anything is looked at: a change from now on is newer.
        clock_gettime(CLOCK_REALTIME_COARSE, &walkBegan_);
        try {
            nodes_[kRootNode];
            inotify_ = Descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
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
                mountPoints_ = mountsInside();
                walk(kNoNode, -1, std::string(), false);
                rootWatch_ = nodes_.at(kRootNode).watch;
                if (rootWatch_ >= 0) watchParent();
            }
        } catch (...) {
            // Out of memory: no watch to run.
            lost_ = true;
        }
        // A tree that cannot be watched whole is no watch to run.
        open_ = rootWatch_ >= 0 && !lost_;
        if (!open_) listener_->disconnected();
    }

    bool isOpen() const override { return open_; }
    // Every folder of the subtree is watched already.
    void addSubdirectory(const std::string&) override {}
    void removeSubdirectory(const std::string&) override {}

    void stop() override {
        stopped_ = true;
        const std::uint64_t one = 1;
        if (wake_.valid() && write(wake_.get(), &one, sizeof one) < 0) {
            // The counter cannot overflow with one write per stop.
        }
    }

    // The thread's whole body: whatever ends the watch, memory running out
    // included, is told as `disconnected`, and nothing is thrown.
    void run() override {
        if (!open_) return;
        bool stopped = false;
        try {
            reportCaughtUp();
            stopped = watchLoop();
        } catch (...) {
            // Out of memory, or a listener that threw: the watch is lost.
            stopped = false;
        }
        if (stopped || isStopped()) return;
        try {
            endRun();
            listener_->disconnected();
        } catch (...) {
            // The listener's own failure ends nothing more than the watch.
        }
    }

private:
    bool isStopped() const { return stopped_.load(std::memory_order_relaxed); }

    void tell(const std::string& path) {
        toldSinceRunEnded_ = true;
        listener_->contentsChanged(path);
    }

    // A run of changes is over (a read told, and what it marked looked at):
    // a listener that hands changes on in runs may do so now.
    void endRun() {
        if (!toldSinceRunEnded_ || !runs_ || isStopped()) return;
        toldSinceRunEnded_ = false;
        runs_->runEnded();
    }

    // What the first walk found in folders changed since it began, told
    // now that the watch runs.
    void reportCaughtUp() {
        for (const auto& [node, name] : std::exchange(caughtUp_, {})) {
            if (isStopped()) return;
            if (const std::string* prefix = prefixOf(node)) tell(*prefix + name);
        }
        endRun();
    }

    // Returns true when stopped, false when the watch was lost.
    bool watchLoop() {
        alignas(inotify_event) char buffer[kReadBytes];
        pollfd fds[3] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {mountTable_.get(), POLLPRI, 0}};
        // Without the parent's watch, the watched folder's removal shows
        // only in its link count (its own watch hears of it once the last
        // process has left it, and this one holds it open).
        const int timeout = parentWatch_ < 0 ? kRemovalCheckMilliseconds : -1;
        // Seen removed that way: the queue is read until it is empty, what it
        // holds told, then the loss.
        bool rootGone = false;
        // The queue is read until a read finds it empty, and waited for
        // only then: that read is where nodes out of the tree and mounts
        // are settled, and a queue that a busy folder never lets stay empty
        // for long still comes to it.
        bool drained = true;
        for (;;) {
            if (isStopped()) return true;
            if (drained && !rootGone) {
                const int ready = poll(fds, 3, timeout);
                if (ready < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                if (fds[1].revents != 0) return true;
                if (fds[2].revents & (POLLPRI | POLLERR)) mountsChanged_ = true;
                if (ready == 0) {
                    if (!rootRemoved()) continue;
                    rootGone = true;
                }
            }
            const ssize_t length = read(inotify_.get(), buffer, sizeof buffer);
            ++reads_;
            drained = length < 0 && errno == EAGAIN;
            if (drained) {
                ++emptyReads_;
                if (mountsChanged_) followMounts();
                settle();
                dropOutside();
                endRun();
                if (lost_ || rootGone) return false;
                continue;
            }
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) return false;
            // A folder above the watched one may have been renamed: the
            // batch is told under the path the watched folder has now.
            followRootPath();
            for (const char* p = buffer; p < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                if (isStopped()) return true;
                if (!handle(*event)) return false;
            }
            settle();
            dropOutside();
            endRun();
            // Every change of the batch is told before the loss is.
            if (lost_) return false;
            if (parentWatch_ < 0 && rootRemoved()) rootGone = true;
        }
    }

    // One event; false when it ends the watch.
    bool handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) return false;
        if (event.wd == rootWatch_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
            return false;
        }
        if (event.wd == parentWatch_ && event.wd != rootWatch_) {
            return !(event.len != 0 && name_ == event.name && (event.mask & (IN_DELETE | IN_MOVED_FROM)));
        }
        const auto watched = byWatch_.find(event.wd);
        if (watched == byWatch_.end()) return true;
        Watch& watch = watched->second;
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
        if (!structural && watch.outside == 0 && watch.nodes.size() == 1) {
            tellEntry(watch.nodes.front(), name);  // most events: a file of one folder
            return true;
        }
        for (const NodeId node : std::vector<NodeId>(watch.nodes)) {
            if (nodes_.at(node).outside) continue;
            if (!arrives) tellEntry(node, name);
            if (!structural) continue;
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

    void tellEntry(NodeId node, std::string_view name) {
        const std::string* prefix = prefixOf(node);
        if (!prefix) return;
        eventPath_.assign(*prefix).append(name);
        tell(eventPath_);
    }

    Marks& marksOf(NodeId node) { return dirty_[{nodes_.at(node).depth, node}]; }

    void mark(NodeId node, std::string_view name, bool told, Marked why) {
        Marks& marks = marksOf(node);
        auto it = marks.names.find(name);
        if (it == marks.names.end()) it = marks.names.emplace(std::string(name), NameMark{}).first;
        NameMark& named = it->second;
        named.told = named.told || told;
        named.arrived = named.arrived || why == Marked::arrived;
        named.look = named.look || why == Marked::look;
    }

    // The folder of these nodes is gone: its watch has ended. One removed
    // is simply forgotten (a folder made under its name comes with an event
    // of its own); on one whose file system went away (an unmount, which
    // brings no event) the folder the name shows now is looked at.
    void folderGone(const std::vector<NodeId>& gone, bool removed) {
        for (const NodeId node : gone) {
            if (!nodes_.count(node)) continue;
            const Node& current = nodes_.at(node);
            const NodeId parent = current.parent;
            const std::string name = current.name;
            const bool inTree = !current.outside;
            drop(node);
            if (!removed && inTree && parent != kNoNode && nodes_.count(parent)) mark(parent, name, false, Marked::look);
        }
    }

    // Looks at every name marked, shallowest folders first: what a folder
    // holds is settled before anything below it, so that a folder reached
    // by a name that no longer leads to it is found out of the tree before
    // it is looked into. A folder whose path no longer leads to it is left:
    // the event that took it away marks the name above it.
    void settle() {
        while (!dirty_.empty() && !isStopped()) {
            const auto first = dirty_.begin();
            const NodeId node = first->first.second;
            Marks marks = std::move(first->second);
            dirty_.erase(first);
            if (!nodes_.count(node) || nodes_.at(node).outside) continue;
            // A folder that only left a name where none is known leaves
            // nothing to do (one removed was forgotten as its watch ended):
            // the common case of a tree removed, one folder at a time, costs
            // no look at the disk.
            std::erase_if(marks.names, [&](const auto& named) {
                return !named.second.arrived && !named.second.look && childOf(node, named.first) == kNoNode;
            });
            if (marks.names.empty() && !marks.all && !marks.closed) continue;
            const auto relative = relativePath(node);
            if (!relative) continue;
            Descriptor folder = openInTree(*relative);
            if (!folder.valid()) {
                if (!isGoneOrClosed(errno)) lost_ = true;
                continue;
            }
            struct stat status {};
            if (fstat(folder.get(), &status) != 0) {
                lost_ = true;
                continue;
            }
            if (identityOf(status) != nodes_.at(node).identity) continue;
            if (marks.all) {
                const bool listed = list(folder, [&](const char* entry, unsigned char type) {
                    if (type == DT_DIR || type == DT_UNKNOWN) marks.names.try_emplace(entry, NameMark{false, false, true});
                });
                if (!listed) lost_ = true;
                for (const auto& [name, child] : nodes_.at(node).children) marks.names.try_emplace(name, NameMark{});
            }
            for (const auto& [name, named] : marks.names) {
                if (!nodes_.count(node) || isStopped()) break;
                settleName(node, folder.get(), name, named);
            }
            if (marks.closed && nodes_.count(node)) retryClosed(node, folder.get());
        }
        if (std::exchange(grown_, false)) tellDeferred();
    }

    // The events of folders out of the tree, told under the names they are
    // found by again; forgotten with the folders' last nodes.
    void tellDeferred() {
        std::erase_if(deferred_, [&](const Deferred& event) {
            const auto watched = byWatch_.find(event.watch);
            if (watched == byWatch_.end()) return true;
            if (watched->second.outside == watched->second.nodes.size()) return false;
            for (const NodeId node : watched->second.nodes) {
                if (!nodes_.at(node).outside) tellEntry(node, event.name);
            }
            return true;
        });
    }

    // The name `name` of the node's folder (open at `folder`), as the disk
    // has it now against the node's child of that name.
    void settleName(NodeId node, int folder, const std::string& name, const NameMark& marked) {
        struct stat status {};
        const bool found = fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
        const int error = errno;
        const NodeId child = childOf(node, name);
        if (found && S_ISDIR(status.st_mode)) {
            if (child != kNoNode) {
                const Node& known = nodes_.at(child);
                // The folder it was, unless it came back to the name; one
                // closed when met stays so until its attributes change.
                if (known.identity == identityOf(status) && !marked.arrived) return;
                takeOut(child);
            }
            walk(node, folder, name, true);
            return;
        }
        if (!found && !isGoneOrClosed(error)) {
            lost_ = true;
            return;
        }
        if (!found && (error == EACCES || error == EPERM)) {
            // Nothing this user may look at (a folder it may list, not
            // enter): what the event said is all there is to tell.
            if (!marked.told) tellEntry(node, name);
            return;
        }
        // Not a folder there now (a file, or nothing).
        if (child == kNoNode) return;
        takeOut(child);
        if (!marked.told) tellEntry(node, name);
    }

    static bool isGoneOrClosed(int error) {
        return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES || error == EPERM;
    }

    // The subfolders of the node's folder (open at `folder`) that were
    // closed when met, each walked again (and noted again while it stays
    // closed).
    void retryClosed(NodeId node, int folder) {
        std::vector<std::string> closed;
        for (const auto& [name, child] : nodes_.at(node).children) {
            if (nodes_.at(child).reach == Reach::closed) closed.push_back(name);
        }
        for (const std::string& name : closed) {
            if (!nodes_.count(node) || isStopped()) return;
            drop(childOf(node, name));
            walk(node, folder, name, true);
        }
    }

    // A node whose name no longer leads to its folder: out of the tree, its
    // watches kept a while (see kOutsideReads), then dropped. The folder,
    // wherever it went in the tree, is found there as a new one, and what
    // its watches heard meanwhile is told there.
    void takeOut(NodeId node) {
        Node& taken = nodes_.at(node);
        auto& siblings = nodes_.at(taken.parent).children;
        const auto it = siblings.find(taken.name);
        if (it != siblings.end() && it->second == node) siblings.erase(it);
        std::vector<NodeId> pending{node};
        while (!pending.empty()) {
            Node& below = nodes_.at(pending.back());
            pending.pop_back();
            below.outside = true;
            if (below.watch >= 0) ++byWatch_.at(below.watch).outside;
            for (const auto& [name, child] : below.children) pending.push_back(child);
        }
        outside_.push_back({node, reads_, emptyReads_});
    }

    void dropOutside() {
        std::erase_if(outside_, [&](const Outside& entry) {
            if (entry.emptyReadsBefore + kOutsideEmptyReads > emptyReads_ && entry.readsBefore + kOutsideReads > reads_) {
                return false;
            }
            drop(entry.node);
            return true;
        });
        tellDeferred();
    }

    // Forgets a node and everything below it, one node at a time (a
    // recursion would go as deep as the tree); a watch goes with the last
    // node of its folder.
    void drop(NodeId top) {
        if (top == kNoNode || top == kRootNode || !nodes_.count(top)) return;
        const Node& first = nodes_.at(top);
        if (!first.outside && nodes_.count(first.parent)) {
            auto& siblings = nodes_.at(first.parent).children;
            const auto it = siblings.find(first.name);
            if (it != siblings.end() && it->second == top) siblings.erase(it);
        }
        std::vector<NodeId> pending{top};
        while (!pending.empty()) {
            const NodeId node = pending.back();
            pending.pop_back();
            const auto it = nodes_.find(node);
            if (it == nodes_.end()) continue;
            for (const auto& [name, child] : it->second.children) pending.push_back(child);
            if (it->second.watch >= 0) releaseWatch(it->second.watch, node, it->second.outside);
            nodes_.erase(it);
        }
    }

    void releaseWatch(int watch, NodeId node, bool outside) {
        const auto it = byWatch_.find(watch);
        if (it == byWatch_.end()) return;
        if (std::erase(it->second.nodes, node) != 0 && outside) --it->second.outside;
        if (!it->second.nodes.empty()) return;
        byWatch_.erase(it);
        inotify_rm_watch(inotify_.get(), watch);
    }

    // Watches the folder `name` of node `parent`'s folder (open at
    // `parentFolder`; the watched folder itself for kNoNode) and every
    // folder below it, each before it is told and listed. With `report`,
    // the folder and everything found in it is told: it may have been made
    // before its folder's watch began. An entry made after may come twice,
    // never not at all.
    void walk(NodeId parent, int parentFolder, const std::string& name, bool report) {
        std::string path;
        // The folders above the walk, by identity: a folder met again below
        // itself (a bind mount) is not walked into.
        std::unordered_set<Identity, IdentityHash> above;
        if (parent != kNoNode) {
            const auto parentPath = relativePath(parent);
            if (!parentPath) return;
            path = *parentPath + name + "/";
            for (NodeId at = parent; at != kNoNode; at = nodes_.at(at).parent) above.insert(nodes_.at(at).identity);
        }
        Descriptor current = parent == kNoNode ? openInTree(std::string()) : openSubfolder(parentFolder, name);
        if (!current.valid()) {
            if (parent == kNoNode) {
                lost_ = true;
            } else {
                cannotOpen(errno, parentFolder, parent, name, report);
            }
            return;
        }
        std::vector<Frame> frames;
        enter(current, parent, name, path, report, frames, above);
        // Without reporting, a walk that lost the watch has nothing left to do.
        while (!frames.empty() && !isStopped() && (report || !lost_)) {
            Frame& top = frames.back();
            if (top.subfolders.empty()) {
                current = backUp(std::move(current), frames, path, above);
                continue;
            }
            const std::string next = std::move(top.subfolders.back());
            top.subfolders.pop_back();
            Descriptor child = openSubfolder(current.get(), next);
            if (!child.valid()) {
                cannotOpen(errno, current.get(), top.node, next, report);
                continue;
            }
            current = std::move(child);
            const NodeId node = top.node;
            path.append(next).push_back('/');
            enter(current, node, next, path, report, frames, above);
        }
    }

    // Watches and lists the folder open at `folder` (named `name` in the
    // folder of node `parent`, kNoNode for the watched folder), telling it
    // and its files when asked (its subfolders are told as they are
    // entered, once watched), and pushes its frame. Without `report` (the
    // first walk), the entries of a folder changed since the walk began are
    // kept to be told when the watch runs.
    void enter(const Descriptor& folder, NodeId parent, const std::string& name, const std::string& relative,
               bool report, std::vector<Frame>& frames, std::unordered_set<Identity, IdentityHash>& above) {
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder.get());
        const int watch = inotify_add_watch(inotify_.get(), link, kWatchMask);
        const int watchError = errno;
        // Looked at once the watch is on: a change the watch missed shows
        // in the change time.
        struct stat status {};
        if (fstat(folder.get(), &status) != 0) {
            // A frame all the same, for the walk to come back up from.
            lost_ = true;
            frames.push_back(Frame{kNoNode, relative.size(), {}, false, {}});
            return;
        }
        const Identity identity = identityOf(status);
        if (report && parent != kNoNode) followRootPath();
        const std::string told = report && parent != kNoNode ? folder_ + relative.substr(0, relative.size() - 1) : "";
        if (above.count(identity)) {
            // Met again below itself: its watch, if it got one, is the one
            // of the folder above.
            if (parent != kNoNode) addNode(parent, name, identity, -1, Reach::loop);
            if (!told.empty()) tell(told);
            frames.push_back(Frame{kNoNode, relative.size(), identity, false, {}});
            return;
        }
        if (watch < 0 && watchError != EACCES) lost_ = true;
        NodeId node = kRootNode;
        if (parent == kNoNode) {
            Node& root = nodes_.at(kRootNode);
            root.identity = identity;
            if (watch >= 0 && root.watch < 0) {
                root.watch = watch;
                byWatch_[watch].nodes.push_back(kRootNode);
            }
        } else {
            node = addNode(parent, name, identity, watch, watch >= 0 ? Reach::watched : Reach::closed);
        }
        if (!told.empty()) {
            tell(told);
            // The listener may have taken its time: its entries are told
            // under the path the watched folder has now.
            followRootPath();
        }
        above.insert(identity);
        Frame frame{node, relative.size(), identity, true, {}};
        const bool catchUp = !report && changedSinceWalkBegan(status);
        // Without a watch and with nothing to report, the listing would serve nothing.
        if (watch >= 0 || report || catchUp) {
            const bool listed = list(folder, [&](const char* entry, unsigned char type) {
                if (catchUp) caughtUp_.emplace_back(node, entry);
                bool subfolder = type == DT_DIR;
                if (type == DT_UNKNOWN) {
                    struct stat entryStatus {};
                    subfolder = fstatat(folder.get(), entry, &entryStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(entryStatus.st_mode);
                }
                if (subfolder) {
                    frame.subfolders.emplace_back(entry);
                } else if (report && !isStopped()) {
                    tell(folder_ + relative + entry);
                }
            });
            if (!listed) lost_ = true;
        }
        frames.push_back(std::move(frame));
    }

    NodeId addNode(NodeId parent, const std::string& name, const Identity& identity, int watch, Reach reach) {
        drop(childOf(parent, name));
        const NodeId node = nextNode_++;
        Node& added = nodes_[node];
        added.parent = parent;
        added.name = name;
        added.identity = identity;
        added.depth = nodes_.at(parent).depth + 1;
        added.reach = reach;
        grown_ = true;
        if (watch >= 0) {
            added.watch = watch;
            byWatch_[watch].nodes.push_back(node);
        }
        nodes_.at(parent).children[name] = node;
        return node;
    }

    bool changedSinceWalkBegan(const struct stat& status) const {
        return status.st_ctim.tv_sec > walkBegan_.tv_sec ||
               (status.st_ctim.tv_sec == walkBegan_.tv_sec && status.st_ctim.tv_nsec >= walkBegan_.tv_nsec);
    }

    // Calls `entry` (name, d_type) for each entry of the folder but "." and
    // "..". False when the listing failed; a folder removed meanwhile lists
    // as empty.
    template <typename Entry>
    bool list(const Descriptor& folder, Entry entry) {
        for (;;) {
            const ssize_t length = getdents64(folder.get(), listing_.data(), listing_.size());
            if (length == 0) return true;
            if (length < 0) return errno == ENOENT;
            for (ssize_t at = 0; at < length;) {
                const auto* record = reinterpret_cast<const dirent64*>(listing_.data() + at);
                at += record->d_reclen;
                const std::string_view name = record->d_name;
                if (name != "." && name != "..") entry(record->d_name, record->d_type);
            }
        }
    }

    // After the walk has done the folder of the top frame, open at `child`:
    // the folder of the frame below, reached through ".." or else by its
    // names in the tree, and only when it is that folder still. A frame
    // that cannot be reached is given up, with its parent tried next: its
    // folder was removed or renamed (the event that did it marks its name),
    // or could not be opened, which leaves its other subfolders unwalked.
    Descriptor backUp(Descriptor child, std::vector<Frame>& frames, std::string& path,
                      std::unordered_set<Identity, IdentityHash>& above) {
        const auto pop = [&] {
            if (frames.back().counted) above.erase(frames.back().identity);
            frames.pop_back();
        };
        pop();
        while (!frames.empty()) {
            const Frame& top = frames.back();
            path.resize(top.pathLength);
            Descriptor parent = child.valid() ? Descriptor(openat(child.get(), "..", kOpenFolder)) : Descriptor();
            child.reset();
            if (isFolder(parent, top)) return parent;
            // Two descriptors at most: the wrong folder goes before the
            // names are walked.
            parent.reset();
            parent = openInTree(path);
            if (isFolder(parent, top)) return parent;
            if (!parent.valid() && !isGoneOrClosed(errno)) {
                // The subfolders it had left to walk stay unwalked.
                lost_ = true;
                if (top.node != kNoNode) {
                    for (const std::string& name : top.subfolders) tellUnreached(top.node, name);
                }
            }
            pop();
        }
        return Descriptor();
    }

    static bool isFolder(const Descriptor& fd, const Frame& frame) {
        struct stat status {};
        return fd.valid() && fstat(fd.get(), &status) == 0 && identityOf(status) == frame.identity;
    }

    // The folder opened one name at a time from the watched one, never
    // through a symbolic link, so that a folder swapped for a link to
    // elsewhere is not listed; invalid when a step fails (errno tells why).
    Descriptor openInTree(const std::string& relative) {
        if (relative.empty()) return Descriptor(openat(root_.get(), ".", kOpenFolder));
        Descriptor fd;
        for (std::size_t start = 0; start < relative.size();) {
            const std::size_t slash = relative.find('/', start);
            const std::string name = relative.substr(start, slash - start);
            Descriptor next(openat(fd.valid() ? fd.get() : root_.get(), name.c_str(), kOpenFolder | O_NOFOLLOW));
            const int error = errno;
            fd = std::move(next);
            if (!fd.valid()) {
                errno = error;
                break;
            }
            start = slash == std::string::npos ? relative.size() : slash + 1;
        }
        return fd;
    }

    // The folder `name` in the folder of node `parent` (open at `folder`)
    // could not be opened: gone, renamed, or turned into a file or a link
    // is no loss (its rename or removal marks its name); one closed to this
    // user is noted and walked when its attributes or its parent's change;
    // anything else (out of descriptors or memory, an error) leaves the
    // watch with a hole, the folder told all the same.
    void cannotOpen(int error, int folder, NodeId parent, const std::string& name, bool report) {
        switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            break;
        case EACCES:
        case EPERM: {
            struct stat status {};
            const Identity identity =
                fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? identityOf(status) : Identity{};
            addNode(parent, name, identity, -1, Reach::closed);
            if (report) tellEntry(parent, name);
            break;
        }
        default:
            lost_ = true;
            if (report) tellUnreached(parent, name);
        }
    }

    // A subfolder the walk could not reach, told as an entry of its folder
    // before the loss is.
    void tellUnreached(NodeId parent, const std::string& name) {
        if (!isStopped()) tellEntry(parent, name);
    }

    NodeId childOf(NodeId parent, const std::string& name) const {
        const auto& children = nodes_.at(parent).children;
        const auto it = children.find(name);
        return it == children.end() ? kNoNode : it->second;
    }

    // The folder's path relative to the watched one ("" or ending in '/'),
    // for a node out of the tree the path it had; nothing once a folder on
    // the way was dropped.
    std::optional<std::string> relativePath(NodeId node) const {
        std::vector<const std::string*> names;
        for (; node != kRootNode; node = nodes_.at(node).parent) {
            if (node == kNoNode || !nodes_.count(node)) return std::nullopt;
            names.push_back(&nodes_.at(node).name);
        }
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) path.append(**it).push_back('/');
        return path;
    }

    // The watched folder's path and the folder's path below it, as the
    // folder's entries are reported; null once the node is dropped. Kept for
    // the last folder asked until the watched folder's path changes (a node
    // never moves): events come in runs for one folder.
    const std::string* prefixOf(NodeId node) {
        if (prefixNode_ != node || prefixRootChanges_ != rootChanges_) {
            const auto path = relativePath(node);
            if (!path) return nullptr;
            prefix_ = folder_ + *path;
            prefixNode_ = node;
            prefixRootChanges_ = rootChanges_;
        }
        return &prefix_;
    }

    // The node of the folder at `relative` ("a/b", as the mount table names
    // it) below the watched folder; kNoNode when it is not in the tree.
    NodeId nodeAt(std::string_view relative) const {
        NodeId node = kRootNode;
        while (!relative.empty() && node != kNoNode) {
            const auto slash = relative.find('/');
            node = childOf(node, std::string(relative.substr(0, slash)));
            relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        }
        return node;
    }

    // The path the watched folder has now, as the system tells it; empty
    // when it cannot tell (a path longer than it gives back).
    std::string currentPath() {
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", root_.get());
        const ssize_t length = readlink(link, pathBuffer_.data(), pathBuffer_.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= pathBuffer_.size()) return {};
        return std::string(pathBuffer_.data(), static_cast<std::size_t>(length));
    }

    // Follows a rename of a folder above the watched one. A watched folder
    // removed keeps its path (the removal ends the watch when it is read);
    // one whose new path cannot be told loses the watch.
    void followRootPath() {
        // Asked before the link count: a path read from a folder removed
        // meanwhile is no path (the system marks it " (deleted)").
        const std::string now = currentPath();
        if (now == openedAs_ || rootRemoved()) return;
        if (now.empty()) {
            lost_ = true;
            return;
        }
        openedAs_ = now;
        folder_ = withTrailingSeparator(now);
        ++rootChanges_;
    }

    bool rootRemoved() const {
        struct stat status {};
        return fstat(root_.get(), &status) != 0 || status.st_nlink == 0;
    }

    // The watched folder's removal is seen on its parent's watch; when there
    // is none (inotify's watch limit, or a parent this user may enter but
    // not read), the loop looks at the folder's link count instead.
    void watchParent() {
        std::string folder = folder_.substr(0, folder_.size() - 1);
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos || folder.empty()) return;
        name_ = folder.substr(slash + 1);
        const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
        parentWatch_ = inotify_add_watch(inotify_.get(), parent.c_str(), kParentMask);
    }

    // The mounts whose mount point lies below the watched folder: mount id
    // and the mount point's path relative to the watched folder. A line of
    // the table reads "id parent major:minor root mount-point options ...",
    // with space, tab, newline and backslash in a path written as \ooo.
    std::set<std::pair<int, std::string>> mountsInside() {
        std::set<std::pair<int, std::string>> inside;
        if (!mountTable_.valid()) return inside;
        std::string table;
        if (lseek(mountTable_.get(), 0, SEEK_SET) != 0) {
            lost_ = true;
            return inside;
        }
        for (;;) {
            const std::size_t had = table.size();
            table.resize(had + 65536);
            const ssize_t got = read(mountTable_.get(), table.data() + had, 65536);
            table.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (got == 0) break;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                lost_ = true;
                return inside;
            }
        }
        for (std::string_view rest = table; !rest.empty();) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            std::string_view fields[5];
            std::size_t count = 0;
            for (; count < 5 && !line.empty(); ++count) {
                const auto space = line.find(' ');
                fields[count] = line.substr(0, space);
                line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
            }
            if (count < 5) continue;
            const std::string point = unescapeMountPath(fields[4]);
            if (point.size() <= folder_.size() || point.compare(0, folder_.size(), folder_) != 0) continue;
            inside.emplace(std::atoi(std::string(fields[0]).c_str()), point.substr(folder_.size()));
        }
        return inside;
    }

    static std::string unescapeMountPath(std::string_view text) {
        std::string path;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
            if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                path.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
                i += 3;
            } else {
                path.push_back(text[i]);
            }
        }
        return path;
    }

    // The mount table changed. It is read once the queue is empty, so that
    // what the queue held for the folders concerned is told first. A mount
    // point below the watched folder that was mounted on covers what the
    // tree knew there, and one unmounted shows again what it covered:
    // either way its name is looked at, as a name an event marked, and
    // every folder that has the identity its node had is listed again.
    void followMounts() {
        mountsChanged_ = false;
        const auto now = mountsInside();
        std::vector<std::pair<int, std::string>> changed;
        std::set_symmetric_difference(now.begin(), now.end(), mountPoints_.begin(), mountPoints_.end(),
                                      std::back_inserter(changed));
        mountPoints_ = now;
        for (const auto& [id, relative] : changed) {
            const auto slash = relative.rfind('/');
            const NodeId parent = slash == std::string::npos ? kRootNode : nodeAt(std::string_view(relative).substr(0, slash));
            if (parent == kNoNode || nodes_.at(parent).reach != Reach::watched) continue;
            const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
            mark(parent, name, false, Marked::look);
            const NodeId child = childOf(parent, name);
            if (child == kNoNode) continue;
            const Identity identity = nodes_.at(child).identity;
            for (const auto& [node, known] : nodes_) {
                if (node != child && known.identity == identity && !known.outside && known.reach == Reach::watched) {
                    dirty_[{known.depth, node}].all = true;
                }
            }
        }
    }

    std::atomic<bool> stopped_{false};
    DirectoryListener* listener_;
    DirectoryChangeRuns* runs_;  // the listener's, when it takes its changes in runs
    bool toldSinceRunEnded_ = false;
    // The watched folder's path as reported ('/' at the end), and as the
    // system gave it when last asked. The monitor thread's alone once run
    // has begun.
    std::string folder_;
    std::string openedAs_;
    Descriptor inotify_;
    Descriptor wake_;
    Descriptor root_;  // the watched folder, whatever its path becomes
    int rootWatch_ = -1;
    int parentWatch_ = -1;
    std::string name_;  // the watched folder's name in its parent
    bool open_ = false;
    // Part of the tree could not be watched or listed: the watch is lost.
    bool lost_ = false;
    std::vector<char> listing_ = std::vector<char>(32768);  // getdents64's buffer
    std::vector<char> pathBuffer_ = std::vector<char>(PATH_MAX + 1);  // readlink's
    // The tree, and each watch's nodes; the monitor thread's alone once run
    // has begun.
    std::unordered_map<NodeId, Node> nodes_;
    std::unordered_map<int, Watch> byWatch_;
    NodeId nextNode_ = kRootNode + 1;
    // What the events read so far marked, by depth, and the nodes out of
    // the tree waiting to be dropped.
    std::map<std::pair<std::uint32_t, NodeId>, Marks> dirty_;
    std::vector<Outside> outside_;
    std::vector<Deferred> deferred_;
    bool grown_ = false;  // nodes were added since the events kept were last looked at
    std::uint64_t reads_ = 0;       // reads of the queue
    std::uint64_t emptyReads_ = 0;  // reads that found the queue empty
    // The folder whose prefix was asked last, and the count of changes of
    // the watched folder's path it was made at.
    std::uint64_t rootChanges_ = 0;
    NodeId prefixNode_ = kNoNode;
    std::uint64_t prefixRootChanges_ = 0;
    std::string prefix_;
    std::string eventPath_;  // the path told for an event, its room kept from one to the next
    // When the first walk began (the clock file times are taken from), and
    // what it found in folders changed since: folder and entry name.
    timespec walkBegan_{};
    std::vector<std::pair<NodeId, std::string>> caughtUp_;
    // The mount table, the mounts inside the tree (id and path), and whether
    // the table changed since it was read.
    Descriptor mountTable_;
    std::set<std::pair<int, std::string>> mountPoints_;
    bool mountsChanged_ = false;
};

}  // namespace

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
    return std::make_shared<InotifyDirectoryConnection>(folder, listener);
}

std::shared_ptr<DirectoryConnection> makeCurrentDirectoryConnection(DirectoryListener* listener) {
    return makeDirectoryConnection(currentDirectoryUtf8(), listener);
}

}  // namespace folderwatch
