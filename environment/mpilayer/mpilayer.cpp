// The parallel hooks' entry points over MPI. Every MPI call returns its
// error (MPI_ERRORS_RETURN) and the error is raised only after MPI returned,
// so the environment's errors never unwind through MPI's frames.
#include "mpilayer.h"

#include <mpi.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "entry_guard.h"
#include "libkr_host.h"
#include "parhooks.h"
#include "serialize.h"

namespace korvel::mpilayer {
namespace {

// The MPI standard guarantees tags up to 32767 in every implementation, so a tag within this bound
// needs no look at MPI_TAG_UB.
constexpr int kHighestTag = 32767;

const char* errorClassName(int errorClass) {
    switch (errorClass) {
    case MPI_ERR_BUFFER: return "MPI_ERR_BUFFER";
    case MPI_ERR_COUNT: return "MPI_ERR_COUNT";
    case MPI_ERR_TYPE: return "MPI_ERR_TYPE";
    case MPI_ERR_TAG: return "MPI_ERR_TAG";
    case MPI_ERR_COMM: return "MPI_ERR_COMM";
    case MPI_ERR_RANK: return "MPI_ERR_RANK";
    case MPI_ERR_ROOT: return "MPI_ERR_ROOT";
    case MPI_ERR_TRUNCATE: return "MPI_ERR_TRUNCATE";
    case MPI_ERR_ARG: return "MPI_ERR_ARG";
    case MPI_ERR_INTERN: return "MPI_ERR_INTERN";
    case MPI_ERR_OTHER: return "MPI_ERR_OTHER";
    default: return "MPI_ERR_UNKNOWN";
    }
}

// Raises the environment's error for a failed MPI call.
void check(int status) {
    if (status == MPI_SUCCESS) return;
    // MPI may return codes private to its implementation; MPI_Error_class maps them to the
    // standard classes that errorClassName switches on. This initial value stands if the mapping
    // itself fails.
    int errorClass = MPI_ERR_UNKNOWN;
    MPI_Error_class(status, &errorClass);
    char text[MPI_MAX_ERROR_STRING] = {};
    int length = 0;
    MPI_Error_string(status, text, &length);
    korvel::kr::raise(std::string("mpi:") + errorClassName(errorClass), std::string(text, static_cast<std::size_t>(length)));
}

[[noreturn]] void badArgument(const std::string& what) { korvel::kr::raise("mpi:layer:badArgument", what); }

int worldSize() {
    int size = 1;
    check(MPI_Comm_size(MPI_COMM_WORLD, &size));
    return size;
}

int worldRank() {
    int rank = 0;
    check(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    return rank;
}

double integerArgument(int nrhs, krArray** prhs, int i, const char* what) {
    // The tests short-circuit in this order, so prhs[i] is read only once i is known to lie within
    // nrhs, and the array is queried only once its pointer is known to be set.
    if (i >= nrhs || !prhs[i] || !krIsNumeric(prhs[i]) || krIsComplex(prhs[i]) || krIsSparse(prhs[i]) ||
        krGetNumberOfElements(prhs[i]) != 1) {
        badArgument(std::string("The ") + what + " must be a real number.");
    }
    const double v = krGetScalar(prhs[i]);
    // The INT_MAX bound is what makes the callers' casts to int well defined. 2.5 fails the floor
    // test and 3e9 the range test, while -1 passes, so the sign is left for the caller to judge.
    if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > INT_MAX) {
        badArgument(std::string("The ") + what + " must be a whole number.");
    }
    return v;
}

// A worker index as a rank; with allowAny, 0 means any source. An index
// past the job's workers is MPI's to refuse (MPI_ERR_RANK).
int rankArgument(int nrhs, krArray** prhs, int i, const char* what, bool allowAny) {
    const int worker = static_cast<int>(integerArgument(nrhs, prhs, i, what));
    // The wildcard has to be taken before the lower bound, which would refuse 0. Otherwise worker
    // 3 becomes rank 2.
    if (allowAny && worker == 0) return MPI_ANY_SOURCE;
    if (worker < 1) badArgument(std::string("The ") + what + " must be a worker index from 1.");
    return worker - 1;
}

int tagArgument(int nrhs, krArray** prhs, int i, bool allowAny) {
    const int tag = static_cast<int>(integerArgument(nrhs, prhs, i, "tag"));
    // Tested ahead of the range, which would refuse -1. Sends pass allowAny as false, since a
    // message must carry a definite tag.
    if (allowAny && tag == -1) return MPI_ANY_TAG;
    if (tag < 0 || tag > kHighestTag) badArgument("The tag must lie between 0 and 32767.");
    return tag;
}

const krArray* dataArgument(int nrhs, krArray** prhs, int i) {
    if (i >= nrhs || !prhs[i]) badArgument("The data to send are missing.");
    return prhs[i];
}

void expectArguments(int nrhs, int count, const char* call) {
    if (nrhs != count) badArgument(std::string(call) + " takes " + std::to_string(count) + " arguments.");
}

void sendBytes(const std::vector<unsigned char>& bytes, int rank, int tag) {
    // MPI counts are int, so one message holds at most 2147483647 bytes; a larger size would not
    // survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) badArgument("The data are too large for one message.");
    check(MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, rank, tag, MPI_COMM_WORLD));
}

struct Received {
    krArray* data;
    int source;
    int tag;
};

// Receives one message of unknown size: the probe blocks until a match arrives, its status gives
// the byte count, and the buffer is sized from that.
Received receiveArray(int source, int tag) {
    MPI_Status status;
    check(MPI_Probe(source, tag, MPI_COMM_WORLD, &status));
    int count = 0;
    check(MPI_Get_count(&status, MPI_BYTE, &count));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
    // The receive names the probed source and tag, not the arguments: with a wildcard, matching
    // afresh could pick another sender's message, of a different length than the buffer.
    check(MPI_Recv(bytes.data(), count, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
                   MPI_STATUS_IGNORE));
    // The message has already left MPI's queue here, so a raise for malformed bytes loses it; a
    // retry would wait for the next one.
    return {deserializeArray(bytes.data(), bytes.size()), status.MPI_SOURCE, status.MPI_TAG};
}

void giveReceived(const Received& r, int nlhs, krArray** plhs) {
    // Ownership of the array passes to the caller. The first slot is filled even when nlhs is 0,
    // the later ones only when nlhs counts them.
    plhs[0] = r.data;
    if (nlhs > 1) plhs[1] = krCreateDoubleScalar(r.source + 1);
    if (nlhs > 2) plhs[2] = krCreateDoubleScalar(r.tag);
}

int numTeps() { return worldSize(); }
int tepIndex() { return worldRank() + 1; }
void barrier() { check(MPI_Barrier(MPI_COMM_WORLD)); }

void send(int, krArray**, int nrhs, krArray** prhs) {
    expectArguments(nrhs, 3, "Send");
    const int rank = rankArgument(nrhs, prhs, 0, "destination", false);
    const int tag = tagArgument(nrhs, prhs, 1, false);
    // The serialised bytes are a temporary that lives until sendBytes returns. That is long
    // enough, because MPI_Send returns only once its buffer may be reused.
    sendBytes(serializeArray(dataArgument(nrhs, prhs, 2)), rank, tag);
}

void receive(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    expectArguments(nrhs, 2, "Receive");
    const int source = rankArgument(nrhs, prhs, 0, "source", true);
    const int tag = tagArgument(nrhs, prhs, 1, true);
    giveReceived(receiveArray(source, tag), nlhs, plhs);
}

void sendReceive(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    expectArguments(nrhs, 4, "Send-receive");
    const int destination = rankArgument(nrhs, prhs, 0, "destination", false);
    const int source = rankArgument(nrhs, prhs, 1, "source", true);
    const int tag = tagArgument(nrhs, prhs, 2, false);
    const auto bytes = serializeArray(dataArgument(nrhs, prhs, 3));
    // Refused before the send starts, so this raise leaves no request pending.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) badArgument("The data are too large for one message.");
    // The send must not wait for the matching receive, or two workers that
    // exchange with each other would both wait.
    MPI_Request request;
    check(MPI_Isend(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, destination, tag, MPI_COMM_WORLD,
                    &request));
    Received r{};
    try {
        r = receiveArray(source, tag);
    } catch (...) {
        MPI_Cancel(&request);
        MPI_Request_free(&request);
        throw;
    }
    // MPI may read from bytes until this wait completes, so the vector must stay alive and
    // unchanged from MPI_Isend to here.
    const int waited = MPI_Wait(&request, MPI_STATUS_IGNORE);
    if (waited != MPI_SUCCESS) {
        // The received array still belongs to this function and the check below raises, so it is
        // freed first.
        if (r.data) krDestroyArray(r.data);
        check(waited);
    }
    giveReceived(r, nlhs, plhs);
}

void probe(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    expectArguments(nrhs, 2, "Probe");
    const int source = rankArgument(nrhs, prhs, 0, "source", true);
    const int tag = tagArgument(nrhs, prhs, 1, true);
    int waiting = 0;
    MPI_Status status;
    check(MPI_Iprobe(source, tag, MPI_COMM_WORLD, &waiting, &status));
    plhs[0] = krCreateLogicalScalar(waiting != 0);
    // The status is meaningful only when a message was found. One from rank 2 with tag 7 gives
    // true, 3 and 7.
    if (nlhs > 1) plhs[1] = krCreateDoubleScalar(waiting ? status.MPI_SOURCE + 1 : 0);
    if (nlhs > 2) plhs[2] = krCreateDoubleScalar(waiting ? status.MPI_TAG : -1);
}

// A collective call: every worker must enter it with the same root. The receivers cannot know the
// size beforehand, so the length travels in a first broadcast and the bytes in a second.
void broadcast(int, krArray** plhs, int nrhs, krArray** prhs) {
    if (nrhs != 1 && nrhs != 2) badArgument("Broadcast takes the root worker and, at the root, the data.");
    const int root = rankArgument(nrhs, prhs, 0, "root", false);
    std::vector<unsigned char> bytes;
    if (worldRank() == root) {
        bytes = serializeArray(dataArgument(nrhs, prhs, 1));
        if (bytes.size() > static_cast<std::size_t>(INT_MAX)) badArgument("The data are too large for one message.");
    }
    // Off the root this is 0 until the broadcast overwrites it; at the root the resize below
    // changes nothing.
    int length = static_cast<int>(bytes.size());
    check(MPI_Bcast(&length, 1, MPI_INT, root, MPI_COMM_WORLD));
    bytes.resize(static_cast<std::size_t>(length));
    check(MPI_Bcast(bytes.data(), length, MPI_BYTE, root, MPI_COMM_WORLD));
    // The root also rebuilds its result from the bytes, so it gets a new array and not its own
    // argument back.
    plhs[0] = deserializeArray(bytes.data(), bytes.size());
}

void gateway(int, krArray** plhs, int nrhs, krArray** prhs) {
    if (nrhs < 1 || !krIsChar(prhs[0])) badArgument("The gateway takes a command text first.");
    // The whole text: a command cut at a NUL would be another command.
    const std::size_t count = krGetNumberOfElements(prhs[0]);
    const std::u16string_view chars(count ? krGetChars(prhs[0]) : u"", count);
    if (chars.find(u'\0') != std::u16string_view::npos) badArgument("The gateway command holds a NUL character.");
    // The first call has no output buffer and only measures the UTF-8 length; the second fills the
    // string.
    std::string name(korvel::kr::encodeUtf8(chars, nullptr, SIZE_MAX), '\0');
    korvel::kr::encodeUtf8(chars, name.data(), name.size());
    if (name == "rank") {
        plhs[0] = krCreateDoubleScalar(tepIndex());
    } else if (name == "size") {
        plhs[0] = krCreateDoubleScalar(numTeps());
    } else if (name == "wtime") {
        plhs[0] = krCreateDoubleScalar(MPI_Wtime());
    } else if (name == "version") {
        char version[MPI_MAX_LIBRARY_VERSION_STRING] = {};
        int length = 0;
        check(MPI_Get_library_version(version, &length));
        plhs[0] = krCreateString(version);
    } else {
        badArgument("Unknown gateway command \"" + name + "\".");
    }
}

// The initialiser is positional, so its order must follow the members of mpiFunctionsTag. Several
// of these functions share one signature, and swapping two of them would still compile.
constexpr mpiFunctionsTag kLayer = {numTeps, tepIndex, send, receive, sendReceive, probe, broadcast, barrier, gateway};

// Records that this layer, not the host program, started MPI; only then may finalizeBody end it.
bool startedMpi = false;

bool initializeBody(void) {
    int initialized = 0;
    MPI_Initialized(&initialized);
    if (!initialized) {
        if (MPI_Init(nullptr, nullptr) != MPI_SUCCESS) return false;
        startedMpi = true;
    }
    // MPI's default handler aborts the job, so this comes before the hooks are registered: check
    // can raise only if the calls return. It applies to a world the host started, too.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    mpiRegisterMpiFunctions(kLayer);
    mpiSetInitialized(true);
    return true;
}

void finalizeBody(void) {
    // The hooks go first, so that none of them can reach MPI after MPI_Finalize, when such calls
    // are no longer allowed.
    mpiUnregisterMpiFunctions();
    mpiSetInitialized(false);
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (startedMpi && !finalized) MPI_Finalize();
    startedMpi = false;
}

}  // namespace
}  // namespace korvel::mpilayer

// Defined through the entry guard: a layer that cannot be started for any
// reason is one that MPI could not start (false).
KORVEL_GUARDED_ENTRY(mpiLayerInitialize, korvel::mpilayer::initializeBody, false)
KORVEL_GUARDED_ENTRY(mpiLayerFinalize, korvel::mpilayer::finalizeBody, 0)
