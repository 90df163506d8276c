// ivibind.dll through the host, on a model type library of a scope driver
// registered in a registry file of the test's own, with typevault found on
// PATH: the class structure, the default interface's cells (members,
// inherited ones first, sub-interfaces flattened, a collection's item, a
// cycle cut), the refusals, and malformed models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"
#include "typemodel.h"

namespace korvel::test {
namespace {

using korvel::host::Array;
using korvel::host::CallResult;
using korvel::host::Module;

const char* const kModel = R"(# a scope driver
library {11111111-2222-3333-4444-555555555555} KvScopeLib
coclass KvScope {AAAAAAAA-0000-0000-0000-000000000001} "Scope driver"
  implements IKvDriver
  implements IKvScope default
interface IKvDriver "Driver basics"
  inherits IDispatch
  get Identity "Identity text"
    param - out,retval PTR(BSTR)
  method Reset "Resets the instrument"
interface IKvScope dispatch "The scope"
  inherits IKvDriver
  get Trigger "Trigger settings"
    param - out,retval PTR(IKvScopeTrigger)
  get Channels "The channels"
    param - out,retval PTR(IKvScopeChannels)
  get Self "Itself"
    param - out,retval PTR(IKvScope)
  get Range "Vertical range"
    param - out,retval PTR(R8)
  put Range
    param - in R8
  get Slope "Trigger slope"
    param - out,retval PTR(KvSlope)
  method Configure "Configures"
    param Range in R8
    param Resolution in R8
  method Fetch "Fetches"
    param N in I4
    param Data in,out PTR(SAFEARRAY(R8))
    param Count out,retval PTR(I4)
  method Secret "" hidden
interface IKvScopeTrigger "Trigger"
  get Source "Trigger source"
    param - out,retval PTR(IKvScopeTriggerSource)
  get Level
    param - out,retval PTR(R8)
interface IKvScopeTriggerSource "Source"
  get Name
    param - out,retval PTR(BSTR)
interface IKvScopeChannels "Collection"
  get Count
    param - out,retval PTR(I4)
  get Item "An item"
    param Name in BSTR
    param Item out,retval PTR(IKvScopeChannel)
interface IKvScopeChannel "One channel"
  get Offset
    param - out,retval PTR(R8)
enum KvSlope "Slopes"
  member Positive 1 "Rising"
  member Negative 0 ""
)";

std::string textOf(const krArray* a) {
    if (!a) return "";
    char* s = krArrayToString(a);
    std::string out = s ? s : "";
    krFree(s);
    return out;
}

const krArray* cell(const krArray* c, std::size_t i) { return krGetCell_730(c, i); }

class Ivibind : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir_ / "scope.model", kModel);
        writeFile(dir_ / "broken.model", "library {11111111-2222-3333-4444-555555555556} Broken\nparam x in I4\n");
        writeFile(dir_ / "registry.reg",
                  "[HKEY_CLASSES_ROOT\\Kv.Scope\\CLSID]\n@=\"{AAAAAAAA-0000-0000-0000-000000000001}\"\n"
                  "[HKEY_CLASSES_ROOT\\CLSID\\{AAAAAAAA-0000-0000-0000-000000000001}\\TypeLib]\n"
                  "@=\"{11111111-2222-3333-4444-555555555555}\"\n"
                  "[HKEY_CLASSES_ROOT\\TypeLib\\{11111111-2222-3333-4444-555555555555}\\Model]\n@=\"" +
                      (dir_ / "scope.model").string() +
                      "\"\n"
                      "[HKEY_CLASSES_ROOT\\Kv.NoLib\\CLSID]\n@=\"{AAAAAAAA-0000-0000-0000-000000000002}\"\n"
                      "[HKEY_CLASSES_ROOT\\Kv.Broken\\CLSID]\n@=\"{AAAAAAAA-0000-0000-0000-000000000003}\"\n"
                      "[HKEY_CLASSES_ROOT\\CLSID\\{AAAAAAAA-0000-0000-0000-000000000003}\\TypeLib]\n"
                      "@=\"{11111111-2222-3333-4444-555555555556}\"\n"
                      "[HKEY_CLASSES_ROOT\\TypeLib\\{11111111-2222-3333-4444-555555555556}\\Model]\n@=\"" +
                      (dir_ / "broken.model").string() + "\"\n");
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        setenv("KORVEL_REGISTRY_FILE", (dir_ / "registry.reg").c_str(), 1);
        setenv("PATH", stageBin().c_str(), 1);
        module_ = Module::load(stageBin() / "ivibind.dll");
    }
    void TearDown() override {
        module_.reset();
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("KORVEL_REGISTRY_FILE");
    }
    CallResult call(std::vector<std::string> args) {
        std::vector<Array> owned;
        std::vector<const krArray*> raw;
        for (const auto& a : args) {
            owned.emplace_back(krCreateString(a.c_str()));
            raw.push_back(owned.back().get());
        }
        return module_->call(1, raw);
    }
    static bool isZero(const CallResult& r) {
        return r.ok() && krIsDouble(r.output(0)) && krGetNumberOfElements(r.output(0)) == 1 &&
               krGetScalar(r.output(0)) == 0;
    }

    TempDir dir_;
    std::string savedPath_;
    std::unique_ptr<Module> module_;
};

