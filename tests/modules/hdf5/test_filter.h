#pragma once
// A filter of the tests' own, which libhdf5 does not have built in: each
// byte of a chunk is XORed with 0xA5 on the way in and out, so data read
// without it running (or run twice) is told at once. The plug-in
// (test_filter_plugin.cpp) hands the library this class; tests that make
// files register it in their own process for the time it takes.
#include <hdf5.h>

#include <cstddef>

namespace h5test {

constexpr H5Z_filter_t kXorFilter = 32011;

inline size_t xorBytes(unsigned, size_t, const unsigned[], size_t bytes, size_t*, void** buffer) {
    auto* bytesHeld = static_cast<unsigned char*>(*buffer);
    for (size_t i = 0; i < bytes; ++i) bytesHeld[i] ^= 0xA5;
    return bytes;
}

inline const H5Z_class2_t kXorClass = {
    H5Z_CLASS_T_VERS, kXorFilter, 1, 1, "korvel test xor", nullptr, nullptr, xorBytes};

}  // namespace h5test
