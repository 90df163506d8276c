/*
 * Converts between KORVEL arrays and the packed element buffers libhdf5 reads and writes, with one
 * converter class for each HDF5 datatype class it handles. createDatatype picks the converter;
 * those for compound, variable-length and array types build further converters for their inner
 * types, so a nested type becomes a tree through which each call recurses. For a read, createArray
 * shapes the array and bufferToArray fills it; for a write, the matches methods and elementsIn
 * judge the array given and arrayToBuffer packs it. Converters of variable-length data own the
 * memory their buffers point into, so they must outlive the library's use of the buffer.
 * Predefined number types are cached for one library lifetime, and separate walks over a type
 * check its nesting depth, its enumerations' names and types without members.
 */
#include "datatype_classes.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "arguments.h"
#include "constants.h"
#include "error_id.h"
#include "h5bridge.h"
#include "identifier_memo.h"
#include "libkr_host.h"
#include "owned_id.h"

namespace h5bridge {

// HDF5 names the slowest-varying dimension first and the array the fastest, so reversing the
// dimensions lets elements be copied in order without transposing. Starting from at least two ones
// pads short shapes: {} gives 1x1, {5} gives 5x1, {2,3,4} gives 4x3x2.
std::vector<size_t> arrayDimensions(const Dimensions& dims) {
    std::vector<size_t> out(std::max<size_t>(dims.size(), 2), 1);
    std::reverse_copy(dims.begin(), dims.end(), out.begin());
    return out;
}

// Takes the smallest class that holds the size, so a 3-byte integer gets a 32-bit class. Above 8
// bytes the result is krUNKNOWN_CLASS, which callers must test before they make an array.
krClassID integerClassFor(size_t size, bool isSigned) {
    if (size <= 1) return isSigned ? krINT8_CLASS : krUINT8_CLASS;
    if (size <= 2) return isSigned ? krINT16_CLASS : krUINT16_CLASS;
    if (size <= 4) return isSigned ? krINT32_CLASS : krUINT32_CLASS;
    if (size <= 8) return isSigned ? krINT64_CLASS : krUINT64_CLASS;
    return krUNKNOWN_CLASS;
}

namespace {

// The most characters a variable-length string write keeps of a text.
constexpr size_t kMostVariableCharacters = 511;

// No dimensions give 1, the one element of a scalar; a dimension of zero gives 0.
size_t product(const Dimensions& dims) {
    size_t n = 1;
    for (size_t d : dims) n *= d;
    return n;
}

// The given dimensions with the element size as one more, innermost,
// dimension (replacing a last dimension of 1).
Dimensions withInnerDimension(Dimensions dims, size_t inner) {
    // With an inner size of 4, {5} becomes {5,4} and {5,1} becomes {5,4} too, sparing a dimension
    // of one; the number of elements is the same either way. A scalar's {} becomes {4}.
    if (!dims.empty() && dims.back() == 1) {
        dims.back() = inner;
    } else {
        dims.push_back(inner);
    }
    return dims;
}

// Fill::none leaves the elements unset, so it suits only a caller that goes on to write every one
// of them.
krArray* numericArray(const Dimensions& dims, krClassID cls, Fill fill) {
    const auto create = [&](size_t rank, const size_t* shape) {
        return fill == Fill::none ? krCreateUninitNumericArray(rank, shape, cls, krREAL)
                                  : krCreateNumericArray_730(rank, shape, cls, krREAL);
    };
    // The usual few dimensions reversed on the stack: a read of one element
    // makes no memory of its own beside the array.
    constexpr size_t kFew = 8;
    if (dims.size() <= kFew) {
        // The two leading ones do the padding arrayDimensions does for longer shapes: no
        // dimensions leave 1x1, and one dimension overwrites only the first, giving nx1.
        size_t shape[kFew] = {1, 1};
        std::reverse_copy(dims.begin(), dims.end(), shape);
        return create(std::max<size_t>(dims.size(), 2), shape);
    }
    const std::vector<size_t> shape = arrayDimensions(dims);
    return create(shape.size(), shape.data());
}

// The name of a compound's or an enumeration's member, empty where the
// library gives none.
std::string memberName(hid_t type, int index) {
    // The library allocates the name, so the text is copied first and the name then goes back
    // through H5free_memory, since the library may use another heap than the module.
    char* name = H5Tget_member_name(type, static_cast<unsigned>(index));
    std::string text = textOrEmpty(name);
    H5free_memory(name);
    return text;
}

// Relies on the integer classes standing together in krClassID, with krINT8_CLASS first and
// krUINT64_CLASS last.
bool isIntegerClass(krClassID c) { return c >= krINT8_CLASS && c <= krUINT64_CLASS; }

// A failed query counts as unsigned here; HDF5Integer::createArray asks for itself so that it can
// tell a failure apart.
bool signOf(hid_t type) { return H5Tget_sign(type) == H5T_SGN_2; }

class HDF5Integer : public H5bridgeDatatype {
public:
    using H5bridgeDatatype::H5bridgeDatatype;
    HDF5Integer(hid_t type, size_t size, H5T_sign_t sign) : H5bridgeDatatype(type, size), sign_(sign) {}
    // Gives the name of the first native type that equals this one, so the table's order decides
    // between entries that compare equal. An integer of another byte order or size falls through
    // to the general name.
    std::string typeName() const override {
        struct Native {
            hid_t (*type)();
            const char* name;
        };
        // The table holds functions, not identifiers, because the H5T_NATIVE names are macros that
        // read library variables set when the library starts. A static table of identifiers would
        // keep those of the first start.
        static const Native kNatives[] = {
            {[] { return H5T_NATIVE_INT8; }, "H5T_NATIVE_INT8"},     {[] { return H5T_NATIVE_UINT8; }, "H5T_NATIVE_UINT8"},
            {[] { return H5T_NATIVE_INT16; }, "H5T_NATIVE_INT16"},   {[] { return H5T_NATIVE_UINT16; }, "H5T_NATIVE_UINT16"},
            {[] { return H5T_NATIVE_INT32; }, "H5T_NATIVE_INT32"},   {[] { return H5T_NATIVE_UINT32; }, "H5T_NATIVE_UINT32"},
            {[] { return H5T_NATIVE_INT64; }, "H5T_NATIVE_INT64"},   {[] { return H5T_NATIVE_UINT64; }, "H5T_NATIVE_UINT64"},
            {[] { return H5T_NATIVE_SCHAR; }, "H5T_NATIVE_CHAR"},
        };
        for (const Native& n : kNatives) {
            // H5Tequal gives a negative value on failure, so only a positive one counts as equal.
            if (H5Tequal(type_, n.type()) > 0) return n.name;
        }
        return "H5T_INTEGER";
    }
    krArray* createArray(const Dimensions& dims, Fill fill) const override {
        const H5T_sign_t sign = sign_ != H5T_SGN_ERROR ? sign_ : H5Tget_sign(type_);
        // H5T_SGN_ERROR is negative. It is refused here, since going on would quietly pick an
        // unsigned class.
        if (sign < 0) krErrMsgIdAndTxt("KORVEL:HDF5Integer:getSign", "Could not determine the sign of the datatype.");
        const krClassID cls = integerClassFor(size_, sign == H5T_SGN_2);
        if (cls == krUNKNOWN_CLASS) {
            krErrMsgIdAndTxt("KORVEL:HDF5Integer:getClass", "No KORVEL class corresponds to integers with over 64 bits.");
        }
        return numericArray(dims, cls, fill);
    }
    void bufferToArray(krArray* a, size_t block, size_t first, size_t count, const unsigned char* buffer) override {
        copyIntoElements(a, block, first, count, buffer);
    }
    void arrayToBuffer(const krArray* a, size_t block, size_t first, size_t count, unsigned char* buffer) override {
        copyFromElements(a, block, first, count, buffer);
    }
    // True for the sizes that fill an array element exactly, so that buffer and array hold the
    // same bytes in the same places. A 3-byte integer sits in a 4-byte element and has to go
    // through the copy methods.
    bool hasArrayLayout() const override { return size_ == 1 || size_ == 2 || size_ == 4 || size_ == 8; }
    // The width must be exact but the sign is not compared: an int32 array is taken for an
    // unsigned 4-byte type, its bytes unchanged.
    bool matchesArrayClass(const krArray* a) const override {
        return krGetElementSize(a) == size_ && (krIsLogical(a) || isIntegerClass(krGetClassID(a)));
    }
    // Only the number of elements counts, not the shape: a 2x3 array passes for dimensions {6}.
    bool matchesElementCount(const krArray* a, const Dimensions& dims) const override {
        return krGetNumberOfElements(a) == product(dims);
    }

private:
    // Known when the type is a predefined one; else asked as an array is
    // made.
    H5T_sign_t sign_ = H5T_SGN_ERROR;
};

// Enumeration values travel as their plain integers, through the copy and match methods of
// HDF5Integer; only the name and the way the array is made differ.
class HDF5Enum : public HDF5Integer {
public:
    using HDF5Integer::HDF5Integer;
    std::string typeName() const override { return "H5T_ENUM"; }
    krArray* createArray(const Dimensions& dims, Fill fill) const override {
        const krClassID cls = integerClassFor(size_, signOf(type_));
        if (cls == krUNKNOWN_CLASS) {
            krErrMsgIdAndTxt("KORVEL:h5bridge:hdf5Enum:getClass",
                             "No KORVEL class corresponds to integers with over 64 bits.");
        }
        return numericArray(dims, cls, fill);
    }
};

class HDF5Float : public H5bridgeDatatype {
public:
    using H5bridgeDatatype::H5bridgeDatatype;
    // Anything but the two native types, such as a float of the other byte order, gets the general
    // name.
    std::string typeName() const override {
        if (H5Tequal(type_, H5T_NATIVE_FLOAT) > 0) return "H5T_NATIVE_FLOAT";
        if (H5Tequal(type_, H5T_NATIVE_DOUBLE) > 0) return "H5T_NATIVE_DOUBLE";
        return "H5T_FLOAT";
    }
    krArray* createArray(const Dimensions& dims, Fill fill) const override {
        // Up to 4 bytes become single and 5 to 8 become double. A wider type, such as a long
        // double stored in 16 bytes, has no array class and is refused.
        if (size_ > 8) {
            krErrMsgIdAndTxt("KORVEL:HDF5float:getClass", "No KORVEL class corresponds to real numbers with over 64 bits.");
        }
        return numericArray(dims, size_ <= 4 ? krSINGLE_CLASS : krDOUBLE_CLASS, fill);
    }
    void bufferToArray(krArray* a, size_t block, size_t first, size_t count, const unsigned char* buffer) override {
        copyIntoElements(a, block, first, count, buffer);
    }
    void arrayToBuffer(const krArray* a, size_t block, size_t first, size_t count, unsigned char* buffer) override {
        copyFromElements(a, block, first, count, buffer);
    }
    bool hasArrayLayout() const override { return size_ == 4 || size_ == 8; }
    bool matchesArrayClass(const krArray* a) const override {
        // The size alone would let a 64-bit integer pass for a double, as both take 8 bytes, so
        // the class is tested as well.
        return krGetElementSize(a) == size_ && (krIsDouble(a) || krIsSingle(a));
    }
    bool matchesElementCount(const krArray* a, const Dimensions& dims) const override {
        return krGetNumberOfElements(a) == product(dims);
    }
};

// Bitfields, opaque data and references: each element a column of bytes.
class HDF5Bytes : public H5bridgeDatatype {
public:
    // The name is kept as a pointer, not copied, so it must outlive the converter; createDatatype
    // passes string literals. Making the array and copying the bytes are left to the base class.
    HDF5Bytes(hid_t type, const char* name) : H5bridgeDatatype(type), name_(name) {}
    std::string typeName() const override { return name_; }
    bool hasArrayLayout() const override { return true; }
    bool matchesArrayClass(const krArray* a) const override { return krIsUint8(a); }
    bool matchesElementCount(const krArray* a, const Dimensions& dims) const override {
        // Three opaque elements of 16 bytes need an array of 48 uint8 values.
        return krGetNumberOfElements(a) == product(dims) * size_;
    }
    size_t elementsIn(const krArray* a) const override { return krGetNumberOfElements(a) / size_; }

private:
    const char* name_;
};

// Strings follow their datatype's character set: UTF-8 when it records
// UTF-8 (what other writers use for text), else one byte per character.
// Variable-length strings are UTF-8 either way.
class HDF5String : public H5bridgeDatatype {
public:
    explicit HDF5String(hid_t type)
        : H5bridgeDatatype(type),
          variable_(H5Tis_variable_str(type) > 0),
          utf8_(H5Tget_cset(type) == H5T_CSET_UTF8),
          padding_(H5Tget_strpad(type)) {}
    std::string typeName() const override { return "H5T_STRING"; }
    // Variable-length strings get a cell for each element. Fixed-length ones get a character
    // column of the datatype's size for each element: size 10 with dimensions {3} makes a 10x3
    // array. The fill is ignored, as both kinds are created the same way whatever it says.
    krArray* createArray(const Dimensions& dims, Fill) const override {
        if (variable_) {
            const std::vector<size_t> shape = arrayDimensions(dims);
            return krCreateCellArray_730(shape.size(), shape.data());
        }
        const std::vector<size_t> shape = arrayDimensions(withInnerDimension(dims, size_));
        return krCreateCharArray_730(shape.size(), shape.data());
    }
    void bufferToArray(krArray* a, size_t block, size_t first, size_t count, const unsigned char* buffer) override {
        for (size_t k = 0; k < count; ++k) {
            const unsigned char* element = buffer + (first + k) * size_;
            if (variable_) {
                // Packed compounds leave the pointer unaligned.
                const char* text = nullptr;
                std::memcpy(&text, element, sizeof text);
                // The library may hand back a null pointer for a string that was never written; it
                // reads as empty text. The strings the library allocated are not released here,
                // which stays with whoever holds the buffer.
                krSetCell_730(a, block + first + k, krCreateString(text ? text : ""));
                continue;
            }
            // Each element is one column of size_ characters, so the element's index in the whole
            // array is scaled by size_.
            krChar* chars = krGetChars(a) + (block + first + k) * size_;
            // A null-terminated string ends at its first NUL, whatever the
            // bytes after it (C writers leave what their buffer held): read
            // as h5py and h5dump read it, so the text comes back as it was
            // meant and can be written back. The other paddings keep every
            // byte.
            const size_t length = padding_ == H5T_STR_NULLTERM
                                      ? strnlen(reinterpret_cast<const char*>(element), size_)
                                      : size_;
            // Cleared before the text goes in, because both branches below write only the
            // characters the text has, and the column may hold more.
            std::fill(chars, chars + size_, krChar{0});
            if (utf8_) {
                // UTF-8 never takes more characters than bytes; the
                // column's rest stays zero.
                const std::string_view bytes(reinterpret_cast<const char*>(element), length);
                korvel::kr::decodeUtf8(bytes, reinterpret_cast<char16_t*>(chars));
            } else {
                // Widens each byte to the character of the same number, byte 0xE9 to U+00E9;
                // arrayToBuffer narrows it back the same way.
                for (size_t j = 0; j < length; ++j) chars[j] = element[j];
            }
        }
    }
    void arrayToBuffer(const krArray* a, size_t block, size_t first, size_t count, unsigned char* buffer) override {
        for (size_t k = 0; k < count; ++k) {
            unsigned char* element = buffer + (first + k) * size_;
            if (variable_) {
                // At most 511 characters of each text, however many bytes
                // their UTF-8 takes; a cell without text gives the empty text.
                // The library takes each as a C string, which a NUL would end.
                const krArray* cell = krGetCell_730(a, block + first + k);
                // The checks below look at the kept characters alone, so a NUL or a lone surrogate
                // past the cut raises nothing.
                const std::u16string_view kept = leadingUnits(cell, kMostVariableCharacters);
                if (kept.find(u'\0') != std::u16string_view::npos) raiseNul();
                if (!korvel::kr::isStorableText(kept)) raiseUnpairedSurrogate();
                // The buffer receives a pointer into texts_, not the text, so the string must stay
                // where it is until the library has taken the buffer. Nothing clears texts_:
                // earlier pointers hold for as long as the converter lives.
                const char* pointer = texts_.emplace_back(utf8Text(kept)).c_str();
                std::memcpy(element, &pointer, sizeof pointer);
                continue;
            }
            std::u16string_view chars(reinterpret_cast<const char16_t*>(krGetChars(a)) + (block + first + k) * size_,
                                      size_);
            // Trailing NULs are padding; a NUL before other characters
            // would end a null-terminated string early.
            const size_t used = chars.find_last_not_of(u'\0') + 1;
            // Only null-terminated strings are refused: "a", NUL, "b" would read back as "a". The
            // other paddings keep every byte on a read, so a NUL within the text survives there.
            if (padding_ == H5T_STR_NULLTERM && chars.substr(0, used).find(u'\0') != std::u16string_view::npos) {
                raiseNul();
            }
            if (utf8_) {
                chars = chars.substr(0, used);
                if (!korvel::kr::isStorableText(chars, true)) raiseUnpairedSurrogate();
                size_t consumed = 0;
                const size_t bytes = korvel::kr::encodeUtf8(chars, reinterpret_cast<char*>(element), size_, &consumed);
                // The encoder reports how many characters it took within size_ bytes; fewer than
                // all means the rest did not fit. Three characters of two bytes each fit in a
                // column of 4 characters but not in 4 bytes, and are refused, not cut.
                if (consumed < chars.size()) {
                    krErrMsgIdAndTxt("KORVEL:HDF5String:textTooLong",
                                     "A fixed-length UTF-8 string holds %u bytes; the text needs more.",
                                     static_cast<unsigned>(size_));
                }
                // Fills what the text leaves of the element, so that nothing the buffer held
                // before reaches the file.
                std::memset(element + bytes, padding_ == H5T_STR_SPACEPAD ? ' ' : '\0', size_ - bytes);
                continue;
            }
            // One byte per character: a character beyond U+00FF would lose
            // its high byte, so it is refused before anything is written.
            // The trailing NULs are padding, as in UTF-8.
            for (size_t j = 0; j < size_; ++j) {
                if (j >= used) {
                    element[j] = padding_ == H5T_STR_SPACEPAD ? ' ' : '\0';
                    continue;
                }
                if (chars[j] > 0xFF) {
                    krErrMsgIdAndTxt("KORVEL:HDF5String:characterOutOfRange",
                                     "A fixed-length string holds one byte per character; U+%04X does not fit.",
                                     static_cast<unsigned>(chars[j]));
                }
                element[j] = static_cast<unsigned char>(chars[j]);
            }
        }
    }
    bool matchesArrayClass(const krArray* a) const override { return variable_ ? krIsCell(a) : krIsChar(a); }
    // For a fixed length this either returns true or raises with both counts, so a caller such as
    // HDF5Compound never sees false from it. Size 10 with dimensions {3} expects 30 characters.
    bool matchesElementCount(const krArray* a, const Dimensions& dims) const override {
        if (variable_) return true;
        const size_t expected = size_ * product(dims);
        if (krGetNumberOfElements(a) != expected) {
            krErrMsgIdAndTxt("KORVEL:HDF5String:numElementsMismatch",
                             "The number of elements expected (%d) not equal to the number of elements provided in the "
                             "KORVEL array (%u).",
                             static_cast<int>(expected), static_cast<unsigned>(krGetNumberOfElements(a)));
        }
        return true;
    }
    size_t elementsIn(const krArray* a) const override {
        // A cell is a whole variable-length text, while a fixed-length one takes size_ characters;
        // a last incomplete column is not counted.
        return variable_ ? krGetNumberOfElements(a) : krGetNumberOfElements(a) / size_;
    }

private:
    [[noreturn]] static void raiseNul() {
        krErrMsgIdAndTxt("KORVEL:HDF5String:textHoldsNul",
                         "The string would end at the character U+0000 (NUL), cutting the text short.");
    }
    // UTF-8 has no form for it: it would be stored as U+FFFD.
    [[noreturn]] static void raiseUnpairedSurrogate() {
        krErrMsgIdAndTxt("KORVEL:HDF5String:textHoldsUnpairedSurrogate",
                         "A string cannot hold an unpaired surrogate, which has no UTF-8.");
    }

