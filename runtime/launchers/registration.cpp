// Both registration libraries from one source: KORVEL_REGISTRATION_XL is 1
// for vdpxlmain713 and 0 for vdpcommain713. Every export passes its
// arguments and its callee's result through unchanged.
#include "registration.h"

#include "entry_guard.h"
#include "vdpksnrt713.h"

#ifndef KORVEL_REGISTRATION_XL
#error "KORVEL_REGISTRATION_XL must be 0 or 1"
#endif

namespace {

constexpr bool kSpreadsheet = KORVEL_REGISTRATION_XL != 0;

// The test of vdpcommain713: a null VARIANT, a null reference or dispatch
// pointer, or the error code of a left-out argument stands for a default.
bool leftOut(const VARIANT* v) {
    if (!v) return true;
    switch (v->vt) {
    case VT_BYREF | VT_VARIANT: {
        const VARIANT* inner = v->pvarVal;
        return !inner || (inner->vt == VT_ERROR && inner->scode == DISP_E_PARAMNOTFOUND);
    }
    case VT_DISPATCH:
        return !v->pdispVal;
    case VT_BYREF | VT_DISPATCH:
        return !v->ppdispVal || !*v->ppdispVal;
    case VT_BYREF | VT_ERROR:
        return !v->pscode || *v->pscode == DISP_E_PARAMNOTFOUND;
    case VT_ERROR:
        return v->scode == DISP_E_PARAMNOTFOUND;
    default:
        return false;
    }
}

int32_t vdpRegisterKorVelComponentBody(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                                   const char* a6, int32_t n1, int32_t n2) {
    if constexpr (kSpreadsheet) return vdpRegisterKorVelXLComponent_proxy(a1, a2, a3, a4, a5, a6, n1, n2);
    else return vdpRegisterKorVelCOMComponent_proxy(a1, a2, a3, a4, a5, a6, n1, n2);
}

int32_t vdpUnRegisterKorVelComponentBody(const char* a1, const char* a2, const char* a3) {
    if constexpr (kSpreadsheet) return vdpUnRegisterKorVelXLComponent_proxy(a1, a2, a3);
    else return vdpUnRegisterKorVelCOMComponent_proxy(a1, a2, a3);
}

int32_t RequestGlobalLockBody(void) { return vdpRequestGlobalLock(); }

int32_t ReleaseGlobalLockBody(void) { return vdpReleaseGlobalLock(); }

int32_t GetConversionFlagsBody(IOVFlags* source, _VDPCONVERSION_FLAGS* flags) {
    return vdpGetConversionFlags(source, flags);
}

// Spreadsheet add-ins convert only once the runtime application is set up.
int32_t krArray2VariantBody(const krArray* array, VARIANT* variant, _VDPCONVERSION_FLAGS* flags) {
    if constexpr (kSpreadsheet) {
        if (!vdpIsApplicationFlagSet()) return KORVEL_REGISTRATION_NOT_READY;
    }
    return vdpkrArray2Variant(array, variant, flags);
}

int32_t Variant2krArrayBody(const VARIANT* variant, krArray** array, _VDPCONVERSION_FLAGS* flags) {
    if constexpr (kSpreadsheet) {
        if (!vdpIsApplicationFlagSet()) return KORVEL_REGISTRATION_NOT_READY;
    }
    return vdpVariant2krArray(variant, array, flags);
}

bool IsVisualBasicDefaultBody(const VARIANT* variant) {
    if constexpr (kSpreadsheet) return vdpisVisualBasicDefault(variant);
    else return leftOut(variant);
}

void InitConversionFlagsBody(_VDPCONVERSION_FLAGS* flags) { vdpInitConversionFlags(flags); }

const char* GetCOMErrorMessageBody(int32_t code) { return vdpcomGetErrorMessage(code); }

bool vdpComCheckOVComUtilBody(void) { return vdpCheckOVComUtil(); }

bool vdpComCheckOVComMgrBody(void) { return vdpCheckOVComMgr(); }

}  // namespace

// Each export is defined through the entry guard (common/entry_guard.h). The
// forwarders pass their callee's failure form through: the runtime core's
// and the COM support library's entries are guarded there. The test of a
// left-out argument is this library's own.
KORVEL_FORWARDING_ENTRY(vdpRegisterKorVelComponent, vdpRegisterKorVelComponentBody)
KORVEL_FORWARDING_ENTRY(vdpUnRegisterKorVelComponent, vdpUnRegisterKorVelComponentBody)
KORVEL_FORWARDING_ENTRY(RequestGlobalLock, RequestGlobalLockBody)
KORVEL_FORWARDING_ENTRY(ReleaseGlobalLock, ReleaseGlobalLockBody)
KORVEL_FORWARDING_ENTRY(GetConversionFlags, GetConversionFlagsBody)
KORVEL_FORWARDING_ENTRY(krArray2Variant, krArray2VariantBody)
KORVEL_FORWARDING_ENTRY(Variant2krArray, Variant2krArrayBody)
KORVEL_GUARDED_ENTRY(IsVisualBasicDefault, IsVisualBasicDefaultBody, false)
KORVEL_FORWARDING_ENTRY(InitConversionFlags, InitConversionFlagsBody)
KORVEL_FORWARDING_ENTRY(GetCOMErrorMessage, GetCOMErrorMessageBody)
KORVEL_FORWARDING_ENTRY(vdpComCheckOVComUtil, vdpComCheckOVComUtilBody)
KORVEL_FORWARDING_ENTRY(vdpComCheckOVComMgr, vdpComCheckOVComMgrBody)
