// The gateway's and the commands' refusals, and damaged files.
#include <gmock/gmock.h>

#include <functional>

#include "png_test_support.h"

using namespace pngtest;
using korvel::test::readFile;
using korvel::test::writeFile;

// Feeds the module wrong arguments and broken PNG files and checks the error identifier, and in
// places the message, that comes back. The tests go from the option word through argument counts
// and file names to the values of single arguments, and then to files libpng cannot decode. All
// but the first write the files they need into dir before making the failing call. Beyond the
// error itself, some check what a failure leaves behind: the earlier file, stray files, live
// arrays and peak memory.
TEST_F(PngModuleTest, GatewayMatchesOptionPrefixesCaseSensitively) {
    EXPECT_TRUE(raised(call(1, {}), "KORVEL:png:tooFewInputs", "Too few inputs."));
    Array number = num(1), capital = text("Info"), unknown = text("inf"), name = text("x.png");
    EXPECT_TRUE(raised(call(1, {number.get()}), "KORVEL:png:badOptionString", "First input must an option string."));
    // "Info" differs from the option in case alone, and "inf" stops one letter short of it. Both
    // are refused, so the whole option word must stand at the start of the argument.
    EXPECT_TRUE(raised(call(1, {capital.get(), name.get()}), "KORVEL:png:unknownOption", "Unknown option."));
    EXPECT_TRUE(raised(call(1, {unknown.get(), name.get()}), "KORVEL:png:unknownOption"));

    // A longer word selects the command it begins with, which counts its own
    // arguments.
    Array information = text("information"), reader = text("readall"), writer = text("writer");
    // The identifier changes from png to ipng because the option has matched and the command now
    // does the counting. Info takes exactly one argument after the option word: none is too few,
    // two are too many.
    EXPECT_TRUE(raised(call(1, {information.get()}), "KORVEL:ipng:tooFewInputs", "Too few inputs."));
    EXPECT_TRUE(raised(call(1, {information.get(), name.get(), name.get()}), "KORVEL:ipng:tooManyInputs",
                       "Too many inputs."));
    // A file name alone is too few for reading. With a background as second argument, as in the
    // last call of this test, the count passes and the file gets opened.
    EXPECT_TRUE(raised(call(1, {reader.get(), name.get()}), "KORVEL:rpng:tooFewInputs"));
    EXPECT_TRUE(raised(call(1, {writer.get(), name.get()}), "KORVEL:wpng:tooFewInputs"));

    // File names: one row of characters, and a file that exists.
    Array twoRows(krCreateCharMatrixFromStrings_730(2, std::array<const char*, 2>{"ab", "cd"}.data()));
    Array missing = text((dir / "missing.png").string());
    // A 2 x 2 character matrix has the right class but two rows, so the check must look at the
    // shape as well as the class.
    EXPECT_TRUE(raised(call(1, {information.get(), twoRows.get()}), "KORVEL:png:filenameNotAString",
                       "Filename must be a string."));
    EXPECT_TRUE(raised(call(1, {information.get(), number.get()}), "KORVEL:png:filenameNotAString"));
    EXPECT_TRUE(raised(call(1, {information.get(), missing.get()}), "KORVEL:png:fileOpen", "Could not open file."));
    Array none = text("none");
    // A failed open carries the shared png identifier, not rpng, so info and read report a missing
    // file alike.
    EXPECT_TRUE(raised(call(1, {reader.get(), missing.get(), none.get()}), "KORVEL:png:fileOpen"));
}

