// The process-wide registry: the monitors, the one watch of the current
// folder and its monitor thread, and the subscription to the
// current-folder-changed event.
//
// Nothing here waits for a monitor thread: it may be inside a listener that
// waits for the very thread that releases a monitor or changes the current
// folder (a window's thread, whose listener hands changes to it). A watch
// no longer needed is told to stop and let go; its thread ends by itself,
// holding what it uses (the connection and the fan-out to the listeners),
// and the fan-out of a stopped watch calls nobody.
//
// What a release promises follows from that. Each registered monitor's
// listener is called only while its subscription is active, looked at right
// before each call; `release` ends the subscription before it returns. The
// monitor thread may have looked already and be on its way into the call:
// that one call (of the change, end of run or loss it is telling at that
// moment) may still begin after `release` returned, and nothing after it.
// Closing that window would mean waiting for the monitor thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "directory_connection.h"
#include "pathsvc.h"

DirectoryListener::~DirectoryListener() = default;
DirectoryChangeRuns::~DirectoryChangeRuns() = default;

namespace folderwatch {

namespace {

// A registered monitor as the fan-out sees it.
struct Subscriber {
    Subscriber(std::shared_ptr<CurrentDirectoryMonitor> m, std::shared_ptr<DirectoryListener> l)
        : monitor(std::move(m)), listener(std::move(l)), runs(dynamic_cast<DirectoryChangeRuns*>(listener.get())) {}
    const std::shared_ptr<CurrentDirectoryMonitor> monitor;
    const std::shared_ptr<DirectoryListener> listener;
    DirectoryChangeRuns* const runs;  // the listener's, when it takes its changes in runs
    // Looked at right before each call; cleared once, by release or by the
    // loss being told.
    std::atomic<bool> active{true};
};
using Subscribers = std::vector<std::shared_ptr<Subscriber>>;

class Registry;

// The listener of one watch: hands each change to the subscribers of the
// moment. The registry publishes a new list when a monitor comes or goes;
// the monitor thread takes it again only then, so a change costs no lock.
class Fanout final : public DirectoryListener, public DirectoryChangeRuns, public RunTakers {
public:
    Fanout(std::weak_ptr<Registry> owner, std::shared_ptr<const Subscribers> subscribers)
        : owner_(std::move(owner)), published_(std::move(subscribers)) {
        setAnyTakeRuns(anyTakesRuns(*published_));
    }

    void publish(std::shared_ptr<const Subscribers> subscribers) {
        std::lock_guard lock(mutex_);
        published_ = std::move(subscribers);
        setAnyTakeRuns(anyTakesRuns(*published_));
        version_.fetch_add(1, std::memory_order_release);
    }

    // The watch is stopped: nobody is called any more.
    void close() { closed_.store(true); }

    // From now on a loss is the registry's to handle; before (while the
    // connection is made, inside start), it is only noted.
    void arm() { armed_ = true; }
    bool lostEarly() const { return lostEarly_; }

    void contentsChanged(const std::string& path) override {
        for (const auto& subscriber : current()) {
            if (closed_.load()) return;
            if (!subscriber->active.load()) continue;
            try {
                subscriber->listener->contentsChanged(path);
            } catch (...) {
                // A listener's failure must not end the watch of the others.
            }
        }
    }

    void runEnded() override {
        const Subscribers& subscribers = current();
        // Ended after every read of the queue: where no listener takes
        // its changes in runs, nobody is looked at.
        if (!seenTakeRuns_) return;
        for (const auto& subscriber : subscribers) {
            if (closed_.load()) return;
            if (!subscriber->runs || !subscriber->active.load()) continue;
            try {
                subscriber->runs->runEnded();
            } catch (...) {
            }
        }
    }

    void disconnected() override;

private:
    // Looked at for every change: the list is taken again, under the
    // lock, only when a new one was published.
    const Subscribers& current() {
        const std::uint64_t version = version_.load(std::memory_order_acquire);
        if (!seen_ || version != seenVersion_) takePublished(version);
        return *seen_;
    }

