#include "group_walk.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "group_listing.h"
#include "owned_id.h"

namespace h5bridge {
namespace {

using OwnedObject = OwnedId<H5Oclose>;

// The index to list a group by. libhdf5's visit lists a group that keeps
// no creation order by name when creation order was asked for: one kept as
// a symbol table, and one of link messages that does not track it, the
// start of the visit as much as any group below it.
// H5_INDEX_UNKNOWN when the library failed.
H5_index_t indexFor(hid_t group, H5_index_t asked) {
    if (asked != H5_INDEX_CRT_ORDER) return asked;
    H5G_info_t info{};
    if (H5Gget_info(group, &info) < 0) return H5_INDEX_UNKNOWN;
    if (info.storage_type == H5G_STORAGE_TYPE_SYMBOL_TABLE) return H5_INDEX_NAME;
    OwnedPlist creation(H5Gget_create_plist(group));
    unsigned flags = 0;
    if (creation.get() < 0 || H5Pget_link_creation_order(creation.get(), &flags) < 0) return H5_INDEX_UNKNOWN;
    return (flags & H5P_CRT_ORDER_TRACKED) ? asked : H5_INDEX_NAME;
}

// The group's links in the order asked for, as the library lists them now;
// false when the library failed.
bool listGroup(hid_t group, H5_index_t asked, H5_iter_order_t order, std::vector<GroupMember>& members,
               const char* operation) {
    const H5_index_t index = indexFor(group, asked);
    return index != H5_INDEX_UNKNOWN && listGroupMembers(group, index, order, members, operation);
}

// Records a failure on the error stack as the library's function would, on
// top of whatever a failed inner call left there.
herr_t failure(const char* function, hid_t major, hid_t minor, const char* description) {
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, major, minor, "%s", description);
    return -1;
}

// The checks the library's visit functions make before they start, in
// their order; the description of the first that fails, else null.
const char* badArguments(H5_index_t index, H5_iter_order_t order) {
    if (index <= H5_INDEX_UNKNOWN || index >= H5_INDEX_N) return "invalid index type specified";
    if (order <= H5_ITER_UNKNOWN || order >= H5_ITER_N) return "invalid iteration order specified";
    return nullptr;
}

enum class Report { everyLink, eachObjectOnce };

// The walk below an open start group. Each level of the stack is a group
// being gone through: its members as listed when it was entered, the next
// one to take, and the length of the group's path, so one path text serves
// every level.
herr_t walk(hid_t start, haddr_t startAddress, H5_index_t index, H5_iter_order_t order, const VisitStep& step,
            Report report, const char* operation) {
    struct Level {
        std::vector<GroupMember> members;
        size_t next = 0;
        size_t pathLength = 0;
    };
    // Groups entered, and in the object visit every object reported too.
    std::unordered_set<haddr_t> seen{startAddress};
    std::vector<Level> levels(1);
    if (!listGroup(start, index, order, levels.back().members, operation)) return -1;
    std::string path;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.members.size()) {
            levels.pop_back();
            continue;
        }
        const GroupMember member = std::move(level.members[level.next++]);
        path.resize(level.pathLength);
        if (!path.empty()) path += '/';
        path += member.name;

        const bool hard = member.type == H5L_TYPE_HARD;
        const bool entered = hard && seen.count(member.address) != 0;
        if (report == Report::everyLink || (hard && !entered)) {
            const herr_t status = step(start, path.c_str());
            if (status != 0) return status;
        }
        if (!hard || entered) continue;

        // The object's kind as the library's visit finds it: from the
        // address in the link, its header read, nothing opened.
        hobj_ref_t reference = member.address;
        H5O_type_t type = H5O_TYPE_UNKNOWN;
        if (H5Rget_obj_type2(start, H5R_OBJECT, &reference, &type) < 0) return -1;
        if (report == Report::eachObjectOnce) seen.insert(member.address);
        if (type != H5O_TYPE_GROUP) continue;
        seen.insert(member.address);

        OwnedObject group(H5Oopen_by_addr(start, member.address));
        if (group.get() < 0) return -1;
        Level inner;
        inner.pathLength = path.size();
        if (!listGroup(group.get(), index, order, inner.members, operation)) return -1;
        levels.push_back(std::move(inner));
    }
    return 0;
}

haddr_t addressOf(hid_t object) {
    H5O_info_t info{};
    return H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0 ? HADDR_UNDEF : info.addr;
}

