/*
 * Starts a launcher or starter as a child process and waits for it to end, optionally with an
 * address range reserved in the child first. Both start functions follow one order: the shield
 * level and base go into KORVEL_SHIELD, the child is created suspended, the range is reserved,
 * then the child is resumed. Level none skips the suspension and the reservation. start_process
 * takes its settings from command-line arguments and reports through a message function, while
 * start_shielded takes a filled request and reports through hooks.
 */
#include "shield.h"

#include "datablock.h"

#include "platform/env.h"
#include "platform/locale.h"
#include "platform/process.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::launchers {

namespace pf = korvel::platform;

namespace {

constexpr std::uint32_t kTerminateCode = 0xFFFFFFFFu;

bool traceOn() { return pf::getEnv("RPKX_VERBOSE").has_value(); }

// The command line holds the archive's file name, which a terminal shows
// rather than obeys.
void traceLine(const std::string& text) {
    std::string line = terminalSafe(text, STDOUT_FILENO) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// "NAME=value" into the own environment; an empty value removes the name, as
// setting a variable to nothing does on the system the starters come from.
void putEnvironment(const std::string& entry) {
    // The first "=" splits the entry, so "A=b=c" sets A to "b=c". An entry without a name is
    // ignored.
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return;
    std::string value = entry.substr(eq + 1);
    pf::setEnv(entry.substr(0, eq), value.empty() ? std::nullopt : std::optional<std::string>(value));
}

void setHandOver(ShieldLevel level, std::uint32_t base) {
    pf::setEnv("KORVEL_SHIELD", shieldHandOver(level, base));
}

}  // namespace

std::optional<ShieldLevel> shieldLevelFromWord(const std::string& word) {
    if (word == "none") return none;
    if (word == "minimum") return minimum;
    if (word == "medium") return medium;
    if (word == "maximum") return maximum;
    return std::nullopt;
}

std::uint32_t shieldMaximumEnd() {
    return pf::defaultUiLanguage() == pf::kLanguageEnglishUS ? 0x78000000u : 0x77000000u;
}

// The level goes out as its number and the base in decimal: base 0x1000 gives the level's number
// followed by ",4096".
std::string shieldHandOver(ShieldLevel level, std::uint32_t base) {
    return std::to_string(std::int32_t(level)) + "," + std::to_string(base);
}

// True means the child was started and has ended; its exit code is not passed on. With
// shieldHonoured false, "-shield" and its word reach the child like other arguments, as
// open_archive needs when another installation's starter is to handle them.
bool start_process(const std::string& program, int argc, const char* const* argv,
                   const std::vector<std::string>& environment, bool shieldHonoured, const ShowMessageFn& show) {
    // Set before the start, because the child receives these values through this process's
    // environment.
    for (const auto& entry : environment) putEnvironment(entry);

    ShieldLevel level = minimum;
    std::uint32_t base = kShieldDefaultBase, end = kShieldDefaultEnd;
    bool shieldGiven = false;

    const std::string exe = program + ".exe";
    struct stat st;
    if (::stat(exe.c_str(), &st) != 0) {
        show(" rpkxrun application does not exist.", "Error");
        return false;
    }

    std::string commandLine = "\"" + exe + "\" ";
    std::vector<std::string> childArgs{exe};
    // For "a.rpkx -shield medium" the child gets only "a.rpkx"; the option and its word are
    // consumed here.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        if (shieldHonoured && arg == "-shield") {
            if (i + 1 >= argc) {
                show("Missing memory shielding level", "Error");
                return false;
            }
            shieldGiven = true;
            const std::string word = argv[++i] ? argv[i] : "";
            auto named = shieldLevelFromWord(word);
            // An unknown word only warns: shieldGiven stays set, so the start is still shielded.
            if (!named) {
                show("You specified wrong shield argument, default minimum is used", "Warning");
            } else if (*named == maximum) {
                level = maximum;
                base = kShieldMaximumBase;
                end = shieldMaximumEnd();
            } else if (*named != minimum) {
                level = *named;
            }
            continue;
        }
        commandLine += "\"" + arg + "\" ";
        childArgs.push_back(arg);
    }
    if (traceOn()) traceLine("Launch process:" + commandLine);

    pf::StartOptions options;
    options.inheritHandles = true;
    if (shieldGiven) {
        setHandOver(level, base);
        // Held before its first instruction, so the child cannot occupy part of the range before
        // it is reserved.
        options.suspended = level != none;
        auto child = pf::Process::start(childArgs, options);
        if (!child) return false;
        if (level != none) {
            if (!child->reserve(base, end)) {
                child->terminate(kTerminateCode);
                // The hand-over must not outlive the failed reservation, or later children would
                // inherit it.
                pf::setEnv("KORVEL_SHIELD", std::nullopt);
                show("Memory shielding failed.", "Error");
                return false;
            }
            child->resume();
        }
        child->wait();
        return true;
    }
    auto child = pf::Process::start(childArgs, options);
    if (!child) return false;
    child->wait();
    return true;
}

void start_shielded(ShieldOptions& request, const ShieldHooks& hooks) {
    setHandOver(request.level, request.base);
    pf::StartOptions options;
    options.inheritHandles = false;
    options.suspended = request.level != none;
    auto child = pf::Process::start(pf::splitCommandLine(request.commandLine), options);
    if (!child) {
        if (request.dialog && hooks.restoreDialog) hooks.restoreDialog();
        if (hooks.report) hooks.report(STARTER_ERR_LAUNCH_PROC, request.messageBox != 0);
        return;
    }
    if (request.level != none) {
        if (!child->reserve(request.base, request.end)) {
            // Saved at once, since the clean-up calls below may overwrite errno.
            int lastError = errno;
            child->terminate(kTerminateCode);
            // The request belongs to the caller, which sees from this that shielding is off after
            // the failure.
            request.level = none;
            pf::setEnv("KORVEL_SHIELD", std::nullopt);
            if (request.dialog && hooks.restoreDialog) hooks.restoreDialog();
            errno = lastError;  // the report carries why the reservation failed
            if (hooks.report) hooks.report(STARTER_ERR_RESERVE_MEM, request.messageBox != 0);
            return;
        }
        child->resume();
    }
    child->wait();
}

}  // namespace korvel::launchers
