// The kit's messages and parameters, and a codestream written and rendered
// through the kit alone (as the video plug-in will use it).
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "jp2kit.h"
#include "test_support.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

struct Collect : kdu_message {
    void put_text(const char* text) override { text_ += text; }
    void flush(bool end) override {
        if (end) messages.push_back(text_), text_.clear();
    }
    std::vector<std::string> messages;
    std::string text_;
};

TEST(Jp2Kit, FormatterBreaksLongLinesAndErrorsNeverReturn) {
    Collect out;
    kdu_message_formatter formatter(&out, 20);
    formatter.put_text("a short line\nthen a line that is much longer than twenty");
    formatter.flush(true);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0], "a short line\nthen a line that is\nmuch longer than\ntwenty\n");

    // An error sink that returns leaves the kit through its exception.
    kdu_customize_errors(&formatter);
    siz_params bad;
    bad.set("Sdims", 0, 0, 0);
    EXPECT_THROW(bad.finalize_all(), kdu_exception);
    ASSERT_EQ(out.messages.size(), 2u);
    kdu_customize_errors(nullptr);
    EXPECT_THROW(bad.finalize_all(), kdu_exception);
}

// Text is UTF-8: a line without a blank breaks before the character the
// width would split (two, three and four bytes long), never inside it, and
// every byte arrives.
TEST(Jp2Kit, FormatterNeverSplitsACharacter) {
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (size_t lead = 0; lead < 4; ++lead) {
            std::string text(lead, 'x');
            for (int k = 0; k < 40; ++k) text += character;
            Collect out;
            kdu_message_formatter formatter(&out, 20);
            formatter.put_text(text.c_str());
            formatter.flush(true);
            ASSERT_EQ(out.messages.size(), 1u);
            std::string joined;
            size_t start = 0;
            for (size_t end; (end = out.messages[0].find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string line = out.messages[0].substr(start, end - start);
                EXPECT_LE(line.size(), 20u);
                EXPECT_EQ((line.size() - std::min(line.size(), lead * (start == 0))) % character.size(), 0u)
                    << character.size() << "-byte characters after " << lead << ": " << line;
                joined += line;
            }
            EXPECT_EQ(joined, text);
        }
    }
}

