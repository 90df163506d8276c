// The operations on datasets, and the transfer of their data.
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "arguments.h"
#include "dataspace_shape.h"
#include "errors.h"
#include "filter_reach.h"
#include "h5bridge.h"
#include "identifier_memo.h"
#include "name_lists.h"
#include "outside_files.h"
#include "filter_plugins.h"
#include "owned_id.h"
#include "transfer.h"
#include "write_type.h"

namespace h5bridge {
namespace {

hid_t datasetArgument(const krArray* a) { return unpackHidT(a, "dataset identifier"); }

// The size vector of H5Dextend and H5Dset_extent: as many values as the
// dataset has dimensions (the library reads that many), or none at all,
// which the library refuses in its own words.
std::vector<hsize_t> extentArgument(hid_t dataset, const krArray* a, const char* operation) {
    std::vector<hsize_t> size = unpack_hsize_t(a, "size");
    checkSourcesOfDataset(dataset, operation);
    checkDatasetFilters(dataset, operation);
    OwnedSpace space(H5Dget_space(dataset));
    const int rank = space.get() > 0 ? H5Sget_simple_extent_ndims(space.get()) : -1;
    if (!size.empty() && rank >= 0 && size.size() < static_cast<size_t>(rank)) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "rankMismatch").c_str(),
                         "The size has %u values but the dataset has %d dimensions.",
                         static_cast<unsigned>(size.size()), rank);
    }
    return size;
}

// The dataspaces of a read or write: the file's (the given one, else the
// dataset's own, which the module then owns) and the memory's (the given
// one, else the file's), with the memory one's shape. Given ones are used as
// they are: nothing the transfer does between its reads of them can change
// them, and the shape of a given one is the one kept with it.
struct TransferSpaces {
    OwnedSpace datasetSpace;
    hid_t file, memory;
    DataspaceShape askedShape;
    const DataspaceShape& memoryShape;
    // Of the memory selection's offset, as the library applies it.
    size_t unmovedDimensions;
    TransferSpaces(hid_t dataset, hid_t memorySpace, hid_t fileSpace)
        : datasetSpace(fileSpace ? -1 : H5Dget_space(dataset)),
          file(fileSpace ? fileSpace : datasetSpace.get()),
          memory(memorySpace ? memorySpace : file),
          memoryShape(memory == datasetSpace.get() ? (askedShape = askDataspaceShape(memory))
                                                   : keptDataspaceShape(memory)),
          unmovedDimensions(leadingDimensionsLeftUnmoved(memory, memoryShape, file)) {}
};

std::string dimensionText(const std::vector<size_t>& values) {
    std::string text = "[ ";
    for (size_t v : values) text += std::to_string(v) + " ";
    return text + "]";
}

// The buffer of H5Dfill must have the dataspace's shape (its extents in
// reverse order, each no larger than the array's).
void verifyDataspace(hid_t space, const krArray* array) {
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:verifyDataspace:failureToRetrieveDataspaceNdims",
                         "Unable to retrieve rank of dataspace ID.");
    }
    std::vector<hsize_t> extents(static_cast<size_t>(rank));
    if (rank > 0 && H5Sget_simple_extent_dims(space, extents.data(), nullptr) < 0) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:verifyDataspace:failureToRetrieveDataspace",
                         "Unable to retrieve of dataspace dimensions.");
    }
    const size_t arrayRank = krGetNumberOfDimensions_730(array);
    const size_t* arrayDims = krGetDimensions_730(array);
    if (rank < 2) {
        // A scalar dataspace holds one element.
        const unsigned long extent = rank == 1 ? static_cast<unsigned long>(extents[0]) : 1ul;
        if (arrayRank != 2) {
            krErrMsgIdAndTxt("KORVEL:h5bridge:verifyDataspace:dataBufferRankNotTwo",
                             "For a one-dimensional dataset, the rank of the buffer must be two.");
        }
        if (krGetNumberOfElements(array) > extent) {
            krErrMsgIdAndTxt("KORVEL:h5bridge:verifyDataspace:wrongNumberOfElementsForOneDimensionalDataspace",
                             "The number of elements in the korvel array (%lu) exceeds the length specified (%lu) by the "
                             "dataspace.",
                             static_cast<unsigned long>(krGetNumberOfElements(array)), extent);
        }
        return;
    }
    if (arrayRank != static_cast<size_t>(rank)) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:verifyDataspace:inconsistentRanks",
                         "The rank of the dataspace is %lu, but the rank of the korvel array is %lu.",
                         static_cast<unsigned long>(rank), static_cast<unsigned long>(arrayRank));
    }
    for (size_t i = 0; i < extents.size(); ++i) {
        if (extents[i] > arrayDims[extents.size() - 1 - i]) {
            krErrMsgIdAndTxt("KORVEL:h5bridge:verifyDataspace:inconsistentExtent",
                             "The dataspace extents %s exceed that of the korvel array size %s in at least one dimension.",
                             dimensionText(std::vector<size_t>(extents.begin(), extents.end())).c_str(),
                             dimensionText(std::vector<size_t>(arrayDims, arrayDims + arrayRank)).c_str());
        }
    }
}