    [[gnu::noinline]] void takePublished(std::uint64_t version) {
        std::lock_guard lock(mutex_);
        seen_ = published_;
        seenVersion_ = version;
        seenTakeRuns_ = anyTakesRuns(*seen_);
    }

    static bool anyTakesRuns(const Subscribers& subscribers) {
        return std::any_of(subscribers.begin(), subscribers.end(), [](const auto& s) { return s->runs != nullptr; });
    }

    const std::weak_ptr<Registry> owner_;
    std::mutex mutex_;
    std::shared_ptr<const Subscribers> published_;  // under mutex_
    std::atomic<std::uint64_t> version_{0};
    std::atomic<bool> closed_{false};
    bool armed_ = false;      // set under the registry lock before the thread starts
    bool lostEarly_ = false;  // the thread that makes the connection's
    // The monitor thread's copy of the list, the version it is of, and
    // whether any of its listeners takes its changes in runs.
    std::shared_ptr<const Subscribers> seen_;
    std::uint64_t seenVersion_ = 0;
    bool seenTakeRuns_ = false;
};

class Registry : public std::enable_shared_from_this<Registry> {
public:
    void registerMonitor(const std::shared_ptr<CurrentDirectoryMonitor>& monitor) {
        Subscribers lost;
        {
            std::lock_guard lock(mutex_);
            subscribers_.push_back(std::make_shared<Subscriber>(monitor, monitor->getListener()));
            if (connection_) {
                publish();
            } else {
                lost = start();
            }
        }
        tellLost(lost);
    }

