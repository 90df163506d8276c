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
// Shared by the folder monitor's test (a few seeds) and its benchmark (many).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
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

// One worker's random changes: creates, appends, renames within the tree,
// out of it and into it, exchanges (of two folders, or a folder and a file),
// folders removed whole and folders moved out and back.
class Worker {
public:
    Worker(std::string watched, std::string outside, unsigned seed, int id)
        : watched_(std::move(watched)), outside_(std::move(outside)), random_(seed), id_(id) {}

    void run(int operations) {
        for (int i = 0; i < operations; ++i) step();
    }

private:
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

    void step() {
        switch (pick(11)) {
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
    int next_ = 0;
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
                     std::chrono::seconds limit) {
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
        threads.emplace_back([&, id] { Worker(watched, outside, seed * 1000u + static_cast<unsigned>(id), id).run(operations); });
    }
    for (std::thread& thread : threads) thread.join();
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

}  // namespace folderstorm
