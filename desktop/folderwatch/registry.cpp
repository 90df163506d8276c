// The process-wide registry: the monitors, the one watch of the current
// folder and its monitor thread, and the subscription to the
// current-folder-changed event.
#include <algorithm>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "directory_connection.h"
#include "pathsvc.h"

DirectoryListener::~DirectoryListener() = default;

namespace folderwatch {

namespace {

// What stop takes out of the registry under its lock, to be finished (the
// thread joined) once the lock is released.
struct StoppedWatch {
    std::shared_ptr<std::thread> thread;
    std::shared_ptr<DirectoryConnection> connection;
    bool existed = false;
};

class CurrentDirectoryMonitorRegistry {
public:
    CurrentDirectoryMonitorRegistry() {
        // Subscribed for the registry's whole life: a watch lost and started
        // again goes on following the current folder.
        subscription_.assign(eventmgr::EventMgr::instance().connect(
            pathevents::CwdEvent::EventType(), [this](const eventmgr::BaseEvent& event) {
                const auto names = event.typeNames();
                if (std::find(names.begin(), names.end(), pathevents::CwdEvent::EventType()) == names.end()) {
                    throw std::bad_cast();
                }
                onCwdEvent();
            }));
    }

    ~CurrentDirectoryMonitorRegistry() {
        subscription_.disconnect();
        stop();
    }

    void registerMonitor(const std::shared_ptr<CurrentDirectoryMonitor>& monitor) {
        Monitors lost;
        {
            std::lock_guard lock(mutex_);
            monitors_.push_back(monitor);
            try {
                listeners_ = listenersOf(monitors_);
            } catch (...) {
                monitors_.pop_back();
                throw;
            }
            if (!connection_) lost = start();
        }
        tellDisconnected(lost);
    }

    void unregisterMonitor(const std::shared_ptr<CurrentDirectoryMonitor>& monitor) {
        // The monitor's set is read before the registry lock is taken: adding
        // a subfolder takes the monitor's lock, then the registry's.
        const std::set<std::string> paths = monitor->getExplicitSubdirectories();
        StoppedWatch stopped;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(monitors_.begin(), monitors_.end(), monitor);
            if (it == monitors_.end()) return;
            auto remaining = monitors_;
            remaining.remove(monitor);
            auto listeners = listenersOf(remaining);
            for (const std::string& path : paths) removeSubdirectoryReference(path);
            monitors_.swap(remaining);
            listeners_ = std::move(listeners);
            if (monitors_.empty()) stopped = takeOut();
        }
        finish(std::move(stopped));
    }

    void addSubdirectoryReference(const std::string& path) {
        std::lock_guard lock(mutex_);
        const int count = counts_[path]++;
        if (count == 0 && connection_) connection_->addSubdirectory(path);
    }

    void removeSubdirectoryReference(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(path);
        if (it == counts_.end()) return;
        if (--it->second <= 0) counts_.erase(it);
    }

    // Monitor thread.
    void onContentsChanged(const std::string& path) {
        const auto listeners = listenersNow();
        if (!listeners) return;
        for (const auto& listener : *listeners) {
            try {
                listener->contentsChanged(path);
            } catch (...) {
                // A listener's failure must not end the watch of the others.
            }
        }
    }

    void onDisconnected() {
        Monitors dropped;
        StoppedWatch stopped;
        {
            std::lock_guard lock(mutex_);
            stopped = takeOut();
            counts_.clear();
            dropped.swap(monitors_);
            listeners_.reset();
            // Told inside start(), under the lock its caller holds: that
            // caller tells them once it has let the lock go.
            if (starting_) {
                lostWhileStarting_.splice(lostWhileStarting_.end(), dropped);
            }
        }
        finish(std::move(stopped));
        tellDisconnected(dropped);
    }

