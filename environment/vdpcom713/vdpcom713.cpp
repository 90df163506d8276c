// The COM support stand-in. Every call is recorded with its arguments; what
// a call answers is steered through vdpcom713state. The global lock is a
// real one: process-wide and re-entrant for the thread that holds it.
#include "vdpcom713.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "entry_guard.h"
#include "vdpcom713_state.h"

namespace st = korvel::vdpcom713::state;

namespace {

constexpr SCODE kInvalidPointer = static_cast<SCODE>(0x80004003u);
constexpr SCODE kOutOfMemory = static_cast<SCODE>(0x8007000Eu);  // E_OUTOFMEMORY
constexpr SCODE kUnexpected = static_cast<SCODE>(0x8000FFFFu);   // E_UNEXPECTED

void record(const char* name, std::vector<const void*> pointers = {}, int32_t value = 0) {
    st::recordCall(st::Call{name, std::move(pointers), value});
}

class GlobalLock {
public:
    void acquire() {
        std::unique_lock lock(guard_);
        const auto self = std::this_thread::get_id();
        free_.wait(lock, [&] { return depth_ == 0 || owner_ == self; });
        owner_ = self;
        ++depth_;
    }
    // False when the calling thread does not hold the lock.
    bool release() {
        std::lock_guard lock(guard_);
        if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
        if (--depth_ == 0) {
            owner_ = {};
            free_.notify_one();
        }
        return true;
    }

private:
    std::mutex guard_;
    std::condition_variable free_;
    std::thread::id owner_;
    int depth_ = 0;
};

GlobalLock& globalLock() {
    static GlobalLock lock;
    return lock;
}

void defaultFlags(_VDPCONVERSION_FLAGS* flags) {
    flags->lowerBound = 1;
    flags->datesAsNumbers = 0;
    flags->emptyAsZero = 0;
    flags->autoResize = 0;
}

// The exports below are defined through the entry guard (common/entry_guard.h):
// an exception (a call record that could not be kept) is the entry's
// failure: the HRESULT E_OUTOFMEMORY or E_UNEXPECTED for the conversions,
// -1 for the lock, false for the questions, no text for the message.
int32_t vdpRequestGlobalLockBody(void) {
    record("vdpRequestGlobalLock");
    globalLock().acquire();
    return 0;
}

int32_t vdpReleaseGlobalLockBody(void) {
    record("vdpReleaseGlobalLock");
    return globalLock().release() ? 0 : -1;
}

int32_t vdpGetConversionFlagsBody(IOVFlags* source, _VDPCONVERSION_FLAGS* flags) {
    record("vdpGetConversionFlags", {source, flags});
    if (!source || !flags) return kInvalidPointer;
    defaultFlags(flags);
    return st::answer("vdpGetConversionFlags");
}

void vdpInitConversionFlagsBody(_VDPCONVERSION_FLAGS* flags) {
    record("vdpInitConversionFlags", {flags});
    if (flags) defaultFlags(flags);
}

int32_t vdpkrArray2VariantBody(const krArray* array, VARIANT* variant, _VDPCONVERSION_FLAGS* flags) {
    record("vdpkrArray2Variant", {array, variant, flags});
    if (!variant) return kInvalidPointer;
    return st::answer("vdpkrArray2Variant");
}

int32_t vdpVariant2krArrayBody(const VARIANT* variant, krArray** array, _VDPCONVERSION_FLAGS* flags) {
    record("vdpVariant2krArray", {variant, array, flags});
    if (!array) return kInvalidPointer;
    return st::answer("vdpVariant2krArray");
}

bool vdpIsApplicationFlagSetBody(void) {
    record("vdpIsApplicationFlagSet");
    return st::answer("vdpIsApplicationFlagSet") != 0;
}

bool vdpisVisualBasicDefaultBody(const VARIANT* variant) {
    record("vdpisVisualBasicDefault", {variant});
    return st::answer("vdpisVisualBasicDefault") != 0;
}

const char* vdpcomGetErrorMessageBody(int32_t code) {
    record("vdpcomGetErrorMessage", {}, code);
    switch (code) {
    case 0:
        return "The operation completed successfully.";
    case -9:
        return "The runtime application is not initialized.";
    case kInvalidPointer:
        return "Invalid pointer.";
    default:
        return "Unknown COM support error.";
    }
}

bool vdpCheckOVComUtilBody(void) {
    record("vdpCheckOVComUtil");
    return st::answer("vdpCheckOVComUtil") != 0;
}

bool vdpCheckOVComMgrBody(void) {
    record("vdpCheckOVComMgr");
    return st::answer("vdpCheckOVComMgr") != 0;
}

}  // namespace

constexpr korvel::FailureByCause<int32_t> kComFailure{kOutOfMemory, kUnexpected};

KORVEL_GUARDED_ENTRY(vdpRequestGlobalLock, vdpRequestGlobalLockBody, -1)
KORVEL_GUARDED_ENTRY(vdpReleaseGlobalLock, vdpReleaseGlobalLockBody, -1)
KORVEL_GUARDED_ENTRY(vdpGetConversionFlags, vdpGetConversionFlagsBody, kComFailure)
KORVEL_GUARDED_ENTRY(vdpInitConversionFlags, vdpInitConversionFlagsBody, 0)
KORVEL_GUARDED_ENTRY(vdpkrArray2Variant, vdpkrArray2VariantBody, kComFailure)
KORVEL_GUARDED_ENTRY(vdpVariant2krArray, vdpVariant2krArrayBody, kComFailure)
KORVEL_GUARDED_ENTRY(vdpIsApplicationFlagSet, vdpIsApplicationFlagSetBody, false)
KORVEL_GUARDED_ENTRY(vdpisVisualBasicDefault, vdpisVisualBasicDefaultBody, false)
KORVEL_GUARDED_ENTRY(vdpcomGetErrorMessage, vdpcomGetErrorMessageBody, static_cast<const char*>(nullptr))
KORVEL_GUARDED_ENTRY(vdpCheckOVComUtil, vdpCheckOVComUtilBody, false)
KORVEL_GUARDED_ENTRY(vdpCheckOVComMgr, vdpCheckOVComMgrBody, false)
