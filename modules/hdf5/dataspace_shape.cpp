#include "dataspace_shape.h"

#include <algorithm>
#include <utility>

#include "identifier_memo.h"
#include "error_id.h"
#include "h5bridge.h"
#include "libkr.h"

namespace h5bridge {
namespace {

IdentifierMemo<DataspaceShape>& memo() {
    static IdentifierMemo<DataspaceShape> kept;
    return kept;
}

// Whether a list of points or blocks reaches beyond the extent: its bounds
// (which take the offset in; a coordinate moved below zero wraps to beyond
// every extent) against the extent. A list whose bounds cannot be told
// counts as outside when it selects anything.
bool selectsOutside(hid_t space, const DataspaceShape& shape) {
    if (shape.selection != H5S_SEL_POINTS && shape.selection != H5S_SEL_HYPERSLABS) return false;
    hsize_t start[H5S_MAX_RANK], end[H5S_MAX_RANK];
    if (shape.dims.empty() || H5Sget_select_bounds(space, start, end) < 0) return H5Sget_select_npoints(space) != 0;
    for (size_t i = 0; i < shape.dims.size(); ++i) {
        if (start[i] >= shape.dims[i] || end[i] >= shape.dims[i]) return true;
    }
    return false;
}

}  // namespace

DataspaceShape askDataspaceShape(hid_t space) {
    // Only a dataspace has extents (at most H5S_MAX_RANK, its rank told as
    // they are filled).
    hsize_t dims[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
    if (rank < 0) {
        krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:invalidMemorySpaceIdentifier", "Invalid memory space identifier.");
    }
    DataspaceShape shape;
    if (rank > 0) shape.dims.assign(dims, dims + std::min(rank, H5S_MAX_RANK));
    shape.selection = H5Sget_select_type(space);
    // Asked only of a dataspace without dimensions (scalar or null).
    shape.selectsWithoutExtent =
        rank == 0 && H5Sget_simple_extent_type(space) == H5S_NULL && H5Sget_select_npoints(space) != 0;
    shape.selectsOutsideExtent = selectsOutside(space, shape);
    return shape;
}

const DataspaceShape& keptDataspaceShape(hid_t space) {
    if (const DataspaceShape* known = memo().find(space)) return *known;
    DataspaceShape asked = askDataspaceShape(space);
    // A selection the library could not tell is asked again next time.
    if (asked.selection == H5S_SEL_ERROR) {
        static DataspaceShape unkept;
        unkept = std::move(asked);
        return unkept;
    }
    return memo().keep(space, std::move(asked));
}

void forgetDataspaceShape(hid_t space) { memo().forget(space); }

void refuseSelectionOutsideExtent(const DataspaceShape& shape, const char* operation) {
    if (shape.selectsWithoutExtent) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "selectionWithoutExtent").c_str(),
                         "The dataspace selects elements but has no extent (H5Sset_extent_none).");
    }
    if (shape.selectsOutsideExtent) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "selectionOutsideExtent").c_str(),
                         "The dataspace's selection and offset are not within its extent.");
    }
}

void refuseSelectionOutsideExtent(hid_t space, const char* operation) {
    if (space != H5S_ALL) refuseSelectionOutsideExtent(keptDataspaceShape(space), operation);
}

}  // namespace h5bridge
