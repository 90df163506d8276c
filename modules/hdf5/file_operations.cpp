// The operations on files.
#include <algorithm>
#include <string>
#include <vector>

#include "arguments.h"
#include "checked_file_driver.h"
#include "constants.h"
#include "errors.h"
#include "h5bridge.h"
#include "outside_files.h"
#include "translation.h"

namespace h5bridge {
namespace {

// The object types of the file object queries: a number (bits may be
// combined) or one of the type words.
unsigned unpack_obj_type(const krArray* a) {
    if (!krIsChar(a)) return h5krGetScalar<uint32_t>(a);
    struct TypeWord {
        const char* word;
        unsigned value;
    };
    static constexpr TypeWord kTypeWords[] = {
        {"H5F_OBJ_FILE", 1},     {"H5F_OBJ_DATASET", 2}, {"H5F_OBJ_GROUP", 4},  {"H5F_OBJ_DATATYPE", 8},
        {"H5F_OBJ_ATTR", 16},    {"H5F_OBJ_ALL", 31},    {"H5F_OBJ_LOCAL", 32},
    };
    const std::string text = unpackName(a, "types");
    for (const TypeWord& t : kTypeWords) {
        if (text == t.word) return t.value;
    }
    krErrMsgIdAndTxt("KORVEL:h5bridge:unpack_obj_type:badTypeString", "\"%s\" is not a recognized object type.",
                     text.c_str());
}

// The creation flags: any constant name, or a number.
unsigned creationFlags(const krArray* a) {
    if (krIsChar(a)) {
        const double value = get_constant_value(a);
        return fileAccessFlagsToLibrary(static_cast<unsigned>(saturatingCast<int64_t>(value)));
    }
    return fileAccessFlagsToLibrary(h5krGetScalar<uint32_t>(a));
}

}  // namespace

H5BRIDGE_HANDLER(H5Fclose) {
    checkArgumentCount("H5Fclose", nrhs, {1});
    checked(H5Fclose(unpackHidT(prhs[0], "file identifier")));
}

H5BRIDGE_HANDLER(H5Fcreate) {
    checkArgumentCount("H5Fcreate", nrhs, {4});
    const std::string name = unpackName(prhs[0], "file name");
    const unsigned flags = creationFlags(prhs[1]);
    const hid_t fcpl = unpack_property_list(prhs[2], "file creation property list");
    const hid_t fapl = unpack_property_list(prhs[3], "file access property list");
    checkFileToCreate(name, fapl, "H5Fcreate");
    AccessForOpen access(fapl);
    hid_t file = -1;
    {
        const SavesHeldBack held;
        file = H5Fcreate(name.c_str(), flags, fcpl, access.list());
    }
    access.done();
    // The file takes its name once whole: the library's flush inside the
    // call covers its superblock alone, this one the rest. One that cannot
    // be saved is let go unsaved.
    if (file >= 0 && H5Fflush(file, H5F_SCOPE_LOCAL) < 0) {
        const ErrorStackKept kept;
        const SavesHeldBack held;
        H5Fclose(file);
        file = -1;
    }
    plhs[0] = packHidT(checked(file));
}

H5BRIDGE_HANDLER(H5Fflush) {
    checkArgumentCount("H5Fflush", nrhs, {2});
    const hid_t id = unpackHidT(prhs[0], "object identifier");
    const auto scope = static_cast<H5F_scope_t>(libraryEnum(EnumType::H5F_scope_t, prhs[1]));
    checked(H5Fflush(id, scope));
}

H5BRIDGE_HANDLER(H5Fget_access_plist) {
    checkArgumentCount("H5Fget_access_plist", nrhs, {1});
    plhs[0] = packHidT(checked(H5Fget_access_plist(unpackHidT(prhs[0], "file identifier"))));
}

H5BRIDGE_HANDLER(H5Fget_create_plist) {
    checkArgumentCount("H5Fget_create_plist", nrhs, {1});
    plhs[0] = packHidT(checked(H5Fget_create_plist(unpackHidT(prhs[0], "file identifier"))));
}

H5BRIDGE_HANDLER(H5Fget_filesize) {
    checkArgumentCount("H5Fget_filesize", nrhs, {1});
    hsize_t size = 0;
    checked(H5Fget_filesize(unpackHidT(prhs[0], "file identifier"), &size));
    plhs[0] = packUnsigned(size);
}

H5BRIDGE_HANDLER(H5Fget_freespace) {
    checkArgumentCount("H5Fget_freespace", nrhs, {1});
    plhs[0] = packSigned(H5Fget_freespace(unpackHidT(prhs[0], "file identifier")));
}

H5BRIDGE_HANDLER(H5Fget_info) {
    checkArgumentCount("H5Fget_info", nrhs, {1});
    H5F_info1_t info{};
    if (H5Fget_info1(unpackHidT(prhs[0], "object identifier"), &info) < 0) {
        raiseHdf5ErrorAs("KORVEL:h5bridge:H5Finfo:failed");
    }
    const char* msgsFields[] = {"index_size", "heap_size"};
    krArray* msgs = krCreateStructMatrix_730(1, 1, 2, msgsFields);
    krSetFieldByNumber_730(msgs, 0, 0, packUnsigned(info.sohm.msgs_info.index_size));
    krSetFieldByNumber_730(msgs, 0, 1, packUnsigned(info.sohm.msgs_info.heap_size));
    const char* sohmFields[] = {"hdr_size", "msgs_info"};
    krArray* sohm = krCreateStructMatrix_730(1, 1, 2, sohmFields);
    krSetFieldByNumber_730(sohm, 0, 0, packUnsigned(info.sohm.hdr_size));
    krSetFieldByNumber_730(sohm, 0, 1, msgs);
    const char* infoFields[] = {"super_ext_size", "sohm"};
    krArray* out = krCreateStructMatrix_730(1, 1, 2, infoFields);
    krSetFieldByNumber_730(out, 0, 0, packUnsigned(info.super_ext_size));
    krSetFieldByNumber_730(out, 0, 1, sohm);
    plhs[0] = out;
}

H5BRIDGE_HANDLER(H5Fget_mdc_config) {
    checkArgumentCount("H5Fget_mdc_config", nrhs, {1});
    const hid_t file = unpackHidT(prhs[0], "file identifier");
    H5AC_cache_config_t config{};
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    checked(H5Fget_mdc_config(file, &config));
    plhs[0] = packMdcConfig(config);
}

H5BRIDGE_HANDLER(H5Fget_mdc_hit_rate) {
    checkArgumentCount("H5Fget_mdc_hit_rate", nrhs, {1});
    double rate = 0;
    checked(H5Fget_mdc_hit_rate(unpackHidT(prhs[0], "file identifier"), &rate));
    plhs[0] = krCreateDoubleScalar(rate);
}

H5BRIDGE_HANDLER(H5Fget_mdc_size) {
    checkArgumentCount("H5Fget_mdc_size", nrhs, {1});
    size_t maxSize = 0, minCleanSize = 0, currentSize = 0;
    int entries = 0;
    checked(H5Fget_mdc_size(unpackHidT(prhs[0], "file identifier"), &maxSize, &minCleanSize, &currentSize, &entries));
    Results results(nlhs, plhs);
    results.set(0, packUnsigned(maxSize));
    results.set(1, packUnsigned(minCleanSize));
    results.set(2, packUnsigned(currentSize));
    results.set(3, packSigned(entries));
}

H5BRIDGE_HANDLER(H5Fget_name) {
    checkArgumentCount("H5Fget_name", nrhs, {1});
    plhs[0] = nameQuery(H5Fget_name, unpackHidT(prhs[0], "object identifier"));
}

H5BRIDGE_HANDLER(H5Fget_obj_ids) {
    checkArgumentCount("H5Fget_obj_ids", nrhs, {3});
    const hid_t file = unpackHidT(prhs[0], "file identifier");
    const unsigned types = unpack_obj_type(prhs[1]);
    const int32_t largest = h5krGetScalar<int32_t>(prhs[2]);
    // A negative largest number cannot size a list.
    if (largest < 0) raiseScalarOutOfRange();
    // The library stops counting where its list is full (and a room of 0
    // means no bound to it), so the list is given room for every open
    // object of those types: the answer is then the number found. A large
    // largest number costs nothing, the list being cut to it afterwards.
    const ssize_t open = H5Fget_obj_count(file, types);
    const size_t room = static_cast<size_t>(std::max<ssize_t>(open, 1));
    std::vector<hid_t> ids(room, 0);
    const ssize_t answer = checked(H5Fget_obj_ids(file, types, room, ids.data()));
    ids.resize(std::min({static_cast<size_t>(answer), room, static_cast<size_t>(largest)}));
    Results results(nlhs, plhs);
    results.set(0, packSigned(answer));
    results.set(1, pack_hid_t_vector(ids));
}

H5BRIDGE_HANDLER(H5Fget_obj_count) {
    checkArgumentCount("H5Fget_obj_count", nrhs, {2});
    const hid_t file = unpackHidT(prhs[0], "file identifier");
    plhs[0] = packSigned(H5Fget_obj_count(file, unpack_obj_type(prhs[1])));
}

H5BRIDGE_HANDLER(H5Fis_hdf5) {
    checkArgumentCount("H5Fis_hdf5", nrhs, {1});
    const std::string name = unpackName(prhs[0], "file name");
    checkFileToOpen(name, H5P_DEFAULT, "H5Fis_hdf5");
    htri_t answer = -1;
    {
        const CheckedDefaultAccess access;
        answer = H5Fis_hdf5(name.c_str());
    }
    raiseKeptRefusal("H5Fis_hdf5");
    plhs[0] = packSigned(answer);
}

H5BRIDGE_HANDLER(H5Fmount) {
    checkArgumentCount("H5Fmount", nrhs, {4});
    const hid_t location = unpackHidT(prhs[0], "file identifier");
    const std::string mountPoint = unpackName(prhs[1], "mount point");
    const hid_t child = unpackHidT(prhs[2], "child identifier");
    const hid_t plist = unpack_property_list(prhs[3], "mount property list");
    checked(H5Fmount(location, mountPoint.c_str(), child, plist));
}

H5BRIDGE_HANDLER(H5Fopen) {
    checkArgumentCount("H5Fopen", nrhs, {3});
    const std::string name = unpackName(prhs[0], "file name");
    const unsigned flags = unpack_unsigned(prhs[1], "flags");
    const hid_t fapl = unpackHidT(prhs[2], "access identifier");
    AccessForOpen access(fapl);
    // A file the module's driver opens is refused as it is opened, the
    // door's look made once; only the files the list has the library write
    // are looked at first. Other drivers open their names themselves, all
    // checked first.
    const bool openedThroughDoor = access.throughCheckedDriver();
    if (openedThroughDoor) {
        access.checkFilesWritten("H5Fopen");
    } else {
        checkFileToOpen(name, fapl, "H5Fopen");
    }
    hid_t file = -1;
    {
        // The mark of a file open for writing is saved with its first
        // change.
        const SavesHeldBack held;
        file = H5Fopen(name.c_str(), flags, access.list());
    }
    access.done();
    // A failure is told as the check first would have told it, else with
    // the library's own words.
    if (file < 0 && openedThroughDoor) {
        const ErrorStackKept kept;
        checkFileToOpen(name, fapl, "H5Fopen");
    }
    checked(file);
    // A family or multi-file member refused inside the call may leave the
    // library a file without it.
    if (hasKeptRefusal()) {
        H5Fclose(file);
        raiseKeptRefusal("H5Fopen");
    }
    plhs[0] = packHidT(file);
}

H5BRIDGE_HANDLER(H5Freopen) {
    checkArgumentCount("H5Freopen", nrhs, {1});
    plhs[0] = packHidT(checked(H5Freopen(unpackHidT(prhs[0], "file identifier"))));
}

H5BRIDGE_HANDLER(H5Fset_mdc_config) {
    checkArgumentCount("H5Fset_mdc_config", nrhs, {2});
    const hid_t file = unpackHidT(prhs[0], "file identifier");
    // Settings the interface does not carry keep the file's current ones.
    H5AC_cache_config_t config{};
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    if (H5Fget_mdc_config(file, &config) < 0) {
        config = H5AC_cache_config_t{};
        config.metadata_write_strategy = H5AC_METADATA_WRITE_STRATEGY__DISTRIBUTED;
    }
    unpackMdcConfig(prhs[1], config);
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    if (config.open_trace_file) checkFileToWrite(config.trace_file_name, "H5Fset_mdc_config");
    checked(H5Fset_mdc_config(file, &config));
}

H5BRIDGE_HANDLER(H5Funmount) {
    checkArgumentCount("H5Funmount", nrhs, {2});
    const hid_t location = unpackHidT(prhs[0], "file identifier");
    checked(H5Funmount(location, unpackName(prhs[1], "mount point").c_str()));
}

}  // namespace h5bridge
