// The operations on groups (the older group interface, kept for callers of
// that generation) and the location readers they share with links.
#include <string>

#include "arguments.h"
#include "callbacks.h"
#include "errors.h"
#include "filter_reach.h"
#include "group_link_shared.h"
#include "h5bridge.h"
#include "name_lists.h"
#include "owned_id.h"
#include "translation.h"

namespace h5bridge {

// A value that is not text is read as an identifier. Text is accepted only as the one word that
// stands for 0, which the library's link calls take as "the other location"; callers that need a
// real group must put their source location in its place themselves.
hid_t unpack_dest_loc_id(const krArray* a) {
    if (!krIsChar(a)) return unpackHidT(a, "destination identifier");
    if (unpackName(a, "destination name") != "H5G_SAME_LOC") {
        krErrMsgIdAndTxt("KORVEL:h5bridge:unpack_dest_loc_id:badDestinationName",
                         "If the destination identifier is char, it must be 'H5G_SAME_LOC'.");
    }
    return 0;
}

// Text other than "H5L_SAME_LOC" gets no message of its own here, unlike in unpack_dest_loc_id: it
// goes on to unpackHidT with the parameter's name.
hid_t unpack_link_loc_id(const krArray* a, const char* parameterName) {
    if (krIsChar(a) && unpackName(a) == "H5L_SAME_LOC") return 0;
    return unpackHidT(a, parameterName);
}

krArray* checkedTwoCallText(const std::function<int64_t(char*, size_t)>& query) {
    // A negative length has to raise here, before the cast below would turn it into a huge size.
    // For a text of 5 characters the buffer gets 6 bytes and the second call is told 6, so the
    // terminator fits; a length of 0 gives a buffer of 1 and an empty text.
    const int64_t length = checked(query(nullptr, 0));
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    checked(query(buffer.data(), buffer.size()));
    return krCreateString(buffer.c_str());
}

namespace {

// The numbers given to the setter are positions in the name list, so a field added or moved there
// must be moved in the calls below too.
krArray* groupInfo(const H5G_info_t& info) {
    const char* fields[] = {"storage_type", "nlinks", "max_corder"};
    krArray* s = krCreateStructMatrix_730(1, 1, 3, fields);
    krSetFieldByNumber_730(s, 0, 0, packInteger(info.storage_type));
    krSetFieldByNumber_730(s, 0, 1, packUnsigned(info.nlinks));
    // Creation orders are signed 64-bit counts a double would round.
    krArray* order = krCreateNumericMatrix_730(1, 1, krINT64_CLASS, krREAL);
    *static_cast<int64_t*>(krGetData(order)) = info.max_corder;
    krSetFieldByNumber_730(s, 0, 2, order);
    return s;
}

// The library gives file and object numbers as two words each. They stay apart and in the
// library's order, as a 1-by-2 row, so both must be compared to tell two objects apart.
krArray* unsignedPair(const unsigned long words[2]) {
    krArray* a = krCreateDoubleMatrix_730(1, 2, krREAL);
    krGetPr(a)[0] = static_cast<double>(words[0]);
    krGetPr(a)[1] = static_cast<double>(words[1]);
    return a;
}

// Builds the object header's figures as a structure of their own first, then hangs it in the outer
// one as the last field, "ohdr". Both go by position in their name lists.
krArray* objectStatus(const H5G_stat_t& stat) {
    const char* headerFields[] = {"size", "free", "nmesgs", "nchunks"};
    krArray* header = krCreateStructMatrix_730(1, 1, 4, headerFields);
    krSetFieldByNumber_730(header, 0, 0, packUnsigned(stat.ohdr.size));
    krSetFieldByNumber_730(header, 0, 1, packUnsigned(stat.ohdr.free));
    krSetFieldByNumber_730(header, 0, 2, packUnsigned(stat.ohdr.nmesgs));
    krSetFieldByNumber_730(header, 0, 3, packUnsigned(stat.ohdr.nchunks));
    const char* fields[] = {"fileno", "objno", "nlink", "type", "mtime", "linklen", "ohdr"};
    krArray* s = krCreateStructMatrix_730(1, 1, 7, fields);
    krSetFieldByNumber_730(s, 0, 0, unsignedPair(stat.fileno));
    krSetFieldByNumber_730(s, 0, 1, unsignedPair(stat.objno));
    krSetFieldByNumber_730(s, 0, 2, packUnsigned(stat.nlink));
    krSetFieldByNumber_730(s, 0, 3, packInteger(stat.type));
    krSetFieldByNumber_730(s, 0, 4, packSigned(stat.mtime));
    // Filled by the library for a soft link that was not followed; otherwise it stays at the zero
    // the caller's structure began with.
    krSetFieldByNumber_730(s, 0, 5, packUnsigned(stat.linklen));
    krSetFieldByNumber_730(s, 0, 6, header);
    return s;
}

}  // namespace

H5BRIDGE_HANDLER(H5Gclose) {
    checkArgumentCount("H5Gclose", nrhs, {1});
    checked(H5Gclose(unpackHidT(prhs[0], "group identifier")));
}

// Takes two forms told apart by the argument count: three arguments are the older call with a size
// hint, five the newer one with link creation, group creation and group access lists. Both return
// the new group's identifier, which the caller has to close.
H5BRIDGE_HANDLER(H5Gcreate) {
    checkArgumentCount("H5Gcreate", nrhs, {3, 5});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "dataset name");
    // Stands ahead of both forms, so neither can add the link first. For the name "a/b" it is the
    // group "a" whose links are checked, not the group about to be made.
    checkLinkWriteFilters(location, name, H5P_DEFAULT, "H5Gcreate");
    if (nrhs == 3) {
        const auto sizeHint = saturatingCast<size_t>(krGetScalar(prhs[2]));
        const NameCreationList lcpl(name, H5P_DEFAULT, H5P_LINK_CREATE);
        if (!lcpl.recordsUtf8()) {
            plhs[0] = packHidT(checked(H5Gcreate1(location, name.c_str(), sizeHint)));
            return;
        }
        // The older form has no place for the list a name beyond ASCII
        // needs: the newer one with the size hint in a creation list.
        OwnedPlist gcpl(H5Pcreate(H5P_GROUP_CREATE));
        // A hint of 0 means the library's default, which a fresh creation list already holds.
        if (sizeHint > 0) H5Pset_local_heap_size_hint(gcpl.get(), sizeHint);
        plhs[0] = packHidT(checked(H5Gcreate2(location, name.c_str(), lcpl.get(), gcpl.get(), H5P_DEFAULT)));
        return;
    }
    // The caller's list goes through NameCreationList as well, and its result is what the call
    // below gets. No branch on recordsUtf8() is needed here, since this form takes a link creation
    // list in either case.
    const NameCreationList lcpl(name, unpackHidT(prhs[2], "link creation property list"), H5P_LINK_CREATE);
    const hid_t gcpl = unpackHidT(prhs[3], "group creation property list");
    const hid_t gapl = unpackHidT(prhs[4], "group access property list");
    plhs[0] = packHidT(checked(H5Gcreate2(location, name.c_str(), lcpl.get(), gcpl, gapl)));
}

