// The directory connection on inotify. inotify watches one folder, not a
// subtree, so the connection keeps a watch on every folder below the
// watched one: added as folders appear, given their new place when they are
// renamed within the tree, dropped when they leave it. A folder's watch
// begins only after the folder appears, so whatever a new folder already
// holds by then is found by listing it. An eventfd wakes the monitor thread
// when the watch is stopped.
//
// The walk over a new folder's subtree holds two descriptors at most,
// however deep the tree: it opens each folder from its parent's descriptor,
// closes the parent before it descends, and comes back up through "..",
// checking that it is back where it left. Each watch is added through the
// descriptor the folder was listed by (/proc/self/fd/N), so the folder
// watched is the folder listed, whatever the names above it have become,
// and no path has to fit PATH_MAX. Whatever cannot be watched or listed
// (out of descriptors, inotify's watch limit, an error) costs the watch its
// trust: what can be listed is still reported, then `disconnected`.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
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

// A folder on the walk's way down, kept while the folders below it are
// walked; its descriptor is not.
struct Frame {
    std::string relative;  // "" or ending in '/'
    dev_t device = 0;      // to know the folder again on the way back up
    ino_t inode = 0;
    std::vector<std::string> subfolders;  // still to walk
};

class InotifyDirectoryConnection final : public DirectoryConnection {
public:
    InotifyDirectoryConnection(const std::string& folder, DirectoryListener* listener)
        : listener_(listener), folder_(withTrailingSeparator(folder)) {
        inotify_ = Descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        wake_ = Descriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        // An empty folder is a current folder that no longer exists.
        if (!folder.empty() && inotify_.valid() && wake_.valid()) root_ = Descriptor(open(folder_.c_str(), kOpenFolder));
        if (root_.valid()) {
            rootWatch_ = watchTree("", false);
            if (rootWatch_ >= 0) watchParent();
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
        std::lock_guard lock(mutex_);
        stopped_ = true;
        const std::uint64_t one = 1;
        if (wake_.valid() && write(wake_.get(), &one, sizeof one) < 0) {
            // The counter cannot overflow with one write per stop.
        }
    }

    void run() override {
        if (!open_) return;
        if (watchLoop() || isStopped()) return;
        listener_->disconnected();
    }

private:
    bool isStopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Returns true when stopped, false when the watch was lost.
    bool watchLoop() {
        alignas(inotify_event) char buffer[65536];
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        for (;;) {
            if (isStopped()) return true;
            // While renames may need listing again, the queue is read until
            // it is empty, without waiting.
            if (!relistRenamed_) {
                if (poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                if (fds[1].revents != 0) return true;
            }
            const ssize_t length = read(inotify_.get(), buffer, sizeof buffer);
            if (length < 0 && errno == EAGAIN) relistRenamed_ = false;
            if (length < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (length <= 0) return false;
            // Folders renamed away, by cookie: their watches are set aside
            // until the new name shows up in the tree, or dropped.
            std::map<std::uint32_t, std::vector<int>> movedAway;
            for (const char* p = buffer; p < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                if (isStopped()) return true;
                if (event->mask & IN_Q_OVERFLOW) return false;
                if (event->wd == rootWatch_ && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
                    return false;
                }
                if (event->wd == parentWatch_ && event->wd != rootWatch_) {
                    if (event->len != 0 && name_ == event->name && (event->mask & (IN_DELETE | IN_MOVED_FROM))) {
                        return false;
                    }
                    continue;
                }
                if (event->mask & IN_IGNORED) {
                    prefixes_.erase(event->wd);
                    continue;
                }
                const auto folder = prefixes_.find(event->wd);
                // Events without a name are about a watched folder itself;
                // its parent reports it by name.
                if (folder == prefixes_.end() || event->len == 0) continue;
                const std::string relative = folder->second + event->name;
                listener_->contentsChanged(folder_ + relative);
                if (event->mask & IN_ISDIR) {
                    if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                        // A folder renamed within the tree brings its watches
                        // and its known contents along; any other is new here.
                        const bool renamedWithin = (event->mask & IN_MOVED_TO) && movedAway.erase(event->cookie) > 0;
                        watchTree(relative + "/", !renamedWithin || relistRenamed_);
                    } else if (event->mask & IN_MOVED_FROM) {
                        movedAway[event->cookie] = setAside(relative + "/");
                    }
                }
            }
            for (const auto& [cookie, watches] : movedAway) {
                for (int watch : watches) {
                    if (!prefixes_.count(watch)) inotify_rm_watch(inotify_.get(), watch);
                }
            }
            // Every change of the batch is told before the loss is.
            if (lost_) return false;
        }
    }

    // Watches the folder (relative: "" or ending in '/') and every folder
    // below it; returns its watch, or -1 when it gets none. A folder watched
    // already keeps its watch and takes the new place: that is how a renamed
    // folder's events get their new path. With `report`, every entry found
    // is reported as a change: it may have been made before its folder's
    // watch began. An entry made after may come twice, never not at all.
    int watchTree(const std::string& relative, bool report) {
        Descriptor current = openInTree(relative);
        if (!current.valid()) {
            cannotOpen(errno);
            return -1;
        }
        std::vector<Frame> frames;
        const int watch = enter(current, relative, report, frames);
        // Without reporting, a walk that lost the watch has nothing left to do.
        while (!frames.empty() && !isStopped() && (report || !lost_)) {
            Frame& top = frames.back();
            if (top.subfolders.empty()) {
                frames.pop_back();
                current = backUp(std::move(current), frames);
                continue;
            }
            const std::string name = std::move(top.subfolders.back());
            top.subfolders.pop_back();
            Descriptor child(openat(current.get(), name.c_str(), kOpenFolder | O_NOFOLLOW));
            if (!child.valid()) {
                cannotOpen(errno);
                continue;
            }
            current = std::move(child);
            enter(current, top.relative + name + "/", report, frames);
        }
        return watch;
    }

    // Watches and lists the folder open at `folder`, reporting its entries
    // when asked, and pushes its frame. Returns its watch, or -1.
    int enter(const Descriptor& folder, const std::string& relative, bool report, std::vector<Frame>& frames) {
        struct stat status {};
        if (fstat(folder.get(), &status) != 0) {
            // A frame all the same, for the walk to come back up from.
            lost_ = true;
            frames.push_back(Frame{relative, 0, 0, {}});
            return -1;
        }
        Frame frame{relative, status.st_dev, status.st_ino, {}};
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder.get());
        const int watch = inotify_add_watch(inotify_.get(), link, kWatchMask);
        if (watch >= 0) {
            prefixes_[watch] = relative;
        } else if (errno != EACCES) {
            lost_ = true;
        }
        // Without a watch and without reporting, the listing would serve nothing.
        if (watch >= 0 || report) {
            const bool listed = list(folder, [&](const char* name, unsigned char type) {
                if (report && !isStopped()) listener_->contentsChanged(folder_ + relative + name);
                if (type == DT_DIR || type == DT_UNKNOWN) frame.subfolders.emplace_back(name);
            });
            if (!listed) lost_ = true;
        }
        frames.push_back(std::move(frame));
        return watch;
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
    // renamed (possibly within the tree, where the rename lists it again).
    Descriptor backUp(Descriptor child, std::vector<Frame>& frames) {
        while (!frames.empty()) {
            const Frame& top = frames.back();
            Descriptor parent = child.valid() ? Descriptor(openat(child.get(), "..", kOpenFolder)) : Descriptor();
            child.reset();
            if (isFolder(parent, top)) return parent;
            parent = openInTree(top.relative);
            if (isFolder(parent, top)) return parent;
            relistRenamed_ = true;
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

    // A folder that could not be opened: gone, renamed, or turned into a file
    // or a link is no loss (its rename or removal is read from the queue);
    // one closed to this user was never to be seen; anything else (out of
    // descriptors or memory, an error) leaves the watch with a hole.
    void cannotOpen(int error) {
        switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            relistRenamed_ = true;
            break;
        case EACCES:
        case EPERM:
            break;
        default:
            lost_ = true;
        }
    }

    // Takes the watches of a folder (and of those below it) out of the tree,
    // so that no event of theirs is reported under the old name; a watch
    // that comes back under a new name is found again by watchTree.
    std::vector<int> setAside(const std::string& relative) {
        std::vector<int> watches;
        for (auto it = prefixes_.begin(); it != prefixes_.end();) {
            if (it->first != rootWatch_ && it->second.compare(0, relative.size(), relative) == 0) {
                watches.push_back(it->first);
                it = prefixes_.erase(it);
            } else {
                ++it;
            }
        }
        return watches;
    }

    void watchParent() {
        std::string folder = folder_.substr(0, folder_.size() - 1);
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos || folder.empty()) return;
        name_ = folder.substr(slash + 1);
        const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
        parentWatch_ = inotify_add_watch(inotify_.get(), parent.c_str(), kParentMask);
    }

    std::mutex mutex_;  // guards stopped_
    bool stopped_ = false;
    DirectoryListener* listener_;
    const std::string folder_;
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
    // Watch -> its folder relative to the watched one ("" or "sub/"); the
    // monitor thread's alone once run has begun.
    std::unordered_map<int, std::string> prefixes_;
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
