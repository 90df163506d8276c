// The operations on links and objects. Several read their arguments in an
// order other than their positions (lists before names), so that the error a
// caller sees first is the one these operations always reported first.
#include <pthread.h>

#include <cstdint>
#include <string>

#include "arguments.h"
#include "callbacks.h"
#include "copy_filters.h"
#include "errors.h"
#include "filter_reach.h"
#include "group_link_shared.h"
#include "group_walk.h"
#include "h5bridge.h"
#include "name_lists.h"
#include "owned_id.h"
#include "translation.h"

namespace h5bridge {
namespace {

// libhdf5 1.10.8 reads whatever identifier it is given as an access list as
// one, and crashes on one that is no property list (a dataspace's); such an
// identifier reaches it as an invalid one, which it refuses with its error.
hid_t accessList(const krArray* a) {
    const hid_t list = unpackHidT(a, "link access property list");
    // H5P_DEFAULT is compared first because it names no list whose kind H5Iget_type could tell.
    // Only the kind is tested here: a property list of another class still goes through, and the
    // library judges it.
    return list == H5P_DEFAULT || H5Iget_type(list) == H5I_GENPROP_LST ? list : -1;
}
// Handed on as it comes; the handlers that create a link give it to NameCreationList together with
// the new link's name and pass the library the list that gives back.
hid_t creationList(const krArray* a) { return unpackHidT(a, "link creation property list"); }

H5_index_t indexType(const krArray* a) { return static_cast<H5_index_t>(libraryEnum(EnumType::H5_index_t, a)); }
H5_iter_order_t iterationOrder(const krArray* a) {
    return static_cast<H5_iter_order_t>(libraryEnum(EnumType::H5_iter_order_t, a));
}

// The library keeps the address and the value size in one union, and the link's type says which of
// them is set. The name of the fifth field follows the type, so a caller has to look at "type"
// before reading "address" or "val_size".
krArray* linkInfo(const H5L_info_t& info) {
    const bool hard = info.type == H5L_TYPE_HARD;
    const char* fields[] = {"type", "corder_valid", "corder", "cset", hard ? "address" : "val_size"};
    krArray* s = krCreateStructMatrix_730(1, 1, 5, fields);
    krSetFieldByNumber_730(s, 0, 0, packInteger(info.type));
    krSetFieldByNumber_730(s, 0, 1, krCreateLogicalScalar(info.corder_valid != 0));
    krSetFieldByNumber_730(s, 0, 2, packSigned(info.corder));
    krSetFieldByNumber_730(s, 0, 3, packInteger(info.cset));
    krSetFieldByNumber_730(s, 0, 4, hard ? packUnsigned(info.u.address) : packUnsigned(info.u.val_size));
    return s;
}

// Names and values are matched by position alone, so both lists must have the same length and the
// same order. The values are finished arrays, which lets objectInfo nest the result of one call in
// the next.
krArray* structOf(std::initializer_list<const char*> names, std::initializer_list<krArray*> values) {
    std::vector<const char*> fields(names);
    krArray* s = krCreateStructMatrix_730(1, 1, static_cast<int>(fields.size()), fields.data());
    int i = 0;
    for (krArray* v : values) krSetFieldByNumber_730(s, 0, i++, v);
    return s;
}

krArray* indexSizes(const H5_ih_info_t& sizes) {
    return structOf({"index_size", "heap_size"}, {packUnsigned(sizes.index_size), packUnsigned(sizes.heap_size)});
}

// Built from the inside out: space and mesg go into the header, and the header and the two index
// sizes into the outer struct. It reads the header and metadata sizes too, so the info must have
// been filled in whole, not with the basic fields only.
krArray* objectInfo(const H5O_info_t& info) {
    const auto& h = info.hdr;
    krArray* space =
        structOf({"total", "meta", "mesg", "free"}, {packUnsigned(h.space.total), packUnsigned(h.space.meta),
                                                     packUnsigned(h.space.mesg), packUnsigned(h.space.free)});
    krArray* mesg = structOf({"present", "shared"}, {packUnsigned(h.mesg.present), packUnsigned(h.mesg.shared)});
    krArray* header = structOf(
        {"version", "nmesgs", "nchunks", "flags", "space", "mesg"},
        {packUnsigned(h.version), packUnsigned(h.nmesgs), packUnsigned(h.nchunks), packUnsigned(h.flags), space, mesg});
    krArray* metaSize = structOf({"obj", "attr"}, {indexSizes(info.meta_size.obj), indexSizes(info.meta_size.attr)});
    // The four times are signed in the library and packed as such; the counts and the address are
    // unsigned.
    return structOf(
        {"fileno", "addr", "type", "rc", "atime", "mtime", "ctime", "btime", "num_attrs", "hdr", "meta_size"},
        {packUnsigned(info.fileno), packUnsigned(info.addr), packInteger(info.type), packUnsigned(info.rc),
         packSigned(info.atime), packSigned(info.mtime), packSigned(info.ctime), packSigned(info.btime),
         packUnsigned(info.num_attrs), header, metaSize});
}

// The link and object callbacks pass only the identifier and the name.
herr_t linkMember(hid_t group, const char* name, const H5L_info_t*, void* clientData) noexcept {
    // The client data is the address of the handler's own NewStyleCallback, passed to H5Literate
    // next to this function. It is noexcept because the library calls it from C frames, which no
    // exception may cross; what the callback left pending is raised by iterationResults once the
    // library has returned.
    return static_cast<NewStyleCallback*>(clientData)->callWithIdentifierAndName(group, name);
}

// The visits' step, the same callback called by the module's own walk
// (group_walk.h) with the start's identifier and the member's path.
VisitStep visitStep(NewStyleCallback& callback) {
    // Holds the callback by reference, so the step must not outlive it. The handlers keep the
    // callback as a local and pass the step as a temporary, which is gone when the walk returns.
    return [&callback](hid_t start, const char* path) {
        return callback.callWithIdentifierAndName(start, path);
    };
}

// The opdata goes into the callback here and comes out again through takeOpdata in
// iterationResults. The identifier and message are those of link operations; objectCallback
// differs from this only in its own pair.
NewStyleCallback linkCallback(const krArray* function, const krArray* opdata) {
    return NewStyleCallback(function, opdata, "KORVEL:h5bridge:h5lIteratorCallback:failure",
                            "H5L kvs-file callback function failed.\n%s\n");
}

NewStyleCallback objectCallback(const krArray* function, const krArray* opdata) {
    return NewStyleCallback(function, opdata, "KORVEL:h5bridge:h5oIteratorCallback:failure",
                            "H5O kvs-file callback function failed.\n%s\n");
}

// An empty argument means the first member, index 0; any other is read as an unsigned 64-bit
// number, the width of hsize_t.
hsize_t startIndex(const krArray* a) { return krIsEmpty(a) ? 0 : h5krGetScalar<uint64_t>(a); }

// The status, then (when asked) the index HDF5 left, then the opdata; the
// visit operations have no index.
void iterationResults(int32_t nlhs, krArray* plhs[], herr_t status, const hsize_t* index, NewStyleCallback& callback) {
    // The callback's own error comes first. An iteration it broke off may have a negative status
    // as well, and checked() would then report the library's failure in place of the cause.
    callback.raisePending();
    checked(status);
    Results results(nlhs, plhs);
    int32_t slot = 0;
    results.set(slot++, packSigned(status));
    // Without an index the opdata moves up one slot. With two results asked for, H5Literate gives
    // status and index and leaves the opdata out, while H5Lvisit gives status and opdata.
    if (index) results.set(slot++, packUnsigned(*index));
    // Asked before the opdata is taken: set() would destroy an array that has no slot, so without
    // room it is left with the callback.
    if (results.wants(slot)) results.set(slot, callback.takeOpdata());
}

// libhdf5's H5Ocopy copies a group's members from inside the copy of the
// group, so its stack grows with each group nested in another. Measured
// with libhdf5 1.10.8 on chains of groups, alike in the plain and the
// sanitizer build (the library's frames are its own): 768 bytes a level in
// the newest format, 1136 for symbol tables, 1296 for groups of dense link
// storage. Twice the largest leaves room for frames that measure missed;
// the reserve is for the call's own frames below the first level (15 KB
// measured under the sanitizer) and the thread's guard page.
constexpr long long kCopyStackPerLevel = 2 * 1296;
// Taken off once for the whole copy, not for each level: 65536 bytes.
constexpr long long kCopyStackReserve = 64 * 1024;

// The levels of groups a copy started from here can go through before the
// calling thread's stack runs out; none where the stack is not known.
long long copyLevelsTheStackHolds() {
    // Answering 0 makes checkCopyDepth refuse the copy of any group, since the group itself
    // already counts as one level. So a stack that cannot be measured ends in an error and not in
    // an attempt.
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    size_t size = 0;
    const int got = pthread_attr_getstack(&attributes, &low, &size);
    // The attributes were filled in by the call above and have to be released on every path after
    // it, so the result of reading them is kept in got and judged only below.
    pthread_attr_destroy(&attributes);
    // The frame's own address: a local's may lie on the sanitizer's
    // separate stack of frames.
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<uintptr_t>(low);
    // Both addresses are unsigned, so a frame below the bottom would make the difference wrap to a
    // huge number. A frame above the top means the code runs on some stack other than the one the
    // thread reports; neither can be measured.
    if (got != 0 || here <= bottom || here > bottom + size) return 0;
    // The stack grows downward, so what is left lies between this frame and the lowest address.
    // The cast to a signed type lets the difference go negative when less than the reserve
    // remains.
    const long long left = static_cast<long long>(here - bottom) - kCopyStackReserve;
    // With 8388608 bytes below this frame, 8323072 remain after the reserve; divided by 2592 bytes
    // a level and rounded down, that makes 3211 levels.
    return left > 0 ? left / kCopyStackPerLevel : 0;
}

// A group is copied only when the calling thread's stack holds the copy's
// deepest chain of groups, measured first by the module's own walk. The
// copy's own failures (a name that leads nowhere, a list of another kind)
// are left to the copy to report.
void checkCopyDepth(hid_t source, const std::string& name, hid_t ocpypl) {
    // Stays 0 for H5P_DEFAULT, which stands for a copy of the whole hierarchy with no links
    // expanded.
    unsigned flags = 0;
    if (ocpypl != H5P_DEFAULT && H5Pget_copy_object(ocpypl, &flags) < 0) {
        // The failure belongs to this measurement only. Its entries are cleared so that the copy,
        // which runs next with the same list, starts from an empty stack and reports its own
        // error.
        H5Eclear2(H5E_DEFAULT);
        return;
    }
    // A shallow copy takes the group's immediate members and goes no deeper, so its stack does not
    // grow with the nesting.
    if (flags & H5O_COPY_SHALLOW_HIERARCHY_FLAG) return;
    // Opened with the default access list, as H5Ocopy has no argument for another; the name thus
    // leads to the object the copy will find.
    OwnedId<H5Oclose> object(H5Oopen(source, name.c_str(), H5P_DEFAULT));
    H5O_info_t info{};
    // The identifier is tested first, so information is never asked of an object that did not
    // open. Only the type is needed here, hence the basic fields.
    if (object.get() < 0 || H5Oget_info2(object.get(), &info, H5O_INFO_BASIC) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return;
    }
    // Datasets and committed datatypes have no members to descend into.
    if (info.type != H5O_TYPE_GROUP) return;
    // The walk must follow the links the copy will follow. A soft link to a deep group adds levels
    // only when the copy list expands soft links, and likewise for external ones.
    const long long depth = copyDepth(object.get(), (flags & H5O_COPY_EXPAND_SOFT_LINK_FLAG) != 0,
                                      (flags & H5O_COPY_EXPAND_EXT_LINK_FLAG) != 0);
    // Raised before the object is closed, which would empty the stack.
    if (depth < 0) raiseHdf5Error();
    // The measurement is done with the source; closing it here means that neither the refusal
    // below nor the copy finds it still held open.
    object.reset();
    // Measured from a frame below the handler that will call H5Ocopy, so it does not credit the
    // copy with more stack than it will have.
    const long long levels = copyLevelsTheStackHolds();
    // A depth equal to the limit still goes ahead. Where the stack holds 3211 levels, a chain of
    // 3211 groups is copied and one of 3212 is refused, before anything is written.
    if (depth > levels) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Ocopy:groupsNestedTooDeeply",
                         "The copy would go through %lld levels of nested groups; the calling thread's stack holds "
                         "%lld.",
                         depth, levels);
    }
}

}  // namespace