    int subdirectoryCount(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    class UnifiedListener final : public DirectoryListener {
    public:
        explicit UnifiedListener(CurrentDirectoryMonitorRegistry& registry) : registry_(registry) {}
        void contentsChanged(const std::string& path) override { registry_.onContentsChanged(path); }
        void disconnected() override { registry_.onDisconnected(); }

    private:
        CurrentDirectoryMonitorRegistry& registry_;
    };

    using Listeners = std::vector<std::shared_ptr<DirectoryListener>>;
    using Monitors = std::list<std::shared_ptr<CurrentDirectoryMonitor>>;

    // With no lock held: a listener may wait for a thread that uses the
    // monitors.
    static void tellDisconnected(const Monitors& lost) {
        for (const auto& monitor : lost) {
            try {
                monitor->getListener()->disconnected();
            } catch (...) {
            }
        }
    }

    // The registered monitors' listeners as they are now, in order (null
    // for none): a list made again only when a monitor comes or goes, and
    // shared with the calls in progress, so that a change costs no copy.
    std::shared_ptr<const Listeners> listenersNow() {
        std::lock_guard lock(mutex_);
        return listeners_;
    }

    static std::shared_ptr<const Listeners> listenersOf(const Monitors& monitors) {
        auto listeners = std::make_shared<Listeners>();
        listeners->reserve(monitors.size());
        for (const auto& monitor : monitors) listeners->push_back(monitor->getListener());
        return listeners;
    }

    // Under the lock. A folder that cannot be opened is reported as a
    // disconnection while the connection is made, and the connection is not
    // kept: the next monitor tries again.
    // Without memory or a thread for the watch, the monitors are told that
    // it is lost, as for a folder that cannot be opened. Returns the
    // monitors so lost, for the caller to tell once the lock is let go.
    Monitors start() {
        if (connection_) return {};
        starting_ = true;
        try {
            auto connection = makeCurrentDirectoryConnection(&unifiedListener_);
            if (connection->isOpen()) {
                connection_ = connection;
                // run reports whatever ends the watch and throws nothing.
                thread_ = std::make_shared<std::thread>([connection] { connection->run(); });
            }
        } catch (...) {
            thread_.reset();
            connection_.reset();
            onDisconnected();
        }
        starting_ = false;
        return std::exchange(lostWhileStarting_, {});
    }

    StoppedWatch takeOut() {
        std::lock_guard lock(mutex_);
        StoppedWatch stopped;
        if (!connection_) return stopped;
        connection_->stop();
        stopped.existed = true;
        stopped.thread = std::move(thread_);
        stopped.connection = std::move(connection_);
        thread_.reset();
        connection_.reset();
        return stopped;
    }

    // Outside the lock: the monitor thread takes it to copy the monitors.
    // On the monitor thread itself the thread is let go; it ends as run
    // returns.
    static void finish(StoppedWatch stopped) {
        if (!stopped.thread) return;
        if (stopped.thread->get_id() == std::this_thread::get_id()) {
            stopped.thread->detach();
        } else {
            stopped.thread->join();
        }
    }

    bool stop() {
        StoppedWatch stopped = takeOut();
        const bool existed = stopped.existed;
        finish(std::move(stopped));
        return existed;
    }

    void onCwdEvent() {
        if (!stop()) return;
        Monitors lost;
        {
            std::lock_guard lock(mutex_);
            // The last monitor may have gone meanwhile: nothing to watch for.
            if (!monitors_.empty()) lost = start();
        }
        tellDisconnected(lost);
    }

    std::shared_ptr<std::thread> thread_;
    std::recursive_mutex mutex_;
    Monitors monitors_;
    Monitors lostWhileStarting_;
    bool starting_ = false;
    std::shared_ptr<const Listeners> listeners_;
    std::map<std::string, int> counts_;
    std::shared_ptr<DirectoryConnection> connection_;
    UnifiedListener unifiedListener_{*this};
    eventmgr::ScopedConnection subscription_;
};

CurrentDirectoryMonitorRegistry registry;

}  // namespace

}  // namespace folderwatch

using folderwatch::registry;

CurrentDirectoryMonitor::CurrentDirectoryMonitor(std::shared_ptr<DirectoryListener> listener)
    : listener_(std::move(listener)) {}

CurrentDirectoryMonitor::~CurrentDirectoryMonitor() = default;

std::shared_ptr<CurrentDirectoryMonitor> CurrentDirectoryMonitor::create(
    const std::shared_ptr<DirectoryListener>& listener) {
    if (!listener) throw std::invalid_argument("CurrentDirectoryMonitor needs a listener");
    std::shared_ptr<CurrentDirectoryMonitor> monitor(new CurrentDirectoryMonitor(listener));
    registry.registerMonitor(monitor);
    return monitor;
}

void CurrentDirectoryMonitor::release(const std::shared_ptr<CurrentDirectoryMonitor>& monitor) {
    if (monitor) registry.unregisterMonitor(monitor);
}

void CurrentDirectoryMonitor::addExplicitSubdirectory(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (explicitSubdirectories_.insert(path).second) registry.addSubdirectoryReference(path);
}

void CurrentDirectoryMonitor::removeExplicitSubdirectory(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (explicitSubdirectories_.erase(path) != 0) registry.removeSubdirectoryReference(path);
}

std::set<std::string> CurrentDirectoryMonitor::getExplicitSubdirectories() {
    std::lock_guard lock(mutex_);
    return explicitSubdirectories_;
}

std::shared_ptr<DirectoryListener> CurrentDirectoryMonitor::getListener() const { return listener_; }
