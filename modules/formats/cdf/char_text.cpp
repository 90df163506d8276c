/*
 * Converts text between the UTF-8 bytes of a file and the environment's UTF-16 characters.
 * decodeValues and encodeValues handle fixed-width values, where one width counts both bytes and
 * characters, while decodeText and encodeText first measure the whole text and then convert it
 * into a string of that size. Text should pass hasWholeUtf8 before it is encoded.
 */
#include "char_text.h"

#include <algorithm>

#include "libkr_host.h"

namespace cdfchars {

using korvel::kr::decodeUtf8;
using korvel::kr::encodeUtf8;

void decodeValues(const uint8_t* bytes, std::size_t count, std::size_t width, krChar* out) {
    // UTF-8 never yields more UTF-16 units than it has bytes.
    std::u16string value(width, u' ');
    for (std::size_t k = 0; k < count; ++k) {
        const std::string_view text(reinterpret_cast<const char*>(bytes + k * width), width);
        const std::size_t n = decodeUtf8(text, value.data());
        // The scratch value is reused, so this fill also wipes what a longer previous value left
        // behind.
        std::fill(value.begin() + std::ptrdiff_t(n), value.end(), u' ');
        std::copy(value.begin(), value.end(), out + k * width);
    }
}

std::size_t encodeValues(const krChar* chars, std::size_t count, std::size_t width, uint8_t* out) {
    for (std::size_t k = 0; k < count; ++k) {
        std::u16string_view value(chars + k * width, width);
        char* target = reinterpret_cast<char*>(out + k * width);
        std::size_t consumed = 0;
        std::size_t used = encodeUtf8(value, target, width, &consumed);
        if (consumed != value.size()) {
            // Only trailing spaces may give up their bytes; the reader puts them back.
            const std::size_t kept = value.find_last_not_of(u' ') + 1;
            // With width 3, a two-byte letter and two spaces need 4 bytes: 2 characters are
            // consumed, 1 is kept, and it fits. Two such letters and a space consume 1 but keep 2,
            // so the value is refused.
            if (consumed < kept) return k;
            used = encodeUtf8(value.substr(0, kept), target, width);
        }
        std::fill(target + used, target + width, ' ');
    }
    return count;
}

std::u16string_view charsOf(const krArray* a) {
    const krChar* c = krGetChars(a);
    return c ? std::u16string_view(c, krGetNumberOfElements(a)) : std::u16string_view();
}

bool holdsNul(const krArray* a) { return charsOf(a).find(u'\0') != std::u16string_view::npos; }

bool hasWholeUtf8(std::u16string_view chars) { return korvel::kr::isStorableText(chars, true); }

std::u16string decodeText(std::string_view bytes) {
    std::u16string chars(decodeUtf8(bytes, nullptr), u'\0');
    decodeUtf8(bytes, chars.data());
    return chars;
}

std::string encodeText(std::u16string_view chars) {
    std::string bytes(encodeUtf8(chars, nullptr, SIZE_MAX), '\0');
    encodeUtf8(chars, bytes.data(), bytes.size());
    return bytes;
}

}  // namespace cdfchars
