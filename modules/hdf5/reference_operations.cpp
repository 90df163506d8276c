// The operations on object and region references, and on filters.
#include <string>

#include "arguments.h"
#include "constants.h"
#include "dataspace_shape.h"
#include "errors.h"
#include "h5bridge.h"
#include "filter_plugins.h"
#include "translation.h"

namespace h5bridge {
namespace {

// The bytes of a reference of each type.
size_t getRefSize(H5R_type_t type) {
    // A region reference is larger than an object reference, so the type must be known before a
    // reference array can be sized or checked. H5Rcreate sizes its output with this and
    // assert_reference measures its input against it.
    if (type == H5R_OBJECT) return sizeof(hobj_ref_t);
    if (type == H5R_DATASET_REGION) return sizeof(hdset_reg_ref_t);
    krErrMsgIdAndTxt("KORVEL:h5bridge:getRefSize", "Unknown reference type passed in H5R_type_t.");
}

// The reference's bytes, checked for class and length.
const void* assert_reference(const krArray* reference, H5R_type_t type) {
    if (krGetClassID(reference) != krUINT8_CLASS) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:assert_reference", "References must be of type uint8.");
    }
    // The library gets a bare pointer and reads as many bytes as the type implies, so a shorter
    // array would be read past its end.
    if (krGetNumberOfElements(reference) != getRefSize(type)) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:assert_referenceSize",
                         "Incorrect number of uint8's passed in reference parameter.");
    }
    // The pointer leads into the argument array itself, not to a copy, so it is good only as long
    // as that array is.
    return krGetData(reference);
}

H5R_type_t referenceType(const krArray* a) {
    return static_cast<H5R_type_t>(libraryEnum(EnumType::H5R_type_t, a));
}

// The three arguments every reference query shares: where, of what type,
// which reference.
struct ReferenceArguments {
    hid_t location;
    H5R_type_t type;
    const void* reference;
};

ReferenceArguments referenceArguments(const krArray* prhs[], const char* locationName) {
    ReferenceArguments r{};
    r.location = unpackHidT(prhs[0], locationName);
    r.type = referenceType(prhs[1]);
    // The type has to be decoded first, because the length expected of the reference depends on
    // it.
    r.reference = assert_reference(prhs[2], r.type);
    return r;
}

}  // namespace

H5BRIDGE_HANDLER(H5Rcreate) {
    checkArgumentCount("H5Rcreate", nrhs, {4});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "reference");
    const H5R_type_t type = referenceType(prhs[2]);
    const hid_t space = unpackHidT(prhs[3], "dataspace identifier");
    // The output array doubles as the library's buffer: it has the length of the reference type,
    // and the call at the end writes the reference straight into it.
    krArray* out = krCreateNumericMatrix_730(1, getRefSize(type), krUINT8_CLASS, krREAL);
    plhs[0] = out;
    // A region reference stores the selection as the library describes it.
    if (type == H5R_DATASET_REGION) refuseSelectionDescribedWrongly(space, "H5Rcreate");
    checked(H5Rcreate(krGetData(out), location, name.c_str(), type, space));
}

H5BRIDGE_HANDLER(H5Rdereference) {
    checkArgumentCount("H5Rdereference", nrhs, {3});
    const ReferenceArguments r = referenceArguments(prhs, "object identifier");
    // The library opens the object referred to and returns a new identifier, which the caller has
    // to close.
    plhs[0] = packHidT(checked(H5Rdereference1(r.location, r.type, r.reference)));
}

H5BRIDGE_HANDLER(H5Rget_name) {
    checkArgumentCount("H5Rget_name", nrhs, {3});
    const ReferenceArguments r = referenceArguments(prhs, "location identifier");
    // The name takes two calls. This one passes no buffer and only learns the length, which leaves
    // out the terminating null.
    const ssize_t length = checked(H5Rget_name(r.location, r.type, r.reference, nullptr, 0));
    if (length == 0) {
        plhs[0] = krCreateString("");
        return;
    }
    // For the name /g1 the length is 3 and the buffer 5 bytes: the name, its null and a spare
    // zero.
    std::string buffer(static_cast<size_t>(length) + 2, '\0');
    checked(H5Rget_name(r.location, r.type, r.reference, buffer.data(), buffer.size()));
    plhs[0] = krCreateString(buffer.c_str());
}

H5BRIDGE_HANDLER(H5Rget_obj_type) {
    checkArgumentCount("H5Rget_obj_type", nrhs, {3});
    const ReferenceArguments r = referenceArguments(prhs, "location identifier");
    // The result does not go through checked, so the library's H5G_UNKNOWN (-1) reaches the caller
    // as a value, not as an error.
    plhs[0] = packSigned(H5Rget_obj_type1(r.location, r.type, r.reference));
}

H5BRIDGE_HANDLER(H5Rget_region) {
    checkArgumentCount("H5Rget_region", nrhs, {3});
    const ReferenceArguments r = referenceArguments(prhs, "dataset identifier");
    plhs[0] = packHidT(checked(H5Rget_region(r.location, r.type, r.reference)));
}

H5BRIDGE_HANDLER(H5Zfilter_avail) {
    checkArgumentCount("H5Zfilter_avail", nrhs, {1});
    const auto filter = static_cast<H5Z_filter_t>(libraryEnum(EnumType::H5Z_filter_t, prhs[0]));
    // The library would look for a plug-in of a filter it does not know.
    haveFilter(filter);
    const htri_t available = H5Zfilter_avail(filter);
    // The library answers 1 for available, 0 for not available and a negative number for failure;
    // only the first two are results.
    if (available != 0 && available != 1) raiseHdf5ErrorAs("KORVEL:h5bridge:H5Zfilter_avail:failure");
    plhs[0] = packSigned(available);
}

H5BRIDGE_HANDLER(H5Zget_filter_info) {
    checkArgumentCount("H5Zget_filter_info", nrhs, {1});
    const auto filter = static_cast<H5Z_filter_t>(libraryEnum(EnumType::H5Z_filter_t, prhs[0]));
    unsigned flags = 0;
    // On success flags holds a bit mask telling whether the filter can encode and decode, hence
    // the unsigned packing below.
    if (H5Zget_filter_info(filter, &flags) < 0) raiseHdf5ErrorAs("KORVEL:h5bridge:H5Zget_filter_info:failure");
    plhs[0] = packUnsigned(flags);
}

}  // namespace h5bridge
