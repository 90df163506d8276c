// ivibind.dll through the host, on a model type library of a scope driver
// registered in a registry file of the test's own, with typevault found on
// PATH: the class structure, the default interface's cells (members,
// inherited ones first, sub-interfaces flattened, a collection's item,
// cycles cut on the way that closes them, interfaces reached by several ways
// read once and listed at each), the refusals, descriptions past their
// bounds, models within them that are large or deep in every other way
// (described in time that grows with them, on a small stack), model files
// that cannot be read, running out of memory, and malformed models.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"
#include "platform/library.h"
#include "small_stack.h"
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
coclass KvHidden {AAAAAAAA-0000-0000-0000-000000000002} "Registered without its TypeLib key"
  implements IKvScope default
coclass KvPlain {AAAAAAAA-0000-0000-0000-000000000004} "No default interface"
  implements IKvDriver
coclass KvBare {AAAAAAAA-0000-0000-0000-000000000005} "No interface at all"
coclass KvNameless {AAAAAAAA-0000-0000-0000-000000000006} undocumented
  implements IKvScope default
)";

const char* const kLibId = "{11111111-2222-3333-4444-555555555555}";

// The class of the models a test writes to generated.model.
const char* const kGeneratedClsid = "{AAAAAAAA-0000-0000-0000-000000000009}";

// A model whose class has IKvLevel1 as its default interface.
std::string generatedModel(const std::string& types) {
    return std::string("library ") + kLibId + " KvGenerated\ncoclass KvGenerated " + kGeneratedClsid +
           "\n  implements IKvLevel1 default\n" + types;
}

// A property get Name of an interface leading to the interface To.
std::string way(const std::string& name, const std::string& to) {
    return "  get " + name + "\n    param - out,retval PTR(" + to + ")\n";
}

// Interfaces IKvLevel1 ... IKvLevel<levels>, each leading to the next by two
// property gets, First and Second: one interface is reached by 2^(k-1) ways.
// With members, each has a variable and a method of its own.
std::string fanOutModel(int levels, bool withMembers = true) {
    std::string types;
    for (int k = 1; k <= levels; ++k) {
        const std::string level = std::to_string(k);
        types += "interface IKvLevel" + level + " \"level " + level + "\"\n";
        if (withMembers) {
            types += "  variable Depth I4 \"\" readonly\n";
            types += "  method Reset" + level + "\n    param Hard in BOOL\n";
        }
        if (k < levels) {
            for (const char* name : {"First", "Second"}) types += way(name, "IKvLevel" + std::to_string(k + 1));
        }
    }
    return generatedModel(types);
}

// The registry keys of a driver class: its ProgID, its type library's id
// (when given) and the server file holding that type library.
std::string classKeys(const std::string& progId, const std::string& clsid, const char* libId,
                      const std::filesystem::path& server) {
    std::string keys = "[HKEY_CLASSES_ROOT\\" + progId + "\\CLSID]\n@=\"" + clsid + "\"\n";
    keys += "[HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InprocServer32]\n@=\"" + server.string() + "\"\n";
    if (libId) keys += "[HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\TypeLib]\n@=\"" + libId + "\"\n";
    return keys;
}

std::string textOf(const krArray* a) {
    if (!a) return "";
    char* s = krArrayToString(a);
    std::string out = s ? s : "";
    krFree(s);
    return out;
}

const krArray* cell(const krArray* c, std::size_t i) { return krGetCell_730(c, i); }

// Same class, shape and contents, cells compared element by element.
bool sameArray(const krArray* a, const krArray* b) {
    if (!a || !b) return a == b;
    if (krGetClassID(a) != krGetClassID(b) || krGetM(a) != krGetM(b) || krGetN(a) != krGetN(b)) return false;
    const std::size_t n = krGetNumberOfElements(a);
    if (krIsCell(a)) {
        for (std::size_t i = 0; i < n; ++i)
            if (!sameArray(cell(a, i), cell(b, i))) return false;
        return true;
    }
    return n == 0 || std::memcmp(krGetData(a), krGetData(b), n * krGetElementSize(a)) == 0;
}

// The sub-interfaces of an interface description, each as "qualified name:
// type name via path".
std::vector<std::string> subInterfaces(const krArray* description) {
    std::vector<std::string> entries;
    const krArray* children = cell(description, 5);
    for (std::size_t i = 0; i < krGetNumberOfElements(children); ++i) {
        const krArray* c = cell(children, i);
        std::string entry = textOf(cell(c, 2)) + ": " + textOf(cell(c, 0)) + " via";
        for (std::size_t j = 0; j < krGetNumberOfElements(cell(c, 4)); ++j) entry += " " + textOf(cell(cell(c, 4), j));
        entries.push_back(entry);
    }
    return entries;
}

// Whether every sub-interface shows what its type holds (type name, help,
// item, properties, methods) as the first one of its type does.
bool sameContentPerType(const krArray* description) {
    std::map<std::string, const krArray*> first;
    const krArray* children = cell(description, 5);
    for (std::size_t i = 0; i < krGetNumberOfElements(children); ++i) {
        const krArray* c = cell(children, i);
        const auto [seen, isFirst] = first.emplace(textOf(cell(c, 0)), c);
        for (std::size_t k : {0, 1, 3, 6, 7})
            if (!isFirst && !sameArray(cell(c, k), cell(seen->second, k))) return false;
    }
    return true;
}

class Ivibind : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir_ / "scope.model", kModel);
        writeFile(dir_ / "broken.model", "library {11111111-2222-3333-4444-555555555556} Broken\nparam x in I4\n");
        const auto scope = dir_ / "scope.model";
        writeFile(dir_ / "registry.reg",
                  classKeys("Kv.Scope", "{AAAAAAAA-0000-0000-0000-000000000001}", kLibId, scope) +
                      classKeys("Kv.NoLib", "{AAAAAAAA-0000-0000-0000-000000000002}", nullptr, scope) +
                      classKeys("Kv.Broken", "{AAAAAAAA-0000-0000-0000-000000000003}", kLibId,
                                dir_ / "broken.model") +
                      classKeys("Kv.Plain", "{AAAAAAAA-0000-0000-0000-000000000004}", kLibId, scope) +
                      classKeys("Kv.Bare", "{AAAAAAAA-0000-0000-0000-000000000005}", kLibId, scope) +
                      classKeys("Kv.Nameless", "{AAAAAAAA-0000-0000-0000-000000000006}", kLibId, scope) +
                      classKeys("Kv.BadLibId", "{AAAAAAAA-0000-0000-0000-000000000008}", "not-a-guid", scope) +
                      classKeys("Kv.Missing", "{AAAAAAAA-0000-0000-0000-000000000007}", kLibId, scope) +
                      classKeys("Kv.Generated", kGeneratedClsid, kLibId, dir_ / "generated.model"));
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
    const char* const fields[] = {"Name", "Help", "DefaultInterfaceName", "DefaultInterface"};
    ASSERT_EQ(krGetNumberOfFields(s), 4);
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(krGetFieldNameByNumber(s, i), fields[i]);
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

