// The operations on identifiers.
#include "arguments.h"
#include "errors.h"
#include "h5bridge.h"

namespace h5bridge {

// The library's answer goes back as it is: the count left or, on failure, a negative number for
// the caller to test. H5Iget_ref and H5Iinc_ref do the same, while H5Iget_file_id and H5Iget_type
// pass theirs through checked() first.
H5BRIDGE_HANDLER(H5Idec_ref) {
    checkArgumentCount("H5Idec_ref", nrhs, {1});
    plhs[0] = packSigned(H5Idec_ref(unpackHidT(prhs[0], "object identifier")));
}

// The library adds a reference to the file for this identifier, so the caller has one more to
// close.
H5BRIDGE_HANDLER(H5Iget_file_id) {
    checkArgumentCount("H5Iget_file_id", nrhs, {1});
    plhs[0] = packHidT(checked(H5Iget_file_id(unpackHidT(prhs[0], "object identifier"))));
}

H5BRIDGE_HANDLER(H5Iget_name) {
    checkArgumentCount("H5Iget_name", nrhs, {1});
    plhs[0] = nameQuery(H5Iget_name, unpackHidT(prhs[0], "object identifier"));
}

H5BRIDGE_HANDLER(H5Iget_ref) {
    checkArgumentCount("H5Iget_ref", nrhs, {1});
    plhs[0] = packSigned(H5Iget_ref(unpackHidT(prhs[0], "object identifier")));
}

H5BRIDGE_HANDLER(H5Iget_type) {
    checkArgumentCount("H5Iget_type", nrhs, {1});
    plhs[0] = packSigned(checked(H5Iget_type(unpackHidT(prhs[0], "object identifier"))));
}

H5BRIDGE_HANDLER(H5Iinc_ref) {
    checkArgumentCount("H5Iinc_ref", nrhs, {1});
    plhs[0] = packSigned(H5Iinc_ref(unpackHidT(prhs[0], "object identifier")));
}

}  // namespace h5bridge
