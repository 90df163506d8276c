// Where the module meets what it does not control: names that are no
// regular file, texts libpng would cut or change, messages quoting the
// file's own bytes, and memory that runs out.
#include <gmock/gmock.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "png_test_support.h"
#include "writer_cases.h"

using namespace pngtest;
using korvel::test::readFile;
using korvel::test::runInChild;
using korvel::test::runOracle;
using korvel::test::writeFile;

namespace {

Array chars(const std::u16string& units) { return korvel::host::charArray(units); }

// A two-column text cell of one row.
Array textRow(Array key, Array value) {
    Array c(krCreateCellMatrix_730(1, 2));
    krSetCell_730(c.get(), 0, krDuplicateArray(key.get()));
    krSetCell_730(c.get(), 1, krDuplicateArray(value.get()));
    return c;
}

std::size_t entriesIn(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

}  // namespace

// A pipe nobody writes would block fopen for ever, /dev/zero would feed
// libpng zeros, a folder reads as an error: every one is refused at once
// as a file that cannot be opened.
TEST_F(PngModuleTest, NamesThatAreNoRegularFileAreRefusedAtOnce) {
    for (const auto& hostile : korvel::test::hostileNames(dir)) {
        SCOPED_TRACE(hostile.label);
        auto r = runInChild([&] {
            Array infoOption = text("info"), readOption = text("read"), name = text(hostile.path), none = text("none");
            CallResult i = call(1, {infoOption.get(), name.get()});
            CallResult rd = call(1, {readOption.get(), name.get(), none.get()});
            const bool infoRefused = !i.ok() && i.error->identifier == "KORVEL:png:fileOpen";
            const bool readRefused = !rd.ok() && rd.error->identifier == "KORVEL:png:fileOpen";
            return (infoRefused ? 0 : 1) | (readRefused ? 0 : 2);
        });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}

// A file that keeps growing is read as far as it was when it was opened:
// the chunks before libpng's are counted up to that size, and libpng then
// fails on what follows, so neither command chases the growth.
TEST_F(PngModuleTest, FileThatKeepsGrowingIsReadOnlyAsFarAsItWasOpened) {
    RawPng head;
    head.header(8, 2, 8, 0);
    korvel::test::GrowingFile growing(dir / "growing.png", std::string(head.bytes.begin(), head.bytes.end()));
    auto r = runInChild([&] {
        Array none = text("none");
        const bool infoFailed = raised(info(growing.path()), "KORVEL:ipng:readError");
        const bool readFailed = raised(read(growing.path(), none.get()), "KORVEL:rpng:readError");
        return (infoFailed ? 0 : 1) | (readFailed ? 0 : 2);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A write the file-size limit stops half-way leaves the file that was there.
TEST_F(PngModuleTest, WriteStoppedByTheFileSizeLimitLeavesTheFileAsItWas) {
    const auto file = dir / "kept.png";
    const std::string original(1000, 'k');
    writeFile(file, original);
    auto r = runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{8192, 8192};
        setrlimit(RLIMIT_FSIZE, &limit);
        Array noise = numeric(krUINT8_CLASS, {300, 300, 3});
        auto* bytes = static_cast<std::uint8_t*>(krGetData(noise.get()));
        std::uint64_t state = 88172645463325252u;  // noise deflate cannot shrink below the limit
        for (std::size_t i = 0; i < 300 * 300 * 3; ++i) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            bytes[i] = static_cast<std::uint8_t>(state);
        }
        return raised(write(WriteArgs(std::move(noise), file, 2, 8)), "KORVEL:wpng:writeError") ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(file) == original);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

// libpng measures keywords and texts up to their first NUL and rewrites a
// keyword it does not like (cut to 79 bytes, blanks for bad bytes, spaces
// trimmed and joined), only warning. What it would not store as given is
// refused before anything is written.
TEST_F(PngModuleTest, TextLibpngWouldCutOrChangeIsRefusedAndTheFileKept) {
    const auto file = dir / "kept.png";
    const std::string original = "the file that was here\n";
    struct Refusal {
        const char* what;
        std::u16string key, value;
    };
    const Refusal refusals[] = {
        {"NUL in a text", u"Comment", std::u16string(u"ab\0cd", 5)},
        {"NUL in a compressed text", u"Comment", std::u16string(600, u'x') + std::u16string(1, u'\0') + u"tail"},
        {"NUL in a keyword", std::u16string(u"Com\0ment", 8), u"text"},
        {"empty keyword", u"", u"text"},
        {"keyword of 80 bytes", std::u16string(80, u'k'), u"text"},
        {"keyword of 80 Latin-1 letters", std::u16string(80, u'\u00e9'), u"text"},
        {"leading space", u" Title", u"text"},
        {"trailing space", u"Title ", u"text"},
        {"two spaces", u"My  Title", u"text"},
        {"no-break space", u"K\u00a0ey", u"text"},
        {"control character", u"Ti\ttle", u"text"},
        {"C1 control", u"Ti\u0085tle", u"text"},
        {"unpaired surrogate in a text", u"Comment", std::u16string(1, char16_t(0xD800)) + u"x"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        writeFile(file, original);
        WriteArgs w(numeric(krUINT8_CLASS, {2, 3}), file, 0, 8);
        w.textChunks = textRow(chars(refusal.key), chars(refusal.value));
        CallResult r = write(w);
        EXPECT_TRUE(raised(r, "KORVEL:png:badTextValue", "Invalid text chunk."));
        EXPECT_TRUE(r.warnings.empty());
        EXPECT_EQ(readFile(file), original);
        EXPECT_EQ(entriesIn(dir.path()), 1u);
    }
}

// At the edges of what a keyword may be, the file holds exactly what was
// given, as Pillow reads it and info reads it back.
TEST_F(PngModuleTest, KeywordsAtTheirLimitsAreStoredWhole) {
    const auto file = dir / "edges.png";
    const std::string longest(79, 'k');
    WriteArgs w(numeric(krUINT8_CLASS, {2, 3}), file, 0, 8);
    w.textChunks = cellOfTexts(3, {longest, "K\u00e9y w\u00f6rd", "~", "79", "line one\nline \u00a0two", "x"});
    CallResult r = write(w);
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_TRUE(r.warnings.empty());
    auto pillow = runOracle(R"(
import sys
from PIL import Image
t = Image.open(sys.stdin.read()).text
assert t == {'k' * 79: '79', 'K\u00e9y w\u00f6rd': 'line one\nline \u00a0two', '~': 'x'}, t
print('ok')
)", file.string());
    EXPECT_EQ(pillow.out, "ok\n") << pillow.err;
    CallResult i = info(file);
    ASSERT_TRUE(i.ok()) << i.error->message;
    const krArray* other = krGetField_730(i.output(0), 0, "OtherText");
    ASSERT_TRUE(other && krIsCell(other) && krGetM(other) == 3);
    EXPECT_EQ(str(krGetCell_730(other, 0)), longest);
    EXPECT_EQ(str(krGetCell_730(other, 1)), "K\u00e9y w\u00f6rd");
    EXPECT_EQ(str(krGetCell_730(other, 4)), "line one\nline \u00a0two");
}

// Words and names are compared and used whole: a NUL does not end them
// early, so "none" followed by more is not "none", and a name with a NUL
// or an unpaired surrogate names no file (it would name another one).
TEST_F(PngModuleTest, WordsAndNamesAreTakenWhole) {
    const auto file = dir / "kept.png";
    const std::string original = "the file that was here\n";
    struct Refusal {
        const char* what;
        std::function<void(WriteArgs&)> change;
        const char* id;
    };
    const Refusal refusals[] = {
        {"interlace none and more", [](WriteArgs& w) { w.interlace = chars(std::u16string(u"none\0x", 6)); },
         "KORVEL:png:badInterlace"},
        {"unit meter and more", [](WriteArgs& w) {
             w.xRes = num(10);
             w.yRes = num(10);
             w.resUnit = chars(std::u16string(u"meter\0", 6));
         }, "KORVEL:png:badResunit"},
        {"background none and more", [](WriteArgs& w) { w.background = chars(std::u16string(u"none\0", 5)); },
         "KORVEL:png:badBackgroundColor"},
        {"name with a NUL", [&](WriteArgs& w) { w.fileName = chars(u"" + std::u16string(u"\0x", 2)); },
         "KORVEL:png:filenameNotAString"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        writeFile(file, original);
        WriteArgs w(numeric(krUINT8_CLASS, {2, 3, 3}), file, 2, 8);
        refusal.change(w);
        EXPECT_TRUE(raised(write(w), refusal.id));
        EXPECT_EQ(readFile(file), original);
        EXPECT_EQ(entriesIn(dir.path()), 1u);
    }

    // A name whose first part names a file of its own is still refused.
    std::u16string name;
    for (char c : file.string()) name += static_cast<char16_t>(static_cast<unsigned char>(c));
    WriteArgs w(numeric(krUINT8_CLASS, {2, 3, 3}), file, 2, 8);
    w.fileName = chars(name + std::u16string(u"\0.bak", 5));
    EXPECT_TRUE(raised(write(w), "KORVEL:png:filenameNotAString"));
    EXPECT_EQ(readFile(file), original);
    const auto image = dir / "image.png";
    ASSERT_TRUE(write(WriteArgs(numeric(krUINT8_CLASS, {2, 3}), image, 0, 8)).ok());
    std::u16string imageName;
    for (char c : image.string()) imageName += static_cast<char16_t>(static_cast<unsigned char>(c));
    Array infoOption = text("info"), readOption = text("read"), none = text("none");
    for (const std::u16string& bad : {imageName + std::u16string(u"\0junk", 5), imageName + std::u16string(1, char16_t(0xDC00))}) {
        Array n = chars(bad);
        EXPECT_TRUE(raised(call(1, {infoOption.get(), n.get()}), "KORVEL:png:filenameNotAString"));
        EXPECT_TRUE(raised(call(1, {readOption.get(), n.get(), none.get()}), "KORVEL:png:filenameNotAString"));
    }
    Array readBackground = chars(std::u16string(u"none\0x", 6)), imageText = text(image.string());
    EXPECT_TRUE(raised(call(1, {readOption.get(), imageText.get(), readBackground.get()}),
                       "KORVEL:png:badBackgroundColor"));
}

// libpng quotes a file's keyword in its messages byte for byte, and those
// bytes are ISO 8859-1: the warning carries the keyword's characters, as
// valid text.
TEST_F(PngModuleTest, WarningsQuotingLatin1KeywordsArriveAsTheirCharacters) {
    RawPng png;
    png.header(3, 2, 8, 0);
    // An embedded grey colour profile whose rendering intent is out of
    // range, under the name "Kéy". The bytes after its header vary, so the
    // chunk is as long as libpng wants one to be before it looks inside.
    std::string profile(400, '\0');
    auto put = [&profile](std::size_t at, const std::string& bytes) { profile.replace(at, bytes.size(), bytes); };
    put(0, std::string("\0\0\x01\x90", 4));  // its length, 400
    put(8, std::string("\x02\x10\0\0", 4));
    put(12, "mntrGRAYXYZ ");
    put(36, "acsp");
    put(64, std::string("\0\0\0\x09", 4));  // intent 9
    put(68, std::string("\0\0\xf6\xd6\0\x01\0\0\0\0\xd3\x2d", 12));  // D50
    std::uint32_t state = 12345;
    for (std::size_t i = 132; i < profile.size(); ++i) profile[i] = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    uLongf size = compressBound(static_cast<uLong>(profile.size()));
    std::vector<std::uint8_t> packed(size);
    compress(packed.data(), &size, reinterpret_cast<const Bytef*>(profile.data()), static_cast<uLong>(profile.size()));
    packed.resize(size);
    std::vector<std::uint8_t> iccp = {'K', 0xE9, 'y', 0, 0};
    iccp.insert(iccp.end(), packed.begin(), packed.end());
    png.chunk("iCCP", iccp);
    png.grayData(3, 2);
    png.chunk("IEND", {});
    const auto file = dir / "profile.png";
    png.save(file);

    CallResult r = info(file);
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_EQ(r.warnings[0].identifier, "KORVEL:png:libraryWarning");
    EXPECT_THAT(r.warnings[0].message, testing::HasSubstr("K\u00e9y"));
    EXPECT_THAT(r.warnings[0].message, testing::Not(testing::HasSubstr("\xEF\xBF\xBD")));
}

#if !defined(__SANITIZE_ADDRESS__)
// A buffer the module itself cannot get is the module's "Out of memory."
// error, not an exception the host cannot name.
TEST_F(PngModuleTest, MemoryTheModuleCannotGetIsItsOutOfMemoryError) {
    // One row of a 16-bit RGBA image a million pixels wide: 8 MB.
    RawPng png;
    png.header(1000000, 1, 16, 6);
    std::vector<std::uint8_t> raw(1 + 8000000, 0);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    png.chunk("IDAT", packed);
    png.chunk("IEND", {});
    const auto file = dir / "wide.png";
    png.save(file);

    auto r = runInChild([&] {
        malloc_trim(0);  // memory freed by earlier tests would serve the row
        Array option = text("info"), name = text(file.string());
        std::ifstream statm("/proc/self/statm");
        long pages = 0;
        statm >> pages;
        const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit limit{now + (4u << 20), now + (4u << 20)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
        CallResult i = call(1, {option.get(), name.get()});
        if (i.ok()) return 2;
        std::printf("%s: %s", i.error->identifier.c_str(), i.error->message.c_str());
        return i.error->identifier == "KORVEL:png:outOfMemory" && i.error->message == "Out of memory." ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(info(file).ok());  // with the memory there, the file reads
}
#endif

namespace {

// A zTXt, or a compressed iTXt, whose text is `length` letters: deflate
// packs it into a thousandth of that.
std::vector<std::uint8_t> compressedText(const std::string& keyword, std::size_t length, bool international) {
    const std::vector<std::uint8_t> letters(length, 'a');
    uLongf size = compressBound(static_cast<uLong>(length));
    std::vector<std::uint8_t> packed(size);
    compress2(packed.data(), &size, letters.data(), static_cast<uLong>(length), 9);
    packed.resize(size);
    std::vector<std::uint8_t> data(keyword.begin(), keyword.end());
    if (international) {
        data.insert(data.end(), {0, 1, 0, 'e', 'n', 0, 0});  // compressed, deflate, "en", no translation
    } else {
        data.insert(data.end(), {0, 0});
    }
    data.insert(data.end(), packed.begin(), packed.end());
    return data;
}

}  // namespace

// libpng inflates and keeps every compressed text (up to 8 MB each, a
// thousand of them), so a file of a few kilobytes a text would cost
// gigabytes. read, which needs no text, has libpng skip them; info takes
// texts that inflate to 64 MiB together and refuses a file whose texts
// inflate to more before libpng inflates any.
TEST_F(PngModuleTest, CompressedTextsCostMemoryOnlyUpToABound) {
    auto build = [&](const std::filesystem::path& path, int zText, int iText) {
        RawPng png;
        png.header(8, 2, 8, 0);
        for (int i = 0; i < zText; ++i) png.chunk("zTXt", compressedText("Note" + std::to_string(i), 7'000'000, false));
        png.grayData(8, 2);
        for (int i = 0; i < iText; ++i) png.chunk("iTXt", compressedText("Intl" + std::to_string(i), 7'000'000, true));
        png.chunk("IEND", {});
        png.save(path);
    };
    build(dir / "within.png", 8, 1);   // 63 000 000 bytes of text
    build(dir / "beyond.png", 9, 1);   // 70 000 000
    build(dir / "many.png", 20, 20);   // 280 000 000, in a file of 300 KB

    auto grows = [&](const std::function<bool()>& call) {
        auto r = korvel::test::runInChild([&] {
            const long before = korvel::test::peakResidentBytes();
            const bool expected = call();
            const long grown = korvel::test::peakResidentBytes() - before;
            std::printf("grew %ld MiB", grown >> 20);
            return expected && grown < (32L << 20) ? 0 : 1;
        });
        return r;
    };
    Array none = text("none");
    for (const char* name : {"within.png", "beyond.png", "many.png"}) {
        SCOPED_TRACE(name);
        auto r = grows([&] {
            CallResult c = read(dir / name, none.get());
            return c.ok() && krGetNumberOfElements(c.output(0)) == 16;
        });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    for (const char* name : {"beyond.png", "many.png"}) {
        SCOPED_TRACE(name);
        auto r = grows([&] {
            return raised(info(dir / name), "KORVEL:ipng:readError",
                          "The compressed text chunks inflate to more than 67108864 bytes.");
        });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    CallResult within = info(dir / "within.png");
    ASSERT_TRUE(within.ok()) << within.error->message;
    const krArray* other = krGetField_730(within.output(0), 0, "OtherText");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(krGetM(other), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(krGetNumberOfElements(krGetCell_730(other, 9 + i)), 7'000'000u) << str(krGetCell_730(other, i));
    }
}

// The write command as a writer of named files, judged by pngcheck.
class PngWriterTest : public PngModuleTest {
protected:
    korvel::test::WriterUnderTest writer() {
        return {".png", "old contents\n",
                [this](const std::string& name) {
                    Array image = numeric(krUINT8_CLASS, {3, 5});
                    auto* bytes = static_cast<std::uint8_t*>(krGetData(image.get()));
                    for (std::size_t i = 0; i < 15; ++i) bytes[i] = static_cast<std::uint8_t>(17 * i);
                    return write(WriteArgs(std::move(image), name, 0, 8)).ok();
                },
                [](const std::filesystem::path& file) {
                    return korvel::test::runProcess({"/usr/bin/pngcheck", "-q", file.string()}).exitCode == 0;
                }};
    }
};

// A write goes as far as a plain write by the same user would go, and keeps
// the file's owner, its other names and its mode.
TEST_F(PngWriterTest, GoesAsFarAsAPlainWriteAndKeepsWhatTheFileIs) {
    korvel::test::expectWriterKeepsTheFileSystemsRules(writer());
}

TEST_F(PngWriterTest, RefusesALinkAnotherUserPlantedInASharedFolder) {
    korvel::test::expectWriterRefusesAPlantedLink(writer());
}

// Run by the test below under strace, with the name to write; alone, it
// writes a file of its own and has pngcheck judge it.
TEST_F(PngWriterTest, WritesTheFileItIsGiven) {
    const char* given = std::getenv("KORVEL_TEST_WRITE_TARGET");
    const std::filesystem::path target = given ? std::filesystem::path(given) : dir / "written.png";
    ASSERT_TRUE(writer().write(target.string()));
    ASSERT_EQ(::write(2, "<<reported>>", 12), 12);
    EXPECT_TRUE(writer().written(target));
}

// The module syncs the new file before it takes the name and the folder
// after, before the write returns, for a file replaced and a file made.
TEST_F(PngWriterTest, SyncsTheFileAndItsFolderBeforeReportingSuccess) {
    const auto target = dir / "traced.png";
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "replaced" : "made");
        if (existing) writeFile(target, "old contents\n");
        const auto lines = korvel::test::traceSelf("PngWriterTest.WritesTheFileItIsGiven",
                                                   {"KORVEL_TEST_WRITE_TARGET=" + target.string()});
        if (!lines) GTEST_SKIP() << "strace is not installed";
        korvel::test::expectSyncedBeforeSuccess(*lines, target, "<<reported>>");
        std::filesystem::remove(target);
    }
}
