// Type-library models whose size is within the file limit are read, or
// refused, in time that grows with the model: many types, long alias
// chains, inheritance however deep and in whichever order it is declared,
// and the look-ups by name a describer makes for every collection. Each
// model is made here and read in a child with a time limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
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

// What reading a model comes to: "read", or the refusal.
std::string readingOf(const std::string& model) {
    try {
        parseTypeModel(model)->Release();
        return "read";
    } catch (const ModelError& e) {
        return e.what();
    }
}

// Reads the model in a child with a time limit: "read", or the refusal.
ProcessResult readInChild(const std::string& model) {
    return runInChild([&] {
        std::printf("%s", readingOf(model).c_str());
        return 0;
    });
}

// Each model is read at its size and at an eighth of it, in turn in one
// child: a reading in proportion to the model takes some eight times as
// long for the whole as for the eighth, one that looks again at what it
// read for each type it reads (a search, a chain followed from its start)
// sixty-four times; the bound lies between the two.
TEST(TypeModelSize, LargeModelsAreReadInTimeThatGrowsWithThem) {
    struct Case {
        const char* what;
        std::function<std::string(int)> types;
        int size;
        const char* outcome;  // "read", or what the refusal says
    };
    const Case cases[] = {
        {"empty interfaces", emptyInterfaces, 40000, "read"},
        {"a chain of aliases", [](int n) { return aliasChain(n, false); }, 40000, "read"},
        {"a chain of aliases leading back to the first", [](int n) { return aliasChain(n, true); }, 40000,
         "type model: alias KvAlias0 refers to itself"},
        {"inheritance, base first", [](int n) { return inheritanceChain(n, true); }, 20000, "inherits too deeply"},
        {"inheritance, base last", [](int n) { return inheritanceChain(n, false); }, 20000, "inherits too deeply"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.what) + ", " + std::to_string(c.size);
        const std::string model = modelOf(c.types(c.size)), eighth = modelOf(c.types(c.size / 8));
        ASSERT_LE(model.size(), kTypeModelFileLimit) << what;
        const ProcessResult r = runInChild([&] {
            printGrowth([&] { return readingOf(eighth); }, [&] { return readingOf(model); });
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << what << ": " << r.err;
        const Growth g = readGrowth(r.out);
        EXPECT_NE(g.small.find(c.outcome), std::string::npos) << what << ", an eighth: " << g.small;
        EXPECT_NE(g.large.find(c.outcome), std::string::npos) << what << ": " << g.large;
        EXPECT_GT(g.ratio, 0) << what;
        EXPECT_LT(g.ratio, 24) << what << ": the whole took " << g.ratio << " times as long as an eighth";
    }
}

// Inheritance deeper than 64 levels is refused whichever way round the
// model declares it, and 64 levels are not.
TEST(TypeModelSize, InheritanceDepthDoesNotDependOnTheOrderOfDeclarations) {
    for (const bool baseFirst : {true, false}) {
        for (const int levels : {64, 65}) {
            const std::string what = std::to_string(levels) + (baseFirst ? " levels, base first" : " levels, base last");
            const ProcessResult r = readInChild(modelOf(inheritanceChain(levels + 1, baseFirst)));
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
    const ProcessResult r = readInChild(modelOf(wide));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "read");
}

// Finds every type of a library of `count` empty interfaces by its name and
// checks what it found: 0, or where it went wrong.
int findEveryType(ITypeLib* lib, int count) {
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
}

// A describer looks up the item type of every collection it reads by name:
// finding each type of a library by name takes some eight times as long
// for eight times the types, where a scan of the library for each would take
// sixty-four.
TEST(TypeModelSize, FindingATypeByNameDoesNotScanTheLibrary) {
    const int count = 40000;
    const ProcessResult r = runInChild([&] {
        using Library = std::unique_ptr<ITypeLib, void (*)(ITypeLib*)>;
        const auto release = [](ITypeLib* l) { l->Release(); };
        const Library eighth(parseTypeModel(modelOf(emptyInterfaces(count / 8))), release);
        const Library whole(parseTypeModel(modelOf(emptyInterfaces(count))), release);
        int small = -1, large = -1;
        const double growth = processorTimeRatio([&] { small = findEveryType(eighth.get(), count / 8); },
                                                 [&] { large = findEveryType(whole.get(), count); });
        std::printf("%.1f", growth);
        return small != 0 ? 10 + small : large != 0 ? 20 + large : growth < 24 ? 0 : 5;
    });
    EXPECT_EQ(r.exitCode, 0) << "the whole took " << r.out << " times as long as an eighth" << r.err;
}

}  // namespace
}  // namespace korvel::test
