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
#include <type_traits>
#include <utility>

#include "entry_guard.h"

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

// A native method's export made a jump (common/entry_guard.h) to its body
// run in guardJniEntry; `Failure` gives the method's exception class and its
// failed result.
template <auto Body, class Failure>
struct GuardedJniEntry;

template <class R, class... A, R (*Body)(JNIEnv*, A...), class Failure>
struct GuardedJniEntry<Body, Failure> {
    static R call(JNIEnv* env, A... a) noexcept {
        if constexpr (std::is_void_v<R>) {
            guardJniEntry(env, Failure::exceptionClass, [&] { Body(env, a...); });
        } else {
            return guardJniEntry(env, Failure::exceptionClass, Failure::failed(), [&]() -> R { return Body(env, a...); });
        }
    }
};

}  // namespace korvel

// Defines a Java native method, whose body follows as a function's would:
//
//   KORVEL_JNI_ENTRY(jint, Java_pkg_Class_method, "java/lang/IllegalStateException", 0)
//   (JNIEnv* env, jclass, jstring text) { ... }
//
// The method must be declared before (its library's natives header, which
// its tests compile with the header generated from the Java class), and the
// body's parameters must be the declaration's, or the build fails. After a
// C++ exception the method answers the failed result (nothing for a void
// method) with the Java exception guardJniEntry raises; with a null
// exception class only that result tells the failure, except for memory,
// which is always java.lang.OutOfMemoryError.
#define KORVEL_JNI_ENTRY(result, exported, exceptionClassName, ...)                              \
    static decltype(exported) korvelJniBody_##exported;                                          \
    namespace {                                                                                  \
    struct korvelJniFailure_##exported {                                                         \
        static constexpr const char* exceptionClass = exceptionClassName;                        \
        static result failed() { return result(__VA_ARGS__); }                                    \
    };                                                                                           \
    }                                                                                            \
    KORVEL_THUNK(exported,                                                                       \
                 (::korvel::GuardedJniEntry<&korvelJniBody_##exported, korvelJniFailure_##exported>::call)) \
    KORVEL_ENTRY_MARK("guarded", exported)                                                       \
    static result korvelJniBody_##exported
