/*
 * Finds, loads and drives a source-control provider library through one process-wide connection.
 * ensureProvider comes first: it takes the explicit path or looks up the configured one, resolves
 * the functions and initialises the provider. A project is then opened for a folder, from saved
 * names or by prompting. The context, the function table and the open folder last between calls,
 * and projectFolder_ spares reopening the same project. Errors leave through
 * raiseRevisionControlError, which frees the call's record and does not return, so whatever else
 * must be released has to be dealt with before it.
 */
#include "connection.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "libkep.h"
#include "libkr_host.h"
#include "module_entry.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace korvel::scc {

namespace pf = korvel::platform;

namespace {

// Lasts from call to call, so verbose mode stays on until it is switched off.
bool g_verbose = false;

// Under this key a value's name is a provider's name and its data names a second key, whose
// SCCServerPath value holds the library path.
constexpr const char* kProvidersKey = "Software\\SourceCodeControlProvider\\InstalledSCCProviders";
constexpr std::size_t kPathBytes = 260;        // the system's path buffer
constexpr std::size_t kUserNameBytes = 32;
constexpr std::size_t kProviderNameLimit = 127;

// Ordered by provider code: the text at index i belongs to code -(i + 1). A text added or removed
// in the middle would shift the meaning of those after it.
constexpr const char* kProviderErrors[] = {
    "Project could not be initialized.",
    "Project is unknown to the source code control system.",
    "The project did not exist or could not be created.",
    "File is not checked out, so cannot be checked in.",
    "File is already checked out.",
    "File is locked, prohibiting creation of new versions.",
    "File(s) are exclusively checked out by someone else.",
    "Problem accessing the source control system, likely due to network or contention problem.  Try again later.",
    "Check in could not be performed because another user has checked in ahead and merging is not allowed.",
    "The selected file is already under source code control.",
    "The file is not under source code control.",
    "Cannot get a file that is already checked out.",
    "Specified an invalid version or date/time.",
    "The source code control system does not support this operation.",
    "Internal error in source control system",
    "Source control system did not perform the reqested operation",
    "The type of file (e.g. binary) is not supported by the source code control system.",
    "File has been auto-merged, but has not been checked in pending user verification.",
    "File has been auto-merged, but has not been checked in due to a merge conflict which must be manually resolved.",
    "Catastraphic failure.",
    "Could not login into the source control system.",
    "A project is already open.",
    "Invalid project syntax.",
    "Invalid or unusable file path.",
    "No project is currently open.",
    "This operation is not authorized.",
    "Invalid file name syntax.",
    "Local file not found.",
    "Could not connect to source control server.",
};

// Ordered by bit number: the first name stands for bit 0 (value 1), the last for bit 12 (value
// 4096).
constexpr const char* kStatusBits[] = {
    "SCC_STATUS_CONTROLLED", "SCC_STATUS_CHECKEDOUT", "SCC_STATUS_OUTOTHER", "SCC_STATUS_OUTEXCLUSIVE",
    "SCC_STATUS_OUTMULTIPLE", "SCC_STATUS_OUTOFDATE", "SCC_STATUS_DELETED", "SCC_STATUS_LOCKED",
    "SCC_STATUS_MERGED", "SCC_STATUS_SHARED", "SCC_STATUS_PINNED", "SCC_STATUS_MODIFIED",
    "SCC_STATUS_OUTBYUSER",
};

// Arrays handed to an environment function, destroyed with this object.
class CallArrays {
public:
    // The record is only borrowed, so that a failed creation can free the call's texts before it
    // raises.
    explicit CallArrays(SccCommandArgs* record) : record_(record) {}
    ~CallArrays() {
        for (krArray* a : arrays_) krDestroyArray(a);
    }
    // A copy would hold the same pointers, and both destructors would destroy the arrays.
    CallArrays(const CallArrays&) = delete;
    CallArrays& operator=(const CallArrays&) = delete;
    void addText(const std::string& text) {
        krArray* a = krCreateString(text.c_str());
        // Tested before the push, so the list holds no null and the destructor needs no test.
        if (!a) raiseRevisionControlError(record_, kOutOfMemory);
        arrays_.push_back(a);
    }
    int count() const { return int(arrays_.size()); }
    krArray** data() { return arrays_.data(); }

private:
    SccCommandArgs* record_;
    std::vector<krArray*> arrays_;
};

// Results of an environment function, destroyed with this object.
template <int N>
struct CallResults {
    // Starts as all nulls, so slots that a failed call left unfilled are skipped on destruction.
    std::array<krArray*, N> slots{};
    ~CallResults() {
        for (krArray* a : slots)
            if (a) krDestroyArray(a);
    }
};

// Runs an environment function with the trap set, so that a failing call
// answers false instead of raising.
template <int N>
bool callKorvel(const char* name, CallResults<N>& results, CallArrays& inputs) {
    kepSetTrapFlag(1);
    // Zero means the function ran; a result slot may still be null, which textOf turns into an
    // empty optional.
    return kepCallKorvel(N, results.slots.data(), inputs.count(), inputs.data(), name) == 0;
}

// An empty optional means there was no array or no text to be had, which callers can tell from a
// text of length zero. The library's copy is freed once the string holds it.
std::optional<std::string> textOf(const krArray* a) {
    if (!a) return std::nullopt;
    char* t = krArrayToString(a);
    if (!t) return std::nullopt;
    std::string s = t;
    krFree(t);
    return s;
}

// A text the environment saved, for a provider buffer of kProjectTextBytes:
// whole, or refused with the code's text; never cut, which would name
// another project.
std::string providerText(SccCommandArgs* record, const krArray* a, std::int32_t tooLong) {
    // Tested on the array itself, because the conversion ends at a NUL and the length test below
    // would then see only the shortened text.
    if (!providerCanTake(a)) raiseRevisionControlError(record, kUntakeableText);
    std::string text = textOf(a).value_or("");
    // The buffer also holds the terminator, so the longest text that passes has kProjectTextBytes
    // - 1 bytes.
    if (text.size() >= kProjectTextBytes) raiseProviderError(record, tooLong);
    return text;
}

// The size comes from the buffer's type, so the two cannot disagree. snprintf would cut a long
// text silently, so callers pass only texts whose length was tested beforehand.
template <std::size_t N>
void copyInto(char (&buffer)[N], const std::string& text) {
    std::snprintf(buffer, N, "%s", text.c_str());
}

}  // namespace

