// The describer's type mapping, the wrapper texts of the worked examples
// and the shapes of the member descriptions.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ivi_com.h"
#include "ivi_entries.h"
#include "ivi_types.h"
#include "libkr.h"
#include "small_stack.h"
#include "test_support.h"
#include "typemodel.h"

namespace korvel::ivi {
namespace {

using namespace korvel::ole;

// Checks the chain that turns type information into descriptions: type codes and their names, the
// wrapper texts made from them, the readers that build methods and properties from a model
// library, and the walk that gathers interfaces with their items, children and bases. Small
// objects are built by hand for the text rules; the later tests parse a model, pass its types to
// the make functions and inspect the nested cell arrays that describe() returns. ArrayOwner holds
// the outermost array of such a description and destroys it on leaving the scope, so cells fetched
// from it may be used only while the owner lives.
struct ArrayOwner {
    krArray* a;
    ~ArrayOwner() { krDestroyArray(a); }
};

// The text is copied before the library's buffer is freed. An array that yields no string gives an
// empty text, so a comparison with "" does not tell the two apart.
std::string textOf(const krArray* a) {
    char* s = krArrayToString(a);
    std::string out = s ? s : "";
    krFree(s);
    return out;
}

TEST(IviTypeMapping, CodesDepthsAndNames) {
    // These descriptors link to one another by address, so they are named locals that outlive the
    // cases. A pointer to an array of doubles is built from three of them: r8, arrayR8 and the
    // VT_PTR entry in the table.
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
    // Pointers are stripped to find the code and counted for the depth: short** gives code 15 and
    // depth 2. An array's code is its element's code plus 30, so double, 19, becomes 49 and BSTR,
    // 2, becomes 32. An array without an element type counts as one of an unsupported type, 8 + 30
    // = 38. Some codes, such as 35 and 38, have an empty name.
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
    // Every row of the variable-type table, as a plain (non-pointer) type.
    const std::pair<VARTYPE, int> table[] = {
        {VT_I2, 15},      {VT_I4, 16},       {VT_INT, 16},    {VT_R4, 18},      {VT_R8, 19},      {VT_CY, 8},
        {VT_DATE, 8},     {VT_DISPATCH, 8},  {VT_ERROR, 8},   {VT_UNKNOWN, 8},  {VT_VOID, 8},     {VT_PTR, 8},
        {VT_CARRAY, 8},   {VT_BSTR, 2},      {VT_LPSTR, 2},   {VT_LPWSTR, 2},   {VT_BOOL, 1},     {VT_VARIANT, 5},
        {VT_I1, 14},      {VT_UI1, 10},      {VT_UI2, 11},    {VT_UI4, 12},     {VT_UINT, 12},    {VT_I8, 17},
        {VT_UI8, 13},     {VT_HRESULT, 7},   {VT_SAFEARRAY, 38}, {VT_USERDEFINED, 6}, {VT_EMPTY, 9}, {1, 9},
        {14, 9},          {15, 9},           {32, 9},         {VT_BYREF | VT_BSTR, 9}};
    // With no target to follow, VT_PTR gives 8 and VT_SAFEARRAY gives 38. Numbers outside the
    // mapping give 9, and so does a known type with the by-reference bit added.
    for (const auto& [vt, code] : table) EXPECT_EQ(typeCodeOf(TYPEDESC{nullptr, 0, vt}), code) << vt;
    // No row above yields 3: a variable type alone cannot tell an enumeration from another user
    // type. The readers assign that code after looking at the referenced type.
    EXPECT_EQ(typeNameOf(3), "enum");
    EXPECT_EQ(typeNameOf(30), "safearray");
    EXPECT_EQ(typeNameOf(33), "SafeArray(enum)");
    EXPECT_EQ(typeNameOf(48), "SafeArray(single)");
    // The codes tried here lie in the gaps between the named groups and past the last one; they
    // must give an empty name and not a neighbour's.
    for (int code : {0, 4, 20, 29, 34, 39, 50}) EXPECT_EQ(typeNameOf(code), "") << code;
}

// The three flags are independent of one another: an in-out argument sets the first two, and a
// return value sets out together with retval.
struct ArgSpec {
    const char* name;
    int code;
    bool in, out, retval;
};

// Builds a method without a type library, so the text rules can be tested apart from the readers.
// Arguments are added in the order given, which is the order the signature and call texts follow.
// Ownership of each argument passes to the method.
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
    // Outputs are the arguments marked out, listed in order; only pure inputs are named as
    // parameters. An in-out argument brings varargin into the signature, a default value into the
    // call and the name dummy into the list. For Fetch, N gives int32(N), Data gives [0;0], and
    // Count appears among the outputs alone. A property get also ends in varargin and leaves the
    // marker _varargin_ in its call. The variant argument of Send adds nothing to the call, yet it
    // is still listed with its type.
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
        // The count is asserted first because the fixed cell numbers below depend on it. In this
        // form the signature is in cell 2, the outputs in 3, the call in 4, the return-value flag
        // in 5 and the type list in 6.
        ASSERT_EQ(krGetNumberOfElements(d.a), 7u);
        EXPECT_EQ(textOf(krGetCell_730(d.a, 0)), c.m->name());
        EXPECT_EQ(textOf(krGetCell_730(d.a, 2)), c.signature);
        EXPECT_EQ(textOf(krGetCell_730(d.a, 3)), c.outputs) << c.m->name();
        EXPECT_EQ(textOf(krGetCell_730(d.a, 4)), c.call) << c.m->name();
        EXPECT_EQ(krIsLogicalScalarTrue(krGetCell_730(d.a, 5)), c.retval) << c.m->name();
        EXPECT_EQ(textOf(krGetCell_730(d.a, 6)), c.list) << c.m->name();
    }
}

