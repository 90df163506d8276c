#pragma once
// What the group, link and object operations share: their location readers
// and the checked two-call text query.
#include <hdf5.h>

#include <cstdint>
#include <functional>

#include "libkr.h"

namespace h5bridge {

// The destination of the older group interface: an identifier, or the text
// "H5G_SAME_LOC" (0).
hid_t unpack_dest_loc_id(const krArray* a);
// A link location: the text "H5L_SAME_LOC" (0), else an identifier read with
// the parameter name.
hid_t unpack_link_loc_id(const krArray* a, const char* parameterName);
// The length first (no buffer, size 0), then the text in a buffer one longer;
// a negative answer of either call raises.
krArray* checkedTwoCallText(const std::function<int64_t(char*, size_t)>& query);

}  // namespace h5bridge
