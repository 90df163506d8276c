/*
 * Defines functions with the same names as three sync calls and several HDF5 calls, so that each
 * call can be recorded before it is passed on with its arguments unchanged. Every wrapper finds
 * the real function through next(), notes the call in the state at the top, and returns the real
 * result. The h5test functions read that state back for the tests. Recording comes before
 * forwarding, so calls that fail are counted too.
 */
#include "call_counter.h"

#include <dlfcn.h>
#include <hdf5.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>

namespace {

std::vector<std::string> synced;
std::atomic<long> elinkReads{0};
std::atomic<long> errorStackLooks{0};
std::atomic<long> switchSettings{0};
std::atomic<long> typeQuestions{0};
std::atomic<long> spaceQuestions{0};
std::atomic<long> copiedLists{0};

// RTLD_NEXT searches the libraries after this object in lookup order, so a wrapper gets the real
// function and not itself, which would recurse without end. The cast is unchecked: Function must
// match the real signature exactly.
template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void noteSync(int fd) {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating null, so the string below is built from the returned length.
    // A failed lookup is kept as "?", leaving one entry for each sync call.
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
    synced.emplace_back(length > 0 ? std::string(path, size_t(length)) : std::string("?"));
}

}  // namespace

namespace h5test {

// This refers to the live list: later syncs add to it and forgetSyncedPaths() empties it, so copy
// it to keep a snapshot.
const std::vector<std::string>& syncedPaths() { return synced; }
void forgetSyncedPaths() { synced.clear(); }
// The counters have no reset; measure a stretch of code by the difference between two readings.
long externalLinkCheckReads() { return elinkReads.load(); }
long errorStackCounts() { return errorStackLooks.load(); }
long librarySwitchSettings() { return switchSettings.load(); }
long datatypeQuestions() { return typeQuestions.load(); }
long dataspaceQuestions() { return spaceQuestions.load(); }
long listCopies() { return copiedLists.load(); }

}  // namespace h5test

// Exported from the program (see CMakeLists.txt).
extern "C" {

__attribute__((visibility("default"))) int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    // Runs before the real call so that a failing readlink cannot overwrite the errno the caller
    // sees.
    noteSync(fd);
    return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    noteSync(fd);
    return real(fd);
}

__attribute__((visibility("default"))) int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    noteSync(fd);
    return real(fd);
}

__attribute__((visibility("default"))) herr_t H5Pget_elink_cb(hid_t list, H5L_elink_traverse_t* callback,
                                                              void** data) {
    static const auto real = next<herr_t (*)(hid_t, H5L_elink_traverse_t*, void**)>("H5Pget_elink_cb");
    ++elinkReads;
    return real(list, callback, data);
}

__attribute__((visibility("default"))) ssize_t H5Eget_num(hid_t stack) {
    static const auto real = next<ssize_t (*)(hid_t)>("H5Eget_num");
    ++errorStackLooks;
    return real(stack);
}

__attribute__((visibility("default"))) herr_t H5Eset_auto1(H5E_auto1_t function, void* data) {
    static const auto real = next<herr_t (*)(H5E_auto1_t, void*)>("H5Eset_auto1");
    // Shares its counter with H5dont_atexit: one call of each adds 2.
    ++switchSettings;
    return real(function, data);
}

__attribute__((visibility("default"))) herr_t H5dont_atexit(void) {
    static const auto real = next<herr_t (*)(void)>("H5dont_atexit");
    ++switchSettings;
    return real();
}

__attribute__((visibility("default"))) H5T_class_t H5Tget_class(hid_t type) {
    static const auto real = next<H5T_class_t (*)(hid_t)>("H5Tget_class");
    // Class, size and sign share one counter, so asking all three of one type adds 3.
    ++typeQuestions;
    return real(type);
}

__attribute__((visibility("default"))) size_t H5Tget_size(hid_t type) {
    static const auto real = next<size_t (*)(hid_t)>("H5Tget_size");
    ++typeQuestions;
    return real(type);
}

__attribute__((visibility("default"))) H5T_sign_t H5Tget_sign(hid_t type) {
    static const auto real = next<H5T_sign_t (*)(hid_t)>("H5Tget_sign");
    ++typeQuestions;
    return real(type);
}

__attribute__((visibility("default"))) int H5Sget_simple_extent_dims(hid_t space, hsize_t* dims, hsize_t* maxdims) {
    static const auto real = next<int (*)(hid_t, hsize_t*, hsize_t*)>("H5Sget_simple_extent_dims");
    ++spaceQuestions;
    return real(space, dims, maxdims);
}

__attribute__((visibility("default"))) H5S_sel_type H5Sget_select_type(hid_t space) {
    static const auto real = next<H5S_sel_type (*)(hid_t)>("H5Sget_select_type");
    ++spaceQuestions;
    return real(space);
}

__attribute__((visibility("default"))) hid_t H5Pcopy(hid_t list) {
    static const auto real = next<hid_t (*)(hid_t)>("H5Pcopy");
    ++copiedLists;
    return real(list);
}

}  // extern "C"
