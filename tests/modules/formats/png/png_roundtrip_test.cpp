// Images written and read back through the module, checked against what
// Pillow decodes and what pngcheck sees in the file.
#include <gmock/gmock.h>

#include <random>
#include <sstream>

#include "png_test_support.h"

using namespace pngtest;
using korvel::test::readFile;
using korvel::test::runOracle;
using korvel::test::runProcess;

namespace {

// Writes images through the module, reads them back and has Pillow and pngcheck judge the same
// files. In the main round trip a Case yields random samples in file order, writeArrays turns them
// into the arrays write expects, and the result of read is compared with the samples directly; a
// raw copy of them goes to Pillow. The later tests set or omit ancillary data, list the chunks in
// the file and compare what info or read makes of them. Some start from files Pillow wrote, so
// that reading is also tested apart from the module's own writer.
struct Case {
    const char* name;
    // The PNG colour type: 0 grey, 2 RGB, 3 indexed, 4 grey with alpha, 6 RGB with alpha.
    int type;
    int depth;
    bool alphaArgument;  // alpha as its own array rather than a channel of the image
    // Null leaves the interlace argument of WriteArgs as it is by default.
    const char* interlace;
    // Width 13 leaves the last byte of a row partly filled at depths below 8: 13 bits at depth 1,
    // 26 at depth 2 and 52 at depth 4.
    std::size_t height = 7, width = 13;
};

// A structure field left unset (null) or set to an empty array.
bool isEmpty(const krArray* a) { return !a || krIsEmpty(a); }

// The final branch stands for type 6 and takes in any other number as well, so a new case must use
// a valid colour type.
int samplesOf(int type) { return type == 0 || type == 3 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4; }

// Image samples in the file's order (sample, column, row) for one case.
struct Image {
    std::size_t height = 7, width = 13, samples = 1;
    std::vector<std::uint16_t> values;  // values[s + samples * (x + width * y)]
    // Samples of a pixel lie together, then pixels of a row. With 3 samples and width 13, sample 0
    // at row 1, column 2 is at 0 + 3 * (2 + 13) = 45.
    std::uint16_t at(std::size_t y, std::size_t x, std::size_t s) const { return values[s + samples * (x + width * y)]; }
};

// Draws each sample from the full range of the case's depth. The generator is passed by reference
// and runs on from case to case, so inserting a case changes the data of those after it.
Image randomImage(const Case& c, std::mt19937& rng) {
    Image im;
    im.height = c.height;
    im.width = c.width;
    im.samples = samplesOf(c.type);
    // The largest value the depth can hold: 15 at depth 4, 65535 at depth 16. For indexed images
    // this is also the last entry of the 2^depth colormap the test builds, so no index points
    // outside it.
    const unsigned top = (c.type == 3 ? (1u << std::min(c.depth, 8)) : (1u << c.depth)) - 1u;
    std::uniform_int_distribution<unsigned> pick(0, top);
    im.values.resize(im.height * im.width * im.samples);
    for (auto& v : im.values) v = static_cast<std::uint16_t>(pick(rng));
    return im;
}

// The image as write takes it: rows x columns (x channels), plus alpha.
std::pair<Array, Array> writeArrays(const Image& im, const Case& c) {
    // Depths below 8 are still passed as one byte per sample; packing them is left to write.
    const krClassID cls = c.depth == 16 ? krUINT16_CLASS : krUINT8_CLASS;
    // An alpha passed separately does not count as a channel: rgba8 gives 3 channels plus alpha,
    // rgba16 keeps all 4 in the image, and grayalpha8 is left with 1 and so becomes a plain
    // matrix.
    const std::size_t channels = im.samples - (c.alphaArgument ? 1 : 0);
    Array image = channels == 1 ? numeric(cls, {im.height, im.width}) : numeric(cls, {im.height, im.width, channels});
    Array alpha = c.alphaArgument ? numeric(cls, {im.height, im.width}) : empty();
    for (std::size_t y = 0; y < im.height; ++y) {
        for (std::size_t x = 0; x < im.width; ++x) {
            for (std::size_t s = 0; s < im.samples; ++s) {
                const std::uint16_t v = im.at(y, x, s);
                // Alpha is the last sample of a pixel in both colour types that have one.
                const bool isAlpha = c.alphaArgument && s == im.samples - 1;
                krArray* target = isAlpha ? alpha.get() : image.get();
                // Goes from file order to column-major order, with one plane per channel. In a 7 x
                // 13 image, row 2, column 3, channel 1 lands at 2 + 7 * 3 + 91 = 114. The alpha
                // array has a single plane and so takes no plane offset.
                const std::size_t at = y + im.height * x + (isAlpha ? 0 : im.height * im.width * s);
                // The pointer type must match the class chosen above; 16-bit stores into a uint8
                // array would run past its end.
                if (c.depth == 16) {
                    static_cast<std::uint16_t*>(krGetData(target))[at] = v;
                } else {
                    static_cast<std::uint8_t*>(krGetData(target))[at] = static_cast<std::uint8_t>(v);
                }
            }
        }
    }
    return {std::move(image), std::move(alpha)};
}

// The first fifteen entries are the fifteen pairs of colour type and bit depth that PNG allows.
// Names must be unique, as each one names the .png and .raw files of its case.
const Case kCases[] = {
    {"gray1", 0, 1, false, nullptr},   {"gray2", 0, 2, false, nullptr},   {"gray4", 0, 4, false, nullptr},
    {"gray8", 0, 8, false, nullptr},   {"gray16", 0, 16, false, nullptr}, {"rgb8", 2, 8, false, nullptr},
    {"rgb16", 2, 16, false, nullptr},  {"index1", 3, 1, false, nullptr},  {"index2", 3, 2, false, nullptr},
    {"index4", 3, 4, false, nullptr},  {"index8", 3, 8, false, nullptr},  {"grayalpha8", 4, 8, true, nullptr},
    {"grayalpha16", 4, 16, true, nullptr}, {"rgba8", 6, 8, true, nullptr}, {"rgba16", 6, 16, false, nullptr},
    {"rgb8adam7", 2, 8, false, "adam7"}, {"gray2adam7", 0, 2, false, "adam7"}, {"rgba16adam7", 6, 16, true, "adam7"},
    // Rows are packed in blocks of a few hundred: images of several blocks
    // and a part, wider than the columns fetched ahead, each pass of an
    // interlaced one finding its rows in every block.
    {"rgba16tall", 6, 16, true, nullptr, 301, 37}, {"rgb8tall", 2, 8, false, nullptr, 525, 40},
    {"gray1tall", 0, 1, false, nullptr, 771, 21}, {"grayalpha16adam7tall", 4, 16, true, "adam7", 389, 29},
    {"index4adam7tall", 3, 4, false, "adam7", 517, 18},
};

}  // namespace

