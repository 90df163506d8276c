// getField and setField: the value forms, the consistency rules and the
// refusals, each by its identifier.
#include <functional>

#include "tiff_test_support.h"

using namespace tiffgate_test;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

using Tags = std::vector<std::pair<double, double>>;

// Each test gets its own temporary directory and its own gateway. Nearly everything goes through
// fresh, which prepares a file, and set, which hands back the outcome of one setField call for the
// test to judge.
class TiffFields : public testing::Test {
protected:
    // Declared before the gateway, so it is destroyed after it: the module goes first and the
    // directory holding its files second.
    korvel::test::TempDir dir;
    Gate gate;
    // Numbers the files of one test from 0. SetValuesComeBackThroughGetField relies on this when
    // it reopens its second file by name.
    int files = 0;

    // A new file open for writing with these tags set in order.
    Array fresh(const Tags& tags) {
        // The counter is raised after use, so the first file is f0.tif and the next f1.tif. A new
        // name for each call keeps one case from meeting the tags or the data of another.
        Array id = gate.open(dir / ("f" + std::to_string(files++) + ".tif"), "w");
        // The order of the list matters: a tag whose check reads another tag is refused until that
        // other one is set, as the "unableToRead" cases below show.
        for (const auto& [tag, value] : tags) gate.set(id.get(), tag, value);
        return id;
    }
    // Calls setField with no outputs and returns the whole result, so a refusal can be examined by
    // the caller. The value stays with the caller and must live until the call returns.
    CallResult set(const krArray* id, double tag, const krArray* value) {
        Array t = num(tag);
        return gate.call("setField", {id, t.get(), value}, 0);
    }
};

// Photometric interpretation (262) stands before BitsPerSample (258), and both before
// SamplesPerPixel (277). Setting 277 reads the other two, and setting 258 reads 262, so another
// order would be refused during setup.
const Tags kGray8 = {{256, 8}, {257, 8}, {262, 1}, {258, 8}, {277, 1}};
// Three samples of 8 bits, so a transfer function for this file needs 3 * 256 = 768 elements.
const Tags kRgb8 = {{256, 8}, {257, 8}, {262, 2}, {258, 8}, {277, 3}};
// BitsPerSample is left out on purpose: one test tries 32 here and is refused, another chooses 16
// and then needs a colormap of 65536 rows.
const Tags kPalette = {{256, 8}, {257, 8}, {262, 3}};
// SampleFormat (339) is set already, so the SMinSampleValue and SMaxSampleValue cases get past the
// look-up of the format and reach the rule for one-bit images. SamplesPerPixel is not set, which
// leaves it free for the case that tries 3.
const Tags kBilevel = {{256, 8}, {257, 8}, {262, 1}, {258, 1}, {339, 1}};
// Four samples and no ExtraSamples, so the number of inks has to agree with 4 + 0. The case with 7
// inks breaks just that.
const Tags kSeparated = {{256, 8}, {257, 8}, {262, 5}, {258, 8}, {277, 4}};

}  // namespace