size_t bytesOf(const krArray* a) { return krGetNumberOfElements(a) * krGetElementSize(a); }

// Whether a read of the dataset writes every selected element: it does,
// fill values included, unless the dataset is never filled, in which case
// storage not yet written leaves the buffer as it was. Asked of the
// library once for each identifier.
IdentifierMemo<bool> filledByReads;

bool readWritesEverySelectedElement(hid_t dataset) {
    if (const bool* known = filledByReads.find(dataset)) return *known;
    const hid_t dcpl = H5Dget_create_plist(dataset);
    if (dcpl < 0) return false;
    H5D_fill_time_t when = H5D_FILL_TIME_NEVER;
    const herr_t status = H5Pget_fill_time(dcpl, &when);
    H5Pclose(dcpl);
    // A damaged file can give a time outside the enumeration: look at it as
    // the integer the library stored.
    std::underlying_type_t<H5D_fill_time_t> stored = 0;
    std::memcpy(&stored, &when, sizeof stored);
    return filledByReads.keep(dataset, status >= 0 && stored != H5D_FILL_TIME_NEVER);
}

// A chunked dataset's rank, -1 for a dataset of another layout: a
// dataset's layout and rank never change while its identifier lives.
IdentifierMemo<int> chunkedRanks;

int chunkedRankOf(hid_t dataset) {
    if (const int* known = chunkedRanks.find(dataset)) return *known;
    const OwnedPlist dcpl(H5Dget_create_plist(dataset));
    const OwnedSpace own(H5Dget_space(dataset));
    const bool chunked = dcpl.get() >= 0 && H5Pget_layout(dcpl.get()) == H5D_CHUNKED;
    const int rank = own.get() >= 0 ? H5Sget_simple_extent_ndims(own.get()) : -1;
    return chunkedRanks.keep(dataset, chunked ? rank : -1);
}

// libhdf5 looks a chunked dataset's chunks up by coordinates of the
// dataset's rank taken from the file selection: through a file dataspace
// of fewer dimensions it takes bytes it never set for the rest, through
// one of another rank a transfer may never return. Raises
// "KORVEL:h5bridge:<operation>:fileSpaceOfAnotherRank" before the library
// sees such a transfer (H5S_ALL, 0, passes).
void refuseChunkedThroughAnotherRank(hid_t dataset, hid_t fileSpace, const char* operation) {
    if (fileSpace == H5S_ALL) return;
    const int rank = chunkedRankOf(dataset);
    if (rank < 0 || H5Sget_simple_extent_ndims(fileSpace) == rank) return;
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "fileSpaceOfAnotherRank").c_str(),
                     "The file dataspace's rank is not the chunked dataset's.");
}

