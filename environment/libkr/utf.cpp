// The conversion between the local code page (UTF-8 on this platform) and
// the 16-bit characters of char arrays. The array library's text calls and
// the utility library's code-page conversions both go through it, so a text
// that leaves one library comes back unchanged through the other.

#include "libkr_host.h"

namespace korvel::kr {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point of the well-formed sequence at s (n > 0 bytes left), with
// its length in *used; a byte that begins no well-formed sequence gives the
// replacement character and a length of one.
char32_t decodeOne(const unsigned char* s, std::size_t n, std::size_t* used) {
  *used = 1;
  const unsigned char c = s[0];
  std::size_t len = 0;
  char32_t cp = 0, least = 0;
  if (c < 0x80) {
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, least = 0x10000;
  } else {
    return kReplacement;
  }
  if (len > n) return kReplacement;
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *used = len;
  return cp;
}

std::size_t utf8Length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

void putUtf8(char32_t cp, char* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  switch (utf8Length(cp)) {
    case 1:
      o[0] = static_cast<unsigned char>(cp);
      break;
    case 2:
      o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    case 3:
      o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    default:
      o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
  }
}

}  // namespace

std::size_t decodeUtf8(std::string_view text, char16_t* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size(), units = 0;
  while (left > 0) {
    std::size_t used = 0;
    char32_t cp = decodeOne(s, left, &used);
    s += used;
    left -= used;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      if (out) {
        out[units] = static_cast<char16_t>(0xD800 + (cp >> 10));
        out[units + 1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      }
      units += 2;
    } else {
      if (out) out[units] = static_cast<char16_t>(cp);
      ++units;
    }
  }
  return units;
}

std::size_t encodeUtf8(std::u16string_view text, char* out, std::size_t room, std::size_t* consumed) {
  std::size_t i = 0, bytes = 0;
  while (i < text.size()) {
    char32_t cp = text[i];
    std::size_t units = 1;
    if (isHighSurrogate(cp) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      units = 2;
    } else if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
      cp = kReplacement;
    }
    const std::size_t len = utf8Length(cp);
    if (len > room - bytes) break;
    if (out) putUtf8(cp, out + bytes);
    bytes += len;
    i += units;
  }
  if (consumed) *consumed = i;
  return bytes;
}

}  // namespace korvel::kr