// Runs a table of refusals. Each row gives the tags already present, the tag and value to try, and
// the identifier expected. A row is built so that the checks before the one it names pass, which
// also pins the order of the checks.
TEST_F(TiffFields, SetFieldRefusals) {
    struct Case {
        // A row binds this either to one of the named lists or to a temporary made from a braced
        // list. Because the rows are initialized as aggregates with braces, such a temporary lives
        // as long as the table does.
        const Tags& setup;
        double tag;
        // A factory rather than a ready value, so that each array is made when its row runs and is
        // released at the end of that round.
        std::function<Array()> value;
        const char* id;
        const char* message;  // checked when not null
    };
    // These three shorten the table: each returns a factory for a scalar, a text or a row. They
    // capture by value because the factory is called long after the helper has returned.
    auto d = [](double x) { return [x] { return num(x); }; };
    // Copies the pointer, not the characters. That is enough because the rows pass string
    // literals, which last for the whole program.
    auto t = [](const char* s) { return [s] { return text(s); }; };
    auto r = [](std::vector<double> v) { return [v] { return row(v); }; };
    // No tags at all. It serves the checks that need no other tag and the ones that must complain
    // that a tag they depend on is absent.
    const Tags none;
    // Some values sit just past a limit. 2064 is 129 * 16, so it passes the multiple-of-16 rule
    // and fails on size. The date has 20 characters where DateTime holds 19. 1e39 is finite as a
    // double but beyond single precision. On an empty file, 12 bits and 8 bits give different
    // identifiers: the value itself is checked before photometric interpretation is looked up.
    const Case cases[] = {
        {none, 256, t("wide"), "KORVEL:tiffgate:scalarTagValueNotDoublePrecision",
         "The value for ImageWidth must be a double precision scalar value."},
        {none, 256, r({1, 2}), "KORVEL:tiffgate:tagValueNotScalar", nullptr},
        {none, 256, d(-1), "KORVEL:tiffgate:scalarTagValueOutOfRange", "The value for ImageWidth is out of range."},
        {none, 257, d(0), "KORVEL:tiffgate:setField:zeroLengthImageDimension", "ImageLength must be non-zero."},
        {none, 278, d(0), "KORVEL:tiffgate:setField:zeroLengthRowsPerStrip", nullptr},
        {none, 322, d(100), "KORVEL:tiffgate:setField:badTileDimension", "TileWidth must be a multiple of 16."},
        {none, 323, d(2064), "KORVEL:tiffgate:setField:badTileSize", nullptr},
        {none, 322, d(0), "KORVEL:tiffgate:setField:zeroLengthTileDimension", "TileWidth must be non-zero."},
        {none, 306, t("2026:12:14 19:30:000"), "KORVEL:tiffgate:setTag:dateTimeTooLong", nullptr},
        {none, 270, d(1), "KORVEL:tiffgate:argumentWasNotChar",
         "Expected a character argument for the ImageDescription parameter."},
        {none, 258, d(12), "KORVEL:tiffgate:badBitsPerSampleValue", nullptr},
        {none, 258, d(8), "KORVEL:tiffgate:setField:bitsPerSample:unableToReadPhotometricInterpretation", nullptr},
        {kPalette, 258, d(32), "KORVEL:tiffgate:badPhotometricLabPaletteBitsPerSampleCombination", nullptr},
        {kGray8, 259, d(6), "KORVEL:tiffgate:unsupportedCompressionScheme",
         "The compression scheme 6 is not currently supported when creating TIFFs."},
        {kGray8, 259, d(2), "KORVEL:tiffgate:ccittNotSupportedForCreating", nullptr},
        {kGray8, 259, d(4), "KORVEL:tiffgate:badBitsPerSampleCompressionCombination", nullptr},
        {none, 259, d(5), "KORVEL:tiffgate:setField:compression:unableToReadPhotometricInterpretation", nullptr},
        {kGray8, 263, d(4), "KORVEL:tiffgate:badThresholdingValue", nullptr},
        {kRgb8, 263, d(1), "KORVEL:tiffgate:badPhotometricThresholdingCombination", nullptr},
        {kBilevel, 277, d(3), "KORVEL:tiffgate:badSamplesPerPixelBitsPerSampleCombination", nullptr},
        {kGray8, 284, d(3), "KORVEL:tiffgate:badPlanarConfigurationValue", nullptr},
        {kRgb8, 339, d(2), "KORVEL:tiffgate:setField:sampleFormat:badValue", nullptr},
        {kBilevel, 339, d(2), "KORVEL:tiffgate:badSampleFormatBitsPerSampleCombination", nullptr},
        {kGray8, 339, d(5), "KORVEL:tiffgate:setField:sampleFormatValueNotSupported", nullptr},
        {kGray8, 332, d(1), "KORVEL:tiffgate:setSeparatedField:photometricInterpretationNotSeparated",
         "Photometric interpretation must be Separated (CMYK) before the InkSet tag can be set."},
        {kSeparated, 334, d(7), "KORVEL:tiffgate:setField:numberOfInks:invalidValue",
         "A NumberOfInks value of 7 is invalid in conjunction with a SamplesPerPixel value of 4 and with 0 "
         "ExtraSamples."},
        {kSeparated, 333, d(1), "KORVEL:tiffgate:setInkNames:badInkNamesValue", nullptr},
        {kGray8, 297, r({1, 2, 3}), "KORVEL:tiffgate:setTag:tagValueShouldBeTwoElementVector",
         "PageNumber value must have exactly 2 values."},
        {kGray8, 282, r({72, 72}), "KORVEL:tiffgate:tagValueShouldBeSinglePrecisionScalarValue", nullptr},
        {kGray8, 282, d(1e39), "KORVEL:tiffgate:oneDarrayTagValueOutOfRange", nullptr},
        {kGray8, 529, r({1, 2}), "KORVEL:tiffgate:badYcbcrCoefficientsCount", nullptr},
        {kGray8, 330, d(70000), "KORVEL:tiffgate:numberOfSubIfdsOutOfRange", nullptr},
        {kGray8, 318, r({0.3, 0.3}), "KORVEL:tiffgate:badPhotometricInterpretationWhitePointCombination", nullptr},
        {kRgb8, 318, r({0.3}), "KORVEL:tiffgate:whitePointRequiresTwoElements", nullptr},
        {kGray8, 319, r({1, 2, 3, 4, 5, 6}), "KORVEL:tiffgate:setField:tagRequiresRgbColorimetry", nullptr},
        {kRgb8, 319, r({1, 2}), "KORVEL:tiffgate:setPrimaryChromaticities:badCount", nullptr},
        {kPalette, 532, r({0, 255, 0, 255, 0, 255}),
         "KORVEL:tiffgate:setReferenceBlackWhite:badPhotometricInterpretation", nullptr},
        {kRgb8, 532, r({0, 255}), "KORVEL:tiffgate:setReferenceBlackWhite:badReferenceBlackWhiteCount", nullptr},
        {kGray8, 320, t("map"), "KORVEL:tiffgate:badColorMapDatatype", nullptr},
        {kGray8, 320, [] { return matrix(255, 3, std::vector<double>(765, 0)); },
         "KORVEL:tiffgate:badColorMapDimensions", "The colormap was expected to have dimensions [256 3], but was [255 3] instead."},
        {kGray8, 320,
         [] {
             // 768 = 256 * 3 entries, all inside 0 to 1, so that the single change on the next
             // line is the sole reason for the refusal.
             std::vector<double> v(768, 0.5);
             // Values are laid out by columns, so this is the eighth row of the second column. A
             // check that stopped after the first 256 entries would miss it.
             v[256 + 7] = -0.1;
             // The size is the right one for 8 bits, which lets the value pass the dimension check
             // and reach the check of the range.
             return matrix(256, 3, v);
         },
         "KORVEL:tiffgate:colorMapValuesNotNormalized", nullptr},
        {kGray8, 301, [] { return Array(krCreateNumericMatrix_730(1, 256, krUINT16_CLASS, krREAL)); },
         "KORVEL:tiffgate:tagValueNotDoublePrecisionArray", nullptr},
        {kGray8, 301, r({1, 2}), "KORVEL:tiffgate:setTransferFunction:badBitsPerSampleTransferFunctionCombination",
         "If SamplesPerPixel is 1, the TransferFunction value must have (1 << BitsPerSample) = 256 elements."},
        {kRgb8, 301, r(std::vector<double>(768, 1)),
         "KORVEL:tiffgate:setTransferFunction:badSamplesPerPixelTransferFunctionCombination", nullptr},
        {kGray8, 301, r(std::vector<double>(256, 70000)), "KORVEL:tiffgate:transferFunctionOutOfRange", nullptr},
        {kSeparated, 301, r({1}), "KORVEL:tiffgate:setTransferFunction:badPhotometricInterpretation", nullptr},
        {kGray8, 340, d(300), "KORVEL:tiffgate:setSMinMax:unableToRetrieveSampleFormat", nullptr},
        {kBilevel, 341, d(0.5), "KORVEL:tiffgate:badSMinMaxValueForBiLevelImage",
         "Cannot set SMaxSampleValue to 0.5 if BitsPerSample is 1."},
        {kBilevel, 341, r({0, 1}), "KORVEL:tiffgate:setSMinMax:tagValueShouldBeScalar", nullptr},
        {kGray8, 34377, r({1, 2, 3}), "KORVEL:tiffgate:badUninterpretedTagType", "Photoshop must be a uint8 array."},
        {kGray8, 34377, [] { return bytes({1, 2, 3}); }, "KORVEL:tiffgate:photoshop:lengthTooShort", nullptr},
        {kGray8, 700, d(1), "KORVEL:tiffgate:badXmlPacketTagType", nullptr},
        {kGray8, 700, t("<x/>"), "KORVEL:tiffgate:xmpTooShort",
         "The length of the XMP tag data was 4, but needs to be at least 5 characters. "},
        {kGray8, 33550, r({1, 2}), "KORVEL:tiffgate:setField:badGeoPixelScaleLength", nullptr},
        {kGray8, 34264, r({1, 2}), "KORVEL:tiffgate:badModelTransformationLength", nullptr},
        {kGray8, 33922, t("x"), "KORVEL:tiffgate:tagValueNot2dDoublePrecisionArray",
         "The tag value must be a 2D double precision array with 6 columns."},
        {kGray8, 34735, [] { return matrix(1, 4, {1, 1, 0, -2}); }, "KORVEL:tiffgate:twoDimArrayValuesOutOfRange", nullptr},
        {kGray8, 37439, r({1, 2}), "KORVEL:tiffgate:tagValueShouldBeDoublePrecisionScalarValue",
         "StoNits should be a double precision scalar value."},
        {kGray8, 65560, d(0), "KORVEL:tiffgate:badCompressionForSgiLogDataFmt", nullptr},
        {kGray8, 347, d(0), "KORVEL:tiffgate:setfield:unsupportedTag:jpegTables", nullptr},
        {kGray8, 326, d(0), "KORVEL:tiffgate:setfield:unsupportedTag", "BadFaxLines is not a supported tag."},
        {kGray8, 65549, d(0), "KORVEL:tiffgate:setfield:unhandledTagId", "Encountered an unhandled tag number (#65549)."},
        {kGray8, 32781, d(0), "KORVEL:tiffgate:unrecognizedTiffTagNumber", "Unrecognized TIFF tag #32781."},
        {kGray8, 289, t("x"), "KORVEL:tiffgate:unrecognizedTiffTagNumber", nullptr},
        // Tags that other tags must precede.
        {none, 263, d(1), "KORVEL:tiffgate:setField:thresholding:unableToReadPhotometricInterpretation", nullptr},
        {none, 277, d(1), "KORVEL:tiffgate:setField:samplesPerPixel:unableToReadPhotometricInterpretation", nullptr},
        {{{262, 1}}, 277, d(1), "KORVEL:tiffgate:setField:samplesPerPixel:unableToReadBitsPerSample", nullptr},
        {none, 284, d(1), "KORVEL:tiffgate:setField:planarConfiguration:unableToReadPhotometricInterpretation",
         nullptr},
        {none, 339, d(1), "KORVEL:tiffgate:setField:sampleFormat:unableToReadPhotometricInterpretation", nullptr},
        {{{262, 1}}, 339, d(2), "KORVEL:tiffgate:setField:sampleFormat:unableToReadBitsPerSample", nullptr},
        {none, 318, r({0.3, 0.3}), "KORVEL:tiffgate:setField:whitePoint:unableToReadPhotometricInterpretation",
         nullptr},
        {none, 319, r({1, 2, 3, 4, 5, 6}), "KORVEL:tiffgate:setField:unableToReadPhotometricInterpretation",
         "Unable to retrieve the photometric interpretation, which must be set before writing "
         "PrimaryChromaticities."},
        {none, 332, d(1), "KORVEL:tiffgate:setSeparatedField:unableToReadPhotometricInterpretation", nullptr},
        {{{262, 5}}, 334, d(1), "KORVEL:tiffgate:setField:numberOfInks:unableToReadSamplesPerPixel", nullptr},
        {none, 301, r({1}), "KORVEL:tiffgate:setTransferFunction:unableToReadPhotometricInterpretation", nullptr},
        {{{262, 1}}, 301, r({1}), "KORVEL:tiffgate:setTransferFunction:unableToReadBitsPerSample", nullptr},
        {{{262, 1}, {258, 8}}, 301, r({1}), "KORVEL:tiffgate:setTransferFunction:unableToReadSamplesPerPixel",
         nullptr},
        {kGray8, 301, [] {
             // 16 * 4 * 4 = 256, the very number of elements an 8-bit gray image needs. The count
             // is therefore right and the refusal can come from the number of dimensions alone.
             const size_t dims[3] = {16, 4, 4};
             return Array(krCreateNumericArray_730(3, dims, krDOUBLE_CLASS, krREAL));
         },
         "KORVEL:tiffgate:setTransferFunction:illegalRank", nullptr},
        {{{262, 1}, {258, 8}, {277, 2}}, 301, r({1}), "KORVEL:tiffgate:setTransferFunction:badSamplesPerPixelValue",
         "SamplesPerPixel was 2.  It must be either 1 or 3 in order to set the TransferFunction."},
        {kRgb8, 301, [] { return matrix(255, 3, std::vector<double>(765, 0)); },
         "KORVEL:tiffgate:setTransferFunction:wrongTransferFunctionLength",
         "If SamplesPerPixel is not 1, the TransferFunction must have 3*(1 << BitsPerSample) = 768 elements."},
        {{{262, 1}, {339, 1}}, 340, d(1), "KORVEL:tiffgate:setSMinMax:unableToRetrieveBitsPerSample", nullptr},
        {{{262, 1}, {258, 16}, {339, 3}}, 340, d(1),
         "KORVEL:tiffgate:sMinMaxSampleValue:badSampleFormatBitsPerSampleCombination",
         "A SampleFormat value of 3 is not allowed with a BitsPerSample value of 16."},
        {{{262, 1}, {258, 8}, {339, 1}}, 340, d(300), "KORVEL:tiffgate:oneDarrayTagValueOutOfRange", nullptr},
        {{{262, 3}}, 320, [] { return matrix(256, 3, std::vector<double>(768, 0)); },
         "KORVEL:tiffgate:unpackColorMap:unableToRetrieveBitsPerSample", nullptr},
        {{{262, 1}, {258, 32}}, 320, d(0), "KORVEL:tiffgate:unpackColormap:bitsPerSampleOutOfRange", nullptr},
        {{{262, 32845}}, 339, d(1), "KORVEL:tiffgate:shouldNotSetSampleFormat", nullptr},
        {kGray8, 33922, [] {
             // The second dimension is the 6 columns that tie points need. The third dimension is
             // what must be refused, so a check of the columns by themselves would let this
             // through.
             const size_t dims[3] = {1, 6, 2};
             return Array(krCreateNumericArray_730(3, dims, krDOUBLE_CLASS, krREAL));
         },
         "KORVEL:tiffgate:wrongNumberOfDimensions", nullptr},
    };
    for (const Case& c : cases) {
        // A new file for each row, since a tag stays set once accepted and would change what the
        // following rows meet.
        Array id = fresh(c.setup);
        // Kept in a local so that the array outlives the call, which receives a bare pointer.
        Array value = c.value();
        CallResult result = set(id.get(), c.tag, value.get());
        // Stops the test here because the next lines read the error, which is there just when the
        // call failed.
        ASSERT_FALSE(result.ok()) << "tag " << c.tag << " expected " << c.id;
        // The identifier is what callers can act on, so it is compared in every row; the message
        // is added to the output to show what was raised instead.
        EXPECT_EQ(result.error->identifier, c.id) << "tag " << c.tag << ": " << result.error->message;
        if (c.message) {
            EXPECT_EQ(result.error->message, c.message) << "tag " << c.tag;
        }
        // Closed before the next round, so the files of the table do not pile up open in the
        // module.
        gate.close(id.get());
    }
}

