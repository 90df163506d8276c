// Text strings, text conversions and class identifiers of the COM-like layer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libkr_host.h"
#include "platform/registry.h"
#include "typeinfo.h"

namespace korvel::ole {

BSTR SysAllocString(const std::u16string& text) {
    // One unit more for the terminator, which the copy below takes from c_str().
    auto* s = new char16_t[text.size() + 1];
    std::memcpy(s, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return s;
}

// Takes only what SysAllocString returned, as both sides use the array form of new and delete;
// null does nothing.
void SysFreeString(BSTR s) { delete[] s; }

// The project's one UTF-8 conversion, so a model file's malformed bytes read
// as U+FFFD here just as they do in the array library.
std::u16string wideOf(const std::string& text) {
    // Measured by a first call without output, then decoded into a string of that size.
    std::u16string out(kr::decodeUtf8(text, nullptr), u'\0');
    kr::decodeUtf8(text, out.data());
    return out;
}

std::string narrowOf(const char16_t* text) {
    // A null text reads as an empty one, since building the view below needs a real pointer.
    if (!text) return {};
    const std::u16string_view wide(text);
    std::string out(kr::encodeUtf8(wide, nullptr, SIZE_MAX), '\0');
    kr::encodeUtf8(wide, out.data(), out.size());
    return out;
}

std::u16string StringFromCLSID(const CLSID& g) {
    // The braced form has 38 characters and a terminator, 39 in all.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return wideOf(text);
}

HRESULT CLSIDFromString(const std::u16string& wide, CLSID* clsid) {
    const std::string text = narrowOf(wide.c_str());
    // Exactly {8-4-4-4-12} hexadecimal digits.
    static const char kPattern[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    // sizeof counts the terminator, hence the 1 taken off. The equal length also keeps both
    // indexes of the loop in range.
    if (text.size() != sizeof kPattern - 1) return CO_E_CLASSSTRING;
    std::uint8_t bytes[16];
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kPattern[i] != 'X') {
            if (text[i] != kPattern[i]) return CO_E_CLASSSTRING;
            continue;
        }
        const char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return CO_E_CLASSSTRING;
        // n counts hexadecimal digits only, two to a byte with the high half first: "3F" stores
        // 0x30, then adds 0x0F.
        if (n % 2 == 0) bytes[n / 2] = static_cast<std::uint8_t>(v << 4);
        else bytes[n / 2] |= static_cast<std::uint8_t>(v);
        ++n;
    }
    // Built apart, so *clsid stays untouched when the text is refused. The shifts make the digits
    // 12345678 the number 0x12345678 on any byte order.
    CLSID g;
    g.data1 = (std::uint32_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    g.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(g.data4, bytes + 8, 8);
    *clsid = g;
    return S_OK;
}

HRESULT CLSIDFromProgID(const std::u16string& progId, CLSID* clsid) {
    const auto registry = platform::Registry::load();
    const auto value = registry.value(platform::RegistryRoot::ClassesRoot, narrowOf(progId.c_str()) + "\\CLSID");
    if (!value) return REGDB_E_CLASSNOTREG;
    // A registered value that is not a class identifier is reported just like a missing one.
    return failed(CLSIDFromString(wideOf(*value), clsid)) ? REGDB_E_CLASSNOTREG : S_OK;
}

}  // namespace korvel::ole