TEST_F(PngModuleTest, ReadRefusesBackgroundsThatDoNotFitTheImage) {
    // Two files, because the form of a valid background depends on the colour type: three values
    // for RGB, a colormap index for indexed.
    const auto rgb = dir / "rgb.png", indexed = dir / "indexed.png";
    ASSERT_TRUE(write(WriteArgs(numeric(krUINT8_CLASS, {2, 2, 3}), rgb, 2, 8)).ok());
    WriteArgs w(numeric(krUINT8_CLASS, {2, 2}), indexed, 3, 8);
    // With a single map entry, 1 is the one index that fits; 0 lies below the range since indices
    // count from 1.
    w.colormap = doubles(1, 3, {0, 0, 0});
    ASSERT_TRUE(write(w).ok());
    // Two of the three values in outOfRange are fine, so each component has to be checked, not
    // just the first.
    Array outOfRange = row({0.5, 0.5, 1.5}), zero = num(0), word = text("white"), first = num(1);
    EXPECT_TRUE(raised(read(rgb, outOfRange.get()), "KORVEL:png:badBackgroundColor",
                       "Invalid background color specification."));
    EXPECT_TRUE(raised(read(indexed, zero.get()), "KORVEL:png:badBackgroundColor"));
    EXPECT_TRUE(raised(read(rgb, word.get()), "KORVEL:png:badBackgroundColor"));
    // The accepted counterpart: the same file with index 1 reads, so the refusal of 0 above came
    // from the value and not from passing a number.
    EXPECT_TRUE(read(indexed, first.get()).ok());
}

