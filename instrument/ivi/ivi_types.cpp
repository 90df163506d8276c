// Type mapping of the driver descriptions.
#include "ivi_types.h"

namespace korvel::ivi {

namespace {

using namespace korvel::ole;

// Maps OLE type descriptions to the numeric codes of the driver descriptions, and those codes to
// names. typeCodeOf strips pointer levels and translates the VARTYPE below them, adding an offset
// for safe arrays; pointerDepthOf keeps the level count that this drops. typeNameOf goes the other
// way, from code to text, so its table must stay in step with the codes returned here.
int codeOfVarType(VARTYPE vt) {
    // The bare numbers are positions in the kScalar table of typeNameOf: 15 is int16, 16 is int32.
    switch (vt) {
        case VT_I2: return 15;
        case VT_I4:
        case VT_INT: return 16;
        case VT_R4: return kSingle;
        case VT_R8: return kDouble;
        case VT_CY:
        case VT_DATE:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_UNKNOWN:
        case VT_VOID:
        case VT_PTR:
        case VT_CARRAY: return kUnsupported;
        case VT_BSTR:
        case VT_LPSTR:
        case VT_LPWSTR: return kString;
        case VT_BOOL: return kBool;
        case VT_VARIANT: return kVariant;
        case VT_I1: return 14;
        case VT_UI1: return kUint8;
        case VT_UI2: return 11;
        case VT_UI4:
        case VT_UINT: return 12;
        case VT_I8: return 17;
        case VT_UI8: return 13;
        case VT_HRESULT: return kHresult;
        case VT_SAFEARRAY: return kSafeArray;
        case VT_USERDEFINED: return kUser;
        default: return kUnknown;
    }
}

// The type below every pointer level; a pointer to nothing stays a pointer.
const TYPEDESC* pointee(const TYPEDESC* type) {
    while (type->vt == VT_PTR && type->inner) type = type->inner;
    return type;
}

}  // namespace

int typeCodeOf(const TYPEDESC& type) {
    const TYPEDESC* base = pointee(&type);
    if (base->vt != VT_SAFEARRAY) return codeOfVarType(base->vt);
    // An array of VT_R8 gives 19 + 30 = 49. Without an element type it gives 8 + 30 = 38, which
    // has no name.
    const int element = base->inner ? codeOfVarType(pointee(base->inner)->vt) : kUnsupported;
    return element + kSafeArrayOffset;
}

int pointerDepthOf(const TYPEDESC& type) {
    int depth = 0;
    // Counts a pointer to nothing as a level too, so a lone VT_PTR has depth 1.
    for (const TYPEDESC* t = &type; t && t->vt == VT_PTR; t = t->inner) ++depth;
    return depth;
}

std::string typeNameOf(int code) {
    static const char* const kScalar[] = {"",       "bool",   "string", "enum",   "",      "variant", "user",
                                          "HRESULT", "unsupported", "unknown", "uint8", "uint16", "uint32",
                                          "uint64", "int8",   "int16",  "int32",  "int64", "single",  "double"};
    if (code == kSafeArray) return "safearray";
    // Codes 0 and 4 fall inside the table but have empty names.
    if (code >= 0 && code < 20) return kScalar[code];
    // Safe arrays of bool, string, enum and of the numbers have names.
    const int element = code - kSafeArrayOffset;
    if (element == kBool) return "SafeArray(bool)";
    if (element == kString) return "SafeArray(char)";
    if (element == kEnum) return "SafeArray(enum)";
    // Relies on the number codes being contiguous from 10 to 19: 49 gives element 19,
    // "SafeArray(double)".
    if (element >= kUint8 && element <= kDouble) return "SafeArray(" + std::string(kScalar[element]) + ")";
    return "";
}

}  // namespace korvel::ivi
