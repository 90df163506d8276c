/*
 * Keeps the process-wide runtime state behind two separate locks: a re-entrant runtime mutex that
 * callers hold across calls, and a short internal guard around the shared flags, traces and hook.
 * The depth of the runtime mutex is counted per thread and stamped on each event as it is
 * recorded. Getters answer copies taken under the guard, so callers can go through a trace while
 * other threads add to it. The guard is not re-entrant, so no function here may call another one
 * that takes it while holding it.
 */
#include "vdpksn_state.h"

#include <mutex>

namespace korvel::vdpksn::state {
namespace {

// Function-local statics: the state is usable from constructors of other
// libraries, before this library's own static initialisation has run.
std::recursive_mutex& runtimeMutex() {
    static std::recursive_mutex m;
    return m;
}
// Needs no lock, as each thread sees only its own count; it changes together with each lock and
// unlock of the runtime mutex.
thread_local int t_depth = 0;

struct Shared {
    std::mutex guard;
    std::vector<std::string> events;
    std::vector<Registration> registrations;
    int32_t registrationResult = 0;
    bool standalone = true;
    int modeQueries = 0;
    bool initializeResult = true;
    bool initialized = false;
    EvaluationHook hook;
};
Shared& shared() {
    static Shared s;
    return s;
}

}  // namespace

int acquireMutex() {
    runtimeMutex().lock();
    return ++t_depth;
}

int releaseMutex() {
    // Unlocking a mutex the thread does not own is undefined, so the thread's own count is checked
    // first. After two acquires, releases answer 1, 0 and then -1.
    if (t_depth == 0) return -1;
    --t_depth;
    runtimeMutex().unlock();
    return t_depth;
}

int mutexDepth() { return t_depth; }

std::vector<std::string> events() {
    std::lock_guard lock(shared().guard);
    return shared().events;
}

void recordEvent(const std::string& line) {
    std::lock_guard lock(shared().guard);
    // The depth is that of the recording thread: "initialize" recorded while holding the mutex
    // once becomes "initialize depth=1".
    shared().events.push_back(line + " depth=" + std::to_string(t_depth));
}

void clearEvents() {
    std::lock_guard lock(shared().guard);
    shared().events.clear();
}

std::vector<Registration> registrations() {
    std::lock_guard lock(shared().guard);
    return shared().registrations;
}

void recordRegistration(const Registration& r) {
    std::lock_guard lock(shared().guard);
    shared().registrations.push_back(r);
}

void setRegistrationResult(int32_t result) {
    std::lock_guard lock(shared().guard);
    shared().registrationResult = result;
}

int32_t registrationResult() {
    std::lock_guard lock(shared().guard);
    return shared().registrationResult;
}

void setStandalone(bool on) {
    std::lock_guard lock(shared().guard);
    shared().standalone = on;
}

bool standalone() {
    std::lock_guard lock(shared().guard);
    return shared().standalone;
}

void countModeQuery() {
    std::lock_guard lock(shared().guard);
    ++shared().modeQueries;
}

int modeQueries() {
    std::lock_guard lock(shared().guard);
    return shared().modeQueries;
}

void setInitializeResult(bool ok) {
    std::lock_guard lock(shared().guard);
    shared().initializeResult = ok;
}

bool initializeResult() {
    std::lock_guard lock(shared().guard);
    return shared().initializeResult;
}

void setInitialized(bool on) {
    std::lock_guard lock(shared().guard);
    shared().initialized = on;
}

bool initialized() {
    std::lock_guard lock(shared().guard);
    return shared().initialized;
}

void setEvaluationHook(EvaluationHook hook) {
    std::lock_guard lock(shared().guard);
    shared().hook = std::move(hook);
}

bool evaluate(const Evaluation& e) {
    EvaluationHook hook;
    {
        std::lock_guard lock(shared().guard);
        // The hook is copied and then called outside the guard, so it may record events, change
        // settings or replace itself without deadlock. The copy also stays alive if another thread
        // sets a new hook meanwhile.
        hook = shared().hook;
    }
    return hook ? hook(e) : true;
}

}  // namespace korvel::vdpksn::state
