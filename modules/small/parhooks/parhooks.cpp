// parhooks: the flag, the parallel-loop depth, the nine entry-point slots
// and the builtin table through which the environment's code reaches them.
// Plain process-wide words without a lock, as the host calls one at a time.
#include "parhooks.h"

namespace {

bool initialized = false;
int32_t parforDepth = 0;

[[noreturn]] void refuseWithoutMpi(int, krArray**, int, krArray**) {
    krErrMsgIdAndTxt("mpi:nompi:mpinotloaded", "The MPI implementation has not yet been loaded. Please call mpiInit");
    __builtin_unreachable();
}

// A single worker that refuses all communication.
constexpr mpiFunctionsTag kDefaults = {
    [] { return int32_t{1}; }, [] { return int32_t{1}; },
    refuseWithoutMpi,          refuseWithoutMpi,
    refuseWithoutMpi,          refuseWithoutMpi,
    refuseWithoutMpi,          [] {},
    refuseWithoutMpi,
};

mpiFunctionsTag slots = kDefaults;

// ----------------------------------------------------------- the builtins
using korvel::checkArgCounts;

void kfNumTeps(int nlhs, krArray** plhs, int nrhs, krArray**) {
    checkArgCounts(nlhs, 1, nrhs, 0, 0);
    plhs[0] = krCreateDoubleScalar(mpiNumTeps());
}

void kfTepIndex(int nlhs, krArray** plhs, int nrhs, krArray**) {
    checkArgCounts(nlhs, 1, nrhs, 0, 0);
    plhs[0] = krCreateDoubleScalar(mpiTepIndex());
}

void kfTepBarrier(int nlhs, krArray**, int nrhs, krArray**) {
    checkArgCounts(nlhs, 0, nrhs, 0, 0);
    mpiTepBarrier();
}

void kfParforDepth(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    checkArgCounts(nlhs, 1, nrhs, 0, 1);
    if (nrhs == 1) {
        if (!krIsIntScalar(prhs[0]))
            krErrMsgIdAndTxt("fanrun:parallel:parfor_depth", "Argument to parfor_depth must be a scalar integer");
        parforDepth = static_cast<int32_t>(krGetScalarInt(prhs[0]));
    }
    if (nlhs == 1) plhs[0] = krCreateDoubleScalar(parforDepth);
}

void kfMpiInitialized(int nlhs, krArray** plhs, int nrhs, krArray**) {
    checkArgCounts(nlhs, 1, nrhs, 0, 0);
    plhs[0] = krCreateLogicalScalar(initialized);
}

// The communication entries pass their arguments on unchecked.
BuiltinHandler parhooksHandlers[] = {
    kfNumTeps,   kfTepIndex,    kfTepBarrier,     mpiTepSend, mpiTepReceive, mpiTepSendReceive,
    mpiTepProbe, mpiMpiGateway, kfParforDepth,    kfMpiInitialized,
    nullptr,
};

}  // namespace

KORVEL_BUILTIN_TABLE(parhooks, parhooksHandlers, 0x70686B31u)

bool mpiInitialized() { return initialized; }

bool mpiSetInitialized(bool value) {
    const bool previous = initialized;
    initialized = value;
    return previous;
}

int32_t mpiGetParforDepth() { return parforDepth; }

int32_t mpiSetParforDepth(int32_t depth) {
    const int32_t previous = parforDepth;
    parforDepth = depth;
    return previous;
}

int32_t mpiNumTeps() { return slots.numTeps(); }
int32_t mpiTepIndex() { return slots.tepIndex(); }
void mpiTepBarrier() { slots.barrier(); }
void mpiTepSend(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.send(nlhs, plhs, nrhs, prhs); }
void mpiTepReceive(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.receive(nlhs, plhs, nrhs, prhs); }
void mpiTepSendReceive(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    slots.sendReceive(nlhs, plhs, nrhs, prhs);
}
void mpiTepProbe(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.probe(nlhs, plhs, nrhs, prhs); }
void mpiTepBroadcast(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.broadcast(nlhs, plhs, nrhs, prhs); }
void mpiMpiGateway(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.gateway(nlhs, plhs, nrhs, prhs); }

void mpiRegisterMpiFunctions(mpiFunctionsTag functions) { slots = functions; }
void mpiUnregisterMpiFunctions() { slots = kDefaults; }
