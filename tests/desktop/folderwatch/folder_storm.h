#pragma once
// A storm of changes in the current folder's tree, made by workers at once,
// against a listener that keeps a file browser's view: told of a path, it
// looks at it (lstat) and, for a folder, lists it, so its view holds what
// it found and drops what is gone, with everything below. Once the workers
// are done and the monitor has read everything they did (a cookie file made
// after them has been told, and another after that one, so that the first
// one's read has been settled too), the view is compared with the disk.
// Nothing waits for a time: only for the cookies, with a limit that only
// ends a hang.
//
// Regimes beside the plain one (root, every folder open): a plain user
// whose workers also close folders (modes 000, 0100, 0300, 0500) and open
// them again some operations later, going on working through a descriptor
// meanwhile; and mounts (bind, rbind, tmpfs) made on folders of the tree
// and removed some operations later. Those storms run in a child process
// (as user 65534 when run as root; in a mount namespace of its own), and
// leave the tree open and unmounted before the cookies.
//
// Shared by the folder monitor's tests (a few seeds) and its benchmark
// (many).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "folderwatch.h"

namespace folderstorm {

// A folder's entries by name, 'd' for a folder and 'f' for anything else;
// nothing when it cannot be listed.
inline bool listFolder(const std::string& path, std::vector<std::pair<std::string, char>>& entries) {
    entries.clear();
    DIR* folder = opendir(path.c_str());
    if (!folder) return false;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        char type = entry->d_type == DT_DIR ? 'd' : 'f';
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (fstatat(dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(status.st_mode) ? 'd' : 'f';
        }
        entries.emplace_back(name, type);
    }
    closedir(folder);
    return true;
}

// The tree below `base` (ending in '/') as relative paths ("a", "a/b").
inline std::map<std::string, char> treeOnDisk(const std::string& base) {
    std::map<std::string, char> tree;
    std::vector<std::string> pending{""};
    std::vector<std::pair<std::string, char>> entries;
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        if (!listFolder(base + folder, entries)) continue;
        for (const auto& [name, type] : entries) {
            const std::string path = folder.empty() ? name : folder + "/" + name;
            tree[path] = type;
            if (type == 'd') pending.push_back(path);
        }
    }
    return tree;
}

class Browser final : public DirectoryListener {
public:
    explicit Browser(std::string base) : base_(std::move(base)) {}

    void contentsChanged(const std::string& path) override {
        std::lock_guard lock(mutex_);
        ++told_;
        if (path.compare(0, base_.size(), base_) != 0 || path.size() == base_.size()) {
            ++outside_;
            return;
        }
        const std::string relative = path.substr(base_.size());
        toldPaths_.push_back(relative);
        look(relative);
        if (relative.starts_with(".cookie")) cookies_.insert(relative);
        changed_.notify_all();
    }

    void disconnected() override {
        std::lock_guard lock(mutex_);
        lost_ = true;
        changed_.notify_all();
    }

    // The whole tree, as the browser shows it when it opens.
    void open() {
        std::lock_guard lock(mutex_);
        view_ = treeOnDisk(base_);
    }

    // Waits until the cookie (a file in the watched folder, named
    // ".cookie...") is told: every change made before it has been read
    // then. False when the watch was lost or the limit passed.
    bool waitForCookie(const std::string& cookie, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return lost_ || cookies_.count(cookie); }) && !lost_;
    }

    std::map<std::string, char> view() {
        std::lock_guard lock(mutex_);
        return view_;
    }
    bool lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }
    std::size_t told() {
        std::lock_guard lock(mutex_);
        return told_;
    }
    std::size_t outside() {
        std::lock_guard lock(mutex_);
        return outside_;
    }
    // The changes told of the path or of a folder above it, in order.
    std::vector<std::string> toldAbout(const std::string& relative) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> about;
        for (const std::string& told : toldPaths_) {
            if (relative.compare(0, told.size(), told) == 0 && (relative.size() == told.size() || relative[told.size()] == '/')) {
                about.push_back(told);
            }
        }
        return about;
    }