// Every refused write: the error of the first bad argument, and the file
// that was there before is left byte for byte, with nothing beside it.
TEST_F(PngModuleTest, RefusedOrFailedWriteLeavesTheExistingFileUntouched) {
    const auto file = dir / "kept.png";
    // Deliberately not a PNG, so any write that reached the file would show in the comparison.
    const std::string original = "the file that was here\n";
    struct Refusal {
        const char* what;
        // Gets a freshly built, valid WriteArgs and spoils it. Where the fault lies in a
        // combination, it sets several fields and keeps the others consistent, so that the
        // expected error is the one that applies.
        std::function<void(WriteArgs&)> change;
        const char* id;
    };
    // The starting point for each entry is a 2 x 3 RGB image of 8-bit samples. The last two
    // entries expect wpng:writeError instead of an argument error, so they cover a write that
    // fails in libpng.
    const Refusal refusals[] = {
        {"bit depth as text", [](WriteArgs& w) { w.bitDepth = text("8"); }, "KORVEL:png:badBitDepth"},
        {"two colour types", [](WriteArgs& w) { w.colourType = row({2, 2}); }, "KORVEL:png:badColorType"},
        {"colour type 5", [](WriteArgs& w) { w.colourType = num(5); }, "KORVEL:png:unknownColorType"},
        {"two channels for RGB", [](WriteArgs& w) { w.image = numeric(krUINT8_CLASS, {2, 3, 2}); },
         "KORVEL:wpng:imageDataMismatch"},
        {"16-bit data at depth 8", [](WriteArgs& w) { w.image = numeric(krUINT16_CLASS, {2, 3, 3}); },
         "KORVEL:wpng:imageDataMismatch"},
        {"alpha of another size", [](WriteArgs& w) {
             // Type 6 makes an alpha array legal. The 3 x 2 alpha has as many elements as the 2 x
             // 3 image, so comparing element counts would not catch it; the dimensions must match.
             w.colourType = num(6);
             w.alpha = numeric(krUINT8_CLASS, {3, 2});
         }, "KORVEL:wpng:imageDataMismatch"},
        {"file name as number", [](WriteArgs& w) { w.fileName = num(3); }, "KORVEL:png:filenameNotAString"},
        {"interlace as number", [](WriteArgs& w) { w.interlace = num(1); }, "KORVEL:png:interlaceNotAString"},
        {"unknown interlace", [](WriteArgs& w) { w.interlace = text("zigzag"); }, "KORVEL:png:badInterlace"},
        {"two significant bits for RGB", [](WriteArgs& w) { w.sigBits = row({8, 8}); }, "KORVEL:png:badSigbits"},
        {"significant bits above the depth", [](WriteArgs& w) { w.sigBits = row({9, 8, 8}); },
         "KORVEL:png:sigbitsOutOfRange"},
        {"indexed without colormap", [](WriteArgs& w) {
             // Indexed data has one channel, so the image is replaced too and the missing colormap
             // is the sole fault.
             w.colourType = num(3);
             w.image = numeric(krUINT8_CLASS, {2, 3});
         }, "KORVEL:png:badMap"},
        {"colormap of 257 colours", [](WriteArgs& w) {
             w.colourType = num(3);
             w.image = numeric(krUINT8_CLASS, {2, 3});
             // 257 x 3 = 771 values, all within 0 to 1, so nothing but the number of colours is
             // wrong: 8-bit indices reach 256 at most.
             w.colormap = doubles(257, 3, std::vector<double>(771, 0.5));
         }, "KORVEL:png:tooManyMapColors"},
        {"colormap value above 1", [](WriteArgs& w) { w.colormap = doubles(1, 3, {0, 1.5, 0}); },
         "KORVEL:png:badMapValue"},
        {"negative gamma", [](WriteArgs& w) { w.gamma = num(-1); }, "KORVEL:png:badGamma"},
        {"seven chromaticities", [](WriteArgs& w) { w.chroma = row({0, 0, 0, 0, 0, 0, 0}); },
         "KORVEL:png:badChromaSize"},
        {"chromaticity above 1", [](WriteArgs& w) { w.chroma = row({0, 0, 0, 0, 0, 0, 0, 2}); },
         "KORVEL:png:badChromaValue"},
        {"transparency as text", [](WriteArgs& w) { w.transparency = text("x"); }, "KORVEL:png:badTransparency"},
        {"transparency above 1", [](WriteArgs& w) { w.transparency = row({0.5, 2, 0}); },
         "KORVEL:png:badTransparencyValue"},
        {"one transparency value for RGB", [](WriteArgs& w) { w.transparency = num(0.5); },
         "KORVEL:png:badTransparency"},
        {"transparency with alpha", [](WriteArgs& w) {
             // The alpha has the image's size and the three transparency values suit RGB in number
             // and range, so what is refused is having both at once.
             w.colourType = num(6);
             w.alpha = numeric(krUINT8_CLASS, {2, 3});
             w.transparency = row({0, 0, 0});
         }, "KORVEL:png:transparencyWithAlpha"},
        {"resolution without unit", [](WriteArgs& w) {
             w.xRes = num(10);
             w.yRes = num(10);
         }, "KORVEL:png:partialResProps"},
        {"x resolution as text", [](WriteArgs& w) {
             // The y resolution and the unit are valid, which ties the error to x.
             w.xRes = text("a");
             w.yRes = num(10);
             w.resUnit = text("meter");
         }, "KORVEL:png:badXres"},
        {"unit inch", [](WriteArgs& w) {
             w.xRes = num(10);
             w.yRes = num(10);
             w.resUnit = text("inch");
         }, "KORVEL:png:badResunit"},
        {"background out of range", [](WriteArgs& w) { w.background = row({2, 0, 0}); },
         "KORVEL:png:badBackgroundColor"},
        {"text of one column", [](WriteArgs& w) { w.textChunks = Array(krCreateCellMatrix_730(1, 1)); },
         "KORVEL:png:badText"},
        {"text that is a number", [](WriteArgs& w) {
             w.textChunks = cellOfTexts(1, {"Title", "x"});
             // A 1 x 2 cell holds the keyword at index 0 and its text at index 1, so this replaces
             // the text and leaves the keyword valid.
             krSetCell_730(w.textChunks.get(), 1, krCreateDoubleScalar(1));
         }, "KORVEL:png:badTextValue"},
        // Chunks hold Latin-1: nothing beyond U+00FF in a text or a keyword.
        {"text beyond Latin-1", [](WriteArgs& w) { w.textChunks = cellOfTexts(2, {"Title", "Comment", "Größe", "日"}); },
         "KORVEL:png:badTextValue"},
        {"keyword beyond Latin-1", [](WriteArgs& w) { w.textChunks = cellOfTexts(1, {"Preis €", "10"}); },
         "KORVEL:png:badTextValue"},
        {"bit depth libpng refuses", [](WriteArgs& w) { w.bitDepth = num(3); }, "KORVEL:wpng:writeError"},
        {"no columns", [](WriteArgs& w) { w.image = numeric(krUINT8_CLASS, {2, 0, 3}); }, "KORVEL:wpng:writeError"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        // Written anew for each entry, so a case that damaged the file cannot make the following
        // ones fail as well.
        writeFile(file, original);
        WriteArgs w(numeric(krUINT8_CLASS, {2, 3, 3}), file, 2, 8);
        refusal.change(w);
        EXPECT_TRUE(raised(write(w), refusal.id));
        EXPECT_EQ(readFile(file), original);
        // The count must be 1, the kept file itself; a temporary file left behind by the failed
        // write would make it 2.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
    // The arguments are valid and only the directory "no" is missing. The count at the end of the
    // test also shows that it was not created.
    EXPECT_TRUE(raised(write(WriteArgs(numeric(krUINT8_CLASS, {2, 3, 3}), dir / "no" / "such.png", 2, 8)),
                       "KORVEL:png:fileOpen"));

    // The same arguments, well formed, replace the file.
    ASSERT_TRUE(write(WriteArgs(numeric(krUINT8_CLASS, {2, 3, 3}), file, 2, 8)).ok());
    // Byte 0 of a PNG signature is 0x89; the letters PNG follow at offsets 1 to 3.
    EXPECT_EQ(readFile(file).substr(1, 3), "PNG");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(PngModuleTest, DamagedFilesGiveLibpngsErrorsFromEveryCommand) {
    // A real image to break.
    Array image = numeric(krUINT8_CLASS, {40, 40, 3});
    // 40 x 40 x 3 = 4800 samples. The remainder stays below 251 and so fits a byte, and it jumps
    // about (0, 138, 25, ...) so that the image is not one flat colour.
    for (std::size_t i = 0; i < 4800; ++i) static_cast<std::uint8_t*>(krGetData(image.get()))[i] = (i * 7919) % 251;
    const auto good = dir / "good.png";
    ASSERT_TRUE(write(WriteArgs(std::move(image), good, 2, 8)).ok());
    const std::string bytes = readFile(good);

    std::string badCrc = bytes;
    // 8 signature bytes, 4 of length, 4 of type and 13 of header data put the CRC at offset 29.
    // XOR with a nonzero value is sure to change the byte.
    badCrc[29] ^= 0x55;  // the IHDR chunk's CRC
    const std::string truncated = bytes.substr(0, bytes.size() / 2);

    RawPng shortData;  // 16 x 16 declared, 8 x 8 of data
    // 16 rows of one filter byte and 16 samples need 272 bytes, while 8 rows of 9 give 72. The
    // header itself is valid, so the fault shows only when the image data is read.
    shortData.header(16, 16, 8, 0);
    shortData.grayData(8, 8);
    shortData.chunk("IEND", {});
    RawPng huge;  // within the format's range, beyond libpng's limits
    huge.header(0x7fffffff, 0x7fffffff, 8, 0);
    huge.grayData(8, 8);
    huge.chunk("IEND", {});
    RawPng claims;  // within libpng's limits, terabytes more than the file holds
    // 10^6 x 10^6 pixels of four 2-byte samples come to 8 x 10^12 bytes.
    claims.header(1000000, 1000000, 16, 6);
    claims.grayData(8, 8);
    claims.chunk("IEND", {});
    RawPng tooWide;  // beyond the format's range
    // 0x80000000 is one more than the largest width a PNG may declare, 2^31 - 1. The height is 1,
    // so the width alone is at fault.
    tooWide.header(0x80000000u, 1, 8, 0);
    tooWide.grayData(8, 1);
    tooWide.chunk("IEND", {});

    const std::pair<const char*, std::string> files[] = {
        {"badcrc.png", badCrc},
        {"truncated.png", truncated},
        {"short.png", std::string(shortData.bytes.begin(), shortData.bytes.end())},
        {"huge.png", std::string(huge.bytes.begin(), huge.bytes.end())},
        {"claims.png", std::string(claims.bytes.begin(), claims.bytes.end())},
        {"toowide.png", std::string(tooWide.bytes.begin(), tooWide.bytes.end())},
    };
    Array none = text("none");
    // Taken after none exists, so that array is in both counts. The results i and r die at the end
    // of each pass, and what remains above this number would be arrays a failing command did not
    // release.
    const std::size_t arraysBefore = korvel::kr::liveArrayCount();
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        writeFile(dir / name, content);
        CallResult i = info(dir / name);
        // Info fails on short.png too, although its header is sound, so the command reads on past
        // the header.
        EXPECT_TRUE(raised(i, "KORVEL:ipng:readError"));
        CallResult r = read(dir / name, none.get(), 3);
        EXPECT_TRUE(raised(r, "KORVEL:rpng:readError"));
        // The check above does not stop the test, so error is dereferenced only when there is one.
        if (!r.ok()) {
            EXPECT_FALSE(r.error->message.empty());
        }
    }
    EXPECT_EQ(korvel::kr::liveArrayCount(), arraysBefore);
    EXPECT_THAT(read(dir / "badcrc.png", none.get()).error->message, testing::HasSubstr("CRC"));
}

// An ancillary chunk whose length claims nearly 2 GB of a file of a few
// dozen bytes fails both commands as a short read, without libpng first
// allocating and clearing what the length claims.
TEST_F(PngModuleTest, ChunkLengthBeyondTheFileCostsNoMemory) {
    // A peak keeps counting a buffer that has already been freed, which a current figure would
    // miss.
    const long before = korvel::test::peakResidentBytes();
    Array none = text("none");
    // The lower-case first letter marks each type as ancillary. prIv is no standard chunk, so it
    // covers types libpng does not know.
    for (const char* type : {"tEXt", "zTXt", "iCCP", "sPLT", "prIv"}) {
        SCOPED_TRACE(type);
        RawPng png;
        png.header(8, 2, 8, 0);
        png.chunk(type, {'T', 'i', 't', 'l', 'e', 0, 0, 'x'});
        // Signature (8) and IHDR chunk (25) end at offset 33, the high byte of the next length.
        // The 8 data bytes thus turn into a claim of 2,130,706,440, still within the format's
        // limit, so the length itself is not malformed.
        png.bytes[33] = 0x7f;  // the chunk's length: 0x7f000008
        png.grayData(8, 2);
        png.chunk("IEND", {});
        png.save(dir / "long.png");
        EXPECT_TRUE(raised(info(dir / "long.png"), "KORVEL:ipng:readError", "Read Error"));
        EXPECT_TRUE(raised(read(dir / "long.png", none.get()), "KORVEL:rpng:readError", "Read Error"));
    }
    // 256 MiB leaves room for ordinary growth over ten calls but is far below what a single
    // claimed length would take.
    EXPECT_LT(korvel::test::peakResidentBytes() - before, 256L << 20);
}

TEST_F(PngModuleTest, DamagedAncillaryChunkIsAWarningAndTheImageStillReads) {
    RawPng png;
    png.header(8, 2, 8, 0);
    png.chunk("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'});
    // Must come before more chunks are added: at this point the last byte of the file is the last
    // byte of the tEXt chunk's CRC.
    png.bytes.back() ^= 1;  // its CRC
    png.grayData(8, 2);
    png.chunk("IEND", {});
    png.save(dir / "textcrc.png");
    Array none = text("none");
    CallResult r = read(dir / "textcrc.png", none.get());
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_EQ(r.warnings[0].identifier, "KORVEL:png:libraryWarning");
    EXPECT_THAT(r.warnings[0].message, testing::HasSubstr("CRC"));
    // Index 9 in an 8-wide image is column 1 of row 1 and should hold 8, so the image data after
    // the damaged chunk was decoded too.
    EXPECT_EQ(static_cast<const std::uint8_t*>(krGetData(r.output(0)))[9], 1 * 7 + 1);
}
