// The forwarders: one exported function per bound entry point, generated
// from the entry tables. Each export is a one-instruction jump to the
// forwarder body made for its slot's type, so the signature of an entry
// point is written only in its table (or in libkr.h) and every body comes
// from one template.
#include <cstdarg>
#include <type_traits>

#include "entry_guard.h"
#include "proxy_internal.h"

// The raising calls of libkr are declared noreturn; as forwarder template
// arguments only their types count, so the attribute is dropped on purpose.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace korvel::proxy {

apiLock::apiLock() {
    // Through the bound entry directly: the same as vdpAcquireMutex_proxy.
    if (auto acquire = slots::vdpAcquireMutex) {
        acquire();
        held_ = true;
    }
}

apiLock::~apiLock() {
    if (!held_) return;
    if (auto release = slots::vdpReleaseMutex) release();
}

namespace {

enum class Unbound { ZERO, NONE, FALSE, DOUBLE, VALUE };

// What a row's unbound-result kind says must match the entry's result type.
template <Unbound K, class R>
constexpr bool kindFits() {
    if constexpr (K == Unbound::NONE) return std::is_void_v<R>;
    else if constexpr (K == Unbound::FALSE) return std::is_same_v<R, bool>;
    else if constexpr (K == Unbound::DOUBLE) return std::is_same_v<R, double>;
    else if constexpr (K == Unbound::ZERO)
        return std::is_pointer_v<R> || std::is_enum_v<R> || (std::is_integral_v<R> && !std::is_same_v<R, bool>);
    else return true;
}

template <class F>
struct ResultOf;
template <class R, class... A>
struct ResultOf<R (*)(A...)> {
    using type = R;
};

template <class R>
R emptyResult() {
    if constexpr (!std::is_void_v<R>) return R{};
}

template <auto* Slot, class F>
struct Forward;

template <auto* Slot, class R, class... A>
struct Forward<Slot, R (*)(A...)> {
    // A slot is read afresh at every call; while it is unbound the forwarder
    // answers the empty result and leaves the mutex alone.
    static R locked(A... a) {
        R (*entry)(A...) = *Slot;
        if (!entry) return emptyResult<R>();
        apiLock guard;
        return entry(a...);
    }
    static R unlocked(A... a) {
        R (*entry)(A...) = *Slot;
        if (!entry) return emptyResult<R>();
        return entry(a...);
    }
};

}  // namespace
}  // namespace korvel::proxy

using korvel::proxy::Forward;
using korvel::proxy::Unbound;
namespace slots = korvel::proxy::slots;

// Each export jumps to its forwarder body (common/entry_guard.h): the
// bound entry's own failure form passes through.
#define KORVEL_LOCKED(name) Forward<&slots::name, decltype(slots::name)>::locked
#define KORVEL_UNLOCKED(name) Forward<&slots::name, decltype(slots::name)>::unlocked