bool providerCanTake(const krArray* a) {
    // Null and non-text arrays pass here, since they hold no characters to object to; what they
    // mean is left to the caller.
    if (!a || !krIsChar(a)) return true;
    const std::size_t count = krGetNumberOfElements(a);
    // An empty array is answered first, so its character pointer is not used.
    return count == 0 || korvel::kr::isStorableText(std::u16string_view(krGetChars(a), count));
}

void freeCommandArgs(SccCommandArgs* record) {
    if (!record) return;
    krFree(record->command);
    krFree(record->comment);
    if (record->files) {
        for (std::int32_t i = 0; i < record->fileCount; ++i) krFree(record->files[i]);
        krFree(record->files);
    }
    // Cleared so that a second call on the same record finds nothing left to free. The record
    // itself is not freed here; it stays with whoever allocated it.
    record->command = record->comment = nullptr;
    record->files = nullptr;
    record->fileCount = 0;
}

void raiseRevisionControlError(SccCommandArgs* record, const std::string& message) {
    // The message is a string of its own by now, so it outlives the record's texts even when it
    // was built from the command.
    freeCommandArgs(record);
    kepErrMsgIdAndTxt(kErrorId, "%s", message.c_str());
}

std::string providerErrorText(std::int32_t code) {
    // Widened before the sign is turned, as the smallest 32-bit value has no positive counterpart.
    // Code -1 gives index 0 and -29 gives 28, the last text; zero and positive codes give a
    // negative index and so "Unknown error".
    const std::int64_t index = -std::int64_t(code) - 1;
    if (index < 0 || index >= std::int64_t(std::size(kProviderErrors))) return "Unknown error";
    return kProviderErrors[index];
}

void raiseProviderError(SccCommandArgs* record, std::int32_t code) {
    raiseRevisionControlError(record, providerErrorText(code));
}

std::string statusText(std::int32_t word) {
    // Answered before the loop, because -1 has all bits set and would otherwise list every name.
    if (word == -1) return "SCC_STATUS_INVALID";
    if (word == 0) return "SCC_STATUS_NOTCONTROLLED";
    std::string text;
    for (std::size_t bit = 0; bit < std::size(kStatusBits); ++bit) {
        // A word of 3 gives "SCC_STATUS_CONTROLLED, SCC_STATUS_CHECKEDOUT". Bits beyond the table
        // are passed over, so a word with only such bits gives an empty text.
        if (!(std::uint32_t(word) & (1u << bit))) continue;
        if (!text.empty()) text += ", ";
        text += kStatusBits[bit];
    }
    return text;
}

