#include "callbacks.h"

#include "arguments.h"
#include "filter_plugins.h"
#include "libkep.h"
#include "libkr_host.h"
#include "numeric.h"

namespace h5bridge {
namespace {

// "feval" takes the function first, then the member's arrays (and the
// opdata for the new style). The host never changes an argument, so the
// function and opdata go in as they are.
std::vector<krArray*> fevalArguments(const krArray* function, const MemberArrays& members, const krArray* opdata) {
    std::vector<krArray*> args;
    args.push_back(const_cast<krArray*>(function));
    for (const OwnedArray& m : members) args.push_back(m.get());
    if (opdata) args.push_back(const_cast<krArray*>(opdata));
    return args;
}

herr_t statusOf(const krArray* result) {
    if (!result) return 0;
    const double value = krGetScalar(result);
    // (Most calls answer 0, to go on: told at one comparison.)
    return value == 0 ? 0 : saturatingCast<int32_t>(value);
}

}  // namespace

void CallbackGuard::raisePending() {
    if (pending_) {
        std::exception_ptr e = pending_;
        pending_ = nullptr;
        std::rethrow_exception(e);
    }
}

herr_t OldStyleCallback::invoke(MemberArrays members) {
    std::vector<krArray*> args = fevalArguments(function_, members, nullptr);
    krArray* out[1] = {nullptr};
    allowRunAgain(false);
    const int status = kepCallKorvel(1, out, static_cast<int>(args.size()), args.data(), "feval");
    OwnedArray result(out[0]);
    if (status != 0 || !result) krErrMsgIdAndTxt(failureId_, "%s", failureMessage_);
    return statusOf(result.get());
}

// (Inlined into each caller: a listing calls back once per link.)
[[gnu::always_inline]] inline herr_t NewStyleCallback::callFunction(krArray** args, int count) {
    krArray* out[2] = {nullptr, nullptr};
    // The caller sees the operation under way: it cannot run again.
    allowRunAgain(false);
    krArray* exception = kepCallKorvelWithTrap(2, out, count, args, "feval");
    if (exception) {
        OwnedArray held(exception);
        warnWithReport(exception);
        return -1;
    }
    OwnedArray status(out[0]);
    if (out[1]) {
        ownedOpdata_.reset(out[1]);
        opdata_ = out[1];
    }
    ++successes_;
    return statusOf(status.get());
}

herr_t NewStyleCallback::invoke(MemberArrays members) {
    std::vector<const krArray*> held(members.size());
    for (size_t i = 0; i < members.size(); ++i) held[i] = members[i].get();
    return invokeWith(held.data(), held.size());
}

herr_t NewStyleCallback::callWithIdentifierAndName(hid_t id, const char* name) noexcept {
    return guard_.run([&] {
        if (!identifier_ || identifierValue_ != id) {
            identifier_.reset(packHidT(id));
            identifierValue_ = id;
        }
        // The last link's name, written again in place when the function
        // kept nothing that shares it; otherwise it is theirs to drop.
        if (!name_ || !korvel::kr::rewriteString(name_.get(), name)) name_.reset(krCreateString(name));
        krArray* args[4] = {const_cast<krArray*>(function_), identifier_.get(), name_.get(),
                            const_cast<krArray*>(opdata_)};
        return callFunction(args, opdata_ ? 4 : 3);
    });
}

herr_t NewStyleCallback::invokeWith(const krArray* const* members, size_t count) {
    // The function, the members and the opdata, in a list of the call's own
    // (on the stack for a few members).
    constexpr size_t kRoom = 8;
    krArray* room[kRoom];
    std::unique_ptr<krArray*[]> more;
    krArray** args = room;
    if (count + 2 > kRoom) {
        more.reset(new krArray*[count + 2]);
        args = more.get();
    }
    int n = 0;
    args[n++] = const_cast<krArray*>(function_);
    for (size_t i = 0; i < count; ++i) args[n++] = const_cast<krArray*>(members[i]);
    if (opdata_) args[n++] = const_cast<krArray*>(opdata_);
    return callFunction(args, n);
}

void NewStyleCallback::warnWithReport(krArray* exception) {
    krArray* reportArgs[2] = {exception, krCreateString("basic")};
    OwnedArray basic(reportArgs[1]);
    krArray* report[1] = {nullptr};
    OwnedArray failed(kepCallKorvelWithTrap(1, report, 2, reportArgs, "getReport"));
    if (failed) return;
    OwnedArray reportArray(report[0]);
    char* text = reportArray ? krArrayToString(reportArray.get()) : nullptr;
    if (text) {
        kepWarnMsgIdAndTxt(warningId_, warningFormat_, text);
        krFree(text);
    }
}

MemberArrays identifierAndName(hid_t id, const char* name) {
    MemberArrays members;
    members.emplace_back(packHidT(id));
    members.emplace_back(krCreateString(name));
    return members;
}

herr_t oldStyleIdentifierAndName(hid_t id, const char* name, void* clientData) noexcept {
    return static_cast<OldStyleCallback*>(clientData)->call([&] { return identifierAndName(id, name); });
}

krArray* NewStyleCallback::takeOpdata() {
    if (ownedOpdata_) return ownedOpdata_.release();
    return krDuplicateArray(opdata_);
}

}  // namespace h5bridge
