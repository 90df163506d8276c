// The directory connection on inotify. inotify watches one folder, not a
// subtree, so the connection keeps a watch on every folder below the
// watched one: added as folders appear, given their new place when they are
// renamed within the tree, dropped when they leave it. A folder's watch
// begins only after the folder appears, so whatever a new folder already
// holds by then is found by listing it. An eventfd wakes the monitor thread
// when the watch is stopped.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "directory_connection.h"

namespace folderwatch {

namespace {

// Names created, deleted and renamed, contents written, attributes changed;
// the watched folders' own removal ends the watch.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK | IN_ONLYDIR;
// The watched folder's own removal is seen on its parent: a folder that is
// some process's current folder (this one's, as a rule) tells its own
// watch only once the last process has left it.
constexpr std::uint32_t kParentMask = IN_DELETE | IN_MOVED_FROM | IN_DONT_FOLLOW | IN_ONLYDIR;

class InotifyDirectoryConnection final : public DirectoryConnection {
public:
    InotifyDirectoryConnection(const std::string& folder, DirectoryListener* listener)
        : listener_(listener), folder_(withTrailingSeparator(folder)) {
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // An empty folder is a current folder that no longer exists.
        if (!folder.empty() && inotify_ >= 0 && wake_ >= 0) {
            rootWatch_ = watchTree("", false);
            if (rootWatch_ >= 0) watchParent();
        }
        open_ = rootWatch_ >= 0;
        if (!open_) listener_->disconnected();
    }

    ~InotifyDirectoryConnection() override {
        if (inotify_ >= 0) close(inotify_);
        if (wake_ >= 0) close(wake_);
    }

    bool isOpen() const override { return open_; }
    // Every folder of the subtree is watched already.
    void addSubdirectory(const std::string&) override {}
    void removeSubdirectory(const std::string&) override {}

    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        const std::uint64_t one = 1;
        if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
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
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (isStopped()) return true;
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return true;
            const ssize_t length = read(inotify_, buffer, sizeof buffer);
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
                        watchTree(relative + "/", !renamedWithin);
                    } else if (event->mask & IN_MOVED_FROM) {
                        movedAway[event->cookie] = setAside(relative + "/");
                    }
                }
            }
            for (const auto& [cookie, watches] : movedAway) {
                for (int watch : watches) {
                    if (!prefixes_.count(watch)) inotify_rm_watch(inotify_, watch);
                }
            }
        }
    }

    // Watches the folder (relative: "" or ending in '/') and every folder
    // below it; returns its watch, or -1 when it gets none. A folder watched
    // already keeps its watch and takes the new place: that is how a renamed
    // folder's events get their new path. With `report`, every entry found
    // is reported as a change: it may have been made before its folder's
    // watch began. An entry made after may come twice, never not at all.
    int watchTree(const std::string& relative, bool report) {
        const int fd = openInTree(relative);
        return fd < 0 ? -1 : watchFolder(fd, relative, report);
    }

    // The folder opened one name at a time from the watched one, never
    // through a symbolic link, so that a folder swapped for a link to
    // elsewhere is not listed; -1 when a step fails (it may be gone already).
    int openInTree(const std::string& relative) {
        int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (std::size_t start = 0; fd >= 0 && start < relative.size();) {
            const std::size_t slash = relative.find('/', start);
            const int next = openInside(fd, relative.substr(start, slash - start));
            close(fd);
            fd = next;
            start = slash == std::string::npos ? relative.size() : slash + 1;
        }
        return fd;
    }

    static int openInside(int folder, const std::string& name) {
        return openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }

    // watchTree's walk over the folder open at fd, which it takes over. The
    // watch goes on before the listing begins, so that every entry is seen
    // by the one or the other.
    int watchFolder(int fd, const std::string& relative, bool report) {
        const int watch = inotify_add_watch(inotify_, (folder_ + relative).c_str(), kWatchMask);
        if (watch >= 0) prefixes_[watch] = relative;
        DIR* dir = watch < 0 ? nullptr : fdopendir(fd);
        if (!dir) {
            close(fd);
            return watch;
        }
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (report) {
                if (isStopped()) break;
                listener_->contentsChanged(folder_ + relative + name);
            }
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            const int child = openInside(dirfd(dir), name);
            if (child >= 0) watchFolder(child, relative + name + "/", report);
        }
        closedir(dir);
        return watch;
    }

    // Takes the watches of a folder (and of those below it) out of the tree,
    // so that no event of theirs is reported under the old name; a watch
    // that comes back under a new name is found again by watchFolder.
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
        parentWatch_ = inotify_add_watch(inotify_, parent.c_str(), kParentMask);
    }

    std::mutex mutex_;  // guards stopped_
    bool stopped_ = false;
    DirectoryListener* listener_;
    const std::string folder_;
    int inotify_ = -1;
    int wake_ = -1;
    int rootWatch_ = -1;
    int parentWatch_ = -1;
    std::string name_;  // the watched folder's name in its parent
    bool open_ = false;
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
