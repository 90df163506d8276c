/*
 * Stands in front of the C library's allocation functions, adding one to a shared atomic counter
 * before handing each request on, so a request that fails counts too. Frees are not counted.
 */
#include "heap_call_count.h"

#include <errno.h>
#include <stddef.h>

#include <atomic>

namespace {

// Constant-initialised, so it is ready even for allocations made before any constructor runs.
std::atomic<long> made{0};

}  // namespace

namespace korvel::test {

#if defined(__SANITIZE_ADDRESS__)
bool heapCallsCounted() { return false; }
#else
bool heapCallsCounted() { return true; }
#endif
// Covers all threads, so a test compares two readings; stays 0 under AddressSanitizer.
long heapCalls() { return made.load(); }

}  // namespace korvel::test

// Handed on to the C library's functions by their other names: a look-up
// of the next definition would itself allocate.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

__attribute__((visibility("default"))) void* malloc(size_t n) {
    ++made;
    return __libc_malloc(n);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    ++made;
    return __libc_calloc(count, size);
}

// Counts one whether the block grows in place or moves.
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
    ++made;
    return __libc_realloc(p, n);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t n) {
    ++made;
    return __libc_memalign(alignment, n);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t n) {
    ++made;
    return __libc_memalign(alignment, n);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t n) {
    ++made;
    void* p = __libc_memalign(alignment, n);
    // The error is returned, not set in errno, and `*out` stays untouched.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}  // extern "C"
#endif