H5BRIDGE_HANDLER(H5Lcreate_hard) {
    checkArgumentCount("H5Lcreate_hard", nrhs, {6});
    const hid_t object = unpackHidT(prhs[0], "object location identifier");
    const hid_t link = unpack_link_loc_id(prhs[2], "link location identifier");
    const hid_t lcpl = creationList(prhs[4]);
    const hid_t lapl = accessList(prhs[5]);
    const std::string objectName = unpackName(prhs[1], "object name");
    const std::string linkName = unpackName(prhs[3], "link name");
    // H5L_SAME_LOC is a marker and no location, so the check is given the object's location in its
    // place. The library understands the marker itself and receives the argument unchanged below.
    checkLinkWriteFilters(link == H5L_SAME_LOC ? object : link, linkName, lapl, "H5Lcreate_hard");
    // A local and not a temporary of the next line, so that the list it gives out lasts until the
    // library call has returned. The same pattern serves each handler here that creates a link.
    const NameCreationList nameList(linkName, lcpl, H5P_LINK_CREATE);
    checked(H5Lcreate_hard(object, objectName.c_str(), link, linkName.c_str(), nameList.get(), lapl));
}

// The target is the first argument and is stored as text: the library does not look it up, so a
// link to a path that does not exist yet is created without error.
H5BRIDGE_HANDLER(H5Lcreate_soft) {
    checkArgumentCount("H5Lcreate_soft", nrhs, {5});
    const hid_t link = unpack_link_loc_id(prhs[1], "link location identifier");
    const hid_t lcpl = creationList(prhs[3]);
    const hid_t lapl = accessList(prhs[4]);
    const std::string target = unpackName(prhs[0], "target path");
    const std::string linkName = unpackName(prhs[2], "link name");
    checkLinkWriteFilters(link, linkName, lapl, "H5Lcreate_soft");
    const NameCreationList nameList(linkName, lcpl, H5P_LINK_CREATE);
    checked(H5Lcreate_soft(target.c_str(), link, linkName.c_str(), nameList.get(), lapl));
}

