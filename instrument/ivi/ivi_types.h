#pragma once
// The type codes of the driver descriptions and their names, from OLE
// Automation type descriptions.
#include <string>

#include "oleauto_types.h"

namespace korvel::ivi {

// Codes the descriptions carry; a safe array's code is its element's + 30.
enum TypeCode : int {
    kBool = 1,
    kString = 2,
    kEnum = 3,
    kVariant = 5,
    kUser = 6,
    kHresult = 7,
    kUnsupported = 8,
    kUnknown = 9,
    kUint8 = 10,
    kSingle = 18,
    kDouble = 19,
    kSafeArray = 30,
    kSafeArrayOffset = 30,
};

// Follows pointer levels; a safe array gives its element's code + 30.
int typeCodeOf(const ole::TYPEDESC& type);
// 0 for a type that is not a pointer, else the number of pointer levels.
int pointerDepthOf(const ole::TYPEDESC& type);
// "bool", "string", ..., "SafeArray(double)"; empty for codes without a name.
std::string typeNameOf(int code);

}  // namespace korvel::ivi
