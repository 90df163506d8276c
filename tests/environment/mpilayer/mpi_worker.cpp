// One worker of a parallel job, run under mpirun: reaches the layer through
// the parallel hooks' builtin entries, as environment code would.
// (A further argument, a token, marks the job's processes for the test.)
//   mpi_worker all     every class round trip, broadcasts, barrier, probe,
//                      gateway, errors and unregistration; prints
//                      "worker N ok" or its failures
//   mpi_worker raise   worker 2 raises and leaves; worker 1 waits for it
#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"
#include "mpilayer.h"
#include "parhooks.h"
#include "test_support.h"

namespace {

using korvel::host::BuiltinLibrary;
using korvel::host::CallResult;

// Counts failed checks in this process only. It decides both the closing "ok" line and the exit
// status, so each worker reports for itself.
int failures = 0;
int me = 0;

// A failed check is printed and counted but does not leave the scenario, so the worker goes on
// taking part in the exchanges and barriers its partners wait in. The test that launches the job
// searches the output for the word FAILED.
void expect(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::printf("worker %d FAILED %s\n", me, what.c_str());
    }
}

// Destroys its array at the end of the scope. Copying is deleted because two owners would destroy
// the same array twice.
struct Owned {
    krArray* a;
    explicit Owned(krArray* array) : a(array) {}
    ~Owned() { krDestroyArray(a); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    krArray* get() const { return a; }
};

// Arrays equal in class, shape, realness, sparsity and every element, read
// through the array library's own accessors.
bool same(const krArray* a, const krArray* b) {
    // Unset cells and fields read as null, so two nulls are equal and a null never equals an
    // array.
    if (!a || !b) return a == b;
    if (krGetClassID(a) != krGetClassID(b) || krIsSparse(a) != krIsSparse(b) || krIsComplex(a) != krIsComplex(b))
        return false;
    const std::size_t nd = krGetNumberOfDimensions_730(a);
    // The dimension counts are compared first, so the memcmp cannot run past the shorter list.
    if (nd != krGetNumberOfDimensions_730(b) ||
        std::memcmp(krGetDimensions_730(a), krGetDimensions_730(b), nd * sizeof(std::size_t)) != 0)
        return false;
    const std::size_t n = krGetNumberOfElements(a);
    if (krIsCell(a)) {
        for (std::size_t i = 0; i < n; ++i)
            if (!same(krGetCell_730(a, i), krGetCell_730(b, i))) return false;
        return true;
    }
    if (krIsStruct(a)) {
        const int fields = krGetNumberOfFields(a);
        if (fields != krGetNumberOfFields(b)) return false;
        for (int f = 0; f < fields; ++f) {
            // Names are compared position by position, so the same fields in another order count
            // as a difference.
            if (std::strcmp(krGetFieldNameByNumber(a, f), krGetFieldNameByNumber(b, f)) != 0) return false;
            for (std::size_t i = 0; i < n; ++i)
                if (!same(krGetFieldByNumber_730(a, i, f), krGetFieldByNumber_730(b, i, f))) return false;
        }
        return true;
    }
    std::size_t count = n;
    if (krIsSparse(a)) {
        const std::size_t cols = krGetN(a);
        if (std::memcmp(krGetJc_730(a), krGetJc_730(b), (cols + 1) * sizeof(std::size_t)) != 0) return false;
        // The last column offset is the number of stored entries. Sparse data is compared over
        // that many, not over rows times columns, which would read past the buffers. The offsets
        // were found equal just above, so the count holds for both arrays.
        count = krGetJc_730(a)[cols];
        if (std::memcmp(krGetIr_730(a), krGetIr_730(b), count * sizeof(std::size_t)) != 0) return false;
    }
    // Values are compared as raw bytes, so no conversion can hide a change. An empty array, such
    // as the 0 by 4 sample, gives 0 bytes and its data pointers are not touched.
    const std::size_t bytes = count * krGetElementSize(a);
    if (bytes && std::memcmp(krGetData(a), krGetData(b), bytes) != 0) return false;
    return !krIsComplex(a) || !bytes || std::memcmp(krGetImagData(a), krGetImagData(b), bytes) == 0;
}

// One array of every class the layer carries, tagged by position.
std::vector<krArray*> samples() {
    std::vector<krArray*> s;
    krArray* d = krCreateDoubleMatrix_730(2, 3, krCOMPLEX);
    for (int i = 0; i < 6; ++i) krGetPr(d)[i] = i + 0.5, krGetPi(d)[i] = -i;
    s.push_back(d);
    const std::size_t dims3[] = {2, 2, 2};
    krArray* i16 = krCreateNumericArray_730(3, dims3, krINT16_CLASS, krREAL);
    // The values run from 0 down to -2100, past what one byte holds.
    for (int i = 0; i < 8; ++i) static_cast<int16_t*>(krGetData(i16))[i] = static_cast<int16_t>(-300 * i);
    s.push_back(i16);
    krArray* u64 = krCreateNumericMatrix_730(1, 2, krUINT64_CLASS, krREAL);
    // A double cannot hold this value exactly, so a detour through double would show.
    static_cast<uint64_t*>(krGetData(u64))[0] = UINT64_MAX;
    s.push_back(u64);
    krArray* single = krCreateNumericMatrix_730(1, 1, krSINGLE_CLASS, krCOMPLEX);
    static_cast<float*>(krGetData(single))[0] = 1.25f;
    s.push_back(single);
    krArray* logical = krCreateLogicalMatrix_730(1, 3);
    static_cast<unsigned char*>(krGetData(logical))[1] = 1;
    s.push_back(logical);
    s.push_back(krCreateString("héllo, workers"));
    s.push_back(krCreateDoubleMatrix_730(0, 4, krREAL));
    krArray* sparse = krCreateSparse_730(4, 3, 2, krCOMPLEX);
    // With offsets 0, 1, 1, 2 the first column holds row 3, the second is empty and the third
    // holds row 0.
    krGetJc_730(sparse)[1] = 1, krGetJc_730(sparse)[2] = 1, krGetJc_730(sparse)[3] = 2;
    krGetIr_730(sparse)[0] = 3, krGetIr_730(sparse)[1] = 0;
    krGetPr(sparse)[0] = 7, krGetPi(sparse)[1] = -2;
    s.push_back(sparse);
    krArray* sparseLogical = krCreateSparseLogicalMatrix_730(2, 2, 1);
    krGetJc_730(sparseLogical)[1] = 1, krGetJc_730(sparseLogical)[2] = 1;
    static_cast<unsigned char*>(krGetData(sparseLogical))[0] = 1;
    s.push_back(sparseLogical);
    krArray* cell = krCreateCellMatrix_730(1, 3);
    // Cell 1 stays unset, and cell 2 is itself a cell with an unset element, so nulls are carried
    // at two depths.
    krSetCell_730(cell, 0, krCreateString("inner"));
    krSetCell_730(cell, 2, krCreateCellMatrix_730(1, 1));
    s.push_back(cell);
    const char* fields[] = {"name", "values"};
    krArray* st = krCreateStructMatrix_730(1, 2, 2, fields);
    krSetFieldByNumber_730(st, 0, 0, krCreateString("first"));
    krSetFieldByNumber_730(st, 1, 1, krCreateDoubleScalar(42));
    s.push_back(st);
    return s;
}

krArray* number(double v) { return krCreateDoubleScalar(v); }

}  // namespace

