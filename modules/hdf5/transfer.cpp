/*
 * Chooses the datatype that elements have in memory and carries them between the library and
 * arrays. getClass derives that type from the file type alone, chooseMemType from the file type
 * and the array to be written. An H5bridgeDataset is then built on a memory type and dataspace:
 * for a read, prepareBuffer comes first, the library fills what it returns, and toArray yields the
 * array; for a write, fromArray yields the bytes to hand over. Types with an array's own layout
 * use the array's memory directly, while others pass through a zeroed buffer that walkSelection
 * converts element by element.
 */
#include "transfer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "arguments.h"
#include "errors.h"
#include "h5bridge.h"
#include "owned_id.h"

namespace h5bridge {
namespace {

// Serves the messages only. Sizes round up to the next native width, so a signed 3-byte integer is
// reported as H5T_NATIVE_INT32. Classes other than integer and float, and sizes over 8 bytes, give
// "Unknown type".
const char* nativeTypeName(hid_t type) {
    const size_t s = H5Tget_size(type);
    switch (H5Tget_class(type)) {
        case H5T_INTEGER: {
            const bool isSigned = H5Tget_sign(type) == H5T_SGN_2;
            if (s < 2) return isSigned ? "H5T_NATIVE_INT8" : "H5T_NATIVE_UINT8";
            if (s <= 2) return isSigned ? "H5T_NATIVE_INT16" : "H5T_NATIVE_UINT16";
            if (s <= 4) return isSigned ? "H5T_NATIVE_INT32" : "H5T_NATIVE_UINT32";
            if (s <= 8) return isSigned ? "H5T_NATIVE_INT64" : "H5T_NATIVE_UINT64";
            return "Unknown type";
        }
        case H5T_FLOAT:
            if (s <= 4) return "H5T_NATIVE_FLOAT";
            if (s <= 8) return "H5T_NATIVE_DOUBLE";
            return "Unknown type";
        default: return "Unknown type";
    }
}

// Reached from the default cases of memoryTypeFor and memoryTypeForArray, so only classes that
// neither handles arrive here.
[[noreturn]] void raiseUnhandled(H5T_class_t cls) {
    const char* name = cls == H5T_TIME ? "H5T_TIME" : cls == H5T_NCLASSES ? "H5T_NCLASSES" : cls == H5T_NO_CLASS ? "H5T_NO_CLASS" : "UNKNOWN";
    krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:getClass:unhandledDatatype",
                     "Unhandled datatype (%s) encountered: it is not possible to read this data.", name);
}

// Both texts are always passed on; a format with fewer placeholders leaves the surplus unused. The
// compiler's warning is silenced because the format is a parameter here, not a literal.
[[noreturn]] void raiseBadBuffer(const char* format, const char* a = nullptr, const char* b = nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:badBufferType", format, a, b);
#pragma GCC diagnostic pop
}

// The enumeration size in memory: the power of two from 1 that holds the
// file's size.
size_t enumMemorySize(size_t fileSize) {
    size_t d = 1;
    // A size of 3 gives 1, 2, 4 and stops at 4. Five doublings at most bound the loop at 32, which
    // is enough to pass the limit of 8 tested below: a size of 9 ends at 16 and is refused.
    for (int i = 0; i < 5 && d < fileSize; ++i) d *= 2;
    if (d > 8) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:getClass:enum:noSuchClass",
                         "No KORVEL class corresponds to enumerations with over 64 bits.");
    }
    return d;
}

// A new enumeration of the memory size with the file type's sign and members.
hid_t memoryEnum(hid_t fileType) {
    // This also refuses enumerations over 8 bytes, so the 16-byte member buffers below have room
    // for a value in either width.
    const size_t size = enumMemorySize(H5Tget_size(fileType));
    const bool isSigned = H5Tget_sign(fileType) == H5T_SGN_2;
    const hid_t base = isSigned ? (size == 1 ? H5T_NATIVE_INT8 : size == 2 ? H5T_NATIVE_INT16 : size == 4 ? H5T_NATIVE_INT32 : H5T_NATIVE_INT64)
                                : (size == 1 ? H5T_NATIVE_UINT8 : size == 2 ? H5T_NATIVE_UINT16 : size == 4 ? H5T_NATIVE_UINT32 : H5T_NATIVE_UINT64);
    OwnedType memory(checked(H5Tenum_create(base)));
    const int members = checked(H5Tget_nmembers(fileType));
    for (int i = 0; i < members; ++i) {
        // The member's value converted to the memory type's width.
        unsigned char raw[16] = {0};
        checked(H5Tget_member_value(fileType, static_cast<unsigned>(i), raw));
        OwnedType fileBase(checked(H5Tget_super(fileType)));
        unsigned char value[16] = {0};
        std::memcpy(value, raw, sizeof raw);
        // H5Tconvert works in place, so value enters with the bytes of the file's base type and
        // leaves with those of the memory base type. A big-endian 2-byte member 00 01 becomes 01
        // 00 on a little-endian machine; inserted unconverted, it would stand for 256.
        checked(H5Tconvert(fileBase.get(), base, 1, value, nullptr, H5P_DEFAULT));
        char* name = H5Tget_member_name(fileType, static_cast<unsigned>(i));
        const herr_t status = H5Tenum_insert(memory.get(), textOrEmpty(name), value);
        // The library allocated the name, so it is freed before the status is checked; a failed
        // insert would otherwise leak it.
        H5free_memory(name);
        checked(status);
    }
    // Ownership passes to the caller, who has to close the type.
    return memory.release();
}

