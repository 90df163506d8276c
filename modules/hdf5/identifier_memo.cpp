#include "identifier_memo.h"

namespace h5bridge {
namespace {

// A property list of the module's, with a property whose close callback
// the library calls when the list is closed: as the library shuts down it
// closes every list, and this one tells. (A list is what the library
// closes for itself; an identifier kind of the module's own would keep the
// library from shutting down.)
hid_t sentinel = -1;
uint64_t lifetime = 1;

herr_t lifetimeEnds(const char*, size_t, void*) noexcept {
    sentinel = -1;
    ++lifetime;
    return 0;
}

// The callback lives in this module: a library that outlives it must not
// keep a list that calls it.
[[gnu::destructor]] void closeSentinelWhenUnloaded() {
    // Still set, so the library has not shut down since it was made.
    if (sentinel >= 0) H5Pclose(sentinel);
}

}  // namespace

uint64_t libraryLifetime() {
    if (sentinel >= 0) return lifetime;
    const hid_t list = H5Pcreate(H5P_DATASET_XFER);
    if (list < 0) return 0;
    char unused = 0;
    if (H5Pinsert2(list, "korvel library lifetime", sizeof unused, &unused, nullptr, nullptr, nullptr, nullptr,
                   nullptr, lifetimeEnds) < 0) {
        H5Pclose(list);
        return 0;
    }
    sentinel = list;
    return lifetime;
}

bool isLibraryLifetime(uint64_t now) { return sentinel >= 0 && lifetime == now; }

}  // namespace h5bridge
