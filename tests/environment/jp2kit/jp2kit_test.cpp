// The kit's messages and parameters, and a codestream written and rendered
// through the kit alone (as the video plug-in will use it).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "jp2kit.h"
#include "test_support.h"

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
                },
                10);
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
        },
        60);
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
        }, 10);
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
        EXPECT_NE(child.out.find("link to no file"), std::string::npos) << child.out;
        EXPECT_TRUE(std::filesystem::is_symlink(dangling));
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.j2c"));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

}  // namespace
