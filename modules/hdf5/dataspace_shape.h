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

namespace h5bridge {

struct DataspaceShape {
    Dimensions dims;  // the library's order; none for a scalar or null dataspace
    H5S_sel_type selection = H5S_SEL_ERROR;
};

// Asks the library; raises "KORVEL:H5bridgeDataset:invalidMemorySpaceIdentifier"
// for what is no dataspace.
DataspaceShape askDataspaceShape(hid_t space);
// The same for a dataspace the caller holds, asked once and kept until an
// operation of the module changes it, closes it, or the library restarts.
// The reference holds until the next call of either function.
const DataspaceShape& keptDataspaceShape(hid_t space);
// Called by every operation that may change the dataspace, before it does.
void forgetDataspaceShape(hid_t space);

}  // namespace h5bridge
