#pragma once
// The interface keeps the numbers of the library release it was designed
// for; where the library in use numbers or means a value differently, the
// value is translated here on its way in (and back where it comes out).
#include <cstdint>

#include "constants.h"

namespace h5bridge {

// An enumeration value of the interface as the library in use expects it:
// H5T_ORDER_NONE (3) and H5F_LIBVER_LATEST (1) moved; the rest are equal.
int32_t enumToLibrary(EnumType type, int32_t value);
// The reverse, for values the library reports.
int32_t enumFromLibrary(EnumType type, int32_t value);

// File access flags: the debug flag (8) has no bit of its own any more.
unsigned fileAccessFlagsToLibrary(unsigned flags);

// The log driver's flags: each of the interface's bits to the library's bit
// of the same meaning (bits the interface does not know are dropped).
unsigned long long logFlagsToLibrary(unsigned flags);

// H5T_VARIABLE is all ones of the interface's 32-bit size; the library's
// is all ones of its own size_t.
inline constexpr double kInterfaceVariableSize = 4294967295.0;
size_t sizeToLibrary(uint64_t size);

}  // namespace h5bridge

namespace h5bridge {

// An enumeration argument read with its table and translated for the
// library in use: what handlers pass on.
inline int32_t libraryEnum(EnumType type, const krArray* argument) {
    return enumToLibrary(type, hdf5_enum_get_value(type, argument));
}

}  // namespace h5bridge