// Exits with 2 when no scenario is given, 1 when MPI does not start or a check failed, and 3 from
// the worker that raises.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    auto hooks = BuiltinLibrary::load(korvel::test::stageBin() / "parhooks.dll");
    if (!mpiLayerInitialize()) {
        std::printf("MPI did not start\n");
        return 1;
    }
    // Entries go by number. As used here, 0 gives the worker count, 1 this worker's number, 2 is
    // the barrier, 3 sends (destination, tag, array), 4 receives (source, tag), 6 probes, 7 is the
    // gateway and 9 the initialised flag.
    auto call = [&hooks](std::size_t entry, int nlhs, std::vector<const krArray*> args) {
        return hooks->call(entry, nlhs, args);
    };
    me = static_cast<int>(krGetScalar(call(1, 1, {}).output(0)));
    const int workers = static_cast<int>(krGetScalar(call(0, 1, {}).output(0)));
    const std::string scenario = argv[1];

    if (scenario == "raise") {
        if (me == 2) {
            Owned bad(krCreateString("not a worker"));
            // Text stands where the source and tag numbers belong, so the call is refused instead
            // of waiting for a message.
            auto r = call(4, 1, {bad.get(), bad.get()});
            std::printf("worker 2 raised %s\n", r.ok() ? "nothing" : r.error->identifier.c_str());
            std::fflush(stdout);
            return 3;  // leaves the job without finalising
        }
        Owned from(number(2)), anyTag(number(-1));
        call(4, 1, {from.get(), anyTag.get()});  // waits for a message that never comes
        return 0;
    }

    expect(krIsLogicalScalarTrue(call(9, 1, {}).output(0)), "initialised flag");
    auto arrays = samples();
    // Worker 1 sends every sample to each other worker, which sends it back.
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        Owned tag(number(static_cast<double>(k)));
        if (me == 1) {
            // Worker 1 sends and then receives while its partner receives and then sends, so the
            // two do not wait on each other. It finishes with one partner before turning to the
            // next.
            for (int w = 2; w <= workers; ++w) {
                Owned to(number(w));
                expect(call(3, 0, {to.get(), tag.get(), arrays[k]}).ok(), "send " + std::to_string(k));
                auto back = call(4, 3, {to.get(), tag.get()});
                expect(back.ok() && same(back.output(0), arrays[k]), "round trip " + std::to_string(k));
                expect(back.ok() && krGetScalar(back.output(1)) == w && krGetScalar(back.output(2)) == k,
                       "source and tag " + std::to_string(k));
            }
        } else {
            Owned one(number(1));
            auto got = call(4, 1, {one.get(), tag.get()});
            expect(got.ok() && same(got.output(0), arrays[k]), "received " + std::to_string(k));
            // The received copy goes back, not the local sample, so worker 1's comparison covers
            // both directions.
            if (got.ok()) call(3, 0, {one.get(), tag.get(), got.output(0)});
        }
    }
    // Broadcast from every root: a structure naming the root.
    for (int root = 1; root <= workers; ++root) {
        Owned r(number(root));
        const char* field[] = {"root"};
        Owned payload(krCreateStructMatrix_730(1, 1, 1, field));
        krSetFieldByNumber_730(payload.a, 0, 0, number(root));
        auto got = korvel::host::runCall(1, [&](krArray** plhs) {
            // Only the root passes the payload; the others pass just the root's number. Their own
            // payload stays out of the call, so the value checked below must have come from the
            // root. Every worker has to make this call for the same root in turn.
            krArray* args[] = {r.a, payload.a};
            mpiTepBroadcast(1, plhs, me == root ? 2 : 1, args);
        });
        expect(got.ok() && krGetScalar(krGetFieldByNumber_730(got.output(0), 0, 0)) == root,
               "broadcast from " + std::to_string(root));
    }
    expect(call(2, 0, {}).ok(), "barrier");
    // Probe: worker 2 leaves a message with tag 77 for worker 1.
    Owned probeTag(number(77)), one(number(1)), two(number(2)), anyone(number(0)), absentTag(number(78));
    // This send has to return before worker 2 reaches the barrier, and worker 1 receives only
    // after it. The sample is small: six complex doubles, 96 bytes of values.
    if (me == 2) call(3, 0, {one.get(), probeTag.get(), arrays[0]});
    call(2, 0, {});
    if (me == 1) {
        bool waiting = false;
        // Passing the barrier does not promise that the message is visible yet, so the probe is
        // repeated, with a bound that turns a lost message into a failure instead of a hang.
        for (int attempt = 0; attempt < 1000000 && !waiting; ++attempt) {
            auto p = call(6, 3, {anyone.get(), probeTag.get()});
            waiting = p.ok() && krIsLogicalScalarTrue(p.output(0));
            if (waiting) expect(krGetScalar(p.output(1)) == 2 && krGetScalar(p.output(2)) == 77, "probe source/tag");
        }
        expect(waiting, "probe finds the message");
        // The message with tag 77 is still waiting here, so this also shows that the probe tells
        // tags apart.
        expect(!krIsLogicalScalarTrue(call(6, 1, {anyone.get(), absentTag.get()}).output(0)), "probe of no message");
        expect(call(4, 1, {two.get(), probeTag.get()}).ok(), "receive the probed message");
    }
    // The gateway, and errors: MPI's own refusal and a bad argument.
    Owned rank(krCreateString("rank")), size(krCreateString("size")), version(krCreateString("version"));
    expect(krGetScalar(call(7, 1, {rank.get()}).output(0)) == me, "gateway rank");
    expect(krGetScalar(call(7, 1, {size.get()}).output(0)) == workers, "gateway size");
    char* v = krArrayToString(call(7, 1, {version.get()}).output(0));
    expect(v && std::strstr(v, "Open MPI"), "gateway version");
    krFree(v);
    // A command cut at a NUL would be another command.
    Owned cutRank(krCreateStringFromNChars_730("rank\0x", 6));
    auto cut = call(7, 1, {cutRank.get()});
    expect(!cut.ok() && cut.error->identifier == "mpi:layer:badArgument", "a gateway command holding a NUL");
    // Workers count from 1, so in a job of 2 this names worker 3.
    Owned past(number(workers + 1)), badTag(krCreateString("x"));
    auto refused = call(3, 0, {past.get(), probeTag.get(), arrays[0]});
    expect(!refused.ok() && refused.error->identifier == "mpi:MPI_ERR_RANK" && !refused.error->message.empty(),
           "MPI refuses a rank past the job");
    auto bad = call(3, 0, {one.get(), badTag.get(), arrays[0]});
    expect(!bad.ok() && bad.error->identifier == "mpi:layer:badArgument", "bad tag");
    // Every worker must still get through a barrier, so the refused calls may not have ended or
    // upset the job.
    expect(call(2, 0, {}).ok(), "barrier after errors");

    for (krArray* a : arrays) krDestroyArray(a);
    mpiLayerFinalize();
    // The samples are gone by now, so a number serves as the array to send. The hooks stay loaded
    // and must answer without MPI.
    auto after = call(3, 0, {one.get(), probeTag.get(), one.get()});
    expect(!after.ok() && after.error->identifier == "mpi:nompi:mpinotloaded", "defaults after finalising");
    expect(!krIsLogicalScalarTrue(call(9, 1, {}).output(0)), "flag cleared");
    // The count falls back to 1 whatever the size of the job was.
    expect(krGetScalar(call(0, 1, {}).output(0)) == 1, "one worker again");
    if (failures == 0) std::printf("worker %d ok\n", me);
    return failures == 0 ? 0 : 1;
}
