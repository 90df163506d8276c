#pragma once
// The guard around a Java native method: no C++ exception of ours crosses
// into the virtual machine's frames, where it would end the process. A
// failed allocation reaches Java as java.lang.OutOfMemoryError, as the
// machine's own allocations do; any other C++ exception as the library's
// exception class with the exception's text or, for a library whose methods
// answer a failure with a value (no exception class given), as that value.
// An exception already pending in Java (thrown by a callback) stays the one
// Java sees.
#include <jni.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace korvel {

// Raises a Java exception of the class (a JNI name such as
// "java/lang/RuntimeException") unless one is pending already.
inline void throwJavaException(JNIEnv* env, const char* className, const char* message) noexcept {
    if (!env || !className || env->ExceptionCheck()) return;
    jclass cls = env->FindClass(className);
    if (!cls) return;  // FindClass left its own error pending
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
}

// Runs a native method's body and answers what it returns; after a C++
// exception it answers `failed` (with the Java exception pending, Java never
// sees that value unless `exceptionClass` is null).
template <class Result, class Body>
Result guardJniEntry(JNIEnv* env, const char* exceptionClass, Result failed, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        throwJavaException(env, "java/lang/OutOfMemoryError", "Out of memory.");
    } catch (const std::length_error&) {
        // A size past what a container can hold is memory that cannot be had.
        throwJavaException(env, "java/lang/OutOfMemoryError", "Out of memory.");
    } catch (const std::exception& e) {
        throwJavaException(env, exceptionClass, e.what());
    } catch (...) {
        throwJavaException(env, exceptionClass, "The native call failed.");
    }
    return failed;
}

// The same for a method without a result.
template <class Body>
void guardJniEntry(JNIEnv* env, const char* exceptionClass, Body&& body) noexcept {
    guardJniEntry(env, exceptionClass, 0, [&] {
        std::forward<Body>(body)();
        return 0;
    });
}

}  // namespace korvel
