// sccprobe: a source-control provider whose every function succeeds without
// doing anything. All its provider exports are one function.
#include <cstdint>

#include "korvel_export.h"
#include "libkep.h"

// Kept out of the exports by the version script.
extern "C" std::int32_t sccprobeSucceed(void) { return 0; }

#define KORVEL_SCCPROBE_EXPORTS(X)                                                                            \
    X(SccAdd) X(SccAddFromScc) X(SccCheckin) X(SccCheckout) X(SccCloseProject) X(SccDiff) X(SccGet)          \
    X(SccGetCommandOptions) X(SccGetEvents) X(SccGetProjPath) X(SccHistory) X(SccInitialize) X(SccOpenProject) \
    X(SccPopulateList) X(SccProperties) X(SccQueryInfo) X(SccRemove) X(SccRename) X(SccRunScc) X(SccSetOption) \
    X(SccUncheckout) X(SccUninitialize)

#define KORVEL_SCCPROBE_ALIAS(name) KORVEL_API std::int32_t name(void) __attribute__((alias("sccprobeSucceed")));
KORVEL_SCCPROBE_EXPORTS(KORVEL_SCCPROBE_ALIAS)
#undef KORVEL_SCCPROBE_ALIAS

extern "C" KORVEL_EXPORT void kepFunction(int, krArray*[], int, const krArray*[]) {}