// Only the last part of the path is in question: 0 or 1 comes back for it, while a missing group
// earlier in the path makes the library fail, which checked() turns into an error.
H5BRIDGE_HANDLER(H5Lexists) {
    checkArgumentCount("H5Lexists", nrhs, {3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[2]);
    const std::string name = unpackName(prhs[1], "location name");
    plhs[0] = packSigned(checked(H5Lexists(location, name.c_str(), lapl)));
}

H5BRIDGE_HANDLER(H5Lget_info) {
    checkArgumentCount("H5Lget_info", nrhs, {3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[2]);
    const std::string name = unpackName(prhs[1], "link name");
    H5L_info_t info{};
    checked(H5Lget_info(location, name.c_str(), &info, lapl));
    plhs[0] = linkInfo(info);
}

H5BRIDGE_HANDLER(H5Lget_val) {
    checkArgumentCount("H5Lget_val", nrhs, {3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[2]);
    const std::string name = unpackName(prhs[1], "link name");
    H5L_info_t info{};
    // Asked first for two things: the type, which decides how the value is read, and its size,
    // which the buffer needs.
    checked(H5Lget_info(location, name.c_str(), &info, lapl));
    // Only soft and external links have a value; a hard link's information
    // holds an address in the place of a size.
    if (info.type != H5L_TYPE_SOFT && info.type != H5L_TYPE_EXTERNAL) {
        // The shape of the result tells the kinds apart: a char array here, a 1-by-1 cell for a
        // soft link, a 2-by-1 cell for an external one.
        plhs[0] = krCreateString("");
        return;
    }
    // One zero byte more than the value, so that text read from the buffer ends inside it. For a
    // soft link to "/a/b" the library counts 5 bytes, its terminator included, and the buffer has
    // 6.
    std::string buffer(info.u.val_size + 1, '\0');
    checked(H5Lget_val(location, name.c_str(), buffer.data(), buffer.size(), lapl));
    if (info.type == H5L_TYPE_SOFT) {
        plhs[0] = krCreateCellMatrix_730(1, 1);
        krSetCell_730(plhs[0], 0, krCreateString(buffer.c_str()));
        return;
    }
    unsigned flags = 0;
    const char* fileName = nullptr;
    const char* objectPath = nullptr;
    // The value packs flags, file name and object path together. The two pointers set here point
    // into the buffer, so the strings must be made from them while it is alive; the flags are not
    // part of the result.
    checked(H5Lunpack_elink_val(buffer.data(), buffer.size(), &flags, &fileName, &objectPath));
    plhs[0] = krCreateCellMatrix_730(2, 1);
    krSetCell_730(plhs[0], 0, krCreateString(textOrEmpty(fileName)));
    krSetCell_730(plhs[0], 1, krCreateString(textOrEmpty(objectPath)));
}

H5BRIDGE_HANDLER(H5Literate) {
    checkArgumentCount("H5Literate", nrhs, {6});
    const hid_t group = unpackHidT(prhs[0], "group identifier");
    const H5_index_t type = indexType(prhs[1]);
    const H5_iter_order_t order = iterationOrder(prhs[2]);
    // Goes in as the place to start and is moved on by the library as it lists, so after a
    // callback has stopped the iteration the second result tells where to resume.
    hsize_t index = startIndex(prhs[3]);
    NewStyleCallback callback = linkCallback(prhs[4], prhs[5]);
    // The null name stands for the group identifier itself; H5Literate_by_name passes a name and
    // its access list instead. Either check comes before the library is asked to list the group.
    checkGroupLinkFilters(group, nullptr, H5P_DEFAULT, "H5Literate");
    // The address of the local callback is the client data that linkMember casts back, so both
    // must name the same type. The library calls it only during this call.
    const herr_t status = H5Literate(group, type, order, &index, linkMember, &callback);
    iterationResults(nlhs, plhs, status, &index, callback);
}

// The access list, last of the arguments, is read second, and the group name after index type,
// order and start index. With a bad list and a bad name in one call, the list is reported.
H5BRIDGE_HANDLER(H5Literate_by_name) {
    checkArgumentCount("H5Literate_by_name", nrhs, {8});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[7]);
    const H5_index_t type = indexType(prhs[2]);
    const H5_iter_order_t order = iterationOrder(prhs[3]);
    hsize_t index = startIndex(prhs[4]);
    const std::string name = unpackName(prhs[1], "group name");
    NewStyleCallback callback = linkCallback(prhs[5], prhs[6]);
    checkGroupLinkFilters(location, name.c_str(), lapl, "H5Literate_by_name");
    const herr_t status = H5Literate_by_name(location, name.c_str(), type, order, &index, linkMember, &callback, lapl);
    iterationResults(nlhs, plhs, status, &index, callback);
}

H5BRIDGE_HANDLER(H5Lmove) {
    checkArgumentCount("H5Lmove", nrhs, {6});
    const hid_t source = unpackHidT(prhs[0], "source location identifier");
    const hid_t destination = unpack_link_loc_id(prhs[2], "destination location identifier");
    const hid_t lcpl = creationList(prhs[4]);
    const hid_t lapl = accessList(prhs[5]);
    const std::string sourceName = unpackName(prhs[1], "source name");
    const std::string destinationName = unpackName(prhs[3], "destination name");
    // A move takes a link out of one group and writes it into another, so both ends are checked,
    // and before the library changes either.
    checkLinkWriteFilters(source, sourceName, lapl, "H5Lmove");
    checkLinkWriteFilters(destination == H5L_SAME_LOC ? source : destination, destinationName, lapl, "H5Lmove");
    // Made for the destination name only: the source link exists already, and the creation list
    // governs what is created.
    const NameCreationList nameList(destinationName, lcpl, H5P_LINK_CREATE);
    checked(H5Lmove(source, sourceName.c_str(), destination, destinationName.c_str(), nameList.get(), lapl));
}

H5BRIDGE_HANDLER(H5Ldelete) {
    checkArgumentCount("H5Ldelete", nrhs, {3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[2]);
    const std::string name = unpackName(prhs[1], "link name");
    // Deleting takes a check of its own, other than the one for writing a link. It stands before
    // the library call, so when it raises an error the link is still in place.
    checkLinkRemovalFilters(location, name, lapl, "H5Ldelete");
    checked(H5Ldelete(location, name.c_str(), lapl));
}

H5BRIDGE_HANDLER(H5Lvisit) {
    checkArgumentCount("H5Lvisit", nrhs, {5});
    const hid_t group = unpackHidT(prhs[0], "group identifier");
    const H5_index_t type = indexType(prhs[1]);
    const H5_iter_order_t order = iterationOrder(prhs[2]);
    NewStyleCallback callback = linkCallback(prhs[3], prhs[4]);
    // The walk runs while the arguments are evaluated, so it has ended before iterationResults
    // looks for a pending callback error. There is no filter check here as in H5Literate, because
    // the walk makes one for the groups it reaches.
    iterationResults(nlhs, plhs, visitLinks(group, type, order, visitStep(callback)), nullptr, callback);
}

H5BRIDGE_HANDLER(H5Lvisit_by_name) {
    checkArgumentCount("H5Lvisit_by_name", nrhs, {7});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[6]);
    const H5I_type_t kind = H5Iget_type(location);
    // Stops a dataset's identifier as well as an invalid one, whose kind is H5I_BADID, under this
    // operation's own error. It stands after the access list and before index type, order and
    // name, which fixes which error is seen first.
    if (kind != H5I_FILE && kind != H5I_GROUP) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Lvisit_by_name:invalidLocation",
                         "Specified location is not a file id or group id.");
    }
    const H5_index_t type = indexType(prhs[2]);
    const H5_iter_order_t order = iterationOrder(prhs[3]);
    const std::string name = unpackName(prhs[1], "group name");
    NewStyleCallback callback = linkCallback(prhs[4], prhs[5]);
    const herr_t status = visitLinksByName(location, name, type, order, visitStep(callback), lapl);
    iterationResults(nlhs, plhs, status, nullptr, callback);
}

