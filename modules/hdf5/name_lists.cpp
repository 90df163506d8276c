#include "name_lists.h"

namespace h5bridge {

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    }
    return true;
}

NameCreationList::NameCreationList(std::string_view name, hid_t given, hid_t listClass) : given_(given) {
    if (isAscii(name)) return;
    // A list the library rejects is handed on as it is, for the library's
    // own error.
    own_.reset(given == H5P_DEFAULT ? H5Pcreate(listClass) : H5Pcopy(given));
    if (own_.get() > 0 && H5Pset_char_encoding(own_.get(), H5T_CSET_UTF8) < 0) own_.reset();
}

}  // namespace h5bridge
