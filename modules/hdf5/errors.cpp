#include "errors.h"

#include <string>

#include "checked_file_driver.h"
#include "h5bridge.h"
#include "outside_files.h"
#include "filter_plugins.h"
#include "platform/failure_cause.h"

namespace h5bridge {
namespace {

struct ErrorRecord {
    std::string functionName;
    std::string description;
};

constexpr const char* kFailureMessage = "The HDF5 library encountered an error:  ";

// The walker runs inside H5Ewalk1: nothing may be thrown out of them.
herr_t firstErrorEntry(int, H5E_error1_t* entry, void* clientData) noexcept {
    auto* record = static_cast<ErrorRecord*>(clientData);
    try {
        if (record->description.empty()) {
            record->description += textOrEmpty(entry->desc);
            record->functionName = textOrEmpty(entry->func_name);
        }
    } catch (...) {
        // Out of memory while copying: keep what the record holds.
    }
    return 1;
}

// A second walk, over every entry: whether the module's driver recorded
// the failure of a system call the call failed with.
herr_t driverFailureEntry(int, H5E_error1_t* entry, void* clientData) noexcept {
    if (const int failure = driverFailureOf(entry->file_name)) *static_cast<int*>(clientData) = failure;
    return 0;
}

// The message of the first two forms: the library's description between
// quotes, followed by the cause where the driver's failed system call has
// one a user can remedy (a full disk, a read-only file system, a file
// another program holds locked).
std::string failureMessage(const std::string& description) {
    int driverFailure = 0;
    H5Ewalk1(H5E_WALK_DOWNWARD, driverFailureEntry, &driverFailure);
    return korvel::platform::withFailureCause(std::string(kFailureMessage) + "\"" + description + "\"", driverFailure);
}

// A call that failed for a filter the library does not have (met in a
// place the module's checks do not look, a path through a group whose links
// are kept under a filter): told as such, with the library's own words,
// unless a plug-in read then provides it and the operation runs again.
void raiseIfMissingFilter(const ErrorRecord& record) {
    const std::optional<std::string> missing = missingFilterFailure();
    if (!missing) return;
    krErrMsgIdAndTxt(
        korvel::errorId(kModuleWord, record.functionName.empty() ? std::string("unknown") : record.functionName,
                        "filterNotAvailable")
            .c_str(),
        "The call reached data stored through a filter the library does not have and no plug-in of its plug-in "
        "folders provides: \"%s\"",
        missing->c_str());
}

}  // namespace

void raiseHdf5Error() {
    ErrorRecord record;
    H5Ewalk1(H5E_WALK_DOWNWARD, firstErrorEntry, &record);
    // A file the module refused inside the call is the reason it failed.
    raiseKeptRefusal(record.functionName);
    raiseIfMissingFilter(record);
    const std::string identifier = korvel::errorId(
        kModuleWord, record.functionName.empty() ? std::string("unknown") : record.functionName, "failure");
    const std::string message = failureMessage(record.description.empty() ? "Unknown error." : record.description);
    krErrMsgIdAndTxt(identifier.c_str(), "%s", message.c_str());
}

void raiseHdf5ErrorAs(const char* identifier) {
    ErrorRecord record;
    H5Ewalk1(H5E_WALK_DOWNWARD, firstErrorEntry, &record);
    raiseKeptRefusal(record.functionName);
    raiseIfMissingFilter(record);
    krErrMsgIdAndTxt(identifier, "%s", failureMessage(record.description).c_str());
}

void raiseHdf5ErrorFixed(const char* operation) {
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "failure").c_str(),
                     "The HDF5 library encountered an error.");
}

void checkArgumentCount(const char* operation, int32_t nrhs, std::initializer_list<int32_t> accepted) {
    for (int32_t count : accepted) {
        if (nrhs == count) return;
    }
    krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "badInputArgumentCount").c_str(),
                     "Wrong number of input arguments.");
}

void raiseOutOfMemory() { krErrMsgIdAndTxt("KORVEL:h5bridge:outOfMemory", "Out of memory."); }

// An empty stack is not copied aside (the copy is an identifier of the
// library's): one left empty is emptied again.
ErrorStackKept::ErrorStackKept() : stack_(H5Eget_num(H5E_DEFAULT) > 0 ? H5Eget_current_stack() : -1) {}

ErrorStackKept::~ErrorStackKept() {
    if (stack_ >= 0) {
        H5Eset_current_stack(stack_);
    } else if (H5Eget_num(H5E_DEFAULT) > 0) {
        H5Eclear2(H5E_DEFAULT);
    }
}

}  // namespace h5bridge
