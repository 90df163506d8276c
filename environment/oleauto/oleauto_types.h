#pragma once
// Type-information records of OLE Automation as the instrument-driver
// describer reads them: variable types, type descriptions (a chain of
// pointer levels ending in a base type, a safe array's element or a
// reference to another type) and the parameter flags of an element.
#include <cstdint>

namespace korvel::ole {

using VARTYPE = std::uint16_t;

// The variable types the describer tells apart; the whole 16-bit value is
// compared, so a type carrying the by-reference or array bit matches none.
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_BYREF = 0x4000,
};

using HREFTYPE = std::uint32_t;

// A type: for VT_PTR and VT_SAFEARRAY `inner` is the pointed-to or element
// type (it may be missing), for VT_USERDEFINED `href` names the type.
struct TYPEDESC {
    const TYPEDESC* inner = nullptr;
    HREFTYPE href = 0;
    VARTYPE vt = VT_EMPTY;
};

// Parameter flags of an element.
enum : std::uint16_t {
    PARAMFLAG_FIN = 0x1,
    PARAMFLAG_FOUT = 0x2,
    PARAMFLAG_FLCID = 0x4,
    PARAMFLAG_FRETVAL = 0x8,
    PARAMFLAG_FOPT = 0x10,
};

struct ELEMDESC {
    TYPEDESC tdesc;
    std::uint16_t paramFlags = 0;
};

}  // namespace korvel::ole