// Every way through the fan-out model to its interfaces of levels 2 to
// `levels`, as subInterfaces lists them, sorted.
std::vector<std::string> everyWay(int levels) {
    std::vector<std::string> ways;
    std::vector<std::vector<std::string>> paths{{}};
    for (int k = 2; k <= levels; ++k) {
        std::vector<std::vector<std::string>> longer;
        for (const auto& path : paths) {
            for (const char* way : {"First", "Second"}) {
                auto p = path;
                p.push_back(way);
                std::string qualified, via;
                for (const auto& name : p) qualified += name, via += " " + name;
                ways.push_back(qualified + ": IKvLevel" + std::to_string(k) + " via" + via);
                longer.push_back(std::move(p));
            }
        }
        paths = std::move(longer);
    }
    std::sort(ways.begin(), ways.end());
    return ways;
}

TEST_F(Ivibind, InterfacesReachedBySeveralWaysAreReadOnceAndListedAtEachWay) {
    // IKvLevel2 is reached by First and by Second; both show its members,
    // and where it leads is listed under each.
    writeFile(dir_ / "generated.model", fanOutModel(3));
    const CallResult r = call({"Kv.Generated"});
    ASSERT_TRUE(r.ok()) << r.error->message;
    const krArray* d = krGetField_730(r.output(0), 0, "DefaultInterface");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(subInterfaces(d), (std::vector<std::string>{"First: IKvLevel2 via First", "Second: IKvLevel2 via Second",
                                                          "FirstFirst: IKvLevel3 via First First",
                                                          "FirstSecond: IKvLevel3 via First Second",
                                                          "SecondFirst: IKvLevel3 via Second First",
                                                          "SecondSecond: IKvLevel3 via Second Second"}));
    EXPECT_TRUE(sameContentPerType(d));
    const krArray* second = cell(cell(d, 5), 1);
    EXPECT_EQ(textOf(cell(second, 1)), "level 2");
    EXPECT_EQ(textOf(cell(cell(cell(second, 7), 0), 2)), "function Reset2(obj, Hard)");
    EXPECT_EQ(textOf(cell(cell(cell(second, 6), 0), 0)), "Depth");

    // 13 levels: 8190 ways, within the bounds, each listed. 22 levels of
    // interfaces without members: 2^22 - 2 ways, past the interface bound,
    // refused with the module's error. Each call runs apart, with a time
    // limit and, where it can be had, a bounded address space, since a walk
    // along every way that read each interface again would not end.
    for (const int levels : {13, 22}) {
        writeFile(dir_ / "generated.model", fanOutModel(levels, levels == 13));
        const ProcessResult deep = runInChild([&] {
            limitAddressSpace(std::size_t{1} << 30);
            const CallResult r = call({"Kv.Generated"});
            if (!r.ok()) return std::printf("%s: %s\n", r.error->identifier.c_str(), r.error->message.c_str()), 2;
            const krArray* d = krGetField_730(r.output(0), 0, "DefaultInterface");
            auto entries = subInterfaces(d);
            std::sort(entries.begin(), entries.end());
            return entries == everyWay(levels) && sameContentPerType(d) ? 0 : 1;
        });
        if (levels == 13) {
            EXPECT_EQ(deep.exitCode, 0) << deep.out << deep.err;
        } else {
            EXPECT_EQ(deep.exitCode, 2) << deep.err;
            EXPECT_EQ(deep.out, "instrument:ivibind:TooManyInterfaces: The driver's interfaces lead to more than 10000 "
                                "interfaces by all their ways.\n");
        }
    }
}