private:
    void look(const std::string& relative) {
        struct stat status {};
        if (lstat((base_ + relative).c_str(), &status) != 0) {
            erase(relative);
            return;
        }
        // The folders on the way were there too: a view is a tree, and an
        // entry shown below a folder it does not show would outlive that
        // folder's removal (told of an entry of a folder just put back,
        // after the folder's own look found the name empty a moment before).
        for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
            view_[relative.substr(0, slash)] = 'd';
        }
        if (!S_ISDIR(status.st_mode)) {
            eraseBelow(relative);
            view_[relative] = 'f';
            return;
        }
        view_[relative] = 'd';
        std::vector<std::pair<std::string, char>> entries;
        if (!listFolder(base_ + relative, entries)) return;
        std::map<std::string, char> listed(entries.begin(), entries.end());
        // What the view had in the folder and the listing has not (or has
        // as the other kind) goes, with everything below.
        const std::string prefix = relative + "/";
        std::vector<std::string> gone;
        for (auto it = view_.lower_bound(prefix); it != view_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
             ++it) {
            const std::string rest = it->first.substr(prefix.size());
            if (rest.find('/') != std::string::npos) continue;
            const auto found = listed.find(rest);
            if (found == listed.end() || (found->second != it->second && it->second == 'd')) gone.push_back(it->first);
        }
        for (const std::string& path : gone) erase(path);
        for (const auto& [name, type] : listed) view_[prefix + name] = type;
    }

    void erase(const std::string& relative) {
        view_.erase(relative);
        eraseBelow(relative);
    }

    void eraseBelow(const std::string& relative) {
        const std::string prefix = relative + "/";
        auto it = view_.lower_bound(prefix);
        while (it != view_.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = view_.erase(it);
    }

    const std::string base_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, char> view_;
    std::set<std::string> cookies_;
    std::vector<std::string> toldPaths_;
    std::size_t told_ = 0, outside_ = 0;
    bool lost_ = false;
};

enum class Regime {
    plain,          // as whoever runs it, every folder left open
    closedFolders,  // a plain user closing folders and opening them again
    mounts,         // mounts made and removed on folders of the tree
};

inline const char* regimeName(Regime regime) {
    switch (regime) {
    case Regime::closedFolders: return "closed folders";
    case Regime::mounts: return "mounts";
    default: return "plain";
    }
}

// The mount (by its identity) at a path, or 0.
inline std::uint64_t mountAt(const std::string& path) {
    struct statx status {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0) return 0;
    return (status.stx_mask & STATX_MNT_ID) ? status.stx_mnt_id : 0;
}

// The mount points below `folder` (ending in '/') as the mount table has
// them now, the latest made first.
inline std::vector<std::pair<std::uint64_t, std::string>> mountsBelow(const std::string& folder) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::uint64_t id = 0, parent = 0;
        std::string numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        // The table escapes space, tab, newline and backslash; the storm's
        // names have none of them.
        if (point.compare(0, folder.size(), folder) == 0) found.emplace_back(id, point);
    }
    std::reverse(found.begin(), found.end());
    return found;
}

// Removes every mount below `folder` (ending in '/').
inline void unmountAllBelow(const std::string& folder) {
    for (int pass = 0; pass < 64; ++pass) {
        const auto mounts = mountsBelow(folder);
        if (mounts.empty()) return;
        for (const auto& [id, point] : mounts) umount2(point.c_str(), MNT_DETACH);
    }
}

// One worker's random changes: creates, appends, renames within the tree,
// out of it and into it, exchanges (of two folders, or a folder and a file),
// folders removed whole and folders moved out and back; and in the other
// regimes, folders closed or mounts made, each undone after 1 to 30 of the
// worker's operations, and all of them by the end of its run.
class Worker {
public:
    Worker(std::string watched, std::string outside, unsigned seed, int id, Regime regime = Regime::plain)
        : watched_(std::move(watched)), outside_(std::move(outside)), random_(seed), id_(id), regime_(regime) {}

    void run(int operations) {
        for (int i = 0; i < operations; ++i) {
            if (regime_ == Regime::plain) {
                step();
                continue;
            }
            const std::size_t kind = pick(14);
            if (kind < 11) {
                step(kind);
            } else if (regime_ == Regime::closedFolders) {
                kind == 13 ? workInClosed() : closeFolder();
            } else {
                mount();
            }
            undoDue();
        }
        for (const Closed& closed : closed_) reopen(closed);
        closed_.clear();
        for (const Mounted& mounted : mounted_) unmount(mounted);
        mounted_.clear();
    }

private:
    // A folder closed, through a descriptor kept to work in it and to open
    // it again wherever it went meanwhile.
    struct Closed {
        int fd;
        int left;
    };
    struct Mounted {
        std::uint64_t id;
        int left;
    };

    int span() { return 1 + static_cast<int>(pick(30)); }