// The text each type code adds to the call text, as a pure input and as an
// in-out argument named X; codes not listed add nothing either way.
TEST(IviWrapperText, CallTextOfEveryTypeCode) {
    struct Added {
        const char* conversion;
        const char* dflt;
    };
    // A scalar number is converted by name and defaults to 0, while most array codes carry the
    // conversion around [0;0] too. Code 49 is an exception, with neither a conversion nor a
    // wrapped default, although the scalar code 19 does have a conversion. Texts and enumerations
    // are passed unchanged.
    const std::map<int, Added> added = {
        {1, {", logical(X)", ", 0"}},          {2, {", X", ", ''"}},
        {3, {", X", ", 0"}},                   {10, {", uint8(X)", ", 0"}},
        {11, {", uint16(X)", ", 0"}},          {12, {", uint32(X)", ", 0"}},
        {13, {", uint64(X)", ", 0"}},          {14, {", int8(X)", ", 0"}},
        {15, {", int16(X)", ", 0"}},           {16, {", int32(X)", ", 0"}},
        {17, {", int64(X)", ", 0"}},           {18, {", single(X)", ", 0"}},
        {19, {", double(X)", ", 0"}},          {31, {", logical(X)", ", logical([0;0])"}},
        {32, {", X", ", ['';'']"}},            {33, {", X", ", [0;0]"}},
        {36, {", X", ", [0;0]"}},              {40, {", uint8(X)", ", uint8([0;0])"}},
        {41, {", uint16(X)", ", uint16([0;0])"}}, {42, {", uint32(X)", ", uint32([0;0])"}},
        {43, {", uint64(X)", ", uint64([0;0])"}}, {44, {", int8(X)", ", int8([0;0])"}},
        {45, {", int16(X)", ", int16([0;0])"}},   {46, {", int32(X)", ", int32([0;0])"}},
        {47, {", int64(X)", ", int64([0;0])"}},   {48, {", single(X)", ", single([0;0])"}},
        {49, {", X", ", [0;0]"}},
    };
    // The sweep starts below the first code and runs past the last, so a code that wrongly adds
    // text is found as well as one that adds the wrong text.
    for (int code = -1; code <= 70; ++code) {
        IviComArg a;
        a.setName("X");
        a.setTypeCode(code);
        const auto it = added.find(code);
        // Both functions append to the text they are given. The starting "c" shows that it is
        // kept, and that an unlisted code returns it unchanged.
        EXPECT_EQ(conversionText("c", a), std::string("c") + (it != added.end() ? it->second.conversion : ""))
            << code;
        EXPECT_EQ(defaultText("c", a), std::string("c") + (it != added.end() ? it->second.dflt : "")) << code;
    }
}