TEST_F(Ivibind, DescribesTheDefaultInterface) {
    const CallResult r = call({"Kv.Scope"});
    ASSERT_TRUE(r.ok()) << r.error->message;
    const krArray* s = r.output(0);
    ASSERT_TRUE(krIsStruct(s));
    EXPECT_EQ(textOf(krGetField_730(s, 0, "Name")), "KvScope");
    EXPECT_EQ(textOf(krGetField_730(s, 0, "Help")), "Scope driver");
    EXPECT_EQ(textOf(krGetField_730(s, 0, "DefaultInterfaceName")), "IKvScope");
    const krArray* d = krGetField_730(s, 0, "DefaultInterface");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(krGetNumberOfElements(d), 8u);
    EXPECT_EQ(textOf(cell(d, 0)), "IKvScope");
    EXPECT_EQ(textOf(cell(d, 1)), "The scope");
    EXPECT_EQ(cell(d, 4), nullptr);

    // Sub-interfaces: Trigger and Channels, then Source moved up from Trigger;
    // Self, which leads back to IKvScope, is cut.
    const krArray* children = cell(d, 5);
    ASSERT_EQ(krGetNumberOfElements(children), 3u);
    EXPECT_EQ(textOf(cell(cell(children, 0), 2)), "Trigger");
    EXPECT_EQ(textOf(cell(cell(children, 1), 2)), "Channels");
    const krArray* source = cell(children, 2);
    EXPECT_EQ(textOf(cell(source, 0)), "IKvScopeTriggerSource");
    EXPECT_EQ(textOf(cell(source, 2)), "TriggerSource");
    ASSERT_EQ(krGetNumberOfElements(cell(source, 4)), 2u);
    EXPECT_EQ(textOf(cell(cell(source, 4), 0)), "Trigger");
    EXPECT_EQ(textOf(cell(cell(source, 4), 1)), "Source");
    // The collection's item interface.
    const krArray* item = cell(cell(children, 1), 3);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(textOf(cell(item, 0)), "IKvScopeChannel");

    // Properties, inherited first: Identity (read-only), Range (a put makes
    // it writable), Slope (an enumeration).
    const krArray* props = cell(d, 6);
    ASSERT_EQ(krGetNumberOfElements(props), 3u);
    EXPECT_EQ(textOf(cell(cell(props, 0), 0)), "Identity");
    EXPECT_EQ(textOf(cell(cell(props, 0), 2)), "string");
    EXPECT_TRUE(krIsLogicalScalarTrue(cell(cell(props, 0), 3)));
    EXPECT_EQ(textOf(cell(cell(props, 1), 0)), "Range");
    EXPECT_FALSE(krIsLogicalScalarTrue(cell(cell(props, 1), 3)));
    EXPECT_EQ(textOf(cell(cell(props, 2), 2)), "enum");
    const krArray* members = cell(cell(props, 2), 4);
    ASSERT_EQ(krGetNumberOfElements(members), 2u);
    EXPECT_EQ(textOf(cell(members, 0)), "Positive");

    // Methods, inherited first; the hidden one keeps an empty place.
    const krArray* methods = cell(d, 7);
    ASSERT_EQ(krGetNumberOfElements(methods), 4u);
    EXPECT_EQ(textOf(cell(cell(methods, 0), 2)), "function Reset(obj)");
    EXPECT_EQ(textOf(cell(cell(methods, 1), 4)), "double(Range), double(Resolution)");
    const krArray* fetch = cell(methods, 2);
    EXPECT_EQ(textOf(cell(fetch, 2)), "function [Data, Count] = Fetch(obj, N, varargin)");
    EXPECT_EQ(textOf(cell(fetch, 4)), "int32(N), [0;0]");
    EXPECT_EQ(textOf(cell(fetch, 6)), "N,int32,dummy,SafeArray(double),");
    EXPECT_EQ(cell(methods, 3), nullptr);
    // The collection's Item is a property get with an index: a method.
    const krArray* itemMethod = cell(cell(cell(children, 1), 7), 0);
    EXPECT_EQ(textOf(cell(itemMethod, 2)), "function [Item] = Item(obj, Name, varargin)");
    EXPECT_EQ(textOf(cell(itemMethod, 4)), "Name, _varargin_");
}