    void unregisterMonitor(const std::shared_ptr<CurrentDirectoryMonitor>& monitor) {
        // The monitor's set is read before the registry lock is taken: adding
        // a subfolder takes the monitor's lock, then the registry's.
        const std::set<std::string> paths = monitor->getExplicitSubdirectories();
        std::lock_guard lock(mutex_);
        const auto isIt = [&](const auto& subscriber) { return subscriber->monitor == monitor; };
        const auto it = std::find_if(subscribers_.begin(), subscribers_.end(), isIt);
        if (it == subscribers_.end()) {
            // Dropped with a lost watch and maybe not told yet: it is not
            // told once this returns, like a change.
            const auto dropped = std::find_if(beingTold_.begin(), beingTold_.end(), isIt);
            if (dropped != beingTold_.end()) (*dropped)->active.store(false);
            return;
        }
        (*it)->active.store(false);
        subscribers_.erase(it);
        for (const std::string& path : paths) removeSubdirectoryReference(path);
        if (subscribers_.empty()) {
            stop();
        } else {
            publish();
        }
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

    // The watch of that fan-out is lost (on its monitor thread): the
    // monitors are dropped, to be told by the caller. Nothing when the
    // watch was stopped meanwhile.
    Subscribers lose(const Fanout* fanout) {
        std::lock_guard lock(mutex_);
        if (fanout != fanout_.get()) return {};
        stop();
        return dropAll();
    }

    // Tells each of the monitors dropped that the watch is lost, once, with
    // no lock held: a listener may wait for another thread that uses the
    // monitors. A monitor released meanwhile is not told.
    void tellLost(const Subscribers& lost) {
        if (lost.empty()) return;
        for (const auto& subscriber : lost) {
            if (!subscriber->active.exchange(false)) continue;
            try {
                subscriber->listener->disconnected();
            } catch (...) {
            }
        }
        std::lock_guard lock(mutex_);
        std::erase_if(beingTold_,
                      [&](const auto& told) { return std::find(lost.begin(), lost.end(), told) != lost.end(); });
    }

    void onCwdEvent() {
        Subscribers lost;
        {
            std::lock_guard lock(mutex_);
            if (!stop()) return;
            // The last monitor may have gone meanwhile: nothing to watch for.
            if (!subscribers_.empty()) lost = start();
        }
        tellLost(lost);
    }

    // The library is unloaded: the watch ends, nobody is told.
    void shutdown() {
        std::lock_guard lock(mutex_);
        stop();
        for (const Subscribers* all : {&subscribers_, &beingTold_}) {
            for (const auto& subscriber : *all) subscriber->active.store(false);
        }
        subscribers_.clear();
    }

private:
    void publish() {
        if (fanout_) fanout_->publish(std::make_shared<const Subscribers>(subscribers_));
    }

    // Under the lock. A folder that cannot be opened is reported as a
    // disconnection while the connection is made, and the connection is not
    // kept: the next monitor tries again. Without memory or a thread for
    // the watch, the monitors are told that it is lost, as for a folder
    // that cannot be opened. Returns the monitors so lost, for the caller
    // to tell once the lock is let go.
    Subscribers start() {
        if (connection_) return {};
        try {
            auto fanout = std::make_shared<Fanout>(weak_from_this(), std::make_shared<const Subscribers>(subscribers_));
            auto connection = makeCurrentDirectoryConnection(fanout.get());
            if (connection->isOpen() && !fanout->lostEarly()) {
                fanout->arm();
                // run reports whatever ends the watch and throws nothing;
                // the thread holds what it uses, and ends by itself.
                std::thread([connection, fanout] { connection->run(); }).detach();
                connection_ = std::move(connection);
                fanout_ = std::move(fanout);
                return {};
            }
        } catch (...) {
        }
        return dropAll();
    }

    // Under the lock: every monitor is dropped with the watch, to be told
    // by tellLost once the lock is let go; until then a release still
    // finds it.
    Subscribers dropAll() {
        counts_.clear();
        Subscribers dropped = std::exchange(subscribers_, {});
        try {
            beingTold_.insert(beingTold_.end(), dropped.begin(), dropped.end());
        } catch (...) {
            // Without room to note them, a release meanwhile cannot stop
            // their loss being told: told all the same, rather than never.
        }
        return dropped;
    }

    // Under the lock: the watch is told to end and let go. True when there
    // was one.
    bool stop() {
        if (!connection_) return false;
        connection_->stop();
        fanout_->close();
        connection_.reset();
        fanout_.reset();
        return true;
    }

    std::recursive_mutex mutex_;
    Subscribers subscribers_;  // in the order they registered
    Subscribers beingTold_;    // dropped with a lost watch, not yet told
    std::map<std::string, int> counts_;
    std::shared_ptr<DirectoryConnection> connection_;
    std::shared_ptr<Fanout> fanout_;
};

void Fanout::disconnected() {
    if (!armed_) {
        lostEarly_ = true;
        return;
    }
    if (const auto owner = owner_.lock()) owner->tellLost(owner->lose(this));
}

// The registry for the library's whole life, subscribed to the current
// folder's changes: a watch lost and started again goes on following the
// current folder.
class RegistryHolder {
public:
    RegistryHolder() {
        subscription_.assign(eventmgr::EventMgr::instance().connect(
            pathevents::CwdEvent::EventType(), [registry = registry_.get()](const eventmgr::BaseEvent& event) {
                const auto names = event.typeNames();
                if (std::find(names.begin(), names.end(), pathevents::CwdEvent::EventType()) == names.end()) {
                    throw std::bad_cast();
                }
                registry->onCwdEvent();
            }));
    }

    ~RegistryHolder() {
        subscription_.disconnect();
        registry_->shutdown();
    }

    Registry& operator*() const { return *registry_; }
    Registry* operator->() const { return registry_.get(); }

private:
    const std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
    eventmgr::ScopedConnection subscription_;
};

RegistryHolder registry;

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
    registry->registerMonitor(monitor);
    return monitor;
}

void CurrentDirectoryMonitor::release(const std::shared_ptr<CurrentDirectoryMonitor>& monitor) {
    if (monitor) registry->unregisterMonitor(monitor);
}

void CurrentDirectoryMonitor::addExplicitSubdirectory(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (explicitSubdirectories_.insert(path).second) registry->addSubdirectoryReference(path);
}

void CurrentDirectoryMonitor::removeExplicitSubdirectory(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (explicitSubdirectories_.erase(path) != 0) registry->removeSubdirectoryReference(path);
}

std::set<std::string> CurrentDirectoryMonitor::getExplicitSubdirectories() {
    std::lock_guard lock(mutex_);
    return explicitSubdirectories_;
}

std::shared_ptr<DirectoryListener> CurrentDirectoryMonitor::getListener() const { return listener_; }