// A compound of the given member types under the file members' names,
// packed from offset 0.
hid_t packedCompound(hid_t fileType, std::vector<std::unique_ptr<OwnedType>>& memberTypes) {
    // H5Tcreate needs the full size up front, so the members are summed before any is inserted. An
    // int8 and a double give 9 bytes, at offsets 0 and 1, with no padding between them.
    size_t total = 0;
    for (const auto& m : memberTypes) total += H5Tget_size(m->get());
    OwnedType compound(checked(H5Tcreate(H5T_COMPOUND, total)));
    size_t offset = 0;
    for (size_t i = 0; i < memberTypes.size(); ++i) {
        // Names are looked up by position, so memberTypes must hold one type for each file member,
        // in the file's order.
        char* name = H5Tget_member_name(fileType, static_cast<unsigned>(i));
        const herr_t status = H5Tinsert(compound.get(), textOrEmpty(name), offset, memberTypes[i]->get());
        H5free_memory(name);
        checked(status);
        offset += H5Tget_size(memberTypes[i]->get());
    }
    return compound.release();
}

// Only the rank and dimensions come from the file type; the elements take the memory type given.
// The new array type does not depend on baseMemory staying open, so callers may close theirs
// afterwards.
hid_t arrayOf(hid_t fileType, hid_t baseMemory) {
    const int rank = checked(H5Tget_array_ndims(fileType));
    std::vector<hsize_t> dims(static_cast<size_t>(rank));
    checked(H5Tget_array_dims2(fileType, dims.data()));
    return checked(H5Tarray_create2(baseMemory, static_cast<unsigned>(rank), dims.data()));
}

bool isFloating(krClassID c) { return c == krDOUBLE_CLASS || c == krSINGLE_CLASS; }
// Floating classes count as signed, which matches how warnIfClamped treats a floating file type.
// Unsigned integers and non-numeric classes give false.
bool isSignedClass(krClassID c) {
    return isFloating(c) || c == krINT8_CLASS || c == krINT16_CLASS || c == krINT32_CLASS || c == krINT64_CLASS;
}

void warnIfClamped(const krArray* data, hid_t fileType) {
    const krClassID c = krGetClassID(data);
    const bool fileFloating = H5Tget_class(fileType) == H5T_FLOAT;
    // The sign is asked of integers only, as H5Tget_sign does not apply to floating types.
    const bool fileSigned = fileFloating || H5Tget_sign(fileType) == H5T_SGN_2;
    const size_t fileSize = H5Tget_size(fileType), arraySize = krGetElementSize(data);
    // Three cases warn: floating data into an integer type, a file type narrower than the array's
    // elements, and equal widths of the same kind with different signs. So double to int64, int32
    // to int16 and uint8 to int8 warn, while int64 to double does not. The values themselves are
    // not looked at.
    const bool clamps = (isFloating(c) && !fileFloating) || fileSize < arraySize ||
                        (fileSize == arraySize && fileFloating == isFloating(c) && fileSigned != isSignedClass(c));
    if (clamps) {
        kepWarnMsgIdAndTxt("KORVEL:H5bridgeDataset:datatypeOutOfRange",
                           "Conversion from '%s' to datatype '%s' may clamp some values.", krGetClassName(data),
                           nativeTypeName(fileType));
    }
}

