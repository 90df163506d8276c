#pragma once
// Character data of CDF files. The format leaves the encoding of its bytes
// open; ours is UTF-8, shared with the names. Variable values have a fixed
// byte width (the variable's element count) and the environment sees each
// value as that many characters, so a value whose text is shorter than its
// bytes (a character beyond ASCII takes two to four) comes back with spaces
// after it, the format's own padding for text. Writing sheds trailing
// spaces to make room and refuses what still does not fit rather than cut a
// character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libkr.h"

namespace cdfchars {

// count values of width bytes each into width characters each; malformed
// bytes decode as U+FFFD.
void decodeValues(const uint8_t* bytes, std::size_t count, std::size_t width, krChar* out);

// count values of width characters each into width bytes each; returns the
// number of leading values that fit (count when all did). Bytes of a value
// that does not fit are left unspecified.
std::size_t encodeValues(const krChar* chars, std::size_t count, std::size_t width, uint8_t* out);

// The characters of a char array (empty for one without data).
std::u16string_view charsOf(const krArray* a);

// Whether a char array holds U+0000. A name passed to the library as C
// text would end there and so name another file, variable or attribute.
bool holdsNul(const krArray* a);

// Whether every character has a UTF-8 of its own. An unpaired surrogate has
// none: encoded, it would become U+FFFD and the file would hold, or a name
// would find, another text.
bool hasWholeUtf8(std::u16string_view chars);

// A whole text (attribute entries, whose byte count follows the text).
std::u16string decodeText(std::string_view bytes);
std::string encodeText(std::u16string_view chars);

}  // namespace cdfchars
