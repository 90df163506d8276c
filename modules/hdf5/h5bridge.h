#pragma once
// What every part of the module shares: the handler shape, the handler of
// each row of the OperationTable, the argument-count check and the result
// slots a handler may fill.
#include <hdf5.h>

#include <cstdint>
#include <initializer_list>

#include "command_table.h"
#include "libkep.h"
#include "libkr.h"

namespace h5bridge {

inline constexpr const char* kModuleWord = "h5bridge";

using korvel::CommandHandler;
using korvel::CommandRow;

// One handler per row, named op_<operation name>. Many operation names are
// also the library's unnumbered macros, so a name is only ever pasted or
// quoted, never handed on to another macro (which would expand it).
#define H5BRIDGE_HANDLER_OF(handler)                                                                      \
    void handler([[maybe_unused]] int32_t nlhs, [[maybe_unused]] krArray* plhs[], [[maybe_unused]] int32_t nrhs, \
                 [[maybe_unused]] const krArray* prhs[], [[maybe_unused]] const CommandRow* row)
#define H5BRIDGE_HANDLER(name) H5BRIDGE_HANDLER_OF(op_##name)
#define H5BRIDGE_OPERATION(name) H5BRIDGE_HANDLER_OF(op_##name);
#include "operations.def"
#undef H5BRIDGE_OPERATION

// Raises "KORVEL:h5bridge:<operation>:badInputArgumentCount" unless nrhs is
// one of the accepted counts.
void checkArgumentCount(const char* operation, int32_t nrhs, std::initializer_list<int32_t> accepted);

// The result slots of one call. The host provides max(nlhs, 1) of them; a
// result beyond those is not produced (the array is destroyed at once).
class Results {
public:
    Results(int32_t nlhs, krArray* plhs[]) : available_(nlhs < 1 ? 1 : nlhs), plhs_(plhs) {}
    bool wants(int32_t i) const { return i < available_; }
    void set(int32_t i, krArray* value) {
        if (wants(i)) {
            plhs_[i] = value;
        } else {
            krDestroyArray(value);
        }
    }

private:
    int32_t available_;
    krArray** plhs_;
};

// Text handed over by the library, where a null pointer means no text.
inline const char* textOrEmpty(const char* text) { return text ? text : ""; }

}  // namespace h5bridge
