// Call log and failure injection of the LAPACK layer. Both exist for tests:
// the log shows which routine ran, an armed failure makes a named routine
// report a chosen info so that non-convergence and failure paths can be run.
#include "lapack.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "entry_guard.h"

namespace korvel::numfactor::lapack_seam {

std::atomic<bool> active{false};

namespace {

struct Failure {
    std::string name;
    int info = 0;
    int skip = 0;  // calls of the routine to let through first
};

struct State {
    std::mutex lock;
    bool logging = false;
    std::string log;  // one routine name per line
    std::vector<Failure> failures;
};

State& state() {
    static State s;
    return s;
}

void updateActive(State& s) { active.store(s.logging || !s.failures.empty(), std::memory_order_relaxed); }

}  // namespace

void record(const char* name) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.logging) return;
    s.log += name;
    s.log += '\n';
}

int injectedInfo(const char* name) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    for (Failure& f : s.failures) {
        if (f.name != name) continue;
        if (f.skip > 0) {
            --f.skip;
            return 0;
        }
        return f.info;
    }
    return 0;
}

}  // namespace korvel::numfactor::lapack_seam

using namespace korvel::numfactor::lapack_seam;

namespace {

// Starts (on != 0) or stops keeping the log; starting clears it.
void logBody(int on) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.logging = on != 0;
    s.log.clear();
    updateActive(s);
}

// The routines called since the log was started, one name per line. The text
// stays valid until the next call of a seam function.
const char* callsBody(void) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    static std::string copy;
    copy = s.log;
    return copy.c_str();
}

// Arms a failure: calls of the routine `name` (for example "dgees") after the
// first `skip` ones return with info set to `info`. A null name disarms all.
void failBody(const char* name, int info, int skip) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (name == nullptr) {
        s.failures.clear();
    } else {
        s.failures.push_back(Failure{name, info, skip});
    }
    updateActive(s);
}

}  // namespace

// Test seams, exported under names no host looks for and defined through
// the entry guard as every export is: the log's text is null when it
// cannot be copied, and a failure that cannot be armed is not armed.
KORVEL_GUARDED_ENTRY(korvelTestLapackLog, logBody, 0)
KORVEL_GUARDED_ENTRY(korvelTestLapackCalls, callsBody, nullptr)
KORVEL_GUARDED_ENTRY(korvelTestLapackFail, failBody, 0)