// The sub-interfaces of a description, sorted.
std::vector<std::string> sortedSubInterfaces(const krArray* description) {
    auto entries = subInterfaces(description);
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST_F(Ivibind, WaysAreCutOnlyWhereTheyReachATypeAlreadyOnThem) {
    struct Case {
        const char* what;
        std::string types;
        std::vector<std::string> ways;  // sorted
    };
    const std::vector<std::string> cycle{"A: IKvA via A", "AToB: IKvB via A ToB", "B: IKvB via B",
                                         "BToA: IKvA via B ToA"};
    const std::string a = "interface IKvA \"a\"\n" + way("ToB", "IKvB") + way("Self", "IKvA");
    const std::string b = "interface IKvB \"b\"\n" + way("Top", "IKvLevel1") + way("ToA", "IKvA");
    const std::string diamond = "interface IKvLevel1\n" + way("L", "IKvL") + way("R", "IKvR") +
                                "interface IKvL\n" + way("Shared", "IKvD") + "interface IKvR\n" +
                                way("Shared", "IKvD") + "interface IKvD \"shared\"\n" + way("Leaf", "IKvE");
    const std::vector<std::string> diamondWays{"L: IKvL via L",
                                               "LShared: IKvD via L Shared",
                                               "LSharedLeaf: IKvE via L Shared Leaf",
                                               "R: IKvR via R",
                                               "RShared: IKvD via R Shared",
                                               "RSharedLeaf: IKvE via R Shared Leaf"};
    auto plus = [](std::vector<std::string> ways, const char* more) {
        ways.push_back(more);
        std::sort(ways.begin(), ways.end());
        return ways;
    };
    const Case cases[] = {
        // Each way of a cycle goes round once, whichever is declared first.
        {"cycle, A first", "interface IKvLevel1\n" + way("A", "IKvA") + way("B", "IKvB") + a + b, cycle},
        {"cycle, B first", "interface IKvLevel1\n" + way("B", "IKvB") + way("A", "IKvA") + b + a, cycle},
        {"diamond", diamond + "interface IKvE \"leaf\"\n  method Measure\n", diamondWays},
        // The leaf leads back to L: cut below L, followed below R.
        {"diamond leading back to one side", diamond + "interface IKvE \"leaf\"\n" + way("Up", "IKvL"),
         plus(diamondWays, "RSharedLeafUp: IKvL via R Shared Leaf Up")},
    };
    for (const Case& c : cases) {
        writeFile(dir_ / "generated.model", generatedModel(c.types));
        const CallResult r = call({"Kv.Generated"});
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error->message;
        const krArray* d = krGetField_730(r.output(0), 0, "DefaultInterface");
        ASSERT_NE(d, nullptr) << c.what;
        EXPECT_EQ(sortedSubInterfaces(d), c.ways) << c.what;
        EXPECT_TRUE(sameContentPerType(d)) << c.what;
    }
}

TEST_F(Ivibind, AnItemInterfaceReachedAgainKeepsWhatLiesBelowIt) {
    // The collection's item type is also reached by the property get Main,
    // before or after the collection, and found through Item2 or Item.
    for (const bool item2 : {true, false}) {
        for (const bool channelsFirst : {true, false}) {
            const std::string what = std::string(item2 ? "Item2" : "Item") + (channelsFirst ? ", Channels first" : ", Main first");
            const std::string channels = way("Channels", "IKvScopeChannels"), main = way("Main", "IKvScopeChannel");
            std::string types = "interface IKvLevel1 \"the scope\"\n" + (channelsFirst ? channels + main : main + channels);
            types += "interface IKvScopeChannels \"the channels\"\n" + way("Count", "I4") +
                     "  get Item\n    param Name in BSTR\n    param Item out,retval PTR(IKvScopeChannel)\n";
            if (item2) types += "  get Item2\n    param Index in I4\n    param Item out,retval PTR(IKvScopeChannel)\n";
            types += "interface IKvScopeChannel \"one channel\"\n" + way("Probe", "IKvProbe") + way("Scope", "IKvLevel1");
            types += "interface IKvProbe \"its probe\"\n  method Calibrate\n";
            writeFile(dir_ / "generated.model", generatedModel(types));
            const CallResult r = call({"Kv.Generated"});
            ASSERT_TRUE(r.ok()) << what << ": " << r.error->message;
            const krArray* d = krGetField_730(r.output(0), 0, "DefaultInterface");
            ASSERT_NE(d, nullptr) << what;
            EXPECT_EQ(sortedSubInterfaces(d),
                      (std::vector<std::string>{"Channels: IKvScopeChannels via Channels",
                                                "Main: IKvScopeChannel via Main", "MainProbe: IKvProbe via Main Probe"}))
                << what;
            // The item keeps its own sub-interface, nested below it.
            const krArray* children = cell(d, 5);
            const krArray* collection = cell(children, channelsFirst ? 0 : 1);
            ASSERT_EQ(textOf(cell(collection, 0)), "IKvScopeChannels") << what;
            const krArray* item = cell(collection, 3);
            ASSERT_NE(item, nullptr) << what;
            EXPECT_EQ(textOf(cell(item, 0)), "IKvScopeChannel") << what;
            EXPECT_EQ(subInterfaces(item), (std::vector<std::string>{"Probe: IKvProbe via Probe"})) << what;
            EXPECT_EQ(textOf(cell(cell(cell(item, 5), 0), 1)), "its probe") << what;
        }
    }
}

// Collections whose items lead to the next collection: 2 * levels
// interfaces below the top, each nested in the one above it.
std::string nestedItems(int levels) {
    std::string types = "interface IKvLevel1\n" + way("Next", "IKvC1s");
    for (int k = 1; k <= levels; ++k) {
        const std::string c = "IKvC" + std::to_string(k);
        types += "interface " + c + "s\n" + way("Count", "I4") + "  method Item\n    param Index in I4\n" +
                 "    param Item out,retval PTR(" + c + ")\n";
        types += "interface " + c + "\n" + way("Next", k < levels ? "IKvC" + std::to_string(k + 1) + "s" : "I4");
    }
    return types;
}

// The module's refusal of a description past a bound.
std::string refusal(const std::string& message) { return "instrument:ivibind:TooManyInterfaces: " + message + "\n"; }

// How much more memory a call takes under AddressSanitizer, whose shadow
// memory, red zones and quarantine come on top of what the call holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryScale = 3;
#else
constexpr long kMemoryScale = 1;
#endif

TEST_F(Ivibind, LargeDescriptionsAreRefusedInBoundedTimeAndMemory) {
    const std::string interfaces = "The driver's interfaces lead to more than 10000 interfaces by all their ways.";
    const std::string cells = "The driver's description would hold more than 300000 cells by all the ways to its interfaces.";
    const std::string text = "The driver's description would hold more than 16 MiB of text by all the ways to its interfaces.";
    const std::string reads = "The driver's interfaces need more than 250000 descriptions or 16 MiB of text read from their type library.";
    const std::string deep = "The driver's interfaces lead more than 256 interfaces deep.";
    // Interfaces <prefix>1 ... <prefix><levels>, each leading to the next by
    // two ways; the last one has `last` as its members.
    auto fanOut = [](const std::string& prefix, int levels, const std::string& last) {
        std::string types;
        for (int k = 1; k <= levels; ++k) {
            types += "interface " + prefix + std::to_string(k) + "\n";
            if (k == levels) types += last;
            for (const char* name : {"First", "Second"})
                if (k < levels) types += way(name, prefix + std::to_string(k + 1));
        }
        return types;
    };
    auto toOneLeaf = [](int ways, const std::string& leaf) {
        std::string types = "interface IKvLevel1\n";
        for (int i = 0; i < ways; ++i) types += way("Way" + std::to_string(i), "IKvLeaf");
        return types + leaf;
    };
    auto leafWithMethods = [](int methods) {
        std::string leaf = "interface IKvLeaf\n";
        for (int m = 0; m < methods; ++m)
            leaf += "  method Measure" + std::to_string(m) + "\n    param Range in R8\n    param Resolution in R8\n";
        return leaf;
    };
    std::string chain;
    for (int k = 1; k <= 2000; ++k) chain += "interface IKvLevel" + std::to_string(k) + "\n" + way("Next", "IKvLevel" + std::to_string(k + 1));
    std::string enumerated = "interface IKvLevel1\n";
    for (int i = 0; i < 1500; ++i) enumerated += "  variable Property" + std::to_string(i) + " KvBig\n";
    enumerated += "enum KvBig\n";
    for (int i = 0; i < 1500; ++i) enumerated += "  member Member" + std::to_string(i) + " " + std::to_string(i) + "\n";
    // A model at the file limit: the top inherits six interfaces, each with
    // as many ways to one leaf as an interface can hold.
    std::string full = "interface IKvLevel1\n";
    for (int p = 0; p < 6; ++p) full += "  inherits IKvPart" + std::to_string(p) + "\n";
    for (int p = 0; p < 6; ++p) {
        full += "interface IKvPart" + std::to_string(p) + "\n";
        for (int i = 0; i < 52500; ++i) full += way("Way" + std::to_string(p) + "_" + std::to_string(i), "IKvLeaf");
    }
    full += "interface IKvLeaf\n  method Measure\n";
    // A method whose help is read again for each interface that inherits it.
    std::string longHelp = "interface IKvBase\n  method Measure \"" + std::string(1 << 20, 'h') + "\"\n";
    longHelp += "interface IKvLevel1\n";
    for (int i = 0; i < 20; ++i) longHelp += way("Way" + std::to_string(i), "IKvHeir" + std::to_string(i));
    for (int i = 0; i < 20; ++i) longHelp += "interface IKvHeir" + std::to_string(i) + "\n  inherits IKvBase\n";
    // 9000 ways to an interface with 60000 ways back, each cut where it is.
    std::string back = "interface IKvLevel1\n";
    for (int i = 0; i < 9000; ++i) back += way("Way" + std::to_string(i), "IKvLeaf");
    back += "interface IKvLeaf\n";
    for (int i = 0; i < 60000; ++i) back += way("Back" + std::to_string(i), "IKvLevel1");
    std::string inherited = "interface IKvBase\n";
    for (int i = 0; i < 30000; ++i) inherited += "  put Setting" + std::to_string(i) + "\n    param - in R8\n";
    inherited += "interface IKvLevel1\n";
    for (int i = 0; i < 10; ++i) inherited += way("Way" + std::to_string(i), "IKvHeir" + std::to_string(i));
    for (int i = 0; i < 10; ++i) inherited += "interface IKvHeir" + std::to_string(i) + "\n  inherits IKvBase\n";
    struct Case {
        const char* what;
        std::string types;
        const std::string* message;  // null: described
        long megabytes = 128;        // what the call may take, reading the model included
    };
    const Case cases[] = {
        {"a fan-out to a collection whose item fans out",
         fanOut("IKvLevel", 8, way("Items", "IKvItems")) + "interface IKvItems\n" + way("Count", "I4") +
             "  method Item\n    param Index in I4\n    param Item out,retval PTR(IKvItem1)\n" +
             fanOut("IKvItem", 8, "  method Reset\n"),
         &interfaces},
        {"9999 ways to a leaf with 50 methods", toOneLeaf(9999, leafWithMethods(50)), &cells},
        {"9999 ways to a leaf with 400 methods", toOneLeaf(9999, leafWithMethods(400)), &cells},
        {"1100 ways to a leaf with a long help text",
         toOneLeaf(1100, "interface IKvLeaf \"" + std::string(16000, 'h') + "\"\n"), &text},
        // The enumeration is read once, but shown in full by each property.
        {"an enumeration of 1500 members for 1500 properties", enumerated, &cells},
        {"puts inherited by many interfaces", inherited, &reads},
        {"a long help text inherited by many interfaces", longHelp, &reads},
        {"ways back to the top", back, nullptr},
        {"a chain 2000 interfaces deep", chain + "interface IKvLevel2001\n", &deep},
        {"items nested 258 deep", nestedItems(129), &deep},
        {"items nested 256 deep", nestedItems(128), nullptr},
        {"a model at the file limit", full, &reads, 256},
    };
    for (const Case& c : cases) {
        const std::string model = generatedModel(c.types);
        ASSERT_LE(model.size(), ole::kTypeModelFileLimit) << c.what;
        writeFile(dir_ / "generated.model", model);
        const ProcessResult r = runInChild([&] {
            limitAddressSpace(std::size_t{512} << 20);
            const long before = peakResidentBytes();
            const CallResult result = call({"Kv.Generated"});
            if (result.ok()) std::printf("described\n");
            else std::printf("%s: %s\n", result.error->identifier.c_str(), result.error->message.c_str());
            const long grown = peakResidentBytes() - before;
            std::fprintf(stderr, "grew by %ld MB\n", grown >> 20);
            return grown < kMemoryScale * (c.megabytes << 20) ? 0 : 3;
        });
        EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.message ? refusal(*c.message) : "described\n") << c.what;
    }
}