// Works through three files in turn: an RGB file open for writing for the round trips, a JPEG file
// reopened for reading, and a 16-bit palette file. Setting and getting happen without a write
// between them in the first and third.
TEST_F(TiffFields, SetValuesComeBackThroughGetField) {
    Array id = fresh(kRgb8);
    // The white point is 5/16 and 21/64, both exact in single precision. Values such as 0.3 would
    // come back slightly changed after being stored as floats and fail the exact comparison.
    Array exact = text("2026:12:14 19:30:00"), shortDate = text("2026:12:14"), xmp = text("<x:xmpmeta/>"),
          photoshop = bytes({1, 2, 3, 4, 5, 6, 7, 8}), white = row({0.3125, 0.328125}),
          transfer = [] {
              // One column of 256 entries for each of the three samples, as 8 bits per sample
              // demand.
              std::vector<double> v(768);
              // The largest value is 767 * 80 = 61360, so the remainder changes nothing and each
              // entry fits in 16 bits. No two entries are equal, so swapped columns or a table
              // used three times would show.
              for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i * 80 % 65536);
              return matrix(256, 3, v);
          }(),
          extra = row({2}), tiepoints = matrix(2, 6, {0, 10, 0, 20, 0, 0, 1, 2, 3, 4, 0, 0}),
          pages = row({1, 3});
    // Exactly 19 characters, the full length of a DateTime text, so it must come back without
    // padding.
    gate.set(id.get(), 306, exact.get());
    EXPECT_EQ(textOf(gate.get(id.get(), 306).output(0)), "2026:12:14 19:30:00");
    // Ten characters are accepted and filled up with nine blanks to 19. This also shows that a tag
    // may be set again while the file is open for writing.
    gate.set(id.get(), 306, shortDate.get());
    EXPECT_EQ(textOf(gate.get(id.get(), 306).output(0)), "2026:12:14         ");
    gate.set(id.get(), 700, xmp.get());
    CallResult x = gate.get(id.get(), 700);
    ASSERT_OK(x);
    // The class is checked besides the text, since the packet could also be handed back as plain
    // bytes.
    EXPECT_EQ(krGetClassID(x.output(0)), krCHAR_CLASS);
    EXPECT_EQ(textOf(x.output(0)), "<x:xmpmeta/>");
    // Eight bytes pass the minimum length that the three bytes in the table of refusals fall
    // below.
    gate.set(id.get(), 34377, photoshop.get());
    CallResult p = gate.get(id.get(), 34377);
    ASSERT_OK(p);
    // Photoshop data is binary, so it has to come back as uint8 and not as text or doubles.
    EXPECT_EQ(krGetClassID(p.output(0)), krUINT8_CLASS);
    EXPECT_EQ(valuesOf(p.output(0)), std::vector<double>({1, 2, 3, 4, 5, 6, 7, 8}));
    gate.set(id.get(), 318, white.get());
    EXPECT_EQ(valuesOf(gate.get(id.get(), 318).output(0)), std::vector<double>({0.3125, 0.328125}));
    gate.set(id.get(), 301, transfer.get());
    CallResult tf = gate.get(id.get(), 301);
    ASSERT_OK(tf);
    // The list of values compared below carries no shape, so the number of rows is checked
    // separately: a 1 by 768 result would have the same values.
    EXPECT_EQ(krGetM(tf.output(0)), 256u);
    EXPECT_EQ(valuesOf(tf.output(0)), valuesOf(transfer.get()));
    // The tables follow BitsPerSample: changing it under them is refused.
    EXPECT_EQ(errorOf(set(id.get(), 258, Array(krCreateDoubleScalar(16)).get())),
              "KORVEL:tiffgate:setfield:unableToWriteTag");
    gate.set(id.get(), 297, pages.get());
    EXPECT_EQ(valuesOf(gate.get(id.get(), 297).output(0)), std::vector<double>({1, 3}));
    // Two tie points of six numbers each, one to a row. Checking both the rows and the values
    // catches a result that was left transposed.
    gate.set(id.get(), 33922, tiepoints.get());
    CallResult tp = gate.get(id.get(), 33922);
    ASSERT_OK(tp);
    EXPECT_EQ(krGetM(tp.output(0)), 2u);
    EXPECT_EQ(valuesOf(tp.output(0)), valuesOf(tiepoints.get()));
    // 72.5 is exact in single precision, so equality is a fair test for a resolution.
    gate.set(id.get(), 282, 72.5);
    EXPECT_EQ(krGetScalar(gate.get(id.get(), 282).output(0)), 72.5);
    gate.close(id.get());

    // Read-only files take the codec settings (here of the JPEG codec) and nothing else.
    id = fresh({{256, 16}, {257, 16}, {262, 1}, {258, 8}, {277, 1}, {259, 7}, {278, 16}});
    // The image fills the file's one strip: 16 rows with RowsPerStrip 16. Strip numbers count from
    // 1.
    Array image = patternImage(krUINT8_CLASS, 16, 16, 0), one = num(1);
    // The file needs real data and a finished directory, or there would be nothing to open for
    // reading.
    ASSERT_OK(gate.call("writeEncodedStrip", {id.get(), one.get(), image.get()}, 0));
    gate.close(id.get());
    // The second file made by fresh in this test. A further call to fresh ahead of this one would
    // shift the number and open the wrong file.
    id = gate.open(dir / "f1.tif", "r");
    Array description = text("x");
    EXPECT_EQ(errorOf(set(id.get(), 270, description.get())), "KORVEL:tiffgate:setField:cannotWriteInReadMode");
    // 65538 is libtiff's JPEG color mode, a setting of the codec that is not stored in the file.
    // It is known because the file was written with compression 7, which brings in the JPEG codec.
    EXPECT_OK(set(id.get(), 65538, Array(krCreateDoubleScalar(1)).get()));
    gate.close(id.get());

    // A palette of 16 bits takes a colormap of 65536 entries.
    id = fresh(kPalette);
    // Allowed now that the photometric interpretation is palette. It has to precede the colormap,
    // whose required number of rows is 2 to the power of BitsPerSample.
    gate.set(id.get(), 258, 16);
    std::vector<double> cm(65536 * 3);
    // Each column climbs from 0 to 65535 / 65535.0 = 1. Every entry is a whole number over 65535,
    // which is the grid of the 16-bit entries in the file, so the round trip can be compared
    // exactly.
    for (std::size_t i = 0; i < cm.size(); ++i) cm[i] = (i % 65536) / 65535.0;
    Array colormap = matrix(65536, 3, cm);
    gate.set(id.get(), 320, colormap.get());
    CallResult c = gate.get(id.get(), 320);
    ASSERT_OK(c);
    EXPECT_EQ(valuesOf(c.output(0)), cm);
    gate.close(id.get());
}

