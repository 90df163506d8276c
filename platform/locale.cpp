/*
 * Turns a LANG value into a Windows language id by cutting it down to its locale name and looking
 * that up in a fixed table, first whole and then by language alone.
 */
#include "platform/locale.h"

#include "platform/env.h"

#include <array>

namespace korvel::platform {

namespace {
struct LanguageEntry {
    const char* locale;  // language, or language_TERRITORY
    std::uint16_t id;
};
// Territory entries first: a full match wins over the language alone.
constexpr std::array<LanguageEntry, 20> kLanguages{{
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009},
    {"de_AT", 0x0C07}, {"de_CH", 0x0807}, {"fr_CA", 0x0C0C}, {"zh_TW", 0x0404},
    {"pt_BR", 0x0416}, {"en", 0x0409},    {"de", 0x0407},    {"fr", 0x040C},
    {"ja", 0x0411},    {"ko", 0x0412},    {"zh", 0x0804},    {"es", 0x0C0A},
    {"it", 0x0410},    {"pt", 0x0816},    {"ru", 0x0419},    {"nl", 0x0413},
}};
}  // namespace

std::uint16_t languageIdFromLocale(const std::string& lang) {
    if (lang.empty() || lang == "C" || lang == "POSIX" || lang.rfind("C.", 0) == 0) return kLanguageEnglishUS;
    // Drops the encoding and modifier: "de_AT.UTF-8" leaves "de_AT", found in the first pass as
    // 0x0C07. "fr_BE@euro" leaves "fr_BE", which has no entry, so the second pass finds "fr",
    // 0x040C.
    std::string name = lang.substr(0, lang.find_first_of(".@"));
    std::string language = name.substr(0, name.find('_'));
    for (const auto& e : kLanguages)
        if (name == e.locale) return e.id;
    for (const auto& e : kLanguages)
        if (language == e.locale) return e.id;
    return 0;
}

std::uint16_t defaultUiLanguage() { return languageIdFromLocale(getEnv("LANG").value_or("")); }

}  // namespace korvel::platform