H5BRIDGE_HANDLER(H5Gget_comment) {
    checkArgumentCount("H5Gget_comment", nrhs, {2});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "parent of comment");
    // The library wants the size before the buffer, the helper hands them over the other way
    // round. An object without a comment answers length 0 and so gives an empty text, not an
    // error.
    plhs[0] = checkedTwoCallText(
        [&](char* buffer, size_t size) { return H5Gget_comment(location, name.c_str(), size, buffer); });
}

H5BRIDGE_HANDLER(H5Gget_num_objs) {
    checkArgumentCount("H5Gget_num_objs", nrhs, {1});
    hsize_t count = 0;
    checked(H5Gget_num_objs(unpackHidT(prhs[0], "location identifier"), &count));
    plhs[0] = packUnsigned(count);
}

H5BRIDGE_HANDLER(H5Gget_info) {
    checkArgumentCount("H5Gget_info", nrhs, {1});
    H5G_info_t info{};
    checked(H5Gget_info(unpackHidT(prhs[0], "group identifier"), &info));
    plhs[0] = groupInfo(info);
}

H5BRIDGE_HANDLER(H5Gget_linkval) {
    checkArgumentCount("H5Gget_linkval", nrhs, {2});
    const hid_t location = unpackHidT(prhs[0], "link location identifier");
    const std::string name = unpackName(prhs[1], "parent of comment");
    H5L_info_t info{};
    // Asked first for two reasons: the link's type decides whether there is a value to read at
    // all, and its size sets the buffer. A failure gets this operation's own error in place of the
    // library's.
    if (H5Lget_info(location, name.c_str(), &info, H5P_DEFAULT) < 0) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Gget_linkval:objectNotLink",
                         "H5Lget_info failed to retrieve information for %s, this object may not be a link.",
                         name.c_str());
    }
    // A hard link has no value: its information holds an address, not a size.
    if (info.type == H5L_TYPE_HARD) {
        plhs[0] = krCreateString("");
        return;
    }
    // A soft link's size already counts its terminator: "/a/b" has size 5, so the buffer has 6
    // bytes. The extra zero keeps the text ended in any case.
    std::string buffer(info.u.val_size + 1, '\0');
    checked(H5Gget_linkval(location, name.c_str(), buffer.size(), buffer.data()));
    plhs[0] = krCreateString(buffer.c_str());
}