H5BRIDGE_HANDLER(H5Oclose) {
    checkArgumentCount("H5Oclose", nrhs, {1});
    checked(H5Oclose(unpackHidT(prhs[0], "object identifier")));
}

// The copy itself is the last step: the checks on the destination link, the depth and the filters
// come before it, so that a refusal by one of them leaves the destination without a half-made
// copy.
H5BRIDGE_HANDLER(H5Ocopy) {
    checkArgumentCount("H5Ocopy", nrhs, {6});
    const hid_t source = unpackHidT(prhs[0], "source object identifier");
    const hid_t destination = unpackHidT(prhs[2], "destination object identifier");
    const hid_t ocpypl = unpackHidT(prhs[4], "object copy property list");
    const hid_t lcpl = creationList(prhs[5]);
    const std::string sourceName = unpackName(prhs[1], "source name");
    const std::string destinationName = unpackName(prhs[3], "destination name");
    // H5Ocopy takes no link access list, so the destination is checked with the default one.
    checkLinkWriteFilters(destination, destinationName, H5P_DEFAULT, "H5Ocopy");
    const NameCreationList nameList(destinationName, lcpl, H5P_LINK_CREATE);
    // Has to come before the copy, because a stack that overflows inside the library ends the
    // process and leaves no status to turn into an error.
    checkCopyDepth(source, sourceName, ocpypl);
    checkCopyFilters(source, sourceName, destination, ocpypl);
    checked(H5Ocopy(source, sourceName.c_str(), destination, destinationName.c_str(), ocpypl, nameList.get()));
}