TEST(IviDescriptions, MethodPropertyAndEnumerationShapes) {
    auto m = method("Fetch", {{"N", 16, true, false, false}, {"Data", 49, true, true, false}});
    ArrayOwner d{m->describe()};
    ASSERT_EQ(krGetNumberOfElements(d.a), 3u);
    // The arguments form a cell matrix with one row per argument and six columns, stored column by
    // column: index = row + column * rows. With two rows, index 1 is the name of Data, 3 its type
    // name and 7 (1 + 3 * 2) its out flag, while 10 is the last column of N.
    const krArray* args = krGetCell_730(d.a, 2);
    ASSERT_EQ(krGetM(args), 2u);
    ASSERT_EQ(krGetN(args), 6u);
    EXPECT_EQ(textOf(krGetCell_730(args, 1)), "Data");
    EXPECT_EQ(textOf(krGetCell_730(args, 3)), "SafeArray(double)");
    EXPECT_TRUE(krIsLogicalScalarTrue(krGetCell_730(args, 7)));  // Data is out
    EXPECT_EQ(krGetScalar(krGetCell_730(args, 10)), 0.0);
    ArrayOwner none{method("Reset", {})->describe()};
    // A method without arguments leaves the cell null instead of holding a matrix with no rows, so
    // a reader of the description has to test for that.
    EXPECT_EQ(krGetCell_730(none.a, 2), nullptr);

    auto e = std::make_unique<IviComEnum>();
    e->addMember("SlopePositive", 1, "Rising edge");
    e->addMember("SlopeNegative", 0, "");
    IviComProperty p;
    p.setName("Slope");
    p.setTypeCode(kEnum);
    // The property takes over the enumeration and e is empty afterwards; later checks go through
    // p.enumeration().
    p.setEnumeration(std::move(e));
    p.setReadOnly(true);
    ArrayOwner pd{p.describe()};
    ASSERT_EQ(krGetNumberOfElements(pd.a), 5u);
    EXPECT_EQ(textOf(krGetCell_730(pd.a, 2)), "enum");
    EXPECT_TRUE(krIsLogicalScalarTrue(krGetCell_730(pd.a, 3)));
    const krArray* members = krGetCell_730(pd.a, 4);
    // One row per member with the names in the first column, so indexes 0 and 1 are both names, in
    // the order the members were added.
    ASSERT_EQ(krGetM(members), 2u);
    EXPECT_EQ(textOf(krGetCell_730(members, 0)), "SlopePositive");
    EXPECT_EQ(textOf(krGetCell_730(members, 1)), "SlopeNegative");
    EXPECT_EQ(p.enumeration()->value("SlopePositive"), 1);
}

// The type information of a named type of a model library.
ComRef<ITypeInfo> typeNamed(ITypeLib* lib, const char* name) {
    ITypeInfo* found = nullptr;
    // Goes in as the room for matches and comes back as the number found. Zero gives an empty
    // reference, which the callers assert on before they use the type.
    std::uint16_t count = 1;
    const std::u16string wide = wideOf(name);
    lib->FindName(wide.c_str(), &found, nullptr, &count);
    return ComRef<ITypeInfo>(count ? found : nullptr);
}

