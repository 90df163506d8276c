// Type-library models whose size is within the file limit are read, or
// refused, in time that grows with the model: many types, long alias
// chains, inheritance however deep and in whichever order it is declared,
// and the look-ups by name a describer makes for every collection. Each
// model is made here and read in a child with a time limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "test_support.h"
#include "typemodel.h"

namespace korvel::test {
namespace {

using namespace korvel::ole;

std::string modelOf(const std::string& types) {
    return "library {11111111-2222-3333-4444-555555555555} KvModel\n" + types;
}

std::string emptyInterfaces(int count) {
    std::string types;
    for (int i = 0; i < count; ++i) types += "interface IKvEmpty" + std::to_string(i) + "\n";
    return types;
}

// Interfaces I0 ... I<count-1>, each but I0 inheriting the one before it:
// count - 1 levels of inheritance, the base declared first or last.
std::string inheritanceChain(int count, bool baseFirst) {
    std::string types;
    for (int k = 0; k < count; ++k) {
        const int i = baseFirst ? k : count - 1 - k;
        types += "interface I" + std::to_string(i) + "\n";
        if (i > 0) types += "  inherits I" + std::to_string(i - 1) + "\n";
    }
    return types;
}

// Aliases KvAlias0 ... KvAlias<count-1>, each standing for the next (through
// a pointer every other one); the last stands for a long, or for the first.
std::string aliasChain(int count, bool closed) {
    std::string types;
    for (int i = 0; i < count; ++i) {
        const std::string next = i + 1 < count ? "KvAlias" + std::to_string(i + 1) : closed ? "KvAlias0" : "I4";
        types += "alias KvAlias" + std::to_string(i) + " " + (i % 2 ? "PTR(" + next + ")" : next) + "\n";
    }
    return types;
}

// Reads the model in a child with a time limit: "read", or the refusal.
ProcessResult readInChild(const std::string& model, unsigned seconds) {
    return runInChild([&] {
        try {
            parseTypeModel(model)->Release();
            std::printf("read");
        } catch (const ModelError& e) {
            std::printf("%s", e.what());
        }
        return 0;
    }, seconds);
}

TEST(TypeModelSize, LargeModelsAreReadInTimeThatGrowsWithThem) {
    struct Case {
        const char* what;
        std::string types;
        const char* outcome;  // "read", or what the refusal says
    };
    const Case cases[] = {
        {"200000 empty interfaces", emptyInterfaces(200000), "read"},
        {"a chain of 200000 aliases", aliasChain(200000, false), "read"},
        {"a chain of 200000 aliases leading back to the first", aliasChain(200000, true),
         "type model: alias KvAlias0 refers to itself"},
        {"inheritance 100000 deep, base first", inheritanceChain(100000, true), "inherits too deeply"},
        {"inheritance 100000 deep, base last", inheritanceChain(100000, false), "inherits too deeply"},
    };
    for (const Case& c : cases) {
        const std::string model = modelOf(c.types);
        ASSERT_LE(model.size(), kTypeModelFileLimit) << c.what;
        const ProcessResult r = readInChild(model, 30);
        EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
        EXPECT_NE(r.out.find(c.outcome), std::string::npos) << c.what << ": " << r.out;
    }
}

// Inheritance deeper than 64 levels is refused whichever way round the
// model declares it, and 64 levels are not.
TEST(TypeModelSize, InheritanceDepthDoesNotDependOnTheOrderOfDeclarations) {
    for (const bool baseFirst : {true, false}) {
        for (const int levels : {64, 65}) {
            const std::string what = std::to_string(levels) + (baseFirst ? " levels, base first" : " levels, base last");
            const ProcessResult r = readInChild(modelOf(inheritanceChain(levels + 1, baseFirst)), 20);
            EXPECT_EQ(r.exitCode, 0) << what << ": " << r.err;
            EXPECT_EQ(r.out == "read", levels == 64) << what << ": " << r.out;
            if (levels > 64) {
                EXPECT_NE(r.out.find("inherits too deeply"), std::string::npos) << what << ": " << r.out;
            }
        }
    }
    // A base is looked at once however many ways lead to it: 64 levels of
    // 1000 interfaces, each inheriting the first two of the level below, so
    // that 2^63 chains of bases lead down from the top level.
    std::string wide;
    for (int level = 0; level <= 64; ++level) {
        for (int i = 0; i < 1000; ++i) {
            wide += "interface IKvL" + std::to_string(level) + "_" + std::to_string(i) + "\n";
            for (int base = 0; base < 2 && level > 0; ++base)
                wide += "  inherits IKvL" + std::to_string(level - 1) + "_" + std::to_string(base) + "\n";
        }
    }
    const ProcessResult r = readInChild(modelOf(wide), 20);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "read");
}

// A describer looks up the item type of every collection it reads by name.
TEST(TypeModelSize, FindingATypeByNameDoesNotScanTheLibrary) {
    const int count = 100000;
    const ProcessResult r = runInChild([&] {
        const std::unique_ptr<ITypeLib, void (*)(ITypeLib*)> lib(parseTypeModel(modelOf(emptyInterfaces(count))),
                                                                  [](ITypeLib* l) { l->Release(); });
        for (int i = 0; i < count; ++i) {
            const std::u16string name = wideOf("IKvEmpty" + std::to_string(i));
            ITypeInfo* found = nullptr;
            MEMBERID memid = 0;
            std::uint16_t room = 1;
            if (failed(lib->FindName(name.c_str(), &found, &memid, &room)) || room != 1 || !found) return 1;
            BSTR text = nullptr;
            const bool named = !failed(found->GetDocumentation(MEMBERID_NIL, &text, nullptr, nullptr, nullptr)) &&
                               std::u16string(text) == name;
            SysFreeString(text);
            found->Release();
            if (!named || memid != MEMBERID_NIL) return 2;
        }
        ITypeInfo* found = nullptr;
        std::uint16_t room = 1;
        if (failed(lib->FindName(u"IKvMissing", &found, nullptr, &room)) || room != 0) return 3;
        room = 0;
        if (failed(lib->FindName(u"IKvEmpty7", &found, nullptr, &room)) || room != 0) return 4;
        return 0;
    }, 20);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace korvel::test