// Reads a file made by tifffile with element counts that differ from the usual ones. Some of these
// are errors, some give a warning together with the values, and some are returned as they are.
TEST_F(TiffFields, GetFieldForms) {
    const auto path = dir / "tags.tif";
    // 18 keys are no multiple of 4, 12 numbers are no 4 by 4 transformation, the pixel scale has 2
    // numbers and the Photoshop data 3 bytes. Passing metadata=None keeps tifffile from writing a
    // description of its own, on which the failing read of tag 270 depends.
    oracle("import tifffile\ntifffile.imwrite(r'" + path.string() + "', pattern(np.uint8,(4,6)), extratags=["
           "(34735,'H',18,list(range(18)),True),(34264,'d',12,[float(v) for v in range(12)],True),"
           "(33922,'d',12,[float(v) for v in range(12)],True),(33550,'d',2,[1.0,2.0],True),"
           "(34377,'B',3,[7,8,9],True)], metadata=None)\n");
    Array id = gate.open(path, "r");
    // Here the tag number itself is what varies, in class, size, sign and meaning, so the factory
    // makes the tag argument.
    struct Case {
        std::function<Array()> tag;
        const char* id;
        const char* message;
    } cases[] = {
        {[] { return Array(krCreateNumericMatrix_730(1, 1, krUINT16_CLASS, krREAL)); },
         "KORVEL:tiffgate:badTagNumberParameter", "Tag IDs must be double precision scalar values."},
        {[] { return row({256, 257}); }, "KORVEL:tiffgate:badTagNumberParameter", nullptr},
        {[] { return num(-1); }, "KORVEL:tiffgate:tagNumberOutOfRange", "The tag number -1 is out of range."},
        {[] { return num(270); }, "KORVEL:tiffgate:getField:tagRetrievalFailed", "Unable to retrieve ImageDescription."},
        {[] { return num(326); }, "KORVEL:tiffgate:getfield:unsupportedTag",
         "\"BadFaxLines\" (#326) is not a supported tag."},
        {[] { return num(37439); }, "KORVEL:tiffgate:getfield:unhandledTagId",
         "Encountered an unhandled tag number (37439)."},
        {[] { return num(255); }, "KORVEL:tiffgate:getfield:unhandledTagId", nullptr},
        {[] { return num(65549); }, "KORVEL:tiffgate:unrecognizedTiffTagNumber", "Unrecognized TIFF tag #65549."},
        {[] { return num(324); }, "KORVEL:tiffgate:retrievePerTilePerStrip:strippedImage", nullptr},
        {[] { return num(34735); }, "KORVEL:tiffgate:getField:badGeoKeyDirectoryTag",
         "Retrieved 18 elements for \"GeoKeyDirectoryTag\" when a multiple of 4 was expected."},
        {[] { return num(320); }, "KORVEL:tiffgate:retrieveColorMap:colorMapRetrievalFailed",
         "Unable to retrieve ColorMap"},
        {[] { return num(301); }, "KORVEL:tiffgate:getfield:transferFunctionRetrievalFailed", nullptr},
        {[] { return num(333); }, "KORVEL:tiffgate:getField:inkNamesRetrievalFailed", nullptr},
    };
    // One open file serves for all rows, because getField changes no tag; a refused read leaves it
    // fit for the next.
    for (const auto& c : cases) {
        Array tag = c.tag();
        CallResult r = gate.call("getField", {id.get(), tag.get()});
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error->identifier, c.id);
        if (c.message) {
            EXPECT_EQ(r.error->message, c.message);
        }
    }
    EXPECT_EQ(krGetScalar(gate.get(id.get(), 259).output(0)), 1);  // defaulted
    // The fraction is cut off, giving tag 256 and the width 6. Rounding would ask for tag 257 and
    // return the length, 4.
    EXPECT_EQ(krGetScalar(gate.call("getField", {id.get(), num(256.7).get()}).output(0)), 6);
    // Twelve values where sixteen make a matrix: they are returned as a plain 1 by 12 row with one
    // warning, so nothing is lost and nothing is invented.
    CallResult transform = gate.get(id.get(), 34264);
    ASSERT_OK(transform);
    EXPECT_EQ(krGetM(transform.output(0)), 1u);
    EXPECT_EQ(krGetN(transform.output(0)), 12u);
    ASSERT_EQ(transform.warnings.size(), 1u);
    EXPECT_EQ(transform.warnings[0].identifier, "KORVEL:tiffgate:getField:badModelTransformationTagCount");
    // Two values in place of three are also passed on, with a warning rather than an error.
    CallResult scale = gate.get(id.get(), 33550);
    ASSERT_OK(scale);
    EXPECT_EQ(scale.warnings.size(), 1u);
    // 12 / 6 = 2 tie points, so this count is regular and gives two rows.
    CallResult tie = gate.get(id.get(), 33922);
    ASSERT_OK(tie);
    EXPECT_EQ(krGetM(tie.output(0)), 2u);
    // The file holds 0 to 11, tie point after tie point, so the second one starts with 6. Filling
    // the array by columns without transposing would put 1 here.
    EXPECT_EQ(elementAt(tie.output(0), 1, 0), 6);
    // The minimum length that setField demands for this tag is not applied when reading.
    EXPECT_EQ(valuesOf(gate.get(id.get(), 34377).output(0)), std::vector<double>({7, 8, 9}));
    // The whole image is one strip, so the offsets have a single element.
    EXPECT_EQ(valuesOf(gate.get(id.get(), 273).output(0)).size(), 1u);
    gate.close(id.get());
}