TEST(Jp2Kit, ParametersParseRecordsAndFields) {
    kdu_params p;
    ASSERT_TRUE(p.parse_string("Qstep={0.000010}"));
    ASSERT_TRUE(p.parse_string("Stiles={64,32},{8,4}"));
    ASSERT_TRUE(p.parse_string("Creversible=no"));
    EXPECT_FALSE(p.parse_string("Clayers="));
    EXPECT_FALSE(p.parse_string("Stiles={1,2"));
    double step = 0;
    int value = 0;
    bool flag = true;
    EXPECT_TRUE(p.get("Qstep", 0, 0, step));
    EXPECT_DOUBLE_EQ(step, 1e-5);
    EXPECT_TRUE(p.get("Stiles", 1, 1, value));
    EXPECT_EQ(value, 4);
    EXPECT_TRUE(p.get("Creversible", 0, 0, flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(p.get("Clayers", 0, 0, value));
    EXPECT_EQ(p.access_cluster("COD"), &p);
    EXPECT_EQ(p.access_cluster("XYZ"), nullptr);
}

// 16-bit signed samples through stripe compression and back through a
// restarted codestream, rendered at half resolution over a region.
TEST(Jp2Kit, CompressThenRenderThroughTheKit) {
    korvel::test::TempDir dir;
    const std::string file = (dir / "k.j2c").string();
    const int rows = 16, cols = 24;
    std::vector<kdu_int16> samples(rows * cols);
    for (int i = 0; i < rows * cols; ++i) samples[size_t(i)] = kdu_int16(i * 61 - 9000);
    {
        kdu_simple_file_target target;
        target.open(file.c_str());
        siz_params siz;
        siz.set("Sdims", 0, 0, rows);
        siz.set("Sdims", 0, 1, cols);
        siz.set("Sprecision", 0, 0, 16);
        siz.set("Ssigned", 0, 0, true);
        siz.set("Scomponents", 0, 0, 1);
        siz.parse_string("Clevels=2");
        kdu_codestream cs;
        cs.create(&siz, &target);
        kdu_stripe_compressor compressor;
        compressor.start(cs);
        int heights[] = {rows};
        bool isSigned[] = {true};
        int precisions[] = {16};
        compressor.push_stripe(samples.data(), heights, nullptr, nullptr, nullptr, precisions, isSigned);
        EXPECT_TRUE(compressor.finish());
        cs.destroy();
        target.close();
    }
    kdu_simple_file_source source(file.c_str());
    kdu_codestream cs;
    cs.create(&source);
    cs.enable_restart();
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            source.seek(0);
            cs.restart(&source);
        }
        kdu_channel_mapping mapping;
        ASSERT_TRUE(mapping.configure(cs));
        kdu_region_decompressor d;
        kdu_dims whole = d.get_rendered_image_dims(cs, &mapping, -1, pass, kdu_coords(1, 1));
        ASSERT_EQ(whole.size.x, pass ? 12 : 24);
        ASSERT_EQ(whole.size.y, pass ? 8 : 16);
        std::vector<kdu_int16> out(size_t(whole.area()), 0);
        kdu_int16* planes[] = {out.data()};
        d.start(cs, &mapping, -1, pass, 0x7FFFFFFF, whole, kdu_coords(1, 1));
        kdu_dims incomplete = whole, fresh;
        EXPECT_TRUE(d.process(planes, false, 1, whole.pos, whole.size.x, 0, 0, incomplete, fresh, 0));
        EXPECT_TRUE(incomplete.is_empty());
        EXPECT_FALSE(d.process(planes, false, 1, whole.pos, whole.size.x, 0, 0, incomplete, fresh, 0));
        d.finish();
        if (pass == 0) {
            EXPECT_EQ(out, samples);
        }
    }
    cs.destroy();
}