// The identifiers returned are the library's own predefined types, so callers copy them before
// handing one out as theirs to close. Classes without a numeric counterpart, such as char, cell
// and struct, give -1.
hid_t nativeFor(krClassID c) {
    switch (c) {
        case krDOUBLE_CLASS: return H5T_NATIVE_DOUBLE;
        case krSINGLE_CLASS: return H5T_NATIVE_FLOAT;
        case krINT8_CLASS: return H5T_NATIVE_INT8;
        case krUINT8_CLASS: return H5T_NATIVE_UINT8;
        case krINT16_CLASS: return H5T_NATIVE_INT16;
        case krUINT16_CLASS: return H5T_NATIVE_UINT16;
        case krINT32_CLASS: return H5T_NATIVE_INT32;
        case krUINT32_CLASS: return H5T_NATIVE_UINT32;
        case krINT64_CLASS: return H5T_NATIVE_INT64;
        case krUINT64_CLASS: return H5T_NATIVE_UINT64;
        default: return -1;
    }
}

}  // namespace

// ---------------------------------------------------------- choosing types

namespace {

// Returns a new identifier that the caller owns. Compounds, variable-length types and arrays call
// this again for their parts, with no depth limit of its own: getClass checks the nesting
// beforehand.
hid_t memoryTypeFor(hid_t fileType) {
    const H5T_class_t cls = H5Tget_class(fileType);
    const size_t s = H5Tget_size(fileType);
    switch (cls) {
        case H5T_INTEGER: {
            if (H5Tget_sign(fileType) != H5T_SGN_NONE) {
                if (s > 8) {
                    krErrMsgIdAndTxt("KORVEL:h5bridge:getClass:integerButNoSuchKorvelClass",
                                     "No KORVEL class corresponds to integers with over 64 bits.");
                }
                // The width is rounded up to the next native one, so a 3-byte signed integer is
                // read as a 4-byte int and no value is lost.
                return H5Tcopy(s <= 1 ? H5T_NATIVE_SCHAR : s <= 2 ? H5T_NATIVE_SHORT : s <= 4 ? H5T_NATIVE_INT : H5T_NATIVE_INT64);
            }
            if (s > 8) {
                krErrMsgIdAndTxt("KORVEL:h5bridge:getClass:signIsNoneButNoSuchKorvelClass",
                                 "No KORVEL class corresponds to H5T_SGN_NONE integers with over 64 bits.");
            }
            return H5Tcopy(s <= 1 ? H5T_NATIVE_UCHAR : s <= 2 ? H5T_NATIVE_USHORT : s <= 4 ? H5T_NATIVE_UINT : H5T_NATIVE_UINT64);
        }
        case H5T_FLOAT:
            if (s > 8) {
                krErrMsgIdAndTxt("KORVEL:h5bridge:getClass:noSuchFloatClass",
                                 "No KORVEL class corresponds to real numbers with over 64 bits.");
            }
            // Half precision (2 bytes) is widened to float. Anything over 4 and up to 8 bytes
            // becomes double.
            return H5Tcopy(s <= 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE);
        case H5T_STRING:
        case H5T_BITFIELD:
        case H5T_OPAQUE:
        // These keep the file's own type, including a string's length, padding and character set,
        // so the library has nothing to convert.
        case H5T_REFERENCE: return H5Tcopy(fileType);
        case H5T_COMPOUND: {
            std::vector<std::unique_ptr<OwnedType>> members;
            const int n = checked(H5Tget_nmembers(fileType));
            for (int i = 0; i < n; ++i) {
                // The file's member type is needed only for this round; the memory type made from
                // it is kept until packedCompound has inserted it.
                OwnedType member(checked(H5Tget_member_type(fileType, static_cast<unsigned>(i))));
                members.push_back(std::make_unique<OwnedType>(memoryTypeFor(member.get())));
            }
            return packedCompound(fileType, members);
        }
        case H5T_ENUM: return memoryEnum(fileType);
        case H5T_VLEN: {
            OwnedType base(checked(H5Tget_super(fileType)));
            // Only the element type is translated. The library makes its own copy of it, so both
            // temporaries may close once the new type exists.
            OwnedType memory(memoryTypeFor(base.get()));
            return checked(H5Tvlen_create(memory.get()));
        }
        case H5T_ARRAY: {
            OwnedType base(checked(H5Tget_super(fileType)));
            OwnedType memory(memoryTypeFor(base.get()));
            return arrayOf(fileType, memory.get());
        }
        default: raiseUnhandled(cls);
    }
}

// Counterpart of memoryTypeFor for writes: the array's class decides the type of numbers, and the
// library converts to the file type during the write. The result is likewise a new identifier
// owned by the caller, and the nesting must have been checked by chooseMemType.
hid_t memoryTypeForArray(hid_t fileType, const krArray* data) {
    const H5T_class_t cls = H5Tget_class(fileType);
    const krClassID c = krGetClassID(data);
    switch (cls) {
        case H5T_INTEGER:
        case H5T_FLOAT: {
            const hid_t native = nativeFor(c);
            // The class is refused before warnIfClamped runs, so the warning compares numeric
            // classes only.
            if (native < 0) {
                raiseBadBuffer("Conversion from '%s' to datatype '%s' not supported.", krGetClassName(data),
                               nativeTypeName(fileType));
            }
            warnIfClamped(data, fileType);
            return H5Tcopy(native);
        }
        case H5T_STRING:
            if (!krIsChar(data) && !krIsCell(data)) {
                raiseBadBuffer("Conversion from '%s' to 'H5T_STRING' not supported.", krGetClassName(data));
            }
            return H5Tcopy(fileType);
        case H5T_BITFIELD:
        case H5T_OPAQUE:
        case H5T_REFERENCE: return H5Tcopy(fileType);
        case H5T_COMPOUND: {
            // Emptiness is tested together with the class, so an empty struct gets this message
            // and not the one about scalars below.
            if ((c != krSTRUCT_CLASS && c != krOBJECT_CLASS) || krIsEmpty(data)) {
                raiseBadBuffer("Conversion from '%s' to 'H5T_COMPOUND' not supported. Only non-empty struct input is supported.",
                               krGetClassName(data));
            }
            if (krGetNumberOfElements(data) != 1) {
                raiseBadBuffer("Only scalar struct input is supported for 'H5T_COMPOUND' type.");
            }
            const int n = checked(H5Tget_nmembers(fileType));
            // Fields and members are paired by position, field 0 with member 0 and so on, so the
            // counts must agree. Field names are not compared; the new compound takes the file's
            // names.
            if (krGetNumberOfFields(data) != n) {
                krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:badBufferType",
                                 "Input structure fields (%d) not the same as 'H5T_COMPOUND' members (%d).",
                                 krGetNumberOfFields(data), n);
            }
            std::vector<std::unique_ptr<OwnedType>> members;
            for (int i = 0; i < n; ++i) {
                const krArray* field = krGetFieldByNumber_730(data, 0, i);
                // A struct field that was never assigned has no array behind it, and the recursive
                // call below needs one to ask for its class.
                if (!field) raiseBadBuffer("Unable to read the input array.");
                OwnedType member(checked(H5Tget_member_type(fileType, static_cast<unsigned>(i))));
                members.push_back(std::make_unique<OwnedType>(memoryTypeForArray(member.get(), field)));
            }
            return packedCompound(fileType, members);
        }
        case H5T_ENUM: {
            if (!krIsNumeric(data) || isFloating(c)) {
                raiseBadBuffer("Conversion from '%s' to 'H5T_ENUM' not supported.", krGetClassName(data));
            }
            const bool fileSigned = H5Tget_sign(fileType) == H5T_SGN_2;
            // Unlike plain integers, enumerations must match exactly in width and sign: a signed
            // 4-byte enumeration takes int32 but neither int16 nor uint32. A 3-byte one matches no
            // integer class and is refused.
            if (krGetElementSize(data) != H5Tget_size(fileType) || isSignedClass(c) != fileSigned) {
                raiseBadBuffer("Input array type '%s' not the same as H5T_ENUM dataset type '%s'.", krGetClassName(data),
                               nativeTypeName(fileType));
            }
            return memoryEnum(fileType);
        }
        case H5T_VLEN: {
            if (!krIsCell(data) || krIsEmpty(data)) {
                raiseBadBuffer("Conversion from '%s' to 'H5T_VLEN' not supported. Only non-empty cell input is supported. ",
                               krGetClassName(data));
            }
            OwnedType base(checked(H5Tget_super(fileType)));
            // The first cell settles the element type, and every later cell must lead to an equal
            // one, since a variable-length type has a single base type.
            const krArray* first = krGetCell_730(data, 0);
            if (!first) raiseBadBuffer("Unable to read the input array.");
            OwnedType memory(memoryTypeForArray(base.get(), first));
            for (size_t i = 1; i < krGetNumberOfElements(data); ++i) {
                const krArray* cell = krGetCell_730(data, i);
                if (!cell) raiseBadBuffer("Unable to read the input array.");
                OwnedType other(memoryTypeForArray(base.get(), cell));
                // H5Tequal gives 0 for different types and a negative number on failure; both are
                // refused. With an integer base, a cell of int32 followed by one of int16 ends
                // here, even though each alone could be written.
                if (H5Tequal(other.get(), memory.get()) <= 0) {
                    raiseBadBuffer("Elements in the input cell array buffer not of the same type.");
                }
            }
            return checked(H5Tvlen_create(memory.get()));
        }
        case H5T_ARRAY: {
            OwnedType base(checked(H5Tget_super(fileType)));
            // The array's elements lie in the same krArray and not in nested cells, so the whole
            // of data is judged against the base type.
            OwnedType memory(memoryTypeForArray(base.get(), data));
            return arrayOf(fileType, memory.get());
        }
        default: raiseUnhandled(cls);
    }
}

}  // namespace

