#pragma once
// The memory-shielding launcher's message catalogue (ids 0x800001 to
// 0x80000E, facility 0x80, English and Japanese), registered with the
// utility library.
#include <cstdint>
#include <string>

namespace korvel::launchers {

constexpr std::uint32_t STARTER_HELP = 0x800001;
constexpr std::uint32_t STARTER_ERR_GENERAL = 0x800002;
constexpr std::uint32_t STARTER_ERR_MISSING_ARG = 0x800003;
constexpr std::uint32_t STARTER_ERR_MISSING_MAIN = 0x800004;
// STARTER_ERR_LAUNCH_PROC (0x800005) and STARTER_ERR_RESERVE_MEM (0x800006): shield.h
constexpr std::uint32_t STARTER_WARNING_SHIELD_LEVEL = 0x800007;
constexpr std::uint32_t GUI_STARTER_WIN_CAPTION = 0x800008;
constexpr std::uint32_t GUI_STARTER_LABEL_LEVEL = 0x800009;
constexpr std::uint32_t GUI_STARTER_LABEL_ADDR = 0x80000A;
constexpr std::uint32_t GUI_STARTER_LABEL_APP = 0x80000B;
constexpr std::uint32_t GUI_STARTER_LABEL_OPT = 0x80000C;
constexpr std::uint32_t GUI_STARTER_BUTTON_RUN = 0x80000D;
constexpr std::uint32_t GUI_STARTER_LIST_LEVEL = 0x80000E;

// Registers the catalogue (loading the utility library on first use).
void registerShieldlaunchMessages();
// The text of an id in the current language; the built-in English text when
// the utility library is not there or does not know the id.
std::string shieldlaunchMessage(std::uint32_t id);

}  // namespace korvel::launchers
