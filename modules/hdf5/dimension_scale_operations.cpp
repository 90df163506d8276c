// The dimension-scale operations (the library's high-level layer). Their
// failures are reported under the operation's own identifier without
// reading the error stack. Those given a dataset ask the library for its
// dataspace, which opens a virtual dataset's sources: they are checked
// first (checkSourcesOfDataset).
#include <hdf5_hl.h>

#include <string>

#include "arguments.h"
#include "callbacks.h"
#include "errors.h"
#include "h5bridge.h"
#include "outside_files.h"

namespace h5bridge {
namespace {

// The test is for a negative value alone, so one template serves status codes, three-way answers,
// counts and text lengths. Zero and positive answers come back unchanged; a negative one raises
// and control does not return to the caller.
template <typename T>
T succeeded(T answer, const char* operation) {
    if (answer < 0) raiseHdf5ErrorFixed(operation);
    return answer;
}

// A text of unknown length: the length first, then the text.
template <typename Query>
krArray* queriedText(Query&& query, const char* operation) {
    // With a null buffer and size 0 the library writes nothing and answers with the length, which
    // does not count the terminator. A label "time" gives 4, so the buffer below holds 5 bytes and
    // 5 is the size passed to the second call. Length 0 still leaves one byte, and an empty text
    // is returned.
    const ssize_t length = succeeded(query(nullptr, 0), operation);
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    succeeded(query(buffer.data(), buffer.size()), operation);
    return krCreateString(buffer.c_str());
}

// The library's C code calls this, so no exception may pass through it, hence noexcept. The answer
// goes back to H5DSiterate_scales: zero moves on to the next scale, a positive value ends the
// iteration early, a negative one makes it fail.
herr_t scaleVisitor(hid_t dataset, unsigned dimension, hid_t scale, void* clientData) noexcept {
    return static_cast<NewStyleCallback*>(clientData)->call([&] {
        MemberArrays members;
        members.emplace_back(packHidT(dataset));
        members.emplace_back(packUnsigned(dimension));
        members.emplace_back(packHidT(scale));
        return members;
    });
}

}  // namespace

H5BRIDGE_HANDLER(H5DSset_scale) {
    checkArgumentCount("H5DSset_scale", nrhs, {2});
    const hid_t scale = unpackHidT(prhs[0], "dimension scale identifier");
    // An empty second argument means a scale without a name: the library is then given a null
    // pointer, not an empty string.
    const bool named = !krIsEmpty(prhs[1]);
    const std::string name = named ? unpackName(prhs[1], "dimension name") : std::string();
    succeeded(H5DSset_scale(scale, named ? name.c_str() : nullptr), "H5DSset_scale");
}

H5BRIDGE_HANDLER(H5DSattach_scale) {
    checkArgumentCount("H5DSattach_scale", nrhs, {3});
    const hid_t dataset = unpackHidT(prhs[0], "dataset identifier");
    const hid_t scale = unpackHidT(prhs[1], "dimension scale identifier");
    checkSourcesOfDataset(dataset, "H5DSattach_scale");
    succeeded(H5DSattach_scale(dataset, scale, h5krGetScalar<uint32_t>(prhs[2])), "H5DSattach_scale");
}

H5BRIDGE_HANDLER(H5DSdetach_scale) {
    checkArgumentCount("H5DSdetach_scale", nrhs, {3});
    const hid_t dataset = unpackHidT(prhs[0], "dataset identifier");
    const hid_t scale = unpackHidT(prhs[1], "dimension scale identifier");
    checkSourcesOfDataset(dataset, "H5DSdetach_scale");
    succeeded(H5DSdetach_scale(dataset, scale, h5krGetScalar<uint32_t>(prhs[2])), "H5DSdetach_scale");
}

H5BRIDGE_HANDLER(H5DSget_label) {
    checkArgumentCount("H5DSget_label", nrhs, {2});
    const hid_t dataset = unpackHidT(prhs[0], "dataset identifier");
    checkSourcesOfDataset(dataset, "H5DSget_label");
    const unsigned index = h5krGetScalar<uint32_t>(prhs[1]);
    // The lambda runs twice, once for the length and once for the text, with the same dataset and
    // index.
    plhs[0] = queriedText([&](char* buffer, size_t size) { return H5DSget_label(dataset, index, buffer, size); },
                          "H5DSget_label");
}

H5BRIDGE_HANDLER(H5DSset_label) {
    checkArgumentCount("H5DSset_label", nrhs, {3});
    const hid_t dataset = unpackHidT(prhs[0], "dataset identifier");
    checkSourcesOfDataset(dataset, "H5DSset_label");
    const unsigned index = h5krGetScalar<uint32_t>(prhs[1]);
    // The temporary string lives until the end of the full expression, so its pointer stays valid
    // throughout the library call.
    succeeded(H5DSset_label(dataset, index, unpackName(prhs[2], "dimension name").c_str()), "H5DSset_label");
}

H5BRIDGE_HANDLER(H5DSget_num_scales) {
    checkArgumentCount("H5DSget_num_scales", nrhs, {2});
    const hid_t dataset = unpackHidT(prhs[0], "dataset identifier");
    checkSourcesOfDataset(dataset, "H5DSget_num_scales");
    // A dimension with no scales answers 0, which is a result and not a failure.
    plhs[0] = packSigned(succeeded(H5DSget_num_scales(dataset, h5krGetScalar<uint32_t>(prhs[1])), "H5DSget_num_scales"));
}

H5BRIDGE_HANDLER(H5DSget_scale_name) {
    checkArgumentCount("H5DSget_scale_name", nrhs, {1});
    const hid_t scale = unpackHidT(prhs[0], "dataset identifier");
    plhs[0] = queriedText([&](char* buffer, size_t size) { return H5DSget_scale_name(scale, buffer, size); },
                          "H5DSget_scale_name");
}

H5BRIDGE_HANDLER(H5DSis_scale) {
    checkArgumentCount("H5DSis_scale", nrhs, {1});
    // A negative answer raises before the comparison, so only a true or false answer is turned
    // into 1 or 0.
    plhs[0] = packSigned(succeeded(H5DSis_scale(unpackHidT(prhs[0], "dataset identifier")), "H5DSis_scale") > 0 ? 1 : 0);
}

H5BRIDGE_HANDLER(H5DSiterate_scales) {
    checkArgumentCount("H5DSiterate_scales", nrhs, {5});
    const hid_t dataset = unpackHidT(prhs[0], "dataset identifier");
    checkSourcesOfDataset(dataset, "H5DSiterate_scales");
    const unsigned dimension = h5krGetScalar<uint32_t>(prhs[1]);
    const int start = krIsEmpty(prhs[2]) ? 0 : h5krGetScalar<int32_t>(prhs[2]);
    NewStyleCallback callback(prhs[3], prhs[4], "KORVEL:h5bridge:h5dsIteratorCallback:failure",
                              "H5DS kvs-file callback function failed.\n%s\n");
    // The library advances this variable as it iterates, so the starting value stays apart in
    // start for the sum below.
    int index = start;
    const herr_t status = H5DSiterate_scales(dataset, dimension, &index, scaleVisitor, &callback);
    // An error pending from the callback has to be raised before the status is tested, or the
    // fixed message of succeeded would take its place.
    callback.raisePending();
    succeeded(status, "H5DSiterate_scales");
    Results results(nlhs, plhs);
    results.set(0, packSigned(status));
    // The position reported is counted from the callback's successful calls, not read from index:
    // a start of 2 and 3 successful calls give 5. Widening start first keeps the sum from
    // overflowing an int.
    if (results.wants(1)) results.set(1, packSigned(int64_t{start} + callback.successfulCalls()));
    if (results.wants(2)) results.set(2, callback.takeOpdata());
}

}  // namespace h5bridge