// Whether the dataspace's extent (its class and dims) is the dataset's.
bool hasExtentOfDataset(hid_t space, hid_t dataset) {
    const OwnedSpace own(H5Dget_space(dataset));
    if (own.get() < 0 || H5Sget_simple_extent_type(space) != H5Sget_simple_extent_type(own.get())) return false;
    hsize_t dims[H5S_MAX_RANK], ownDims[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
    return rank >= 0 && rank == H5Sget_simple_extent_dims(own.get(), ownDims, nullptr) && std::equal(dims, dims + rank, ownDims);
}

// Whether a read of the dataset finds no data at all, which H5Dread
// refuses ("dataset doesn't exist, no data can be read"): no storage yet,
// none in external files, and no fill value defined.
bool holdsNoData(hid_t dataset) {
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    if (H5Dget_space_status(dataset, &status) < 0 || status != H5D_SPACE_STATUS_NOT_ALLOCATED) return false;
    const OwnedPlist dcpl(H5Dget_create_plist(dataset));
    H5D_fill_value_t defined = H5D_FILL_VALUE_ERROR;
    return dcpl.get() >= 0 && H5Pget_external_count(dcpl.get()) == 0 && H5Pfill_value_defined(dcpl.get(), &defined) >= 0 &&
           defined == H5D_FILL_VALUE_UNDEFINED;
}

}  // namespace

H5BRIDGE_HANDLER(H5Dclose) {
    checkArgumentCount("H5Dclose", nrhs, {1});
    checked(H5Dclose(datasetArgument(prhs[0])));
}

H5BRIDGE_HANDLER(H5Dcreate) {
    checkArgumentCount("H5Dcreate", nrhs, {5, 7});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "dataset name");
    const hid_t type = unpack_datatype_hid_t(prhs[2], "datatype identifier");
    const StoredDataspace stored(unpackHidT(prhs[3], "dataspace identifier"), StoredDataspace::Keeps::extentOnly);
    const hid_t space = stored.get();
    checkLinkWriteFilters(location, name, H5P_DEFAULT, "H5Dcreate");
    if (nrhs == 5) {
        const hid_t dcpl = unpackHidT(prhs[4], "dataset creation property list");
        refuseNbitOverVariableLength(dcpl, type, "H5Dcreate");
        // The older form has no place for the list a name beyond ASCII needs.
        const NameCreationList lcpl(name, H5P_DEFAULT, H5P_LINK_CREATE);
        plhs[0] = packHidT(checked(lcpl.recordsUtf8()
                                       ? H5Dcreate2(location, name.c_str(), type, space, lcpl.get(), dcpl, H5P_DEFAULT)
                                       : H5Dcreate1(location, name.c_str(), type, space, dcpl)));
        return;
    }
    const NameCreationList lcpl(name, unpackHidT(prhs[4], "link creation property list"), H5P_LINK_CREATE);
    const hid_t dcpl = unpackHidT(prhs[5], "dataset creation property list");
    const hid_t dapl = unpackHidT(prhs[6], "dataset access property list");
    refuseNbitOverVariableLength(dcpl, type, "H5Dcreate");
    plhs[0] = packHidT(checked(H5Dcreate2(location, name.c_str(), type, space, lcpl.get(), dcpl, dapl)));
}

H5BRIDGE_HANDLER(H5Dextend) {
    checkArgumentCount("H5Dextend", nrhs, {2});
    const hid_t dataset = datasetArgument(prhs[0]);
    const std::vector<hsize_t> size = extentArgument(dataset, prhs[1], "H5Dextend");
    checked(H5Dextend(dataset, size.empty() ? nullptr : size.data()));
}

H5BRIDGE_HANDLER(H5Dset_extent) {
    checkArgumentCount("H5Dset_extent", nrhs, {2});
    const hid_t dataset = datasetArgument(prhs[0]);
    const std::vector<hsize_t> size = extentArgument(dataset, prhs[1], "H5Dset_extent");
    checked(H5Dset_extent(dataset, size.empty() ? nullptr : size.data()));
}

