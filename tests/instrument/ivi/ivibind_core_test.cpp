// The describer's type mapping, the wrapper texts of the worked examples
// and the shapes of the member descriptions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ivi_com.h"
#include "ivi_entries.h"
#include "ivi_types.h"
#include "libkr.h"
#include "typemodel.h"

namespace korvel::ivi {
namespace {

using namespace korvel::ole;

struct ArrayOwner {
    krArray* a;
    ~ArrayOwner() { krDestroyArray(a); }
};

std::string textOf(const krArray* a) {
    char* s = krArrayToString(a);
    std::string out = s ? s : "";
    krFree(s);
    return out;
}

TEST(IviTypeMapping, CodesDepthsAndNames) {
    const TYPEDESC i4{nullptr, 0, VT_I4}, r8{nullptr, 0, VT_R8}, bstr{nullptr, 0, VT_BSTR};
    const TYPEDESC variant{nullptr, 0, VT_VARIANT}, i2{nullptr, 0, VT_I2}, user{nullptr, 0, VT_USERDEFINED};
    const TYPEDESC arrayR8{&r8, 0, VT_SAFEARRAY}, arrayBstr{&bstr, 0, VT_SAFEARRAY};
    const TYPEDESC arrayVariant{&variant, 0, VT_SAFEARRAY}, arrayNothing{nullptr, 0, VT_SAFEARRAY};
    const TYPEDESC ptrI2{&i2, 0, VT_PTR};
    struct Case {
        const char* what;
        TYPEDESC type;
        int code, depth;
        const char* name;
    };
    const Case cases[] = {
        {"long*", {&i4, 0, VT_PTR}, 16, 1, "int32"},
        {"SAFEARRAY(double)*", {&arrayR8, 0, VT_PTR}, 49, 1, "SafeArray(double)"},
        {"SAFEARRAY(BSTR)", arrayBstr, 32, 0, "SafeArray(char)"},
        {"SAFEARRAY(VARIANT)", arrayVariant, 35, 0, ""},
        {"SAFEARRAY of nothing", arrayNothing, 38, 0, ""},
        {"VARIANT_BOOL", {nullptr, 0, VT_BOOL}, 1, 0, "bool"},
        {"interface pointer", {&user, 0, VT_PTR}, 6, 1, "user"},
        {"DATE", {nullptr, 0, VT_DATE}, 8, 0, "unsupported"},
        {"by-reference bit", {nullptr, 0, static_cast<VARTYPE>(VT_I4 | VT_BYREF)}, 9, 0, "unknown"},
        {"short**", {&ptrI2, 0, VT_PTR}, 15, 2, "int16"},
        {"INT", {nullptr, 0, VT_INT}, 16, 0, "int32"},
        {"LPWSTR", {nullptr, 0, VT_LPWSTR}, 2, 0, "string"},
        {"UI8", {nullptr, 0, VT_UI8}, 13, 0, "uint64"},
        {"HRESULT", {nullptr, 0, VT_HRESULT}, 7, 0, "HRESULT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(typeCodeOf(c.type), c.code) << c.what;
        EXPECT_EQ(pointerDepthOf(c.type), c.depth) << c.what;
        EXPECT_EQ(typeNameOf(c.code), c.name) << c.what;
    }
    EXPECT_EQ(typeNameOf(3), "enum");
    EXPECT_EQ(typeNameOf(30), "safearray");
    EXPECT_EQ(typeNameOf(33), "SafeArray(enum)");
    EXPECT_EQ(typeNameOf(48), "SafeArray(single)");
    for (int code : {0, 4, 20, 29, 34, 39, 50}) EXPECT_EQ(typeNameOf(code), "") << code;
}

struct ArgSpec {
    const char* name;
    int code;
    bool in, out, retval;
};

std::unique_ptr<IviComMethod> method(const char* name, std::vector<ArgSpec> args, bool propertyGet = false) {
    auto m = std::make_unique<IviComMethod>();
    m->setName(name);
    m->setPropertyGet(propertyGet);
    for (const ArgSpec& s : args) {
        auto a = std::make_unique<IviComArg>();
        a->setName(s.name);
        a->setTypeCode(s.code);
        a->setFlags(s.in, s.out, s.retval);
        m->addArgument(std::move(a));
    }
    return m;
}

TEST(IviWrapperText, WorkedExamples) {
    struct Case {
        std::unique_ptr<IviComMethod> m;
        const char *signature, *outputs, *call;
        bool retval;
        const char* list;
    };
    Case cases[] = {
        {method("Configure", {{"Range", 19, true, false, false}, {"Resolution", 19, true, false, false}}),
         "function Configure(obj, Range, Resolution)", "", "double(Range), double(Resolution)", false,
         "Range,double,Resolution,double,"},
        {method("Read", {{"MaxTime", 16, true, false, false}, {"Reading", 19, false, true, true}}),
         "function [Reading] = Read(obj, MaxTime)", "[Reading] = ", "int32(MaxTime)", true, "MaxTime,int32,"},
        {method("Fetch",
                {{"N", 16, true, false, false}, {"Data", 49, true, true, false}, {"Count", 16, false, true, true}}),
         "function [Data, Count] = Fetch(obj, N, varargin)", "[Data, Count] = ", "int32(N), [0;0]", true,
         "N,int32,dummy,SafeArray(double),"},
        {method("Channel", {{"Name", 2, true, false, false}, {"Item", 6, false, true, true}}, true),
         "function [Item] = Channel(obj, Name, varargin)", "[Item] = ", "Name, _varargin_", true, "Name,string,"},
        {method("Send", {{"Value", 5, true, false, false}}), "function Send(obj, Value)", "", "", false,
         "Value,variant,"},
        {method("Reset", {}), "function Reset(obj)", "", "", false, ""},
        {method("Mix", {{"Flag", 1, true, false, false}, {"Codes", 41, true, false, false},
                        {"Mask", 3, true, true, false}, {"Words", 42, true, true, false}}),
         "function [Mask, Words] = Mix(obj, Flag, Codes, varargin)", "[Mask, Words] = ",
         "logical(Flag), uint16(Codes), 0, uint32([0;0])", false, "Flag,bool,Codes,SafeArray(uint16),dummy,enum,dummy,SafeArray(uint32),"},
    };
    for (const Case& c : cases) {
        ArrayOwner d{c.m->describeForInterface()};
        ASSERT_EQ(krGetNumberOfElements(d.a), 7u);
        EXPECT_EQ(textOf(krGetCell_730(d.a, 0)), c.m->name());
        EXPECT_EQ(textOf(krGetCell_730(d.a, 2)), c.signature);
        EXPECT_EQ(textOf(krGetCell_730(d.a, 3)), c.outputs) << c.m->name();
        EXPECT_EQ(textOf(krGetCell_730(d.a, 4)), c.call) << c.m->name();
        EXPECT_EQ(krIsLogicalScalarTrue(krGetCell_730(d.a, 5)), c.retval) << c.m->name();
        EXPECT_EQ(textOf(krGetCell_730(d.a, 6)), c.list) << c.m->name();
    }
}

TEST(IviDescriptions, MethodPropertyAndEnumerationShapes) {
    auto m = method("Fetch", {{"N", 16, true, false, false}, {"Data", 49, true, true, false}});
    ArrayOwner d{m->describe()};
    ASSERT_EQ(krGetNumberOfElements(d.a), 3u);
    const krArray* args = krGetCell_730(d.a, 2);
    ASSERT_EQ(krGetM(args), 2u);
    ASSERT_EQ(krGetN(args), 6u);
    EXPECT_EQ(textOf(krGetCell_730(args, 1)), "Data");
    EXPECT_EQ(textOf(krGetCell_730(args, 3)), "SafeArray(double)");
    EXPECT_TRUE(krIsLogicalScalarTrue(krGetCell_730(args, 7)));  // Data is out
    EXPECT_EQ(krGetScalar(krGetCell_730(args, 10)), 0.0);
    ArrayOwner none{method("Reset", {})->describe()};
    EXPECT_EQ(krGetCell_730(none.a, 2), nullptr);

    auto e = std::make_unique<IviComEnum>();
    e->addMember("SlopePositive", 1, "Rising edge");
    e->addMember("SlopeNegative", 0, "");
    IviComProperty p;
    p.setName("Slope");
    p.setTypeCode(kEnum);
    p.setEnumeration(std::move(e));
    p.setReadOnly(true);
    ArrayOwner pd{p.describe()};
    ASSERT_EQ(krGetNumberOfElements(pd.a), 5u);
    EXPECT_EQ(textOf(krGetCell_730(pd.a, 2)), "enum");
    EXPECT_TRUE(krIsLogicalScalarTrue(krGetCell_730(pd.a, 3)));
    const krArray* members = krGetCell_730(pd.a, 4);
    ASSERT_EQ(krGetM(members), 2u);
    EXPECT_EQ(textOf(krGetCell_730(members, 0)), "SlopePositive");
    EXPECT_EQ(textOf(krGetCell_730(members, 1)), "SlopeNegative");
    EXPECT_EQ(p.enumeration()->value("SlopePositive"), 1);
}

// The type information of a named type of a model library.
ComRef<ITypeInfo> typeNamed(ITypeLib* lib, const char* name) {
    ITypeInfo* found = nullptr;
    std::uint16_t count = 1;
    const std::u16string wide = wideOf(name);
    lib->FindName(wide.c_str(), &found, nullptr, &count);
    return ComRef<ITypeInfo>(count ? found : nullptr);
}

TEST(IviInterfaceWalk, CollectionsVariablesAndAliases) {
    ComRef<ITypeLib> lib(parseTypeModel(R"(
interface IKvTriggers2 "numbered collection"
  get Count
    param - out,retval PTR(I4)
  method Item
    param Index in I4
    param Item out,retval PTR(IKvTrigger2)
interface IKvTrigger2 "its item"
  variable Model BSTR "Model name" readonly
  variable Serial BSTR "" restricted
  variable Gain R8 "Gain"
  method Arm "" restricted
interface IKvStatus "not named after its item"
  get Count
    param - out,retval PTR(I4)
  method Item
    param Index in I4
    param Entry out,retval PTR(IKvEntry)
  get Entry "reached through an alias"
    param - out,retval PTR(KvEntryAlias)
interface IKvEntry "an entry"
alias KvEntryAlias IKvEntry
)"));
    // IKvTriggers2 finds IKvTrigger2 by name.
    auto triggers = IviComInterface::make(typeNamed(lib.get(), "IKvTriggers2").get());
    ASSERT_TRUE(triggers);
    ASSERT_TRUE(triggers->itemInterface());
    EXPECT_EQ(triggers->itemInterface()->typeName(), "IKvTrigger2");
    ArrayOwner item{triggers->itemInterface()->describe()};
    const krArray* props = krGetCell_730(item.a, 6);
    ASSERT_EQ(krGetNumberOfElements(props), 3u);
    EXPECT_TRUE(krIsLogicalScalarTrue(krGetCell_730(krGetCell_730(props, 0), 3)));  // readonly
    EXPECT_EQ(krGetCell_730(props, 1), nullptr);                                     // restricted
    EXPECT_FALSE(krIsLogicalScalarTrue(krGetCell_730(krGetCell_730(props, 2), 3)));
    EXPECT_EQ(krGetCell_730(krGetCell_730(item.a, 7), 0), nullptr);  // restricted method

    // IKvStatus: no IKvStatu in the library, so the Item method's second
    // parameter gives the item; an alias of an interface is a child.
    auto status = IviComInterface::make(typeNamed(lib.get(), "IKvStatus").get());
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->itemInterface());
    EXPECT_EQ(status->itemInterface()->typeName(), "IKvEntry");
    ASSERT_EQ(status->children().size(), 1u);
    EXPECT_EQ(status->children()[0]->qualifiedName(), "Entry");
}

}  // namespace
}  // namespace korvel::ivi
