// The conversion between the local code page (UTF-8 on this platform) and
// the 16-bit characters of char arrays. The array library's text calls and
// the utility library's code-page conversions both go through it, so a text
// that leaves one library comes back unchanged through the other. Beside it,
// the single-byte code pages that file formats older than Unicode keep
// their texts in.

#include "libkr_host.h"

namespace korvel::kr {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point of the sequence at s (n > 0 bytes left), with its length
// in *used. Where no well-formed sequence begins, the longest start of one
// (its maximal subpart, at least one byte) gives one replacement character,
// as Unicode recommends: "E2 82 41" is U+FFFD then "A", and the "41" is
// never swallowed by a sequence it cannot belong to.
char32_t decodeOne(const unsigned char* s, std::size_t n, std::size_t* used) {
  *used = 1;
  const unsigned char c = s[0];
  if (c < 0x80) return c;
  // The well-formed forms (Unicode's table of them): the lead byte fixes the
  // length and the range of the second byte, which is where overlongs,
  // surrogates and values above U+10FFFF are excluded; later bytes are any
  // continuation byte.
  std::size_t len = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return kReplacement;  // a continuation byte, C0, C1 or F5 to FF
  }
  for (std::size_t i = 1; i < len; ++i) {
    const bool fits = i < n && s[i] >= (i == 1 ? low : 0x80) && s[i] <= (i == 1 ? high : 0xBF);
    if (!fits) {
      *used = i;
      return kReplacement;
    }
    cp = (cp << 6) | (s[i] & 0x3F);
  }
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

bool isStorableText(std::u16string_view text, bool nulAllowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if ((c == u'\0' && !nulAllowed) || isLowSurrogate(c)) return false;
    if (isHighSurrogate(c)) {
      if (i + 1 == text.size() || !isLowSurrogate(text[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

std::size_t wholeUtf8Length(std::string_view text) {
  std::size_t start = text.size();
  for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  if (start == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const std::size_t needed = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  return needed > text.size() - (start - 1) ? start - 1 : text.size();
}

// ISO 8859-15 is ISO 8859-1 with eight positions given to other
// characters (the euro sign and letters of French, Finnish and Estonian).
namespace {

struct Exception {
  unsigned char byte;
  char16_t character;
};
constexpr Exception kLatin9[] = {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
                                 {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}};

char16_t characterOf(CodePage page, unsigned char byte) {
  if (page == CodePage::latin9)
    for (const Exception& e : kLatin9)
      if (e.byte == byte) return e.character;
  return byte;
}

}  // namespace

std::u16string decodeCodePage(CodePage page, std::string_view bytes) {
  std::u16string text(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = characterOf(page, static_cast<unsigned char>(bytes[i]));
  return text;
}

bool encodeCodePage(CodePage page, std::u16string_view text, std::string* out) {
  std::string bytes(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    int byte = c <= 0xFF && characterOf(page, static_cast<unsigned char>(c)) == c ? c : -1;
    if (page == CodePage::latin9)
      for (const Exception& e : kLatin9)
        if (e.character == c) byte = e.byte;
    if (byte < 0) return false;
    bytes[i] = static_cast<char>(byte);
  }
  if (out) *out = std::move(bytes);
  return true;
}

}  // namespace korvel::kr
