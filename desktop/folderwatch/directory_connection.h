#pragma once
// One watch of a folder and its whole subtree, reporting each change to one
// listener as a UTF-8 path, or `disconnected` when the watch is lost.
#include <atomic>
#include <memory>
#include <string>

#include "folderwatch.h"

namespace folderwatch {

class DirectoryConnection {
public:
    virtual ~DirectoryConnection() = default;
    // The watch loop, on the monitor thread; returns when the watch ends.
    virtual void run() = 0;
    // Ends the watch from another thread (or from a listener call on the
    // monitor thread); run then returns without reporting.
    virtual void stop() = 0;
    virtual void addSubdirectory(const std::string& path) = 0;
    virtual void removeSubdirectory(const std::string& path) = 0;
    // False when the folder could not be opened (the listener was told
    // `disconnected` while the connection was made).
    virtual bool isOpen() const = 0;
};

// A listener that knows, as its listeners come and go, whether any of them
// takes its changes in runs (the registry's fan-out): the connection looks
// at that before it hands a run's end on, a load where the hand-off is a
// call that finds nobody to tell, after every read of the queue.
class RunTakers {
public:
    bool anyTakeRuns() const { return anyTakeRuns_.load(std::memory_order_relaxed); }

protected:
    ~RunTakers() = default;
    void setAnyTakeRuns(bool any) { anyTakeRuns_.store(any, std::memory_order_relaxed); }

private:
    std::atomic<bool> anyTakeRuns_{false};
};

// A connection for the folder (UTF-8); a failed open is reported to the
// listener's `disconnected` before it returns. The listener is not owned.
std::shared_ptr<DirectoryConnection> makeDirectoryConnection(const std::string& folder, DirectoryListener* listener);
// The same for the process's current folder.
std::shared_ptr<DirectoryConnection> makeCurrentDirectoryConnection(DirectoryListener* listener);

std::string currentDirectoryUtf8();
// The path with a '/' appended unless it already ends in one.
std::string withTrailingSeparator(const std::string& path);

}  // namespace folderwatch
