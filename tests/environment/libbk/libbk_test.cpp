/*
 * Checks the base kit's C entries against exact results: printing with size modifiers, number
 * helpers, checked memory, UTF-8 to UTF-16 conversion, library loading, nested counter bins and
 * message tables with translations. The message tests share static tables, one of which holds a
 * state the kit changes, so a fixture registers the primary table before its translation and
 * removes it afterwards. LANG, PATH and the allocation limit belong to the whole process, so tests
 * that change them in the parent put them back. Tests that make an allocation fail do so in a
 * child process, where neither the failure nor the set-up can reach later tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <functional>
#include <string>

#include "failing_allocation.h"
#include "libbk.h"
#include "libkr.h"
#include "libkr_host.h"
#include "platform/env.h"
#include "platform/library.h"
#include "test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Restores LANG when a test is done with it.
struct LangGuard {
    // Initialized before the constructor's body runs, so it holds the value from before the
    // change; nullopt records that LANG was unset, and the destructor then unsets it again.
    std::optional<std::string> saved = korvel::platform::getEnv("LANG");
    explicit LangGuard(const char* value) { korvel::platform::setEnv("LANG", value ? std::optional<std::string>(value) : std::nullopt); }
    ~LangGuard() { korvel::platform::setEnv("LANG", saved); }
};

}  // namespace

TEST(BkPrintf, TranslatesThePlatformSizeModifier) {
    CaptureStdout();
    // The values show up a narrowed argument: -9007199254740993 is -(2^53 + 1), which a double
    // cannot hold, and 0x1234ABCD shifted by 16 needs more than 32 bits.
    bkPrintf("[%I64d] [%I64u] [%I64x]\n", static_cast<long long>(-9007199254740993LL), ULLONG_MAX, 0x1234ABCDULL << 16);
    // Flags and width must survive the translation: %-6Iu pads 42 to six places on the right,
    // before the bar. 4000000000 is above INT_MAX, so reading it as signed would print -294967296.
    bkPrintf("[%Id] [%Iu] [%-6Iu|] [%I32d] [%I32u]\n", static_cast<std::ptrdiff_t>(-5), SIZE_MAX, static_cast<size_t>(42),
             INT_MIN, 4000000000u);
    // 2.25 is exact in binary, so one decimal is a tie that goes to the even digit, 2.2, padded to
    // five places. After %% the letters I64d are plain text and must not be translated.
    bkPrintf("[%5.1f] [%s] [%%I64d] [%ld]\n", 2.25, "text", 7L);
    // Conversions printf does not define (or that would write memory) are
    // printed as text; a lone '%' at the end too.
    bkPrintf("[%n] [%y] [%I] 100%", 1);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out,
              "[-9007199254740993] [18446744073709551615] [1234abcd0000]\n"
              "[-5] [18446744073709551615] [42    |] [-2147483648] [4000000000]\n"
              "[  2.2] [text] [%I64d] [7]\n"
              "[%n] [%y] [%I] 100%");
}

// SuiteSparse prints through bkPrintf, so no exception may leave it: memory
// that runs out while the format is translated is a print that failed.
TEST(BkPrintf, RunningOutOfMemoryIsAFailedPrint) {
    // The address of an entry names the library file that holds it, so the failure can be aimed at
    // that library's allocations.
    const auto libbk = korvel::platform::moduleFileName(reinterpret_cast<const void*>(&bkPrintf));
    ASSERT_TRUE(libbk);
    const auto r = korvel::test::runInChild([&] {
        korvel::test::FailingAllocation failing(*libbk, 1);
        const int n = bkPrintf("a format too long to be kept in place: %I64d\n", 7LL);
        // Both parts are needed: a negative result alone could have another cause, and without
        // failed() the test would pass even if the print never allocated.
        return failing.failed() && n < 0 ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(BkNumbers, ValuesAndLowerCase) {
    EXPECT_TRUE(bkFinite(1e308));
    EXPECT_FALSE(bkFinite(INFINITY));
    EXPECT_FALSE(bkFinite(-INFINITY));
    EXPECT_FALSE(bkFinite(bkGetNaN()));
    EXPECT_TRUE(std::isnan(bkGetNaN()));
    // The gap between 1.0f and the next float, 2^-23.
    EXPECT_EQ(bkGetSingleEps(), std::ldexp(1.0f, -23));
    EXPECT_EQ(bkGetRealMax(), DBL_MAX);
    // Negative zero compares equal to zero, so the sign has to come from the sign bit, not from a
    // comparison with 0.
    EXPECT_EQ(bkCopySign(3.0, -0.0), -3.0);
    EXPECT_EQ(bkCopySign(-3.0, 1.0), 3.0);
    // The result is -0.0, which EXPECT_EQ could not tell from 0.0; hence signbit.
    EXPECT_TRUE(std::signbit(bkFdlibm_ceil(-0.5)));
    EXPECT_EQ(bkFdlibm_floor(-0.5), -1.0);
    EXPECT_EQ(bkFdlibm_ceil(2.0000001), 3.0);
    EXPECT_EQ(bkFdlibm_floor(-4.0), -4.0);

    char text[] = "MiXeD 12 \xC3\x84Z_";
    // Compares pointers: the text is changed in place and the same address returned, which is why
    // it is a writable array and not a literal.
    EXPECT_EQ(bkLowerCase(text), text);
    EXPECT_STREQ(text, "mixed 12 \xC3\x84z_");  // bytes above ASCII stay
    EXPECT_EQ(bkLowerCase(nullptr), nullptr);
}

TEST(BkMemory, CheckedAllocationRaisesOutOfMemory) {
    void* p = bkMallocWithCheck(64);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0, 64);
    bkFree(p);
    bkFree(nullptr);

    korvel::kr::setAllocationLimit(1 << 20);
    try {
        // 2 MiB asked for under a limit of 1 MiB; the error must arrive as an exception, so
        // reaching the next line is a failure.
        bkMallocWithCheck(2 << 20);
        ADD_FAILURE() << "no error raised";
    } catch (const korvel::kr::Error& e) {
        EXPECT_EQ(e.number(), 18);
    }
    // Without this the 1 MiB limit would stay set for the tests that follow in this process.
    korvel::kr::setAllocationLimit(0);
}

TEST(BkUtf16, ConversionAndLength) {
    // 'a', e-acute, euro sign, a character outside the basic plane.
    char16_t* w = lcp_to_utf16_mt("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", -1);
    ASSERT_NE(w, nullptr);
    // Four characters but five units: the last one, U+1F600, takes the surrogate pair D83D DE00.
    EXPECT_EQ(utf16_strlen(w), 5u);
    const char16_t expected[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    // The size counts the closing zero too, so the terminator is checked with the text.
    EXPECT_EQ(std::memcmp(w, expected, sizeof expected), 0);
    bkFree(w);

    // A length stops early; cut and malformed sequences become U+FFFD.
    char16_t* cut = lcp_to_utf16_mt("ab\xE2\x82\xAC", 3);
    // Three bytes are a, b and only the first byte of the euro sign; that lone byte gives one
    // U+FFFD.
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(std::u16string(cut), std::u16string(u"ab\uFFFD"));
    bkFree(cut);
    char16_t* bad = lcp_to_utf16_mt("x\xFFy\xC0\xAF", -1);
    // FF gives one replacement. C0 AF is an overlong form of '/', which must not decode to a
    // slash; each of its bytes is replaced by itself, giving two.
    EXPECT_EQ(std::u16string(bad), std::u16string(u"x\uFFFDy\uFFFD\uFFFD"));
    bkFree(bad);

    EXPECT_EQ(lcp_to_utf16_mt(nullptr, -1), nullptr);
    EXPECT_EQ(utf16_strlen(nullptr), 0u);
    // Unlike null, which gives null, an empty text gives an allocated string of length 0 that has
    // to be freed.
    char16_t* empty = lcp_to_utf16_mt("", -1);
    EXPECT_EQ(utf16_strlen(empty), 0u);
    bkFree(empty);
}

// Text handed between the array library and the code-page conversion comes
// back unchanged: both decode alike, malformed bytes included, and what the
// array library writes out decodes to the very characters it holds.
TEST(BkUtf16, AgreesWithTheArrayLibrary) {
    // The first literal is split because "\x9F" followed directly by e would be read as one longer
    // hex escape. The last text joins an invalid byte, an overlong form, an encoded surrogate and
    // a cut sequence.
    const char* texts[] = {"Gr\xC3\xB6\xC3\x9F" "e", "\xF0\x9F\x98\x80", "a\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\x9F",
                           "x\xFFy\xC0\xAF\xED\xA0\x80\xE2\x82"};
    for (const char* text : texts) {
        krArray* a = krCreateString(text);
        // Built from the element count, so it does not rely on a terminator after the array's
        // characters.
        const std::u16string held(krGetChars(a), krGetNumberOfElements(a));
        char16_t* wide = lcp_to_utf16_mt(text, -1);
        EXPECT_EQ(std::u16string(wide), held) << text;
        bkFree(wide);
        char* out = krArrayToString(a);
        // Compares decoded text, not bytes: malformed input was replaced when the array was made,
        // so the bytes written out may differ from those read in.
        wide = lcp_to_utf16_mt(out, -1);
        EXPECT_EQ(std::u16string(wide), held) << text;
        bkFree(wide);
        krFree(out);
        krDestroyArray(a);
    }
}

TEST(BkLibraries, LoadByNameFromPathAndLookUp) {
    const auto saved = korvel::platform::getEnv("PATH");
    // The relative entry stands first, so the search has to get past it to reach the staged
    // folder.
    korvel::platform::setEnv("PATH", std::string("relative:") + KORVEL_STAGE_BIN);
    // Starts at a value other than 0, so the 0 expected below proves that the call wrote it; the
    // failing load further down starts from 0 for the same reason.
    int error = -1;
    void* h = bkLoadLibrary("libkr.dll", &error);
    // Put back before the assertion, which leaves the test when it fails.
    korvel::platform::setEnv("PATH", saved);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_NE(bkFindSymbolInLibrary(h, "krGetEps"), nullptr);
    EXPECT_EQ(bkFindSymbolInLibrary(h, "noSuchEntry"), nullptr);
    bkUnloadLibrary(h);

    error = 0;
    EXPECT_EQ(bkLoadLibrary("no-such-library.dll", &error), nullptr);
    EXPECT_NE(error, 0);
    EXPECT_EQ(bkLoadLibrary(nullptr, nullptr), nullptr);
    bkUnloadLibrary(nullptr);
}

TEST(BkCycleCounter, BinsNestAndRevertTogether) {
    bkCpuCycleCounter counter;
    EXPECT_FALSE(counter.isEnabled());
    EXPECT_EQ(counter.privateEnterBin(3), -1);
    counter.setEnabled(true);
    EXPECT_EQ(counter.privateEnterBin(-1), -1);
    // kBins is one past the last bin, so it is refused like a negative number.
    EXPECT_EQ(counter.privateEnterBin(bkCpuCycleCounter::kBins), -1);

    const int outer = counter.privateEnterBin(9);
    const int inner = counter.privateEnterBin(4);
    EXPECT_GE(outer, 0);
    // The value returned grows with the depth of nesting, which lets a revert tell which bins were
    // entered later and must be left too.
    EXPECT_GT(inner, outer);
    counter.privateRevertBin(outer);  // leaves the inner bin too
    EXPECT_EQ(counter.binEntries(9), 1u);
    EXPECT_EQ(counter.binEntries(4), 1u);
    // The inner bin's time lies within the outer's; equality is allowed because both may measure
    // the same number of ticks.
    EXPECT_GE(counter.binTicks(9), counter.binTicks(4));
    counter.privateRevertBin(inner);  // already left: nothing changes
    counter.privateRevertBin(-1);
    EXPECT_EQ(counter.binEntries(4), 1u);
}

namespace {

// A catalogue as a program registers it: three messages of facility 0x7E,
// English texts and their Japanese translations in the Japanese code page.
int32_t addCalls = 0;
int32_t addMessages() { return ++addCalls, 0; }
int32_t removeMessages() { return 0; }

// Runs parallel to keys and english, index by index. The bits above the low 16 are the facility:
// 0x7E0001 >> 16 is 0x7E.
const int32_t ids[] = {0x7E0001, 0x7E0002, 0x7E0003, -1};
const char* const keys[] = {"TEST_INIT_ERROR", "TEST_USAGE", "TEST_ONLY_ENGLISH"};
const char* const english[] = {"Error: Initialize failed.\n", "Usage: give %s please.\n", "Only in English.\n"};
const char* const japanese[] = {
    "\x83\x47\x83\x89\x81\x5b\x3a\x20\x8f\x89\x8a\xfa\x89\xbb\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xdc\x82\xb5\x82\xbd"
    "\x81\x42\x0a",
    "\x8e\x67\x82\xa2\x95\xfb\x3a\x20\x25\x73\x20\x82\xf0\x8e\x77\x92\xe8\x82\xb5\x82\xc4\x82\xad\x82\xbe\x82\xb3\x82"
    "\xa2\x81\x42\x0a",
};
// One fewer than the primary table's three messages, so 0x7E0003 has no translation and shows the
// fallback to English.
const int32_t japaneseCount = 2;
const int32_t japaneseIds[] = {0x7E0001, 0x7E0002, -1};

const primary_message_table primary = {3, 0x7E, ids, keys, english, ""};
// Not const, as the kit changes its state: -1 while unregistered, 0 once the language is added,
// and -1 again when the primary table is removed.
message_table_record record = {0x7E, -1, japaneseIds, japanese, addMessages, removeMessages};
// Holds addresses of the record's own fields and of the count, so these must outlive the
// registration; as statics they do.
const language_message_table language = {&record, &record.ids, &record.texts, &japaneseCount};

const char* const kJapaneseInit = "エラー: 初期化に失敗しました。\n";
const char* const kJapaneseUsage = "使い方: %s を指定してください。\n";

class Catalogue : public testing::Test {
protected:
    void SetUp() override {
        // The order matters: a language is refused while its primary table is absent. A failed
        // assertion here also keeps the test body from running.
        ASSERT_EQ(bk_mem_add_primary_message_table(bkGetMemoryContext(), &primary), 0);
        ASSERT_EQ(bk_mem_add_language(bkGetMemoryContext(), "ja", &language), 0);
    }
    // Removing the primary table takes the translation with it, so the next test can register both
    // afresh.
    void TearDown() override { bk_mem_remove_primary_message_table(bkGetMemoryContext(), &primary); }
    // Copies the text, so tests compare contents. An unknown id must yield an empty text, not
    // null, for this to be valid.
    static std::string message(int32_t id) { return bk_get_message(bkGetMessageContext(id), id); }
};

}  // namespace

TEST_F(Catalogue, EnglishUnlessLangIsJapanese) {
    EXPECT_EQ(record.state, 0);
    // "j" is shorter than the language code, so it must not count as a partial match for "ja". The
    // null entry unsets LANG.
    for (const char* lang : {static_cast<const char*>(nullptr), "C", "en_US.UTF-8", "de_DE.UTF-8", "j"}) {
        LangGuard guard(lang);
        EXPECT_EQ(message(0x7E0001), english[0]) << (lang ? lang : "unset");
        EXPECT_EQ(message(0x7E0002), english[1]);
    }
    // Nothing is registered again after LANG changes: the language is chosen at lookup, not when
    // the tables are added.
    LangGuard guard("ja_JP.UTF-8");
    EXPECT_EQ(message(0x7E0001), kJapaneseInit);
    EXPECT_EQ(message(0x7E0002), kJapaneseUsage);
    EXPECT_EQ(message(0x7E0003), english[2]);  // no translation: English
}

TEST_F(Catalogue, ErrorPrintsToStandardErrorWithArguments) {
    {
        LangGuard guard("C");
        CaptureStderr();
        bk_error(bkGetErrorContext(0x7E0002), 0x7E0002, "rpkx");
        EXPECT_EQ(GetCapturedStderr(), "Usage: give rpkx please.\n");
    }
    LangGuard guard("ja_JP.UTF-8");
    CaptureStderr();
    bk_error(bkGetErrorContext(0x7E0002), 0x7E0002, "rpkx");
    bk_error(bkGetErrorContext(0x7E0001), 0x7E0001);
    // The translated format keeps its %s, so the argument lands where the Japanese sentence wants
    // it, and the two messages appear in call order.
    EXPECT_EQ(GetCapturedStderr(), std::string("使い方: rpkx を指定してください。\n") + kJapaneseInit);
}

TEST_F(Catalogue, UnknownIdsAndRemovedTables) {
    EXPECT_EQ(message(0x7E0009), "");
    EXPECT_EQ(message(0x7F0001), "");  // no table of that facility
    CaptureStderr();
    bk_error(bkGetErrorContext(0x7E0009), 0x7E0009);
    // With no text to print, the error still names the id in hexadecimal.
    EXPECT_THAT(GetCapturedStderr(), testing::HasSubstr("0x7E0009"));

    ASSERT_EQ(bk_mem_remove_primary_message_table(bkGetMemoryContext(), &primary), 0);
    EXPECT_EQ(message(0x7E0001), "");
    EXPECT_EQ(record.state, -1);
    EXPECT_NE(bk_mem_remove_primary_message_table(bkGetMemoryContext(), &primary), 0);
    // A translation needs its primary table; unknown languages and damaged
    // records are refused.
    EXPECT_NE(bk_mem_add_language(bkGetMemoryContext(), "ja", &language), 0);
    // Registered again so that the refusals below cannot be blamed on a missing primary table.
    ASSERT_EQ(bk_mem_add_primary_message_table(bkGetMemoryContext(), &primary), 0);
    EXPECT_NE(bk_mem_add_language(bkGetMemoryContext(), "xx", &language), 0);
    EXPECT_NE(bk_mem_add_language(bkGetMemoryContext(), nullptr, &language), 0);
    EXPECT_NE(bk_mem_add_primary_message_table(bkGetMemoryContext(), nullptr), 0);
    // Only the count is bad; facility 0x7D is not used by the other table, so the refusal is not
    // one of a duplicate.
    const primary_message_table damaged = {-4, 0x7D, ids, keys, english, ""};
    EXPECT_NE(bk_mem_add_primary_message_table(bkGetMemoryContext(), &damaged), 0);
}

// Every C entry of the base kit is guarded: an allocation of the kit that
// fails inside one is that entry's failure (1 from a table call, the empty
// text for a message, nothing printed by bk_error, null for a library) with
// errno ENOMEM, and the caller goes on. Each case runs in a child of its
// own, with the kit's first allocation after the set-up failing.
TEST(BkEntries, AnAllocationThatFailsInsideIsTheEntrysFailure) {
    const auto libbk = korvel::platform::moduleFileName(reinterpret_cast<const void*>(&bk_get_message));
    ASSERT_TRUE(libbk);
    struct Case {
        const char* entry;
        std::function<void()> setUp;
        std::function<bool()> failedAsItsContractSays;
    } cases[] = {
        {"bk_mem_add_primary_message_table", [] {},
         [] { return bk_mem_add_primary_message_table(bkGetMemoryContext(), &primary) == 1; }},
        {"bk_mem_add_language",
         [] { bk_mem_add_primary_message_table(bkGetMemoryContext(), &primary); },
         [] { return bk_mem_add_language(bkGetMemoryContext(), "ja", &language) == 1; }},
        {"bk_get_message",
         [] {
             bk_mem_add_primary_message_table(bkGetMemoryContext(), &primary);
             bk_mem_add_language(bkGetMemoryContext(), "ja", &language);
             // Selects the translation, so the lookup takes the Japanese path. No guard is needed,
             // as the change ends with the child.
             korvel::platform::setEnv("LANG", std::string("ja_JP.UTF-8"));
         },
         [] { return std::string(bk_get_message(bkGetMessageContext(0x7E0001), 0x7E0001)).empty(); }},
        {"bk_error",
         [] {
             bk_mem_add_primary_message_table(bkGetMemoryContext(), &primary);
             korvel::platform::setEnv("LANG", std::string("C"));
         },
         [] {
             CaptureStderr();
             bk_error(bkGetErrorContext(0x7E0002), 0x7E0002, "rpkx");
             return GetCapturedStderr().empty();
         }},
        {"bkLoadLibrary", [] {},
         [] {
             int error = 0;
             return bkLoadLibrary("no-such-library-anywhere.dll", &error) == nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto r = korvel::test::runWithFirstAllocationFailing(*libbk, c.failedAsItsContractSays, c.setUp);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}
