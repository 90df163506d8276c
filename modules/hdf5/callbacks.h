#pragma once
// Calls from inside HDF5's iterate, visit and walk functions back into the
// environment, one per member visited. These run nested in the library's
// frames, so nothing may be thrown through them: every callback body runs
// under a guard that keeps an error and answers the library with a failure;
// the operation raises the kept error once the library call has returned.
#include <hdf5.h>

#include <exception>
#include <memory>
#include <vector>

#include "libkr.h"

namespace h5bridge {

struct ArrayDestroyer {
    void operator()(krArray* a) const noexcept { krDestroyArray(a); }
};
using OwnedArray = std::unique_ptr<krArray, ArrayDestroyer>;
using MemberArrays = std::vector<OwnedArray>;

// Keeps the first error thrown inside a callback body.
class CallbackGuard {
public:
    // Runs body (which returns the callback status); an exception becomes a
    // kept error and the status -1.
    template <typename Body>
    herr_t run(Body&& body) noexcept {
        try {
            return body();
        } catch (...) {
            if (!pending_) pending_ = std::current_exception();
            return -1;
        }
    }
    bool failed() const { return static_cast<bool>(pending_); }
    // Raises the kept error, if there is one; call after the library returned.
    void raisePending();

private:
    std::exception_ptr pending_;
};

// The old style: "feval" of the function and the member's arrays, asking for
// one result, whose scalar value is the callback status. A failing call ends
// the operation with the style's error (or with the function's own error).
class OldStyleCallback {
public:
    OldStyleCallback(const krArray* function, const char* failureId, const char* failureMessage)
        : function_(function), failureId_(failureId), failureMessage_(failureMessage) {}

    // makeMembers builds the member's arrays; it runs under the guard.
    template <typename MakeMembers>
    herr_t call(MakeMembers&& makeMembers) noexcept {
        return guard_.run([&] { return invoke(makeMembers()); });
    }
    void raisePending() { guard_.raisePending(); }

private:
    herr_t invoke(MemberArrays members);
    const krArray* function_;
    const char* failureId_;
    const char* failureMessage_;
    CallbackGuard guard_;
};

// The new style: "feval" of the function, the member's arrays and the
// current opdata through the trapped call, asking for two results; the
// second becomes the opdata of the next call. A failing function gives a
// warning with its error report and the status -1, which the library turns
// into a failure of the operation.
class NewStyleCallback {
public:
    NewStyleCallback(const krArray* function, const krArray* opdata, const char* warningId, const char* warningFormat)
        : function_(function), opdata_(opdata), warningId_(warningId), warningFormat_(warningFormat) {}

    template <typename MakeMembers>
    herr_t call(MakeMembers&& makeMembers) noexcept {
        return guard_.run([&] { return invoke(makeMembers()); });
    }
    // The members an identifier and a name, as a listing or a visit calls
    // once per link: the identifier's array is made once for a run of
    // calls with the same identifier (the group listed, the start of a
    // visit) and handed to each as it is, which no call changes; the
    // name's array is the last call's, written again in place when nothing
    // but this callback holds it (the function kept no copy sharing it, nor
    // the array itself in a cell or structure), and a new one otherwise.
    herr_t callWithIdentifierAndName(hid_t id, const char* name) noexcept;
    // Calls whose function succeeded.
    int32_t successfulCalls() const { return successes_; }
    // The final opdata as a new array the caller owns (the argument itself
    // copied when no call replaced it).
    krArray* takeOpdata();
    // Errors of the module's own making inside a callback (out of memory).
    void raisePending() { guard_.raisePending(); }

private:
    herr_t invoke(MemberArrays members);
    // "feval" of the function, the members and the opdata.
    herr_t invokeWith(const krArray* const* members, size_t count);
    // "feval" of a list already made (the function first, the opdata last).
    herr_t callFunction(krArray** args, int count);
    void warnWithReport(krArray* exception);
    const krArray* function_;
    const krArray* opdata_;    // the current opdata
    OwnedArray ownedOpdata_;   // set once a call replaced the argument's
    const char* warningId_;
    const char* warningFormat_;
    int32_t successes_ = 0;
    OwnedArray identifier_;  // the last identifier's array, for callWithIdentifierAndName
    hid_t identifierValue_ = -1;
    OwnedArray name_;  // the last name's array, for callWithIdentifierAndName
    CallbackGuard guard_;
};

// The members of the callbacks that pass an identifier and a name.
MemberArrays identifierAndName(hid_t id, const char* name);
// The old-style callback of that shape (attribute, group and property
// iterations); the client data is the OldStyleCallback.
herr_t oldStyleIdentifierAndName(hid_t id, const char* name, void* clientData) noexcept;

}  // namespace h5bridge
