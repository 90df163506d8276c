#pragma once
// The filters H5Ocopy decodes data with. libhdf5 1.10.8 copies a chunk of a
// chunked dataset as it is stored, unless it must convert the data
// (H5D__chunk_copy): variable-length data anywhere in the type (strings
// too), or references; then it runs each chunk through the filters, which
// loads the plug-in of a filter it does not know. The copy reaches every
// object below a group it copies (only the group's own members when it is
// shallow), and what soft or external links lead to when asked to expand
// them. Where a filter's plug-in cannot be loaded there, the library's
// copy ends the process (it frees a datatype twice on that way out).
#include <hdf5.h>

#include <string>

namespace h5bridge {

// Before H5Ocopy of `name` at `source` with the copy list: looks at every
// dataset the copy reaches and converts, and has the module load the
// plug-in of each filter of theirs the library does not know
// (filter_plugins.h); a filter still unknown then raises
// "KORVEL:h5bridge:H5Ocopy:filterNotAvailable", as does a group the copy
// reaches whose links the library could not list (filter_reach.h). Copies that expand
// object references are not followed into what the references lead to.
// A source that cannot be opened is left to the copy to report.
//
// The same walk refuses, with "KORVEL:h5bridge:H5Ocopy:referencesInChunks",
// a copy that reaches a chunked dataset whose type is a reference with any
// chunk stored, into the file the dataset is in or expanding references,
// which libhdf5 1.10.8 cannot always make (it ends the process, through
// the C API too); and, with "KORVEL:h5bridge:H5Ocopy:denseVariableLengthAttributes",
// one that reaches an object (a dataset, group or committed datatype)
// whose attributes are stored densely with one holding variable-length
// data, which it cannot copy either.
void checkCopyFilters(hid_t source, const std::string& name, hid_t destination, hid_t ocpypl);

}  // namespace h5bridge
