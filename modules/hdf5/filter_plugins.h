#pragma once
// Filter plug-ins, loaded by the module itself. libhdf5 looks for a filter
// it does not know among the entries of its plug-in folders, loading them
// with dlopen, which opens blocking: an entry that is a pipe holds the call
// for ever, a device is read. And it looks again, folder by folder, at every
// call that meets such a filter. So the library's own loading of filter
// plug-ins stays off for good (set again whenever the library starts anew),
// and the module loads them instead: every entry the library would try
// (its name begins with "lib" and holds ".so" or ".dylib") is opened
// through the platform's door (a regular file only; a pipe is never opened,
// a reader waiting on it never woken), loaded from that descriptor, asked
// for its filter (H5PLget_plugin_type, H5PLget_plugin_info), and the filter
// registered with H5Zregister. An entry that is no regular file is passed
// over and the others loaded all the same. As in the library, the first
// plug-in in the path's order that has a filter wins, and a filter the
// library has built in is never replaced.
//
// The folders of the library's plug-in path (HDF5_PLUGIN_PATH when the
// library started, else its built-in folder) are read, as the library
// reads them, only when a filter is wanted that the library does not have
// (and once before the first read of a virtual dataset, whose sources may
// need one): then a folder is listed again only when its change time moved
// (or moved less than a clock tick of the file system before it was last
// listed). A folder of many files costs nothing to a caller who needs no
// plug-in. In between, an operation makes no system call for plug-ins.
#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>

namespace h5bridge {

// At the start of every operation: when the library started anew since the
// last one, its loading is switched off and the filters loaded before
// registered again; else nothing (no call of the library's, no system
// call).
void settleFilterPlugins();

// Before a call whose library work may meet a filter the module does not
// ask about first (a virtual dataset's sources): the plug-in folders read,
// unless something read them in this lifetime of the library.
void readPluginFoldersOnce();

// Whether the library has the filter now. One it does not know has the
// plug-in folders looked at again (those whose change time moved listed
// anew) before the answer.
bool haveFilter(H5Z_filter_t filter);

// When the library call that just failed failed for a filter the library
// does not have (its error stack ends in the plug-in loader's refusal), the
// library's words for it; the plug-in folders are then looked at again, so
// that a plug-in put in place since serves the next call. A look that
// registered a filter the library lacked, made while the operation may run
// again, throws RunAgainWithNewFilters instead.
std::optional<std::string> missingFilterFailure();

// libhdf5 meets filters the module cannot ask about first (the link blocks
// of every group a path runs through, met as the library walks it, with
// its own plug-in loading off), and fails for one it does not have before
// it changes anything. An operation whose call so failed, and for which
// the folders' look then registered a filter the library lacked, is run
// once more from its start, as it would have run with the folders read
// before: the gateway arms the first run and catches this. An operation
// that has called back into the environment can no longer run again (the
// caller saw it under way).
struct RunAgainWithNewFilters {};
void allowRunAgain(bool allowed);

// "KORVEL:h5bridge:<operation>:filterNotAvailable" for data stored through
// `filter`, which the library does not have and no plug-in provides.
[[noreturn]] void raiseFilterNotAvailable(const char* operation, H5Z_filter_t filter, const char* what);

// The plug-in folders' looks so far (listings and the stats of folders and
// entries), for tests that show an operation makes none once settled.
uint64_t pluginFolderLooks();

}  // namespace h5bridge
