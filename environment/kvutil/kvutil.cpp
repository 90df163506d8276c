/*
 * Keeps one shared slot per subscription and calls those whose type matches an event. Connections
 * refer to slots weakly and end a subscription by clearing its live flag, without taking the
 * manager's lock. A dead slot, with its handler, stays listed until the next connect sweeps it
 * out.
 */
#include "kvutil.h"

#include <algorithm>
#include <atomic>

namespace eventmgr {

struct Slot {
    std::string type;
    Handler handler;
    // Atomic because disconnect writes it while deliver may be reading it on another thread.
    std::atomic<bool> live{true};
};

BaseEvent::~BaseEvent() = default;

void Connection::disconnect() {
    if (auto slot = slot_.lock()) slot->live = false;
    slot_.reset();
}

bool Connection::connected() const {
    auto slot = slot_.lock();
    return slot && slot->live;
}

ScopedConnection::~ScopedConnection() { disconnect(); }

void ScopedConnection::assign(const Connection& connection) {
    disconnect();
    connection_ = connection;
}

void ScopedConnection::disconnect() { connection_.disconnect(); }

EventMgr& EventMgr::instance() {
    static EventMgr manager;
    return manager;
}

Connection EventMgr::connect(const std::string& eventType, Handler handler) {
    auto slot = std::make_shared<Slot>();
    slot->type = eventType;
    slot->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) { return !s->live; });
    slots_.push_back(slot);
    return Connection(slot);
}

void EventMgr::deliver(const BaseEvent& event) {
    const std::vector<std::string> names = event.typeNames();
    // Handlers run from this copy, so they can call connect or deliver without deadlocking on the
    // mutex; slots added meanwhile miss this event.
    std::vector<std::shared_ptr<Slot>> chosen;
    {
        std::lock_guard lock(mutex_);
        for (const auto& slot : slots_) {
            // Searching per slot picks it once, even if several names match.
            if (slot->live && std::find(names.begin(), names.end(), slot->type) != names.end()) chosen.push_back(slot);
        }
    }
    for (const auto& slot : chosen) {
        // An earlier handler may have disconnected this slot after it was chosen.
        if (slot->live) slot->handler(event);
    }
}

}  // namespace eventmgr
