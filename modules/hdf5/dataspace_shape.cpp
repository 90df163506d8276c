#include "dataspace_shape.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "identifier_memo.h"
#include "error_id.h"
#include "h5bridge.h"
#include "libkr.h"
#include "owned_id.h"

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

// Whether the whole extent, selected, is moved by an offset
// (H5Soffset_simple): libhdf5 moves every element of an "all" selection by
// it, before the buffer's start or past its end, and its own validity check
// passes any "all" selection. The offset has no query of its own; a copy
// that selects the whole extent as a hyperslab keeps it, and a hyperslab's
// bounds take it in.
bool allMovedByOffset(hid_t space, const DataspaceShape& shape) {
    if (shape.selection != H5S_SEL_ALL || shape.dims.empty()) return false;
    // (Nothing selected, nothing moved.)
    if (std::find(shape.dims.begin(), shape.dims.end(), 0) != shape.dims.end()) return false;
    const OwnedSpace copy(H5Scopy(space));
    const std::vector<hsize_t> start(shape.dims.size(), 0), count(shape.dims.begin(), shape.dims.end());
    hsize_t low[H5S_MAX_RANK], high[H5S_MAX_RANK];
    if (copy.get() < 0 || H5Sselect_hyperslab(copy.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0 ||
        H5Sget_select_bounds(copy.get(), low, high) < 0) {
        return true;
    }
    for (size_t i = 0; i < shape.dims.size(); ++i) {
        if (low[i] != 0) return true;
    }
    return false;
}

// Whether a hyperslab selection the library calls regular holds another
// number of elements than its regular description (start, stride, count,
// block) names. After an OR or XOR of hyperslabs libhdf5 1.10.8 may keep
// the description of the selection it had while the blocks change; its
// count of elements follows the blocks. Every such selection a sweep of
// combined hyperslabs made had the two counts differ, and no sound one
// did (a description whose bounds alone are wrong never came without it).
// A selection the library calls irregular it walks by its blocks alone.
bool regularDescriptionDisagrees(hid_t space, const DataspaceShape& shape) {
    if (shape.selection != H5S_SEL_HYPERSLABS || shape.dims.empty() || H5Sis_regular_hyperslab(space) <= 0) {
        return false;
    }
    hsize_t start[H5S_MAX_RANK], stride[H5S_MAX_RANK], count[H5S_MAX_RANK], block[H5S_MAX_RANK];
    if (H5Sget_regular_hyperslab(space, start, stride, count, block) < 0) return true;
    // (A product past hsize_t's range is no count of elements.)
    hsize_t described = 1;
    for (size_t i = 0; i < shape.dims.size(); ++i) {
        for (const hsize_t factor : {count[i], block[i]}) {
            if (factor != 0 && described > ~hsize_t(0) / factor) return true;
            described *= factor;
        }
    }
    const hssize_t points = H5Sget_select_npoints(space);
    return points < 0 || described != static_cast<hsize_t>(points);
}

}  // namespace

DataspaceShape askWholeExtentShape(hid_t space) {
    // Only a dataspace has extents (at most H5S_MAX_RANK, its rank told as
    // they are filled).
    hsize_t dims[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
    if (rank < 0) {
        krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:invalidMemorySpaceIdentifier", "Invalid memory space identifier.");
    }
    DataspaceShape shape;
    if (rank > 0) shape.dims.assign(dims, dims + std::min(rank, H5S_MAX_RANK));
    shape.selection = H5S_SEL_ALL;
    return shape;
}

DataspaceShape askDataspaceShape(hid_t space) {
    DataspaceShape shape = askWholeExtentShape(space);
    const int rank = static_cast<int>(shape.dims.size());
    shape.selection = H5Sget_select_type(space);
    // Asked only of a dataspace without dimensions (scalar or null).
    shape.nullExtent = rank == 0 && H5Sget_simple_extent_type(space) == H5S_NULL;
    shape.selectsWithoutExtent = shape.nullExtent && H5Sget_select_npoints(space) != 0;
    shape.selectsOutsideExtent = selectsOutside(space, shape);
    shape.describedWrongly = regularDescriptionDisagrees(space, shape);
    return shape;
}

const DataspaceShape& keptDataspaceShape(hid_t space) {
    if (const DataspaceShape* known = memo().find(space)) return *known;
    DataspaceShape asked = askDataspaceShape(space);
    // Asked only of a dataspace the caller holds, which may carry an
    // offset: the ones the module asks a dataset or attribute for have
    // none.
    asked.selectsOutsideExtent = asked.selectsOutsideExtent || allMovedByOffset(space, asked);
    // A selection the library could not tell is asked again next time.
    if (asked.selection == H5S_SEL_ERROR) {
        static DataspaceShape unkept;
        unkept = std::move(asked);
        return unkept;
    }
    return memo().keep(space, std::move(asked));
}

void forgetDataspaceShape(hid_t space) { memo().forget(space); }

namespace {

[[noreturn]] void raiseSelectionOutsideExtent(const char* operation) {
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "selectionOutsideExtent").c_str(),
                     "The dataspace's selection and offset are not within its extent.");
}

