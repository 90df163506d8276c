#pragma once
// The builtin handlers of libovnumfactor, in the order of the builtin table.
//
// KORVEL_NUMFACTOR_HANDLERS(X) calls X(handler, entries) once per handler, in
// table order; `entries` is the number of consecutive table entries the
// handler fills. The table and the declarations below are generated from
// this one list.
//
// Each handler is defined, with exactly this signature and in this
// namespace, in one source file of numerics/dense/, numerics/spprod/ or
// numerics/sparse/. The library links with no undefined symbols, so a
// handler listed here but defined nowhere stops the build rather than
// leaving a hole in the table.
#include "builtin_table.h"
#include "libkr.h"

#define KORVEL_NUMFACTOR_HANDLERS(X) \
    X(kfAmd, 3)                      \
    X(kfBalance, 2)                  \
    X(kfChol, 2)                     \
    X(kfCholSparse, 1)               \
    X(kfCholinc, 2)                  \
    X(kfCholupdate, 2)               \
    X(kfDetSingle, 1)                \
    X(kfDetDouble, 1)                \
    X(kfDetSparse, 1)                \
    X(kfDmperm, 2)                   \
    X(kfEig, 2)                      \
    X(kfEigSparse, 2)                \
    X(kfHessSparse, 2)               \
    X(kfHess, 2)                     \
    X(kfIlu, 2)                      \
    X(kfInvSingle, 1)                \
    X(kfInvDouble, 1)                \
    X(kfInvSparse, 1)                \
    X(kfLdl, 2)                      \
    X(kfLdlSparse, 1)                \
    X(kfLu, 2)                       \
    X(kfLuSparse, 2)                 \
    X(kfLuinc, 2)                    \
    X(kfMimofr, 1)                   \
    X(kfMpowerInteger, 6)            \
    X(kfMpower, 3)                   \
    X(kfNorm, 2)                     \
    X(kfOrdeig, 2)                   \
    X(kfOrdqz, 2)                    \
    X(kfOrdschur, 2)                 \
    X(kfQr, 2)                       \
    X(kfQrSparse, 2)                 \
    X(kfQrupdate, 2)                 \
    X(kfQz, 2)                       \
    X(kfRcond, 2)                    \
    X(kfRcondSparse, 2)              \
    X(kfSchur, 2)                    \
    X(kfSparsfun, 12)                \
    X(kfSvd, 2)                      \
    X(kfSymrcm, 2)                   \
    X(kfLinsolve, 13)                \
    X(kfMldivideInteger, 6)          \
    X(kfMldivide, 3)                 \
    X(kfMldivideTransposed, 1)       \
    X(kfMrdivideInteger, 6)          \
    X(kfMrdivide, 3)                 \
    X(kfMtimesInteger, 6)            \
    X(kfMtimes, 3)                   \
    X(kfMtimesLogical, 1)            \
    X(kfMtimesTransposed, 1)

namespace korvel::numfactor {

#define KORVEL_NUMFACTOR_DECLARE_HANDLER(name, entries) \
    void name(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_NUMFACTOR_HANDLERS(KORVEL_NUMFACTOR_DECLARE_HANDLER)
#undef KORVEL_NUMFACTOR_DECLARE_HANDLER

// Number of table entries (the null entry after them not counted).
#define KORVEL_NUMFACTOR_COUNT_ENTRIES(name, entries) +(entries)
inline constexpr unsigned kNumfactorEntryCount = 0 KORVEL_NUMFACTOR_HANDLERS(KORVEL_NUMFACTOR_COUNT_ENTRIES);
#undef KORVEL_NUMFACTOR_COUNT_ENTRIES
static_assert(kNumfactorEntryCount == 130, "the builtin table has 130 entries");

// `sparsfun`, which kfSparsfun jumps to (the sparse subsystem defines it).
void sparsfun(int nlhs, krArray** plhs, int nrhs, krArray** prhs);

}  // namespace korvel::numfactor
