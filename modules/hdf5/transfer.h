#pragma once
// The transfer buffer between an array of the environment and the buffer
// the library reads into or writes from, walking the memory dataspace's
// selection; and the rules that choose a memory datatype for a file
// datatype.
#include <hdf5.h>

#include <memory>
#include <vector>

#include "dataspace_shape.h"
#include "datatype_classes.h"
#include "libkr.h"

namespace h5bridge {

class H5bridgeDataset {
public:
    // The identifiers stay the caller's; so does the memory dataspace's
    // shape, which lives as long as the object. The selection is moved by
    // its offset but in so many leading dimensions, as the library moves it
    // (leadingDimensionsLeftUnmoved).
    H5bridgeDataset(hid_t memoryType, hid_t memorySpace, const DataspaceShape& memoryShape,
                    size_t unmovedDimensions = 0);
    ~H5bridgeDataset();
    H5bridgeDataset(const H5bridgeDataset&) = delete;
    H5bridgeDataset& operator=(const H5bridgeDataset&) = delete;

    // Whether the library reads into (or writes from) the array itself, with
    // no conversion in between.
    bool transfersInPlace() const;
    // Whether a read may have the library allocate variable-length data
    // (mayHoldVariableLength of the memory type).
    bool mayHoldVariableLength() const;
    // The buffer to give the library for a read; Fill::none, which matters
    // only when the transfer is in place, when the library writes every
    // selected element.
    void* prepareBuffer(Fill fill = Fill::zeros);
    // The result of the read into that buffer; the caller owns it.
    krArray* toArray(void* buffer);
    // Checks the array and returns the buffer to give the library for a
    // write (the array's own memory where its layout allows).
    const void* fromArray(const krArray* array);

private:
    enum class Direction { read, write };
    // Calls copy(element index, count) along the memory selection, moved
    // by its offset as the library moves it.
    template <typename Copy>
    void walkSelection(Direction direction, Copy&& copy);
    // The element at the coordinates moved by the offset; raises for one
    // outside the extent.
    size_t elementIndex(const hsize_t* coordinates, const hssize_t* offset) const;
    [[noreturn]] static void raiseSelectionOutsideExtent();
    bool selectionWithinExtent() const;
    bool allSelected() const;
    // What arrays are made with: the memory dataspace's extents, one element
    // for a scalar.
    const Dimensions& shape() const;
    // A zero-filled buffer for every element of the memory dataspace.
    unsigned char* zeroedBuffer();

    hid_t memoryType_;
    hid_t memorySpace_;
    size_t unmovedDimensions_;
    // The memory dataspace's extents (the library's order) and selection.
    const DataspaceShape& space_;
    H5T_class_t typeClass_ = H5T_NO_CLASS;
    // The predefined types' objects are kept with their facts; any other
    // is made for the transfer.
    std::unique_ptr<H5bridgeDatatype> ownedDatatype_;
    H5bridgeDatatype* datatype_ = nullptr;
    // From the array library, which refuses a block larger than the machine
    // could back (a size a damaged file claims); its zeros come from fresh
    // pages, which cost nothing until the library writes them.
    struct FreeBlock {
        void operator()(unsigned char* p) const { krFree(p); }
    };
    std::unique_ptr<unsigned char, FreeBlock> buffer_;
    krArray* result_ = nullptr;
};

// A new memory datatype for reading data of a file datatype.
hid_t getClass(hid_t fileType);
// A new memory datatype for writing the array as data of a file datatype.
hid_t chooseMemType(hid_t fileType, const krArray* data);

// Whether a read of the type may have the library allocate variable-length
// data (sequences, strings), which is then given back.
bool mayHoldVariableLength(hid_t type);
// Whether elements of the type hold pointers: variable-length sequences or
// strings anywhere in it (nested deeper than the module looks is taken to).
bool holdsVariableLengthData(hid_t type);

// The allocation callbacks of variable-length reads.
void* vlenAlloc(size_t size, void* info) noexcept;
void vlenFree(void* pointer, void* info) noexcept;

}  // namespace h5bridge
