#pragma once
// The component runtime core (vdpksn.dll): every entry point of its table.
// Programs of the package reach it through the runtime proxy's forwarders
// (vdpksnrt713.h); only code that links the core directly includes this.
#include "korvel_export.h"
#include "entries/vdpksn_types.h"

#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) KORVEL_API result name params;
#include "entries/vdpksn.def"

// Entry points of the core that no proxy forwarder binds: modules that need
// them link the core directly.
//   vdpGetComponentCacheDir  the folder component instances are extracted to
KORVEL_API const char* vdpGetComponentCacheDir(void);
