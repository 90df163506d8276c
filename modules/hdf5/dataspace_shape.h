#pragma once
// What a transfer needs of its memory dataspace, its extents and the kind of
// its selection, kept with the identifier the caller handed over, so that a
// program reading a value at a time through the same dataspaces does not
// ask the library about them at every read (each question costs a call's
// setup inside the library, more than the rest of the module's work).
//
// A dataspace is not fixed like a dataset's creation list: the caller may
// select anew or give it another extent between two reads. Every operation
// of the module that can change a dataspace it is given forgets what was
// kept of it before it calls the library (forgetDataspaceShape), so that
// what is kept is always what the library would answer. The identifiers a
// caller holds reach the library only through the module's operations.
#include <hdf5.h>

#include "datatype_classes.h"
#include "owned_id.h"

namespace h5bridge {

struct DataspaceShape {
    Dimensions dims;  // the library's order; none for a scalar or null dataspace
    H5S_sel_type selection = H5S_SEL_ERROR;
    // A null dataspace (H5Screate(H5S_NULL), H5Sset_extent_none): none of
    // its one element of buffer is ever transferred. (Told by
    // askDataspaceShape.)
    bool nullExtent = false;
    // A dataspace given H5Sset_extent_none keeps its selection (all of the
    // extent it had, for one): libhdf5 then transfers that many elements
    // into a buffer of none, past its end or without end.
    bool selectsWithoutExtent = false;
    // Points or blocks, moved by the offset, beyond the extent (a shrunk
    // extent, an offset), or the whole extent selected and moved by an
    // offset (told for a dataspace the caller holds). libhdf5 refuses most such transfers itself, but
    // lets a point just past the extent's end through (H5Sselect_valid
    // compares with >), and fills such a selection (H5Dfill) without asking
    // at all: past the end of the buffer either way.
    bool selectsOutsideExtent = false;
    // A hyperslab selection libhdf5 1.10.8 calls regular by a description
    // it kept from before the last combination (an OR or XOR of
    // hyperslabs), while the blocks it now holds are others: the
    // description's count of elements is not the selection's. A fill
    // through it writes past the caller's array, a read may fail after
    // writing part of the buffer or spoil the library's own heap, and a
    // region reference stores the description, not the selection.
    bool describedWrongly = false;
};

// Asks the library; raises "KORVEL:H5bridgeDataset:invalidMemorySpaceIdentifier"
// for what is no dataspace.
DataspaceShape askDataspaceShape(hid_t space);
// What a transfer of a whole attribute needs of the attribute's dataspace:
// its extents, every element selected. libhdf5 reads and writes all of an
// attribute whatever selection the dataspace it was made with carried (its
// copy, H5Aget_space, carries that selection still), so the selection is
// neither asked nor checked.
DataspaceShape askWholeExtentShape(hid_t space);
// The same for a dataspace the caller holds, asked once and kept until an
// operation of the module changes it, closes it, or the library restarts.
// The reference holds until the next call of either function.
const DataspaceShape& keptDataspaceShape(hid_t space);
// Called by every operation that may change the dataspace, before it does.
void forgetDataspaceShape(hid_t space);

// Raises "KORVEL:h5bridge:<operation>:selectionWithoutExtent" for a
// dataspace that selects elements of no extent,
// "KORVEL:h5bridge:<operation>:selectionOutsideExtent" for one whose
// selection and offset leave the extent, and
// "KORVEL:h5bridge:<operation>:selectionDescribedWrongly" for one the
// library describes wrongly (DataspaceShape::describedWrongly), before the
// library is given it.
void refuseSelectionOutsideExtent(const DataspaceShape& shape, const char* operation);
// The same for a dataspace the caller holds (H5S_ALL, 0, passes).
void refuseSelectionOutsideExtent(hid_t space, const char* operation);
// The last of those alone, for an identifier the caller gave where the
// library takes a dataspace (what is no dataspace passes, for the library
// to refuse in its own words).
void refuseSelectionDescribedWrongly(hid_t space, const char* operation);

// A new dataspace of the extent alone (its dims and largest dims, all of
// it selected, no offset), -1 for what is no dataspace.
hid_t newDataspaceOfExtent(hid_t space);

// libhdf5 1.10.8 moves the elements of a memory selection by its offset
// (H5Soffset_simple) in every dimension, but for a read or write whose file
// selection has the same shape (H5Sselect_shape_same) in fewer dimensions:
// it then takes the memory selection as one of the file's rank, moved in
// that many last dimensions alone (none for a scalar file dataspace), and
// places it in the leading dimensions where the selection's lists put it,
// unmoved. Its check of the selection against the extent takes the whole
// offset in all the same. The number of leading dimensions left unmoved
// (zero for a memory selection of points or blocks no larger than the
// file's rank, and for every other kind of selection).
size_t leadingDimensionsLeftUnmoved(hid_t memorySpace, const DataspaceShape& memoryShape, hid_t fileSpace);
// Raises "KORVEL:h5bridge:<operation>:selectionOutsideExtent" for a memory
// selection whose elements, as the library places them (so many leading
// dimensions unmoved), leave the extent: the library writes (or reads)
// them past the buffer's end.
void refuseSelectionOutsideExtent(hid_t memorySpace, const DataspaceShape& memoryShape, size_t unmovedDimensions,
                                  const char* operation);

// libhdf5 1.10.8 takes a memory selection of points in fewer dimensions
// than a file selection of the same shape (H5Sselect_shape_same) as one of
// the file's rank, copying each point's coordinates for that rank out of a
// list that holds fewer: past the end of the list, the leading coordinates
// made of bytes it never set. Raises
// "KORVEL:h5bridge:<operation>:pointsInFewerDimensions" for such a
// transfer, before the library is given it. (Blocks it projects soundly;
// a selection in more dimensions it reads as leadingDimensionsLeftUnmoved
// says.)
void refusePointsInFewerDimensions(hid_t memorySpace, const DataspaceShape& memoryShape, hid_t fileSpace,
                                   const char* operation);

// The dataspace an attribute or a dataset is made with (H5Acreate,
// H5Dcreate). libhdf5 1.10.8 stores a dataspace whose extent
// H5Sset_extent_none took away as a scalar one (the null extent keeps the
// encoding of the extent it replaced, which has no word for null): the
// object is made with no data yet reads back with one element, which its
// reads, writes and opens then take past the bytes stored. A null extent
// is all there is to such a dataspace, so a new null dataspace, which the
// library stores as null, stands in for every null one. A dataset also
// keeps the offset (H5Soffset_simple) of the dataspace it was made with
// while it is open, and moves every element of a transfer through its own
// dataspace (H5S_ALL) by it, before or past the buffer: a dataset is made
// from a new dataspace of the extent alone.
class StoredDataspace {
public:
    enum class Keeps { selection, extentOnly };
    StoredDataspace(hid_t space, Keeps keeps);
    hid_t get() const { return standIn_.get() >= 0 ? standIn_.get() : space_; }

private:
    hid_t space_;
    OwnedSpace standIn_;
};

}  // namespace h5bridge