void setVerbose(bool on) { g_verbose = on; }
bool verboseOn() { return g_verbose; }

void verbose(const char* format, ...) {
    if (!g_verbose) return;
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up its argument list, so the second needs a copy taken beforehand.
    va_list again;
    va_copy(again, args);
    // This pass writes nothing and only measures the text. A negative answer means it could not be
    // formatted, and an empty text is printed then.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? std::size_t(n) : 0, '\0');
    // The extra byte is for the terminator, which lands on the one std::string already keeps
    // behind its last character.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    kepPrintf("%s", text.c_str());
}

std::string folderOfPath(SccCommandArgs* record, const char* path) {
    std::optional<std::string> full = pf::fullPath(path ? path : "");
    // The limit includes the terminator, so 259 bytes is the longest path accepted. The raise does
    // not return, so the optional holds a value from here on.
    if (!full || full->size() >= kPathBytes) raiseProviderError(record, kInvalidFilePath);
    struct stat st;
    // Only something that exists and is not a folder is cut: an existing "/work/a.txt" gives
    // "/work". A path that cannot be examined is kept whole and taken as the folder.
    if (::stat(full->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        const std::size_t cut = full->rfind('/');
        if (cut != std::string::npos) full->resize(cut);
    }
    return *full;
}

int countInstalledProviders() {
    return int(pf::Registry::load().valueNames(pf::RegistryRoot::LocalMachine, kProvidersKey).size());
}

std::vector<std::string> readInstalledProviders(int count) {
    const std::vector<std::string> names =
        pf::Registry::load().valueNames(pf::RegistryRoot::LocalMachine, kProvidersKey);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        // The registry is loaded afresh here and may list fewer names than when the count was
        // taken; the gaps are filled, so the result still has count entries.
        if (std::size_t(i) >= names.size()) out.emplace_back("<name not found>");
        else if (names[std::size_t(i)].size() > kProviderNameLimit) out.emplace_back("<name too long>");
        else out.push_back(names[std::size_t(i)]);
    }
    return out;
}

ProviderConnection& ProviderConnection::instance() {
    // Built at the first call; the private constructor keeps other code from making a second
    // connection.
    static ProviderConnection connection;
    return connection;
}

// Follows a chain of three lookups: cmopts gives the provider's name, the registry turns the name
// into a key, and that key gives the library path. A failure at any step raises.
std::string ProviderConnection::identifySCCSystem(SccCommandArgs* record) {
    verbose("sccbridge: identifySCCSystem\n");
    std::string name;
    {
        CallArrays none(record);
        CallResults<1> out;
        if (!callKorvel("cmopts", out, none)) {
            verbose("sccbridge: error calling cmopts\n");
            raiseRevisionControlError(record, "Source control provider not installed properly");
        }
        // An answer that is not text becomes an empty name, which then goes to the registry lookup
        // like any other.
        name = textOf(out.slots[0]).value_or("");
    }
    verbose("sccbridge: cmopts returned SCC provider name \"%s\"\n", name.c_str());
    if (::strcasecmp(name.c_str(), "None") == 0)
        raiseRevisionControlError(
            record, "No source control system is configured. Select a source control system from preferences.");

    // Shared by both registry steps, which differ in key, value and error text. A call that
    // succeeds without giving a text counts as failed too. The arrays are destroyed when the
    // lambda returns.
    auto queryRegistry = [&](const std::string& key, const std::string& value, const char* failure) {
        CallArrays in(record);
        in.addText("HKEY_LOCAL_MACHINE");
        in.addText(key);
        in.addText(value);
        CallResults<1> out;
        std::optional<std::string> text;
        if (callKorvel("winqueryreg", out, in)) text = textOf(out.slots[0]);
        if (!text) {
            verbose("sccbridge: error calling winqueryreg\n");
            raiseRevisionControlError(record, failure);
        }
        return *text;
    };
    const std::string key =
        queryRegistry(kProvidersKey, name, "Source control provider is not present or not installed properly.");
    verbose("sccbridge: winqueryreg returned key name \"%s\"\n", key.c_str());
    const std::string path = queryRegistry(key, "SCCServerPath", "Source control provider not installed properly");
    verbose("sccbridge: winqueryreg returned library path \"%s\"\n", path.c_str());
    return path;
}

void ProviderConnection::ensureProvider(SccCommandArgs* record) {
    // A loaded provider is kept whatever explicitPath_ says, so a changed path takes effect only
    // after unloadProvider.
    if (loaded()) return;
    // The configured provider is not looked up when an explicit path is set, so such a path works
    // even where none is configured.
    loadProvider(record, explicitPath_ ? *explicitPath_ : identifySCCSystem(record));
}

