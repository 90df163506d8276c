// Both registration libraries from one source: KORVEL_REGISTRATION_XL is 1
// for vdpxlmain713 and 0 for vdpcommain713. Every export passes its
// arguments and its callee's result through unchanged.
#include "registration.h"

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

}  // namespace

int32_t vdpRegisterKorVelComponent(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                                   const char* a6, int32_t n1, int32_t n2) {
    if constexpr (kSpreadsheet) return vdpRegisterKorVelXLComponent_proxy(a1, a2, a3, a4, a5, a6, n1, n2);
    else return vdpRegisterKorVelCOMComponent_proxy(a1, a2, a3, a4, a5, a6, n1, n2);
}

int32_t vdpUnRegisterKorVelComponent(const char* a1, const char* a2, const char* a3) {
    if constexpr (kSpreadsheet) return vdpUnRegisterKorVelXLComponent_proxy(a1, a2, a3);
    else return vdpUnRegisterKorVelCOMComponent_proxy(a1, a2, a3);
}

int32_t RequestGlobalLock(void) { return vdpRequestGlobalLock(); }

int32_t ReleaseGlobalLock(void) { return vdpReleaseGlobalLock(); }

int32_t GetConversionFlags(IOVFlags* source, _VDPCONVERSION_FLAGS* flags) {
    return vdpGetConversionFlags(source, flags);
}

// Spreadsheet add-ins convert only once the runtime application is set up.
int32_t krArray2Variant(const krArray* array, VARIANT* variant, _VDPCONVERSION_FLAGS* flags) {
    if constexpr (kSpreadsheet) {
        if (!vdpIsApplicationFlagSet()) return KORVEL_REGISTRATION_NOT_READY;
    }
    return vdpkrArray2Variant(array, variant, flags);
}

int32_t Variant2krArray(const VARIANT* variant, krArray** array, _VDPCONVERSION_FLAGS* flags) {
    if constexpr (kSpreadsheet) {
        if (!vdpIsApplicationFlagSet()) return KORVEL_REGISTRATION_NOT_READY;
    }
    return vdpVariant2krArray(variant, array, flags);
}

bool IsVisualBasicDefault(const VARIANT* variant) {
    if constexpr (kSpreadsheet) return vdpisVisualBasicDefault(variant);
    else return leftOut(variant);
}

void InitConversionFlags(_VDPCONVERSION_FLAGS* flags) { vdpInitConversionFlags(flags); }

const char* GetCOMErrorMessage(int32_t code) { return vdpcomGetErrorMessage(code); }

bool vdpComCheckOVComUtil(void) { return vdpCheckOVComUtil(); }

bool vdpComCheckOVComMgr(void) { return vdpCheckOVComMgr(); }
