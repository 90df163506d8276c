#pragma once
// parhooks: the process-wide point of contact for message passing between
// the workers of a parallel job and for the nesting depth of parallel loops.
// An outside MPI layer installs its entry points with
// mpiRegisterMpiFunctions; until then (and after mpiUnregisterMpiFunctions)
// the defaults answer as a single worker and refuse all communication.
//
// The functions keep C++ linkage: the environment finds them by their
// decorated names.
#include <cstdint>

#include "builtin_table.h"
#include "korvel_export.h"
#include "libkr.h"

// The nine replaceable entry points, in slot order.
struct mpiFunctionsTag {
    int32_t (*numTeps)();
    int32_t (*tepIndex)();
    BuiltinHandler send;
    BuiltinHandler receive;
    BuiltinHandler sendReceive;
    BuiltinHandler probe;
    BuiltinHandler broadcast;
    void (*barrier)();
    BuiltinHandler gateway;
};

KORVEL_EXPORT bool mpiInitialized();
KORVEL_EXPORT bool mpiSetInitialized(bool initialized);  // returns the previous value
KORVEL_EXPORT int32_t mpiGetParforDepth();
KORVEL_EXPORT int32_t mpiSetParforDepth(int32_t depth);  // returns the previous value

KORVEL_EXPORT int32_t mpiNumTeps();
KORVEL_EXPORT int32_t mpiTepIndex();
KORVEL_EXPORT void mpiTepBarrier();
KORVEL_EXPORT void mpiTepSend(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiTepReceive(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiTepSendReceive(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiTepProbe(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiTepBroadcast(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiMpiGateway(int nlhs, krArray** plhs, int nrhs, krArray** prhs);

// Replaces all nine slots at once (no pointer is tested); restores the
// defaults. Neither may run while a call through the slots is in progress.
KORVEL_EXPORT void mpiRegisterMpiFunctions(mpiFunctionsTag functions);
KORVEL_EXPORT void mpiUnregisterMpiFunctions();
