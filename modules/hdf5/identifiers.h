#pragma once
// HDF5 identifiers as the environment sees them.
//
// The library's identifiers are 64 bits wide with the identifier type in the
// bits from 56 up, so most of them are far beyond what a double holds
// exactly. They cross the gateway encoded as type * 2^44 + serial, which a
// double holds exactly for every type (below 2^7) and every serial below
// 2^44. Values of 0 and below are passed unchanged, so "H5P_DEFAULT" stays 0
// and -1 stays the invalid identifier; small positive numbers (type 0) decode
// to themselves, which keeps the library's own special values (such as
// H5F_OBJ_ALL given as a file) working. Nothing is recorded: encoding and
// decoding are pure functions.
#include <hdf5.h>

#include <cmath>
#include <cstdint>

#include "numeric.h"

namespace h5bridge {

inline constexpr int kLibraryTypeShift = 56;  // where the library keeps the type
inline constexpr int kEncodedTypeShift = 44;  // where the encoding keeps it
inline constexpr int64_t kTypeLimit = int64_t{1} << 7;
inline constexpr int64_t kSerialLimit = int64_t{1} << kEncodedTypeShift;

// The double that stands for the identifier. An identifier whose serial does
// not fit (the library would have to hand out 2^44 of one type) becomes the
// invalid identifier -1.
inline double encodeHid(hid_t id) {
    if (id <= 0) return static_cast<double>(id);
    const int64_t type = id >> kLibraryTypeShift;
    const int64_t serial = id & ((int64_t{1} << kLibraryTypeShift) - 1);
    if (type >= kTypeLimit || serial >= kSerialLimit) return -1.0;
    return static_cast<double>((type << kEncodedTypeShift) | serial);
}

// The identifier a double stands for: truncated toward zero, then decoded.
// Values that no identifier encodes to (NaN, 2^51 and above) become -1, so
// that the library rejects them with its own error.
inline hid_t decodeHid(double value) {
    if (std::isnan(value)) return -1;
    const int64_t n = saturatingCast<int64_t>(value);
    if (n <= 0) return n;
    const int64_t type = n >> kEncodedTypeShift;
    const int64_t serial = n & (kSerialLimit - 1);
    if (type >= kTypeLimit) return -1;
    return (type << kLibraryTypeShift) | serial;
}

}  // namespace h5bridge
