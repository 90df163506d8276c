#pragma once
// The link and object visits, walked here with a stack of our own rather
// than by libhdf5's H5Lvisit and H5Ovisit. libhdf5 1.10.8 recurses once per
// level of groups with the caller's callback on top of each level, so a file
// of 20 000 nested groups overflows the stack; and its object visit looks
// every object up again by its whole path from the start, work that grows
// with the cube of the depth (4000 levels take minutes). Here each group is
// listed once with H5Literate and left behind, its members entered by
// address, so work and memory follow the number of links and the stack
// stays flat whatever the depth.
//
// What a caller sees is the library's visit: members in the order and
// index asked for, depth first, a group's members right after the link to
// it; paths relative to the start, joined with "/"; soft, external and
// user-defined links reported but not followed; a group entered once however
// many hard links lead to it (cycles included), and in the object visit
// each object reported once, the start as "."; a callback's positive answer
// ends the walk with that answer, a negative one with a failure; a group
// that does not track creation order (the start as any other) is listed by
// name when creation order was asked for. Failures read as the library's:
// "KORVEL:h5bridge:H5Lvisit:failure" with "link visitation failed" and the
// like; a group the walk reaches whose links run through a filter the
// library does not have ends it with the operation's filterNotAvailable
// (filter_reach.h) before the library is asked to list it.
#include <hdf5.h>

#include <functional>
#include <string>

namespace h5bridge {

// A callback of the walk: the identifier of the start (a new one the walk
// opened, as the library hands its callbacks) and the member's path; answers
// the callback status.
using VisitStep = std::function<herr_t(hid_t start, const char* path)>;

// H5Lvisit (group identifier) and H5Lvisit_by_name (location, group name,
// link access list). Negative when the walk failed, the error stack then
// holding the reason under the library function's name.
herr_t visitLinks(hid_t group, H5_index_t index, H5_iter_order_t order, const VisitStep& step);
herr_t visitLinksByName(hid_t location, const std::string& name, H5_index_t index, H5_iter_order_t order,
                        const VisitStep& step, hid_t lapl);

// H5Ovisit (object identifier) and H5Ovisit_by_name (location, object name,
// link access list).
herr_t visitObjects(hid_t object, H5_index_t index, H5_iter_order_t order, const VisitStep& step);
herr_t visitObjectsByName(hid_t location, const std::string& name, H5_index_t index, H5_iter_order_t order,
                          const VisitStep& step, hid_t lapl);

// H5Ocopy of a group recurses once per group it copies inside another, by
// hard links and, when the copy list asks it to expand them, by soft and
// external links that lead to groups. The number of groups in the longest
// such chain from the group (itself counted), found with each group listed
// once: exact for a tree or a group reached by several links; where links
// make a cycle the copy's path depends on the order it takes, so every
// group reached counts, which no path the copy takes can exceed. Negative
// when the library failed listing a group, the reason on the error stack.
// Soft and external links that lead nowhere are left out, as the copy keeps
// them as links.
long long copyDepth(hid_t group, bool expandSoftLinks, bool expandExternalLinks);

}  // namespace h5bridge