// Interfaces IKvLevel1 to IKvLevel<count>, each but the last inheriting the
// next and with a method of its own, declared base first: count - 1 levels
// of inheritance below the described interface.
std::string inheritanceChain(int count) {
    std::string types;
    for (int k = count; k >= 1; --k) {
        types += "interface IKvLevel" + std::to_string(k) + "\n  method Level" + std::to_string(k) + "\n";
        if (k < count) types += "  inherits IKvLevel" + std::to_string(k + 1) + "\n";
    }
    return types;
}

// The top inheriting `bases` interfaces, each with a property put; the first
// base has a property get of the last one's put, the top one of the first's
// and one without a put.
std::string putsInManyBases(int bases) {
    std::string types = "interface IKvLevel1\n";
    for (int i = 0; i < bases; ++i) types += "  inherits IKvBase" + std::to_string(i) + "\n";
    types += way("Setting0", "R8") + way("Fixed", "R8");
    for (int i = 0; i < bases; ++i) {
        types += "interface IKvBase" + std::to_string(i) + "\n";
        if (i == 0) types += way("Setting" + std::to_string(bases - 1), "R8");
        types += "  put Setting" + std::to_string(i) + "\n    param - in R8\n";
    }
    return types;
}

// The top leading to `count` interfaces, each with a property and 12
// methods of a 60-member enumeration's type.
std::string enumeratedInterfaces(int count) {
    std::string types = "interface IKvLevel1\n";
    for (int i = 0; i < count; ++i) types += way("Way" + std::to_string(i), "IKvInstrument" + std::to_string(i));
    for (int i = 0; i < count; ++i) {
        types += "interface IKvInstrument" + std::to_string(i) + "\n  variable Mode KvMode\n";
        for (int m = 0; m < 12; ++m) types += "  method Configure" + std::to_string(m) + "\n    param Mode in KvMode\n";
    }
    types += "enum KvMode\n";
    for (int m = 0; m < 60; ++m) types += "  member Mode" + std::to_string(m) + " " + std::to_string(m) + "\n";
    return types;
}

// An interface with `variables` variables and `gets` property gets of an
// enumeration of `members` members.
std::string manyUsesOfALargeEnumeration(int variables, int gets, int members) {
    std::string types = "interface IKvLevel1\n";
    for (int i = 0; i < variables; ++i) types += "  variable Property" + std::to_string(i) + " KvMode\n";
    for (int i = 0; i < gets; ++i) types += way("Get" + std::to_string(i), "KvMode");
    types += "enum KvMode\n";
    for (int m = 0; m < members; ++m) types += "  member Mode" + std::to_string(m) + " " + std::to_string(m) + "\n";
    return types;
}

