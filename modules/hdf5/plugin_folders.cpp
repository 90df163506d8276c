#include "plugin_folders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.h"
#include "identifier_memo.h"
#include "outside_files.h"

namespace h5bridge {
namespace {

// libhdf5 1.10.8 (H5PL__find_plugin_in_path) tries, folder after folder of
// its plug-in path, every entry whose name begins with "lib" and holds
// ".so" or ".dylib" and that is no folder (stat follows links), until one
// is the filter.
bool isCandidateName(std::string_view name) {
    return name.substr(0, 3) == "lib" &&
           (name.find(".so") != std::string_view::npos || name.find(".dylib") != std::string_view::npos);
}

// Why an entry the library would try must not be loaded: it exists as
// neither a regular file nor a folder. One the library cannot stat ends
// its search with its own error.
std::optional<std::string> refusedEntry(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return std::nullopt;
    return path + " is a plug-in the library would load and not a regular file";
}

// A folder as stat finds it (following links, as the library's opendir
// does): which folder it is and when its entries last changed. The kernel
// sets the change time on every entry made, removed or renamed, and no
// caller can set it back; a folder that is not there (or cannot be
// reached) is told by the error.
struct FolderState {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};

    bool operator==(const FolderState& other) const {
        return error == other.error && device == other.device && inode == other.inode &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FolderState stateOf(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {errno == 0 ? -1 : errno};
    return {0, st.st_dev, st.st_ino, st.st_ctim};
}

// What a listing of a folder found: the first entry refused, and the
// entries that are links, whose targets can change without the folder.
struct Listing {
    FolderState state;
    std::optional<std::string> refused;
    std::vector<std::string> links;
};

Listing list(const std::string& folder, const FolderState& state) {
    Listing listing{state, std::nullopt, {}};
    if (state.error != 0) return listing;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir);
    if (!entries) return listing;  // nor can the library list it
    while (const dirent* entry = ::readdir(entries.get())) {
        if (!isCandidateName(entry->d_name)) continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat own {};
        if (entry->d_type == DT_LNK ||
            (entry->d_type == DT_UNKNOWN && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode))) {
            listing.links.push_back(path);
        }
        if (!listing.refused) listing.refused = refusedEntry(path);
    }
    return listing;
}

// A change made within the same tick of a file system's clock as the one
// before leaves the change time as it was, so a listing is kept only once
// the folder's time is older than the coarsest tick of the file systems in
// use (two seconds), with room to spare; until then it is listed again.
constexpr time_t kSettledSeconds = 3;

// The listings kept, for the folders of the path as the library had it
// last time.
std::vector<std::string> lastFolders;
std::unordered_map<std::string, Listing> listings;

std::optional<std::string> refusedIn(const std::string& folder, const timespec& now) {
    const FolderState state = stateOf(folder);
    const auto kept = listings.find(folder);
    if (kept != listings.end() && kept->second.state == state) {
        if (kept->second.refused) return kept->second.refused;
        for (const std::string& link : kept->second.links) {
            if (std::optional<std::string> why = refusedEntry(link)) return why;
        }
        return std::nullopt;
    }
    Listing fresh = list(folder, state);
    std::optional<std::string> refused = fresh.refused;
    if (state.error != 0 || state.changed.tv_sec + kSettledSeconds < now.tv_sec) {
        listings.insert_or_assign(folder, std::move(fresh));
    } else if (kept != listings.end()) {
        listings.erase(kept);
    }
    return refused;
}

// The plug-in folder `index` of the library's path (H5PLget: from
// HDF5_PLUGIN_PATH when the library started, else its built-in folder).
std::string folderOfPath(unsigned index) {
    static std::vector<char> text(4096);
    ssize_t length = H5PLget(index, text.data(), text.size());
    if (length >= 0 && size_t(length) >= text.size()) {
        text.resize(size_t(length) + 1);
        length = H5PLget(index, text.data(), text.size());
    }
    return length > 0 ? std::string(text.data(), size_t(length)) : std::string();
}

// The first entry the library would try that is no regular file or folder,
// given the library's loading setting; a stat of each folder (and of each
// link among its candidates) while the folders stay as they were.
std::optional<std::string> refusedPluginCandidate(unsigned loadingState) {
    if ((loadingState & H5PL_FILTER_PLUGIN) == 0) return std::nullopt;
    unsigned count = 0;
    if (H5PLsize(&count) < 0) return std::nullopt;
    std::vector<std::string> folders;
    for (unsigned i = 0; i < count; ++i) folders.push_back(folderOfPath(i));
    if (folders != lastFolders) {
        listings.clear();
        lastFolders = folders;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (const std::string& folder : folders) {
        if (std::optional<std::string> why = refusedIn(folder, now)) return why;
    }
    return std::nullopt;
}

std::optional<std::string> refusedPluginCandidate() {
    unsigned state = 0;
    return H5PLget_loading_state(&state) < 0 ? std::nullopt : refusedPluginCandidate(state);
}

// Why the gate is closed, while it is.
std::optional<std::string> gateReason;
// The library's loading setting, when it shut down with the gate closed.
std::optional<unsigned> loadingToGiveBack;

// A library that outlives the module gets its setting back, if it runs.
[[gnu::destructor]] void giveLoadingBackWhenUnloaded() {
    if (loadingToGiveBack && H5P_LST_FILE_ACCESS_ID_g > 0) H5PLset_loading_state(*loadingToGiveBack);
}

// A library call that failed for a plug-in it was not let load: its stack
// holds the loader's refusal.
herr_t isRefusedLoad(unsigned, const H5E_error2_t* entry, void* found) noexcept {
    if (entry->maj_num != H5E_PLUGIN_g || entry->min_num != H5E_CANTLOAD_g) return 0;
    *static_cast<bool*>(found) = true;
    return 1;
}

// Called by the library as each of its calls fails while the gate is
// closed (its automatic error report): the refusal is kept for the error
// reporter, also when the module's own code goes on past that call.
herr_t noteRefusedLoad(hid_t, void*) noexcept {
    keepRefusedLoad();
    return 0;
}

// Whether the library knows the filter without looking for a plug-in
// (H5Zfilter_avail would look for one).
bool isRegisteredFilter(H5Z_filter_t filter) {
    unsigned flags = 0;
    return H5Zget_filter_info(filter, &flags) >= 0;
}

}  // namespace

void PluginGate::open() {
    if (loadingToGiveBack) {
        H5PLset_loading_state(*loadingToGiveBack);
        loadingToGiveBack.reset();
    }
    unsigned state = 0;
    if (H5PLget_loading_state(&state) < 0) return;

    std::optional<std::string> why = refusedPluginCandidate(state);
    if (!why) return;
    lifetime_ = libraryLifetime();
    if (H5PLset_loading_state(state & ~unsigned(H5PL_FILTER_PLUGIN)) < 0) return;
    closed_ = true;
    loadingState_ = state;
    gateReason = std::move(why);
    H5Eset_auto2(H5E_DEFAULT, noteRefusedLoad, nullptr);
}

PluginGate::~PluginGate() {
    if (!closed_) return;
    gateReason.reset();
    // A library that shut down meanwhile (H5close) keeps the setting when it
    // starts again, and is not to be started here: the next operation gives
    // it back.
    if (lifetime_ != 0 && !isLibraryLifetime(lifetime_)) {
        loadingToGiveBack = loadingState_;
        return;
    }
    const ErrorStackKept kept;
    H5PLset_loading_state(loadingState_);
    H5Eset_auto1(nullptr, nullptr);
}

void keepRefusedLoad() noexcept {
    if (!gateReason) return;
    bool found = false;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, isRefusedLoad, &found);
    if (!found) return;
    try {
        keepRefusal(*gateReason);
    } catch (...) {
        // Out of memory: the call fails with the library's own error.
    }
}

void checkPluginsForFilter(H5Z_filter_t filter, const char* operation) {
    if (isRegisteredFilter(filter)) return;
    // The gate, closed, has the library's loading off already.
    std::optional<std::string> why = gateReason ? gateReason : refusedPluginCandidate();
    if (why) raiseFileRefused(operation, *why);
}

bool loadFilter(H5Z_filter_t filter, const char* operation) {
    if (isRegisteredFilter(filter)) return true;
    checkPluginsForFilter(filter, operation);
    return H5Zfilter_avail(filter) > 0;
}

}  // namespace h5bridge
