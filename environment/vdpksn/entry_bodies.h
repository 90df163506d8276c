#pragma once
// The bodies of the core's entry points, one per row of its table. Each
// exported entry is a jump to its body run under the entry guard (made in
// stubs.cpp); a body with real behaviour is defined in korvel::vdpksn::entries
// by the source that owns it, the others answer the value-initialised
// result from a weak definition.
#include <string_view>

#include "entries/vdpksn.h"

namespace korvel::vdpksn::entries {

// A body taking an argument list guards itself (common/entry_guard.h).
constexpr bool guardsItself(std::string_view name) { return name == "vdpPrintErrorMsg"; }

#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) result name params noexcept(guardsItself(#name));
#include "entries/vdpksn.def"
}  // namespace korvel::vdpksn::entries
