#pragma once
// The bytes of the heap in use now, as the allocator counts them (the
// sanitizer's allocator under AddressSanitizer): what a test of the memory
// a call keeps counts. The resident size would not do: the allocators keep
// what was freed, and the sanitizers keep each size of block apart.
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korvel::test {

inline std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace korvel::test