void ProviderConnection::loadProvider(SccCommandArgs* record, const std::string& path) {
    // Only a regular file reaches the loader, which would wait for ever on a
    // pipe that the path (given to SET_DLL or read from the registry) names.
    const auto file = pf::findLibrary(path);
    // No file found leaves the pointer null, which ends in the same error as a library that does
    // not load.
    void* library = file ? pf::loadLibraryByPath(*file) : nullptr;
    // A provider that lacks a function the bridge calls cannot serve it.
    Functions functions;
    bool complete = library != nullptr;
// Expanded once for each name in KORVEL_SCC_FUNCTIONS. The first symbol not found clears
// `complete`, and the remaining ones are then skipped.
#define KORVEL_SCC_RESOLVE(name, params)                                                              \
    if (complete) {                                                                                   \
        functions.name = reinterpret_cast<decltype(functions.name)>(pf::findSymbol(library, #name)); \
        complete = functions.name != nullptr;                                                         \
    }
    KORVEL_SCC_FUNCTIONS(KORVEL_SCC_RESOLVE)
#undef KORVEL_SCC_RESOLVE
    if (!complete) {
        // SccInitialize has not run yet, so the library goes without SccUninitialize. The members
        // are still untouched, so loaded() stays false.
        if (library) pf::unloadLibrary(library);
        verbose("Failed to load library \"%s\"\n", path.c_str());
        raiseRevisionControlError(record, "Failed to load Source code control provider");
    }
    library_ = library;
    functions_ = functions;

    // A folder remembered from an earlier provider would make openProjFromSavedInfo believe that
    // its project is already open in this one.
    userName_.clear();
    projectFolder_.clear();
    // A name of 32 bytes or more is left out, not cut, and the provider then gets an empty user
    // name. This keeps the later copies into 32-byte buffers whole.
    if (const char* user = std::getenv("USER"); user && std::strlen(user) < kUserNameBytes) userName_ = user;

    char providerName[kProviderNameBytes] = {};
    char auxPathLabel[kProjectTextBytes] = {};
    context_ = nullptr;
    capabilities_ = 0;
    // The record may be null, and the provider then gets no window. The provider name and path
    // label are received but not kept; context, capabilities and comment lengths are.
    const std::int32_t r = functions_.SccInitialize(&context_, record ? record->window : nullptr, "KORVEL", providerName,
                                                    &capabilities_, auxPathLabel, &checkoutCommentLength_,
                                                    &commentLength_);
    // Only a negative code is a failure; a positive one counts as initialised.
    if (r < 0) {
        verbose("sccbridge: SCC provider failed to initialize: %s\n", std::to_string(r).c_str());
        // Undone before the raise, which does not return. With library_ still set, the next
        // ensureProvider would take a provider that never started for a working one.
        pf::unloadLibrary(library_);
        library_ = nullptr;
        functions_ = {};
        raiseRevisionControlError(record, "Unable to initialize the source control provider.");
    }
    verbose("sccbridge: SCC provider initialized successfully\n");
}

// The provider is told, and let go, whatever memory is left for the
// verbose lines about it; a line that could not be made is raised after.
void ProviderConnection::closeProject() {
    korvel::FirstFailure failure;
    failure.attempt([] { verbose("sccbridge: closing current project\n"); });
    // Needs a loaded provider, as the pointer is null otherwise. The code it returns is not looked
    // at, so closing with no project open raises nothing here.
    functions_.SccCloseProject(context_);
    failure.raise();
}

void ProviderConnection::unloadProvider() {
    // Makes a second unload do nothing, as when the exit hook runs after an UNLOAD command.
    if (!loaded()) return;
    korvel::FirstFailure failure;
    failure.attempt([] { verbose("sccbridge: Unloading SCC DLL\n"); });
    failure.attempt([this] { closeProject(); });
    // The order matters: closing the project and uninitialising both run code inside the library,
    // so it can be unloaded only after them.
    functions_.SccUninitialize(context_);
    pf::unloadLibrary(library_);
    // Cleared before the held failure is raised, so the connection does not keep pointers into a
    // library that is gone.
    library_ = nullptr;
    functions_ = {};
    failure.raise();
}

std::int32_t ProviderConnection::openProjFromSavedInfo(SccCommandArgs* record, SccWindow window) {
    // The first file alone decides the folder, so files from other folders are handled under this
    // one's project.
    const std::string folder = folderOfPath(record, record->fileCount > 0 ? record->files[0] : "");
    if (folder == projectFolder_) {
        verbose("sccbridge: (openProjFromSavedInfo) already in this folder\n");
        return kOk;
    }
    char projectName[kProjectTextBytes] = {};
    char auxPath[kProjectTextBytes] = {};
    {
        CallArrays in(record);
        in.addText(folder);
        CallResults<2> out;
        if (!callKorvel("getsccprj", out, in) || !out.slots[0] || !out.slots[1]) {
            verbose("sccbridge: error calling getsccprj\n");
            raiseRevisionControlError(record, "Source control provider is not present or not installed properly.");
        }
        // Leaves before closeProject, so the project open until now stays open and projectFolder_
        // still tells the truth.
        if (textOf(out.slots[0]).value_or("").empty()) {
            verbose("sccbridge: (openProjFromSavedInfo) No project name stored\n");
            return -1;
        }
        // Both texts are read before the current project is closed, so a text that is refused
        // leaves that project open.
        std::string name = providerText(record, out.slots[0], kInvalidProjectSyntax);
        std::string aux = providerText(record, out.slots[1], kInvalidFilePath);
        closeProject();
        if (name.empty()) name = folder;
        // Turns back the marks that promptAndOpenProject saves for empty answers; the spellings in
        // both places have to agree.
        if (name == "##no_project_name##") name.clear();
        if (aux == "##no_path##") aux.clear();
        copyInto(projectName, name);
        copyInto(auxPath, aux);
    }
    char user[kUserNameBytes] = {};
    copyInto(user, userName_);
    const std::int32_t r = functions_.SccOpenProject(context_, window, user, projectName, folder.c_str(), auxPath, "",
                                                     nullptr, kOpenProjectSilent);
    if (r == kOk) {
        verbose("sccbridge: (openProjFromSavedInfo) current working folder is now \"%s\"\n", folder.c_str());
        projectFolder_ = folder;
    } else if (r < 0) {
        verbose("sccbridge: (openProjFromSavedInfo) error calling SccOpenProject\n");
        // The former project was closed above, so its folder must not pass for open at the next
        // call.
        projectFolder_.clear();
    }
    return r;
}

std::int32_t ProviderConnection::promptAndOpenProject(SccCommandArgs* record, const char* path, SccWindow window) {
    const std::string folder = folderOfPath(record, path);
    verbose("sccbridge: promptAndOpenProject\n");
    char user[kUserNameBytes] = {};
    char projectName[kProjectTextBytes] = {};
    char localPath[kPathBytes] = {};
    char auxPath[kProjectTextBytes] = {};
    std::int32_t isNew = 0;
    copyInto(user, userName_);
    // folderOfPath has already refused anything of 260 bytes or more, so this copy is whole.
    copyInto(localPath, folder);
    std::int32_t r =
        functions_.SccGetProjPath(context_, window, user, projectName, localPath, auxPath, 0, &isNew);
    // Nothing has been closed yet, so a user who cancels keeps the project that was open.
    if (r != kOk) return r;

    // An empty name cannot be saved as it is, because openProjFromSavedInfo reads an empty name as
    // no project saved.
    const std::string savedName = projectName[0] ? projectName : "##no_project_name##";
    const std::string savedAux = auxPath[0] ? auxPath : "##no_path##";
    verbose("sccbridge:  SccGetProjPath succeeded.\nProject name \"%s\", AuxPath \"%s\"\n", savedName.c_str(),
            savedAux.c_str());
    closeProject();
    r = functions_.SccOpenProject(context_, window, user, projectName, folder.c_str(), auxPath, "", nullptr,
                                  kOpenProjectSilent);
    if (r != kOk) return r;
    verbose("sccbridge:  SccOpenProject succeeded.\nSaving project info for dicrectory \"%s\"\n", folder.c_str());
    {
        CallArrays in(record);
        in.addText(folder);
        in.addText(savedName);
        in.addText(savedAux);
        CallResults<1> none;
        kepSetTrapFlag(1);
        // The outcome is not tested: the project is already open, and a failed save only means
        // that the folder has no fresh entry for the next time.
        kepCallKorvel(0, none.slots.data(), in.count(), in.data(), "savesccprj");
    }
    verbose("sccbridge: (promptAndOpenProject) current working folder is now \"%s\"\n", folder.c_str());
    projectFolder_ = folder;
    return kOk;
}

}  // namespace korvel::scc
