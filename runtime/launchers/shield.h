#pragma once
// Shielded process start: a child is created held at its first instruction,
// an address range is reserved in it with no access, and it is let go. The
// value KORVEL_SHIELD ("<level>,<base>") tells the child what was reserved.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::launchers {

enum ShieldLevel : std::int32_t { none = 0, minimum = 1, medium = 2, maximum = 3 };

constexpr std::uint32_t kShieldDefaultBase = 0x50000000u;
constexpr std::uint32_t kShieldDefaultEnd = 0x70000000u;
constexpr std::uint32_t kShieldMaximumBase = 0x10000000u;

// The level a word names ("none", "minimum", "medium", "maximum", exactly).
std::optional<ShieldLevel> shieldLevelFromWord(const std::string& word);
// End of the maximum range: 0x78000000 when the default UI language is
// English (United States), else 0x77000000.
std::uint32_t shieldMaximumEnd();
// "<level>,<base>", e.g. "1,1342177280".
std::string shieldHandOver(ShieldLevel level, std::uint32_t base);

struct ShieldOptions {
    std::uint32_t base = 0;
    std::uint32_t end = 0;
    ShieldLevel level = none;
    std::uint8_t dialog = 0;      // the request comes from the dialog
    std::uint8_t messageBox = 0;  // reports go to a message box
    std::string commandLine;      // the child's complete command line
};

// Where start_process shows its messages (the archive starter's output).
using ShowMessageFn = std::function<void(const std::string& text, const std::string& title)>;

// Starts <program>.exe with argv[1..] and waits for it. environment entries
// ("NAME=value") go into the own environment first. With shieldHonoured,
// "-shield <level>" pairs are taken out of the arguments and applied. The
// command line text (each argument in double quotes) is built for the trace;
// the child receives the arguments themselves. True once the child has ended.
bool start_process(const std::string& program, int argc, const char* const* argv,
                   const std::vector<std::string>& environment, bool shieldHonoured, const ShowMessageFn& show);

// What start_shielded needs from its program: the message report (a catalogue
// id and the message-box flag) and the dialog's restore.
struct ShieldHooks {
    std::function<void(std::uint32_t id, bool messageBox)> report;
    std::function<void()> restoreDialog;
};

constexpr std::uint32_t STARTER_ERR_LAUNCH_PROC = 0x800005;
constexpr std::uint32_t STARTER_ERR_RESERVE_MEM = 0x800006;

// Starts the request's command line with its level and range, and waits.
void start_shielded(ShieldOptions& options, const ShieldHooks& hooks);

}  // namespace korvel::launchers
