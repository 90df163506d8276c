#pragma once
// Filter plug-ins libhdf5 would load. The library looks for a filter it
// does not know among the entries of its plug-in folders, loading with
// dlopen, which opens blocking: an entry it would try that is a pipe holds
// the call for ever (and a device would be read). The entries are looked
// at by refusedPluginCandidate (outside_files.h).
//
// Which calls look is a matter of the file, not of the call: a chunk read
// through a dataset's filters, a chunk of variable-length data or of
// references decoded as H5Ocopy copies it (into another file, for
// references), a block of a group's links kept under filters read by any
// call that looks a name up in the group or lists it, a filter asked for by
// number. So the module does not guess the calls: while an entry the
// library would try is no regular file or folder, the library's loading of
// filter plug-ins is off for the time of each operation, and a call it
// refused a plug-in fails with "KORVEL:h5bridge:<function>:fileRefused".
#include <hdf5.h>

#include <cstdint>
#include <string>

namespace h5bridge {

// Lives for one operation of the module. open() (made while the error
// stack is kept aside, as it asks the library) looks at the plug-in
// folders; the destructor gives the library its loading back.
class PluginGate {
public:
    PluginGate() = default;
    ~PluginGate();
    PluginGate(const PluginGate&) = delete;
    PluginGate& operator=(const PluginGate&) = delete;

    void open();

private:
    bool closed_ = false;
    unsigned loadingState_ = 0;
    uint64_t lifetime_ = 0;
};

// A library call that failed while the gate is closed and whose error
// stack holds the loader's refusal: the refusal is kept (keepRefusal) for
// the error reporter. Some of the library's functions fail without the
// report the gate is told through, so the reporter looks too.
void keepRefusedLoad() noexcept;

// A filter asked for by number (H5Zfilter_avail, H5Pset_filter): the
// library looks for a plug-in unless it knows the filter, and does without
// when none loads; an entry it would try that is no regular file or folder
// raises fileRefused first.
void checkPluginsForFilter(H5Z_filter_t filter, const char* operation);

// A filter a call will have the library decode data with: one the library
// does not know it is asked to load from its plug-ins now, as the call
// would, after the same check. Whether the library knows it then.
bool loadFilter(H5Z_filter_t filter, const char* operation);

}  // namespace h5bridge
