#pragma once
// The component registration libraries vdpxlmain713.dll (spreadsheet
// add-in components) and vdpcommain713.dll (COM components): one source,
// built once per flavour, each exporting these twelve functions. Register
// and unregister reach the runtime core through the runtime proxy; the rest
// forward to the COM support library vdpcom713.
#include <stdbool.h>
#include <stdint.h>

#include "korvel_export.h"
#include "libkr.h"
#include "vdpcom713.h"

// The answer of vdpxlmain713's conversions while the runtime application
// flag is not set; the only failure value these libraries make themselves.
#define KORVEL_REGISTRATION_NOT_READY (-9)

KORVEL_API int32_t vdpRegisterKorVelComponent(const char* a1, const char* a2, const char* a3, const char* a4,
                                              const char* a5, const char* a6, int32_t n1, int32_t n2);
KORVEL_API int32_t vdpUnRegisterKorVelComponent(const char* a1, const char* a2, const char* a3);
KORVEL_API int32_t RequestGlobalLock(void);
KORVEL_API int32_t ReleaseGlobalLock(void);
KORVEL_API int32_t GetConversionFlags(IOVFlags* source, _VDPCONVERSION_FLAGS* flags);
KORVEL_API int32_t krArray2Variant(const krArray* array, VARIANT* variant, _VDPCONVERSION_FLAGS* flags);
KORVEL_API int32_t Variant2krArray(const VARIANT* variant, krArray** array, _VDPCONVERSION_FLAGS* flags);
// Whether the VARIANT stands for an argument the caller left out.
KORVEL_API bool IsVisualBasicDefault(const VARIANT* variant);
KORVEL_API void InitConversionFlags(_VDPCONVERSION_FLAGS* flags);
// The text belongs to vdpcom713.
KORVEL_API const char* GetCOMErrorMessage(int32_t code);
KORVEL_API bool vdpComCheckOVComUtil(void);
KORVEL_API bool vdpComCheckOVComMgr(void);
