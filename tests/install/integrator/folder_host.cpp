// A host of the current-folder monitor: folder_host <folder> makes the
// folder current through the path service (the watch follows), writes a
// file there and prints the change it is told of.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "folderwatch.h"
#include "pathsvc.h"

namespace {

class Listener : public DirectoryListener {
public:
    void contentsChanged(const std::string& path) override {
        std::lock_guard lock(mutex_);
        if (path == expected_) seen_ = true;
        changed_.notify_all();
    }
    void disconnected() override {
        std::lock_guard lock(mutex_);
        lost_ = true;
        changed_.notify_all();
    }
    void expect(const std::string& path) {
        std::lock_guard lock(mutex_);
        expected_ = path;
    }
    // True when the expected path was seen within two minutes.
    bool waitForChange() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(120), [this] { return seen_ || lost_; });
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string expected_;
    bool seen_ = false, lost_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string folder = argv[1];
    auto listener = std::make_shared<Listener>();
    const std::shared_ptr<CurrentDirectoryMonitor> monitor = CurrentDirectoryMonitor::create(listener);
    if (!pathevents::changeCurrentFolder(folder)) {
        std::printf("cannot change to %s\n", folder.c_str());
        return 1;
    }
    const std::string file = folder + "/seen.txt";
    listener->expect(file);
    std::ofstream(file) << "seen\n";
    const bool seen = listener->waitForChange();
    std::printf(seen ? "changed %s\n" : "no change of %s\n", file.c_str());
    CurrentDirectoryMonitor::release(monitor);
    return seen ? 0 : 1;
}
