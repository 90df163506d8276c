/*
 * Holds the log of recorded calls, the answers by name and the faults to raise, in one object
 * built on first use. The interface functions all lock its one mutex, and readers get copies, so
 * nothing returned refers to shared data once the lock is released.
 */
#include "vdpcom713_state.h"

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace korvel::vdpcom713::state {
namespace {

std::map<std::string, std::int32_t> defaultAnswers() {
    return {{"vdpCheckOVComUtil", 1}, {"vdpCheckOVComMgr", 1}};
}

// Function-local: usable from other libraries' constructors.
struct Shared {
    std::mutex guard;
    std::vector<Call> calls;
    std::map<std::string, std::int32_t> answers = defaultAnswers();
    std::map<std::string, Fault> faults;
};
Shared& shared() {
    static Shared s;
    return s;
}

}  // namespace

std::vector<Call> calls() {
    std::lock_guard lock(shared().guard);
    return shared().calls;
}

void recordCall(const Call& call) {
    std::lock_guard lock(shared().guard);
    // Checked before the call is stored, so a call that faults leaves no entry in the log; the
    // lock is released as the exception leaves.
    if (auto fault = shared().faults.find(call.name); fault != shared().faults.end()) {
        if (fault->second == Fault::memory) throw std::bad_alloc();
        throw std::runtime_error("injected fault");
    }
    shared().calls.push_back(call);
}

void setFault(const std::string& name, Fault fault) {
    std::lock_guard lock(shared().guard);
    shared().faults[name] = fault;
}

void clearFaults() {
    std::lock_guard lock(shared().guard);
    shared().faults.clear();
}

void clearCalls() {
    std::lock_guard lock(shared().guard);
    shared().calls.clear();
}

void setAnswer(const std::string& name, std::int32_t value) {
    std::lock_guard lock(shared().guard);
    shared().answers[name] = value;
}

std::int32_t answer(const std::string& name) {
    std::lock_guard lock(shared().guard);
    // Looked up with find, so asking for an unset name adds no entry.
    auto it = shared().answers.find(name);
    return it == shared().answers.end() ? 0 : it->second;
}

void resetAnswers() {
    std::lock_guard lock(shared().guard);
    // Replacing the whole map also drops other names set since, which answer 0 again.
    shared().answers = defaultAnswers();
}

}  // namespace korvel::vdpcom713::state
