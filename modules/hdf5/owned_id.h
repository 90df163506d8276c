#pragma once
// An identifier a handler opens for itself, closed on every way out.
#include <hdf5.h>

namespace h5bridge {

template <herr_t (*Close)(hid_t)>
class OwnedId {
public:
    explicit OwnedId(hid_t id = -1) : id_(id) {}
    ~OwnedId() { reset(); }
    OwnedId(const OwnedId&) = delete;
    OwnedId& operator=(const OwnedId&) = delete;
    OwnedId(OwnedId&& other) noexcept : id_(other.release()) {}
    hid_t get() const { return id_; }
    void reset(hid_t id = -1) {
        if (id_ > 0) Close(id_);
        id_ = id;
    }
    hid_t release() {
        const hid_t id = id_;
        id_ = -1;
        return id;
    }

private:
    hid_t id_;
};

using OwnedType = OwnedId<H5Tclose>;
using OwnedSpace = OwnedId<H5Sclose>;
using OwnedPlist = OwnedId<H5Pclose>;

}  // namespace h5bridge