// The link visit from its start group, opened anew as the library does for
// its callbacks; negative when it failed.
herr_t linksFrom(hid_t start, H5_index_t index, H5_iter_order_t order, const VisitStep& step,
                 const char* operation) {
    const haddr_t address = start < 0 ? HADDR_UNDEF : addressOf(start);
    return address == HADDR_UNDEF ? -1 : walk(start, address, index, order, step, Report::everyLink, operation);
}

herr_t objectsFrom(hid_t start, H5_index_t index, H5_iter_order_t order, const VisitStep& step,
                   const char* operation) {
    H5O_info_t info{};
    if (start < 0 || H5Oget_info2(start, &info, H5O_INFO_BASIC) < 0) return -1;
    const herr_t status = step(start, ".");
    if (status != 0 || info.type != H5O_TYPE_GROUP) return status;
    return walk(start, info.addr, index, order, step, Report::eachObjectOnce, operation);
}

// The failure is recorded once the walk's identifiers are closed, as every
// library call clears the error stack first.
herr_t linkVisitResult(herr_t status, const char* function) {
    return status < 0 ? failure(function, H5E_SYM, H5E_BADITER, "link visitation failed") : status;
}
herr_t objectVisitResult(herr_t status, const char* function) {
    return status < 0 ? failure(function, H5E_OHDR, H5E_BADITER, "object visitation failed") : status;
}

// The copy's walk needs, for each file it reaches, one object open in it to
// enter that file's groups by address; an expanded external link is such
// an object of another file.
class CopyReach {
public:
    CopyReach(bool softLinks, bool externalLinks) : soft_(softLinks), external_(externalLinks) {}

    // Where the object is, keeping it open when it is the first of its
    // file; false when it is no group (or the library failed).
    bool anchor(OwnedObject object, ObjectPlace& key) {
        H5O_info_t info{};
        if (object.get() < 0 || H5Oget_info2(object.get(), &info, H5O_INFO_BASIC) < 0) return false;
        if (info.type != H5O_TYPE_GROUP) return false;
        key = {info.fileno, info.addr};
        anchors_.try_emplace(info.fileno, std::move(object));
        return true;
    }

    // The groups the copy of this group goes on to; false when the library
    // failed.
    bool groupsBelow(const ObjectPlace& key, std::vector<ObjectPlace>& below) {
        const hid_t file = anchors_.at(key.file).get();
        OwnedObject group(H5Oopen_by_addr(file, key.address));
        std::vector<GroupMember> members;
        if (group.get() < 0 || !listGroupMembers(group.get(), H5_INDEX_NAME, H5_ITER_NATIVE, members, "H5Ocopy")) {
            return false;
        }
        below.clear();
        for (const GroupMember& member : members) {
            if (member.type == H5L_TYPE_HARD) {
                hobj_ref_t reference = member.address;
                H5O_type_t type = H5O_TYPE_UNKNOWN;
                if (H5Rget_obj_type2(file, H5R_OBJECT, &reference, &type) < 0) return false;
                if (type == H5O_TYPE_GROUP) below.push_back({key.file, member.address});
                continue;
            }
            const bool expanded =
                (member.type == H5L_TYPE_SOFT && soft_) || (member.type == H5L_TYPE_EXTERNAL && external_);
            if (!expanded) continue;
            ObjectPlace target{};
            // A link that leads nowhere is copied as the link it is.
            if (anchor(OwnedObject(H5Oopen(group.get(), member.name.c_str(), H5P_DEFAULT)), target)) {
                below.push_back(target);
            } else {
                H5Eclear2(H5E_DEFAULT);
            }
        }
        return true;
    }

private:
    bool soft_;
    bool external_;
    std::unordered_map<unsigned long, OwnedObject> anchors_;
};

