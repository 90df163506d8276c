/*
 * Gathers a group's links into a vector in one H5Literate pass. The filter check comes first, the
 * callback then copies each link, and what the guard held back is raised before the status is
 * judged.
 */
#include "group_listing.h"

#include <utility>

#include "callbacks.h"
#include "filter_reach.h"

namespace h5bridge {
namespace {

struct Listing {
    std::vector<GroupMember> members;
    CallbackGuard guard;  // memory running out inside the library's call
};

herr_t listMember(hid_t, const char* name, const H5L_info_t* info, void* data) noexcept {
    auto* listing = static_cast<Listing*>(data);
    return listing->guard.run([&] {
        // For other link types the union holds a value size, which must not pass for an address.
        listing->members.push_back({name, info->type, info->type == H5L_TYPE_HARD ? info->u.address : HADDR_UNDEF});
        return 0;
    });
}

}  // namespace

bool listGroupMembers(hid_t group, H5_index_t index, H5_iter_order_t order, std::vector<GroupMember>& members,
                      const char* operation) {
    checkListedGroup(group, operation);
    Listing listing;
    const herr_t status = H5Literate(group, index, order, nullptr, listMember, &listing);
    listing.guard.raisePending();
    if (status < 0) return false;
    // The caller's vector is replaced only on success.
    members = std::move(listing.members);
    return true;
}

}  // namespace h5bridge
