#include "dataspace_shape.h"

#include <algorithm>
#include <utility>

#include "identifier_memo.h"
#include "libkr.h"

namespace h5bridge {
namespace {

IdentifierMemo<DataspaceShape>& memo() {
    static IdentifierMemo<DataspaceShape> kept;
    return kept;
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

}  // namespace h5bridge