// The first half covers ink names on a four-sample separated file; the second covers LogLuv, where
// choosing the data format fixes the layout of the samples.
TEST_F(TiffFields, InksAndLogLuv) {
    Array id = fresh(kSeparated);
    // One name too few for an image of four samples. The names themselves are proper texts, so the
    // count is what gets refused.
    Array inks3 = Array(krCreateCellMatrix_730(1, 3));
    for (int i = 0; i < 3; ++i) krSetCell_730(inks3.get(), i, krCreateString(i == 0 ? "cyan" : "ink"));
    CallResult r = set(id.get(), 333, inks3.get());
    EXPECT_EQ(errorOf(r), "KORVEL:tiffgate:setInkNames:badNumberOfInkNames");
    // Agrees with the four samples, so it is accepted, and the four names that follow match it.
    gate.set(id.get(), 334, 4);
    Array inks4 = Array(krCreateCellMatrix_730(1, 4));
    const char* names[] = {"cyan", "magenta", "yellow", "black"};
    for (int i = 0; i < 4; ++i) krSetCell_730(inks4.get(), i, krCreateString(names[i]));
    gate.set(id.get(), 333, inks4.get());
    CallResult got = gate.get(id.get(), 333);
    ASSERT_OK(got);
    ASSERT_EQ(krGetNumberOfElements(got.output(0)), 4u);
    // Compares name by name, which also proves that the order is kept.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(textOf(krGetCell_730(got.output(0), i)), names[i]);
    // The right number of cells, so the count check passes. The first cell holds a number, and
    // that is what has to be caught.
    Array badCell = Array(krCreateCellMatrix_730(1, 4));
    krSetCell_730(badCell.get(), 0, krCreateDoubleScalar(1));
    EXPECT_EQ(errorOf(set(id.get(), 333, badCell.get())), "KORVEL:tiffgate:setInkNames:badIndividualInkNameDatatype");
    gate.close(id.get());

    // 32845 is LogLuv photometric interpretation and 34676 the SGI log compression. The data
    // format tag 65560 belongs to that codec, and the table above shows it refused for a file
    // without it.
    id = fresh({{256, 16}, {257, 16}, {262, 32845}, {259, 34676}});
    Array zero = num(0), two = num(2);
    // A refused value does not count as the one setting allowed: the valid one right after it is
    // still accepted.
    EXPECT_EQ(errorOf(set(id.get(), 65560, two.get())), "KORVEL:tiffgate:setSgiLogDataFmt:invalidValue");
    EXPECT_OK(set(id.get(), 65560, zero.get()));
    // The test never sets SamplesPerPixel, and its TIFF default is 1, so the 3 must have been
    // filled in for it.
    EXPECT_EQ(krGetScalar(gate.get(id.get(), 277).output(0)), 3);
    // Even the same value is refused the second time.
    EXPECT_EQ(errorOf(set(id.get(), 65560, zero.get())), "KORVEL:tiffgate:setSgiLogDataFmt:fmtAlreadySet");
    EXPECT_EQ(errorOf(set(id.get(), 258, Array(krCreateDoubleScalar(8)).get())),
              "KORVEL:tiffgate:shouldNotSetBitsPerSampleForLuvImagery");
    // Refused although 3 is the value already in force: the rule is against setting the tag, not
    // against a wrong number.
    EXPECT_EQ(errorOf(set(id.get(), 277, Array(krCreateDoubleScalar(3)).get())),
              "KORVEL:tiffgate:shouldNotSetSamplesPerPixel");
    EXPECT_EQ(errorOf(set(id.get(), 284, two.get())), "KORVEL:tiffgate:badPhotometricPlanarConfigurationCombination");
    gate.close(id.get());
}