TEST(IviReaders, ArgumentsAndPropertiesFromAModel) {
    ComRef<ITypeLib> lib(parseTypeModel(R"(
library {11111111-2222-3333-4444-555555555555} KvReaders
enum KvSlope "Slopes"
  member Positive 1 "Rising"
  member Negative 0
enum KvLost undocumented
  member A 1
interface IKvOther
interface IKvReader
  method Mixed "Every direction" hidden
    param Count in PTR(I4)
    param Slope in KvSlope
    param Lost in KvLost
    param Other in PTR(IKvOther)
    param When in DATE
    param Data in,out PTR(SAFEARRAY(R8))
    param Names out PTR(SAFEARRAY(BSTR))
    param - out,retval PTR(BOOL)
  get Gain "Gain" restricted
    param - out,retval PTR(R8)
  variable Mode KvSlope "Mode" readonly hidden
  variable Label BSTR
)"));
    auto reader = typeNamed(lib.get(), "IKvReader");
    ASSERT_TRUE(reader);
    FUNCDESC* f = nullptr;
    // Functions and variables are numbered separately: Mixed is function 0 and the get of Gain
    // function 1, while Mode is variable 0.
    ASSERT_EQ(reader->GetFuncDesc(0, &f), S_OK);
    auto m = makeMethod(reader.get(), *f, false);
    // The descriptor goes back before the assertion, so a failure does not leak it. What
    // makeMethod returns is used afterwards and so must not depend on it.
    reader->ReleaseFuncDesc(f);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name(), "Mixed");
    EXPECT_EQ(m->help(), "Every direction");
    EXPECT_TRUE(m->hidden());
    struct Expected {
        const char* name;
        int code, depth;
        bool in, out, retval;
    };
    // An enumeration that cannot be read is typed as what it is: user.
    const Expected expected[] = {
        {"Count", 16, 1, true, false, false}, {"Slope", 3, 0, true, false, false},
        {"Lost", 6, 0, true, false, false},   {"Other", 6, 1, true, false, false},
        {"When", 8, 0, true, false, false},   {"Data", 49, 1, true, true, false},
        {"Names", 32, 1, false, true, false}, {"", 1, 1, false, true, true},
    };
    ASSERT_EQ(m->arguments().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const IviComArg& a = *m->arguments()[i];
        const Expected& e = expected[i];
        EXPECT_EQ(a.name(), e.name) << i;
        EXPECT_EQ(a.typeCode(), e.code) << i;
        EXPECT_EQ(a.pointerDepth(), e.depth) << i;
        EXPECT_EQ(a.in(), e.in) << i;
        EXPECT_EQ(a.out(), e.out) << i;
        EXPECT_EQ(a.retval(), e.retval) << i;
        // The member list is attached exactly when the code is that of an enumeration; Lost, which
        // fell back to 6, must have none.
        EXPECT_EQ(a.enumeration() != nullptr, e.code == kEnum) << i;
    }
    const IviComEnum* slope = m->arguments()[1]->enumeration();
    EXPECT_EQ(slope->name(), "KvSlope");
    EXPECT_EQ(slope->memberNames(), (std::vector<std::string>{"Positive", "Negative"}));
    EXPECT_EQ(slope->value("Positive"), 1);
    EXPECT_EQ(slope->memberHelp("Positive"), "Rising");

    ASSERT_EQ(reader->GetFuncDesc(1, &f), S_OK);
    auto gain = makeFunctionProperty(reader.get(), *f);
    reader->ReleaseFuncDesc(f);
    ASSERT_TRUE(gain);
    EXPECT_EQ(gain->typeCode(), 19);
    EXPECT_EQ(gain->pointerDepth(), 1);
    // Gain has a get and no put, which makes it read-only, and its restricted mark is reported as
    // hidden.
    EXPECT_TRUE(gain->fromFunction() && gain->readOnly() && gain->hidden());

    struct VarCase {
        const char* name;
        int code;
        bool readOnly, hidden;
    };
    // Mode is marked both readonly and hidden and Label neither, so a flag that is stuck at one
    // value, or read from the wrong bit, shows up here.
    const VarCase vars[] = {{"Mode", kEnum, true, true}, {"Label", 2, false, false}};
    for (unsigned i = 0; i < std::size(vars); ++i) {
        VARDESC* v = nullptr;
        ASSERT_EQ(reader->GetVarDesc(i, &v), S_OK);
        auto p = makeVariableProperty(reader.get(), *v);
        reader->ReleaseVarDesc(v);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->name(), vars[i].name);
        EXPECT_EQ(p->typeCode(), vars[i].code) << i;
        EXPECT_FALSE(p->fromFunction());
        EXPECT_EQ(p->readOnly(), vars[i].readOnly) << i;
        EXPECT_EQ(p->hidden(), vars[i].hidden) << i;
    }
}

// Reads the names from cell 6 of an interface description. A member left out of the description
// has a null cell there; it becomes an empty name, so positions in the result still match those in
// the array.
std::vector<std::string> propertyNames(const krArray* description) {
    std::vector<std::string> names;
    const krArray* props = krGetCell_730(description, 6);
    for (std::size_t i = 0; i < krGetNumberOfElements(props); ++i)
        names.push_back(krGetCell_730(props, i) ? textOf(krGetCell_730(krGetCell_730(props, i), 0)) : "");
    return names;
}

