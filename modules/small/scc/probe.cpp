// sccprobe: a source-control provider whose every function succeeds without
// doing anything. All its provider exports run one body.
#include <cstdint>

#include "entry_guard.h"
#include "module_entry.h"

namespace {

std::int32_t succeed(void) { return 0; }

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:sccprobe:outOfMemory", "KORVEL:sccprobe:internalError"};

}  // namespace

// Each provider export is defined through the entry guard, as every export
// is; its failure result is the success it always answers, so a caller sees
// nothing but that.
#define KORVEL_SCCPROBE_EXPORTS(X)                                                                            \
    X(SccAdd) X(SccAddFromScc) X(SccCheckin) X(SccCheckout) X(SccCloseProject) X(SccDiff) X(SccGet)          \
    X(SccGetCommandOptions) X(SccGetEvents) X(SccGetProjPath) X(SccHistory) X(SccInitialize) X(SccOpenProject) \
    X(SccPopulateList) X(SccProperties) X(SccQueryInfo) X(SccRemove) X(SccRename) X(SccRunScc) X(SccSetOption) \
    X(SccUncheckout) X(SccUninitialize)

#define KORVEL_SCCPROBE_ENTRY(name) KORVEL_GUARDED_ENTRY(name, succeed, 0)
KORVEL_SCCPROBE_EXPORTS(KORVEL_SCCPROBE_ENTRY)
#undef KORVEL_SCCPROBE_ENTRY

// An empty gateway: the library is loaded only to be probed.
KORVEL_MODULE_ENTRY(kGatewayErrors)(int, krArray*[], int, const krArray*[]) {}
