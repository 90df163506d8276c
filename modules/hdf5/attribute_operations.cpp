// The operations on attributes, and the transfer of their data.
#include <string>

#include "arguments.h"
#include "callbacks.h"
#include "constants.h"
#include "dataspace_shape.h"
#include "errors.h"
#include "h5bridge.h"
#include "name_lists.h"
#include "owned_id.h"
#include "transfer.h"
#include "translation.h"
#include "write_type.h"

namespace h5bridge {
namespace {

// Handlers that read their attribute here share one wording for errors. H5Aget_name, H5Aread and
// H5Awrite call unpackHidT directly with a text of their own, so a change here does not reach
// them.
hid_t attributeArgument(const krArray* a) { return unpackHidT(a, "attribute identifier"); }

// Serves both H5Aget_info and the new-style iteration, so a callback sees the same structure that
// the query returns. Values are set by field number, so the list of names and the numbers below
// must change together.
krArray* attributeInfo(const H5A_info_t& info) {
    const char* fields[] = {"corder_valid", "corder", "cset", "data_size"};
    krArray* s = krCreateStructMatrix_730(1, 1, 4, fields);
    krSetFieldByNumber_730(s, 0, 0, krCreateLogicalScalar(info.corder_valid == 1));
    krSetFieldByNumber_730(s, 0, 1, packUnsigned(info.corder));
    krSetFieldByNumber_730(s, 0, 2, packSigned(info.cset));
    krSetFieldByNumber_730(s, 0, 3, packUnsigned(info.data_size));
    return s;
}

// The library gets this as a plain function pointer, and clientData brings back the
// NewStyleCallback that H5Aiterate passed. The arrays are built inside the lambda so that an error
// while making them is kept by the guard and answered with -1, instead of being thrown through the
// library's frames. The function receives them in this order, followed by the opdata.
herr_t newStyleAttribute(hid_t location, const char* name, const H5A_info_t* info, void* clientData) noexcept {
    return static_cast<NewStyleCallback*>(clientData)->call([&] {
        MemberArrays members;
        members.emplace_back(packHidT(location));
        members.emplace_back(krCreateString(name));
        members.emplace_back(attributeInfo(*info));
        return members;
    });
}

}  // namespace

H5BRIDGE_HANDLER(H5Aclose) {
    checkArgumentCount("H5Aclose", nrhs, {1});
    checked(H5Aclose(attributeArgument(prhs[0])));
}

H5BRIDGE_HANDLER(H5Acreate) {
    checkArgumentCount("H5Acreate", nrhs, {5, 6});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    // Held in a string of its own because both the creation list and the create call use it.
    const std::string name = unpackName(prhs[1], "dataset name");
    const hid_t type = unpack_datatype_hid_t(prhs[2], "datatype identifier");
    const StoredDataspace stored(unpackHidT(prhs[3], "dataspace identifier"), StoredDataspace::Keeps::selection);
    const hid_t space = stored.get();
    const NameCreationList acpl(name, unpackHidT(prhs[4], "attribute creation property list identifier"),
                                H5P_ATTRIBUTE_CREATE);
    if (nrhs == 5) {
        // The older form takes the list too; the newer one only adds an
        // access list, the default here.
        plhs[0] = packHidT(checked(H5Acreate1(location, name.c_str(), type, space, acpl.get())));
        return;
    }
    const hid_t aapl = unpackHidT(prhs[5], "attribute access property list identifier");
    plhs[0] = packHidT(checked(H5Acreate2(location, name.c_str(), type, space, acpl.get(), aapl)));
}

H5BRIDGE_HANDLER(H5Adelete) {
    checkArgumentCount("H5Adelete", nrhs, {2});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    // The temporary string lives until the end of the whole statement, so the pointer from c_str()
    // stays valid during the library call.
    checked(H5Adelete(location, unpackName(prhs[1], "attribute name").c_str()));
}

H5BRIDGE_HANDLER(H5Aget_info) {
    checkArgumentCount("H5Aget_info", nrhs, {1});
    H5A_info_t info{};
    checked(H5Aget_info(attributeArgument(prhs[0]), &info));
    plhs[0] = attributeInfo(info);
}

H5BRIDGE_HANDLER(H5Aget_name) {
    checkArgumentCount("H5Aget_name", nrhs, {1});
    const hid_t attribute = unpackHidT(prhs[0], "location identifier");
    // With size 0 and no buffer the library only answers the length, which leaves out the
    // terminating zero. For "units" it is 5, so the buffer below has 6 bytes and the second call
    // can write the name whole.
    const ssize_t length = checked(H5Aget_name(attribute, 0, nullptr));
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    checked(H5Aget_name(attribute, buffer.size(), buffer.data()));
    plhs[0] = krCreateString(buffer.c_str());
}

H5BRIDGE_HANDLER(H5Aget_num_attrs) {
    checkArgumentCount("H5Aget_num_attrs", nrhs, {1});
    plhs[0] = packSigned(checked(H5Aget_num_attrs(unpackHidT(prhs[0], "location identifier"))));
}

H5BRIDGE_HANDLER(H5Aget_space) {
    checkArgumentCount("H5Aget_space", nrhs, {1});
    // The library opens a new dataspace identifier for this answer, which the caller has to close.
    plhs[0] = packHidT(checked(H5Aget_space(attributeArgument(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Aget_type) {
    checkArgumentCount("H5Aget_type", nrhs, {1});
    plhs[0] = packHidT(checked(H5Aget_type(attributeArgument(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Aiterate) {
    checkArgumentCount("H5Aiterate", nrhs, {3, 6});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    if (nrhs == 3) {
        // The range check lets through values above -1 and below 4294967296, then truncates: 2.9
        // gives 2, and -0.5 and NaN give 0.
        unsigned index = h5krGetScalar<uint32_t>(prhs[1]);
        OldStyleCallback callback(prhs[2], "KORVEL:h5bridge:attributeIteratorCallback",
                                  "There was a problem in the attribute iterator callback function.");
        const herr_t status = H5Aiterate1(location, &index, oldStyleIdentifierAndName, &callback);
        // The kept error comes first: a callback that threw also made the library call fail, and
        // checking the status first would report that failure instead of its cause.
        callback.raisePending();
        checked(status);
        return;
    }
    const auto indexType = static_cast<H5_index_t>(libraryEnum(EnumType::H5_index_t, prhs[1]));
    const auto order = static_cast<H5_iter_order_t>(libraryEnum(EnumType::H5_iter_order_t, prhs[2]));
    hsize_t index = unpack_hsize_t_scalar(prhs[3], "\"initial offset within index\"");
    NewStyleCallback callback(prhs[4], prhs[5], "KORVEL:h5bridge:H5Aiterator2_Callback:failure",
                              "H5Aiterator kvs-file callback function failed, '%s'");
    // A callback status of 0 goes on to the next attribute, a positive one ends the iteration
    // early and becomes the status here, and a negative one fails the call. A function that
    // answers 2 at the third attribute gives a first result of 2. The library also updates index,
    // which becomes the second result.
    const herr_t status = H5Aiterate2(location, indexType, order, &index, newStyleAttribute, &callback);
    callback.raisePending();
    checked(status);
    Results results(nlhs, plhs);
    results.set(0, packSigned(status));
    results.set(1, packUnsigned(index));
    // Gives away the array the last successful call returned, or a copy of the argument when no
    // call replaced it.
    results.set(2, callback.takeOpdata());
}

H5BRIDGE_HANDLER(H5Aopen) {
    checkArgumentCount("H5Aopen", nrhs, {3});
    const hid_t object = unpackHidT(prhs[0], "object identifier");
    const std::string name = unpackName(prhs[1], "attribute name");
    const hid_t aapl = unpackHidT(prhs[2], "attribute access property list identifier");
    plhs[0] = packHidT(checked(H5Aopen(object, name.c_str(), aapl)));
}

H5BRIDGE_HANDLER(H5Aopen_idx) {
    checkArgumentCount("H5Aopen_idx", nrhs, {2});
    const hid_t location = unpackHidT(prhs[0], "attribute identifier");
    const int32_t index = h5krGetScalar<int32_t>(prhs[1]);
    plhs[0] = packHidT(checked(H5Aopen_idx(location, static_cast<unsigned>(index))));
}

H5BRIDGE_HANDLER(H5Aopen_name) {
    checkArgumentCount("H5Aopen_name", nrhs, {2});
    const hid_t object = unpackHidT(prhs[0], "object identifier");
    plhs[0] = packHidT(checked(H5Aopen_name(object, unpackName(prhs[1], "attribute name").c_str())));
}

H5BRIDGE_HANDLER(H5Aread) {
    checkArgumentCount("H5Aread", nrhs, {2});
    const hid_t attribute = unpackHidT(prhs[0], "dataset identifier");
    const hid_t memoryType = unpack_mem_type_id(prhs[1]);
    OwnedSpace space(H5Aget_space(attribute));
    const DataspaceShape shape = askWholeExtentShape(space.get());
    H5bridgeDataset transferBuffer(memoryType, space.get(), shape);
    if (!predefinedType(memoryType)) {
        // Only a type that is not predefined can be an enumeration with member names to match, so
        // other reads skip this query. The source type goes first: the file's here, the memory's
        // in H5Awrite.
        const OwnedType fileType(checked(H5Aget_type(attribute)));
        refuseUnmatchedEnumerationNames(fileType.get(), memoryType, "H5Aread");
    }
    void* buffer = transferBuffer.prepareBuffer();
    checked(H5Aread(attribute, memoryType, buffer));
    // Variable-length data the library allocated is given back once the
    // result holds a copy.
    struct Reclaim {
        hid_t type, space;
        void* buffer;
        // Declared after the read, so a failed read reclaims nothing. It runs once toArray has
        // finished or raised, and before the dataspace and transfer buffer, declared earlier, are
        // destroyed.
        ~Reclaim() {
            // Over every element the read wrote, not the selection the
            // attribute's dataspace was made with.
            if (mayHoldVariableLength(type) && H5Sselect_all(space) >= 0) {
                H5Dvlen_reclaim(type, space, H5P_DEFAULT, buffer);
            }
        }
    } reclaim{memoryType, space.get(), buffer};
    plhs[0] = transferBuffer.toArray(buffer);
}

H5BRIDGE_HANDLER(H5Awrite) {
    checkArgumentCount("H5Awrite", nrhs, {3});
    const hid_t attribute = unpackHidT(prhs[0], "dataset identifier");
    const WriteType memoryType(prhs[1], prhs[2], attribute, H5Aget_type);
    OwnedSpace space(H5Aget_space(attribute));
    const DataspaceShape shape = askWholeExtentShape(space.get());
    H5bridgeDataset transferBuffer(memoryType.id(), space.get(), shape);
    if (!predefinedType(memoryType.id())) {
        const OwnedType fileType(checked(H5Aget_type(attribute)));
        // Runs before any data is transferred, so a refusal leaves the attribute's stored values
        // as they were.
        refuseUnmatchedEnumerationNames(memoryType.id(), fileType.get(), "H5Awrite");
    }
    // Raised while the library's error stack is as the write left it (the
    // buffer's types are closed after).
    checked(H5Awrite(attribute, memoryType.id(), transferBuffer.fromArray(prhs[2])));
}

}  // namespace h5bridge
