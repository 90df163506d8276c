// The operations on dataspaces and their selections.
#include <algorithm>
#include <string>
#include <vector>

#include "arguments.h"
#include "constants.h"
#include "dataspace_shape.h"
#include "errors.h"
#include "h5bridge.h"
#include "translation.h"

namespace h5bridge {
namespace {

// Handlers that only read a dataspace unpack it here. One that changes or closes it goes through
// changedDataspace instead, and an argument that may also be a constant's name goes through
// spaceOrConstant.
hid_t dataspace(const krArray* a) { return unpackHidT(a, "dataspace identifier"); }

// A dataspace given as a constant name or an identifier.
hid_t spaceOrConstant(const krArray* a) {
    // The text test has to come first: a name is looked up among the constants and its value
    // decoded to an identifier, so text never reaches dataspace, which expects an identifier.
    if (krIsChar(a)) return decodeHid(get_constant_value(a));
    return dataspace(a);
}

// A dataspace the operation changes (or closes): the shape a transfer kept
// of it goes first, whether or not the change then succeeds.
hid_t changedDataspace(hid_t space) {
    // Callers nest this call inside the library call or make it earlier, so the kept shape is gone
    // before the dataspace changes. A handler that later refuses its other arguments has dropped
    // the shape all the same.
    forgetDataspaceShape(space);
    return space;
}
// Serves the handlers whose argument must be an identifier. H5Sextent_copy uses the other
// overload, because its destination may also be given by name.
hid_t changedDataspace(const krArray* a) { return changedDataspace(dataspace(a)); }

// The rank a dimension vector must match; a failing rank query matches no
// vector (the library reports the dataspace at its own call).
size_t rankOf(hid_t space) {
    // Zero comes back both for a failed query and for a dataspace without dimensions. Code that
    // must tell the two apart asks the library itself, as H5Sget_simple_extent_dims does.
    const int rank = H5Sget_simple_extent_ndims(space);
    return rank < 0 ? 0 : static_cast<size_t>(rank);
}

// A negative rank turns into SIZE_MAX, a length no dimension vector can have, so the length check
// that follows refuses it: 3 stays 3, while -2 becomes SIZE_MAX.
size_t rankArgument(int32_t rank) { return rank < 0 ? SIZE_MAX : static_cast<size_t>(rank); }

// The identifier is returned by value, so its c_str() may be passed within the same call
// expression but must not be kept beyond it. Handlers that need it several times store the string
// first.
std::string failureId(const char* operation, const char* condition = "failure") {
    return korvel::errorId(kModuleWord, operation, condition);
}

// 1/0 for the library's true/false; a failure raises.
krArray* packTruth(htri_t answer) { return packSigned(checked(answer) > 0 ? 1 : 0); }

// The dims and maximum dimensions of an extent; an empty maxdims argument
// gives the dims.
struct Extent {
    // After readExtent both vectors hold rank entries. The library is given only the rank and raw
    // pointers, so it depends on that equality to stay within them.
    std::vector<hsize_t> dims, maxdims;
};

// The two length errors take separate identifiers because H5Screate_simple tells them apart, while
// H5Sset_extent_simple passes the same one twice.
Extent readExtent(int32_t rank, const krArray* dims, const krArray* maxdims, const char* dimsParameter,
                  const std::string& identifier, const char* dimsMessage, const std::string& maxIdentifier,
                  const char* maxMessage) {
    checkVectorLength(dims, rankArgument(rank), identifier.c_str(), dimsMessage);
    Extent e;
    e.dims = unpack_hsize_t(dims, dimsParameter);
    // With rank 2, dims of 4 and 6 and an empty maxdims, the maximum is also 4 and 6, so the
    // extent cannot grow later. No length check is needed on this branch, since the copy has the
    // length of dims.
    if (krIsEmpty(maxdims)) {
        e.maxdims = e.dims;
    } else {
        checkVectorLength(maxdims, rankArgument(rank), maxIdentifier.c_str(), maxMessage);
        e.maxdims = unpack_maxdims(maxdims);
    }
    return e;
}

// The buffer for count entries from first of a selection list of available
// entries (a failed count query counts as none): entries beyond the list
// are refused, so the buffer is never larger than the selection.
std::vector<hsize_t> listBuffer(size_t rank, uint64_t first, uint64_t count, hssize_t available, uint64_t perEntry,
                                const char* operation) {
    const uint64_t have = available > 0 ? static_cast<uint64_t>(available) : 0;
    // The order matters: once first is known not to exceed have, the subtraction cannot wrap,
    // whereas first + count could overflow and slip past. With 10 entries and first 8, a count of
    // 2 passes and 3 is refused; first 10 with count 0 is accepted.
    if (first > have || count > have - first) {
        krErrMsgIdAndTxt(failureId(operation, "beyondSelection").c_str(),
                         "The requested entries lie beyond the %llu of the selection.",
                         static_cast<unsigned long long>(have));
    }
    // (Room for one at least: the library wants somewhere to put none.)
    return std::vector<hsize_t>(std::max<uint64_t>(rank * count * perEntry, 1));
}

}  // namespace

// There is no output to fill; a failed close is reported through checked.
H5BRIDGE_HANDLER(H5Sclose) {
    checkArgumentCount("H5Sclose", nrhs, {1});
    checked(H5Sclose(changedDataspace(prhs[0])));
}

// The source is only read, so its kept shape stays. The result is a new dataspace with its own
// identifier, which the caller has to close separately.
H5BRIDGE_HANDLER(H5Scopy) {
    checkArgumentCount("H5Scopy", nrhs, {1});
    plhs[0] = packHidT(checked(H5Scopy(spaceOrConstant(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Screate) {
    checkArgumentCount("H5Screate", nrhs, {1});
    const auto cls = static_cast<H5S_class_t>(libraryEnum(EnumType::H5S_class_t, prhs[0]));
    plhs[0] = packHidT(checked(H5Screate(cls)));
}

// The rank stays signed until readExtent has compared it with the vector lengths, so a negative
// one is refused before the library sees it.
H5BRIDGE_HANDLER(H5Screate_simple) {
    checkArgumentCount("H5Screate_simple", nrhs, {3});
    const int32_t rank = h5krGetScalar<int32_t>(prhs[0]);
    const Extent e = readExtent(rank, prhs[1], prhs[2], "dims", failureId("H5Screate_simple", "rankDoesNotMatchDimsSize"),
                                "The given rank does not match the length of the dims argument.",
                                failureId("H5Screate_simple", "rankDoesNotMatchMaxDimsSize"),
                                "The given rank does not match the length of the maxdims argument.");
    plhs[0] = packHidT(checked(H5Screate_simple(rank, e.dims.data(), e.maxdims.data())));
}

// Either side may be a constant name or an identifier. Only the destination, which comes first,
// loses its kept shape, as the source is merely read.
H5BRIDGE_HANDLER(H5Sextent_copy) {
    checkArgumentCount("H5Sextent_copy", nrhs, {2});
    const hid_t destination = changedDataspace(spaceOrConstant(prhs[0]));
    checked(H5Sextent_copy(destination, spaceOrConstant(prhs[1])));
}

// The library reports the smallest box around the selection, with both corners inclusive and
// counted from zero: rows 2 to 4 and columns 1 to 5 give start 2, 1 and end 4, 5.
H5BRIDGE_HANDLER(H5Sget_select_bounds) {
    checkArgumentCount("H5Sget_select_bounds", nrhs, {1});
    const hid_t space = dataspace(prhs[0]);
    const size_t rank = rankOf(space);
    // (Room for one at least: a dataspace of no dimensions has no bounds,
    // but the library wants somewhere to put them.)
    std::vector<hsize_t> start(std::max<size_t>(rank, 1)), end(start.size());
    checked(H5Sget_select_bounds(space, start.data(), end.data()));
    // Drops the placeholder entry when the rank is 0, so the element count agrees with the 1 by
    // rank shape requested below.
    start.resize(rank);
    end.resize(rank);
    krArray* places[2] = {nullptr, nullptr};
    pack_hsize_t_pair(start, end, &places[0], &places[1]);
    for (krArray* a : places) {
        reshape(a, {1, rank}, failureId("H5Sget_select_bounds", "unableToResetDimensions").c_str(),
                "Unable to reset bounds vectors into row vectors.");
    }
    Results results(nlhs, plhs);
    results.set(0, places[0]);
    results.set(1, places[1]);
}

// The count exists only for a point selection; for another kind the library reports a failure,
// which checked raises.
H5BRIDGE_HANDLER(H5Sget_select_elem_npoints) {
    checkArgumentCount("H5Sget_select_elem_npoints", nrhs, {1});
    plhs[0] = packSigned(checked(H5Sget_select_elem_npoints(dataspace(prhs[0]))));
}

// The first point is counted from zero. With rank 2, five selected points, first 1 and points 3,
// the range check passes, six values are read and the result is 2 by 3.
H5BRIDGE_HANDLER(H5Sget_select_elem_pointlist) {
    checkArgumentCount("H5Sget_select_elem_pointlist", nrhs, {3});
    const hid_t space = dataspace(prhs[0]);
    const size_t rank = rankOf(space);
    const uint64_t first = h5krGetScalar<uint64_t>(prhs[1]);
    const uint64_t points = h5krGetScalar<uint64_t>(prhs[2]);
    // The count query is deliberately left unchecked here: a negative answer means no entries are
    // available, so asking for one or more is refused, while asking for none goes on to the
    // library call, whose own result is checked.
    std::vector<hsize_t> values = listBuffer(rank, first, points, H5Sget_select_elem_npoints(space), 1,
                                             "H5Sget_select_elem_pointlist");
    checked(H5Sget_select_elem_pointlist(space, first, points, values.data()));
    values.resize(rank * points);
    krArray* out = pack_hsize_t(values);
    plhs[0] = out;
    // The library writes the coordinates of one point after another, so rank rows make each column
    // one point, the same layout H5Sselect_elements describes for its coordinates.
    reshape(out, {rank, static_cast<size_t>(points)},
            failureId("H5Sget_select_elem_pointlist", "unableToResetDimensions").c_str(),
            "Unable to reset bounds vectors into row vectors.");
}

H5BRIDGE_HANDLER(H5Sget_select_hyper_blocklist) {
    checkArgumentCount("H5Sget_select_hyper_blocklist", nrhs, {3});
    const hid_t space = dataspace(prhs[0]);
    const size_t rank = rankOf(space);
    const uint64_t first = h5krGetScalar<uint64_t>(prhs[1]);
    const uint64_t blocks = h5krGetScalar<uint64_t>(prhs[2]);
    // A block takes two entries per dimension, its start corner followed by the opposite corner,
    // hence the factor 2: three blocks of rank 2 need 12 values. The resize below must use the
    // same factor.
    std::vector<hsize_t> values = listBuffer(rank, first, blocks, H5Sget_select_hyper_nblocks(space), 2,
                                             "H5Sget_select_hyper_blocklist");
    checked(H5Sget_select_hyper_blocklist(space, first, blocks, values.data()));
    values.resize(rank * blocks * 2);
    plhs[0] = pack_hsize_t(values);
}

H5BRIDGE_HANDLER(H5Sget_select_hyper_nblocks) {
    checkArgumentCount("H5Sget_select_hyper_nblocks", nrhs, {1});
    plhs[0] = packSigned(checked(H5Sget_select_hyper_nblocks(dataspace(prhs[0]))));
}

// Counts the selected elements whatever the kind of selection, unlike H5Sget_select_elem_npoints,
// which accepts point selections only.
H5BRIDGE_HANDLER(H5Sget_select_npoints) {
    checkArgumentCount("H5Sget_select_npoints", nrhs, {1});
    plhs[0] = packSigned(checked(H5Sget_select_npoints(dataspace(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Sget_select_type) {
    checkArgumentCount("H5Sget_select_type", nrhs, {1});
    plhs[0] = packSigned(checked(H5Sget_select_type(dataspace(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Sget_simple_extent_dims) {
    checkArgumentCount("H5Sget_simple_extent_dims", nrhs, {1});
    const hid_t space = dataspace(prhs[0]);
    // This rank sizes both vectors, so a failure must raise here; a negative value cast to size_t
    // would ask for an enormous allocation.
    const int rank = checked(H5Sget_simple_extent_ndims(space));
    std::vector<hsize_t> dims(static_cast<size_t>(rank)), maxdims(static_cast<size_t>(rank));
    const int answered = H5Sget_simple_extent_dims(space, dims.data(), maxdims.data());
    Results results(nlhs, plhs);
    results.set(0, packSigned(answered));
    // A dataspace without dimensions answers 0 and gets two 0 by 0 matrices next to that number,
    // so the second and third outputs are set on this path too.
    if (answered <= 0) {
        results.set(1, krCreateDoubleMatrix_730(0, 0, krREAL));
        results.set(2, krCreateDoubleMatrix_730(0, 0, krREAL));
        return;
    }
    results.set(1, pack_hsize_t_row(dims));
    krArray* maximum = pack_hsize_t_row(maxdims);
    double* data = krGetPr(maximum);
    // The test reads the integer vector because H5S_UNLIMITED is the largest hsize_t, which a
    // double cannot hold exactly. Maximum dimensions of 10 and H5S_UNLIMITED come out as 10 and
    // -1.
    for (size_t i = 0; i < maxdims.size(); ++i) {
        if (maxdims[i] == H5S_UNLIMITED) data[i] = -1;
    }
    results.set(2, maximum);
}

H5BRIDGE_HANDLER(H5Sget_simple_extent_ndims) {
    checkArgumentCount("H5Sget_simple_extent_ndims", nrhs, {1});
    plhs[0] = packSigned(checked(H5Sget_simple_extent_ndims(dataspace(prhs[0]))));
}

// Counts the elements of the whole extent, ignoring the selection: a 4 by 6 dataspace gives 24
// even when three points are selected.
H5BRIDGE_HANDLER(H5Sget_simple_extent_npoints) {
    checkArgumentCount("H5Sget_simple_extent_npoints", nrhs, {1});
    plhs[0] = packSigned(checked(H5Sget_simple_extent_npoints(dataspace(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Sget_simple_extent_type) {
    checkArgumentCount("H5Sget_simple_extent_type", nrhs, {1});
    // The class number is returned without going through checked, so the library's H5S_NO_CLASS,
    // -1, reaches the caller as a value instead of raising.
    plhs[0] = packSigned(H5Sget_simple_extent_type(dataspace(prhs[0])));
}

H5BRIDGE_HANDLER(H5Sis_simple) {
    checkArgumentCount("H5Sis_simple", nrhs, {1});
    plhs[0] = packTruth(H5Sis_simple(dataspace(prhs[0])));
}

H5BRIDGE_HANDLER(H5Soffset_simple) {
    checkArgumentCount("H5Soffset_simple", nrhs, {2});
    const hid_t space = changedDataspace(prhs[0]);
    // The library reads one offset per dimension from a bare pointer, so the length must be
    // settled before the call. The entries are signed, since an offset can move the selection
    // towards lower indices.
    checkVectorLength(prhs[1], rankOf(space), failureId("H5Soffset_simple").c_str(),
                      "The rank of the dataspace does not correspond to the length of the offset.");
    const std::vector<hssize_t> offset = unpack_hssize_t(prhs[1], "offset");
    checked(H5Soffset_simple(space, offset.data()));
}

H5BRIDGE_HANDLER(H5Sselect_all) {
    checkArgumentCount("H5Sselect_all", nrhs, {1});
    checked(H5Sselect_all(changedDataspace(prhs[0])));
}

H5BRIDGE_HANDLER(H5Sselect_elements) {
    checkArgumentCount("H5Sselect_elements", nrhs, {3});
    const hid_t space = changedDataspace(prhs[0]);
    const auto op = static_cast<H5S_seloper_t>(libraryEnum(EnumType::H5S_seloper_t, prhs[1]));
    const std::vector<hsize_t> coordinates = unpack_hsize_t(prhs[2], "coord");
    const int rank = H5Sget_simple_extent_ndims(space);
    // Must precede the remainder and the division below, which a rank of 0 would turn into a
    // division by zero. It also stops a failed rank query.
    if (rank < 1) {
        krErrMsgIdAndTxt(failureId("H5Sselect_elements", "invalidRank").c_str(), "The dataspace rank is invalid.");
    }
    // Only whole points are accepted: at rank 3, 12 coordinates make 4 points and 13 are refused.
    // The count is clamped to 32 bits for the message because %d expects an int.
    if (coordinates.size() % static_cast<size_t>(rank) != 0) {
        krErrMsgIdAndTxt(failureId("H5Sselect_elements", "incorrectNumberOfElements").c_str(),
                         "The number of supplied elements (%d) is incorrect.  The coordinate parameter should be mxn, "
                         "where m is the rank of the dataspace (%d in this case) and n is the number of points in the "
                         "selection.",
                         saturatingCast<int32_t>(static_cast<double>(coordinates.size())), rank);
    }
    checked(H5Sselect_elements(space, op, coordinates.size() / static_cast<size_t>(rank), coordinates.data()));
}

// Start and count are mandatory and must match the rank; stride and block may be empty. At rank 2,
// count 2, 3 with stride 4, 4 and block 2, 2 selects 6 blocks of 4 elements, 24 in all.
H5BRIDGE_HANDLER(H5Sselect_hyperslab) {
    checkArgumentCount("H5Sselect_hyperslab", nrhs, {6});
    const hid_t space = changedDataspace(prhs[0]);
    const size_t rank = rankOf(space);
    const std::string id = failureId("H5Sselect_hyperslab");
    checkVectorLength(prhs[2], rank, id.c_str(),
                      "The rank of the dataspace does not correspond to the length of the start argument.");
    checkVectorLength(prhs[4], rank, id.c_str(),
                      "The rank of the dataspace does not correspond to the length of the count argument.");
    const auto op = static_cast<H5S_seloper_t>(libraryEnum(EnumType::H5S_seloper_t, prhs[1]));
    const std::vector<hsize_t> start = unpack_hsize_t(prhs[2], "start");
    const std::vector<hsize_t> stride = unpack_hsize_t(prhs[3], "stride");
    const std::vector<hsize_t> count = unpack_hsize_t(prhs[4], "count");
    const std::vector<hsize_t> block = unpack_hsize_t(prhs[5], "block");
    // An empty stride or block is not passed: the library then uses 1.
    if (!stride.empty()) {
        // The length is checked only when a stride was given, since an empty one could not match a
        // rank above 0. Block follows the same rule.
        checkVectorLength(prhs[3], rank, id.c_str(),
                          "The rank of the dataspace does not correspond to the length of the stride argument.");
    }
    if (!block.empty()) {
        checkVectorLength(prhs[5], rank, id.c_str(),
                          "The rank of the dataspace does not correspond to the length of the block argument.");
    }
    checked(H5Sselect_hyperslab(space, op, start.data(), stride.empty() ? nullptr : stride.data(), count.data(),
                                block.empty() ? nullptr : block.data()));
}

H5BRIDGE_HANDLER(H5Sselect_none) {
    checkArgumentCount("H5Sselect_none", nrhs, {1});
    checked(H5Sselect_none(changedDataspace(prhs[0])));
}

// True when the selection, with its offset applied, lies inside the extent. A selection out of
// bounds gives 0, and only a failed query raises.
H5BRIDGE_HANDLER(H5Sselect_valid) {
    checkArgumentCount("H5Sselect_valid", nrhs, {1});
    plhs[0] = packTruth(H5Sselect_valid(dataspace(prhs[0])));
}

H5BRIDGE_HANDLER(H5Sset_extent_none) {
    checkArgumentCount("H5Sset_extent_none", nrhs, {1});
    checked(H5Sset_extent_none(changedDataspace(prhs[0])));
}

// The rank comes from the argument and not from the dataspace, because the old extent is replaced
// and may have had another rank. Both vectors are therefore measured against the new one.
H5BRIDGE_HANDLER(H5Sset_extent_simple) {
    checkArgumentCount("H5Sset_extent_simple", nrhs, {4});
    const hid_t space = changedDataspace(prhs[0]);
    const int32_t rank = h5krGetScalar<int32_t>(prhs[1]);
    const std::string id = failureId("H5Sset_extent_simple");
    const Extent e = readExtent(rank, prhs[2], prhs[3], "Current Size", id,
                                "The rank of the dataspace does not correspond to the length of the dims argument.", id,
                                "The rank of the dataspace does not correspond to the length of the maxdims argument.");
    checked(H5Sset_extent_simple(space, rank, e.dims.data(), e.maxdims.data()));
}

}  // namespace h5bridge