hid_t getClass(hid_t fileType) {
    // Has to come first: memoryTypeFor recurses once for each level of nesting, and the depth is
    // set by the file's type.
    checkNestingDepth(fileType);
    return memoryTypeFor(fileType);
}

hid_t chooseMemType(hid_t fileType, const krArray* data) {
    // As in getClass, the check guards the recursion that follows it.
    checkNestingDepth(fileType);
    return memoryTypeForArray(fileType, data);
}

namespace {

// The class is passed in because H5bridgeDataset already has it stored, which spares a library
// call.
bool holdsVariableLength(hid_t type, H5T_class_t typeClass) {
    // A number holds none, which its class tells.
    if (typeClass == H5T_INTEGER || typeClass == H5T_FLOAT) return false;
    // The library reports variable-length strings as H5T_STRING and not as H5T_VLEN, so both are
    // asked for. Fixed-length strings answer yes too, which makes this a "may hold" and not a
    // certainty.
    return H5Tdetect_class(type, H5T_VLEN) > 0 || H5Tdetect_class(type, H5T_STRING) > 0;
}

// Types nested deeper than this are taken to hold a variable-length string
// rather than walked further.
constexpr int kDeepestLookedAt = 32;

bool holdsVariableString(hid_t type, int depth) {
    // Yes is the cautious answer: a caller then treats the type as holding variable-length data
    // instead of overlooking some.
    if (depth > kDeepestLookedAt) return true;
    switch (H5Tget_class(type)) {
    case H5T_STRING:
        return H5Tis_variable_str(type) > 0;
    case H5T_ARRAY: {
        const OwnedType base(H5Tget_super(type));
        // A base type that cannot be opened counts as holding none, and the identifier is tested
        // before anything is asked of it.
        return base.get() >= 0 && holdsVariableString(base.get(), depth + 1);
    }
    case H5T_COMPOUND: {
        const int members = H5Tget_nmembers(type);
        for (int i = 0; i < members; ++i) {
            const OwnedType member(H5Tget_member_type(type, unsigned(i)));
            // One member that holds such a string settles the answer, so the rest are not opened.
            if (member.get() >= 0 && holdsVariableString(member.get(), depth + 1)) return true;
        }
        return false;
    }
    default:
        // A variable-length type also ends here, but holdsVariableLengthData has already answered
        // for those before it starts this walk.
        return false;
    }
}

}  // namespace

