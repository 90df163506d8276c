#pragma once
// The current-folder monitor: a client creates a CurrentDirectoryMonitor
// with a DirectoryListener of its own and is told of every change inside the
// process's current folder or below it, as a UTF-8 path, until it releases
// the monitor or the watch is lost (disconnected). One watch and one
// monitor thread serve every monitor; the watch follows the environment's
// current-folder-changed event.
//
// These classes cross a library boundary as they are (texts, sets and
// shared pointers of the standard library): the libraries on both sides
// are built with the same compiler and standard library.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "korvel_export.h"

class KORVEL_EXPORT DirectoryListener {
public:
    DirectoryListener() = default;
    DirectoryListener(const DirectoryListener&) = default;
    DirectoryListener& operator=(const DirectoryListener&) = default;
    virtual ~DirectoryListener();
    // A path inside the watched folder changed (created, deleted, written,
    // its attributes changed, or renamed from or to it). Called on the
    // monitor thread.
    virtual void contentsChanged(const std::string& path) = 0;
    // The watch is lost (the watched folder went away, changes came faster
    // than they could be read, or part of the tree could not be watched or
    // listed, everything listed having been reported first); the monitor
    // gets no more events.
    virtual void disconnected() = 0;
};

// For a listener that hands changes on in runs rather than one by one: one
// that also derives from this class is told where each run of changes ends
// (what one read of the system's queue brought, with the folders it led to
// list), on the monitor thread, after the run's last `contentsChanged` and
// before `disconnected`. A run ends only where changes were told.
class KORVEL_EXPORT DirectoryChangeRuns {
public:
    DirectoryChangeRuns() = default;
    DirectoryChangeRuns(const DirectoryChangeRuns&) = default;
    DirectoryChangeRuns& operator=(const DirectoryChangeRuns&) = default;
    virtual ~DirectoryChangeRuns();
    virtual void runEnded() = 0;
};

class KORVEL_EXPORT CurrentDirectoryMonitor {
public:
    // A new monitor with that listener (which must not be empty; else
    // std::invalid_argument), registered and watching.
    static std::shared_ptr<CurrentDirectoryMonitor> create(const std::shared_ptr<DirectoryListener>& listener);
    // Unregisters the monitor; the object lives on while references exist.
    // It never waits for the monitor thread, which may be inside a listener
    // that waits for the releasing thread: a watch no longer needed is told
    // to end, and its thread ends by itself. So once it returns, at most one
    // more call of the monitor's listener may still begin: the one the
    // monitor thread was already making for the change, end of run or loss
    // it was telling at that moment, before it tells anyone anything later.
    // None begins after that one; a call in progress may still be running.
    // A listener that must see nothing after its release drops what comes
    // once its owner has released it.
    static void release(const std::shared_ptr<CurrentDirectoryMonitor>& monitor);

    ~CurrentDirectoryMonitor();
    CurrentDirectoryMonitor(const CurrentDirectoryMonitor&) = delete;
    CurrentDirectoryMonitor& operator=(const CurrentDirectoryMonitor&) = delete;

    // Subfolders the client looks at in particular; counted across monitors.
    void addExplicitSubdirectory(const std::string& path);
    void removeExplicitSubdirectory(const std::string& path);
    std::set<std::string> getExplicitSubdirectories();
    std::shared_ptr<DirectoryListener> getListener() const;

private:
    explicit CurrentDirectoryMonitor(std::shared_ptr<DirectoryListener> listener);

    std::recursive_mutex mutex_;
    const std::shared_ptr<DirectoryListener> listener_;
    std::set<std::string> explicitSubdirectories_;
};
