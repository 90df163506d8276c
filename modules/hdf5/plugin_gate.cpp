#include "plugin_gate.h"

#include <optional>
#include <string>
#include <utility>

#include "errors.h"
#include "identifier_memo.h"
#include "outside_files.h"

namespace h5bridge {
namespace {

// refusedPluginCandidate under the library's loading setting as it is now.
std::optional<std::string> refusedPluginNow() {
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
    std::optional<std::string> why = gateReason ? gateReason : refusedPluginNow();
    if (why) raiseFileRefused(operation, *why);
}

bool loadFilter(H5Z_filter_t filter, const char* operation) {
    if (isRegisteredFilter(filter)) return true;
    checkPluginsForFilter(filter, operation);
    return H5Zfilter_avail(filter) > 0;
}

}  // namespace h5bridge