bool mayHoldVariableLength(hid_t type) { return holdsVariableLength(type, H5Tget_class(type)); }

// Stricter than mayHoldVariableLength: a compound of an int and a fixed 10-byte string gives true
// there and false here. The cheap detection runs first, so the member walk happens only for types
// that contain some string.
bool holdsVariableLengthData(hid_t type) {
    if (H5Tdetect_class(type, H5T_VLEN) > 0) return true;
    return H5Tdetect_class(type, H5T_STRING) > 0 && holdsVariableString(type, 0);
}

// The signatures are those the library expects of a variable-length memory manager; the unnamed
// parameter is its user data, unused here. The two belong together, as memory from krMallocEx must
// go back through krFreeEx.
void* vlenAlloc(size_t size, void*) noexcept { return krMallocEx(size); }
void vlenFree(void* pointer, void*) noexcept { krFreeEx(pointer); }

// ---------------------------------------------------------- the transfer

H5bridgeDataset::H5bridgeDataset(hid_t memoryType, hid_t memorySpace, const DataspaceShape& memoryShape,
                                 size_t unmovedDimensions)
    : memoryType_(memoryType), memorySpace_(memorySpace), unmovedDimensions_(unmovedDimensions), space_(memoryShape) {
    // Each question below is asked once: the library answers every one of
    // them at a cost (it sets up a context for each call).
    if (const PredefinedType* known = predefinedType(memoryType)) {
        // A predefined type needs no further library calls. datatype_ then borrows the object held
        // by the table entry, and ownedDatatype_ stays empty.
        typeClass_ = known->typeClass;
        datatype_ = known->datatype.get();
    } else {
        // Only a datatype has a class; anything else must let the library
        // copy a datatype from it (it copies a dataset's type from the
        // dataset).
        typeClass_ = H5Tget_class(memoryType);
        if (typeClass_ == H5T_NO_CLASS) {
            const hid_t copy = H5Tcopy(memoryType);
            if (copy < 0) {
                krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:invalidMemoryTypeIdentifier",
                                 "Invalid memory type identifier.");
            }
            // The copy only tests whether the identifier leads to a datatype; memoryType itself is
            // what is used from here on.
            H5Tclose(copy);
        }
        // Only classes that nest others are worth the walk, and it has to precede createDatatype,
        // which is given the whole type.
        if (nestsTypes(typeClass_)) checkNestingDepth(memoryType);
        ownedDatatype_ = createDatatype(memoryType, typeClass_);
        // The members below work through datatype_ alone, whether it is borrowed or owned.
        datatype_ = ownedDatatype_.get();
    }
}