H5BRIDGE_HANDLER(H5Gget_objinfo) {
    checkArgumentCount("H5Gget_objinfo", nrhs, {3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "group name");
    // Nonzero follows a soft link to its object; zero describes the link itself, and only then
    // does "linklen" have something to tell.
    const auto followLink = static_cast<hbool_t>(saturatingCast<int32_t>(krGetScalar(prhs[2])) != 0);
    H5G_stat_t stat{};
    checked(H5Gget_objinfo(location, name.c_str(), followLink, &stat));
    plhs[0] = objectStatus(stat);
}

H5BRIDGE_HANDLER(H5Gget_objname_by_idx) {
    checkArgumentCount("H5Gget_objname_by_idx", nrhs, {2});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const auto index = h5krGetScalar<uint64_t>(prhs[1]);
    // A look-up by position may sort the links into a table first, so the check precedes even the
    // call that only asks for the length. The null name stands for the location itself.
    checkGroupLinkFilters(location, nullptr, H5P_DEFAULT, "H5Gget_objname_by_idx");
    const ssize_t length = H5Gget_objname_by_idx(location, index, nullptr, 0);
    // A failure, such as a position past the last link, is answered with an empty text like a
    // length of 0; it does not raise.
    if (length <= 0) {
        plhs[0] = krCreateString("");
        return;
    }
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    H5Gget_objname_by_idx(location, index, buffer.data(), buffer.size());
    plhs[0] = krCreateString(buffer.c_str());
}

H5BRIDGE_HANDLER(H5Gget_objtype_by_idx) {
    checkArgumentCount("H5Gget_objtype_by_idx", nrhs, {2});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const auto index = h5krGetScalar<uint64_t>(prhs[1]);
    checkGroupLinkFilters(location, nullptr, H5P_DEFAULT, "H5Gget_objtype_by_idx");
    // The answer is not passed through checked(): a failure reaches the caller as the library's -1
    // for an unknown type.
    plhs[0] = packInteger(H5Gget_objtype_by_idx(location, index));
}

// Runs the caller's function over the links from a starting position. The callback object lives on
// this frame and is handed to the library by address, so it has to outlast the iteration.
H5BRIDGE_HANDLER(H5Giterate) {
    checkArgumentCount("H5Giterate", nrhs, {4});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "group name");
    // An empty argument starts at the first link. The library moves this index on as it goes, but
    // the new position is not returned.
    int index = krIsEmpty(prhs[2]) ? 0 : h5krGetScalar<int32_t>(prhs[2]);
    OldStyleCallback callback(prhs[3], "KORVEL:h5bridge:H5Giterator_Callback",
                              "There was a problem in the H5Giterator callback.");
    checkGroupLinkFilters(location, name.c_str(), H5P_DEFAULT, "H5Giterate");
    const herr_t status = H5Giterate(location, name.c_str(), &index, oldStyleIdentifierAndName, &callback);
    // Must come before the status is packed: an error in the caller's function is to be raised as
    // such, not returned as a mere number.
    callback.raisePending();
    // Returned as it is, negative included: a positive value is the one with which the callback
    // stopped the iteration early.
    plhs[0] = packSigned(status);
}

