#pragma once
// The readers that turn the environment's arrays into HDF5 arguments and the
// writers that turn HDF5 results back into arrays. A reader returns its value
// or raises; no reader reorders the elements of a vector (storage order).
#include <hdf5.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "identifiers.h"
#include "libkr.h"
#include "numeric.h"

namespace h5bridge {

// ------------------------------------------------------------ texts and ids
// The text of a char array; parameterName (may be null) names it in errors.
std::string unpackName(const krArray* a, const char* parameterName = nullptr);
// Whether the array is text holding exactly these characters.
bool holdsCharacters(const krArray* a, std::u16string_view text);
// Texts kept to a number of characters, whatever bytes their UTF-8 takes.
// A surrogate pair the count would split is left out whole.
//
// At most `count` leading characters of a char array as UTF-8; empty for
// an array that is not char.
std::string leadingCharacters(const krArray* a, size_t count);
// The same characters as they stand in the array.
std::u16string_view leadingUnits(const krArray* a, size_t count);
// UTF-8 of the characters (an unpaired surrogate becomes U+FFFD).
std::string utf8Text(std::u16string_view chars);
// Bytes that hold `count` characters of UTF-8 and a terminating zero: a
// buffer this large, which the library fills and cuts, keeps every one of
// the first `count` characters whole.
constexpr size_t utf8Room(size_t count) { return 3 * count + 1; }
// The UTF-8 text the library wrote into a buffer, cutting it to the
// buffer's room by bytes, as a char array of at most `count` characters: a
// character whose bytes the cut left incomplete is left out, like a
// surrogate pair the count would split.
krArray* packLeadingCharacters(const std::vector<char>& buffer, size_t count);
// Raises "KORVEL:h5bridge:textHoldsNul" when the text holds a NUL, which a
// C string the library takes would end at (cutting the text short).
void refuseNul(std::string_view text);
// The same for a char array (nothing for another class), and
// "KORVEL:h5bridge:textHoldsUnpairedSurrogate" for an unpaired surrogate,
// which has no UTF-8 (the conversion would hand on U+FFFD in its place).
void refuseUnstorableText(const krArray* a);
// An identifier: "H5P_DEFAULT" or a double holding an encoded identifier.
hid_t unpackHidT(const krArray* a, const char* parameterName);
// A property list or property list class: a double, "H5P_DEFAULT" or one of
// the sixteen class names.
hid_t unpack_property_list(const krArray* a, const char* parameterName);
// A datatype: any constant name, or a double.
hid_t unpack_datatype_hid_t(const krArray* a, const char* parameterName);
hid_t unpack_mem_type_id(const krArray* a);
hid_t unpack_mem_space_id(const krArray* a);
hid_t unpack_file_space_id(const krArray* a);
// File access flags of H5Fopen: "H5F_ACC_RDWR", "H5F_ACC_RDONLY" or a number.
unsigned unpack_unsigned(const krArray* a, const char* parameterName);

// -------------------------------------------------------- numbers, vectors
// The range each integer target accepts; NaN passes (and becomes 0).
template <std::integral T>
bool withinReadRange(double x) {
    if (std::isnan(x)) return true;
    if constexpr (std::is_same_v<T, int64_t>) {
        return x >= -9223372036854775808.0 && x < 9223372036854775808.0;
    } else {
        constexpr double below = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
        constexpr double above = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        return x > below && x < above;
    }
}

[[noreturn]] void raiseScalarOutOfRange();
[[noreturn]] void raiseInputOutOfRange();

// The argument's first element as T, range-checked, truncated toward zero.
template <std::integral T>
T h5krGetScalar(const krArray* a) {
    const double x = krGetScalar(a);
    if (!withinReadRange<T>(x)) raiseScalarOutOfRange();
    return saturatingCast<T>(x);
}

// One double as T, range-checked, truncated toward zero.
template <std::integral T>
T h5numeric_cast(double x) {
    if (!withinReadRange<T>(x)) raiseInputOutOfRange();
    return saturatingCast<T>(x);
}

hsize_t unpack_hsize_t_scalar(const krArray* a, const char* parameterName);
std::vector<hsize_t> unpack_hsize_t(const krArray* a, const char* parameterName);
std::vector<hssize_t> unpack_hssize_t(const krArray* a, const char* parameterName);
std::vector<hsize_t> unpack_maxdims(const krArray* a);
// Raises (identifier, message) unless a is a row or a column of exactly
// count elements.
void checkVectorLength(const krArray* a, size_t count, const char* identifier, const char* message);

// ---------------------------------------------------------------- writers
// Reshapes an array the module made; a failure raises (identifier, message).
void reshape(krArray* a, std::initializer_list<size_t> dims, const char* identifier, const char* message);
krArray* packHidT(hid_t id);
krArray* packSigned(int64_t value);
krArray* packUnsigned(uint64_t value);
// A double scalar of an integer answer, read with its own signedness (the
// library's enumerations are signed).
template <typename T>
    requires(std::integral<T> || std::is_enum_v<T>)
krArray* packInteger(T value) {
    if constexpr (std::is_enum_v<T>) {
        return packSigned(static_cast<int64_t>(value));
    } else if constexpr (std::is_signed_v<T>) {
        return packSigned(value);
    } else {
        return packUnsigned(value);
    }
}
// The library's text, released after the copy; a null text is empty.
krArray* packLibraryText(char* text);
krArray* pack_hsize_t(const std::vector<hsize_t>& values);
// A 1-by-N double row of the values.
krArray* pack_hsize_t_row(const std::vector<hsize_t>& values);
void pack_hsize_t_pair(const std::vector<hsize_t>& first, const std::vector<hsize_t>& second, krArray** firstPlace,
                       krArray** secondPlace);
krArray* pack_hid_t_vector(const std::vector<hid_t>& ids);

// The text of a name query (H5Fget_name, H5Iget_name): the length first,
// then the text; a failed length query gives the empty text and no second
// call.
krArray* nameQuery(ssize_t (*query)(hid_t, char*, size_t), hid_t id);

// ------------------------------------------------- metadata cache settings
krArray* packMdcConfig(const H5AC_cache_config_t& config);
// Fills the settings the structure carries; the caller sets the version.
void unpackMdcConfig(const krArray* s, H5AC_cache_config_t& config);

// A field name the environment accepts, made by its "genvarname".
std::string makeLegalName(const std::string& text);

}  // namespace h5bridge
