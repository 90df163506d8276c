#pragma once
// What the module's own walks over groups share: a group's links as the
// library lists them now, and the place of an object among the files a walk
// reaches (its file's number and its address there).
#include <hdf5.h>

#include <functional>
#include <string>
#include <vector>

namespace h5bridge {

struct GroupMember {
    std::string name;
    H5L_type_t type;
    haddr_t address;  // of the object a hard link leads to
};

// The group's links by one index (H5Literate); false when the library
// failed, its reason on the error stack. A group whose links the library
// could only reach through a filter it does not have is refused first
// under the operation's name (filter_reach.h).
bool listGroupMembers(hid_t group, H5_index_t index, H5_iter_order_t order, std::vector<GroupMember>& members,
                      const char* operation);

struct ObjectPlace {
    unsigned long file;
    haddr_t address;
    bool operator==(const ObjectPlace& other) const { return file == other.file && address == other.address; }
};

struct ObjectPlaceHash {
    size_t operator()(const ObjectPlace& place) const {
        return std::hash<haddr_t>()(place.address) * 31 + std::hash<unsigned long>()(place.file);
    }
};

}  // namespace h5bridge
