#pragma once
// The runtime's COM support library (vdpcom713.dll) as the registration
// libraries call it: array and VARIANT conversion, conversion flags, a
// global lock, COM error texts and two availability checks.
//
// The COM value types here are our own definitions of the few that cross
// this interface. VARIANT keeps the Automation layout (a 16-bit type code,
// three reserved words, then a pointer-sized value), so a VARIANT made by a
// COM caller can be read through it.
#include <stdbool.h>
#include <stdint.h>

#include "korvel_export.h"
#include "libkr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t VARTYPE;
typedef int32_t SCODE;

// Type codes. VT_BYREF is combined with a base type: the VARIANT then holds
// a pointer to a value of that type.
enum {
    VT_EMPTY = 0,
    VT_R8 = 5,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_VARIANT = 12,
    VT_BYREF = 0x4000
};

// The error code of an Automation argument the caller left out.
#define DISP_E_PARAMNOTFOUND ((SCODE)0x80020004u)

// A dispatch interface, only ever handled through its pointer.
typedef struct IDispatch IDispatch;

typedef struct VARIANT VARIANT;
struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        double dblVal;         // VT_R8
        SCODE scode;           // VT_ERROR
        IDispatch* pdispVal;   // VT_DISPATCH
        VARIANT* pvarVal;      // VT_BYREF | VT_VARIANT
        IDispatch** ppdispVal; // VT_BYREF | VT_DISPATCH
        SCODE* pscode;         // VT_BYREF | VT_ERROR
        void* byref;
        void* record[2];       // keeps the Automation size
    };
};

// The host's flags interface, from which the conversion flags are read.
typedef struct IOVFlags IOVFlags;

// How arrays and VARIANTs convert into each other.
typedef struct _VDPCONVERSION_FLAGS {
    int32_t lowerBound;       // first index of a SAFEARRAY made from an array
    int32_t datesAsNumbers;   // dates cross as serial day numbers
    int32_t emptyAsZero;      // VT_EMPTY becomes 0 rather than []
    int32_t autoResize;       // an output range grows to fit
} _VDPCONVERSION_FLAGS;

KORVEL_EXPORT int32_t vdpRequestGlobalLock(void);
KORVEL_EXPORT int32_t vdpReleaseGlobalLock(void);
KORVEL_EXPORT int32_t vdpGetConversionFlags(IOVFlags* source, _VDPCONVERSION_FLAGS* flags);
KORVEL_EXPORT void vdpInitConversionFlags(_VDPCONVERSION_FLAGS* flags);
KORVEL_EXPORT int32_t vdpkrArray2Variant(const krArray* array, VARIANT* variant, _VDPCONVERSION_FLAGS* flags);
KORVEL_EXPORT int32_t vdpVariant2krArray(const VARIANT* variant, krArray** array, _VDPCONVERSION_FLAGS* flags);
KORVEL_EXPORT bool vdpIsApplicationFlagSet(void);
KORVEL_EXPORT bool vdpisVisualBasicDefault(const VARIANT* variant);
KORVEL_EXPORT const char* vdpcomGetErrorMessage(int32_t code);
KORVEL_EXPORT bool vdpCheckOVComUtil(void);
KORVEL_EXPORT bool vdpCheckOVComMgr(void);

#ifdef __cplusplus
}
#endif
