#pragma once
// The environment's fixed point of contact for message passing between the
// workers of a parallel job, and for the nesting depth of parallel loops.
// An outside MPI layer installs its nine implementations with
// mpiRegisterMpiFunctions; until then (and after mpiUnregisterMpiFunctions)
// defaults answer as one worker and refuse all communication with
// "mpi:nompi:mpinotloaded".
#include "korvel_export.h"
#include "libkr.h"

using mpiCountFunction = int (*)();
using mpiArrayFunction = void (*)(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
using mpiBarrierFunction = void (*)();

// The nine entry points, in slot order.
struct mpiFunctionsTag {
    mpiCountFunction numTeps;      // number of workers
    mpiCountFunction tepIndex;     // index of this worker, from 1
    mpiArrayFunction send;
    mpiArrayFunction receive;
    mpiArrayFunction sendReceive;
    mpiArrayFunction probe;
    mpiArrayFunction broadcast;
    mpiBarrierFunction barrier;
    mpiArrayFunction gateway;
};

KORVEL_EXPORT bool mpiInitialized();
KORVEL_EXPORT bool mpiSetInitialized(bool initialized);  // returns the previous value
KORVEL_EXPORT int mpiGetParforDepth();
KORVEL_EXPORT int mpiSetParforDepth(int depth);  // returns the previous value

KORVEL_EXPORT int mpiNumTeps();
KORVEL_EXPORT int mpiTepIndex();
KORVEL_EXPORT void mpiTepBarrier();
KORVEL_EXPORT void mpiTepSend(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiTepReceive(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiTepSendReceive(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiTepProbe(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiTepBroadcast(int nlhs, krArray** plhs, int nrhs, krArray** prhs);
KORVEL_EXPORT void mpiMpiGateway(int nlhs, krArray** plhs, int nrhs, krArray** prhs);

KORVEL_EXPORT void mpiRegisterMpiFunctions(mpiFunctionsTag functions);
KORVEL_EXPORT void mpiUnregisterMpiFunctions();