TEST_F(PngModuleTest, EveryColourTypeAndBitDepthReadsBackExactlyAndPillowAgrees) {
    // The fixed seed repeats the same images on each run, so a failing case can be reproduced.
    std::mt19937 rng(22);
    // Collects one line per case, so that a single Pillow process checks all the files after the
    // loop.
    std::ostringstream oracleCases;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Image im = randomImage(c, rng);
        auto [image, alpha] = writeArrays(im, c);
        const auto file = dir / (std::string(c.name) + ".png");
        WriteArgs w(std::move(image), file, c.type, c.depth);
        w.alpha = std::move(alpha);
        if (c.interlace) w.interlace = text(c.interlace);
        std::vector<double> palette;
        if (c.type == 3) {
            // One entry for each index the random image can contain, for instance 4 entries or 12
            // values at depth 2.
            const std::size_t entries = std::size_t(1) << c.depth;
            std::uniform_int_distribution<int> byte(0, 255);
            // Multiples of 1/255 are what a palette of bytes can hold exactly. That is why the map
            // read back can be compared for equality below, with no tolerance.
            for (std::size_t i = 0; i < entries * 3; ++i) palette.push_back(byte(rng) / 255.0);
            w.colormap = doubles(entries, 3, palette);
        }
        CallResult wr = write(w);
        ASSERT_TRUE(wr.ok()) << wr.error->identifier << ": " << wr.error->message;

        Array none = text("none");
        // "none" keeps alpha as a sample instead of blending it away. The 3 goes with the three
        // outputs used below: image, map and height.
        CallResult r = read(file, none.get(), 3);
        ASSERT_TRUE(r.ok()) << r.error->message;
        const krArray* out = r.output(0);
        const std::size_t* dims = krGetDimensions_730(out);
        // Read returns samples x columns x rows, the reverse of what write takes, and drops the
        // first dimension when there is one sample. In column-major storage this is file order, so
        // element i of the output matches im.values[i].
        if (im.samples == 1) {
            ASSERT_EQ(krGetNumberOfDimensions_730(out), 2u);
            EXPECT_EQ(dims[0], im.width);
            EXPECT_EQ(dims[1], im.height);
        } else {
            ASSERT_EQ(krGetNumberOfDimensions_730(out), 3u);
            EXPECT_EQ(dims[0], im.samples);
            EXPECT_EQ(dims[1], im.width);
            EXPECT_EQ(dims[2], im.height);
        }
        // 1-bit grey comes back as logical. 1-bit indexed stays uint8, because its values are
        // indices into the map.
        const krClassID expectedClass = c.depth == 16                 ? krUINT16_CLASS
                                        : c.depth == 1 && c.type != 3 ? krLOGICAL_CLASS
                                                                      : krUINT8_CLASS;
        // Stops the test on a wrong class, since the casts in the loop below rely on it.
        ASSERT_EQ(krGetClassID(out), expectedClass);
        // Counted rather than checked one by one, so a broken case gives one failure and not
        // thousands.
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < im.values.size(); ++i) {
            std::uint32_t expected = im.values[i];
            // Grey of 2 and 4 bits is spread over 0 to 255: a 2-bit 2 becomes 2 * 255 / 3 = 170, a
            // 4-bit 5 becomes 85. 1-bit grey stays 0 or 1, and indices are never scaled.
            if (c.type == 0 && (c.depth == 2 || c.depth == 4)) expected = expected * 255 / ((1u << c.depth) - 1);
            const std::uint32_t got = c.depth == 16 ? static_cast<const std::uint16_t*>(krGetData(out))[i]
                                                    : static_cast<const std::uint8_t*>(krGetData(out))[i];
            mismatches += got != expected;
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_EQ(krGetScalar(r.output(2)), double(im.height));
        const krArray* map = r.output(1);
        if (c.type == 3) {
            ASSERT_EQ(krGetM(map), palette.size() / 3);
            EXPECT_TRUE(std::equal(palette.begin(), palette.end(), krGetPr(map)));
        } else {
            EXPECT_TRUE(krIsEmpty(map));
        }

        std::string raw;
        // Two bytes per sample at any depth, low byte first, to match the '<u2' the script reads.
        // 0x1234 is stored as 0x34, 0x12.
        for (std::uint16_t v : im.values) raw += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
        korvel::test::writeFile(dir / (std::string(c.name) + ".raw"), raw);
        // Seven fields in the order the script unpacks them. It splits on white space, so neither
        // path may contain a space.
        oracleCases << file.string() << ' ' << (dir / (std::string(c.name) + ".raw")).string() << ' ' << im.height
                    << ' ' << im.width << ' ' << im.samples << ' ' << c.type << ' ' << c.depth << '\n';
    }

    // Pillow decodes every file to the samples written (16-bit colour to its
    // high bytes, 2- and 4-bit grey spread over 0..255, as Pillow keeps them).
    auto oracle = runOracle(R"(
import sys, numpy as np
from PIL import Image
for line in sys.stdin:
    f, raw, h, w, c, t, d = line.split()
    h, w, c, t, d = map(int, (h, w, c, t, d))
    exp = np.fromfile(raw, '<u2').reshape(h, w, c).astype(np.int64)
    if d == 16 and t != 0: exp >>= 8
    if t == 0 and d in (2, 4): exp = exp * 255 // (2 ** d - 1)
    im = Image.open(f); im.load()
    a = np.asarray(im).astype(np.int64)
    if t == 4 and im.mode == 'RGBA': a = a[..., [0, 3]]  # Pillow widens 16-bit grey with alpha
    ok = a.size == exp.size and (a.reshape(h, w, -1) == exp).all()
    print(f.rsplit('/', 1)[1], 'ok' if ok else 'bad', im.mode)
)",
                            oracleCases.str());
    ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
    // The spaces on both sides tie the match to the status column, which stands between file name
    // and mode.
    EXPECT_THAT(oracle.out, testing::Not(testing::HasSubstr(" bad "))) << oracle.out;
    // One line per case: without this, a script that had skipped files would pass for want of a
    // "bad".
    EXPECT_EQ(std::count(oracle.out.begin(), oracle.out.end(), '\n'), long(std::size(kCases))) << oracle.out;
}