// XMP is UTF-8 by its own standard: the file holds exactly the text's UTF-8
// (each width of character, none cut), and another writer's bytes read back
// as UTF-8 with malformed ones as U+FFFD.
TEST_F(TiffFields, XmlPacketIsUtf8BothWays) {
    // One, two, three and four byte characters in one text: ö and ß take two bytes, each of the
    // two ideographs three and the emoji four, which makes 26 bytes in all.
    const std::string packet = "<x>Größe 日本 😀</x>";
    const auto path = dir / "xmp.tif";
    Array id = gate.open(path, "w");
    // The loop takes the place of fresh because this file needs a name that the script below can
    // be given.
    for (const auto& [tag, value] : kGray8) gate.set(id.get(), tag, value);
    Array xmp = text(packet), image = patternImage(krUINT8_CLASS, 8, 8, 0), one = num(1);
    gate.set(id.get(), 700, xmp.get());
    ASSERT_OK(gate.call("writeEncodedStrip", {id.get(), one.get(), image.get()}, 0));
    // Closing completes the file on disk, so it has to come before another program reads it.
    gate.close(id.get());

    std::string hex;
    // High half first, then low, so the byte 0xC3 becomes "c3". The loop variable is unsigned: as
    // a signed char, bytes from 0x80 up could shift to a negative index.
    for (unsigned char c : packet) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    // The line end right after the digits makes the match exact at the tail: a terminating NUL
    // stored with the packet would add "00" and fail.
    EXPECT_THAT(oracle("import tifffile\nwith tifffile.TiffFile(r'" + path.string() +
                       "') as t:\n    print('stored', bytes(t.pages[0].tags[700].value).hex())\n"),
                HasSubstr("stored " + hex + "\n"));
    id = gate.open(path, "r");
    CallResult back = gate.get(id.get(), 700);
    ASSERT_OK(back);
    // The sum is 3 + 5 + 1 + 2 + 1 + 2 + 4 = 18.
    EXPECT_EQ(krGetN(back.output(0)), 18u);  // UTF-16 units: the emoji is a pair
    EXPECT_EQ(textOf(back.output(0)), packet);
    gate.close(id.get());

    // A stray byte, a cut sequence and a NUL from another writer.
    const auto foreign = dir / "foreign.tif";
    // The doubled backslashes leave the escapes for Python to read. 0xFF can start no character,
    // 0xE2 0x82 is a three-byte sequence broken off by the A, and 0xC3 0xA9 is a valid é.
    oracle("import tifffile\ndata = b'<x>\\xff\\xe2\\x82A\\x00\\xc3\\xa9</x>'\n"
           "tifffile.imwrite(r'" + foreign.string() +
           "', np.zeros((4, 4), np.uint8), extratags=[(700, 'B', len(data), data, True)])\n");
    id = gate.open(foreign, "r");
    CallResult read = gate.get(id.get(), 700);
    ASSERT_OK(read);
    const std::u16string expected = u"<x>\uFFFD\uFFFDA" + std::u16string(1, u'\0') + u"é</x>";
    // Built from the number of elements, so the NUL in the middle does not cut the comparison
    // short.
    EXPECT_EQ(std::u16string(krGetChars(read.output(0)), krGetNumberOfElements(read.output(0))), expected);
    gate.close(id.get());
}