TEST(IviInterfaceWalk, CollectionsVariablesAndAliases) {
    ComRef<ITypeLib> lib(parseTypeModel(R"(
library {11111111-2222-3333-4444-555555555555} KvWalk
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
  get Level "an alias of a number"
    param - out,retval PTR(KvLevelAlias)
  get Again "the same alias again"
    param - out,retval PTR(KvEntryAlias)
  get LevelAgain
    param - out,retval PTR(KvLevelAlias)
interface IKvEntry "an entry"
alias KvEntryAlias KvEntryAlias2
alias KvEntryAlias2 PTR(IKvEntry)
alias KvLevelAlias KvLevelAlias2
alias KvLevelAlias2 R8
)"));
    // IKvTriggers2 finds IKvTrigger2 by name.
    auto triggers = makeInterface(typeNamed(lib.get(), "IKvTriggers2").get());
    ASSERT_TRUE(triggers);
    ASSERT_TRUE(triggers->itemInterface());
    EXPECT_EQ(triggers->itemInterface()->typeName(), "IKvTrigger2");
    ArrayOwner item{triggers->itemInterface()->describe()};
    const krArray* props = krGetCell_730(item.a, 6);
    // Serial is restricted but keeps its place as a null cell, so Gain stays at index 2. Code that
    // walks this array must expect such gaps.
    ASSERT_EQ(krGetNumberOfElements(props), 3u);
    EXPECT_TRUE(krIsLogicalScalarTrue(krGetCell_730(krGetCell_730(props, 0), 3)));  // readonly
    EXPECT_EQ(krGetCell_730(props, 1), nullptr);                                     // restricted
    EXPECT_FALSE(krIsLogicalScalarTrue(krGetCell_730(krGetCell_730(props, 2), 3)));
    EXPECT_EQ(krGetCell_730(krGetCell_730(item.a, 7), 0), nullptr);  // restricted method

    // IKvStatus: no IKvStatu in the library, so the Item method's second
    // parameter gives the item; an alias of an interface is a child.
    auto status = makeInterface(typeNamed(lib.get(), "IKvStatus").get());
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->itemInterface());
    EXPECT_EQ(status->itemInterface()->typeName(), "IKvEntry");
    // An alias is followed once, and gives the same answer at each use.
    ASSERT_EQ(status->children().size(), 2u);
    EXPECT_EQ(status->children()[0]->qualifiedName(), "Entry");
    EXPECT_EQ(status->children()[1]->qualifiedName(), "Again");
    ArrayOwner d{status->describe()};
    EXPECT_EQ(propertyNames(d.a), (std::vector<std::string>{"Count", "Level", "LevelAgain"}));
}

// What a description holds, measured on the arrays themselves: interface
// descriptions (the top, its sub-interfaces, items and what lies below
// them), elements of cell arrays and characters of texts.
DescriptionSize measured(const krArray* a) {
    DescriptionSize size;
    if (!a) return size;
    if (krIsChar(a)) size.textBytes = krGetNumberOfElements(a);
    if (!krIsCell(a)) return size;
    const std::size_t n = krGetNumberOfElements(a);
    size.cells = n;
    for (std::size_t i = 0; i < n; ++i) {
        const DescriptionSize inner = measured(krGetCell_730(a, i));
        size.cells += inner.cells;
        size.textBytes += inner.textBytes;
    }
    return size;
}

// Counts this description, then its item in cell 3 and its children in cell 5, each with what lies
// below. A null item gives 0, which ends the recursion. An interface reached by two ways is
// counted twice, as it is written twice.
std::size_t interfacesIn(const krArray* description) {
    if (!description) return 0;
    std::size_t n = 1 + interfacesIn(krGetCell_730(description, 3));
    const krArray* children = krGetCell_730(description, 5);
    for (std::size_t i = 0; i < krGetNumberOfElements(children); ++i) n += interfacesIn(krGetCell_730(children, i));
    return n;
}

