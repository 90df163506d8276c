// Every entry point of the runtime core's table, defined through the entry
// guard (common/entry_guard.h): the export jumps to its body
// (entry_bodies.h) run under the guard. A body with real behaviour (core.cpp,
// component.cpp) is a strong definition and wins at link time over the weak
// one here, which answers the value-initialised result.
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "entry_bodies.h"
#include "entry_guard.h"

namespace korvel::vdpksn {
namespace {

template <class R>
R zeroResult() {
    if constexpr (!std::is_void_v<R>) return R{};
}

// What an entry answers when an exception ends its body: the result that
// says failure in its contract. That is the value-initialised result (no
// data, false, null, 0), except where 0 is success: the two that run a
// program answer -1, as for no program to run.
template <class R>
constexpr auto failedResult(std::string_view name) {
    if constexpr (std::is_void_v<R>) {
        return 0;
    } else if constexpr (std::is_same_v<R, int32_t>) {
        return name == "vdpMain" || name == "vdpRunMain" ? int32_t{-1} : int32_t{0};
    } else {
        return R{};
    }
}

}  // namespace

namespace entries {
#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) \
    __attribute__((weak)) result name params noexcept(guardsItself(#name)) { return zeroResult<result>(); }
#include "entries/vdpksn.def"
}  // namespace entries

}  // namespace korvel::vdpksn

#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) \
    KORVEL_GUARDED_ENTRY(name, korvel::vdpksn::entries::name, korvel::vdpksn::failedResult<result>(#name))
#include "entries/vdpksn.def"
