// The directory connection on inotify. inotify watches one folder, not a
// subtree, so the connection keeps a watch on every folder below the
// watched one: added as folders appear, given their new place when they are
// renamed within the tree, dropped when they leave it. A folder's watch
// begins only after the folder appears, so whatever a new folder already
// holds by then is found by listing it. An eventfd wakes the monitor thread
// when the watch is stopped.
//
// A rename's two halves (IN_MOVED_FROM, IN_MOVED_TO, paired by cookie) may
// lie in two reads, and the renamed folder's own IN_MOVE_SELF follows them:
// a folder renamed away keeps its watches until its new name is read, its
// IN_MOVE_SELF tells that it left the tree, or the queue has been read
// empty. Two names swapped in one step (RENAME_EXCHANGE) come as two
// renames, the second naming the place the first just filled: it is about
// the folder the first one put aside, and IN_MOVE_SELF settles the rare
// case where it was not.
//
// The walk over a new folder's subtree holds two descriptors at most,
// however deep the tree: it opens each folder from its parent's descriptor,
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
// has been read empty, a folder mounted over is walked again, entries
// reported, and so is the folder an unmount reveals.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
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

// The tree of watched folders. A node knows its name and its parent, not
// its path: a rename moves one node, and a tree however deep costs memory in
// proportion to its folders, not to the sum of their path lengths. A node
// without a watch stands for a folder listed but not watched (closed to
// this user, or past the watch limit) that has watched folders below it or
// may be watched later.
using NodeId = std::uint64_t;
constexpr NodeId kNoNode = 0;
constexpr NodeId kRootNode = 1;

struct Node {
    NodeId parent = kNoNode;  // kNoNode: the root, or a folder taken out of the tree
    std::string name;
    int watch = -1;
    // Subfolders that could not be opened for want of permission: each is
    // tried again, alone, when its own attributes or the folder's change.
    std::set<std::string> closedSubfolders;
    // By name, in order: names are anyone's choice, and names chosen to
    // share one hash value would make a hash table a list.
    std::map<std::string, NodeId> children;
};

// A folder on the walk's way down, kept while the folders below it are
// walked; its descriptor is not.
struct Frame {
    NodeId node = kNoNode;
    std::size_t pathLength = 0;  // of the walk's path while it stands in this folder
    dev_t device = 0;            // to know the folder again on the way back up
    ino_t inode = 0;
    std::vector<std::string> subfolders;  // still to walk
};

// The most one read of the queue takes.
constexpr std::size_t kReadBytes = 65536;

// A folder renamed away whose new name has not been read yet, kept by the
// rename's cookie. When the old name had just been taken by another folder
// while the one that had it before waits aside, the rename is taken for
// that earlier folder's (the second half of two names swapped), and `other`
// keeps the folder that held the name, in case the moved folder's own
// IN_MOVE_SELF says otherwise.
struct Departure {
    NodeId node = kNoNode;
    NodeId other = kNoNode;
    NodeId fromParent = kNoNode;
    std::string fromName;
    std::uint64_t emptyReadsBefore = 0;  // of the queue, when it was read
};

// A folder put aside, out of the tree with its watches kept, when another
// folder took its name: its own rename or removal is still to be read.
struct SetAside {
    NodeId node = kNoNode;
    NodeId parent = kNoNode;  // where it was
    std::string name;
    std::uint64_t emptyReadsBefore = 0;
};

// A rename between two candidates placed on a guess (see Departure), kept
// until the moved folder's IN_MOVE_SELF confirms it or turns it round.
struct Guess {
    Departure departure;
    NodeId toParent = kNoNode;
    std::string toName;
};

// Where a mount inside the watched folder lies: the node of the folder
// holding its mount point (kNoNode when that is not in the tree), and the
// mount point's name there, which cannot change while it is mounted on.
struct MountPoint {
    NodeId parent = kNoNode;
    std::string name;
};

// How often the watched folder is looked at when its removal cannot be
// seen on its parent's watch.
constexpr int kRemovalCheckMilliseconds = 250;

