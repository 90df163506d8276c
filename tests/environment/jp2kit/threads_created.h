#pragma once
// The threads this process creates, counted: a test program that includes
// this (in one of its files) stands in front of the C library's
// pthread_create, which its link exports (--export-dynamic-symbol), so the
// threads OpenJPEG starts inside the kit count with any other.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace korvel::test {
inline std::atomic<long> threadsCreated{0};
}  // namespace korvel::test

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                                     void* (*body)(void*), void* argument) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    ++korvel::test::threadsCreated;
    return next(thread, attributes, body, argument);
}