H5bridgeDataset::~H5bridgeDataset() {
    // Still set only when prepareBuffer made an array that toArray never handed over, as after a
    // failed read.
    if (result_) krDestroyArray(result_);
}

// An extent without dimensions is presented as one element, so a scalar dataspace gets a
// one-element array. The static lets the function return a reference in both cases.
const Dimensions& H5bridgeDataset::shape() const {
    static const Dimensions kOneElement{1};
    return space_.dims.empty() ? kOneElement : space_.dims;
}

bool H5bridgeDataset::allSelected() const { return space_.selection == H5S_SEL_ALL; }

namespace {

// The selection's list as corners: a point is a block of one element.
struct SelectionBlocks {
    // With rank 2, a block from (1,2) to (3,4) is stored as 1, 2, 3, 4. Block b therefore starts
    // at index 4b and its end corner at 4b + 2. End corners are inclusive.
    size_t rank;
    std::vector<hsize_t> corners;  // start and end corner of each block
    // Rank 0 is answered separately, as the division would otherwise be by zero.
    size_t count() const { return rank == 0 ? 0 : corners.size() / (2 * rank); }
    const hsize_t* start(size_t b) const { return &corners[2 * rank * b]; }
    const hsize_t* end(size_t b) const { return &corners[2 * rank * b + rank]; }
};

[[noreturn]] void raiseSelectionListFailed(bool reading) {
    raiseHdf5ErrorAs(reading ? "KORVEL:H5bridgeDataset:read:getSelectPointListFailed"
                             : "KORVEL:H5bridgeDataset:write:getSelectPointListFailed");
}

// Brings points and hyperslabs into one form, so that walkSelection needs a single loop for both.
// The reading flag only picks the error identifier.
SelectionBlocks listedBlocks(hid_t space, H5S_sel_type type, size_t rank, bool reading) {
    SelectionBlocks blocks{rank, {}};
    if (rank == 0) return blocks;
    if (type == H5S_SEL_POINTS) {
        const hssize_t points = H5Sget_select_elem_npoints(space);
        if (points < 0) raiseSelectionListFailed(reading);
        // The library lists a point as rank consecutive coordinates, so 3 points of rank 2 need 6
        // values.
        std::vector<hsize_t> list(rank * static_cast<size_t>(points));
        if (points > 0 && H5Sget_select_elem_pointlist(space, 0, static_cast<hsize_t>(points), list.data()) < 0) {
            raiseSelectionListFailed(reading);
        }
        blocks.corners.reserve(2 * list.size());
        for (size_t p = 0; p < static_cast<size_t>(points); ++p) {
            // Each point is written as both start and end corner: (4,7) becomes 4, 7, 4, 7, a
            // block whose walk visits one element.
            for (int twice = 0; twice < 2; ++twice) {
                blocks.corners.insert(blocks.corners.end(), list.begin() + long(p * rank), list.begin() + long((p + 1) * rank));
            }
        }
    } else {
        const hssize_t count = H5Sget_select_hyper_nblocks(space);
        if (count < 0) raiseSelectionListFailed(reading);
        blocks.corners.resize(2 * rank * static_cast<size_t>(count));
        // The library's block list already has the start corner followed by the inclusive end
        // corner, so it goes into corners unchanged. The call is left out when there are no blocks
        // to list.
        if (count > 0 && H5Sget_select_hyper_blocklist(space, 0, static_cast<hsize_t>(count), blocks.corners.data()) < 0) {
            raiseSelectionListFailed(reading);
        }
    }
    return blocks;
}

// The selection's offset (H5Soffset_simple), which the point and block
// lists leave out and the library applies: its bounds take it in.
std::vector<hssize_t> selectionOffset(hid_t space, const SelectionBlocks& blocks, bool reading) {
    const size_t rank = blocks.rank;
    std::vector<hssize_t> offset(rank, 0);
    // Without blocks there is no lowest corner to start from, and the library has no bounds to
    // report for an empty selection.
    if (blocks.count() == 0) return offset;
    std::vector<hsize_t> lowest(blocks.start(0), blocks.start(0) + rank), boundsStart(rank), boundsEnd(rank);
    for (size_t b = 1; b < blocks.count(); ++b) {
        for (size_t i = 0; i < rank; ++i) lowest[i] = std::min(lowest[i], blocks.start(b)[i]);
    }
    if (H5Sget_select_bounds(space, boundsStart.data(), boundsEnd.data()) < 0) raiseSelectionListFailed(reading);
    for (size_t i = 0; i < rank; ++i) {
        // The bounds include the offset and the listed corners do not, so their difference is the
        // offset. A lowest corner of 2 with bounds starting at 5 gives 3; a lowest of 5 with
        // bounds at 3 gives -2, which is why the subtraction is signed.
        offset[i] = static_cast<hssize_t>(boundsStart[i]) - static_cast<hssize_t>(lowest[i]);
    }
    return offset;
}

}  // namespace