H5BRIDGE_HANDLER(H5Glink2) {
    checkArgumentCount("H5Glink2", nrhs, {5});
    const hid_t current = unpackHidT(prhs[0], "current location identifier");
    const std::string existing = unpackName(prhs[1], "name of existing object");
    const auto type = static_cast<H5G_link_t>(libraryEnum(EnumType::H5G_link_t, prhs[2]));
    const hid_t destination = unpack_dest_loc_id(prhs[3]);
    const std::string newName = unpackName(prhs[4], "new name for the object");
    // The new link is written into the destination's group, so a destination of 0 is resolved to
    // the current location before the check.
    checkLinkWriteFilters(destination == H5L_SAME_LOC ? current : destination, newName, H5P_DEFAULT, "H5Glink2");
    const NameCreationList lcpl(newName, H5P_DEFAULT, H5P_LINK_CREATE);
    // Types other than hard and soft stay with the older call even for a name beyond ASCII, so
    // that the library itself answers for them.
    if (!lcpl.recordsUtf8() || (type != H5G_LINK_HARD && type != H5G_LINK_SOFT)) {
        checked(H5Glink2(current, existing.c_str(), type, destination, newName.c_str()));
        return;
    }
    // The older form has no place for the list a name beyond ASCII needs.
    if (type == H5G_LINK_HARD) {
        // This call has two locations and understands 0 as "the same as the other", so the
        // destination goes in unresolved.
        checked(H5Lcreate_hard(current, existing.c_str(), destination, newName.c_str(), lcpl.get(), H5P_DEFAULT));
    } else {
        // A soft link has one location only, and the library refuses 0 for it; hence the resolving
        // here. The existing name is stored as text and need not lead to any object.
        checked(H5Lcreate_soft(existing.c_str(), destination == H5L_SAME_LOC ? current : destination, newName.c_str(),
                               lcpl.get(), H5P_DEFAULT));
    }
}

H5BRIDGE_HANDLER(H5Gmove2) {
    checkArgumentCount("H5Gmove2", nrhs, {4});
    const hid_t source = unpackHidT(prhs[0], "location identifier");
    const std::string sourceName = unpackName(prhs[1], "name of source object");
    const hid_t destination = unpack_dest_loc_id(prhs[2]);
    const std::string destinationName = unpackName(prhs[3], "name of destination object");
    // A move takes a link out of one group and adds one to another, so both groups are checked
    // before either changes. The check for removals is not needed, as the object keeps a link and
    // nothing is deleted.
    checkLinkWriteFilters(source, sourceName, H5P_DEFAULT, "H5Gmove2");
    checkLinkWriteFilters(destination == H5L_SAME_LOC ? source : destination, destinationName, H5P_DEFAULT, "H5Gmove2");
    const NameCreationList lcpl(destinationName, H5P_DEFAULT, H5P_LINK_CREATE);
    if (!lcpl.recordsUtf8()) {
        checked(H5Gmove2(source, sourceName.c_str(), destination, destinationName.c_str()));
        return;
    }
    // The older form has no place for the list a name beyond ASCII needs.
    checked(H5Lmove(source, sourceName.c_str(), destination, destinationName.c_str(), lcpl.get(), H5P_DEFAULT));
}

H5BRIDGE_HANDLER(H5Gopen) {
    checkArgumentCount("H5Gopen", nrhs, {2, 3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "dataset name");
    // Without an access list the older call opens the group with the library's defaults.
    if (nrhs == 2) {
        plhs[0] = packHidT(checked(H5Gopen1(location, name.c_str())));
        return;
    }
    const hid_t gapl = unpackHidT(prhs[2], "group access property list");
    plhs[0] = packHidT(checked(H5Gopen2(location, name.c_str(), gapl)));
}

H5BRIDGE_HANDLER(H5Gset_comment) {
    checkArgumentCount("H5Gset_comment", nrhs, {3});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "parent object of comment");
    const std::string comment = unpackName(prhs[2], "comment");
    // No filter check is made: the comment lies in the object's header, not among a group's links.
    // An empty text removes a comment that was there.
    checked(H5Gset_comment(location, name.c_str(), comment.c_str()));
}

H5BRIDGE_HANDLER(H5Gunlink) {
    checkArgumentCount("H5Gunlink", nrhs, {2});
    const hid_t location = unpackHidT(prhs[0], "location identifier");
    const std::string name = unpackName(prhs[1], "name of object to unlink");
    // The removal check, not the one for added links, since this may take an object's last hard
    // link and delete a whole tree of groups. It has to run while the name still leads to the
    // object.
    checkLinkRemovalFilters(location, name, H5P_DEFAULT, "H5Gunlink");
    checked(H5Gunlink(location, name.c_str()));
}

}  // namespace h5bridge