// The top with `gets` property gets of an alias that stands for an
// interface through `aliases` aliases in all.
std::string manyUsesOfALongAlias(int gets, int aliases) {
    std::string types = "interface IKvLevel1\n";
    for (int i = 0; i < gets; ++i) types += way("Get" + std::to_string(i), "KvAlias0");
    for (int a = 0; a < aliases; ++a)
        types += "alias KvAlias" + std::to_string(a) + " " + (a + 1 < aliases ? "KvAlias" + std::to_string(a + 1) : "IKvTarget") + "\n";
    return types + "interface IKvTarget\n  method Measure\n";
}

// The top leading to `count` collections, each finding its item by name,
// in a library of `types` types in all.
std::string collectionsInALargeLibrary(int count, int types) {
    std::string model = "interface IKvLevel1\n";
    for (int i = 0; i < count; ++i) model += way("Way" + std::to_string(i), "IKvPart" + std::to_string(i) + "s");
    for (int i = 0; i < count; ++i) {
        const std::string item = "IKvPart" + std::to_string(i);
        model += "interface " + item + "s\n" + way("Count", "I4") +
                 "  method Item\n    param Index in I4\n    param Item out,retval PTR(IUnknown)\n";
        model += "interface " + item + "\n  method Measure\n";
    }
    for (int i = 2 * count + 1; i < types; ++i) model += "interface IKvUnused" + std::to_string(i) + "\n";
    return model;
}

// What a description of the generated model shows of a property: its name,
// and "rw" or "ro".
std::string propertySummary(const krArray* description) {
    std::string summary;
    const krArray* props = cell(description, 6);
    for (std::size_t i = 0; i < krGetNumberOfElements(props); ++i) {
        const krArray* p = cell(props, i);
        summary += textOf(cell(p, 0)) + (krIsLogicalScalarTrue(cell(p, 3)) ? " ro " : " rw ");
    }
    return summary;
}

TEST_F(Ivibind, ModelsWithinTheFileLimitAreDescribedInTimeThatGrowsWithThem) {
    // Each model is made here, and described in a child on a thread with a
    // 1 MiB stack. A model of a size is described in turn with one of an
    // eighth of it: a description in proportion to the model takes some eight
    // times as long for the whole as for the eighth, one that reads or walks
    // again what it already has for each part sixty-four times; the bound
    // lies between the two.
    struct Case {
        const char* what;
        std::function<std::string(int)> types;  // the model's types for a size
        int size;                                // 0: the one model, described once
        std::function<std::string(const krArray*)> shows;  // what the child checks of the description
        std::function<std::string(int)> expected;          // "zero": the model is refused
    };
    const auto same = [](std::string text) { return [text](int) { return text; }; };
    // How many methods, the first and the last.
    auto methods = [](const krArray* d) {
        const krArray* m = cell(d, 7);
        const std::size_t n = krGetNumberOfElements(m);
        return std::to_string(n) + (n ? " " + textOf(cell(cell(m, 0), 0)) + " " + textOf(cell(cell(m, n - 1), 0)) : "");
    };
    auto itemAndLast = [](const krArray* d) {
        const krArray* children = cell(d, 5);
        const std::size_t n = krGetNumberOfElements(children);
        const krArray* last = cell(children, n - 1);
        return std::to_string(n) + " " + textOf(cell(cell(last, 3), 0));
    };
    auto lastInstrument = [](const krArray* d) {
        const krArray* children = cell(d, 5);
        const std::size_t n = krGetNumberOfElements(children);
        const krArray* last = cell(children, n - 1);
        const krArray* mode = cell(cell(last, 6), 0);
        const krArray* configure = cell(cell(last, 7), 11);
        return std::to_string(n) + " " + textOf(cell(mode, 2)) + " " +
               std::to_string(krGetNumberOfElements(cell(mode, 4))) + " " + textOf(cell(configure, 6));
    };
    // How many interfaces lie below the top, each an item or the only sub-interface.
    auto nested = [](const krArray* d) {
        int depth = 0;
        for (const krArray* at = d;; ++depth) {
            const krArray* below = cell(at, 3);
            if (!below && krGetNumberOfElements(cell(at, 5)) > 0) below = cell(cell(at, 5), 0);
            if (!below) break;
            at = below;
        }
        return std::to_string(depth);
    };
    const Case cases[] = {
        {"interfaces beside the described one",
         [](int n) {
             std::string types = "interface IKvLevel1\n  method Reset\n";
             for (int i = 0; i < n; ++i) types += "interface IKvEmpty" + std::to_string(i) + "\n";
             return types;
         },
         20000, methods, same("1 Reset Reset")},
        {"inheritance levels deep, the base first", [](int n) { return inheritanceChain(n + 1); }, 16000, nullptr,
         same("zero")},
        {"inheritance 64 levels deep", [](int) { return inheritanceChain(65); }, 0, methods, same("65 Level65 Level1")},
        {"bases, each with a put", putsInManyBases, 8000, propertySummary,
         [](int n) { return "Setting" + std::to_string(n - 1) + " rw Setting0 rw Fixed ro "; }},
        {"421 interfaces of a 60-member enumeration", [](int) { return enumeratedInterfaces(421); }, 0, lastInstrument,
         same("421 enum 60 Mode,enum,")},
        {"interfaces of a 60-member enumeration", enumeratedInterfaces, 400, lastInstrument,
         [](int n) { return std::to_string(n) + " enum 60 Mode,enum,"; }},
        {"collections in a library of 37 times as many types",
         [](int n) { return collectionsInALargeLibrary(n, 75 * n / 2); }, 1000, itemAndLast,
         [](int n) { return std::to_string(n) + " IKvPart" + std::to_string(n - 1); }},
        {"items nested 256 deep", [](int) { return nestedItems(128); }, 0, nested, same("256")},
        {"300 property gets of an alias chain 1000 long", [](int) { return manyUsesOfALongAlias(300, 1000); }, 0,
         [](const krArray* d) {
             const krArray* children = cell(d, 5);
             return std::to_string(krGetNumberOfElements(children)) + " " + textOf(cell(cell(children, 299), 2));
         },
         same("300 Get299")},
        // Read once, the enumeration is not counted again for each property;
        // what the properties show of it is counted by the cell bound.
        {"100535 properties of a 65535-member enumeration",
         [](int) { return manyUsesOfALargeEnumeration(65535, 35000, 65535); }, 0, nullptr,
         same("instrument:ivibind:TooManyInterfaces: The driver's description would hold more than 300000 cells by all "
              "the ways to its interfaces.")},
    };
    for (const Case& c : cases) {
        const std::string what = c.size ? std::to_string(c.size) + " " + c.what : c.what;
        const std::string model = generatedModel(c.types(c.size));
        const std::string eighth = c.size ? generatedModel(c.types(c.size / 8)) : "";
        ASSERT_LE(model.size(), ole::kTypeModelFileLimit) << what;
        const ProcessResult r = runInChild([&] {
            return onStack(std::size_t{1} << 20, [&] {
                const auto described = [&](const std::string& m) -> std::string {
                    writeFile(dir_ / "generated.model", m);
                    const CallResult result = call({"Kv.Generated"});
                    if (!result.ok()) return result.error->identifier + ": " + result.error->message;
                    if (isZero(result)) return "zero";
                    const krArray* d = krGetField_730(result.output(0), 0, "DefaultInterface");
                    return d ? c.shows(d) : "no interface";
                };
                if (!c.size) {
                    std::printf("%s", described(model).c_str());
                    return 0;
                }
                printGrowth([&] { return described(eighth); }, [&] { return described(model); });
                return 0;
            });
        });
        EXPECT_EQ(r.exitCode, 0) << what << ": " << r.err;
        if (!c.size) {
            EXPECT_EQ(r.out, c.expected(0)) << what;
            continue;
        }
        const Growth g = readGrowth(r.out);
        EXPECT_EQ(g.small, c.expected(c.size / 8)) << what << ", an eighth";
        EXPECT_EQ(g.large, c.expected(c.size)) << what;
        EXPECT_GT(g.ratio, 0) << what;
        EXPECT_LT(g.ratio, 24) << what << ": the whole took " << g.ratio << " times as long as an eighth";
    }
}

