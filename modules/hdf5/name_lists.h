#pragma once
// Names cross as UTF-8, and the library records with each link and
// attribute name the character set its creation list says, ASCII unless
// told otherwise. A name beyond ASCII is therefore created through a list
// that records UTF-8, so that other readers decode it as what it is.
#include <hdf5.h>

#include <string_view>

#include "owned_id.h"

namespace h5bridge {

bool isAscii(std::string_view text);

// The creation list to create `name` with: the given one (H5P_DEFAULT or
// the caller's) for an ASCII name; else a copy of it, or a new list of
// `listClass` (H5P_LINK_CREATE or H5P_ATTRIBUTE_CREATE) for H5P_DEFAULT,
// that records UTF-8. The caller's list is never changed.
class NameCreationList {
public:
    NameCreationList(std::string_view name, hid_t given, hid_t listClass);
    hid_t get() const { return own_.get() > 0 ? own_.get() : given_; }
    // Whether the name needs a list of its own (it is not ASCII).
    bool recordsUtf8() const { return own_.get() > 0; }

private:
    hid_t given_;
    OwnedPlist own_;
};

}  // namespace h5bridge