class InotifyDirectoryConnection final : public DirectoryConnection {
public:
    InotifyDirectoryConnection(const std::string& folder, DirectoryListener* listener)
        : listener_(listener), folder_(withTrailingSeparator(folder)) {
        // Before anything is looked at: a change from now on is newer.
        clock_gettime(CLOCK_REALTIME_COARSE, &walkBegan_);
        try {
            nodes_[kRootNode];
            inotify_ = Descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            wake_ = Descriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            // Opened before the walk: a mount made during it is seen as a
            // change of the table, and walked again.
            mountTable_ = Descriptor(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
            // An empty folder is a current folder that no longer exists.
            if (!folder.empty() && inotify_.valid() && wake_.valid()) {
                root_ = Descriptor(open(folder_.c_str(), kOpenFolder));
            }
            if (root_.valid()) {
                openedAs_ = currentPath();
                if (!mountTable_.valid()) lost_ = true;
                const auto mounts = mountsInside();
                watchTree(kNoNode, std::string(), false);
                for (const auto& [id, relative] : mounts) mountPoints_[id] = mountPointAt(relative);
                rootWatch_ = nodes_[kRootNode].watch;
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
            listener_->disconnected();
        } catch (...) {
            // The listener's own failure ends nothing more than the watch.
        }
    }

private:
    bool isStopped() const { return stopped_.load(std::memory_order_relaxed); }

    // What the first walk found in folders changed since it began, told
    // now that the watch runs (under the names the folders have now).
    void reportCaughtUp() {
        for (const auto& [node, name] : std::exchange(caughtUp_, {})) {
            if (isStopped()) return;
            if (const std::string* prefix = prefixOf(node)) listener_->contentsChanged(*prefix + name);
        }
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
        // only then: that read is where renames and mounts are settled, and
        // a queue that a busy folder never lets stay empty for long still
        // comes to it.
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
            drained = length < 0 && errno == EAGAIN;
            if (drained) {
                relistRenamed_ = false;
                settleAfterEmptyRead();
                if (mountsChanged_) followMounts();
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
        const NodeId folder = watched->second;
        if (event.mask & IN_IGNORED) {
            forgetWatch(folder);
            return true;
        }
        // Events without a name are about a watched folder itself; its
        // parent reports it by name. One renamed settles where it went; one
        // whose subfolders were closed may have been opened.
        if (event.len == 0) {
            if (event.mask & IN_MOVE_SELF) movedItself(folder);
            if (event.mask & IN_ATTRIB) retryClosed(folder);
            return true;
        }
        const std::string* prefix = prefixOf(folder);
        if (!prefix) return true;  // a folder that left the tree
        const std::string_view name = event.name;
        eventPath_.assign(*prefix).append(name);
        listener_->contentsChanged(eventPath_);
        if (!(event.mask & IN_ISDIR)) return true;
        const std::string child(name);
        if (event.mask & IN_MOVED_FROM) {
            departed(folder, child, event.cookie);
        } else if (event.mask & IN_MOVED_TO) {
            arrived(folder, child, event.cookie);
        } else if (event.mask & IN_CREATE) {
            watchTree(folder, child, true);
        } else if (event.mask & IN_DELETE) {
            removed(folder, child);
        } else if (event.mask & IN_ATTRIB) {
            // A folder closed to this user when it was met may be open now,
            // or subfolders of it closed. A folder watched already is not
            // walked again: that would cost its whole subtree, for each
            // change of its attributes.
            const NodeId node = childOf(folder, child);
            if (node == kNoNode || nodes_.at(node).watch < 0) {
                nodes_.at(folder).closedSubfolders.erase(child);
                watchTree(folder, child, true);
            } else {
                retryClosed(node);
            }
        }
        return true;
    }

    // The folder `name` of the folder of node `parent` was renamed away. Its
    // node waits out of the tree for the new name (which may come in a later
    // read), its watches kept.
    void departed(NodeId parent, const std::string& name, std::uint32_t cookie) {
        ++treeChanges_;
        Departure departure{kNoNode, kNoNode, parent, name, emptyReads_};
        const NodeId present = childOf(parent, name);
        const NodeId earlier = takeSetAside(parent, name);
        if (earlier != kNoNode) {
            departure.node = earlier;
            departure.other = present;
        } else {
            departure.node = detachChild(parent, name);
        }
        if (departure.node != kNoNode) departures_[cookie] = std::move(departure);
    }

    // A folder renamed to `name` in the folder of node `parent`: one renamed
    // within the tree brings its watches and its known contents along; any
    // other is new here.
    void arrived(NodeId parent, const std::string& name, std::uint32_t cookie) {
        ++treeChanges_;
        const auto it = departures_.find(cookie);
        if (it != departures_.end()) {
            Departure departure = std::move(it->second);
            departures_.erase(it);
            if (isOutside(departure.node)) {
                attach(departure.node, parent, name);
                if (departure.other != kNoNode) guesses_.push_back({std::move(departure), parent, name});
                if (relistRenamed_) {
                    // A walk may have taken a folder into the place this
                    // one left before its rename was read: walk both.
                    watchTree(parent, name, true);
                    watchTree(departure.fromParent, departure.fromName, true);
                }
                return;
            }
        }
        watchTree(parent, name, true);
    }

    // The folder of `node` was renamed: its IN_MOVE_SELF follows both
    // halves of the rename. A departure still without its new name left the
    // tree; a guess between two folders is confirmed or turned round.
    void movedItself(NodeId node) {
        ++treeChanges_;
        for (auto it = departures_.begin(); it != departures_.end(); ++it) {
            const Departure& departure = it->second;
            if (departure.node == node) {
                dropIfOutside(node);
                departures_.erase(it);
                return;
            }
            if (departure.other == node) {
                // The folder that held the name is the one that left; the
                // other goes back aside.
                setAside(departure.node, departure.fromParent, departure.fromName);
                if (nodes_.count(node)) {
                    detach(node);
                    drop(node);
                }
                departures_.erase(it);
                return;
            }
        }
        for (auto it = guesses_.begin(); it != guesses_.end(); ++it) {
            if (it->departure.node == node) {
                guesses_.erase(it);
                return;
            }
            if (it->departure.other == node) {
                const Guess guess = std::move(*it);
                guesses_.erase(it);
                const Departure& placed = guess.departure;
                if (nodes_.count(placed.node)) {
                    detach(placed.node);
                    setAside(placed.node, placed.fromParent, placed.fromName);
                }
                if (nodes_.count(node) && nodes_.count(guess.toParent)) {
                    detach(node);
                    attach(node, guess.toParent, guess.toName);
                }
                return;
            }
        }
    }

    // The folder `name` of the folder of node `parent` was removed. A folder
    // that had a watch is forgotten when its watch ends; an unwatched one
    // now, the one put aside first if the name had gone to another.
    void removed(NodeId parent, const std::string& name) {
        ++treeChanges_;
        const auto aside = std::find_if(setAside_.begin(), setAside_.end(), [&](const SetAside& entry) {
            return entry.parent == parent && entry.name == name && isOutside(entry.node) &&
                   nodes_.at(entry.node).watch < 0;
        });
        if (aside != setAside_.end()) {
            const NodeId node = aside->node;
            setAside_.erase(aside);
            drop(node);
            return;
        }
        const NodeId gone = childOf(parent, name);
        if (gone != kNoNode && nodes_.at(gone).watch < 0) drop(detachChild(parent, name));
    }

    // The queue was read empty: whatever the events read so far still
    // waited for is in the past. A folder renamed away without its new name
    // left the tree, and one put aside was removed; a watched one waits for
    // one more empty read (its own IN_MOVE_SELF or IN_IGNORED tells sooner),
    // since a rename's halves are queued one after the other and a read may
    // fall between them.
    void settleAfterEmptyRead() {
        ++emptyReads_;
        ++treeChanges_;
        const auto settled = [&](NodeId node, std::uint64_t before) {
            const bool watched = nodes_.count(node) && nodes_.at(node).watch >= 0;
            return before + (watched ? 1 : 0) < emptyReads_;
        };
        for (auto it = departures_.begin(); it != departures_.end();) {
            if (settled(it->second.node, it->second.emptyReadsBefore)) {
                dropIfOutside(it->second.node);
                it = departures_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = setAside_.begin(); it != setAside_.end();) {
            if (settled(it->node, it->emptyReadsBefore)) {
                dropIfOutside(it->node);
                it = setAside_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(guesses_, [&](const Guess& guess) {
            return guess.departure.emptyReadsBefore + 1 < emptyReads_;
        });
    }

    void setAside(NodeId node, NodeId parent, const std::string& name) {
        ++treeChanges_;
        if (isOutside(node)) setAside_.push_back({node, parent, name, emptyReads_});
    }

    // The folder put aside from the name `name` in the folder of node
    // `parent`, taken off the list; kNoNode when there is none.
    NodeId takeSetAside(NodeId parent, const std::string& name) {
        ++treeChanges_;
        for (auto it = setAside_.begin(); it != setAside_.end(); ++it) {
            if (it->parent != parent || it->name != name || !isOutside(it->node)) continue;
            const NodeId node = it->node;
            setAside_.erase(it);
            return node;
        }
        return kNoNode;
    }

    bool isOutside(NodeId node) const {
        if (node == kNoNode || node == kRootNode) return false;
        const auto it = nodes_.find(node);
        return it != nodes_.end() && it->second.parent == kNoNode;
    }

    // The subfolders of node `folder` that were closed when met, each walked
    // again (and noted again while it stays closed).
    void retryClosed(NodeId folder) {
        for (const std::string& name : std::exchange(nodes_.at(folder).closedSubfolders, {})) {
            if (!nodes_.count(folder)) return;
            watchTree(folder, name, true);
        }
    }

    // Watches the folder `name` in the folder of node `parent` (the watched
    // folder itself for kNoNode) and every folder below it. A folder watched already keeps its watch and
    // takes its new place: that is how a renamed folder's events get their
    // new path. With `report`, every entry found is reported as a change: it
    // may have been made before its folder's watch began. An entry made
    // after may come twice, never not at all.
    void watchTree(NodeId parent, const std::string& name, bool report) {
        std::string path;
        if (parent != kNoNode) {
            const auto parentPath = relativePath(parent);
            if (!parentPath) {
                // Out of the tree (itself or a folder above it) until a
                // rename is read, which then walks it again, new folders and all.
                relistRenamed_ = true;
                return;
            }
            path = *parentPath + name + "/";
        }
        Descriptor current = openInTree(path);
        if (!current.valid()) {
            cannotOpen(errno, parent, std::span(&name, 1));
            return;
        }
        std::vector<Frame> frames;
        enter(current, parent, name, path, report, frames);
        // Without reporting, a walk that lost the watch has nothing left to do.
        while (!frames.empty() && !isStopped() && (report || !lost_)) {
            Frame& top = frames.back();
            if (top.subfolders.empty()) {
                frames.pop_back();
                current = backUp(std::move(current), frames, path);
                continue;
            }
            const std::string next = std::move(top.subfolders.back());
            top.subfolders.pop_back();
            Descriptor child(openat(current.get(), next.c_str(), kOpenFolder | O_NOFOLLOW));
            if (!child.valid()) {
                cannotOpen(errno, top.node, std::span(&next, 1));
                continue;
            }
            current = std::move(child);
            const NodeId node = top.node;
            path.append(next).push_back('/');
            enter(current, node, next, path, report, frames);
        }
    }

    // Watches and lists the folder open at `folder` (named `name` in the
    // folder of node `parent`, kNoNode for the watched folder), reporting its
    // entries when asked, and pushes its frame. Without `report` (the first
    // walk), the entries of a folder changed since the walk began are kept
    // to be reported when the watch runs.
    void enter(const Descriptor& folder, NodeId parent, const std::string& name, const std::string& relative,
               bool report, std::vector<Frame>& frames) {
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder.get());
        const int watch = inotify_add_watch(inotify_.get(), link, kWatchMask);
        if (watch < 0 && errno != EACCES) lost_ = true;
        // Looked at once the watch is on: a change the watch missed shows
        // in the change time.
        struct stat status {};
        if (fstat(folder.get(), &status) != 0) {
            // A frame all the same, for the walk to come back up from.
            lost_ = true;
            frames.push_back(Frame{kNoNode, relative.size(), 0, 0, {}});
            return;
        }
        Frame frame{kNoNode, relative.size(), status.st_dev, status.st_ino, {}};
        frame.node = place(watch, parent, name);
        if (frame.node == kNoNode) {
            // Met again below itself (a bind mount, or renames not read
            // yet): the renames in the queue place it.
            relistRenamed_ = true;
            frames.push_back(std::move(frame));
            return;
        }
        nodes_.at(frame.node).closedSubfolders.clear();
        if (report) followRootPath();
        const bool catchUp = !report && changedSinceWalkBegan(status);
        // Without a watch and with nothing to report, the listing would serve nothing.
        if (watch >= 0 || report || catchUp) {
            const bool listed = list(folder, [&](const char* entry, unsigned char type) {
                if (report && !isStopped()) listener_->contentsChanged(folder_ + relative + entry);
                if (catchUp) caughtUp_.emplace_back(frame.node, entry);
                if (type == DT_DIR || type == DT_UNKNOWN) frame.subfolders.emplace_back(entry);
            });
            if (!listed) lost_ = true;
        }
        frames.push_back(std::move(frame));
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

    // After the walk has left the folder open at `child`: the folder of the
    // new top frame, reached through ".." or else by its names in the tree,
    // and only when it is that folder still. A frame that cannot be reached
    // is given up, with its parent tried next: its folder was removed, or
    // renamed (possibly within the tree, where the rename lists it again),
    // or could not be opened, which leaves its other subfolders unwalked.
    Descriptor backUp(Descriptor child, std::vector<Frame>& frames, std::string& path) {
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
            if (parent.valid()) {
                relistRenamed_ = true;
            } else {
                // The subfolders it had left to walk stay unwalked.
                cannotOpen(errno, top.node, top.subfolders);
            }
            frames.pop_back();
        }
        return Descriptor();
    }

    static bool isFolder(const Descriptor& fd, const Frame& frame) {
        struct stat status {};
        return fd.valid() && fstat(fd.get(), &status) == 0 && status.st_dev == frame.device &&
               status.st_ino == frame.inode;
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
            const int next = openat(fd.valid() ? fd.get() : root_.get(), name.c_str(), kOpenFolder | O_NOFOLLOW);
            const int error = errno;
            fd = Descriptor(next);
            if (!fd.valid()) {
                errno = error;
                break;
            }
            start = slash == std::string::npos ? relative.size() : slash + 1;
        }
        return fd;
    }

    // Folders `names` in the folder of node `parent` that could not be
    // opened: gone, renamed, or turned into a file or a link is no loss (its
    // rename or removal is read from the queue); one closed to this user is
    // walked when its attributes or its parent's change; anything else (out
    // of descriptors or memory, an error) leaves the watch with a hole.
    void cannotOpen(int error, NodeId parent, std::span<const std::string> names) {
        switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            relistRenamed_ = true;
            break;
        case EACCES:
        case EPERM:
            if (parent != kNoNode && nodes_.count(parent)) {
                nodes_.at(parent).closedSubfolders.insert(names.begin(), names.end());
            }
            break;
        default:
            lost_ = true;
        }
    }

    // The node for the folder `name` in the folder of node `parent` (kNoNode:
    // the watched folder) with the watch given (-1 for none); kNoNode when
    // the folder's watch belongs to a node above it, which would make a loop.
    NodeId place(int watch, NodeId parent, const std::string& name) {
        if (parent == kNoNode) {
            Node& root = nodes_.at(kRootNode);
            if (watch >= 0 && root.watch < 0) {
                root.watch = watch;
                byWatch_[watch] = kRootNode;
            }
            return kRootNode;
        }
        const auto known = watch >= 0 ? byWatch_.find(watch) : byWatch_.end();
        if (known != byWatch_.end()) {
            const NodeId node = known->second;
            const Node& current = nodes_.at(node);
            if (current.parent == parent && current.name == name) return node;
            if (node == kRootNode || isAbove(node, parent)) return kNoNode;
            detach(node);
            attach(node, parent, name);
            // The walk ran ahead of the queue: renames still queued name
            // places as they were, so they are walked again once read.
            relistRenamed_ = true;
            return node;
        }
        NodeId node = childOf(parent, name);
        if (node != kNoNode && nodes_.at(node).watch >= 0 && nodes_.at(node).watch != watch) {
            // The name now belongs to another folder; the old one's rename
            // or removal is still in the queue.
            setAside(detachChild(parent, name), parent, name);
            node = kNoNode;
        }
        if (node == kNoNode) {
            node = nextNode_++;
            nodes_[node].name = name;
            attach(node, parent, name);
        }
        if (watch >= 0) {
            nodes_.at(node).watch = watch;
            byWatch_[watch] = node;
        }
        return node;
    }

    bool isAbove(NodeId node, NodeId below) const {
        for (NodeId at = below; at != kNoNode; at = nodes_.at(at).parent) {
            if (at == node) return true;
        }
        return false;
    }

    NodeId childOf(NodeId parent, const std::string& name) const {
        const auto& children = nodes_.at(parent).children;
        const auto it = children.find(name);
        return it == children.end() ? kNoNode : it->second;
    }

    // Puts a node that is out of the tree under `parent` as `name`; a node
    // there before is put aside.
    void attach(NodeId node, NodeId parent, const std::string& name) {
        const NodeId before = childOf(parent, name);
        if (before != kNoNode && before != node) setAside(detachChild(parent, name), parent, name);
        Node& moved = nodes_.at(node);
        moved.parent = parent;
        moved.name = name;
        nodes_.at(parent).children[name] = node;
        ++treeChanges_;
    }

    void detach(NodeId node) {
        Node& taken = nodes_.at(node);
        if (taken.parent == kNoNode) return;
        auto& siblings = nodes_.at(taken.parent).children;
        const auto it = siblings.find(taken.name);
        if (it != siblings.end() && it->second == node) siblings.erase(it);
        taken.parent = kNoNode;
        ++treeChanges_;
    }

    // Takes the folder `name` out of the folder of node `parent`; its node,
    // or kNoNode when it had none.
    NodeId detachChild(NodeId parent, const std::string& name) {
        const NodeId node = childOf(parent, name);
        if (node != kNoNode) detach(node);
        return node;
    }

    // A node taken out of the tree and not put back: its folder, and those
    // below it, are no longer watched.
    void dropIfOutside(NodeId node) {
        if (node == kNoNode || node == kRootNode || !nodes_.count(node) || nodes_.at(node).parent != kNoNode) return;
        drop(node);
    }

    // Forgets a node out of the tree and everything below it, one node at a
    // time (a recursion would go as deep as the tree).
    void drop(NodeId top) {
        if (top == kNoNode || top == kRootNode) return;
        ++treeChanges_;
        std::vector<NodeId> pending{top};
        while (!pending.empty()) {
            const NodeId node = pending.back();
            pending.pop_back();
            const auto it = nodes_.find(node);
            if (it == nodes_.end()) continue;
            for (const auto& [name, child] : it->second.children) pending.push_back(child);
            if (it->second.watch >= 0) {
                byWatch_.erase(it->second.watch);
                inotify_rm_watch(inotify_.get(), it->second.watch);
            }
            nodes_.erase(it);
        }
    }

    // The watch of a node ended (its folder is gone). A node kept only for
    // the way to its subfolders goes with the last of them.
    void forgetWatch(NodeId node) {
        ++treeChanges_;
        byWatch_.erase(nodes_.at(node).watch);
        nodes_.at(node).watch = -1;
        while (node != kRootNode && node != kNoNode) {
            const Node& current = nodes_.at(node);
            if (current.watch >= 0 || !current.children.empty()) return;
            const NodeId parent = current.parent;
            detach(node);
            nodes_.erase(node);
            node = parent;
        }
    }

    // The folder's path relative to the watched one ("" or ending in '/');
    // nothing when the folder is out of the tree.
    std::optional<std::string> relativePath(NodeId node) const {
        std::vector<const std::string*> names;
        for (; node != kRootNode; node = nodes_.at(node).parent) {
            if (node == kNoNode) return std::nullopt;
            names.push_back(&nodes_.at(node).name);
        }
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) path.append(**it).push_back('/');
        return path;
    }

    // The path under which the folder's events are told: its place in the
    // tree, or, for a folder taken out of it whose rename or removal is still
    // to be read, the place it left (what the queue holds for it before that
    // happened there). Nothing for a folder that left the tree.
    std::optional<std::string> reportedPath(NodeId node) const {
        std::vector<const std::string*> names;
        for (std::size_t steps = 0; node != kRootNode; ++steps) {
            const auto it = nodes_.find(node);
            if (it == nodes_.end() || steps > nodes_.size()) return std::nullopt;
            if (it->second.parent != kNoNode) {
                names.push_back(&it->second.name);
                node = it->second.parent;
                continue;
            }
            const auto left = placeLeft(node);
            if (!left) return std::nullopt;
            names.push_back(left->second);
            node = left->first;
        }
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) path.append(**it).push_back('/');
        return path;
    }

    // Where a folder out of the tree was, while the event that took it out
    // waits to be settled.
    std::optional<std::pair<NodeId, const std::string*>> placeLeft(NodeId node) const {
        for (const auto& [cookie, departure] : departures_) {
            if (departure.node == node) return std::pair(departure.fromParent, &departure.fromName);
        }
        for (const SetAside& aside : setAside_) {
            if (aside.node == node) return std::pair(aside.parent, &aside.name);
        }
        return std::nullopt;
    }

    // The watched folder's path and the folder's path below it, as the
    // folder's entries are reported; null when the folder left the tree.
    // Kept for the last folder asked until the tree or the watched folder's
    // path changes: events come in runs for one folder.
    const std::string* prefixOf(NodeId node) {
        if (prefixNode_ != node || prefixChanges_ != treeChanges_) {
            const auto path = reportedPath(node);
            if (!path) return nullptr;
            prefix_ = folder_ + *path;
            prefixNode_ = node;
            prefixChanges_ = treeChanges_;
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
        ++treeChanges_;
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
    std::vector<std::pair<int, std::string>> mountsInside() {
        std::vector<std::pair<int, std::string>> inside;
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
            inside.emplace_back(std::atoi(std::string(fields[0]).c_str()), point.substr(folder_.size()));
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

    MountPoint mountPointAt(std::string_view relative) const {
        const auto slash = relative.rfind('/');
        if (slash == std::string_view::npos) return {kRootNode, std::string(relative)};
        return {nodeAt(relative.substr(0, slash)), std::string(relative.substr(slash + 1))};
    }

    // The mount table changed. It is read once the queue is empty, so that
    // what the queue held for the folders concerned is told first. A mount
    // point below the watched folder that was mounted on covers what the
    // tree knew there, and one unmounted shows again what it covered:
    // either way the folder there now is walked, its entries reported.
    void followMounts() {
        mountsChanged_ = false;
        std::map<int, MountPoint> now;
        for (const auto& [id, relative] : mountsInside()) now[id] = mountPointAt(relative);
        for (const auto& [id, point] : mountPoints_) {
            if (!now.count(id)) walkAgain(point);
        }
        for (const auto& [id, point] : now) {
            if (!mountPoints_.count(id)) walkAgain(point);
        }
        mountPoints_ = std::move(now);
    }

    void walkAgain(const MountPoint& point) {
        if (point.parent == kNoNode || !nodes_.count(point.parent) || !relativePath(point.parent)) return;
        drop(detachChild(point.parent, point.name));
        watchTree(point.parent, point.name, true);
    }

    std::atomic<bool> stopped_{false};
    DirectoryListener* listener_;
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
    // A walk lost its place: a folder it had to list may have been renamed
    // within the tree. Until the queue has been read empty, folders renamed
    // within the tree are listed with their entries reported.
    bool relistRenamed_ = false;
    std::vector<char> listing_ = std::vector<char>(32768);  // getdents64's buffer
    std::vector<char> pathBuffer_ = std::vector<char>(PATH_MAX + 1);  // readlink's
    // The tree, and each watch's node; the monitor thread's alone once run
    // has begun.
    std::unordered_map<NodeId, Node> nodes_;
    std::unordered_map<int, NodeId> byWatch_;
    NodeId nextNode_ = kRootNode + 1;
    // Renames and folders put aside waiting for the events that settle
    // them, whatever reads those come in.
    std::map<std::uint32_t, Departure> departures_;
    std::list<SetAside> setAside_;
    std::list<Guess> guesses_;
    std::uint64_t emptyReads_ = 0;  // reads that found the queue empty
    // The folder whose prefix was asked last, and the count of changes to
    // the tree (and to the watched folder's path) it was made at.
    std::uint64_t treeChanges_ = 0;
    NodeId prefixNode_ = kNoNode;
    std::uint64_t prefixChanges_ = 0;
    std::string prefix_;
    std::string eventPath_;  // the path told for an event, its room kept from one to the next
    // When the first walk began (the clock file times are taken from), and
    // what it found in folders changed since: folder and entry name.
    timespec walkBegan_{};
    std::vector<std::pair<NodeId, std::string>> caughtUp_;
    // The mount table, the mounts inside the tree by id, and whether the
    // table changed since it was read.
    Descriptor mountTable_;
    std::map<int, MountPoint> mountPoints_;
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