TEST_F(Ivibind, RunningOutOfMemoryIsTheModulesError) {
    // 240 interfaces, each inheriting 200 hidden methods with four arguments
    // and a help text, which it reads again: within the bounds (the hidden
    // methods show nothing, so the description stays small, as the call
    // without a cap shows), but some 45 MB read, where the call is given 32 MB.
    std::string types = "interface IKvLevel1\n";
    for (int i = 0; i < 240; ++i) types += way("Way" + std::to_string(i), "IKvHeir" + std::to_string(i));
    for (int i = 0; i < 240; ++i) types += "interface IKvHeir" + std::to_string(i) + "\n  inherits IKvBase\n";
    types += "interface IKvBase\n";
    for (int m = 0; m < 200; ++m) {
        types += "  method Measure" + std::to_string(m) + " \"" + std::string(250, 'h') + "\" hidden\n";
        for (const char* arg : {"Range", "Resolution", "Count", "Timeout"}) types += "    param " + std::string(arg) + " in R8\n";
    }
    if (!kAddressSpaceCanBeCapped) GTEST_SKIP() << "the address space cannot be capped under AddressSanitizer";
    writeFile(dir_ / "generated.model", generatedModel(types));
    const ProcessResult uncapped = runInChild([&] {
        const long before = peakResidentBytes();
        const CallResult result = call({"Kv.Generated"});
        std::fprintf(stderr, "grew by %ld MB\n", (peakResidentBytes() - before) >> 20);
        return result.ok() && krIsStruct(result.output(0)) ? 0 : 1;
    });
    EXPECT_EQ(uncapped.exitCode, 0) << uncapped.err;
    const ProcessResult r = runInChild([&] {
        if (!limitAddressSpace(std::size_t{32} << 20)) return 3;
        const CallResult result = call({"Kv.Generated"});
        std::printf("%s\n",
                    result.ok() ? "described" : (result.error->identifier + ": " + result.error->message).c_str());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "instrument:ivibind:OutOfMemory: Out of memory.\n");
}

// The arguments' own text is made under the guard too: a ProgID of 32 Mi
// characters, whose UTF-8 and its copy the call cannot both have.
TEST_F(Ivibind, RunningOutOfMemoryOnTheArgumentsIsTheModulesError) {
    constexpr std::size_t kChars = std::size_t{32} << 20;
    Array progId(krCreateCharArray_730(2, std::vector<std::size_t>{1, kChars}.data()));
    std::fill(krGetChars(progId.get()), krGetChars(progId.get()) + kChars, u'K');
    const ProcessResult r = runInChild([&] {
        if (!limitAddressSpace(std::size_t{40} << 20)) return 77;
        const CallResult result = module_->call(1, {progId.get()});
        std::printf("%s", result.ok() ? "described" : (result.error->identifier + ": " + result.error->message).c_str());
        return 0;
    });
    if (r.exitCode == 77) GTEST_SKIP() << "the address space cannot be capped under AddressSanitizer";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "instrument:ivibind:OutOfMemory: Out of memory.");
}

