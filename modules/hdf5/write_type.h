#pragma once
// The memory type of a write: "H5KV_DEFAULT" chooses one from the object's
// file datatype and the data (and closes it afterwards); any other argument
// is read as a memory type.
#include <hdf5.h>

#include "arguments.h"
#include "owned_id.h"
#include "transfer.h"

namespace h5bridge {

class WriteType {
public:
    WriteType(const krArray* argument, const krArray* data, hid_t object, hid_t (*fileTypeOf)(hid_t)) {
        if (krIsChar(argument) && unpackName(argument) == "H5KV_DEFAULT") {
            OwnedType fileType(fileTypeOf(object));
            chosen_.reset(chooseMemType(fileType.get(), data));
            id_ = chosen_.get();
        } else {
            id_ = unpack_mem_type_id(argument);
        }
    }
    hid_t id() const { return id_; }

private:
    OwnedType chosen_;
    hid_t id_ = -1;
};

}  // namespace h5bridge
