#pragma once
// Process-wide state of the COM support stand-in, in a library of its own
// (vdpcom713state.dll) so that tests can read and steer it while
// vdpcom713.dll keeps exactly its own exports.
#include <cstdint>
#include <string>
#include <vector>

#include "korvel_export.h"

namespace korvel::vdpcom713::state {

// One call of an entry point, as made: its name, its pointer arguments in
// order, and its integer argument (the error code of vdpcomGetErrorMessage).
struct Call {
    std::string name;
    std::vector<const void*> pointers;
    std::int32_t value = 0;
};
KORVEL_EXPORT std::vector<Call> calls();
KORVEL_EXPORT void recordCall(const Call& call);
KORVEL_EXPORT void clearCalls();

// A fault for the entry guard's tests: recording a call of the named entry
// point throws (std::bad_alloc for memory, std::runtime_error otherwise)
// until clearFaults.
enum class Fault { memory, other };
KORVEL_EXPORT void setFault(const std::string& name, Fault fault);
KORVEL_EXPORT void clearFaults();

// What an entry point answers, by its name: the status of the conversions
// and of vdpGetConversionFlags (0 until set), the truth of
// vdpIsApplicationFlagSet and vdpisVisualBasicDefault (false until set) and
// of the two checks (true until set). resetAnswers restores these.
KORVEL_EXPORT void setAnswer(const std::string& name, std::int32_t value);
KORVEL_EXPORT std::int32_t answer(const std::string& name);
KORVEL_EXPORT void resetAnswers();

}  // namespace korvel::vdpcom713::state