// Reading the model runs out of memory before the describer starts: the
// call ends with the module's error, not with 0 as for a class that is not
// there. The model, within the file bound, is some 700000 methods of
// interfaces nothing leads to; the call is given 48 MB.
TEST_F(Ivibind, RunningOutOfMemoryWhileReadingTheModelIsTheModulesError) {
    std::string types = "interface IKvLevel1\n  method Only\n";
    for (int i = 0; i < 20; ++i) {
        types += "interface IKvBulk" + std::to_string(i) + "\n";
        for (int m = 0; m < 35000; ++m) types += " method M" + std::to_string(m) + "\n";
    }
    if (!kAddressSpaceCanBeCapped) GTEST_SKIP() << "the address space cannot be capped under AddressSanitizer";
    writeFile(dir_ / "generated.model", generatedModel(types));
    const ProcessResult uncapped = runInChild([&] {
        const CallResult result = call({"Kv.Generated"});
        return result.ok() && krIsStruct(result.output(0)) ? 0 : 1;
    });
    EXPECT_EQ(uncapped.exitCode, 0) << uncapped.err;
    const ProcessResult r = runInChild([&] {
        if (!limitAddressSpace(std::size_t{48} << 20)) return 3;
        const CallResult result = call({"Kv.Generated"});
        std::printf("%s", result.ok() ? (isZero(result) ? "zero" : "described")
                                      : (result.error->identifier + ": " + result.error->message).c_str());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "instrument:ivibind:OutOfMemory: Out of memory.");
}

TEST_F(Ivibind, ModelFilesThatCannotBeReadGiveZero) {
    // The registry names the model file: a pipe, an endless device and a file
    // past the bound end as a missing file does, at once. Each call runs
    // apart with a time limit, so that a read that waits fails the test.
    const auto model = dir_ / "generated.model";
    const std::string valid = fanOutModel(2);
    auto padded = [&](std::uint64_t size) { return valid + "#" + std::string(size - valid.size() - 2, 'x') + "\n"; };
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* outcome;
    };
    const Case cases[] = {
        {"pipe", [&] { ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0); }, "zero"},
        {"device", [&] { std::filesystem::create_symlink("/dev/zero", model); }, "zero"},
        {"folder", [&] { std::filesystem::create_directory(model); }, "zero"},
        {"link loop",
         [&] {
             std::filesystem::remove(dir_ / "loop.model");
             std::filesystem::create_symlink(dir_ / "loop.model", model);
             std::filesystem::create_symlink(model, dir_ / "loop.model");
         },
         "zero"},
        {"past the bound", [&] { writeFile(model, padded(ole::kTypeModelFileLimit + 1)); }, "zero"},
        {"at the bound", [&] { writeFile(model, padded(ole::kTypeModelFileLimit)); }, "described"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(model);
        c.make();
        const ProcessResult r = runInChild([&] {
            const CallResult result = call({"Kv.Generated"});
            std::printf("%s", isZero(result) ? "zero" : result.ok() && krIsStruct(result.output(0)) ? "described" : "?");
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << c.what << r.err;
        EXPECT_EQ(r.out, c.outcome) << c.what;
    }
    // A model file that keeps growing while it is read.
    std::filesystem::remove(model);
    {
        GrowingFile growing(model, valid + "#");
        const ProcessResult r = runInChild([&] {
            std::printf("%s", isZero(call({"Kv.Generated"})) ? "zero" : "?");
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "zero");
    }
}

TEST_F(Ivibind, NamedInterfaces) {
    struct Case {
        std::vector<std::string> args;
        const char* interfaceName;  // null: raises "Interface not found."
    };
    const Case cases[] = {
        {{"Kv.Scope", "IKvScope"}, "IKvScope"},
        {{"Kv.Scope", "IKvDriver"}, "IKvDriver"},
        {{"Kv.Scope", ""}, "IKvScope"},  // an empty name: the default interface
        {{"Kv.Scope", "ikvscope"}, nullptr},
        {{"Kv.Scope", "IKvScopeTrigger"}, nullptr},
        {{"Kv.Plain"}, ""},  // no interface marked default: nothing, and no error
        {{"Kv.Plain", "IKvDriver"}, "IKvDriver"},
        {{"Kv.Bare"}, ""},
        {{"Kv.Bare", "IKvDriver"}, nullptr},
    };
    for (const Case& c : cases) {
        const std::string what = c.args.back();
        const CallResult r = call(c.args);
        if (!c.interfaceName) {
            ASSERT_FALSE(r.ok()) << what;
            EXPECT_EQ(r.error->identifier, "instrument:ivibind:InterfaceNotFound");
            EXPECT_EQ(r.error->message, "Interface not found.");
            continue;
        }
        ASSERT_TRUE(r.ok()) << what;
        const krArray* s = r.output(0);
        ASSERT_TRUE(krIsStruct(s)) << what;
        EXPECT_EQ(textOf(krGetField_730(s, 0, "DefaultInterfaceName")), c.interfaceName) << what;
        const krArray* d = krGetField_730(s, 0, "DefaultInterface");
        EXPECT_EQ(d != nullptr, *c.interfaceName != 0) << what;
        if (d) {
            EXPECT_EQ(textOf(cell(d, 0)), c.interfaceName);
        }
    }
    // The named default interface is described as without the name.
    const CallResult byDefault = call({"Kv.Scope"});
    const CallResult byName = call({"Kv.Scope", "IKvScope"});
    EXPECT_TRUE(sameArray(krGetField_730(byDefault.output(0), 0, "DefaultInterface"),
                          krGetField_730(byName.output(0), 0, "DefaultInterface")));
}

TEST_F(Ivibind, ClassesThatCannotBeHadGiveZero) {
    // Unknown ProgID; no TypeLib key; a TypeLib value that is no GUID; a
    // malformed model; a class its type library lacks; a class whose name
    // cannot be read.
    for (const char* progId : {"Kv.Unknown", "Kv.NoLib", "Kv.BadLibId", "Kv.Broken", "Kv.Missing", "Kv.Nameless"})
        EXPECT_TRUE(isZero(call({progId}))) << progId;

    // typevault itself loads the library of the class without a TypeLib key.
    const auto typevault = platform::loadLibraryByPath((stageBin() / "typevault.dll").string());
    ASSERT_NE(typevault, nullptr);
    using LoadFn = ole::HRESULT (*)(const ole::CLSID*, ole::ITypeLib**);
    const auto load = reinterpret_cast<LoadFn>(platform::findSymbol(typevault, "LoadTypeLibFromCLSID"));
    ASSERT_NE(load, nullptr);
    ole::CLSID clsid;
    ASSERT_EQ(ole::CLSIDFromString(ole::wideOf("{AAAAAAAA-0000-0000-0000-000000000002}"), &clsid), ole::S_OK);
    ole::ITypeLib* lib = nullptr;
    EXPECT_EQ(load(&clsid, &lib), ole::S_OK);
    ASSERT_NE(lib, nullptr);
    lib->Release();
    // A malformed model is refused, and the reference stays null.
    ASSERT_EQ(ole::CLSIDFromString(ole::wideOf("{AAAAAAAA-0000-0000-0000-000000000003}"), &clsid), ole::S_OK);
    EXPECT_TRUE(ole::failed(load(&clsid, &lib)));
    EXPECT_EQ(lib, nullptr);
    platform::unloadLibrary(typevault);

    // Without typevault to be found.
    setenv("PATH", "", 1);
    EXPECT_TRUE(isZero(call({"Kv.Scope"})));
}

TEST_F(Ivibind, ArgumentsAreChecked) {
    Array number(krCreateDoubleScalar(1));
    Array progId(krCreateString("Kv.Scope"));
    struct Case {
        std::vector<const krArray*> args;
        const char* identifier;
    };
    const Case cases[] = {
        {{}, "instrument:ivibind:TooFewInputs"},
        {{number.get()}, "instrument:ivibind:InvalidInput"},
        {{progId.get(), number.get()}, "instrument:ivibind:InvalidInput"},
    };
    for (const Case& c : cases) {
        const CallResult r = module_->call(1, c.args);
        ASSERT_FALSE(r.ok()) << c.identifier;
        EXPECT_EQ(r.error->identifier, c.identifier);
    }
    // A ProgID or interface name holding U+0000 names nothing the registry or
    // a type library can hold: refused, not read up to the NUL.
    Array nulProgId(krCreateStringFromNChars_730("Kv.Scope\0x", 10));
    Array nulInterface(krCreateStringFromNChars_730("IKvDriver\0", 10));
    for (const auto& args : {std::vector<const krArray*>{nulProgId.get()},
                             std::vector<const krArray*>{progId.get(), nulInterface.get()}}) {
        const CallResult refused = module_->call(1, args);
        ASSERT_FALSE(refused.ok()) << textOf(args.back());
        EXPECT_EQ(refused.error->identifier, "instrument:ivibind:InvalidInput");
    }
    // Nor one with an unpaired surrogate: read as UTF-8 it would become
    // U+FFFD and name another class or interface.
    for (const std::u16string& unpaired : {std::u16string(u"\xD800"), std::u16string(u"\xDC00"),
                                           std::u16string(u"\xDC00\xD800")}) {
        Array loneProgId = korvel::host::charArray(u"Kv.Scope" + unpaired);
        Array loneInterface = korvel::host::charArray(u"IKvDriver" + unpaired);
        for (const auto& args : {std::vector<const krArray*>{loneProgId.get()},
                                 std::vector<const krArray*>{progId.get(), loneInterface.get()}}) {
            const CallResult refused = module_->call(1, args);
            ASSERT_FALSE(refused.ok()) << unsigned(unpaired[0]);
            EXPECT_EQ(refused.error->identifier, "instrument:ivibind:InvalidInput");
        }
    }
    // Arguments after the interface name are ignored.
    const CallResult r = module_->call(1, {progId.get(), Array(krCreateString("")).get(), number.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(textOf(krGetField_730(r.output(0), 0, "DefaultInterfaceName")), "IKvScope");
}

TEST(TypeModel, MalformedModelsAreRefusedWithTheirPlace) {
    const std::string lib = "library {11111111-2222-3333-4444-555555555555} L\n";
    struct Case {
        std::string model;
        const char* says;
    };
    const Case cases[] = {
        {"", "no library declaration"},
        {lib + lib, "line 2: library declared twice"},
        {lib + "interface IA\n  param x in I4\n", "line 3: param outside a function"},
        {lib + "interface IA\n  method M\n    param x in,sideways I4\n", "line 4: unknown parameter flag sideways"},
        {lib + "interface IA\n  method M\n    param x in NoSuchType\n", "line 4: unknown type NoSuchType"},
        {lib + "interface IA\n  method M\n    param x in PTR(I4\n", "line 4: expected )"},
        {lib + "interface IA\n  method M\n    param x in " + [] {
             std::string deep;
             for (int i = 0; i < 100000; ++i) deep += "PTR(";
             return deep;
         }() + "\n", "line 4: type nested too deeply"},
        {lib + "coclass C {not-a-guid}\n", "line 2: not a GUID"},
        {lib + "enum E\n  member A one\n", "line 3: member value is not a 32-bit integer"},
        {lib + "enum E\n  member A 4294967296\n", "line 3: member value is not a 32-bit integer"},
        {lib + "interface IA \"unterminated\n", "line 2: unterminated text"},
        {lib + "interface IA \"one\" \"two\"\n", "line 2: unexpected text"},
        {lib + "interface IA\n  method M \"\" hiden\n", "line 3: unexpected word hiden"},
        {lib + "interface \"IA\"\n", "line 2: expected a name"},
        {lib + "frobnicate\n", "line 2: unknown declaration frobnicate"},
        // A name or text holding a NUL would be read only up to it.
        {lib + "interface IA\n  method Get" + std::string(1, '\0') + "Secret\n", "line 3: a NUL byte"},
        {lib + "interface IA \"Help" + std::string(1, '\0') + "more\"\n", "line 2: a NUL byte"},
        {lib + "enum E\n  member A" + std::string(1, '\0') + " 1\n", "line 3: a NUL byte"},
        {lib + "interface IA\nalias IA I4\n", "line 3: type declared twice: IA"},
        {lib + "coclass C {AAAAAAAA-0000-0000-0000-000000000001}\n  implements IMissing\n",
         "line 3: not an interface: IMissing"},
        {lib + "enum E\ncoclass C {AAAAAAAA-0000-0000-0000-000000000001}\n  implements E\n", "line 4: not an interface: E"},
        {lib + "alias A B\nalias B PTR(A)\n", "alias A refers to itself"},
        {lib + "interface IA\n  inherits IB\ninterface IB\n  inherits IA\n", "interface IA inherits itself"},
        {lib + [] {
             std::string chain;
             for (int i = 0; i < 100; ++i)
                 chain += "interface I" + std::to_string(i) + "\n  inherits I" + std::to_string(i + 1) + "\n";
             return chain + "interface I100\n";
         }(), "inherits too deeply"},
    };
    for (const Case& c : cases) {
        try {
            korvel::ole::parseTypeModel(c.model)->Release();
            ADD_FAILURE() << "accepted: " << c.says;
        } catch (const korvel::ole::ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(korvel::ole::loadTypeModel("/nonexistent/model"), korvel::ole::ModelError);
}

// Every cut of a good model either loads or is refused; none crashes.
TEST(TypeModel, TruncatedModelsLoadOrAreRefused) {
    const std::string model = kModel;
    for (std::size_t n = 0; n <= model.size(); ++n) {
        try {
            korvel::ole::parseTypeModel(model.substr(0, n))->Release();
        } catch (const korvel::ole::ModelError&) {
        }
    }
}

// Model files are UTF-8: each maximal malformed subpart of a name or help
// text reads as one U+FFFD, and lone surrogates write back as U+FFFD.
TEST(TypeModel, MalformedUtf8ReadsAsReplacementCharacters) {
    ole::ITypeLib* lib = ole::parseTypeModel(
        "library {11111111-2222-3333-4444-555555555555} L\n"
        "coclass Kv\xF0\x9F\x98\x80\xFF\xE2\x82x {AAAAAAAA-0000-0000-0000-000000000001} \"\xC0\xAFh\"\n");
    ole::CLSID clsid{};
    ASSERT_EQ(ole::CLSIDFromString(u"{AAAAAAAA-0000-0000-0000-000000000001}", &clsid), ole::S_OK);
    ole::ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(clsid, &info), ole::S_OK);
    ole::BSTR name = nullptr, help = nullptr;
    ASSERT_EQ(info->GetDocumentation(ole::MEMBERID_NIL, &name, &help, nullptr, nullptr), ole::S_OK);
    EXPECT_EQ(std::u16string(name), u"Kv\U0001F600\uFFFD\uFFFDx");
    EXPECT_EQ(std::u16string(help), u"\uFFFD\uFFFDh");
    ole::SysFreeString(name);
    ole::SysFreeString(help);
    info->Release();
    lib->Release();

    const char16_t loneSurrogates[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(ole::narrowOf(loneSurrogates), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(ole::narrowOf(u"\U0001F600\u00E9"), "\xF0\x9F\x98\x80\xC3\xA9");
}

}  // namespace
}  // namespace korvel::test
