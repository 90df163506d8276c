#pragma once
// sccbridge's connection to its source-control provider: finding the
// configured provider, loading and initialising it, opening the project of a
// folder (from saved information or by asking the provider), closing and
// unloading, and the texts of provider results. One connection per process.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libkr.h"
#include "scc_api.h"

namespace korvel::scc {

// One gateway call's arguments. The texts are the array library's memory
// (krMalloc), given back by freeCommandArgs before any error is raised.
struct SccCommandArgs {
    char* command;
    char* comment;
    char** files;
    std::int32_t fileCount;
    std::uint8_t keepCheckedOut;
    std::uint8_t quiet;
    SccWindow window;
    const krArray* frame;
};

void freeCommandArgs(SccCommandArgs* record);

inline constexpr const char* kErrorId = "KORVEL:sccbridge:RevisionControlError";
inline constexpr const char* kOutOfMemory = "Sccbridge failed due to memory allocation problem.";
inline constexpr const char* kUntakeableText =
    "A text for the source control provider holds a NUL character or a lone surrogate, which it cannot take.";

// Whether every character of the char array reaches the provider as it is:
// none is NUL, at which the provider's text would end, and none is a lone
// surrogate, which has no bytes of its own. A text the provider cannot take
// is refused, never cut: a cut file or library name names another file.
bool providerCanTake(const krArray* a);

// Frees the record's texts and raises the module's error with the message
// as plain text (never a format).
[[noreturn]] void raiseRevisionControlError(SccCommandArgs* record, const std::string& message);
// The same with the text of a provider code.
[[noreturn]] void raiseProviderError(SccCommandArgs* record, std::int32_t code);
std::string providerErrorText(std::int32_t code);
// The names of a status word's bits, joined by ", ".
std::string statusText(std::int32_t word);

// Verbose output, through the environment's printing, while it is on.
void setVerbose(bool on);
bool verboseOn();
__attribute__((format(printf, 1, 2))) void verbose(const char* format, ...);

// The folder a path stands for: its full path, cut before the last separator
// when it names an existing file. A full path that does not fit the
// system's 260-byte path buffer raises the invalid-path text.
std::string folderOfPath(SccCommandArgs* record, const char* path);

// The installed providers: the value names of the registry key that lists
// them, in file order ("<name too long>" for a name beyond 127 bytes).
int countInstalledProviders();
std::vector<std::string> readInstalledProviders(int count);

class ProviderConnection {
public:
    static ProviderConnection& instance();

    bool loaded() const { return library_ != nullptr; }
    void* context() const { return context_; }
    std::int32_t capabilities() const { return capabilities_; }

    // Loads and initialises the provider unless one is loaded: the path set
    // by setExplicitPath, else the configured provider's.
    void ensureProvider(SccCommandArgs* record);
    void closeProject();
    // Also the module's exit hook.
    void unloadProvider();
    void setExplicitPath(std::optional<std::string> path) { explicitPath_ = std::move(path); }

    // 0 when the folder's project is open (or was), -1 when none is saved
    // for the folder, else the provider's code.
    std::int32_t openProjFromSavedInfo(SccCommandArgs* record, SccWindow window);
    // 0 when a project was chosen and opened, else the provider's code (2:
    // the user cancelled).
    std::int32_t promptAndOpenProject(SccCommandArgs* record, const char* path, SccWindow window);

    // The provider's functions (valid while loaded).
    struct Functions {
#define KORVEL_SCC_POINTER(name, params) std::int32_t(*name) params = nullptr;
        KORVEL_SCC_FUNCTIONS(KORVEL_SCC_POINTER)
#undef KORVEL_SCC_POINTER
    };
    const Functions& provider() const { return functions_; }

private:
    ProviderConnection() = default;
    std::string identifySCCSystem(SccCommandArgs* record);
    void loadProvider(SccCommandArgs* record, const std::string& path);

    void* library_ = nullptr;
    Functions functions_;
    void* context_ = nullptr;
    std::int32_t capabilities_ = 0;
    std::int32_t checkoutCommentLength_ = 0;
    std::int32_t commentLength_ = 0;
    std::string userName_;       // at most 31 characters
    std::string projectFolder_;  // the folder whose project is open
    std::optional<std::string> explicitPath_;
};

}  // namespace korvel::scc