H5BRIDGE_HANDLER(H5Dfill) {
    checkArgumentCount("H5Dfill", nrhs, {5});
    const hid_t fillType = unpackHidT(prhs[1], "fill type identifier");
    const hid_t bufferType = unpackHidT(prhs[3], "fill buffer type identifier");
    const hid_t space = unpackHidT(prhs[4], "fill dataspace identifier");
    krArray* filled = krDuplicateArray(prhs[2]);
    plhs[0] = filled;
    verifyDataspace(space, prhs[2]);
    // The library fills what the selection names, moved by its offset,
    // without asking whether that lies within the extent the buffer was
    // sized by.
    refuseSelectionOutsideExtent(space, "H5Dfill");
    // The fill value is read as one element of its type and the buffer is
    // written as the dataspace's elements of the buffer type: both arrays
    // must hold that many bytes.
    const size_t fillSize = H5Tget_size(fillType);
    if (!krIsEmpty(prhs[0]) && (krIsCell(prhs[0]) || krIsStruct(prhs[0]) || bytesOf(prhs[0]) < fillSize)) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Dfill:fillValueTooSmall",
                         "The fill value does not hold one element of the fill type.");
    }
    // A variable-length element of the caller's bytes would have the
    // library follow pointers the caller wrote; one converted into the
    // buffer would leave pointers to memory nobody frees in the numbers
    // returned. Without a value the buffer is zeros: empty elements.
    if (!krIsEmpty(prhs[0]) && (holdsVariableLengthData(fillType) || holdsVariableLengthData(bufferType))) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Dfill:variableLengthFillValue",
                         "A fill value of variable-length elements cannot be given as numbers.");
    }
    // A given fill value is converted into the buffer's type.
    if (!krIsEmpty(prhs[0])) {
        checkNestingDepth(fillType);
        refuseUnmatchedEnumerationNames(fillType, bufferType, "H5Dfill");
    }
    const hssize_t points = H5Sget_simple_extent_npoints(space);
    if (krIsCell(filled) || krIsStruct(filled) ||
        (points > 0 && bytesOf(filled) < static_cast<size_t>(points) * H5Tget_size(bufferType))) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Dfill:bufferTooSmall",
                         "The buffer does not hold the dataspace's elements of the buffer type.");
    }
    checked(H5Dfill(krIsEmpty(prhs[0]) ? nullptr : krGetData(prhs[0]), fillType, krGetData(filled), bufferType, space));
}

