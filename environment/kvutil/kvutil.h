#pragma once
// The environment's event manager: handlers subscribe to an event type by
// name and are called, on the delivering thread, with every event that
// answers to that name.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvel_export.h"

namespace eventmgr {

class KORVEL_EXPORT BaseEvent {
public:
    virtual ~BaseEvent();
    // The type names the event answers to.
    virtual std::vector<std::string> typeNames() const = 0;
};

using Handler = std::function<void(const BaseEvent&)>;

struct Slot;

// One subscription. Copies refer to the same subscription; disconnecting
// any of them ends it (again is harmless).
class KORVEL_EXPORT Connection {
public:
    Connection() = default;
    void disconnect();
    bool connected() const;

private:
    friend class EventMgr;
    explicit Connection(std::weak_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::weak_ptr<Slot> slot_;
};

// Ends the subscription it was given when it is destroyed or reassigned.
class KORVEL_EXPORT ScopedConnection {
public:
    ScopedConnection() = default;
    ~ScopedConnection();
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    void assign(const Connection& connection);
    void disconnect();
    bool connected() const { return connection_.connected(); }

private:
    Connection connection_;
};

class KORVEL_EXPORT EventMgr {
public:
    static EventMgr& instance();
    Connection connect(const std::string& eventType, Handler handler);
    // Calls every live handler subscribed to one of the event's type names,
    // in subscription order, without holding the manager's lock; an
    // exception of a handler goes back to the caller.
    void deliver(const BaseEvent& event);

private:
    EventMgr() = default;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace eventmgr
