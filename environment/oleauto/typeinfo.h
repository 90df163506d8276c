#pragma once
// The COM-like type information that the instrument-driver describer reads:
// type libraries and type information with reference counts, their records
// (type attributes, function and variable descriptions), text strings and
// class identifiers. The type libraries are models read from a text file
// (typemodel.h); class identifiers come from the registry stand-in.
#include <cstdint>
#include <string>

#include "oleauto_types.h"

namespace korvel::ole {

using HRESULT = std::int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802Bu);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
inline bool failed(HRESULT hr) { return hr < 0; }

using MEMBERID = std::int32_t;
constexpr MEMBERID MEMBERID_NIL = -1;

struct GUID {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
    bool operator==(const GUID&) const = default;
};
using CLSID = GUID;

// Text strings handed out by the type information; free with SysFreeString.
using BSTR = char16_t*;
BSTR SysAllocString(const std::u16string& text);
void SysFreeString(BSTR s);

// Text conversions of the describer (UTF-8 stands for the ANSI code page).
std::u16string wideOf(const std::string& text);
std::string narrowOf(const char16_t* text);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" and back.
std::u16string StringFromCLSID(const CLSID& clsid);
HRESULT CLSIDFromString(const std::u16string& text, CLSID* clsid);
// The class of a ProgID: the default value of HKEY_CLASSES_ROOT\<ProgID>\CLSID.
HRESULT CLSIDFromProgID(const std::u16string& progId, CLSID* clsid);

enum TYPEKIND : std::int32_t {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
};

enum INVOKEKIND : std::int32_t {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8,
};

enum : std::uint16_t { FUNCFLAG_FRESTRICTED = 0x1, FUNCFLAG_FHIDDEN = 0x40 };
enum : std::uint16_t { VARFLAG_FREADONLY = 0x1, VARFLAG_FHIDDEN = 0x40, VARFLAG_FRESTRICTED = 0x80 };
enum : std::int32_t { IMPLTYPEFLAG_FDEFAULT = 0x1 };

struct TYPEATTR {
    GUID guid;
    TYPEKIND typekind = TKIND_INTERFACE;
    std::uint16_t cFuncs = 0;
    std::uint16_t cVars = 0;
    std::uint16_t cImplTypes = 0;
    TYPEDESC tdescAlias;  // for TKIND_ALIAS
};

struct FUNCDESC {
    MEMBERID memid = 0;
    INVOKEKIND invkind = INVOKE_FUNC;
    std::int16_t cParams = 0;
    std::int16_t cParamsOpt = 0;
    const ELEMDESC* lprgelemdescParam = nullptr;
    ELEMDESC elemdescFunc;
    std::uint16_t wFuncFlags = 0;
};

struct VARDESC {
    MEMBERID memid = 0;
    std::int32_t constValue = 0;  // an enumeration member's value
    ELEMDESC elemdescVar;
    std::uint16_t wVarFlags = 0;
};

class IUnknown {
public:
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class ITypeInfo;

class ITypeLib : public IUnknown {
public:
    virtual HRESULT GetTypeInfoOfGuid(const GUID& guid, ITypeInfo** info) = 0;
    // Up to *found (in: room, out: how many) types of that name.
    virtual HRESULT FindName(const char16_t* name, ITypeInfo** infos, MEMBERID* memids, std::uint16_t* found) = 0;
};

class ITypeInfo : public IUnknown {
public:
    virtual HRESULT GetTypeAttr(TYPEATTR** attr) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
    virtual HRESULT GetFuncDesc(unsigned index, FUNCDESC** desc) = 0;
    virtual void ReleaseFuncDesc(FUNCDESC* desc) = 0;
    virtual HRESULT GetVarDesc(unsigned index, VARDESC** desc) = 0;
    virtual void ReleaseVarDesc(VARDESC* desc) = 0;
    // Name and documentation of a member, or of the type for MEMBERID_NIL;
    // either out-parameter may be null.
    virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, std::uint32_t* helpContext,
                                     BSTR* helpFile) = 0;
    // The function's name followed by its parameters' names.
    virtual HRESULT GetNames(MEMBERID memid, BSTR* names, unsigned maxNames, unsigned* count) = 0;
    virtual HRESULT GetRefTypeOfImplType(unsigned index, HREFTYPE* href) = 0;
    virtual HRESULT GetImplTypeFlags(unsigned index, std::int32_t* flags) = 0;
    virtual HRESULT GetRefTypeInfo(HREFTYPE href, ITypeInfo** info) = 0;
    virtual HRESULT GetContainingTypeLib(ITypeLib** lib, unsigned* index) = 0;
};

}  // namespace korvel::ole
