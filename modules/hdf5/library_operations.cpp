// The operations on the library as a whole and on its error stack.
#include <vector>

#include "arguments.h"
#include "callbacks.h"
#include "constants.h"
#include "errors.h"
#include "h5bridge.h"
#include "translation.h"

namespace h5bridge {
namespace {

// The library operations report every failure under the fixed word
// failedToCloseDataset.
void succeedOr(herr_t status, const char* identifier) {
    if (status < 0) raiseHdf5ErrorAs(identifier);
}

// A major or minor error number: in the library in use these are
// identifiers of error messages, so they cross in the identifier encoding.
hid_t errorNumber(const krArray* a) { return decodeHid(krGetScalar(a)); }

krArray* errorEntry(const H5E_error1_t& e) {
    const char* fields[] = {"maj_num", "min_num", "func_name", "file_name", "line", "desc"};
    krArray* s = krCreateStructMatrix_730(1, 1, 6, fields);
    krSetFieldByNumber_730(s, 0, 0, packHidT(e.maj_num));
    krSetFieldByNumber_730(s, 0, 1, packHidT(e.min_num));
    krSetFieldByNumber_730(s, 0, 2, krCreateString(textOrEmpty(e.func_name)));
    krSetFieldByNumber_730(s, 0, 3, krCreateString(textOrEmpty(e.file_name)));
    krSetFieldByNumber_730(s, 0, 4, packUnsigned(e.line));
    krSetFieldByNumber_730(s, 0, 5, krCreateString(textOrEmpty(e.desc)));
    return s;
}

herr_t errorStackCallback(int n, H5E_error1_t* entry, void* clientData) noexcept {
    return static_cast<OldStyleCallback*>(clientData)->call([&] {
        MemberArrays members;
        members.emplace_back(packSigned(n));
        members.emplace_back(errorEntry(*entry));
        return members;
    });
}

// libhdf5 1.10.8 shuts its datatype interface before the files it still
// has to close: a file opened through the multi-file (or split) driver
// whose last open object is a committed datatype is closed with it and
// encodes the driver's superblock through conversions already gone (a
// crash, in the C API too). Such datatypes are closed first, while the
// library can still close their files; H5close would close them anyway.
void closeCommittedDatatypes() {
    const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATATYPE);
    if (count <= 0) return;
    std::vector<hid_t> ids(static_cast<size_t>(count));
    const ssize_t listed = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_DATATYPE, ids.size(), ids.data());
    for (ssize_t i = 0; i < listed; ++i) {
        // Every reference the caller holds, as H5close drops them.
        while (H5Iis_valid(ids[size_t(i)]) > 0 && H5Idec_ref(ids[size_t(i)]) > 0) {
        }
    }
}

}  // namespace

H5BRIDGE_HANDLER(H5close) {
    checkArgumentCount("H5close", nrhs, {0});
    closeCommittedDatatypes();
    succeedOr(H5close(), "KORVEL:h5bridge:H5close:failedToCloseDataset");
}

H5BRIDGE_HANDLER(H5garbage_collect) {
    checkArgumentCount("H5garbage_collect", nrhs, {0});
    succeedOr(H5garbage_collect(), "KORVEL:h5bridge:H5garbage_collect:failedToCloseDataset");
}

H5BRIDGE_HANDLER(H5get_libversion) {
    checkArgumentCount("H5get_libversion", nrhs, {0});
    unsigned major = 0, minor = 0, release = 0;
    succeedOr(H5get_libversion(&major, &minor, &release), "KORVEL:h5bridge:H5get_libversion:failedToCloseDataset");
    Results results(nlhs, plhs);
    results.set(0, packUnsigned(major));
    results.set(1, packUnsigned(minor));
    results.set(2, packUnsigned(release));
}

H5BRIDGE_HANDLER(H5open) {
    checkArgumentCount("H5open", nrhs, {0});
    succeedOr(H5open(), "KORVEL:h5bridge:H5open:failedToCloseDataset");
}

H5BRIDGE_HANDLER(H5set_free_list_limits) {
    checkArgumentCount("H5set_free_list_limits", nrhs, {6});
    int limits[6];
    for (int i = 0; i < 6; ++i) limits[i] = h5krGetScalar<int32_t>(prhs[i]);
    succeedOr(H5set_free_list_limits(limits[0], limits[1], limits[2], limits[3], limits[4], limits[5]),
              "KORVEL:h5bridge:H5set_free_list_lims:failedToCloseDataset");
}

H5BRIDGE_HANDLER(H5Eclear) {
    checkArgumentCount("H5Eclear", nrhs, {0});
    if (H5Eclear1() < 0) raiseHdf5ErrorAs("KORVEL:h5bridge:H5Eclear:errorStatus");
}

H5BRIDGE_HANDLER(H5Eget_major) {
    checkArgumentCount("H5Eget_major", nrhs, {1});
    plhs[0] = packLibraryText(H5Eget_major(errorNumber(prhs[0])));
}

H5BRIDGE_HANDLER(H5Eget_minor) {
    checkArgumentCount("H5Eget_minor", nrhs, {1});
    plhs[0] = packLibraryText(H5Eget_minor(errorNumber(prhs[0])));
}

H5BRIDGE_HANDLER(H5Ewalk) {
    checkArgumentCount("H5Ewalk", nrhs, {2});
    const auto direction = static_cast<H5E_direction_t>(libraryEnum(EnumType::H5E_direction_t, prhs[0]));
    OldStyleCallback callback(prhs[1], "KORVEL:h5bridge:H5Ewalk1_Callback",
                              "There was a problem in the H5Ewalk1 callback.");
    const herr_t status = H5Ewalk1(direction, errorStackCallback, &callback);
    callback.raisePending();
    if (status < 0) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Ewalk:callbackFunctionFailed",
                         "H5Ewalk failed due to non-zero return status in user-specified function.");
    }
}

}  // namespace h5bridge
