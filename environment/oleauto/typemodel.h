#pragma once
// Type libraries read from a model file: one declaration per line, the
// members of a type on the lines after it, '#' starting a comment line.
//
//   library {GUID} Name                       (exactly one)
//   coclass Name {GUID} "help"
//     implements IName [default]
//   interface IName [dispatch] "help"
//     inherits IBase                          (IUnknown and IDispatch exist)
//     method|get|put|putref Name "help" [hidden] [restricted]
//       param name in,out,retval,opt TYPE     (flags joined by commas or -;
//                                              name - for a nameless value)
//     variable Name TYPE "help" [readonly] [hidden] [restricted]
//   enum Name "help"
//     member Name value "help"
//   alias Name TYPE
//
// Help texts are optional. A type declaration may end in the word
// undocumented: the type's own name and help then cannot be read, as with a
// damaged type library. TYPE is I1 I2 I4 I8 UI1 UI2 UI4 UI8 INT UINT R4 R8
// CY DATE BSTR LPSTR LPWSTR BOOL VARIANT ERROR HRESULT VOID DISPATCH UNKNOWN,
// PTR(TYPE), SAFEARRAY(TYPE) or the name of a type of the library. A model
// that does not follow this, whose interfaces inherit or aliases refer back
// to themselves, whose inheritance is more than 64 levels deep (counted along
// the longest chain of bases, whatever the order of the declarations), whose
// type texts nest more than 16 deep, whose declarations hold a NUL byte, or
// whose counts do not fit the type attributes, is refused with a message
// naming the line or type. Reading
// takes time in proportion to the model's size.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "typeinfo.h"

namespace korvel::ole {

class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest model file read: far above the type library of any driver.
inline constexpr std::uint64_t kTypeModelFileLimit = std::uint64_t{16} << 20;

// A new type library (one reference) from model text; throws ModelError.
ITypeLib* parseTypeModel(const std::string& text);
// The same from a file; a file that cannot be read (missing, not a regular
// file, or larger than kTypeModelFileLimit) is a ModelError too.
ITypeLib* loadTypeModel(const std::string& path);

}  // namespace korvel::ole