    void closeFolder() {
        static constexpr mode_t kModes[] = {0, 0100, 0300, 0500};
        const std::string target = folder();
        if (target.empty()) return;  // not the watched folder itself
        const int fd = ::open(inTree(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        if (fchmod(fd, kModes[pick(4)]) != 0) {
            ::close(fd);
            return;
        }
        closed_.push_back({fd, span()});
    }

    // What a process that holds a closed folder's descriptor goes on doing
    // in it: files and folders made there (refused in a 0500 folder).
    void workInClosed() {
        if (closed_.empty()) return;
        const int fd = closed_[pick(closed_.size())].fd;
        const std::string name = fresh("c");
        if (chance(30) && mkdirat(fd, name.c_str(), 0700) == 0) {
            const int inner = openat(fd, (name + "/inner").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (inner >= 0) ::close(inner);
            return;
        }
        const int file = openat(fd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (file >= 0) ::close(file);
    }

    static void reopen(const Closed& closed) {
        fchmod(closed.fd, 0700);
        ::close(closed.fd);
    }

    // A bind mount of a folder of the tree (not one above the target, whose
    // copy would hold itself) or of the outside folder, a recursive bind
    // (taking the mounts below the source along) or a tmpfs.
    void mount() {
        if (mounted_.size() >= 3) return;
        const std::string target = folder();
        if (target.empty()) return;
        const std::string at = inTree(target);
        int made = -1;
        switch (pick(3)) {
        case 0:
            made = ::mount("korvel-storm", at.c_str(), "tmpfs", 0, "size=1m,mode=0700");
            if (made == 0 && chance(50)) write(at + "/" + fresh("t"), false);
            break;
        default: {
            const bool recursive = chance(50);
            const bool fromOutside = chance(30);
            std::string source = fromOutside ? outside_ : inTree(folder());
            if (source.back() == '/') source.pop_back();
            if (!fromOutside && (at + "/").compare(0, source.size() + 1, source + "/") == 0) return;
            made = ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr);
        }
        }
        if (made != 0) return;
        if (const std::uint64_t id = mountAt(at)) mounted_.push_back({id, span()});
    }

    // Where the mount is now (its folder may have moved), removed with what
    // was mounted on it since; nothing when it is covered by another mount.
    void unmount(const Mounted& mounted) {
        for (const auto& [id, point] : mountsBelow(watched_)) {
            if (id == mounted.id && mountAt(point) == id) umount2(point.c_str(), MNT_DETACH);
        }
    }

    // One operation more: what has stood its span is undone.
    template <typename Held, typename Undo>
    static void undoDue(std::vector<Held>& held, Undo undo) {
        std::erase_if(held, [&](Held& one) {
            if (--one.left > 0) return false;
            undo(one);
            return true;
        });
    }
    void undoDue() {
        undoDue(closed_, reopen);
        undoDue(mounted_, [this](const Mounted& mounted) { unmount(mounted); });
    }

    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
    std::string fresh(const char* kind) { return std::string(kind) + std::to_string(id_) + "-" + std::to_string(next_++); }

    // A random folder of the tree (relative, "" for the watched one),
    // reached by a random walk.
    std::string folder() {
        std::string at;
        std::vector<std::pair<std::string, char>> entries;
        while (chance(65)) {
            if (!listFolder(watched_ + at, entries)) break;
            std::vector<std::string> folders;
            for (const auto& [name, type] : entries) {
                if (type == 'd') folders.push_back(name);
            }
            if (folders.empty()) break;
            at += (at.empty() ? "" : "/") + folders[pick(folders.size())];
        }
        return at;
    }

    // A random entry of a random folder, of the kind asked ('d', 'f', or
    // 0 for either); empty when there was none.
    std::string entry(const std::string& base, const std::string& in, char kind) {
        std::vector<std::pair<std::string, char>> entries;
        if (!listFolder(base + in, entries)) return {};
        std::vector<std::string> names;
        for (const auto& [name, type] : entries) {
            if (kind == 0 || type == kind) names.push_back(name);
        }
        if (names.empty()) return {};
        return (in.empty() ? "" : in + "/") + names[pick(names.size())];
    }

    std::string inTree(const std::string& relative) const { return watched_ + relative; }
    std::string join(const std::string& folder, const std::string& name) const {
        return inTree(folder.empty() ? name : folder + "/" + name);
    }

    static void write(const std::string& path, bool append) {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
        if (fd < 0) return;
        if (::write(fd, "x", 1) < 0) {
            // A storm: failures are part of it.
        }
        close(fd);
    }

    static void removeTree(const std::string& path) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    void step() { step(pick(11)); }

    void step(std::size_t kind) {
        switch (kind) {
        case 0:
        case 1:
            write(join(folder(), fresh("f")), false);
            break;
        case 2: {
            const std::string made = join(folder(), fresh("d"));
            if (mkdir(made.c_str(), 0700) == 0 && chance(50)) {
                write(made + "/inner", false);
                if (mkdir((made + "/sub").c_str(), 0700) == 0) write(made + "/sub/leaf", false);
            }
            break;
        }
        case 3: {
            const std::string file = entry(watched_, folder(), 'f');
            if (!file.empty()) write(inTree(file), true);
            break;
        }
        case 4: {
            const std::string from = entry(watched_, folder(), 0);
            if (!from.empty()) rename(inTree(from).c_str(), join(folder(), fresh("r")).c_str());
            break;
        }
        case 5: {
            const std::string from = entry(watched_, folder(), 0);
            if (!from.empty()) rename(inTree(from).c_str(), (outside_ + fresh("o")).c_str());
            break;
        }
        case 6: {
            const std::string from = entry(outside_, "", 0);
            if (!from.empty()) rename((outside_ + from).c_str(), join(folder(), fresh("i")).c_str());
            break;
        }
        case 7:
        case 8: {
            // Two folders, or a folder and a file.
            const std::string a = entry(watched_, folder(), 'd');
            const std::string b = entry(watched_, folder(), chance(70) ? 'd' : 'f');
            if (!a.empty() && !b.empty() && a != b) {
                renameat2(AT_FDCWD, inTree(a).c_str(), AT_FDCWD, inTree(b).c_str(), RENAME_EXCHANGE);
            }
            break;
        }
        case 9: {
            const std::string gone = entry(watched_, folder(), 'd');
            if (!gone.empty() && chance(40)) removeTree(inTree(gone));
            break;
        }
        default: {
            const std::string away = entry(watched_, folder(), 0);
            if (away.empty()) break;
            const std::string parked = outside_ + fresh("p");
            if (rename(inTree(away).c_str(), parked.c_str()) == 0) rename(parked.c_str(), inTree(away).c_str());
        }
        }
    }

    const std::string watched_, outside_;
    std::mt19937 random_;
    const int id_;
    const Regime regime_;
    int next_ = 0;
    std::vector<Closed> closed_;
    std::vector<Mounted> mounted_;
};

// Makes a few folders and files below `folder` (ending in '/').
inline void seedTree(const std::string& folder, const char* stem) {
    for (int i = 0; i < 4; ++i) {
        const std::string top = folder + stem + std::to_string(i);
        mkdir(top.c_str(), 0700);
        for (const char* inner : {"/a", "/a/b", "/c"}) mkdir((top + inner).c_str(), 0700);
        for (const char* file : {"/f", "/a/g", "/a/b/h"}) {
            const int fd = open((top + file).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) close(fd);
        }
    }
}

struct Outcome {
    bool lost = false;         // the listener was told the watch is lost
    bool settled = false;      // the cookies came
    std::size_t missing = 0;   // on disk, not in the view (or as the other kind)
    std::size_t stale = 0;     // in the view, not on disk
    std::size_t told = 0;      // changes told
    std::string example;       // a path that differs
    std::vector<std::string> toldAboutExample;  // what was told of it or of a folder above it
    bool good() const { return !lost && settled && missing == 0 && stale == 0; }
};

// One storm in `top` (an empty folder of the caller's own): the watched
// folder top/w is made current for it, and the previous current folder is
// made current again after.
inline Outcome storm(const std::string& top, unsigned seed, int workers, int operations,
                     std::chrono::seconds limit, Regime regime = Regime::plain) {
    const std::string watched = top + "/w/", outside = top + "/out/";
    mkdir(watched.c_str(), 0700);
    mkdir(outside.c_str(), 0700);
    seedTree(watched, "t");
    seedTree(outside, "s");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(watched);
    Outcome outcome;
    auto browser = std::make_shared<Browser>(watched);
    auto monitor = CurrentDirectoryMonitor::create(browser);
    browser->open();
    std::vector<std::thread> threads;
    for (int id = 0; id < workers; ++id) {
        threads.emplace_back([&, id] {
            Worker(watched, outside, seed * 1000u + static_cast<unsigned>(id), id, regime).run(operations);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // What one worker mounted over another's is left to here.
    if (regime == Regime::mounts) unmountAllBelow(watched);
    outcome.settled = true;
    for (const char* cookie : {".cookie-1", ".cookie-2"}) {
        const int fd = open((watched + cookie).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        if (!browser->waitForCookie(cookie, limit)) {
            outcome.settled = false;
            break;
        }
    }
    outcome.lost = browser->lost();
    const auto view = browser->view();
    CurrentDirectoryMonitor::release(monitor);
    std::filesystem::current_path(previous);
    const auto disk = treeOnDisk(watched);
    for (const auto& [path, type] : disk) {
        const auto seen = view.find(path);
        if (seen != view.end() && seen->second == type) continue;
        if (outcome.missing++ == 0 && outcome.example.empty()) outcome.example = "missing " + path;
    }
    for (const auto& [path, type] : view) {
        if (disk.count(path)) continue;
        if (outcome.stale++ == 0 && outcome.example.empty()) outcome.example = "stale " + path;
    }
    outcome.told = browser->told();
    if (!outcome.example.empty()) outcome.toldAboutExample = browser->toldAbout(outcome.example.substr(outcome.example.find(' ') + 1));
    return outcome;
}

// The user a root storm of closed folders runs as: root's access ignores
// a folder's mode.
constexpr uid_t kPlainUser = 65534;

// Sets up the calling process (a child of its own) for the regime in
// `top`; the reason when it cannot be done here.
inline std::string enterRegime(Regime regime, const std::string& top) {
    const auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
    if (regime == Regime::closedFolders && geteuid() == 0) {
        if (chown(top.c_str(), kPlainUser, kPlainUser) != 0) return failed("cannot give the folder away");
        if (setgroups(0, nullptr) != 0 || setgid(kPlainUser) != 0 || setuid(kPlainUser) != 0) {
            return failed("cannot become user 65534");
        }
    }
    if (regime == Regime::mounts) {
        if (unshare(CLONE_NEWNS) != 0) return failed("mounts need a mount namespace of their own (root)");
        if (::mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0) {
            return failed("cannot keep the mounts to this process");
        }
    }
    return {};
}

// One storm of the regime in a child process set up for it, its outcome
// read back through a pipe. `cannot` gets the reason when the regime cannot
// run here (the outcome then says nothing). The child ends at the limit and
// a bit: that only ends a hang.
inline Outcome stormInChild(const std::string& top, unsigned seed, int workers, int operations,
                            std::chrono::seconds limit, Regime regime, std::string& cannot) {
    cannot.clear();
    Outcome outcome;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        cannot = "no pipe";
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        ::close(channel[0]);
        alarm(static_cast<unsigned>(limit.count()) + 60);
        std::string report;
        try {
            const std::string refused = enterRegime(regime, top);
            if (!refused.empty()) {
                report = "cannot " + refused + "\n";
            } else {
                const Outcome o = storm(top, seed, workers, operations, limit, regime);
                report = "outcome " + std::to_string(o.lost) + " " + std::to_string(o.settled) + " " +
                         std::to_string(o.missing) + " " + std::to_string(o.stale) + " " + std::to_string(o.told) +
                         "\n" + o.example + "\n";
                for (const std::string& told : o.toldAboutExample) report += told + "\n";
            }
        } catch (const std::exception& e) {
            report = std::string("cannot the storm failed: ") + e.what() + "\n";
        }
        for (std::size_t done = 0; done < report.size();) {
            const ssize_t wrote = ::write(channel[1], report.data() + done, report.size() - done);
            if (wrote <= 0) break;
            done += static_cast<std::size_t>(wrote);
        }
        _exit(0);
    }
    ::close(channel[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    std::istringstream lines(report);
    std::string word;
    lines >> word;
    if (word == "cannot") {
        std::getline(lines >> std::ws, cannot);
        return outcome;
    }
    if (word != "outcome") {
        outcome.example = child < 0 ? "no child" : "the child ended with status " + std::to_string(status);
        return outcome;
    }
    lines >> outcome.lost >> outcome.settled >> outcome.missing >> outcome.stale >> outcome.told;
    lines.ignore(1);
    std::getline(lines, outcome.example);
    for (std::string told; std::getline(lines, told);) outcome.toldAboutExample.push_back(told);
    return outcome;
}

}  // namespace folderstorm