    // When set, size_ is the size of a character pointer, not of a text.
    bool variable_;
    bool utf8_;
    // Decides where a text ends on a read, and on a write which NULs are refused and what fills
    // the rest.
    H5T_str_t padding_;
    std::deque<std::string> texts_;  // a deque never moves what it holds
};

// A compound array is one 1x1 structure whose fields each hold that member for all elements, not a
// structure for each element: dimensions {3} give one structure with fields of three elements.
class HDF5Compound : public H5bridgeDatatype {
public:
    explicit HDF5Compound(hid_t type) : H5bridgeDatatype(type) {
        const int n = H5Tget_nmembers(type);
        for (int i = 0; i < n; ++i) {
            Member m;
            m.offset = H5Tget_member_offset(type, static_cast<unsigned>(i));
            // H5Tget_member_type hands out a new identifier, which the member's converter then
            // owns and closes. A nested compound repeats this constructor, so the recursion goes
            // as deep as the type nests; checkNestingDepth bounds that depth without recursing.
            m.type = createDatatypeOwning(H5Tget_member_type(type, static_cast<unsigned>(i)));
            // The field name may differ from the member's own name, and so the conversions below
            // find fields by number, not by name.
            m.fieldName = makeLegalName(memberName(type, i));
            members_.push_back(std::move(m));
        }
    }
    std::string typeName() const override { return "H5T_COMPOUND"; }
    krArray* createArray(const Dimensions& dims, Fill fill) const override {
        std::vector<const char*> names;
        // The pointers borrow from members_, which does not change while the structure is made.
        for (const Member& m : members_) names.push_back(m.fieldName.c_str());
        krArray* s = krCreateStructMatrix_730(1, 1, static_cast<int>(names.size()), names.data());
        for (size_t i = 0; i < members_.size(); ++i) {
            // Each field gets the full dimensions, and a nested compound makes a structure of its
            // own in the field.
            krSetFieldByNumber_730(s, 0, static_cast<int>(i), members_[i].type->createArray(dims, fill));
        }
        return s;
    }
    void bufferToArray(krArray* a, size_t block, size_t first, size_t count, const unsigned char* buffer) override {
        for (size_t i = 0; i < members_.size(); ++i) {
            Member& m = members_[i];
            // An empty structure array has no element to take a field from, so it counts as
            // lacking the member.
            krArray* field = krGetNumberOfElements(a) ? krGetFieldByNumber_730(a, 0, static_cast<int>(i)) : nullptr;
            if (!field) {
                krErrMsgIdAndTxt("KORVEL:HDF5Compound:couldNotFindStructureMember", "Could not find structure member: %s",
                                 m.fieldName.c_str());
            }
            // A member's values lie size_ bytes apart, with the other members between them, so its
            // converter is given one element at a time: the index goes in as its block, and the
            // buffer is moved to the member's bytes. With a size of 12 and an offset of 8, element
            // 2 is read from byte 32.
            for (size_t k = 0; k < count; ++k) {
                m.type->bufferToArray(field, block + first + k, 0, 1, buffer + (first + k) * size_ + m.offset);
            }
        }
    }
    void arrayToBuffer(const krArray* a, size_t block, size_t first, size_t count, unsigned char* buffer) override {
        // Fields are taken by position in the order of the members' offsets.
        std::vector<size_t> offsets;
        for (const Member& m : members_) offsets.push_back(m.offset);
        std::sort(offsets.begin(), offsets.end());
        for (Member& m : members_) {
            // The field number is the rank of the member's offset: members at offsets 8, 0 and 4
            // take fields 2, 0 and 1. Members cannot overlap in a compound, so no two share an
            // offset.
            const size_t p = static_cast<size_t>(std::lower_bound(offsets.begin(), offsets.end(), m.offset) - offsets.begin());
            const krArray* field = (krGetNumberOfElements(a) && static_cast<int>(p) < krGetNumberOfFields(a))
                                       ? krGetFieldByNumber_730(a, 0, static_cast<int>(p))
                                       : nullptr;
            if (!field) {
                krErrMsgIdAndTxt("KORVEL:HDF5Compound:couldNotFindStructureMember", "Could not find structure member: %s",
                                 m.fieldName.c_str());
            }
            // Every member reads block + first + count - 1 elements deep; a
            // shorter field is refused (also for nested compounds, whose
            // own members are checked the same way).
            const bool nested = dynamic_cast<HDF5Compound*>(m.type.get()) != nullptr;
            // elementsIn means something only for an array of the right class, so another class
            // skips this test and is refused by the next. With block 100, first 0 and count 50 the
            // field must hold 150 elements.
            if (!nested && m.type->matchesArrayClass(field) && m.type->elementsIn(field) < block + first + count) {
                krErrMsgIdAndTxt("KORVEL:HDF5Compound:dataspaceToStructMismatch",
                                 "The number of elements in the %s field (%d), does not match up with the number of "
                                 "elements expected by the dataspace (%d).",
                                 m.fieldName.c_str(), static_cast<int>(krGetNumberOfElements(field)),
                                 static_cast<int>(count));
            }
            if (!m.type->matchesArrayClass(field)) {
                krErrMsgIdAndTxt("KORVEL:HDF5Compound:badInputStruct",
                                 "Input structure field (%s) has class %s, which cannot be written as %s.",
                                 m.fieldName.c_str(), krGetClassName(field), m.type->typeName().c_str());
            }
            for (size_t k = 0; k < count; ++k) {
                m.type->arrayToBuffer(field, block + first + k, 0, 1, buffer + (first + k) * size_ + m.offset);
            }
        }
    }
    bool matchesArrayClass(const krArray* a) const override {
        // Objects are taken as structures are; their fields too are reached by number.
        return krGetClassID(a) == krSTRUCT_CLASS || krGetClassID(a) == krOBJECT_CLASS;
    }
    // A structure is one array element that holds the compound's elements
    // in its fields, as a read makes it: as many as its first field (the
    // member first by offset, as writes take them) holds.
    size_t elementsIn(const krArray* a) const override {
        if (members_.empty() || krGetNumberOfElements(a) == 0 || krGetNumberOfFields(a) == 0) return 0;
        const Member& first = *std::min_element(members_.begin(), members_.end(),
                                                [](const Member& x, const Member& y) { return x.offset < y.offset; });
        // Field 0 goes with the member of the lowest offset, as arrayToBuffer pairs them. A field
        // of the wrong class counts as no elements, which HDF5Vlen turns down unless the cell is a
        // structure.
        const krArray* field = krGetFieldByNumber_730(a, 0, 0);
        return field && first.type->matchesArrayClass(field) ? first.type->elementsIn(field) : 0;
    }
    // Returns true or raises, naming the field at fault. A field too many is refused like one too
    // few, since a field's position decides its member.
    bool matchesElementCount(const krArray* a, const Dimensions& dims) const override {
        const int fields = krGetNumberOfFields(a);
        if (fields != static_cast<int>(members_.size())) {
            krErrMsgIdAndTxt("KORVEL:HDF5Compound:badInputStruct",
                             "Input structure fields (%d) not the same as 'H5T_COMPOUND' members (%d).", fields,
                             static_cast<int>(members_.size()));
        }
        for (size_t i = 0; i < members_.size(); ++i) {
            const krArray* field = krGetNumberOfElements(a) ? krGetFieldByNumber_730(a, 0, static_cast<int>(i)) : nullptr;
            if (!field || !members_[i].type->matchesElementCount(field, dims)) {
                krErrMsgIdAndTxt("KORVEL:HDF5Compound:badInputStruct",
                                 "Input structure field (%s) can not be converted to 'H5T_COMPOUND' member (%s). The "
                                 "number of elements in the memory space does not correspond to the number of elements "
                                 "provided.",
                                 krGetFieldNameByNumber(a, static_cast<int>(i)), members_[i].fieldName.c_str());
            }
        }
        return true;
    }

private:
    struct Member {
        // Bytes from the start of one compound element to this member.
        size_t offset = 0;
        std::unique_ptr<H5bridgeDatatype> type;
        std::string fieldName;
    };
    std::vector<Member> members_;
};

// Each element is an hvl_t, a length and a pointer to that many base elements, and becomes one
// cell holding an array of the base type.
class HDF5Vlen : public H5bridgeDatatype {
public:
    explicit HDF5Vlen(hid_t type) : H5bridgeDatatype(type), base_(createDatatypeOwning(H5Tget_super(type))) {}
    std::string typeName() const override { return "H5T_VLEN"; }
    krArray* createArray(const Dimensions& dims, Fill) const override {
        const std::vector<size_t> shape = arrayDimensions(dims);
        return krCreateCellArray_730(shape.size(), shape.data());
    }
    void bufferToArray(krArray* a, size_t block, size_t first, size_t count, const unsigned char* buffer) override {
        for (size_t k = 0; k < count; ++k) {
            hvl_t record;
            // Copied out because a record inside a packed compound may lie unaligned, as string
            // pointers do.
            std::memcpy(&record, buffer + (first + k) * size_, sizeof record);
            krArray* cell = base_->createArray({record.len}, Fill::zeros);
            // The cell takes the new array before it is filled, so that a conversion that raises
            // part way leaves it reachable through the cell array.
            krSetCell_730(a, block + first + k, cell);
            // An empty sequence may come with a null pointer, so its data is not touched; its cell
            // keeps the 0x1 array made above.
            if (record.len) base_->bufferToArray(cell, 0, 0, record.len, static_cast<const unsigned char*>(record.p));
        }
    }
    void arrayToBuffer(const krArray* a, size_t block, size_t first, size_t count, unsigned char* buffer) override {
        for (size_t k = 0; k < count; ++k) {
            const krArray* cell = krGetCell_730(a, block + first + k);
            // Each cell is copied as the base type: it must be of its class
            // and is read no further than it reaches.
            const size_t n = cell ? krGetNumberOfElements(cell) : 0;
            // Counts base elements, not array elements: a cell of 48 uint8 values for an opaque
            // base of 16 bytes is a sequence of 3.
            const size_t length = n && base_->matchesArrayClass(cell) ? base_->elementsIn(cell) : 0;
            // (A structure of empty fields is an empty sequence of
            // compounds, as a read gives it.)
            const bool emptyStructure = n && base_->matchesArrayClass(cell) && krGetClassID(cell) == krSTRUCT_CLASS;
            // A missing or empty cell is stored as an empty sequence. One that holds something yet
            // gives no whole base element, by its class or by being too short, is refused, because
            // it would otherwise be stored as empty without a word.
            if (n && !length && !emptyStructure) {
                krErrMsgIdAndTxt("KORVEL:HDF5Vlen:badCell", "Cell %u of class %s cannot be written as %s.",
                                 static_cast<unsigned>(block + first + k), krGetClassName(cell), base_->typeName().c_str());
            }
            // make_unique zeroes the memory, so gaps between the members of a compound base go out
            // as zeros. The extra byte gives an empty sequence memory of its own too.
            auto& memory = buffers_.emplace_back(std::make_unique<unsigned char[]>(length * base_->elementSize() + 1));
            if (length) base_->arrayToBuffer(cell, 0, 0, length, memory.get());
            // The record points into buffers_, so the converter must live until the library has
            // taken the buffer.
            const hvl_t record{length, memory.get()};
            std::memcpy(buffer + (first + k) * size_, &record, sizeof record);
        }
    }
    bool matchesArrayClass(const krArray* a) const override { return krIsCell(a); }
    bool matchesElementCount(const krArray* a, const Dimensions& dims) const override {
        return krGetNumberOfElements(a) == product(dims);
    }

private:
    std::unique_ptr<H5bridgeDatatype> base_;
    // Growing the vector moves only the owning pointers, not the memory they own, so records
    // already written stay good.
    std::vector<std::unique_ptr<unsigned char[]>> buffers_;
};

// Adds no level to the array: the type's own dimensions become further inner dimensions, and every
// call goes to the base converter with its counts scaled.
class HDF5Array : public H5bridgeDatatype {
public:
    explicit HDF5Array(hid_t type) : H5bridgeDatatype(type) {
        const int rank = H5Tget_array_ndims(type);
        // A failed query leaves the dimensions empty and count_ at 1.
        if (rank > 0) {
            std::vector<hsize_t> dims(static_cast<size_t>(rank));
            H5Tget_array_dims2(type, dims.data());
            dims_.assign(dims.begin(), dims.end());
        }
        count_ = product(dims_);
        base_ = createDatatypeOwning(H5Tget_super(type));
    }
    std::string typeName() const override { return "H5T_ARRAY"; }
    krArray* createArray(const Dimensions& dims, Fill fill) const override {
        Dimensions all = dims;
        // Dimensions {5} of an array type {2,3} become {5,2,3}, a 3x2x5 numeric array for a number
        // base. A single element, {1}, gives just {2,3}, since a last dimension of one is
        // replaced.
        for (size_t d : dims_) all = withInnerDimension(all, d);
        return base_->createArray(all, fill);
    }
    void bufferToArray(krArray* a, size_t block, size_t first, size_t count, const unsigned char* buffer) override {
        // The base elements of consecutive arrays lie without gaps, so the buffer stays as it is
        // and only the indices are scaled: with 6 base elements in each array, first 2 and count 4
        // become 12 and 24.
        base_->bufferToArray(a, block * count_, first * count_, count * count_, buffer);
    }
    void arrayToBuffer(const krArray* a, size_t block, size_t first, size_t count, unsigned char* buffer) override {
        base_->arrayToBuffer(a, block * count_, first * count_, count * count_, buffer);
    }
    bool hasArrayLayout() const override { return base_->hasArrayLayout(); }
    bool matchesArrayClass(const krArray* a) const override { return base_->matchesArrayClass(a); }
    bool matchesElementCount(const krArray* a, const Dimensions& dims) const override {
        Dimensions all = dims;
        // Joined without dropping dimensions of one, since the base compares only the number of
        // elements.
        all.insert(all.end(), dims_.begin(), dims_.end());
        return base_->matchesElementCount(a, all);
    }
    // Rounds down: 13 base elements in arrays of 6 make 2.
    size_t elementsIn(const krArray* a) const override { return base_->elementsIn(a) / count_; }

private:
    Dimensions dims_;
    size_t count_ = 1;
    std::unique_ptr<H5bridgeDatatype> base_;
};

}  // namespace

// The type is borrowed: it must stay open while the converter is in use, and the caller closes it.
// Only createDatatypeOwning changes that.
H5bridgeDatatype::H5bridgeDatatype(hid_t type) : type_(type), size_(H5Tget_size(type)) {}

// Spares the size query when the caller knows the size, as predefinedType does.
H5bridgeDatatype::H5bridgeDatatype(hid_t type, size_t size) : type_(type), size_(size) {}

H5bridgeDatatype::~H5bridgeDatatype() {
    // A borrowed type is left open, so dropping a cached converter of a predefined type makes no
    // call into the library.
    if (ownsType_ && type_ >= 0) H5Tclose(type_);
}

krArray* H5bridgeDatatype::createArray(const Dimensions& dims, Fill fill) const { return createByteArray(dims, fill); }

krArray* H5bridgeDatatype::createByteArray(const Dimensions& dims, Fill fill) const {
    // A column of size_ bytes for each element: dimensions {3} with a size of 16 give a 16x3 uint8
    // array.
    return numericArray(withInnerDimension(dims, size_), krUINT8_CLASS, fill);
}

void H5bridgeDatatype::bufferToArray(krArray* a, size_t block, size_t first, size_t count, const unsigned char* buffer) {
    // The buffer holds one block at a time, so block moves the place in the array but not in the
    // buffer. With block 100, first 2 and a size of 4, bytes go from buffer offset 8 to array
    // offset 408.
    std::memcpy(static_cast<unsigned char*>(krGetData(a)) + (block + first) * size_, buffer + first * size_, count * size_);
}

void H5bridgeDatatype::arrayToBuffer(const krArray* a, size_t block, size_t first, size_t count, unsigned char* buffer) {
    std::memcpy(buffer + first * size_, static_cast<const unsigned char*>(krGetData(a)) + (block + first) * size_,
                count * size_);
}

void H5bridgeDatatype::copyIntoElements(krArray* a, size_t block, size_t first, size_t count,
                                        const unsigned char* buffer) const {
    const size_t slot = krGetElementSize(a);
    unsigned char* data = static_cast<unsigned char*>(krGetData(a));
    // Array and buffer are stepped through by their own element widths, and copying the smaller of
    // the two keeps within both.
    const size_t bytes = std::min(slot, size_);
    for (size_t k = 0; k < count; ++k) {
        std::memcpy(data + (block + first + k) * slot, buffer + (first + k) * size_, bytes);
    }
}

void H5bridgeDatatype::copyFromElements(const krArray* a, size_t block, size_t first, size_t count,
                                        unsigned char* buffer) const {
    const size_t slot = krGetElementSize(a);
    const unsigned char* data = static_cast<const unsigned char*>(krGetData(a));
    const size_t bytes = std::min(slot, size_);
    for (size_t k = 0; k < count; ++k) {
        std::memcpy(buffer + (first + k) * size_, data + (block + first + k) * slot, bytes);
    }
}

// Walks the type depth first with a list of its own instead of recursion, so that a type nested
// far too deeply is refused before it can exhaust the stack. The type itself is at depth 0 and its
// members or base at 1, simple types included.
void checkNestingDepth(hid_t type) {
    // Inner types the walk holds (copies it must close), with their depth.
    struct Walk {
        // The destructor closes what is still pending when an error ends the walk early; after a
        // full walk the list is empty.
        std::vector<std::pair<hid_t, int>> pending;
        ~Walk() {
            for (const auto& [id, depth] : pending) H5Tclose(id);
        }
    } walk;
    auto visit = [&](hid_t outer, int depth) {
        const H5T_class_t cls = H5Tget_class(outer);
        // A compound has its members to visit, a variable-length or array type its one base, and
        // any other class nothing. A failed member count is negative and visits nothing.
        const int inner = cls == H5T_COMPOUND ? H5Tget_nmembers(outer) : cls == H5T_VLEN || cls == H5T_ARRAY ? 1 : 0;
        for (int i = 0; i < inner; ++i) {
            const hid_t id =
                cls == H5T_COMPOUND ? H5Tget_member_type(outer, static_cast<unsigned>(i)) : H5Tget_super(outer);
            if (id < 0) continue;
            // Listed before the depth is checked, so that the identifier is closed when the check
            // raises.
            walk.pending.emplace_back(id, depth + 1);
            if (depth + 1 > kMostNestingLevels) {
                krErrMsgIdAndTxt("KORVEL:h5bridge:datatypeNestedTooDeeply",
                                 "The datatype nests compound, variable-length or array types more than %d levels "
                                 "deep.",
                                 kMostNestingLevels);
            }
        }
    };
    visit(type, 0);
    while (!walk.pending.empty()) {
        // Copied and taken off the list first, because the visit appends to that same list. From
        // here Closer alone closes the identifier, also when the visit raises.
        const auto [id, depth] = walk.pending.back();
        walk.pending.pop_back();
        struct Closer {
            hid_t id;
            ~Closer() { H5Tclose(id); }
        } closer{id};
        visit(id, depth);
    }
}

std::unique_ptr<H5bridgeDatatype> createDatatypeOwning(hid_t type) {
    // Closed here when no object is made of it; the object takes it only
    // once it is whole.
    OwnedType handedOver(type);
    std::unique_ptr<H5bridgeDatatype> made = createDatatype(type);
    // Set only after construction: when createDatatype raises, the type is closed by handedOver
    // alone.
    made->ownsType_ = true;
    // Without this both the guard and the converter would close the type.
    handedOver.release();
    return made;
}

// A failed class query gives H5T_NO_CLASS, which the overload refuses as unknown.
std::unique_ptr<H5bridgeDatatype> createDatatype(hid_t type) { return createDatatype(type, H5Tget_class(type)); }

// Gives the cached facts and a ready converter of a predefined integer or float type, or null for
// anything else and whenever the library cannot tell, so that callers need a general path. The
// pointer survives further insertions, as an unordered_map does not move its elements, but not the
// clearing after a library restart.
const PredefinedType* predefinedType(hid_t type) {
    // A restart numbers the predefined types as before, but the module
    // asks again all the same.
    static std::unordered_map<hid_t, PredefinedType> kept;
    static uint64_t keptIn = 0;
    // Only predefined types are kept: one found needs no other look.
    if (keptIn != 0 && isLibraryLifetime(keptIn)) {
        if (const auto found = kept.find(type); found != kept.end()) return &found->second;
    }
    // Other types must not enter the cache: the caller can close them or change them, and the kept
    // facts would then be wrong.
    if (!isPredefinedDatatype(type)) return nullptr;
    if (keptIn == 0 || !isLibraryLifetime(keptIn)) {
        kept.clear();
        keptIn = libraryLifetime();
        // Without a lifetime to tie them to, facts could not be found stale later, so nothing is
        // kept.
        if (keptIn == 0) return nullptr;
    }
    if (const auto found = kept.find(type); found != kept.end()) return &found->second;
    PredefinedType facts{H5Tget_class(type), 0, H5T_SGN_ERROR, nullptr};
    // Other predefined types, such as strings, are not kept and take the general path.
    if (facts.typeClass != H5T_INTEGER && facts.typeClass != H5T_FLOAT) return nullptr;
    facts.size = H5Tget_size(type);
    if (facts.typeClass == H5T_INTEGER) facts.sign = H5Tget_sign(type);
    // A failed query is not kept, so a later call asks again.
    if (facts.size == 0 || (facts.typeClass == H5T_INTEGER && facts.sign == H5T_SGN_ERROR)) return nullptr;
    if (facts.typeClass == H5T_INTEGER) {
        // One converter can serve many transfers because number converters keep no memory for a
        // transfer, unlike those of strings and variable-length data. Size and sign are handed
        // over, so that making an array asks the library nothing.
        facts.datatype = std::make_unique<HDF5Integer>(type, facts.size, facts.sign);
    } else {
        facts.datatype = std::make_unique<HDF5Float>(type, facts.size);
    }
    return &kept.emplace(type, std::move(facts)).first->second;
}

namespace {

bool nestsTypeOfNoMembers(hid_t type, H5T_class_t typeClass) {
    const H5T_class_t cls = H5Tget_class(type);
    // The type itself counts as well as what it nests. A failed count is negative and does not
    // pass for zero.
    if (cls == typeClass && H5Tget_nmembers(type) == 0) return true;
    if (!nestsTypes(cls)) return false;
    const int inner = cls == H5T_COMPOUND ? H5Tget_nmembers(type) : 1;
    for (int i = 0; i < inner; ++i) {
        // Owned for one turn of the loop, so it is closed on the early return too.
        const OwnedType nested(cls == H5T_COMPOUND ? H5Tget_member_type(type, static_cast<unsigned>(i)) : H5Tget_super(type));
        if (nested.get() >= 0 && nestsTypeOfNoMembers(nested.get(), typeClass)) return true;
    }
    return false;
}

// Compares in one direction only: a source of A and B passes against a destination of A, B and C,
// but not the other way round. Types of different classes give false, as there are no names to
// pair.
bool enumerationNamesUnmatched(hid_t source, hid_t destination) {
    const H5T_class_t cls = H5Tget_class(source);
    if (cls != H5Tget_class(destination) || (cls != H5T_ENUM && !nestsTypes(cls))) return false;
    if (cls == H5T_ENUM) {
        const int members = H5Tget_nmembers(source);
        for (int i = 0; i < members; ++i) {
            // The index is negative when the destination has no member of that name; its position
            // and value are not compared.
            if (H5Tget_member_index(destination, memberName(source, i).c_str()) < 0) return true;
        }
        return false;
    }
    if (cls != H5T_COMPOUND) {
        // Variable-length and array types nest just one type, so the answer is that of their
        // bases. A base that cannot be opened counts as matched.
        const OwnedType sourceBase(H5Tget_super(source)), destinationBase(H5Tget_super(destination));
        return sourceBase.get() >= 0 && destinationBase.get() >= 0 &&
               enumerationNamesUnmatched(sourceBase.get(), destinationBase.get());
    }
    // (Members are converted to those of the same name; the rest are left.)
    const int members = H5Tget_nmembers(source);
    for (int i = 0; i < members; ++i) {
        // Members are paired by name, so the two compounds may list them in different orders.
        const int match = H5Tget_member_index(destination, memberName(source, i).c_str());
        if (match < 0) continue;
        const OwnedType from(H5Tget_member_type(source, static_cast<unsigned>(i)));
        const OwnedType to(H5Tget_member_type(destination, static_cast<unsigned>(match)));
        if (from.get() >= 0 && to.get() >= 0 && enumerationNamesUnmatched(from.get(), to.get())) return true;
    }
    return false;
}

}  // namespace

void refuseUnmatchedEnumerationNames(hid_t source, hid_t destination, const char* operation) {
    if (!enumerationNamesUnmatched(source, destination)) return;
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "enumerationNamesUnmatched").c_str(),
                     "An enumeration converted from has a member whose name the one converted to lacks.");
}