// Every element index comes from a coordinate the library's lists give,
// moved by the selection's offset where the library moves it, and each is checked against the extent
// before it is used: nothing the walk hands on lies outside the buffer or
// the array, whatever state the dataspace is in.
template <typename Copy>
void H5bridgeDataset::walkSelection(Direction direction, Copy&& copy) {
    const bool reading = direction == Direction::read;
    const H5S_sel_type type = space_.selection;
    const size_t rank = space_.dims.size();
    if (type == H5S_SEL_ALL) {
        size_t elements = 1;
        // shape() counts a scalar as one element, so the whole extent goes to copy in a single
        // call, with neither lists nor index checks.
        for (size_t d : shape()) elements *= d;
        copy(0, elements);
        return;
    }
    if (type == H5S_SEL_NONE) return;
    if (type != H5S_SEL_POINTS && type != H5S_SEL_HYPERSLABS) {
        if (reading) {
            krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:read:unrecognizedType",
                             "Unrecognized return type from H5Sget_select_type during dataset read.");
        }
        krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:write:unrecognizedSelectType",
                         "Unrecognized return type from H5Sget_select_type during dataset write.");
    }
    const SelectionBlocks blocks = listedBlocks(memorySpace_, type, rank, reading);
    std::vector<hssize_t> offset = selectionOffset(memorySpace_, blocks, reading);
    // The leading unmovedDimensions_ coordinates are used as listed, without the offset. The
    // minimum keeps the fill inside the vector when the rank is smaller.
    std::fill_n(offset.begin(), std::min(unmovedDimensions_, rank), 0);
    std::vector<hsize_t> current(rank);
    for (size_t b = 0; b < blocks.count(); ++b) {
        const hsize_t* start = blocks.start(b);
        const hsize_t* end = blocks.end(b);
        std::copy(start, start + rank, current.begin());
        for (;;) {
            copy(elementIndex(current.data(), offset.data()), 1);
            // The last dimension varies fastest (the library's order, and
            // the buffer's); done when every coordinate reached the end
            // corner.
            size_t i = rank;
            while (i > 0 && current[i - 1] >= end[i - 1]) --i;
            if (i == 0) break;
            ++current[i - 1];
            for (size_t j = i; j < rank; ++j) current[j] = start[j];
        }
    }
}

// Folds the coordinates into a row-major index. With extent 3 by 4, coordinates (1,1) and offset
// (0,1), the position is (1,2) and the index 1 * 4 + 2 = 6. An extent without dimensions gives 0.
size_t H5bridgeDataset::elementIndex(const hsize_t* coordinates, const hssize_t* offset) const {
    size_t index = 0;
    for (size_t i = 0; i < space_.dims.size(); ++i) {
        const hsize_t c = coordinates[i] + static_cast<hsize_t>(offset[i]);
        // (A coordinate moved below zero wraps to beyond every extent.)
        if (c >= space_.dims[i]) raiseSelectionOutsideExtent();
        // Each coordinate is checked before it is folded in; one too large would otherwise carry
        // into the next row and still give a plausible index.
        index = index * space_.dims[i] + static_cast<size_t>(c);
    }
    return index;
}

