// The tests' filter as a plug-in: a shared library with libhdf5's two
// plug-in entries, loadable by the library itself (h5dump with
// HDF5_PLUGIN_PATH) and by the module.
#include "test_filter.h"

extern "C" {

__attribute__((visibility("default"))) H5PL_type_t H5PLget_plugin_type() { return H5PL_TYPE_FILTER; }

__attribute__((visibility("default"))) const void* H5PLget_plugin_info() { return &h5test::kXorClass; }

}  // extern "C"