bool holdsTypeOfNoMembers(hid_t type, H5T_class_t typeClass) {
    // (The depth is bounded first: the walk below recurses.)
    checkNestingDepth(type);
    return nestsTypeOfNoMembers(type, typeClass);
}

bool nestsTypes(H5T_class_t typeClass) {
    // An enumeration also has a base type but is left out, since that base is only an integer with
    // nothing further inside.
    return typeClass == H5T_COMPOUND || typeClass == H5T_VLEN || typeClass == H5T_ARRAY;
}

// For callers that already know the class, which must be the type's own, as it alone picks the
// converter. The result is never null, because an unhandled class raises, and createDatatypeOwning
// relies on that. The converter borrows the type.
std::unique_ptr<H5bridgeDatatype> createDatatype(hid_t type, H5T_class_t typeClass) {
    switch (typeClass) {
        case H5T_INTEGER: return std::make_unique<HDF5Integer>(type);
        case H5T_FLOAT: return std::make_unique<HDF5Float>(type);
        case H5T_STRING: return std::make_unique<HDF5String>(type);
        case H5T_BITFIELD: return std::make_unique<HDF5Bytes>(type, "H5T_BITFIELD");
        case H5T_OPAQUE: return std::make_unique<HDF5Bytes>(type, "H5T_OPAQUE");
        case H5T_REFERENCE: return std::make_unique<HDF5Bytes>(type, "H5T_REFERENCE");
        case H5T_ENUM: return std::make_unique<HDF5Enum>(type);
        case H5T_COMPOUND: return std::make_unique<HDF5Compound>(type);
        case H5T_VLEN: return std::make_unique<HDF5Vlen>(type);
        case H5T_ARRAY: return std::make_unique<HDF5Array>(type);
        default: krErrMsgIdAndTxt("KORVEL:H5bridgeDatatype:unknownDatatypeClass", "Unknown datatype class.");
    }
}

}  // namespace h5bridge
