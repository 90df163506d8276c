#pragma once
// Process-wide state of the runtime core stand-in, in a library of its own
// (vdpksnstate.dll) so that tests can read and steer it while vdpksn.dll
// keeps exactly its table's exports. vdpksn.dll links this library; a test
// that links it too shares the one instance of the process.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvel_export.h"

namespace korvel::vdpksn::state {

// The runtime mutex: one per process, re-entrant, usable before the runtime
// is initialised. acquire/release answer the calling thread's depth after
// the call; releasing a mutex the thread does not hold does nothing and
// answers -1.
KORVEL_EXPORT int acquireMutex();
KORVEL_EXPORT int releaseMutex();
// How often the calling thread holds the mutex now.
KORVEL_EXPORT int mutexDepth();

// The trace of what the runtime was asked to do, in call order: one line per
// call of the recorded entry points ("macro $KSNROOT=/opt/k/",
// "initialize", "register XL a,b,...", ...), each ending in " depth=<n>",
// the caller's mutex depth at the call.
KORVEL_EXPORT std::vector<std::string> events();
KORVEL_EXPORT void recordEvent(const std::string& line);
KORVEL_EXPORT void clearEvents();

// Component registration calls, as made.
struct Registration {
    std::string call;               // the entry point's name
    std::vector<std::string> args;  // texts as given ("" for null), integers in decimal
    int mutexDepth = 0;
};
KORVEL_EXPORT std::vector<Registration> registrations();
KORVEL_EXPORT void recordRegistration(const Registration& r);
// What the registration entry points answer (0 until set).
KORVEL_EXPORT void setRegistrationResult(int32_t result);
KORVEL_EXPORT int32_t registrationResult();

// Standalone mode (true until set otherwise).
KORVEL_EXPORT void setStandalone(bool on);
KORVEL_EXPORT bool standalone();
// How often vdpIsStandaloneMode has been asked in this process.
KORVEL_EXPORT void countModeQuery();
KORVEL_EXPORT int modeQueries();

// What vdpksnInitialize answers (true until set otherwise), and whether it
// has answered true.
KORVEL_EXPORT void setInitializeResult(bool ok);
KORVEL_EXPORT bool initializeResult();
KORVEL_EXPORT void setInitialized(bool on);
KORVEL_EXPORT bool initialized();

// The evaluation entry points (vdpFeval, vdpKvrVFeval) call this hook when
// one is set and answer its result; without one they answer true. A hook
// may throw: the exception leaves the entry point.
struct Evaluation {
    std::string name;
    int32_t resultCount = 0;
    std::vector<const void*> args;  // the argument arrays as passed
    int mutexDepth = 0;
};
using EvaluationHook = std::function<bool(const Evaluation&)>;
KORVEL_EXPORT void setEvaluationHook(EvaluationHook hook);
KORVEL_EXPORT bool evaluate(const Evaluation& e);

}  // namespace korvel::vdpksn::state