H5BRIDGE_HANDLER(H5Dget_create_plist) {
    checkArgumentCount("H5Dget_create_plist", nrhs, {1});
    plhs[0] = packHidT(checked(H5Dget_create_plist(datasetArgument(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Dget_offset) {
    checkArgumentCount("H5Dget_offset", nrhs, {1});
    const haddr_t offset = H5Dget_offset(datasetArgument(prhs[0]));
    if (offset == HADDR_UNDEF) raiseHdf5Error();
    plhs[0] = packUnsigned(offset);
}

H5BRIDGE_HANDLER(H5Dget_space) {
    checkArgumentCount("H5Dget_space", nrhs, {1});
    const hid_t dataset = datasetArgument(prhs[0]);
    checkSourcesOfDataset(dataset, "H5Dget_space");
    plhs[0] = packHidT(checked(H5Dget_space(dataset)));
}

H5BRIDGE_HANDLER(H5Dget_space_status) {
    checkArgumentCount("H5Dget_space_status", nrhs, {1});
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    checked(H5Dget_space_status(datasetArgument(prhs[0]), &status));
    plhs[0] = packSigned(status);
}

H5BRIDGE_HANDLER(H5Dget_storage_size) {
    checkArgumentCount("H5Dget_storage_size", nrhs, {1});
    plhs[0] = packUnsigned(H5Dget_storage_size(datasetArgument(prhs[0])));
}

H5BRIDGE_HANDLER(H5Dget_type) {
    checkArgumentCount("H5Dget_type", nrhs, {1});
    plhs[0] = packHidT(checked(H5Dget_type(datasetArgument(prhs[0]))));
}

H5BRIDGE_HANDLER(H5Dopen) {
    checkArgumentCount("H5Dopen", nrhs, {2, 3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "dataset name");
    if (nrhs == 2) {
        plhs[0] = packHidT(checked(H5Dopen1(location, name.c_str())));
        return;
    }
    const hid_t dapl = unpackHidT(prhs[2], "dataset access property list");
    plhs[0] = packHidT(checked(H5Dopen2(location, name.c_str(), dapl)));
}

H5BRIDGE_HANDLER(H5Dread) {
    checkArgumentCount("H5Dread", nrhs, {5});
    const hid_t dataset = datasetArgument(prhs[0]);
    const hid_t memoryType = unpack_mem_type_id(prhs[1]);
    const hid_t memorySpace = unpack_mem_space_id(prhs[2]);
    const hid_t fileSpace = unpack_file_space_id(prhs[3]);
    const hid_t transfer = unpack_property_list(prhs[4], "transfer property list identifier");

    checkFilesOfDataset(dataset, "H5Dread");
    checkDatasetFilters(dataset, "H5Dread");
    refuseSelectionOutsideExtent(fileSpace, "H5Dread");
    refuseChunkedThroughAnotherRank(dataset, fileSpace, "H5Dread");
    TransferSpaces spaces(dataset, memorySpace, fileSpace);
    refuseSelectionOutsideExtent(spaces.memory, spaces.memoryShape, spaces.unmovedDimensions, "H5Dread");
    refusePointsInFewerDimensions(spaces.memory, spaces.memoryShape, spaces.file, "H5Dread");
    H5bridgeDataset transferBuffer(memoryType, spaces.memory, spaces.memoryShape, spaces.unmovedDimensions);
    if (!predefinedType(memoryType)) {
        const OwnedType fileType(checked(H5Dget_type(dataset)));
        refuseUnmatchedEnumerationNames(fileType.get(), memoryType, "H5Dread");
    }
    // Variable-length data the library reads is allocated by the module,
    // through a copy of the transfer list, and given back once the result
    // array holds a copy.
    const bool variableLength = transferBuffer.mayHoldVariableLength();
    OwnedPlist transferCopy(!variableLength ? -1 : transfer ? H5Pcopy(transfer) : H5Pcreate(H5P_DATASET_XFER));
    if (variableLength) H5Pset_vlen_mem_manager(transferCopy.get(), vlenAlloc, nullptr, vlenFree, nullptr);
    const hid_t transferUsed = variableLength ? transferCopy.get() : transfer;
    // The dataset's fill time is asked only where it can spare the clearing:
    // through a file dataspace of the caller's, whose extent need not be
    // the dataset's, the library leaves elements beyond the dataset as
    // they were.
    const bool filledByRead =
        fileSpace == H5S_ALL && transferBuffer.transfersInPlace() && readWritesEverySelectedElement(dataset);
    void* buffer = transferBuffer.prepareBuffer(filledByRead ? Fill::none : Fill::zeros);
    checked(H5Dread(dataset, memoryType, spaces.memory, spaces.file, transferUsed, buffer));
    // A virtual dataset's source refused inside the read reads as its fill
    // value: the read is refused instead.
    raiseKeptRefusal("H5Dread");
    // A selection the library moved in its last dimensions alone holds its
    // elements where a reclaim walking it (by the whole offset) does not
    // look: the whole extent is reclaimed instead, the elements not read
    // being zeros.
    const OwnedSpace wholeExtent(variableLength && spaces.unmovedDimensions != 0 ? newDataspaceOfExtent(spaces.memory)
                                                                                  : -1);
    struct Reclaim {
        bool variableLength;
        hid_t type, space, plist;
        void* buffer;
        ~Reclaim() {
            if (variableLength) H5Dvlen_reclaim(type, space, plist, buffer);
        }
    } reclaim{variableLength, memoryType, wholeExtent.get() >= 0 ? wholeExtent.get() : spaces.memory, transferUsed, buffer};
    plhs[0] = transferBuffer.toArray(buffer);
}

H5BRIDGE_HANDLER(H5Dvlen_get_buf_size) {
    checkArgumentCount("H5Dvlen_get_buf_size", nrhs, {3});
    const hid_t dataset = datasetArgument(prhs[0]);
    const hid_t type = unpackHidT(prhs[1], "datatype identifier");
    const hid_t space = unpackHidT(prhs[2], "dataspace identifier");
    hsize_t size = 0;
    // The size is found by reading the data.
    checkFilesOfDataset(dataset, "H5Dvlen_get_buf_size");
    checkDatasetFilters(dataset, "H5Dvlen_get_buf_size");
    // The library reads an element for each one selected.
    refuseSelectionOutsideExtent(space, "H5Dvlen_get_buf_size");
    // It selects each of them in the dataset's own dataspace by the
    // dataspace's coordinates, past its lists where the ranks differ (a
    // scalar dataspace for a null dataset) and past the dataset where the
    // dims do (with nothing selected, nothing is); and, unlike a read, it
    // does not ask whether there is data: a dataset never written with no
    // fill value has it take bytes never set for the places of
    // variable-length data.
    if (H5Sget_select_npoints(space) != 0 && !hasExtentOfDataset(space, dataset)) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Dvlen_get_buf_size:extentNotTheDatasets",
                         "The dataspace's extent is not the dataset's.");
    }
    // Of a scalar dataset (the dataspace's extent is the dataset's here),
    // it writes the element's coordinates, of no dimensions, past the list
    // it makes for them.
    if (H5Sget_select_npoints(space) != 0 && H5Sget_simple_extent_type(space) == H5S_SCALAR) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Dvlen_get_buf_size:scalarDataset",
                         "The HDF5 library cannot measure the variable-length data of a scalar dataset; read it "
                         "instead.");
    }
    if (holdsNoData(dataset)) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Dvlen_get_buf_size:noData",
                         "The dataset was never written and has no fill value: there is no data to measure.");
    }
    const herr_t status = H5Dvlen_get_buf_size(dataset, type, space, &size);
    // The library's function records no error of its own (its stack begins
    // with the selection walk it made): a file refused inside is told under
    // the operation's name.
    raiseKeptRefusal("H5Dvlen_get_buf_size");
    checked(status);
    plhs[0] = packUnsigned(size);
}

