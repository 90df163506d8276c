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
    CopyWalk(unsigned flags, unsigned long destinationFile)
        : softLinks_(flags & H5O_COPY_EXPAND_SOFT_LINK_FLAG), externalLinks_(flags & H5O_COPY_EXPAND_EXT_LINK_FLAG),
          shallow_(flags & H5O_COPY_SHALLOW_HIERARCHY_FLAG), expandsReferences_(flags & H5O_COPY_EXPAND_REFERENCE_FLAG),
          destinationFile_(destinationFile) {}

    // Whether the walk met a dataset whose copy libhdf5 cannot make (see
    // copiesReferencesInChunks).
    bool metReferencesInChunks() const { return referencesInChunks_; }
    // Whether it met an object whose attributes libhdf5 cannot copy (see
    // holdsDenseVariableLengthAttributes).
    bool metDenseVariableLengthAttributes() const { return denseVariableLengthAttributes_; }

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
        if (holdsDenseVariableLengthAttributes(object)) denseVariableLengthAttributes_ = true;
        if (info.type == H5O_TYPE_DATASET) return noteDataset(object, info.fileno);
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
                if (type != H5O_TYPE_DATASET && type != H5O_TYPE_GROUP && type != H5O_TYPE_NAMED_DATATYPE) continue;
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

    // libhdf5 1.10.8 ends the process copying the stored chunks of a
    // dataset of references (the type itself) into the file they are in
    // (H5D__chunk_copy, as it closes a datatype; through the C API too,
    // expanding the references or not). A copy that expands references
    // copies what they lead to, which this walk does not follow, and can
    // come back through them to such a dataset (a region of a dataset of
    // references to the root group ends the process so, into another file
    // too): with expanding, every one the walk meets counts. With no chunk
    // stored, or into another file without expanding, it is copied.
    bool copiesReferencesInChunks(hid_t dataset, hid_t creation, hid_t type, unsigned long file) {
        if ((file != destinationFile_ && !expandsReferences_) || H5Pget_layout(creation) != H5D_CHUNKED ||
            H5Tget_class(type) != H5T_REFERENCE) {
            return false;
        }
        H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
        return H5Dget_space_status(dataset, &status) < 0 || status != H5D_SPACE_STATUS_NOT_ALLOCATED;
    }

    // libhdf5 1.10.8 ends the process copying an object whose attributes
    // are stored densely (past the header's count, in files of the newer
    // format) when one of them holds variable-length data (strings too),
    // into any file, through the C API too.
    static bool holdsDenseVariableLengthAttributes(hid_t object) {
        H5O_info_t info{};
        if (H5Oget_info2(object, &info, H5O_INFO_META_SIZE) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        if (info.meta_size.attr.index_size == 0 && info.meta_size.attr.heap_size == 0) return false;
        bool found = false;
        const auto look = [](hid_t location, const char* name, const H5A_info_t*, void* data) noexcept -> herr_t {
            const OwnedId<H5Aclose> attribute(H5Aopen(location, name, H5P_DEFAULT));
            const OwnedType type(attribute.get() < 0 ? -1 : H5Aget_type(attribute.get()));
            if (type.get() < 0 || !holdsVariableLengthData(type.get())) return 0;
            *static_cast<bool*>(data) = true;
            return 1;
        };
        H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, look, &found);
        H5Eclear2(H5E_DEFAULT);
        return found;
    }

    bool noteDataset(hid_t dataset, unsigned long file) {
        const OwnedPlist creation(H5Dget_create_plist(dataset));
        const OwnedType type(H5Dget_type(dataset));
        if (creation.get() < 0 || type.get() < 0) return false;
        if (copiesReferencesInChunks(dataset, creation.get(), type.get(), file)) referencesInChunks_ = true;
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
    bool expandsReferences_;
    unsigned long destinationFile_;
    bool referencesInChunks_ = false;
    bool denseVariableLengthAttributes_ = false;
    std::set<H5Z_filter_t>* filters_ = nullptr;
    std::unordered_set<ObjectPlace, ObjectPlaceHash> seen_;
    std::unordered_map<unsigned long, OwnedObject> anchors_;
    std::vector<Waiting> groups_;
};

}  // namespace

void checkCopyFilters(hid_t source, const std::string& name, hid_t destination, hid_t ocpypl) {
    unsigned flags = 0;
    if (ocpypl != H5P_DEFAULT && H5Pget_copy_object(ocpypl, &flags) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return;
    }
    // (A destination that is no location is left to the copy to report.)
    H5O_info_t destinationInfo{};
    if (H5Oget_info2(destination, &destinationInfo, H5O_INFO_BASIC) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return;
    }
    std::set<H5Z_filter_t> filters;
    bool walked = true, referencesInChunks = false, denseVariableLengthAttributes = false;
    {
        const OwnedObject object(H5Oopen(source, name.c_str(), H5P_DEFAULT));
        if (object.get() < 0) {
            H5Eclear2(H5E_DEFAULT);
            return;
        }
        CopyWalk walk(flags, destinationInfo.fileno);
        walked = walk.walk(object.get(), filters);
        referencesInChunks = walk.metReferencesInChunks();
        denseVariableLengthAttributes = walk.metDenseVariableLengthAttributes();
    }
    if (walked && denseVariableLengthAttributes) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Ocopy:denseVariableLengthAttributes", "%s",
                         "The copy reaches an object whose attributes are stored densely and hold variable-length "
                         "data, which the HDF5 library cannot copy.");
    }
    if (walked && referencesInChunks) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Ocopy:referencesInChunks", "%s",
                         "The copy reaches a chunked dataset of references with data stored, which the HDF5 library "
                         "cannot copy within its file or expanding references; copy it into another file without "
                         "expanding them, or copy one stored contiguously.");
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