// The size counted before the description is built is the size of what is
// built, whatever the shape: sub-interfaces at several depths, items with
// sub-interfaces of their own, ways cut by cycles, hidden members,
// enumerations and wrapper texts.
TEST(IviInterfaceWalk, CountedSizeIsWhatIsWritten) {
    ComRef<ITypeLib> lib(parseTypeModel(R"(
library {11111111-2222-3333-4444-555555555555} KvSizes
enum KvSlope "Slopes"
  member Positive 1
  member Negative 0
interface IKvTop "the top"
  get Trigger "trigger"
    param - out,retval PTR(IKvTrigger)
  get Channels
    param - out,retval PTR(IKvChannels)
  get Main
    param - out,retval PTR(IKvChannel)
  variable Slope KvSlope "slope"
  method Hidden "" hidden
  method Fetch "Fetches"
    param N in I4
    param Data in,out PTR(SAFEARRAY(R8))
    param Count out,retval PTR(I4)
interface IKvTrigger
  get Source
    param - out,retval PTR(IKvSource)
  get Back
    param - out,retval PTR(IKvTop)
interface IKvSource "source"
  get Level
    param - out,retval PTR(R8)
  get Trigger
    param - out,retval PTR(IKvTrigger)
interface IKvChannels
  get Count
    param - out,retval PTR(I4)
  method Item
    param Index in I4
    param Item out,retval PTR(IKvChannel)
interface IKvChannel "a channel"
  get Probe
    param - out,retval PTR(IKvProbe)
  get Owner
    param - out,retval PTR(IKvTop)
  variable Offset R8 "" hidden
interface IKvProbe
  get Source
    param - out,retval PTR(IKvSource)
  method Calibrate
)"));
    // Starting at different places in the same library moves the points where cycles are cut: from
    // IKvTop the way back to it through IKvTrigger ends, while from IKvTrigger the way through
    // IKvSource does.
    for (const char* name : {"IKvTop", "IKvChannels", "IKvTrigger", "IKvProbe"}) {
        auto top = makeInterface(typeNamed(lib.get(), name).get());
        ASSERT_TRUE(top) << name;
        // The description is built after flatten(), and the counted size is compared with that
        // very result, so the two may not follow different rules about what is left out.
        top->flatten();
        ArrayOwner d{top->describe()};
        DescriptionSize actual = measured(d.a);
        // measured() leaves this field alone, so it is filled in before the comparison.
        actual.interfaces = interfacesIn(d.a);
        EXPECT_EQ(top->countedSize().interfaces, actual.interfaces) << name;
        EXPECT_EQ(top->countedSize().cells, actual.cells) << name;
        EXPECT_EQ(top->countedSize().textBytes, actual.textBytes) << name;
    }
}

TEST(IviInterfaceWalk, InheritanceCyclesPutsAndIndexedGets) {
    ComRef<ITypeLib> lib(parseTypeModel(R"(
library {11111111-2222-3333-4444-555555555555} KvWalk
interface IKvRoot
  method Reset
interface IKvLeft
  inherits IKvRoot
  method Left
interface IKvRight
  inherits IKvRoot
  method Right
interface IKvA "A"
  inherits IKvLeft
  inherits IKvRight
  get B
    param - out,retval PTR(IKvB)
  get Lost
    param - out,retval PTR(IKvLostInterface)
  variable Range R8 "" readonly
  get Range
    param - out,retval PTR(R8)
  put Range
    param - in R8
  get Indexed
    param Index in I4
    param Value out,retval PTR(R8)
  get Optional
    param Value opt,out,retval PTR(R8)
interface IKvB "B leads back to A"
  get A
    param - out,retval PTR(IKvA)
  get Same
    param - out,retval PTR(IKvB)
interface IKvLostInterface undocumented
)"));
    auto a = makeInterface(typeNamed(lib.get(), "IKvA").get());
    ASSERT_TRUE(a);
    // The walk ends: B's way back to A and to itself is cut; an interface
    // whose name cannot be read is left out.
    ASSERT_EQ(a->children().size(), 1u);
    EXPECT_EQ(a->children()[0]->typeName(), "IKvB");
    EXPECT_TRUE(a->children()[0]->children().empty());

    ArrayOwner d{a->describe()};
    // The root's members come once, before each branch's own.
    const krArray* methods = krGetCell_730(d.a, 7);
    std::vector<std::string> signatures;
    for (std::size_t i = 0; i < krGetNumberOfElements(methods); ++i)
        signatures.push_back(textOf(krGetCell_730(krGetCell_730(methods, i), 2)));
    // IKvLeft and IKvRight both inherit IKvRoot, yet Reset appears once. A property get whose
    // parameter list is more than a plain return value is offered as a method: Indexed has an
    // index, and the sole parameter of Optional is marked optional.
    EXPECT_EQ(signatures, (std::vector<std::string>{"function Reset(obj)", "function Left(obj)",
                                                    "function Right(obj)",
                                                    "function [Value] = Indexed(obj, Index, varargin)",
                                                    "function [Value] = Optional(obj, varargin)"}));
    // The index is converted like an ordinary input, and the marker for further arguments follows
    // because the member is a property get.
    EXPECT_EQ(textOf(krGetCell_730(krGetCell_730(methods, 3), 4)), "int32(Index), _varargin_");
    // Only the later Range, the one the name map holds, becomes writable.
    EXPECT_EQ(propertyNames(d.a), (std::vector<std::string>{"Range", "Range"}));
    const krArray* props = krGetCell_730(d.a, 6);
    // The first entry is the readonly variable; the second comes from the get and is made writable
    // by the put that follows it.
    EXPECT_TRUE(krIsLogicalScalarTrue(krGetCell_730(krGetCell_730(props, 0), 3)));
    EXPECT_FALSE(krIsLogicalScalarTrue(krGetCell_730(krGetCell_730(props, 1), 3)));
}

// Type information of no model: interfaces I0 ... I<count-1>, each
// inheriting the next, far deeper than a model may declare, each with a
// method Level<k> when asked. They live as long as the chain; references
// are not counted, but the bases handed out are.
class InheritanceChain {
public:
    // The full capacity is reserved first because top() and GetRefTypeInfo hand out addresses of
    // elements, which would become invalid if the vector grew and moved them. The elements also
    // keep a pointer to this chain, so the chain has to stay where it was built.
    InheritanceChain(unsigned count, bool withMethods) {
        types_.reserve(count);
        for (unsigned k = 0; k < count; ++k) types_.emplace_back(this, k, withMethods);
    }
    ITypeInfo* top() { return &types_[0]; }
    std::size_t basesLookedUp() const { return basesLookedUp_; }

private:
    class Type final : public ITypeInfo {
    public:
        Type(InheritanceChain* chain, unsigned index, bool withMethod)
            : chain_(chain), index_(index), withMethod_(withMethod) {}
        // The vector owns the objects, so the counts are constant. A non-zero answer tells a
        // holder that the object is still there, and extra releases do no harm.
        std::uint32_t AddRef() override { return 1; }
        std::uint32_t Release() override { return 1; }
        // The size of the chain is looked up at the time of the call, when it is complete. With
        // three interfaces I0 and I1 report one base and I2 none, which is where the walk ends.
        HRESULT GetTypeAttr(TYPEATTR** attr) override {
            *attr = new TYPEATTR;
            (*attr)->cFuncs = withMethod_ ? 1 : 0;
            (*attr)->cImplTypes = index_ + 1 < chain_->types_.size() ? 1 : 0;
            return S_OK;
        }
        void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
        // Hands out a new descriptor each time, to be returned through ReleaseFuncDesc. Index 0 is
        // valid only when the chain was made with methods.
        HRESULT GetFuncDesc(unsigned index, FUNCDESC** desc) override {
            if (!withMethod_ || index > 0) return TYPE_E_ELEMENTNOTFOUND;
            *desc = new FUNCDESC;
            (*desc)->memid = kMethod;
            return S_OK;
        }
        void ReleaseFuncDesc(FUNCDESC* desc) override { delete desc; }
        HRESULT GetVarDesc(unsigned, VARDESC**) override { return TYPE_E_ELEMENTNOTFOUND; }
        void ReleaseVarDesc(VARDESC* desc) override { delete desc; }
        // MEMBERID_NIL asks about the interface itself: for index 5 that gives I5, while the
        // method's number gives Level5. The strings are newly allocated and, as usual in COM,
        // belong to the caller.
        HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, std::uint32_t*, BSTR*) override {
            if (memid != MEMBERID_NIL && memid != kMethod) return TYPE_E_ELEMENTNOTFOUND;
            if (name) *name = SysAllocString(wideOf((memid == kMethod ? "Level" : "I") + std::to_string(index_)));
            if (doc) *doc = nullptr;
            return S_OK;
        }
        // The count is cleared before the first return, so a caller sees zero names after a
        // failure too. Only the method's own name is given, since it has no parameters.
        HRESULT GetNames(MEMBERID memid, BSTR* names, unsigned maxNames, unsigned* count) override {
            *count = 0;
            if (memid != kMethod) return TYPE_E_ELEMENTNOTFOUND;
            if (maxNames > 0) names[(*count)++] = SysAllocString(wideOf("Level" + std::to_string(index_)));
            return S_OK;
        }
        // The reference handle is simply the position of the base in the vector, so I4 answers 5.
        // The last interface has no successor and refuses.
        HRESULT GetRefTypeOfImplType(unsigned index, HREFTYPE* href) override {
            if (index > 0 || index_ + 1 >= chain_->types_.size()) return TYPE_E_ELEMENTNOTFOUND;
            *href = index_ + 1;
            return S_OK;
        }
        HRESULT GetImplTypeFlags(unsigned, std::int32_t* flags) override {
            *flags = 0;
            return S_OK;
        }
        // Handles are resolved by using them as an index, and every successful lookup is counted
        // here; the test on the cost of the walk rests on this number.
        HRESULT GetRefTypeInfo(HREFTYPE href, ITypeInfo** info) override {
            if (href >= chain_->types_.size()) return TYPE_E_ELEMENTNOTFOUND;
            *info = &chain_->types_[href];
            ++chain_->basesLookedUp_;
            return S_OK;
        }
        // There is no library behind these types, so nothing can be found by name through them and
        // the walk has to manage without one.
        HRESULT GetContainingTypeLib(ITypeLib**, unsigned*) override { return E_FAIL; }

    private:
        // All interfaces can share one member number because it is looked up within a single type.
        static constexpr MEMBERID kMethod = 0x60000000;
        InheritanceChain* chain_;
        unsigned index_;
        bool withMethod_;
    };
    std::vector<Type> types_;
    std::size_t basesLookedUp_ = 0;
};

// The walk along the base interfaces keeps its own stack and looks each
// base up once: a chain 100000 deep is read on a 1 MiB stack, in a child
// with a time limit, and 30000 bases with a method each give those methods,
// the deepest base's first; no base is looked up more than twice (a walk
// that climbed the chain again from each base would look them up some
// 15000 times each).
TEST(IviInterfaceWalk, InheritanceAsDeepAsTheTypeInformationGoes) {
    struct Case {
        unsigned levels;
        bool withMethods;
        const char* methods;  // how many, the first and the last
    };
    // The deeper chain has no methods, which keeps it a test of depth alone. In the other one the
    // first method printed belongs to the last interface, Level29999, and the last one to the top,
    // Level0.
    const Case cases[] = {{100000, false, "0"}, {30000, true, "30000 Level29999 Level0"}};
    for (const Case& c : cases) {
        const test::ProcessResult r = test::runInChild([&] {
            // The stack is one mebibyte, so a walk or a description that used a call frame per
            // level would risk running out of it at these depths.
            return test::onStack(std::size_t{1} << 20, [&] {
                // Declared first and so destroyed last: the interface and its description are gone
                // before the type information they were made from.
                InheritanceChain chain(c.levels, c.withMethods);
                auto top = makeInterface(chain.top());
                if (!top) return 1;
                ArrayOwner d{top->describe()};
                const krArray* methods = krGetCell_730(d.a, 7);
                const std::size_t n = krGetNumberOfElements(methods);
                std::printf("%zu", n);
                if (n > 0)
                    std::printf(" %s %s", textOf(krGetCell_730(krGetCell_730(methods, 0), 0)).c_str(),
                                textOf(krGetCell_730(krGetCell_730(methods, n - 1), 0)).c_str());
                // The count goes to standard error, apart from the output that is compared, and is
                // shown with a failure.
                std::fprintf(stderr, "%zu bases looked up", chain.basesLookedUp());
                // The exit code tells the failures apart: 1 for no interface and 2 for too many
                // lookups. With 30000 levels there are 29999 bases, and up to 60000 lookups are
                // accepted.
                return chain.basesLookedUp() <= 2 * std::size_t{c.levels} ? 0 : 2;
            });
        });
        EXPECT_EQ(r.exitCode, 0) << c.levels << ": " << r.err;
        EXPECT_EQ(r.out, c.methods) << c.levels;
    }
}

}  // namespace
}  // namespace korvel::ivi
