#include "vdpcom713_state.h"

#include <map>
#include <mutex>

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
    shared().calls.push_back(call);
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
    auto it = shared().answers.find(name);
    return it == shared().answers.end() ? 0 : it->second;
}

void resetAnswers() {
    std::lock_guard lock(shared().guard);
    shared().answers = defaultAnswers();
}

}  // namespace korvel::vdpcom713::state
