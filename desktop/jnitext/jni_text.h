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

#include <algorithm>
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
    // ASCII without NUL reads the same in modified UTF-8: handed over as
    // it is, without the 16-bit copy (most file names and paths).
    char ascii[512];
    if (utf8.size() < sizeof ascii &&
        std::all_of(utf8.begin(), utf8.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; })) {
        std::copy(utf8.begin(), utf8.end(), ascii);
        ascii[utf8.size()] = '\0';
        return env->NewStringUTF(ascii);
    }
    std::u16string units(korvel::kr::decodeUtf8(utf8, nullptr), u'\0');
    korvel::kr::decodeUtf8(utf8, units.data());
    if (units.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long for Java");
    return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

namespace detail {

// The string's 16-bit characters; nothing for a null string.
inline std::optional<std::u16string> units(JNIEnv* env, jstring text) {
    if (!text) return std::nullopt;
    std::u16string units(static_cast<std::size_t>(env->GetStringLength(text)), u'\0');
    env->GetStringRegion(text, 0, static_cast<jsize>(units.size()), reinterpret_cast<jchar*>(units.data()));
    if (env->ExceptionCheck()) return std::nullopt;
    return units;
}

inline std::string encoded(std::u16string_view units) {
    std::string out(korvel::kr::encodeUtf8(units, nullptr, SIZE_MAX), '\0');
    korvel::kr::encodeUtf8(units, out.data(), out.size());
    return out;
}

}  // namespace detail

// The UTF-8 of a Java string, whole; nothing for a null string.
inline std::optional<std::string> utf8(JNIEnv* env, jstring text) {
    const auto units = detail::units(env, text);
    if (!units) return std::nullopt;
    return detail::encoded(*units);
}

// The UTF-8 of a Java string that names something (an environment
// variable): nothing for a null string or one holding an unpaired
// surrogate, which would become U+FFFD and so name another.
inline std::optional<std::string> utf8Name(JNIEnv* env, jstring text) {
    const auto units = detail::units(env, text);
    if (!units || !korvel::kr::isStorableText(*units, true)) return std::nullopt;
    return detail::encoded(*units);
}

}  // namespace korvel::jnitext
