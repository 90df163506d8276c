#include "copy_filters.h"

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors.h"
#include "group_listing.h"
#include "h5bridge.h"
#include "owned_id.h"
#include "filter_plugins.h"
#include "transfer.h"

namespace h5bridge {
namespace {

using OwnedObject = OwnedId<H5Oclose>;

// Whether the copy converts data of the type: references (the type
// itself), variable-length sequences or strings anywhere in it.
bool convertedWhenCopied(hid_t type) { return H5Tget_class(type) == H5T_REFERENCE || holdsVariableLengthData(type); }

// Every object the copy reaches, each looked at once; the groups to list
// wait on a stack of their own, entered by address from an object kept
// open in their file.
class CopyWalk {
public:
    explicit CopyWalk(unsigned flags)
        : softLinks_(flags & H5O_COPY_EXPAND_SOFT_LINK_FLAG), externalLinks_(flags & H5O_COPY_EXPAND_EXT_LINK_FLAG),
          shallow_(flags & H5O_COPY_SHALLOW_HIERARCHY_FLAG) {}

    // The filters of the converted chunked datasets; false when the library
    // failed (its reason on the error stack, or a refusal kept).
    bool walk(hid_t start, std::set<H5Z_filter_t>& filters) {
        filters_ = &filters;
        if (!reach(start, 0)) return false;
        while (!groups_.empty()) {
            const Waiting group = groups_.back();
            groups_.pop_back();
            if (!listGroup(group)) return false;
        }
        return true;
    }

private:
    struct Waiting {
        ObjectPlace place;
        int level;
    };

    bool reach(hid_t object, int level) {
        H5O_info_t info{};
        if (H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0) return false;
        if (!seen_.insert({info.fileno, info.addr}).second) return true;
        if (info.type == H5O_TYPE_DATASET) return noteFilters(object);
        // A shallow copy copies the members of the group it starts from,
        // not theirs.
        if (info.type != H5O_TYPE_GROUP || (shallow_ && level > 0)) return true;
        if (!anchors_.count(info.fileno)) {
            OwnedObject anchor(H5Oopen(object, ".", H5P_DEFAULT));
            if (anchor.get() < 0) return false;
            anchors_.emplace(info.fileno, std::move(anchor));
        }
        groups_.push_back({{info.fileno, info.addr}, level});
        return true;
    }

    bool listGroup(const Waiting& group) {
        const hid_t anchor = anchors_.at(group.place.file).get();
        const OwnedObject opened(H5Oopen_by_addr(anchor, group.place.address));
        std::vector<GroupMember> members;
        if (opened.get() < 0 || !listGroupMembers(opened.get(), H5_INDEX_NAME, H5_ITER_NATIVE, members, "H5Ocopy")) {
            return false;
        }
        for (const GroupMember& member : members) {
            if (member.type == H5L_TYPE_HARD) {
                if (seen_.count({group.place.file, member.address})) continue;
                hobj_ref_t reference = member.address;
                H5O_type_t type = H5O_TYPE_UNKNOWN;
                if (H5Rget_obj_type2(anchor, H5R_OBJECT, &reference, &type) < 0) return false;
                if (type != H5O_TYPE_DATASET && type != H5O_TYPE_GROUP) continue;
                const OwnedObject object(H5Oopen_by_addr(anchor, member.address));
                if (object.get() < 0 || !reach(object.get(), group.level + 1)) return false;
                continue;
            }
            const bool expanded = (member.type == H5L_TYPE_SOFT && softLinks_) ||
                                  (member.type == H5L_TYPE_EXTERNAL && externalLinks_);
            if (!expanded) continue;
            const OwnedObject object(H5Oopen(opened.get(), member.name.c_str(), H5P_DEFAULT));
            if (object.get() < 0) {
                // A link that leads nowhere is copied as the link it is.
                H5Eclear2(H5E_DEFAULT);
                continue;
            }
            if (!reach(object.get(), group.level + 1)) return false;
        }
        return true;
    }

    bool noteFilters(hid_t dataset) {
        const OwnedPlist creation(H5Dget_create_plist(dataset));
        const OwnedType type(H5Dget_type(dataset));
        if (creation.get() < 0 || type.get() < 0) return false;
        const int count = H5Pget_layout(creation.get()) == H5D_CHUNKED ? H5Pget_nfilters(creation.get()) : 0;
        if (count <= 0 || !convertedWhenCopied(type.get())) return true;
        for (int i = 0; i < count; ++i) {
            unsigned flags = 0;
            size_t values = 0;
            const H5Z_filter_t filter =
                H5Pget_filter2(creation.get(), unsigned(i), &flags, &values, nullptr, 0, nullptr, nullptr);
            if (filter >= 0) filters_->insert(filter);
        }
        return true;
    }

    bool softLinks_;
    bool externalLinks_;
    bool shallow_;
    std::set<H5Z_filter_t>* filters_ = nullptr;
    std::unordered_set<ObjectPlace, ObjectPlaceHash> seen_;
    std::unordered_map<unsigned long, OwnedObject> anchors_;
    std::vector<Waiting> groups_;
};

}  // namespace

void checkCopyFilters(hid_t source, const std::string& name, hid_t ocpypl) {
    unsigned flags = 0;
    if (ocpypl != H5P_DEFAULT && H5Pget_copy_object(ocpypl, &flags) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return;
    }
    std::set<H5Z_filter_t> filters;
    bool walked = true;
    {
        const OwnedObject object(H5Oopen(source, name.c_str(), H5P_DEFAULT));
        if (object.get() < 0) {
            H5Eclear2(H5E_DEFAULT);
            return;
        }
        walked = CopyWalk(flags).walk(object.get(), filters);
    }
    if (!walked) {
        // Recorded once the walk's identifiers are closed (which empties the
        // stack); a refusal made inside is kept.
        H5Epush2(H5E_DEFAULT, __FILE__, "H5Ocopy", __LINE__, H5E_ERR_CLS, H5E_OHDR, H5E_CANTCOPY,
                 "unable to copy object");
        raiseHdf5Error();
    }
    for (H5Z_filter_t filter : filters) {
        if (!haveFilter(filter)) raiseFilterNotAvailable("H5Ocopy", filter, "copy would decode data that");
    }
}

}  // namespace h5bridge
