// Process-wide values and replaceable MPI entry points, plus the builtin
// table through which environment code reaches them. No lock: registering
// happens while no call through the slots is in progress.
#include "parhooks.h"

#include "builtin_table.h"
#include "checked_convert.h"

namespace {

// Does not return. The message goes through "%s", so it is taken as plain text and not as a
// format.
[[noreturn]] void notLoaded() {
    krErrMsgIdAndTxt("mpi:nompi:mpinotloaded", "%s",
                     "The MPI implementation has not yet been loaded. Please call mpiInit");
}

// Serves both count and index: without an MPI layer there is one worker, and it is number 1 of 1.
int oneWorker() { return 1; }
void refuse(int, krArray**, int, krArray**) { notLoaded(); }
// A single worker has nobody to wait for, so the barrier returns at once instead of refusing.
void alone() {}

// Matched to mpiFunctionsTag by position, with the barrier eighth. Several slots share one type,
// so the compiler would accept two of them swapped.
constexpr mpiFunctionsTag kDefaults = {oneWorker, oneWorker, refuse, refuse, refuse, refuse, refuse, alone, refuse};

// Only a stored flag: registering or unregistering functions does not change it, so a layer has to
// set it itself.
bool initialized = false;
int parforDepth = 0;
// Constant-initialised: the defaults are in place before any caller.
mpiFunctionsTag slots = kDefaults;

void numTepsHandler(int nlhs, krArray** plhs, int nrhs, krArray**) {
    korvel::checkArgCounts(nlhs, 1, nrhs, 0, 0);
    plhs[0] = krCreateDoubleScalar(mpiNumTeps());
}

void tepIndexHandler(int nlhs, krArray** plhs, int nrhs, krArray**) {
    korvel::checkArgCounts(nlhs, 1, nrhs, 0, 0);
    plhs[0] = krCreateDoubleScalar(mpiTepIndex());
}

void barrierHandler(int nlhs, krArray**, int nrhs, krArray**) {
    korvel::checkArgCounts(nlhs, 0, nrhs, 0, 0);
    mpiTepBarrier();
}

void parforDepthHandler(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    korvel::checkArgCounts(nlhs, 1, nrhs, 0, 1);
    if (nrhs == 1) {
        // An integer the depth cannot hold is refused, not wrapped.
        const auto depth = krIsIntScalar(prhs[0]) ? korvel::checkedConvert<int>(krGetScalar(prhs[0])) : std::nullopt;
        if (!depth) {
            krErrMsgIdAndTxt("fanrun:parallel:parfor_depth", "%s", "Argument to parfor_depth must be a scalar integer");
        }
        parforDepth = *depth;
    }
    // Read after any new value is stored, so setting the depth to 2 with an output answers 2,
    // whereas mpiSetParforDepth answers the depth before.
    if (nlhs == 1) plhs[0] = krCreateDoubleScalar(parforDepth);
}

void initializedHandler(int nlhs, krArray** plhs, int nrhs, krArray**) {
    korvel::checkArgCounts(nlhs, 1, nrhs, 0, 0);
    plhs[0] = krCreateLogicalScalar(initialized);
}

// Each runs under the builtin guard: the functions an MPI layer registers
// are the environment's C++ code.
using korvel::guardedBuiltin;
// The mpiTep entries forward through the slots at each call, so this table stays right when
// another layer is registered. The null entry closes the list.
BuiltinHandler handlers[] = {guardedBuiltin<numTepsHandler>, guardedBuiltin<tepIndexHandler>,
                             guardedBuiltin<barrierHandler>, guardedBuiltin<mpiTepSend>,
                             guardedBuiltin<mpiTepReceive>, guardedBuiltin<mpiTepSendReceive>,
                             guardedBuiltin<mpiTepProbe>, guardedBuiltin<mpiMpiGateway>,
                             guardedBuiltin<parforDepthHandler>, guardedBuiltin<initializedHandler>, nullptr};

}  // namespace

KORVEL_BUILTIN_TABLE(parhooks, handlers, 0x50A8u)

bool mpiInitialized() { return initialized; }
// The previous value lets a caller make a temporary change and put the old state back.
bool mpiSetInitialized(bool value) {
    const bool previous = initialized;
    initialized = value;
    return previous;
}
int mpiGetParforDepth() { return parforDepth; }
int mpiSetParforDepth(int depth) {
    const int previous = parforDepth;
    parforDepth = depth;
    return previous;
}

// The slot is read at call time, so a newly registered layer answers from the next call on.
int mpiNumTeps() { return slots.numTeps(); }
int mpiTepIndex() { return slots.tepIndex(); }
void mpiTepBarrier() { slots.barrier(); }
void mpiTepSend(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.send(nlhs, plhs, nrhs, prhs); }
void mpiTepReceive(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.receive(nlhs, plhs, nrhs, prhs); }
void mpiTepSendReceive(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    slots.sendReceive(nlhs, plhs, nrhs, prhs);
}
void mpiTepProbe(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.probe(nlhs, plhs, nrhs, prhs); }
void mpiTepBroadcast(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.broadcast(nlhs, plhs, nrhs, prhs); }
void mpiMpiGateway(int nlhs, krArray** plhs, int nrhs, krArray** prhs) { slots.gateway(nlhs, plhs, nrhs, prhs); }

// The struct is copied, so the caller's own may go; the functions it points to must stay loaded
// while registered.
void mpiRegisterMpiFunctions(mpiFunctionsTag functions) { slots = functions; }
// Has to run before a layer's library is unloaded, or the slots would point into code that is
// gone.
void mpiUnregisterMpiFunctions() { slots = kDefaults; }