[[noreturn]] void raiseSelectionDescribedWrongly(const char* operation) {
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "selectionDescribedWrongly").c_str(),
                     "The HDF5 library describes the dataspace's combined hyperslab selection as a regular one of "
                     "another number of elements than it selects; select the hyperslabs anew.");
}

}  // namespace

void refuseSelectionOutsideExtent(const DataspaceShape& shape, const char* operation) {
    if (shape.selectsWithoutExtent) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "selectionWithoutExtent").c_str(),
                         "The dataspace selects elements but has no extent (H5Sset_extent_none).");
    }
    if (shape.selectsOutsideExtent) {
        raiseSelectionOutsideExtent(operation);
    }
    if (shape.describedWrongly) raiseSelectionDescribedWrongly(operation);
}

void refuseSelectionOutsideExtent(hid_t space, const char* operation) {
    if (space != H5S_ALL) refuseSelectionOutsideExtent(keptDataspaceShape(space), operation);
}

void refuseSelectionDescribedWrongly(hid_t space, const char* operation) {
    if (H5Iget_type(space) == H5I_DATASPACE && keptDataspaceShape(space).describedWrongly) {
        raiseSelectionDescribedWrongly(operation);
    }
}

size_t leadingDimensionsLeftUnmoved(hid_t memorySpace, const DataspaceShape& memoryShape, hid_t fileSpace) {
    if (memoryShape.selection != H5S_SEL_POINTS && memoryShape.selection != H5S_SEL_HYPERSLABS) return 0;
    const int fileRank = H5Sget_simple_extent_ndims(fileSpace);
    const size_t memoryRank = memoryShape.dims.size();
    if (fileRank < 0 || static_cast<size_t>(fileRank) >= memoryRank) return 0;
    if (H5Sget_select_npoints(memorySpace) <= 0 || H5Sselect_shape_same(memorySpace, fileSpace) <= 0) return 0;
    return memoryRank - static_cast<size_t>(fileRank);
}

void refuseSelectionOutsideExtent(hid_t memorySpace, const DataspaceShape& memoryShape, size_t unmovedDimensions,
                                  const char* operation) {
    refuseSelectionOutsideExtent(memoryShape, operation);
    if (unmovedDimensions == 0) return;
    // The selection's own bounds are those of a copy without the offset.
    const OwnedSpace copy(H5Scopy(memorySpace));
    const std::vector<hssize_t> noOffset(memoryShape.dims.size(), 0);
    hsize_t start[H5S_MAX_RANK], end[H5S_MAX_RANK];
    bool outside = copy.get() < 0 || H5Soffset_simple(copy.get(), noOffset.data()) < 0 ||
                   H5Sget_select_bounds(copy.get(), start, end) < 0;
    for (size_t i = 0; !outside && i < unmovedDimensions && i < memoryShape.dims.size(); ++i) {
        outside = end[i] >= memoryShape.dims[i];
    }
    if (outside) {
        raiseSelectionOutsideExtent(operation);
    }
}

void refusePointsInFewerDimensions(hid_t memorySpace, const DataspaceShape& memoryShape, hid_t fileSpace,
                                   const char* operation) {
    if (memoryShape.selection != H5S_SEL_POINTS) return;
    const int fileRank = H5Sget_simple_extent_ndims(fileSpace);
    if (fileRank < 0 || static_cast<size_t>(fileRank) <= memoryShape.dims.size()) return;
    if (H5Sget_select_npoints(memorySpace) <= 0 || H5Sselect_shape_same(memorySpace, fileSpace) <= 0) return;
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "pointsInFewerDimensions").c_str(),
                     "The memory dataspace's points lie in fewer dimensions than the file dataspace's selection of "
                     "the same shape, and the library reads their coordinates past its list of them.");
}

hid_t newDataspaceOfExtent(hid_t space) {
    switch (H5Sget_simple_extent_type(space)) {
        case H5S_NULL: return H5Screate(H5S_NULL);
        case H5S_SCALAR: return H5Screate(H5S_SCALAR);
        case H5S_SIMPLE: {
            hsize_t dims[H5S_MAX_RANK], maxdims[H5S_MAX_RANK];
            const int rank = H5Sget_simple_extent_dims(space, dims, maxdims);
            return rank < 0 ? -1 : H5Screate_simple(rank, dims, maxdims);
        }
        default: return -1;
    }
}

StoredDataspace::StoredDataspace(hid_t space, Keeps keeps)
    : space_(space),
      standIn_(keeps == Keeps::extentOnly                        ? newDataspaceOfExtent(space)
               : H5Sget_simple_extent_type(space) == H5S_NULL ? H5Screate(H5S_NULL)
                                                               : -1) {}

}  // namespace h5bridge