// Array forwarders; each row's unbound kind is checked against libkr.h.
#define KORVEL_KR_ARRAY(name, unbound)                                                          \
    static_assert(korvel::proxy::kindFits<Unbound::unbound,                                    \
                                          korvel::proxy::ResultOf<decltype(slots::name)>::type>(), \
                  #name ": result type and unbound kind disagree");                            \
    KORVEL_FORWARDING_ENTRY(name##_proxy, KORVEL_LOCKED(name))
#define KORVEL_KR_OWN(name, unbound)
#define KORVEL_LIBKR_ENTRY(name, family, unbound) KORVEL_KR_##family(name, unbound)
#include "entries/libkr.def"

// Data-file forwarders.
#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) \
    KORVEL_FORWARDING_ENTRY(name##_proxy, KORVEL_LOCKED(name))
#include "entries/libdfx.def"

// Runtime core forwarders.
#define KORVEL_VDP_RUNTIME(name) KORVEL_FORWARDING_ENTRY(name##_proxy, KORVEL_LOCKED(name))
#define KORVEL_VDP_SUPPORT(name) KORVEL_FORWARDING_ENTRY(name##_proxy, KORVEL_LOCKED(name))
#define KORVEL_VDP_UNLOCKED(name) KORVEL_FORWARDING_ENTRY(name##_proxy, KORVEL_UNLOCKED(name))
#define KORVEL_VDP_UNLOCKED_INTERNAL(name) KORVEL_FORWARDING_ENTRY(name##Internal_proxy, KORVEL_UNLOCKED(name))
#define KORVEL_VDP_LOCKED_INTERNAL(name) KORVEL_FORWARDING_ENTRY(name##Internal_proxy, KORVEL_LOCKED(name))
#define KORVEL_VDP_OWN(name)
#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) KORVEL_VDP_##family(name)
#include "entries/vdpksn.def"

// ---------------------------------------------------- members with own logic
using korvel::proxy::apiLock;

namespace {

constexpr int32_t kNotStandaloneMessage = 0x3C0007;

// The mode query of the gated evaluation: through the slot, without the mutex.
bool standaloneNow() {
    auto query = slots::vdpIsStandaloneMode;
    return query && query();
}

// The members with own logic, each defined below through the entry guard
// (common/entry_guard.h). Those that call a bound entry forward it: the
// bound entry's failure form (its result, or the environment's raised
// error) passes through as it does for every forwarder. The two queries of
// the slots call nothing and are guarded.

bool terminateApplication(void) {
    if (!slots::vdpTerminateApplication) return true;
    return KORVEL_LOCKED(vdpTerminateApplication)();
}

bool isStandaloneMode(void) { return standaloneNow(); }

int32_t fevalIsLoaded(void) { return slots::vdpFeval ? 1 : 0; }
int32_t kvrVFevalIsLoaded(void) { return slots::vdpKvrVFeval ? 1 : 0; }

int32_t printErrorMsg(int32_t id, ...) {
    apiLock guard;
    va_list inserts;
    va_start(inserts, id);
    int32_t result = 0;
    try {
        result = KORVEL_LOCKED(vdpPrintErrorMsgV)(id, inserts);
    } catch (...) {
        va_end(inserts);
        throw;
    }
    va_end(inserts);
    return result;
}

void errMsgTxt(const char* format, ...) {
    if (!slots::krErrMsgTxt) return;
    apiLock guard;
    va_list inserts;
    va_start(inserts, format);
    try {
        KORVEL_LOCKED(krVErrMsgIdAndTxt)("", format, inserts);
    } catch (...) {
        va_end(inserts);
        throw;
    }
    va_end(inserts);
}

bool feval(void* ksn, const char* name, int32_t nlhs, krArray** plhs, int32_t nrhs, krArray** prhs) {
    if (ksn && standaloneNow()) return KORVEL_LOCKED(vdpFeval)(ksn, name, nlhs, plhs, nrhs, prhs);
    printErrorMsg(kNotStandaloneMessage, name);
    return false;
}

bool kvrVFeval(void* ksn, const char* name, int32_t nlhs, krArray** plhs, int32_t nrhs, va_list args) {
    if (ksn && standaloneNow()) return KORVEL_LOCKED(vdpKvrVFeval)(ksn, name, nlhs, plhs, nrhs, args);
    printErrorMsg(kNotStandaloneMessage, name);
    return false;
}

bool kvrFeval(void* ksn, const char* name, int32_t nlhs, krArray** plhs, int32_t nrhs, ...) {
    if (!ksn || !standaloneNow()) {
        printErrorMsg(kNotStandaloneMessage, name);
        return false;
    }
    va_list args;
    va_start(args, nrhs);
    bool result = false;
    try {
        result = KORVEL_LOCKED(vdpKvrVFeval)(ksn, name, nlhs, plhs, nrhs, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

}  // namespace

KORVEL_FORWARDING_ENTRY(vdpTerminateApplication_proxy, terminateApplication)
KORVEL_FORWARDING_ENTRY(vdpIsStandaloneMode_proxy, isStandaloneMode)
KORVEL_GUARDED_ENTRY(vdpFevalIsLoaded, fevalIsLoaded, 0)
KORVEL_GUARDED_ENTRY(vdpKvrVFevalIsLoaded, kvrVFevalIsLoaded, 0)
KORVEL_FORWARDING_ENTRY(vdpPrintErrorMsg_proxy, printErrorMsg)
KORVEL_FORWARDING_ENTRY(krErrMsgTxt_proxy, errMsgTxt)
KORVEL_FORWARDING_ENTRY(vdpFeval_proxy, feval)
KORVEL_FORWARDING_ENTRY(vdpKvrVFeval_proxy, kvrVFeval)
KORVEL_FORWARDING_ENTRY(vdpKvrFeval_proxy, kvrFeval)