long long longestCopyChain(hid_t group, bool expandSoftLinks, bool expandExternalLinks) {
    CopyReach reach(expandSoftLinks, expandExternalLinks);
    ObjectPlace start{};
    if (!reach.anchor(OwnedObject(H5Oopen(group, ".", H5P_DEFAULT)), start)) return -1;
    // Depth first, each level a group whose copy is under way: the groups
    // below it, the next to take and the longest chain found below it so
    // far. A group whose walk is done keeps the length of its chain, so one
    // reached again costs nothing; one still under way reached again closes
    // a cycle.
    struct Level {
        ObjectPlace key;
        std::vector<ObjectPlace> below;
        size_t next = 0;
        long long longest = 0;
    };
    std::unordered_map<ObjectPlace, long long, ObjectPlaceHash> chains;  // -1 while under way
    std::vector<Level> levels;
    bool cycle = false;
    auto enter = [&](const ObjectPlace& key) {
        chains.emplace(key, -1);
        levels.push_back({key, {}, 0, 0});
        return reach.groupsBelow(key, levels.back().below);
    };
    if (!enter(start)) return -1;
    while (true) {
        Level& level = levels.back();
        if (level.next == level.below.size()) {
            const long long chain = level.longest + 1;
            chains[level.key] = chain;
            levels.pop_back();
            if (levels.empty()) return cycle ? static_cast<long long>(chains.size()) : chain;
            levels.back().longest = std::max(levels.back().longest, chain);
            continue;
        }
        const ObjectPlace key = level.below[level.next++];
        const auto known = chains.find(key);
        if (known == chains.end()) {
            if (!enter(key)) return -1;
        } else if (known->second < 0) {
            cycle = true;
        } else {
            level.longest = std::max(level.longest, known->second);
        }
    }
}

}  // namespace

long long copyDepth(hid_t group, bool expandSoftLinks, bool expandExternalLinks) {
    const long long depth = longestCopyChain(group, expandSoftLinks, expandExternalLinks);
    // Recorded once the walk's identifiers are closed, which clears the stack.
    return depth < 0 ? failure("H5Ocopy", H5E_OHDR, H5E_CANTCOPY, "unable to copy object") : depth;
}

herr_t visitLinks(hid_t group, H5_index_t index, H5_iter_order_t order, const VisitStep& step) {
    const H5I_type_t kind = H5Iget_type(group);
    if (kind != H5I_GROUP && kind != H5I_FILE) return failure("H5Lvisit", H5E_ARGS, H5E_BADTYPE, "invalid argument");
    if (const char* bad = badArguments(index, order)) return failure("H5Lvisit", H5E_ARGS, H5E_BADVALUE, bad);
    OwnedObject start(H5Gopen2(group, ".", H5P_DEFAULT));
    const herr_t status = linksFrom(start.get(), index, order, step, "H5Lvisit");
    start.reset();
    return linkVisitResult(status, "H5Lvisit");
}

herr_t visitLinksByName(hid_t location, const std::string& name, H5_index_t index, H5_iter_order_t order,
                        const VisitStep& step, hid_t lapl) {
    constexpr const char* function = "H5Lvisit_by_name";
    if (name.empty()) {
        return failure(function, H5E_ARGS, H5E_BADVALUE, "group_name parameter cannot be an empty string");
    }
    if (const char* bad = badArguments(index, order)) return failure(function, H5E_ARGS, H5E_BADVALUE, bad);
    // Opened with the caller's access list, as the library's visit opens it.
    OwnedObject start(H5Oopen(location, name.c_str(), lapl));
    if (start.get() >= 0 && H5Iget_type(start.get()) != H5I_GROUP) start.reset();
    const herr_t status = linksFrom(start.get(), index, order, step, "H5Lvisit_by_name");
    start.reset();
    return linkVisitResult(status, function);
}

herr_t visitObjects(hid_t object, H5_index_t index, H5_iter_order_t order, const VisitStep& step) {
    if (const char* bad = badArguments(index, order)) return failure("H5Ovisit1", H5E_ARGS, H5E_BADVALUE, bad);
    OwnedObject start(H5Oopen(object, ".", H5P_DEFAULT));
    const herr_t status = objectsFrom(start.get(), index, order, step, "H5Ovisit");
    start.reset();
    return objectVisitResult(status, "H5Ovisit1");
}

herr_t visitObjectsByName(hid_t location, const std::string& name, H5_index_t index, H5_iter_order_t order,
                          const VisitStep& step, hid_t lapl) {
    constexpr const char* function = "H5Ovisit_by_name1";
    if (name.empty()) return failure(function, H5E_ARGS, H5E_BADVALUE, "no name");
    if (const char* bad = badArguments(index, order)) return failure(function, H5E_ARGS, H5E_BADVALUE, bad);
    OwnedObject start(H5Oopen(location, name.c_str(), lapl));
    const herr_t status = objectsFrom(start.get(), index, order, step, "H5Ovisit_by_name");
    start.reset();
    return objectVisitResult(status, function);
}

}  // namespace h5bridge
