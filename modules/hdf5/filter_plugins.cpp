#include "filter_plugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "h5bridge.h"
#include "identifier_memo.h"
#include "platform/file.h"

namespace h5bridge {
namespace {

// libhdf5 1.10.8 (H5PL__find_plugin_in_path) tries every entry whose name
// begins with "lib" and holds ".so" or ".dylib".
bool isCandidateName(std::string_view name) {
    return name.substr(0, 3) == "lib" &&
           (name.find(".so") != std::string_view::npos || name.find(".dylib") != std::string_view::npos);
}

// A folder as stat finds it (following links, as the library's opendir
// does): which folder it is and when its entries last changed. The kernel
// sets the change time on every entry made, removed or renamed, and no
// caller can set it back.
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

// A change made within the same tick of a file system's clock as the one
// before leaves the change time as it was, so a listing counts only once
// the folder's time is older than the coarsest tick of the file systems in
// use (two seconds), with room to spare.
constexpr time_t kSettledSeconds = 3;

// A plug-in file, by what it is rather than its name: a file loaded or
// tried once is not loaded again, under whatever name it is met.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    timespec modified;
    off_t size;
    bool operator<(const FileIdentity& other) const {
        return std::tie(device, inode, modified.tv_sec, modified.tv_nsec, size) <
               std::tie(other.device, other.inode, other.modified.tv_sec, other.modified.tv_nsec, other.size);
    }
};

// The library's loading setting as the module first found it, to give back.
std::optional<unsigned> loadingGiven;

// Whether the operation under way may still run again (RunAgainWithNewFilters).
bool runAgainAllowed = false;

using PluginType = H5PL_type_t (*)();
using PluginInfo = const void* (*)();

class PluginStore {
public:
    void settle() {
        // (Asked without a call of the library, which would empty its error
        // stack: the next operation may be the one that reads it.)
        if (lifetime_ != 0 && isLibraryLifetime(lifetime_)) return;
        const ErrorStackKept kept;
        lifetime_ = libraryLifetime();
        unsigned state = 0;
        if (H5PLget_loading_state(&state) >= 0) {
            if (!loadingGiven) loadingGiven = state;
            if (state & H5PL_FILTER_PLUGIN) H5PLset_loading_state(state & ~unsigned(H5PL_FILTER_PLUGIN));
        }
        // The library forgot every filter registered when it shut down.
        for (const auto& [id, info] : filters_) {
            if (!isRegistered(id)) H5Zregister(info);
        }
        // The folders wait for the first filter wanted in this lifetime: a
        // folder of many files costs only a caller who needs a plug-in.
        readInLifetime_ = false;
    }

    // Reads the folders once in each lifetime of the library, if nothing
    // has read them yet: for calls whose library work may meet a filter the
    // module cannot ask about first.
    void readOnce() {
        if (readInLifetime_) return;
        const ErrorStackKept kept;
        look();
    }

    // Lists the folders whose change time moved, and loads what is new.
    void look() {
        readInLifetime_ = true;
        std::vector<std::string> folders = libraryFolders();
        if (folders != folders_) {
            folders_ = std::move(folders);
            listed_.clear();
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        for (const std::string& folder : folders_) lookAt(folder, now);
    }

    uint64_t looks = 0;
    size_t filtersLoaded() const { return filters_.size(); }

private:
    static bool isRegistered(H5Z_filter_t filter) {
        unsigned flags = 0;
        return H5Zget_filter_info(filter, &flags) >= 0;
    }

    // The folder `index` of the library's plug-in path.
    static std::string folderOfPath(unsigned index) {
        std::vector<char> text(4096);
        ssize_t length = H5PLget(index, text.data(), text.size());
        if (length >= 0 && size_t(length) >= text.size()) {
            text.resize(size_t(length) + 1);
            length = H5PLget(index, text.data(), text.size());
        }
        return length > 0 ? std::string(text.data(), size_t(length)) : std::string();
    }

    static std::vector<std::string> libraryFolders() {
        std::vector<std::string> folders;
        unsigned count = 0;
        if (H5PLsize(&count) < 0) return folders;
        for (unsigned i = 0; i < count; ++i) {
            std::string folder = folderOfPath(i);
            if (!folder.empty()) folders.push_back(std::move(folder));
        }
        return folders;
    }

    FolderState stateOf(const std::string& folder) {
        ++looks;
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return {errno == 0 ? -1 : errno};
        return {0, st.st_dev, st.st_ino, st.st_ctim};
    }

    void lookAt(const std::string& folder, const timespec& now) {
        const FolderState state = stateOf(folder);
        const auto kept = listed_.find(folder);
        if (kept != listed_.end() && kept->second.state == state) {
            for (const std::string& link : kept->second.links) load(link);
            return;
        }
        std::vector<std::string> links = state.error == 0 ? list(folder) : std::vector<std::string>();
        // A folder changed within the last tick may change again unseen:
        // it is listed again at the next look.
        if (state.error != 0 || state.changed.tv_sec + kSettledSeconds < now.tv_sec) {
            listed_.insert_or_assign(folder, Listed{state, std::move(links)});
        } else if (kept != listed_.end()) {
            listed_.erase(kept);
        }
    }

    // Loads each candidate of the folder; the candidates that are links.
    std::vector<std::string> list(const std::string& folder) {
        ++looks;
        std::vector<std::string> links;
        const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir);
        if (!entries) return links;
        std::vector<std::pair<std::string, bool>> candidates;
        while (const dirent* entry = ::readdir(entries.get())) {
            if (!isCandidateName(entry->d_name)) continue;
            const std::string path = folder + "/" + entry->d_name;
            bool link = entry->d_type == DT_LNK;
            struct stat own {};
            if (entry->d_type == DT_UNKNOWN && ::lstat(path.c_str(), &own) == 0) link = S_ISLNK(own.st_mode);
            candidates.emplace_back(path, link);
        }
        for (const auto& [path, link] : candidates) {
            if (link) links.push_back(path);
            load(path);
        }
        return links;
    }