void H5bridgeDataset::raiseSelectionOutsideExtent() {
    krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:selectionOutsideExtent",
                     "The memory dataspace's selection and offset are not within its extent.");
}

// Both flags come with the DataspaceShape given to the constructor, so this costs no library call.
bool H5bridgeDataset::selectionWithinExtent() const {
    return !space_.selectsWithoutExtent && !space_.selectsOutsideExtent;
}

bool H5bridgeDataset::mayHoldVariableLength() const { return holdsVariableLength(memoryType_, typeClass_); }

// The library scatters into (and gathers from) the array itself whatever
// the selection, applying its offset and checking it against the extent
// as for any caller's buffer.
bool H5bridgeDataset::transfersInPlace() const { return datatype_->hasArrayLayout(); }

// First step of a read. The pointer returned stays owned by this object, as the array's data or as
// buffer_, and is what toArray later expects.
void* H5bridgeDataset::prepareBuffer(Fill fill) {
    if (!selectionWithinExtent()) raiseSelectionOutsideExtent();
    if (transfersInPlace()) {
        // A failed read destroys the array unseen. Elements outside a part
        // selected stay zeros, as does the one element of a null
        // dataspace, which the library never writes.
        result_ = datatype_->createArray(shape(), allSelected() && !space_.nullExtent ? fill : Fill::zeros);
        return krGetData(result_);
    }
    // The size covers the whole extent and not just the selection, because the library places
    // elements at their positions in the extent.
    return zeroedBuffer();
}

unsigned char* H5bridgeDataset::zeroedBuffer() {
    size_t elements = 1;
    for (size_t d : space_.dims) {
        // A product that wrapped around would give an allocation far smaller than the extent it
        // stands for, so overflow counts as being out of memory.
        if (__builtin_mul_overflow(elements, d, &elements)) raiseOutOfMemory();
    }
    // Zeros matter because elements outside the selection are never written. Any buffer from an
    // earlier call is replaced, which ends the life of pointers to it.
    buffer_.reset(static_cast<unsigned char*>(krCallocEx(elements, datatype_->elementSize())));
    if (!buffer_) raiseOutOfMemory();
    return buffer_.get();
}

krArray* H5bridgeDataset::toArray(void* buffer) {
    // The array was filled in place, so it is handed over as it is and buffer goes unused.
    // Clearing result_ passes ownership to the caller and keeps the destructor from destroying it.
    if (result_) return std::exchange(result_, nullptr);
    krArray* result = datatype_->createArray(shape());
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // Only selected elements are converted, and index names the same position in the array and in
    // the buffer; the others stay as createArray made them.
    walkSelection(Direction::read, [&](size_t index, size_t count) {
        datatype_->bufferToArray(result, 0, index, count, bytes);
    });
    return result;
}

// First step of a write. Class and element count are settled before any data is touched, because
// both the direct pointer and the conversion rely on them.
const void* H5bridgeDataset::fromArray(const krArray* array) {
    if (!datatype_->matchesArrayClass(array)) {
        krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:write:incorrectInputDatatype",
                         "Incorrect memory datatype (%s) given in conjunction with the array datatype (%s).",
                         datatype_->typeName().c_str(), krGetClassName(array));
    }
    if (!datatype_->matchesElementCount(array, shape())) {
        size_t elements = 1;
        // Computed for the message only; a scalar dataspace has no dimensions and comes out as 1.
        for (size_t d : space_.dims) elements *= d;
        krErrMsgIdAndTxt("KORVEL:H5bridgeDataset:write:memorySpaceMismatch",
                         "The number of elements in the memory space (%u) does not correspond to the number of elements "
                         "provided in the KORVEL array (%u).",
                         static_cast<unsigned>(elements), static_cast<unsigned>(krGetNumberOfElements(array)));
    }
    // The library reads the array's own memory, so the array must stay alive and unchanged until
    // the write is done.
    if (transfersInPlace()) return krGetData(array);
    unsigned char* buffer = zeroedBuffer();
    // (The operations refuse a selection outside its extent before this.)
    if (!selectionWithinExtent()) raiseSelectionOutsideExtent();
    // Selected elements are converted into their places in the extent; the gaps stay zero and are
    // not part of what the library gathers.
    walkSelection(Direction::write, [&](size_t index, size_t count) {
        datatype_->arrayToBuffer(array, 0, index, count, buffer);
    });
    // The buffer still belongs to this object, so the write has to finish before the object goes
    // away or zeroedBuffer runs again.
    return buffer;
}

}  // namespace h5bridge
