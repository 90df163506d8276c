#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

#include "libbk.h"
#include "libkr.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s (n bytes left); returns the code point and
// advances, or the replacement character for a malformed sequence (one
// byte consumed).
char32_t decodeOne(const unsigned char*& s, size_t n) {
    const unsigned char c = s[0];
    int len = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) {
        ++s;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        ++s;
        return kReplacement;
    }
    if (static_cast<size_t>(len) > n) {
        ++s;
        return kReplacement;
    }
    for (int i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            ++s;
            return kReplacement;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++s;
        return kReplacement;
    }
    s += len;
    return cp;
}

}  // namespace

char16_t* lcp_to_utf16_mt(const char* text, int length) {
    if (!text) return nullptr;
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    std::vector<char16_t> out;
    out.reserve(n + 1);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = s + n;
    while (s < end) {
        char32_t cp = decodeOne(s, static_cast<size_t>(end - s));
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    out.push_back(0);
    auto* result = static_cast<char16_t*>(krMallocEx(out.size() * sizeof(char16_t)));
    if (!result) return nullptr;
    std::memcpy(result, out.data(), out.size() * sizeof(char16_t));
    return result;
}

size_t utf16_strlen(const char16_t* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// The locale the user's environment asks for (LC_ALL, LC_CTYPE, LANG), not
// the one the process happens to have set: a program that never called
// setlocale still answers with the user's character map.
const char* I18N::Ostrovane::UnicodeConverterX::getDefaultName() {
    static const std::string name = [] {
        locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (!user) user = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
        std::string codeset = user ? nl_langinfo_l(CODESET, user) : "ANSI_X3.4-1968";
        if (user) freelocale(user);
        return codeset;
    }();
    return name.c_str();
}