    // Loads the plug-in through the door; one that is no regular file, no
    // library, no filter plug-in or a filter the library has already is
    // passed over.
    void load(const std::string& path) {
        ++looks;
        const int fd = korvel::platform::openOutsideFile(path, UINT64_MAX, nullptr);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !tried_.insert({st.st_dev, st.st_ino, st.st_mtim, st.st_size}).second) {
            ::close(fd);
            return;
        }
        // The loader is given the descriptor's own name: the file the door
        // opened, whatever takes the path meanwhile. The descriptor stays
        // open as long as the library is loaded, so that no other file is
        // ever known to the loader under that name.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        void* library = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            ::close(fd);
            return;
        }
        const auto type = reinterpret_cast<PluginType>(::dlsym(library, "H5PLget_plugin_type"));
        const auto info = reinterpret_cast<PluginInfo>(::dlsym(library, "H5PLget_plugin_info"));
        const void* filter = type && info && type() == H5PL_TYPE_FILTER ? info() : nullptr;
        // The library reads the identifier as of its own class (H5PL__open).
        const H5Z_filter_t id = filter ? static_cast<const H5Z_class2_t*>(filter)->id : -1;
        if (!filter || filters_.count(id) || isRegistered(id) || H5Zregister(filter) < 0) {
            H5Eclear2(H5E_DEFAULT);
            ::dlclose(library);
            // A library the loader keeps all the same keeps its name taken.
            if (!::dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD)) ::close(fd);
            return;
        }
        filters_.emplace(id, filter);
    }

    uint64_t lifetime_ = 0;
    bool readInLifetime_ = false;
    std::vector<std::string> folders_;
    // The folders listed, as they were then, and the entries in them that
    // are links (whose targets can change without the folder).
    struct Listed {
        FolderState state;
        std::vector<std::string> links;
    };
    std::unordered_map<std::string, Listed> listed_;
    std::set<FileIdentity> tried_;
    std::unordered_map<H5Z_filter_t, const void*> filters_;
};

PluginStore& store() {
    static PluginStore kept;
    return kept;
}

// A library that outlives the module gets its loading back; the filters
// registered stay, their plug-ins loaded.
[[gnu::destructor]] void giveLoadingBackWhenUnloaded() {
    if (loadingGiven && H5P_LST_FILE_ACCESS_ID_g > 0) H5PLset_loading_state(*loadingGiven);
}

struct MissingFilter {
    bool found = false;
    const char* pipeline = nullptr;  // what the filter pipeline said, above it
};

herr_t findLoaderRefusal(unsigned, const H5E_error2_t* entry, void* data) noexcept {
    auto* missing = static_cast<MissingFilter*>(data);
    if (entry->maj_num == H5E_PLINE_g) missing->pipeline = entry->desc;
    if (entry->maj_num != H5E_PLUGIN_g || entry->min_num != H5E_CANTLOAD_g) return 0;
    missing->found = true;
    return 1;
}

}  // namespace

void settleFilterPlugins() { store().settle(); }

void readPluginFoldersOnce() {
    store().settle();
    store().readOnce();
}

bool haveFilter(H5Z_filter_t filter) {
    store().settle();
    if (H5Zfilter_avail(filter) > 0) return true;
    store().look();
    const bool have = H5Zfilter_avail(filter) > 0;
    H5Eclear2(H5E_DEFAULT);
    return have;
}

std::optional<std::string> missingFilterFailure() {
    MissingFilter missing;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, findLoaderRefusal, &missing);
    if (!missing.found) return std::nullopt;
    std::string words = missing.pipeline ? missing.pipeline : "filter plug-ins not loaded by the library";
    const ErrorStackKept kept;
    const size_t loadedBefore = store().filtersLoaded();
    store().look();
    if (runAgainAllowed && store().filtersLoaded() > loadedBefore) {
        runAgainAllowed = false;
        throw RunAgainWithNewFilters{};
    }
    return words;
}

void allowRunAgain(bool allowed) { runAgainAllowed = allowed; }

void raiseFilterNotAvailable(const char* operation, H5Z_filter_t filter, const char* what) {
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "filterNotAvailable").c_str(),
                     "The %s runs through filter %d, which the library does not have and no plug-in of its plug-in "
                     "folders provides.",
                     what, int(filter));
}

uint64_t pluginFolderLooks() { return store().looks; }

}  // namespace h5bridge