namespace {

// The chunk types pngcheck lists, a run of IDAT chunks counted once.
std::vector<std::string> chunksListedByPngcheck(const std::filesystem::path& file) {
    auto r = runProcess({"/usr/bin/pngcheck", "-v", file.string()});
    // pngcheck returns nonzero for a file it finds faulty, so each call to this helper also checks
    // the file as a whole.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> chunks;
    const std::string marker = "chunk ";
    for (std::size_t at = r.out.find(marker); at != std::string::npos; at = r.out.find(marker, at + 1)) {
        // The type takes four characters after the marker and must be followed by " at offset".
        // This passes over the word "chunk" elsewhere in the output.
        if (r.out.compare(at + marker.size() + 4, 10, " at offset") != 0) continue;
        const std::string type = r.out.substr(at + marker.size(), 4);
        // Only neighbouring IDAT chunks merge, as their number depends on the amount of data. Two
        // tEXt chunks in a row stay two entries, so the tests can count them.
        if (chunks.empty() || chunks.back() != type || type != "IDAT") chunks.push_back(type);
    }
    return chunks;
}

}  // namespace

TEST_F(PngModuleTest, AncillaryChunksAreWrittenExactlyAsRequestedAndInfoReadsThemBack) {
    const auto file = dir / "full.png";
    Array image = numeric(krUINT8_CLASS, {5, 6});
    // Values 0 to 2 keep each index inside the three-entry colormap set below.
    for (std::size_t i = 0; i < 30; ++i) static_cast<std::uint8_t*>(krGetData(image.get()))[i] = i % 3;
    WriteArgs w(std::move(image), file, 3, 4);
    // Column-major, one column per colour component, so the three rows are black, a middle grey
    // and white.
    w.colormap = doubles(3, 3, {0, 0.5, 1, 0, 0.5, 1, 0, 0.5, 1});
    w.sigBits = row({4, 4, 4});
    // Two values for three map entries: the list may be shorter than the map, and info gives back
    // just these two.
    w.transparency = row({1.0, 0.5});
    w.background = num(2);
    w.gamma = num(0.45455);
    w.chroma = row({0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06});
    w.xRes = num(2835);
    w.yRes = num(1417);
    w.resUnit = text("meter");
    w.interlace = text("adam7");
    // A fixed time makes the ImageModTime text below predictable.
    w.modTime = row({2026, 12, 14, 19, 30, 5});
    // 500 and 499 characters sit on either side of the point where write turns to compression: in
    // the chunk list below, the first becomes zTXt and the second stays tEXt.
    const std::string longText(500, 'z'), shorterText(499, 'y');
    // Column-major again: five keywords, then their five texts in the same order. Title occurs
    // twice on purpose.
    w.textChunks = cellOfTexts(5, {"Title", "Comment", "author", "Creation Time", "Title", "short", longText,
                                   shorterText, "today", "second title"});
    CallResult wr = write(w);
    ASSERT_TRUE(wr.ok()) << wr.error->message;
    // Chromaticities without gamma would give a warning; here both are set.
    EXPECT_TRUE(wr.warnings.empty());

    EXPECT_THAT(chunksListedByPngcheck(file),
                testing::ElementsAre("IHDR", "gAMA", "sBIT", "cHRM", "PLTE", "tRNS", "bKGD", "pHYs", "tIME", "tEXt",
                                     "zTXt", "tEXt", "tEXt", "tEXt", "IDAT", "IEND"));

    CallResult r = info(file);
    ASSERT_TRUE(r.ok()) << r.error->message;
    const krArray* s = r.output(0);
    // Returns a pointer into the structure that r owns, so r has to outlive its use.
    auto field = [s](const char* name) { return krGetField_730(s, 0, name); };
    auto values = [&](const char* name) {
        const krArray* a = field(name);
        return std::vector<double>(krGetPr(a), krGetPr(a) + krGetNumberOfElements(a));
    };
    // The structure has its full set of fields whatever the file contains; those without a value
    // are there but empty, like the three checked further down.
    EXPECT_EQ(krGetNumberOfFields(s), 38);
    EXPECT_EQ(str(field("Filename")), file.string());
    EXPECT_EQ(str(field("Format")), "png");
    EXPECT_TRUE(isEmpty(field("FileModDate")) && isEmpty(field("FileSize")) && isEmpty(field("FormatVersion")));
    EXPECT_EQ(values("Width"), std::vector<double>{6});
    EXPECT_EQ(values("Height"), std::vector<double>{5});
    EXPECT_EQ(values("BitDepth"), std::vector<double>{4});
    EXPECT_EQ(str(field("ColorType")), "indexed");
    EXPECT_EQ(values("FormatSignature"), (std::vector<double>{137, 80, 78, 71, 13, 10, 26, 10}));
    EXPECT_EQ(str(field("InterlaceType")), "adam7");
    // The palette stores bytes, so 0.5 * 255 = 127.5 is rounded to 128 and comes back as 128 /
    // 255, not 0.5. The transparency value 0.5 goes the same way.
    EXPECT_EQ(values("Colormap"), (std::vector<double>{0, 128 / 255.0, 1, 0, 128 / 255.0, 1, 0, 128 / 255.0, 1}));
    EXPECT_EQ(str(field("Transparency")), "simple");
    EXPECT_EQ(values("SimpleTransparencyData"), (std::vector<double>{1, 128 / 255.0}));
    EXPECT_EQ(values("BackgroundColor"), std::vector<double>{2});
    // Gamma and chromaticities are stored in units of 1/100000, hence the tolerance.
    EXPECT_NEAR(values("Gamma")[0], 0.45455, 1e-5);
    EXPECT_THAT(values("Chromaticities"), testing::Pointwise(testing::DoubleNear(1e-5),
                                                             {0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06}));
    EXPECT_EQ(values("XResolution"), std::vector<double>{2835});
    EXPECT_EQ(values("YResolution"), std::vector<double>{1417});
    EXPECT_EQ(str(field("ResolutionUnit")), "meter");
    EXPECT_EQ(values("SignificantBits"), (std::vector<double>{4, 4, 4}));
    EXPECT_EQ(str(field("ImageModTime")), "14 Dec 2026 19:30:05 +0000");
    // Of two chunks with the same keyword the later one fills the field; "short" was overwritten.
    EXPECT_EQ(str(field("Title")), "second title");
    EXPECT_EQ(str(field("Comment")), longText);
    EXPECT_EQ(str(field("CreationTime")), "today");
    // Takes the texts whose keyword has no field of its own. Lower-case "author" ends up here, so
    // keywords are matched with their case. Each row holds a keyword and its text.
    const krArray* other = field("OtherText");
    ASSERT_TRUE(krIsCell(other));
    ASSERT_EQ(krGetM(other), 1u);
    EXPECT_EQ(str(krGetCell_730(other, 0)), "author");
    EXPECT_EQ(str(krGetCell_730(other, 1)), shorterText);
    EXPECT_TRUE(isEmpty(field("RenderingIntent")) && isEmpty(field("XOffset")) && isEmpty(field("Histogram")));
}