H5BRIDGE_HANDLER(H5Oget_comment) {
    checkArgumentCount("H5Oget_comment", nrhs, {1});
    const hid_t object = unpackHidT(prhs[0], "object identifier");
    // The library answers the comment's length whatever buffer it is given, so one lambda serves
    // both for measuring and for reading; the helper chooses buffer and size.
    plhs[0] = checkedTwoCallText([&](char* buffer, size_t size) { return H5Oget_comment(object, buffer, size); });
}

H5BRIDGE_HANDLER(H5Oget_comment_by_name) {
    checkArgumentCount("H5Oget_comment_by_name", nrhs, {3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[2]);
    const std::string name = unpackName(prhs[1], "location name");
    plhs[0] = checkedTwoCallText(
        [&](char* buffer, size_t size) { return H5Oget_comment_by_name(location, name.c_str(), buffer, size, lapl); });
}

H5BRIDGE_HANDLER(H5Oget_info) {
    checkArgumentCount("H5Oget_info", nrhs, {1});
    H5O_info_t info{};
    // The call without a field mask fills in the whole struct, which objectInfo needs;
    // checkCopyDepth asks for the basic fields only, as it looks at nothing but the type.
    checked(H5Oget_info1(unpackHidT(prhs[0], "object identifier"), &info));
    plhs[0] = objectInfo(info);
}

// Gives a name to an object already open, one created without any link included. The object is
// known by its identifier, so there is a single name to read and a single location to check.
H5BRIDGE_HANDLER(H5Olink) {
    checkArgumentCount("H5Olink", nrhs, {5});
    const hid_t object = unpackHidT(prhs[0], "object identifier");
    const hid_t location = unpackHidT(prhs[1], "new location identifier");
    const hid_t lcpl = creationList(prhs[3]);
    const hid_t lapl = accessList(prhs[4]);
    const std::string name = unpackName(prhs[2], "new name");
    checkLinkWriteFilters(location, name, lapl, "H5Olink");
    const NameCreationList nameList(name, lcpl, H5P_LINK_CREATE);
    checked(H5Olink(object, location, name.c_str(), nameList.get(), lapl));
}

H5BRIDGE_HANDLER(H5Oopen) {
    checkArgumentCount("H5Oopen", nrhs, {3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[2]);
    const std::string name = unpackName(prhs[1], " name");
    // The identifier passes to the caller, who has to close it; nothing here keeps a record of it.
    plhs[0] = packHidT(checked(H5Oopen(location, name.c_str(), lapl)));
}

H5BRIDGE_HANDLER(H5Oopen_by_idx) {
    checkArgumentCount("H5Oopen_by_idx", nrhs, {6});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const H5_index_t type = indexType(prhs[2]);
    const H5_iter_order_t order = iterationOrder(prhs[3]);
    // A position in the chosen index and order, counted from 0. Unlike startIndex, this gives an
    // empty argument no meaning of its own.
    const auto index = h5krGetScalar<uint64_t>(prhs[4]);
    const hid_t lapl = accessList(prhs[5]);
    const std::string name = unpackName(prhs[1], "group name");
    // Finding a member by position makes the library go through the group's links, so the group is
    // checked as it is before an iteration.
    checkGroupLinkFilters(location, name.c_str(), lapl, "H5Oopen_by_idx");
    plhs[0] = packHidT(checked(H5Oopen_by_idx(location, name.c_str(), type, order, index, lapl)));
}

H5BRIDGE_HANDLER(H5Oset_comment) {
    checkArgumentCount("H5Oset_comment", nrhs, {2});
    const hid_t object = unpackHidT(prhs[0], "object identifier");
    // The text lives in a temporary that lasts to the end of this statement, long enough for the
    // library call that reads it.
    checked(H5Oset_comment(object, unpackName(prhs[1], "comment").c_str()));
}

// The access list is read before the two texts, though it comes after them in the arguments, and
// the object's name before the comment.
H5BRIDGE_HANDLER(H5Oset_comment_by_name) {
    checkArgumentCount("H5Oset_comment_by_name", nrhs, {4});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[3]);
    const std::string name = unpackName(prhs[1], "rel_name");
    const std::string comment = unpackName(prhs[2], " name");
    checked(H5Oset_comment_by_name(location, name.c_str(), comment.c_str(), lapl));
}

H5BRIDGE_HANDLER(H5Ovisit) {
    checkArgumentCount("H5Ovisit", nrhs, {5});
    const hid_t object = unpackHidT(prhs[0], "object identifier");
    const H5_index_t type = indexType(prhs[1]);
    const H5_iter_order_t order = iterationOrder(prhs[2]);
    NewStyleCallback callback = objectCallback(prhs[3], prhs[4]);
    iterationResults(nlhs, plhs, visitObjects(object, type, order, visitStep(callback)), nullptr, callback);
}

// Has no test of the location's kind, unlike H5Lvisit_by_name: an unsuitable identifier goes on to
// the walk, whose negative status then becomes the error. The start need not be a group, as the
// object visit reports the start itself.
H5BRIDGE_HANDLER(H5Ovisit_by_name) {
    checkArgumentCount("H5Ovisit_by_name", nrhs, {7});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const hid_t lapl = accessList(prhs[6]);
    const H5_index_t type = indexType(prhs[2]);
    const H5_iter_order_t order = iterationOrder(prhs[3]);
    const std::string name = unpackName(prhs[1], "object name");
    NewStyleCallback callback = objectCallback(prhs[4], prhs[5]);
    const herr_t status = visitObjectsByName(location, name, type, order, visitStep(callback), lapl);
    // No index is passed, so the opdata is the second result, as in the other visits.
    iterationResults(nlhs, plhs, status, nullptr, callback);
}

}  // namespace h5bridge