H5BRIDGE_HANDLER(H5Dwrite) {
    checkArgumentCount("H5Dwrite", nrhs, {6});
    const hid_t dataset = datasetArgument(prhs[0]);
    const hid_t memorySpace = unpack_mem_space_id(prhs[2]);
    const hid_t fileSpace = unpack_file_space_id(prhs[3]);
    const hid_t transfer = unpack_property_list(prhs[4], "transfer property list identifier");
    const WriteType memoryType(prhs[1], prhs[5], dataset, H5Dget_type);
    checkFilesOfDataset(dataset, "H5Dwrite");
    checkDatasetWriteFilters(dataset, "H5Dwrite");

    refuseSelectionOutsideExtent(fileSpace, "H5Dwrite");
    refuseChunkedThroughAnotherRank(dataset, fileSpace, "H5Dwrite");
    TransferSpaces spaces(dataset, memorySpace, fileSpace);
    refuseSelectionOutsideExtent(spaces.memory, spaces.memoryShape, spaces.unmovedDimensions, "H5Dwrite");
    refusePointsInFewerDimensions(spaces.memory, spaces.memoryShape, spaces.file, "H5Dwrite");
    H5bridgeDataset transferBuffer(memoryType.id(), spaces.memory, spaces.memoryShape, spaces.unmovedDimensions);
    if (!predefinedType(memoryType.id())) {
        const OwnedType fileType(checked(H5Dget_type(dataset)));
        refuseUnmatchedEnumerationNames(memoryType.id(), fileType.get(), "H5Dwrite");
    }
    const void* buffer = transferBuffer.fromArray(prhs[5]);
    // Raised while the library's error stack is as the write left it (the
    // buffer's types are closed after).
    checked(H5Dwrite(dataset, memoryType.id(), spaces.memory, spaces.file, transfer, buffer));
}

}  // namespace h5bridge
