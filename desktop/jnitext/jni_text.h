#pragma once
// Text between Java and the process. The process speaks UTF-8 (file names,
// the environment, standard streams); the Java Native Interface's own
// string bytes are a modified UTF-8 that writes a character beyond the
// basic plane as two 3-byte surrogates and NUL as two bytes, and that
// takes malformed bytes no better than it can. So text crosses as the
// 16-bit characters of the string, converted by the array library's one
// codec: malformed UTF-8 becomes U+FFFD per maximal subpart, a lone
// surrogate (which has no UTF-8) becomes U+FFFD, and a NUL is a character
// like any other, kept both ways.
#include <jni.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libkr_host.h"

namespace korvel::jnitext {

// A new Java string of the UTF-8 text; null when Java could not make it
// (its exception then pending). Throws std::bad_alloc, or std::length_error
// for a text longer than a Java string holds.
inline jstring javaString(JNIEnv* env, std::string_view utf8) {
    std::u16string units(korvel::kr::decodeUtf8(utf8, nullptr), u'\0');
    korvel::kr::decodeUtf8(utf8, units.data());
    if (units.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long for Java");
    return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

// The UTF-8 of a Java string, whole; nothing for a null string.
inline std::optional<std::string> utf8(JNIEnv* env, jstring text) {
    if (!text) return std::nullopt;
    std::u16string units(static_cast<std::size_t>(env->GetStringLength(text)), u'\0');
    env->GetStringRegion(text, 0, static_cast<jsize>(units.size()), reinterpret_cast<jchar*>(units.data()));
    if (env->ExceptionCheck()) return std::nullopt;
    std::string out(korvel::kr::encodeUtf8(units, nullptr, SIZE_MAX), '\0');
    korvel::kr::encodeUtf8(units, out.data(), out.size());
    return out;
}

}  // namespace korvel::jnitext