TEST_F(PngModuleTest, BackgroundNoneAndChromaticitiesWithoutGammaLeaveOnlyWhatWasAsked) {
    const auto file = dir / "plain.png";
    WriteArgs w(numeric(krUINT8_CLASS, {2, 2, 3}), file, 2, 8);
    w.background = text("none");
    // Without gamma this draws a warning but is not refused: the cHRM chunk is still written.
    w.chroma = row({0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06});
    CallResult wr = write(w);
    ASSERT_TRUE(wr.ok()) << wr.error->message;
    ASSERT_EQ(wr.warnings.size(), 1u);
    EXPECT_EQ(wr.warnings[0].identifier, "KORVEL:wpng:chromaticitiesNeedGamma");
    EXPECT_EQ(wr.warnings[0].message, "If you set the chromaticities, you should also set gamma.");
    // No bKGD, since "none" asks for no background. tIME appears although this test sets no
    // modification time.
    EXPECT_THAT(chunksListedByPngcheck(file), testing::ElementsAre("IHDR", "cHRM", "tIME", "IDAT", "IEND"));
}

TEST_F(PngModuleTest, InfoReportsAlphaSimpleTransparencyAndOnlyChunksReallyInTheFile) {
    // An 8-bit RGB image with alpha.
    const auto rgba = dir / "rgba.png";
    ASSERT_TRUE(write(WriteArgs(numeric(krUINT8_CLASS, {2, 3, 4}), rgba, 6, 8)).ok());
    CallResult a = info(rgba);
    ASSERT_TRUE(a.ok());
    // 24 is 8 bits times three colour channels. Alpha is not counted and shows up in Transparency
    // instead, and the colour type is likewise plain truecolor.
    EXPECT_EQ(krGetScalar(krGetField_730(a.output(0), 0, "BitDepth")), 24);
    EXPECT_EQ(str(krGetField_730(a.output(0), 0, "Transparency")), "alpha");
    EXPECT_EQ(str(krGetField_730(a.output(0), 0, "ColorType")), "truecolor");

    // A 16-bit grey image whose transparent grey is the top value.
    const auto grey = dir / "grey16.png";
    WriteArgs g(numeric(krUINT16_CLASS, {3, 3}), grey, 0, 16);
    // 1.0 maps to 65535 at this depth and back to exactly 1.0, so equality can be tested.
    g.transparency = num(1.0);
    ASSERT_TRUE(write(g).ok());
    CallResult b = info(grey);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(krGetScalar(krGetField_730(b.output(0), 0, "SimpleTransparencyData")), 1.0);

    // Files another tool wrote: one without ancillary chunks, one with an
    // sRGB chunk only (libpng derives gamma and chromaticities from it, the
    // file holds neither).
    const auto bare = dir / "bare.png", srgb = dir / "srgb.png";
    auto made = runOracle("from PIL import Image, PngImagePlugin\n"
                          "im = Image.new('L', (4, 3), 9)\n"
                          "im.save('" + bare.string() + "')\n"
                          "info = PngImagePlugin.PngInfo(); info.add(b'sRGB', b'\\x00')\n"
                          "im.save('" + srgb.string() + "', pnginfo=info)\n");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const auto& file : {bare, srgb}) {
        CallResult r = info(file);
        ASSERT_TRUE(r.ok()) << r.error->message;
        const krArray* s = r.output(0);
        // For srgb.png the Gamma and Chromaticities entries matter most: values libpng derived
        // must not be reported as if the file held them.
        for (const char* name : {"Gamma", "Chromaticities", "Colormap", "ImageModTime", "OtherText", "BackgroundColor",
                                 "SimpleTransparencyData", "Title"}) {
            EXPECT_TRUE(isEmpty(krGetField_730(s, 0, name))) << file << " " << name;
        }
        EXPECT_EQ(str(krGetField_730(s, 0, "Transparency")), "none");
        EXPECT_EQ(str(krGetField_730(s, 0, "ColorType")), "grayscale");
    }
    EXPECT_TRUE(isEmpty(krGetField_730(info(bare).output(0), 0, "RenderingIntent")));
    // The single data byte 0 of the sRGB chunk is the perceptual intent. The temporary result
    // lives to the end of the full expression, so the field pointer is still valid when str reads
    // it.
    EXPECT_EQ(str(krGetField_730(info(srgb).output(0), 0, "RenderingIntent")), "perceptual");
}

