#pragma once
// The system default user-interface language as a Windows language id,
// taken from LANG: unset, empty, "C" or "POSIX" count as English (United
// States), 0x0409.
#include <cstdint>
#include <string>

namespace korvel::platform {

constexpr std::uint16_t kLanguageEnglishUS = 0x0409;

std::uint16_t defaultUiLanguage();
// The id for one LANG value ("de_DE.UTF-8" gives 0x0407); a language this
// table does not know gives 0 (neutral).
std::uint16_t languageIdFromLocale(const std::string& lang);

}  // namespace korvel::platform