TEST_F(Ivibind, NamedInterfaceAndRefusals) {
    const CallResult named = call({"Kv.Scope", "IKvScope"});
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(textOf(krGetField_730(named.output(0), 0, "DefaultInterfaceName")), "IKvScope");
    const CallResult other = call({"Kv.Scope", "IKvDriver"});
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(textOf(krGetField_730(other.output(0), 0, "DefaultInterfaceName")), "IKvDriver");
    const CallResult empty = call({"Kv.Scope", ""});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(textOf(krGetField_730(empty.output(0), 0, "DefaultInterfaceName")), "IKvScope");

    const CallResult wrongCase = call({"Kv.Scope", "ikvscope"});
    ASSERT_FALSE(wrongCase.ok());
    EXPECT_EQ(wrongCase.error->identifier, "instrument:ivibind:InterfaceNotFound");
    EXPECT_EQ(wrongCase.error->message, "Interface not found.");

    EXPECT_TRUE(isZero(call({"Kv.Unknown"})));
    EXPECT_TRUE(isZero(call({"Kv.NoLib"})));
    EXPECT_TRUE(isZero(call({"Kv.Broken"})));
    setenv("PATH", "", 1);
    EXPECT_TRUE(isZero(call({"Kv.Scope"})));

    Array number(krCreateDoubleScalar(1));
    const CallResult bad = module_->call(1, {number.get()});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error->identifier, "instrument:ivibind:InvalidArgument");
    EXPECT_FALSE(module_->call(1, {}).ok());
}

TEST(TypeModel, MalformedModelsAreRefusedWithTheLine) {
    const char* const models[] = {
        "interface IA\n  param x in I4\n",
        "interface IA\n  method M\n    param x in,sideways I4\n",
        "interface IA\n  method M\n    param x in NoSuchType\n",
        "interface IA\n  method M\n    param x in PTR(I4\n",
        "coclass C {not-a-guid}\n",
        "enum E\n  member A one\n",
        "interface IA \"unterminated\n",
        "frobnicate\n",
        "interface IA\ninterface IA\n",
        "coclass C {AAAAAAAA-0000-0000-0000-000000000001}\n  implements IMissing\n",
    };
    for (const char* m : models) {
        try {
            korvel::ole::ITypeLib* lib = korvel::ole::parseTypeModel(m);
            lib->Release();
            ADD_FAILURE() << "accepted: " << m;
        } catch (const korvel::ole::ModelError& e) {
            EXPECT_NE(std::string(e.what()).find("line"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(korvel::ole::loadTypeModel("/nonexistent/model"), korvel::ole::ModelError);
}

}  // namespace
}  // namespace korvel::test
