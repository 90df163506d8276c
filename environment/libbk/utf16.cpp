#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <string>
#include <string_view>

#include "entry_guard.h"
#include "libbk.h"
#include "libkr.h"
#include "libkr_host.h"

namespace {

// The local code page is UTF-8 here; the conversion is the array library's,
// so text converted here matches what the array library makes of it.
char16_t* lcp_to_utf16_mtBody(const char* text, int length) {
    if (!text) return nullptr;
    const std::string_view bytes(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
    const size_t units = korvel::kr::decodeUtf8(bytes, nullptr);
    auto* result = static_cast<char16_t*>(krMallocEx((units + 1) * sizeof(char16_t)));
    if (!result) return nullptr;
    korvel::kr::decodeUtf8(bytes, result);
    result[units] = 0;
    return result;
}

size_t utf16_strlenBody(const char16_t* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace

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

KORVEL_GUARDED_ENTRY(lcp_to_utf16_mt, lcp_to_utf16_mtBody, static_cast<char16_t*>(nullptr))
KORVEL_GUARDED_ENTRY(utf16_strlen, utf16_strlenBody, size_t{0})