// Regions whose far edge lies past the largest coordinate still meet
// exactly where they overlap.
TEST(Jp2Kit, IntersectionsUpToTheLargestCoordinate) {
    const int top = std::numeric_limits<int>::max();
    struct Case {
        kdu_dims a, b;
        int x, width;
    } cases[] = {
        {{{2, 0}, {10, 1}}, {{5, 0}, {20, 1}}, 5, 7},
        {{{2, 0}, {3, 1}}, {{9, 0}, {4, 1}}, 9, 0},
        {{{top - 16, 0}, {16, 1}}, {{top - 1, 0}, {17, 1}}, top - 1, 1},
        {{{top - 16, 0}, {20, 1}}, {{top - 8, 0}, {top, 1}}, top - 8, 12},
        {{{-top, 0}, {top, 1}}, {{top - 4, 0}, {4, 1}}, top - 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        for (const kdu_dims r : {c.a.intersection(c.b), c.b.intersection(c.a)}) {
            EXPECT_EQ(r.pos.x, c.x);
            EXPECT_EQ(r.size.x, c.width);
            EXPECT_EQ(r.size.y, 1);
        }
    }
}

// The kit opens a file by name only when it is a regular file, and without
// waiting: a pipe nobody writes, a device, a folder or a link loop is the
// kit's error at once, for a plain codestream and a JP2 family alike. A
// file that keeps growing is read as long as it was when opened.
TEST(Jp2Kit, SourcesOpenOnlyRegularFilesAndReadThemAsTheyWere) {
    korvel::test::TempDir dir;
    for (const auto& name : korvel::test::hostileNames(dir))
        for (bool family : {false, true}) {
            const auto child = korvel::test::runInChild(
                [&] {
                    try {
                        if (family) {
                            jp2_family_src src;
                            src.open(name.path.c_str());
                        } else {
                            kdu_simple_file_source src(name.path.c_str());
                        }
                    } catch (const kdu_exception& e) {
                        std::printf("%s\n", e.what());
                        return 0;
                    }
                    return 3;
                });
            EXPECT_EQ(child.exitCode, 0) << name.label << (family ? " (family)" : "") << child.out << child.err;
            EXPECT_NE(child.out.find(family ? "Unable to open input file" : "Unable to open compressed data file"),
                      std::string::npos)
                << child.out;
        }
    const korvel::test::GrowingFile growing(dir / "growing.j2c", "head");
    const auto child = korvel::test::runInChild(
        [&] {
            kdu_simple_file_source plain(growing.path().c_str());
            jp2_family_src family;
            family.open(growing.path().c_str());
            // Each was opened at its own length (the file grew between them).
            if (plain.get_length() < 4 || family.length() < 4) return 3;
            // What is given ends at the length taken when opened.
            kdu_byte buffer[16];
            const bool plainEnds = plain.seek(plain.get_length() - 4) && plain.read(buffer, 16) == 4 &&
                                   plain.read(buffer, 16) == 0;
            const bool familyEnds = family.read_at(family.length() - 4, buffer, 16) == 4 &&
                                    family.read_at(family.length(), buffer, 16) == 0;
            return plainEnds && familyEnds ? 0 : 4;
        });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// A target opened by name writes a new file that takes the name when the
// target is closed: one destroyed unclosed (a failed write) leaves the old
// file, and a link to no file is refused, never followed or replaced.
TEST(Jp2Kit, TargetsNamedReplaceTheFileOnlyWhenClosed) {
    korvel::test::TempDir dir;
    const std::string bytes = "codestream bytes";
    for (bool family : {false, true}) {
        SCOPED_TRACE(family ? "family" : "plain");
        const auto file = dir / "out.j2c";
        korvel::test::writeFile(file, "old");
        const auto write = [&](bool close) {
            if (family) {
                jp2_family_tgt target;
                target.open(file.c_str());
                std::fwrite(bytes.data(), 1, bytes.size(), target.file());
                return !close || target.close();
            }
            kdu_simple_file_target target;
            target.open(file.c_str());
            target.write(reinterpret_cast<const kdu_byte*>(bytes.data()), int(bytes.size()));
            return !close || target.close();
        };
        ASSERT_TRUE(write(false));
        EXPECT_EQ(korvel::test::readFile(file), "old");
        ASSERT_TRUE(write(true));
        EXPECT_EQ(korvel::test::readFile(file), bytes);

        const auto dangling = dir / "dangling.j2c";
        std::filesystem::remove(dangling);
        std::filesystem::create_symlink(dir / "nowhere.j2c", dangling);
        const auto child = korvel::test::runInChild([&] {
            try {
                if (family) {
                    jp2_family_tgt target;
                    target.open(dangling.c_str());
                } else {
                    kdu_simple_file_target target;
                    target.open(dangling.c_str());
                }
            } catch (const kdu_exception& e) {
                std::printf("%s\n", e.what());
                return 0;
            }
            return 3;
        });
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
        EXPECT_NE(child.out.find("link to no file"), std::string::npos) << child.out;
        EXPECT_TRUE(std::filesystem::is_symlink(dangling));
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.j2c"));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// Byte `i` of an ICC profile of `bytes`: a grey display profile's header
// with no tags, then padding, as a profile may carry (OpenJPEG's tools
// take it).
kdu_byte profileByte(size_t i, size_t bytes) {
    static const std::string fields = "mntrGRAYXYZ ", d50("\0\0\xF6\xD6\0\1\0\0\0\0\xD3\x2D", 12);
    if (i < 4) return kdu_byte(bytes >> (24 - 8 * i));
    if (i == 8 || i == 9) return i == 8 ? 2 : 0x10;
    if (i >= 12 && i < 24) return kdu_byte(fields[i - 12]);
    if (i >= 36 && i < 40) return kdu_byte("acsp"[i - 36]);
    if (i >= 68 && i < 80) return kdu_byte(d50[i - 68]);
    return i >= 132 ? kdu_byte(i * 7) : 0;
}

std::vector<kdu_byte> paddedProfile(size_t bytes) {
    std::vector<kdu_byte> p(bytes);
    for (size_t i = 0; i < bytes; ++i) p[i] = profileByte(i, bytes);
    return p;
}

bool isPaddedProfile(const std::vector<kdu_byte>& p, size_t bytes) {
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i] != profileByte(i, bytes)) return false;
    return p.size() == bytes;
}

constexpr int greyRows = 12, greyCols = 16;

std::vector<kdu_byte> greySamples() {
    std::vector<kdu_byte> samples(greyRows * greyCols);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = kdu_byte(i * 37 + 11);
    return samples;
}

// A lossless grey JP2 written through the kit with the colour description given.
void writeGreyJp2(const std::string& file, jp2_colour colour) {
    jp2_family_tgt family;
    family.open(file.c_str());
    jp2_target jp2;
    jp2.open(&family);
    siz_params siz;
    siz.set("Sdims", 0, 0, greyRows);
    siz.set("Sdims", 0, 1, greyCols);
    siz.set("Sprecision", 0, 0, 8);
    siz.set("Ssigned", 0, 0, false);
    siz.set("Scomponents", 0, 0, 1);
    siz.finalize_all();
    kdu_codestream cs;
    cs.create(&siz, &jp2);
    cs.access_siz()->parse_string("Creversible=yes");
    cs.access_siz()->parse_string("Clevels=2");
    cs.access_siz()->finalize_all();
    jp2.access_dimensions().init(cs.access_siz(), true);
    jp2.access_colour() = std::move(colour);
    jp2.write_header();
    jp2.open_codestream(true);
    std::vector<kdu_byte> samples = greySamples();
    kdu_stripe_compressor compressor;
    compressor.start(cs);
    int heights[] = {greyRows};
    compressor.push_stripe(samples.data(), heights);
    compressor.finish();
    cs.destroy();
    jp2.close();
    family.close();
}

// The grey samples the kit renders from a JP2 source whose header is read.
std::vector<kdu_byte> renderGrey(jp2_source& jp2) {
    kdu_codestream cs;
    cs.create(&jp2);
    kdu_channel_mapping mapping;
    std::vector<kdu_byte> out;
    if (mapping.configure(&jp2, false)) {
        kdu_region_decompressor d;
        const kdu_dims whole = d.get_rendered_image_dims(cs, &mapping, -1, 0, kdu_coords(1, 1));
        out.assign(size_t(whole.area()), 0);
        kdu_byte* planes[] = {out.data()};
        d.start(cs, &mapping, -1, 0, 0x7FFFFFFF, whole, kdu_coords(1, 1));
        kdu_dims incomplete = whole, fresh;
        while (d.process(planes, false, 1, whole.pos, whole.size.x, 0, 0, incomplete, fresh, 8)) {
        }
        d.finish();
    }
    cs.destroy();
    return out;
}

// The samples of a binary PGM file: its last bytes (its header may hold comments).
std::string pgmSamples(const std::string& pgm, size_t samples) {
    return pgm.substr(pgm.size() - std::min(pgm.size(), samples));
}

// The resident size a child's peak is measured from (a forked child starts
// with its parent's peak).
long peakFromNow() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return korvel::test::peakResidentBytes();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr double sanitizerShadow = 1.125;  // the shadow of every byte held
#else
constexpr double sanitizerShadow = 1.0;
#endif

// What a check of the profile held "once" allows beside it: the fault it
// catches is a second copy (a whole profile more), so its bound lies half a
// profile above what is held, far from both. What the sanitizer adds (the
// shadow of every byte held, and of a freed block that its quarantine
// keeps: 14 MB for the writer's 80 MiB) and what the allocator keeps stay
// well inside that half.
constexpr double kSecondCopyRoom = 0.5;

// An ICC profile is bounded by its box and the memory, not by a fixed size:
// one of 80 MiB is written through the kit and read back, each holding it
// once (the writer nothing beside the description's own, the reader the
// profile it gives: neither a second copy), and OpenJPEG's decompressor decodes the file to the
// samples the kit renders. A claim beyond what the machine could back is
// std::bad_alloc before a page is touched, one beyond the file a damaged
// header, and a palette box beyond the most the format lets it hold is a
// damaged header read no further.
TEST(Jp2Kit, AnIccProfileIsBoundedByItsBoxAndTheMemoryAlone) {
    korvel::test::TempDir dir;
    const size_t profileBytes = size_t(80) << 20;
    const std::string file = (dir / "profile.jp2").string();
    const auto wrote = korvel::test::runInChild(
        [&] {
            jp2_colour colour;
            colour.method = 2;
            colour.icc = paddedProfile(profileBytes);
            const long before = peakFromNow();
            writeGreyJp2(file, std::move(colour));
            const long grown = korvel::test::peakResidentBytes() - before;
            std::printf("writing grew %ld bytes\n", grown);
            return grown < long(kSecondCopyRoom * double(profileBytes)) ? 0 : 3;
        });
    ASSERT_EQ(wrote.exitCode, 0) << wrote.out << wrote.err;
    const std::string expected(reinterpret_cast<const char*>(greySamples().data()), greyRows * greyCols);

    const auto peer = korvel::test::runProcess(
        {"/usr/bin/opj_decompress", "-i", file, "-o", (dir / "peer.pgm").string()});
    ASSERT_EQ(peer.exitCode, 0) << peer.out << peer.err;
    EXPECT_EQ(pgmSamples(korvel::test::readFile(dir / "peer.pgm"), expected.size()), expected);

    const auto read = korvel::test::runInChild(
        [&] {
            korvel::test::limitAddressSpace(2 * profileBytes);
            const long before = peakFromNow();
            jp2_family_src src;
            src.open(file.c_str());
            jp2_source jp2;
            if (!jp2.open(&src) || !jp2.read_header()) return 3;
            const long grown = korvel::test::peakResidentBytes() - before;
            std::printf("reading grew %ld bytes\n", grown);
            if (grown < 0.9 * double(profileBytes) ||
                grown > (sanitizerShadow + kSecondCopyRoom) * double(profileBytes))
                return 4;
            const std::vector<kdu_byte> rendered = renderGrey(jp2);
            if (std::string(rendered.begin(), rendered.end()) != expected) return 5;
            const jp2_colour& colour = jp2.access_colour();
            return colour.method == 2 && isPaddedProfile(colour.icc, profileBytes) ? 0 : 6;
        });
    EXPECT_EQ(read.exitCode, 0) << read.out << read.err;

    // The header of a grey JP2 whose box after the image header claims
    // `claim` bytes (a 64-bit length when it needs one) and whose file is
    // `fileBytes` long, sparse past what is written.
    const auto claiming = [&](const char* type, std::uint64_t claim, std::uint64_t fileBytes, const std::string& start) {
        const auto be = [](std::uint64_t v, int bytes) {
            std::string out;
            for (int k = bytes - 1; k >= 0; --k) out += char(v >> (8 * k));
            return out;
        };
        const std::string ihdr = be(22, 4) + "ihdr" + be(greyRows, 4) + be(greyCols, 4) + be(1, 2) + "\x07\x07\x00\x00"s;
        const bool wide = claim > 0xFFFFFFFFu - 16;
        const std::string head = wide ? be(1, 4) + type + be(claim + 16, 8) : be(claim + 8, 4) + type;
        const std::uint64_t header = 8 + ihdr.size() + head.size() + claim;
        const std::string bytes = "\x00\x00\x00\x0CjP  \r\n\x87\n"s + be(20, 4) + "ftypjp2 " + be(0, 4) + "jp2 " +
                                  be(1, 4) + "jp2h" + be(header + 8, 8) + ihdr + head + start;
        const fs::path path = dir / (std::string(type) + std::to_string(claim) + ".jp2");
        korvel::test::writeFile(path, bytes);
        fs::resize_file(path, fileBytes);
        return path;
    };
    const std::uint64_t tebibyte = 1ull << 40;
    const std::string method2 = "\x02\x00\x00"s;
    struct Case {
        fs::path file;
        const char* expected;
    } cases[] = {
        {claiming("colr", tebibyte, tebibyte + 4096, method2), "out of memory"},
        {claiming("colr", 1 << 20, 4096, method2), "damaged header"},
        {claiming("pclr", 0xC0000000u, 0xC0001000u, "\x04\x00\x01\x07"s), "damaged header"},
    };
    for (const Case& c : cases) {
        const auto child = korvel::test::runInChild(
            [&] {
                const long before = peakFromNow();
                std::string said;
                try {
                    jp2_family_src src;
                    src.open(c.file.c_str());
                    jp2_source jp2;
                    said = !jp2.open(&src) ? "not a JP2" : jp2.read_header() ? "read" : "damaged header";
                } catch (const std::bad_alloc&) {
                    said = "out of memory";
                }
                std::printf("%s\n", said.c_str());
                return korvel::test::peakResidentBytes() - before < (16L << 20) ? 0 : 3;
            });
        EXPECT_EQ(child.exitCode, 0) << c.file.filename() << child.out << child.err;
        EXPECT_EQ(child.out, std::string(c.expected) + "\n") << c.file.filename();
        fs::remove(c.file);
    }
}

// A file may hold millions of boxes of a few bytes: the walk over them
// reads the file through a window instead of making a system call for each
// box's header. A grey JP2 with 100 000 empty boxes between its header and
// its codestream (OpenJPEG's decompressor decodes it) is read and rendered
// with a few dozen reads.
TEST(Jp2Kit, ManySmallBoxesAreWalkedThroughAWindow) {
    korvel::test::TempDir dir;
    const std::string plain = (dir / "plain.jp2").string(), many = (dir / "many.jp2").string();
    jp2_colour grey;
    grey.method = 1;
    grey.enumerated = JP2_sLUM_SPACE;
    writeGreyJp2(plain, std::move(grey));
    const std::string bytes = korvel::test::readFile(plain);
    const size_t codestream = bytes.find("jp2c");
    ASSERT_NE(codestream, std::string::npos);
    std::string freeBoxes;
    for (int i = 0; i < 100000; ++i) freeBoxes += "\x00\x00\x00\x08" "free"s;
    korvel::test::writeFile(many, bytes.substr(0, codestream - 4) + freeBoxes + bytes.substr(codestream - 4));
    const std::string expected(reinterpret_cast<const char*>(greySamples().data()), greyRows * greyCols);

    const auto peer = korvel::test::runProcess({"/usr/bin/opj_decompress", "-i", many, "-o", (dir / "peer.pgm").string()});
    ASSERT_EQ(peer.exitCode, 0) << peer.out << peer.err;
    EXPECT_EQ(pgmSamples(korvel::test::readFile(dir / "peer.pgm"), expected.size()), expected);

    const long before = korvel::test::readSystemCalls();
    jp2_family_src src;
    src.open(many.c_str());
    jp2_source jp2;
    ASSERT_TRUE(jp2.open(&src) && jp2.read_header());
    const std::vector<kdu_byte> rendered = renderGrey(jp2);
    const long reads = korvel::test::readSystemCalls() - before;
    EXPECT_EQ(std::string(rendered.begin(), rendered.end()), expected);
    EXPECT_LT(reads, 200) << "reads for " << freeBoxes.size() << " bytes of boxes";
}


// A box's header made a 16-byte one whose 64-bit length is `length`; the
// box keeps its contents, and the super-box at `outer` (if any) grows by
// the 8 bytes.
std::string withLongLength(const std::string& bytes, size_t box, std::uint64_t length, size_t outer) {
    std::string longHeader = "\x00\x00\x00\x01"s + bytes.substr(box + 4, 4);
    for (int k = 7; k >= 0; --k) longHeader += char(length >> (8 * k));
    std::string out = bytes.substr(0, box) + longHeader + bytes.substr(box + 8);
    if (outer != std::string::npos) {
        std::uint32_t outerLength = 0;
        for (int k = 0; k < 4; ++k) outerLength = outerLength << 8 | std::uint8_t(out[outer + k]);
        for (int k = 0; k < 4; ++k) out[outer + k] = char((outerLength + 8) >> (24 - 8 * k));
    }
    return out;
}

// A box's length is measured against the room its container has left: one
// as large as a 64-bit length goes (the largest signed or unsigned, 2^63,
// or one that, added to where the box starts, passes the largest file
// position) claims more than any file holds. The codestream box, last in the file, is read up to the file's
// end, as one cut short is, and renders the image; any other such box (at
// the top or within a super-box) is not opened, and the header it is in is
// damaged. Positions asked of the file or of a box (a seek) are measured
// against what is left the same way. Each walk runs in a child: in the
// asan preset any overflow is a sanitizer report that ends it.
TEST(Jp2Kit, BoxLengthsUpToTheLargestAreMeasuredAgainstTheRoomLeft) {
    korvel::test::TempDir dir;
    const std::string plain = (dir / "plain.jp2").string();
    jp2_colour grey;
    grey.method = 1;
    grey.enumerated = JP2_sLUM_SPACE;
    writeGreyJp2(plain, std::move(grey));
    const std::string bytes = korvel::test::readFile(plain);
    const std::string expected(reinterpret_cast<const char*>(greySamples().data()), greyRows * greyCols);
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* box;
        const char* within;
        bool renders;
    } cases[] = {{"jp2c", nullptr, true}, {"jp2h", nullptr, false}, {"colr", "jp2h", false}};
    for (const Case& c : cases) {
        const size_t at = bytes.find(c.box) - 4, outer = c.within ? bytes.find(c.within) - 4 : std::string::npos;
        // Past the largest too: 2^63 and the largest unsigned are no less.
        for (const std::uint64_t length : {largest, largest - at + 1, largest + 1, ~std::uint64_t(0)}) {
            SCOPED_TRACE(std::string(c.box) + " of " + std::to_string(length) + " bytes");
            const std::string file = (dir / "long.jp2").string();
            const std::string longBox = withLongLength(bytes, at, length, outer);
            korvel::test::writeFile(file, longBox);
            const auto child = korvel::test::runInChild([&] {
                jp2_family_src src;
                src.open(file.c_str());
                jp2_source jp2;
                if (!jp2.open(&src)) return 2;
                if (!jp2.read_header()) return c.renders ? 3 : 0;
                if (!c.renders) return 4;
                if (jp2.get_length() != kdu_long(longBox.size() - at - 16)) return 5;
                const std::vector<kdu_byte> rendered = renderGrey(jp2);
                return std::string(rendered.begin(), rendered.end()) == expected ? 0 : 6;
            });
            EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
        }
    }
    const auto child = korvel::test::runInChild([&] {
        jp2_family_src src;
        src.open(plain.c_str());
        jp2_input_box box;
        kdu_byte b[8];
        if (!box.open(&src) || src.read_at(4, b, 8) != 8) return 2;
        for (const std::uint64_t position : {largest, largest - 4}) {
            if (src.read_at(kdu_long(position), b, 8) != 0) return 3;
            if (box.seek(kdu_long(position))) return 4;
        }
        return box.seek(4) && !box.seek(5) ? 0 : 5;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// The main header of a codestream of `components` 8-bit components on a
// grid of width x height in tiles of tileWidth x tileHeight, and one empty
// tile-part: what OpenJPEG reads before it lays out the coding parameters.
std::string mainHeader(std::uint32_t width, std::uint32_t height, std::uint32_t tileWidth, std::uint32_t tileHeight,
                       unsigned components) {
    const auto be = [](std::uint64_t v, int bytes) {
        std::string out;
        for (int k = bytes - 1; k >= 0; --k) out += char(v >> (8 * k));
        return out;
    };
    const auto segment = [&](unsigned marker, const std::string& body) { return be(marker, 2) + be(body.size() + 2, 2) + body; };
    std::string siz = be(0, 2) + be(width, 4) + be(height, 4) + be(0, 8) + be(tileWidth, 4) + be(tileHeight, 4) + be(0, 8) +
                      be(components, 2);
    for (unsigned c = 0; c < components; ++c) siz += "\x07\x01\x01"s;
    return "\xFF\x4F"s + segment(0xFF51, siz) + segment(0xFF52, "\x00\x00\x00\x01\x00\x05\x04\x04\x00\x01"s) +
           segment(0xFF5C, "\x40"s + std::string(16, '\x48')) + "\xFF\x90"s + be(10, 2) + be(0, 2) + be(14, 4) + "\x00\x01"s +
           "\xFF\x93\xFF\xD9"s;
}

// OpenJPEG lays out coding parameters for every tile and component while it
// reads a main header, before a decode can be counted (8 911 bytes a tile
// and 1 083 a tile-component, measured; counted 9 216 and 1 152). A header
// whose parameters alone are more than the memory there is (16384
// components in 65535 tiles: 1.2 TB, beyond the machine) is refused as
// memory before OpenJPEG reads it, at the cost of its size segment; so is
// one that fits the machine (200 components in 8192 tiles, 1.8 GB as
// OpenJPEG lays it out, which opj_decompress reads where memory allows) in
// a child with 256 MiB of address space to spare, where OpenJPEG's own
// allocation would fail part way.
TEST(Jp2Kit, CodingParametersAreBoundedByTheMemoryThereIs) {
    korvel::test::TempDir dir;
    struct Case {
        const char* name;
        std::string header;
        std::string expected;
    } cases[] = {
        {"beyond-memory.j2c", mainHeader(255, 257, 1, 1, 16384),
         "refused: Reading the codestream's main header takes about "},
        {"beyond-a-gigabyte.j2c", mainHeader(512, 512, 8, 4, 200),
         "refused: Reading the codestream's main header takes about 1963343872 bytes for the coding parameters of "
         "its 8192 tiles of 200 components, more than the address space left to the process ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool fitsTheMachine = c.expected.find("address space") != std::string::npos;
        if (fitsTheMachine && (!korvel::test::kAddressSpaceCanBeCapped ||
                               double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE)) < 4e9)) {
            // Without a cap (the sanitizer's shadow rules one out) OpenJPEG
            // would lay out all of it; a machine of less memory refuses it.
            continue;
        }
        const fs::path file = dir / c.name;
        korvel::test::writeFile(file, c.header);
        const auto child = korvel::test::runInChild(
            [&] {
                if (fitsTheMachine) korvel::test::limitAddressSpace(std::size_t(256) << 20);
                const long before = peakFromNow();
                std::string said;
                try {
                    kdu_simple_file_source source(file.c_str());
                    kdu_codestream codestream;
                    codestream.create(&source);
                    codestream.destroy();
                    said = "read";
                } catch (const kdu_memory_exception& e) {
                    said = std::string("refused: ") + e.what();
                } catch (const kdu_exception& e) {
                    said = std::string("kit error: ") + e.what();
                }
                const long grown = korvel::test::peakResidentBytes() - before;
                std::printf("%s\n%ld bytes more resident\n", said.c_str(), grown);
                return grown < (fitsTheMachine ? 320L << 20 : 16L << 20) ? 0 : 3;
            });
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
        EXPECT_EQ(child.out.rfind(c.expected, 0), 0u) << child.out;
    }
}

}  // namespace
