#pragma once
// The objects that move elements of one HDF5 memory datatype between a
// transfer buffer and an array of the environment, one class per HDF5
// datatype class. Compound, variable-length and array datatypes hold
// objects of the same family for their members or base type.
//
// Dimensions are given in the library's order (slowest first); every class
// makes its arrays with them reversed, so that the array's column-major
// element order is the buffer's element order. Buffer element i starts
// i * elementSize() bytes into the buffer; array element i is the array's
// element at linear index i. Every copy keeps the contract: buffer element
// first + k goes with array element block + first + k.
#include <hdf5.h>

#include <memory>
#include <string>
#include <vector>

#include "libkr.h"

namespace h5bridge {

using Dimensions = std::vector<size_t>;

// Whether a new array starts as zeros or is left unset, for a caller that
// fills every element before the array is seen.
enum class Fill { zeros, none };

class H5bridgeDatatype {
public:
    virtual ~H5bridgeDatatype();
    H5bridgeDatatype(const H5bridgeDatatype&) = delete;
    H5bridgeDatatype& operator=(const H5bridgeDatatype&) = delete;

    // Names the datatype in error messages.
    virtual std::string typeName() const = 0;
    // A new array for that many elements (dims has at least one entry).
    virtual krArray* createArray(const Dimensions& dims, Fill fill = Fill::zeros) const;
    virtual void bufferToArray(krArray* array, size_t block, size_t first, size_t count, const unsigned char* buffer);
    virtual void arrayToBuffer(const krArray* array, size_t block, size_t first, size_t count, unsigned char* buffer);
    // True when an element lies in an array's memory byte for byte as in the
    // buffer, so the library may read into or write from the array itself.
    virtual bool hasArrayLayout() const { return false; }
    // Whether an array given for writing has the right class.
    virtual bool matchesArrayClass(const krArray*) const { return true; }
    // Whether it holds as many elements as the dataspace asks for.
    virtual bool matchesElementCount(const krArray*, const Dimensions&) const { return true; }

    // How many elements of this datatype an array of the right class holds.
    virtual size_t elementsIn(const krArray* a) const { return krGetNumberOfElements(a); }

    size_t elementSize() const { return size_; }
    hid_t type() const { return type_; }

    // Works on the type as it is given (see createDatatype).
    explicit H5bridgeDatatype(hid_t type);
    // The same where the type's size is known already.
    H5bridgeDatatype(hid_t type, size_t size);

protected:
    // Every element as a column of elementSize() unsigned bytes.
    krArray* createByteArray(const Dimensions& dims, Fill fill) const;
    // Arrays whose elements are class-sized numbers (integers, floats):
    // element by element, each of the datatype's bytes into its slot.
    void copyIntoElements(krArray* array, size_t block, size_t first, size_t count, const unsigned char* buffer) const;
    void copyFromElements(const krArray* array, size_t block, size_t first, size_t count, unsigned char* buffer) const;

    hid_t type_;
    size_t size_;

private:
    friend std::unique_ptr<H5bridgeDatatype> createDatatypeOwning(hid_t type);
    bool ownsType_ = false;
};

// The object for the datatype's class. An unsupported class, at any depth,
// raises. The identifier stays the caller's, who keeps it open as long as
// the object lives (a copy would cost every read and write one).
std::unique_ptr<H5bridgeDatatype> createDatatype(hid_t type);
// The same where the caller knows the type's class (H5Tget_class) already.
std::unique_ptr<H5bridgeDatatype> createDatatype(hid_t type, H5T_class_t typeClass);
// What the library says of one of its predefined datatypes (see
// isPredefinedDatatype): nothing of it can change while the library runs,
// so it is asked once in each of the library's lifetimes and kept. Null for
// any other identifier, and for a predefined type the module makes no
// number or text object of without asking more (then the caller asks the
// library as for any type).
// With them is kept the object transfers of the type go through (those
// objects hold nothing but the facts), so that a read into a predefined type
// makes none.
struct PredefinedType {
    H5T_class_t typeClass;
    size_t size;
    H5T_sign_t sign;  // integers only
    std::unique_ptr<H5bridgeDatatype> datatype;
};
const PredefinedType* predefinedType(hid_t type);
// The same for an identifier handed over (an inner type the library gave
// out): closed with the object, or at once when none is made.
std::unique_ptr<H5bridgeDatatype> createDatatypeOwning(hid_t type);

// Compound, variable-length and array datatypes nest as deep as a file
// says. The library hands out each inner type as a copy of all it holds,
// so building anything level by level costs the depth squared, and it
// compares nested array types in time that doubles with each level (every
// read or write looks its conversion up that way). A datatype nested
// deeper than this raises "KORVEL:h5bridge:datatypeNestedTooDeeply"; the
// walk that tells stops at the bound.
inline constexpr int kMostNestingLevels = 16;
void checkNestingDepth(hid_t type);
// Whether a type of the class can nest others.
bool nestsTypes(H5T_class_t typeClass);
// Whether the type is, or nests through members, arrays and sequences, a
// compound or an enumeration (the class asked) of no members. libhdf5
// 1.10.8 cannot be given either where it goes: H5Tpack sorts a compound's
// members by a count that wraps below zero when there are none and reads
// far past them; a compound an enumeration of no members was inserted in
// frees what the member never had as it is closed (both a crash, in the C
// API too). Raises for a type nested too deeply (checkNestingDepth) before
// it walks.
bool holdsTypeOfNoMembers(hid_t type, H5T_class_t typeClass);

// libhdf5 1.10.8 converts between enumerations by their members' names,
// checking the source's against the destination's in step and stopping
// once the destination's run out: a source member after that is mapped
// from memory never set (any value, or a crash), through the C API too;
// other missing names it refuses. A transfer whose source type reaches an
// enumeration (through compound members the destination has by name,
// arrays and sequences) with a member the destination's enumeration lacks
// is refused with "KORVEL:h5bridge:<operation>:enumerationNamesUnmatched"
// before the library is given it. The destination must nest no deeper than
// the checked bound (checkNestingDepth); the walk goes no deeper than it.
void refuseUnmatchedEnumerationNames(hid_t source, hid_t destination, const char* operation);

// Dimensions reversed (at least two of them) as the array library wants
// them.
std::vector<size_t> arrayDimensions(const Dimensions& dims);
// The integer class for a size and sign, or the unknown class when none.
krClassID integerClassFor(size_t size, bool isSigned);

}  // namespace h5bridge
