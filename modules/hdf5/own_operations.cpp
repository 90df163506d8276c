// The module's own operations (prefix H5KV).
#include <vector>

#include "arguments.h"
#include "constants.h"
#include "h5bridge.h"
#include "operation_table.h"
#include "owned_id.h"
#include "transfer.h"

namespace h5bridge {

H5BRIDGE_HANDLER(H5KVget_constant_value) {
    checkArgumentCount("H5KVget_constant_value", nrhs, {1});
    plhs[0] = krCreateDoubleScalar(get_constant_value(unpackName(prhs[0], "constant name")));
}

H5BRIDGE_HANDLER(H5KVget_constant_names) {
    checkArgumentCount("H5KVget_constant_names", nrhs, {0});
    const std::vector<std::string_view> names = constantNames();
    krArray* cell = krCreateCellMatrix_730(names.size(), 1);
    for (size_t i = 0; i < names.size(); ++i) {
        krSetCell_730(cell, i, krCreateStringFromNChars_730(names[i].data(), names[i].size()));
    }
    plhs[0] = cell;
}

H5BRIDGE_HANDLER(H5KVget_mem_datatype) {
    checkArgumentCount("H5KVget_mem_datatype", nrhs, {1});
    const hid_t object = unpackHidT(prhs[0], "location id");
    const H5I_type_t kind = H5Iget_type(object);
    // Only datasets and attributes have a datatype; anything else gives the
    // invalid identifier, which getClass refuses.
    OwnedType fileType(kind == H5I_DATASET ? H5Dget_type(object) : kind == H5I_ATTR ? H5Aget_type(object) : -1);
    plhs[0] = packHidT(getClass(fileType.get()));
}

H5BRIDGE_HANDLER(H5KVcompare_values) {
    checkArgumentCount("H5KVcompare_values", nrhs, {2});
    plhs[0] = krCreateLogicalScalar(krGetScalar(prhs[0]) == krGetScalar(prhs[1]));
}

H5BRIDGE_HANDLER(H5KVget_function_names) {
    if (nrhs != 0) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5KVget_function_names:badInputArgumentCount", "Too many input arguments.");
    }
    plhs[0] = getOperationNames();
}

}  // namespace h5bridge
