// Every entry point of the runtime core's table as a weak definition that
// answers the value-initialised result. The entry points with real behaviour
// (core.cpp, component*.cpp) are strong definitions and win at link time.
#include <type_traits>

#include "entries/vdpksn.h"

namespace {
template <class R>
R zeroResult() {
    if constexpr (!std::is_void_v<R>) return R{};
}
}  // namespace

#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) \
    extern "C" __attribute__((weak)) result name params { return zeroResult<result>(); }
#include "entries/vdpksn.def"