TEST_F(PngModuleTest, ReadCompositesAlphaOverTheBackgroundItIsGiven) {
    // One row of four pixels: opaque, transparent, half and a quarter.
    Array image = numeric(krUINT8_CLASS, {1, 4, 3});
    Array alpha = numeric(krUINT8_CLASS, {1, 4});
    auto* px = static_cast<std::uint8_t*>(krGetData(image.get()));
    auto* al = static_cast<std::uint8_t*>(krGetData(alpha.get()));
    const std::uint8_t alphas[] = {255, 0, 128, 64};
    for (int x = 0; x < 4; ++x) {
        // With 1 row and 4 columns each colour plane is 4 elements long, so red, green and blue of
        // pixel x are at x, 4 + x and 8 + x.
        px[x] = 200, px[4 + x] = 100, px[8 + x] = 50;
        al[x] = alphas[x];
    }
    const auto plain = dir / "plain.png", withBkgd = dir / "bkgd.png";
    // Copies go into the first file because the second write takes over the originals; the two
    // files then differ in the background alone.
    WriteArgs w(Array(krDuplicateArray(image.get())), plain, 6, 8);
    w.alpha = Array(krDuplicateArray(alpha.get()));
    ASSERT_TRUE(write(w).ok());
    WriteArgs wb(std::move(image), withBkgd, 6, 8);
    wb.alpha = std::move(alpha);
    wb.background = row({1, 0, 0});
    ASSERT_TRUE(write(wb).ok());

    // Steps three samples per pixel, so it suits composited results only, not kept, which has
    // four.
    auto pixel = [](const CallResult& r, int x) {
        const auto* d = static_cast<const std::uint8_t*>(krGetData(r.output(0)));
        return std::vector<int>{d[3 * x], d[3 * x + 1], d[3 * x + 2]};
    };
    // The three kinds of background: "none" keeps alpha, an empty array takes the file's own
    // colour or black, and a colour is used as given.
    Array none = text("none"), nothing = empty(), blue = row({0, 0, 1});
    CallResult kept = read(plain, none.get());
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(krGetDimensions_730(kept.output(0))[0], 4u);
    EXPECT_EQ(krGetClassID(kept.output(0)), krUINT8_CLASS);

    CallResult black = read(plain, nothing.get());  // no bKGD in the file: black
    ASSERT_TRUE(black.ok());
    EXPECT_EQ(krGetDimensions_730(black.output(0))[0], 3u);
    EXPECT_EQ(pixel(black, 0), (std::vector<int>{200, 100, 50}));
    EXPECT_EQ(pixel(black, 1), (std::vector<int>{0, 0, 0}));
    // Alpha 128 of 255 over black gives 200 * 128 / 255 = 100.4, then 50.2 and 25.1. The two
    // checks together allow one step of rounding either way.
    EXPECT_THAT(pixel(black, 2), testing::Pointwise(testing::Le(), std::vector<int>{101, 51, 26}));
    EXPECT_THAT(pixel(black, 2), testing::Pointwise(testing::Ge(), std::vector<int>{99, 49, 24}));

    CallResult fileColour = read(withBkgd, nothing.get());
    ASSERT_TRUE(fileColour.ok());
    EXPECT_EQ(pixel(fileColour, 1), (std::vector<int>{255, 0, 0}));
    CallResult given = read(withBkgd, blue.get());
    ASSERT_TRUE(given.ok());
    // A fully transparent pixel shows the background alone. Blue here, where the file's bKGD gave
    // red above, means that the caller's colour wins.
    EXPECT_EQ(pixel(given, 1), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(pixel(given, 0), (std::vector<int>{200, 100, 50}));
}

TEST_F(PngModuleTest, GammaOfZeroPassesTheCheckAndLibpngOnlyWarns) {
    const auto file = dir / "gamma0.png";
    WriteArgs w(numeric(krUINT8_CLASS, {2, 2}), file, 0, 8);
    // Zero lies on the edge of the argument check, which refuses negative values. The objection
    // comes from libpng as a warning, the write goes on, and no gAMA chunk is in the list below.
    w.gamma = num(0);
    CallResult r = write(w);
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_EQ(r.warnings[0].identifier, "KORVEL:png:libraryWarning");
    EXPECT_THAT(chunksListedByPngcheck(file), testing::ElementsAre("IHDR", "tIME", "IDAT", "IEND"));
}

// Texts beyond ASCII take more bytes than characters in the local code page;
// a name sized by its character count would come out cut. Chunk texts are
// Latin-1 in the file, as Pillow reads them: a keyword, a tEXt and a zTXt
// with characters between U+0080 and U+00FF.
TEST_F(PngModuleTest, FileNamesAndTextsBeyondAsciiArrive) {
    // The escaped bytes are U+1F600 in UTF-8: one code point in four bytes, next to letters that
    // take two.
    const auto file = dir / "Größe-\xF0\x9F\x98\x80.png";
    Array image = numeric(krUINT8_CLASS, {2, 3});
    WriteArgs w(std::move(image), file, 0, 8);
    std::string longText;
    // 500 characters are 1000 bytes in UTF-8 but 500 in Latin-1, the length at which the earlier
    // test saw a text become zTXt.
    for (int i = 0; i < 500; ++i) longText += "é";
    w.textChunks = cellOfTexts(3, {"Comment", "Schlüssel", "Title", "Größe", "Wert ¤ ÿ", longText});
    CallResult wr = write(w);
    ASSERT_TRUE(wr.ok()) << wr.error->identifier << ": " << wr.error->message;
    ASSERT_TRUE(std::filesystem::exists(file));
    // Exactly one entry, so the file exists under the full name and not also under a shortened
    // one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    EXPECT_THAT(chunksListedByPngcheck(file), testing::ElementsAre("IHDR", "tIME", "tEXt", "tEXt", "zTXt", "IDAT", "IEND"));
    // The length 13 is given because the string contains a null byte. The literal is split before
    // the e, which would otherwise be read as part of the hexadecimal escape.
    EXPECT_NE(readFile(file).find(std::string("Comment\0Gr\xF6\xDF" "e", 13)), std::string::npos);

    auto pillow = runOracle(R"(
import sys
from PIL import Image
t = Image.open(sys.stdin.read()).text
assert t == {'Comment': 'Gr\u00f6\u00dfe', 'Schl\u00fcssel': 'Wert \u00a4 \u00ff', 'Title': '\u00e9' * 500}, t
print('ok')
)", file.string());
    EXPECT_EQ(pillow.out, "ok\n") << pillow.err;

    CallResult r = info(file);
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(str(krGetField_730(r.output(0), 0, "Comment")), "Größe");
    EXPECT_EQ(str(krGetField_730(r.output(0), 0, "Title")), longText);
    const krArray* other = krGetField_730(r.output(0), 0, "OtherText");
    // OtherText may be null when no such text exists, so the pointer is tested before it is used.
    ASSERT_TRUE(other && krIsCell(other));
    EXPECT_EQ(str(krGetCell_730(other, 0)), "Schlüssel");
    EXPECT_EQ(str(krGetCell_730(other, 1)), "Wert ¤ ÿ");
}

// What Pillow writes arrives in each chunk's encoding: tEXt and zTXt (and
// every keyword) as Latin-1, iTXt as UTF-8.
TEST_F(PngModuleTest, TextChunksFromPillowArriveInTheirEncodings) {
    const auto file = dir / "pillow.png";
    auto made = runOracle(R"(
import sys
from PIL import Image, PngImagePlugin
info = PngImagePlugin.PngInfo()
info.add_text('Comment', 'Gr\u00f6\u00dfe')
info.add_text('Author', '\u00ff\u00e0' * 300, zip=True)
info.add_itxt('Title', '\u65e5\u672c Gr\u00f6\u00dfe \U0001f600')
info.add_itxt('Source', 'x\u00e9' * 300, zip=True)
info.add_text('Schl\u00fcssel', 'Wert \u00a4')
Image.new('L', (3, 2), 7).save(sys.stdin.read(), pnginfo=info)
)", file.string());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The chunks follow the order of the add calls. zip=True makes a zTXt of add_text but leaves
    // add_itxt an iTXt, with the compression inside the chunk.
    EXPECT_THAT(chunksListedByPngcheck(file),
                testing::ElementsAre("IHDR", "tEXt", "zTXt", "iTXt", "iTXt", "tEXt", "IDAT", "IEND"));

    CallResult r = info(file);
    ASSERT_TRUE(r.ok()) << r.error->message;
    const krArray* s = r.output(0);
    auto field = [s](const char* name) { return str(krGetField_730(s, 0, name)); };
    std::string author, source;
    for (int i = 0; i < 300; ++i) author += "ÿà", source += "xé";
    EXPECT_EQ(field("Comment"), "Größe");
    EXPECT_EQ(field("Author"), author);
    // These characters lie beyond Latin-1. Write refuses them in a text, but info must still
    // deliver them when an iTXt chunk brings them.
    EXPECT_EQ(field("Title"), "日本 Größe \xF0\x9F\x98\x80");
    EXPECT_EQ(field("Source"), source);
    // The other four keywords have fields of their own, so this one pair is what remains, its
    // keyword decoded from Latin-1 like its text.
    const krArray* other = krGetField_730(s, 0, "OtherText");
    ASSERT_TRUE(other && krIsCell(other));
    EXPECT_EQ(str(krGetCell_730(other, 0)), "Schlüssel");
    EXPECT_EQ(str(krGetCell_730(other, 1)), "Wert ¤");
}
