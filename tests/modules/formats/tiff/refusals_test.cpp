// Strip and tile writes refused before libtiff is asked to encode, and
// reads of image layouts the module does not take.
#include "tiff_test_support.h"

using namespace tiffgate_test;

namespace {

using Tags = std::vector<std::pair<double, double>>;

// Shorthand for a patterned test image. Cases with a two-dimensional image pass p = 0, and a
// nonzero p gives the third dimension.
Array cube(krClassID cls, std::size_t n, std::size_t m, std::size_t p) { return patternImage(cls, n, m, p); }

// 256 rows by 3 columns, 768 values in all. The cases need only a colormap that is present, not
// particular colours, so each entry is 0.5.
Array paletteMap() { return matrix(256, 3, std::vector<double>(768, 0.5)); }

// Changes the value of a one-SHORT entry of the first directory of a
// little-endian classic TIFF in place (libtiff's tiffset passes this tag's
// value as a list and cannot).
void patchShortTag(const std::filesystem::path& path, uint16_t tag, uint16_t value) {
    // The whole file is held in memory, changed and written back at the same length, so no offset
    // in it moves.
    std::string bytes = korvel::test::readFile(path);
    // Little-endian means the low byte comes first: the bytes F0 01 give 0x01F0, or 496. The casts
    // to uint8_t stop a byte above 0x7F from being sign-extended where char is signed, which would
    // spoil the upper bits.
    auto u16 = [&](std::size_t at) { return static_cast<uint16_t>(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
    // Bytes 4 to 7 of a classic TIFF header hold the offset of the first directory. It is joined
    // from two 16-bit halves, and the upper one is widened before the shift so that it cannot run
    // into the sign bit of an int.
    const std::size_t ifd = u16(4) | std::size_t{u16(6)} << 16;
    // A directory starts with a two-byte entry count, followed by entries of 12 bytes. Entry 3
    // therefore starts at ifd + 2 + 36.
    for (std::size_t e = 0; e < u16(ifd); ++e) {
        const std::size_t entry = ifd + 2 + 12 * e;
        if (u16(entry) == tag) {
            // An entry holds the tag (2 bytes), the type (2) and the count (4), then the value at
            // byte 8. A single SHORT fits there directly, low byte first, so 3 is stored as 03 00.
            // Type and count stay as they were, which is why only one-value SHORT entries may be
            // patched.
            bytes[entry + 8] = static_cast<char>(value & 0xFF);
            bytes[entry + 9] = static_cast<char>(value >> 8);
            korvel::test::writeFile(path, bytes);
            return;
        }
    }
    // The patch changes existing entries and adds none. A missing tag is recorded as a failure of
    // the running test, and the file is left as it was.
    ADD_FAILURE() << "no tag " << tag << " in " << path;
}

}  // namespace

// Each case opens its own file, sets the tags in the listed order, adds a colormap if asked and
// then tries one write. The write has to fail with the case's identifier. A setup is meant to trip
// one particular check, so a change in the order of the module's checks can show up here as a
// different identifier.
TEST(TiffRefusals, WritesRefusedBeforeEncoding) {
    korvel::test::TempDir dir;
    Gate gate;
    // A 16 by 16 image whose RowsPerStrip (278) is 16 has exactly one strip. That is why strip
    // number 2 is already too large in the cases below.
    const Tags gray8 = {{256, 16}, {257, 16}, {262, 1}, {258, 8}, {277, 1}, {278, 16}};
    const Tags rgb8 = {{256, 16}, {257, 16}, {262, 2}, {258, 8}, {277, 3}, {278, 16}};
    const Tags palette8 = {{256, 16}, {257, 16}, {262, 3}, {258, 8}, {277, 1}, {278, 16}};
    // 40 pixels need three tiles of 16 in each direction, so the image has 3 * 3 = 9 tiles, and 10
    // is the first number out of range.
    const Tags tiled = {{256, 40}, {257, 40}, {262, 1}, {258, 8}, {277, 1}, {322, 16}, {323, 16}};
    // The setup is a list of pairs, not a map, because the order counts and a tag may appear
    // twice. The images come from a function, so they are built when the case runs. A null message
    // means that only the identifier is compared.
    struct Case {
        Tags setup;
        bool colormap;
        const char* command;
        double number;
        std::function<std::vector<Array>()> images;
        const char* id;
        const char* message;
    };
    // Returns a function that builds a list of one image. The captures are by value because the
    // parameters of this lambda are gone by the time the case loop calls the result.
    auto one = [](krClassID cls, std::size_t n, std::size_t m, std::size_t p = 0) {
        return [=] {
            std::vector<Array> v;
            v.push_back(cube(cls, n, m, p));
            return v;
        };
    };
    const char* strip = "writeEncodedStrip";
    const char* tile = "writeEncodedTile";
    // Where a tag is repeated, the later value replaces the earlier one. One setup makes the image
    // bilevel as grayscale first and turns it into a palette image last; another picks separate
    // planes with three samples and then drops to one sample. Both reach a combination in two
    // steps. Tags left out on purpose matter as much as those given: the first case sets no
    // dimensions at all, and the LogLuv case with single data leaves out 65560.
    const Case cases[] = {
        {{{262, 1}}, false, strip, 1, one(krUINT8_CLASS, 4, 4),
         "KORVEL:tiffgate:retrieveImageMetadata:failedRetrievalOfImageLength", nullptr},
        // libtiff keeps both dimensions as one field: the width is there, as 0.
        {{{257, 4}, {262, 1}}, false, strip, 1, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:imageDimensionsNotSet",
         "ImageLength and ImageWidth must be set before writing any image data."},
        {{{256, 4}, {257, 4}}, false, strip, 1, one(krUINT8_CLASS, 4, 4),
         "KORVEL:tiffgate:retrieveImageMetadata:failedRetrievalOfPhotometricInterpretation", nullptr},
        {{{256, 32}, {257, 32}, {262, 1}, {258, 8}, {322, 16}}, false, tile, 1, one(krUINT8_CLASS, 4, 4),
         "KORVEL:tiffgate:tileDimensionsNotSet", nullptr},
        {{{256, 16}, {257, 16}, {262, 2}, {258, 8}, {277, 1}}, false, strip, 1, one(krUINT8_CLASS, 4, 4),
         "KORVEL:tiffgate:badRgbSamplesPerPixelConfiguration", nullptr},
        {{{256, 16}, {257, 16}, {262, 2}, {258, 8}, {277, 4}}, false, strip, 1, one(krUINT8_CLASS, 4, 4, 4),
         "KORVEL:tiffgate:rgbExtraSamplesNotProperlySet",
         "The combination of an RGB photometric interpretation and a SamplesPerPixel value of 4 requires "
         "ExtraSamples to be properly set."},
        {palette8, true, strip, 1, one(krUINT16_CLASS, 4, 4), "KORVEL:tiffgate:badDatatypeFor8bitPaletteImage", nullptr},
        {{{256, 16}, {257, 16}, {262, 3}, {258, 16}}, true, strip, 1, [] {
             // Only the class counts here: uint8 data for a palette image with 16 bits per sample.
             // The write is refused over it, so the matrix gets no pattern.
             std::vector<Array> v;
             v.push_back(Array(krCreateNumericMatrix_730(4, 4, krUINT8_CLASS, krREAL)));
             return v;
         },
         "KORVEL:tiffgate:badDatatypeFor16bitPaletteImage", nullptr},
        {{{256, 16}, {257, 16}, {262, 1}, {258, 1}, {262, 3}}, false, strip, 1, one(krLOGICAL_CLASS, 4, 4),
         "KORVEL:tiffgate:badBitsPerSampleForPaletteImage", "Writing to 1-bit palette images is not supported."},
        {{{256, 16}, {257, 16}, {262, 3}, {258, 8}, {339, 3}}, true, strip, 1, one(krUINT8_CLASS, 4, 4),
         "KORVEL:tiffgate:write:badSampleFormatForPaletteImage", nullptr},
        {palette8, false, strip, 1, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:write:colorMapRetrievalFailed", nullptr},
        {{{256, 16}, {257, 16}, {262, 3}, {258, 8}, {277, 2}}, true, strip, 1, one(krUINT8_CLASS, 4, 4, 2),
         "KORVEL:tiffgate:paletteExtraSamplesNotProperlySet", nullptr},
        {{{256, 16}, {257, 16}, {262, 6}, {258, 8}, {277, 3}, {284, 2}, {530, 1}}, false, strip, 1,
         one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:planarAndYCbCrNotSupported", nullptr},
        {{{256, 16}, {257, 16}, {262, 1}, {258, 16}, {259, 7}}, false, strip, 1, one(krUINT16_CLASS, 4, 4),
         "KORVEL:tiffgate:jpegBitsPerSampleMustBeEight", "BitsPerSample must be 8 when using JPEG compression."},
        {{{256, 16}, {257, 16}, {262, 1}, {258, 8}, {277, 2}, {259, 7}}, false, strip, 1, one(krUINT8_CLASS, 4, 4, 2),
         "KORVEL:tiffgate:jpegCompressionRequiresThreeSamplesPerPixel", nullptr},
        {{{256, 20}, {257, 16}, {262, 1}, {258, 8}, {259, 7}, {278, 16}}, false, strip, 1, one(krUINT8_CLASS, 4, 4),
         "KORVEL:tiffgate:strippedJpegCompressionRequires16", nullptr},
        {{{256, 16}, {257, 16}, {262, 2}, {258, 8}, {277, 3}, {284, 2}, {277, 1}, {262, 1}}, false, strip, 1,
         one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:badPlanarConfigurationSamplesPerPixelCombination", nullptr},
        {{{256, 16}, {257, 16}, {262, 32845}, {259, 34676}}, false, strip, 1, one(krSINGLE_CLASS, 4, 4),
         "KORVEL:tiffgate:luvCodecFormatNotSet",
         "When writing to a LogL or LogLuv image, the SGILogDataFmt tag must be set."},
        {{{256, 16}, {257, 16}, {262, 32845}, {259, 34676}, {65560, 3}}, false, strip, 1, one(krUINT8_CLASS, 4, 4),
         "KORVEL:tiffgate:write:eightBitSgiFormatNotAllowedWhenWriting", nullptr},
        {{{256, 16}, {257, 16}, {262, 1}, {258, 1}}, false, strip, 1, one(krUINT8_CLASS, 4, 4),
         "KORVEL:tiffgate:validateImage:badImageDatatype",
         "If BitPerSample is 1, then the input image datatype must be logical, not uint8."},
        {{{256, 16}, {257, 16}, {262, 1}, {258, 32}}, false, strip, 1, one(krDOUBLE_CLASS, 4, 4),
         "KORVEL:tiffgate:validateImage:badImageDatatype",
         "If BitPerSample is 32, then the input image datatype must be int32, uint32, or single, not double."},
        {gray8, false, strip, 1, one(krUINT8_CLASS, 4, 4, 2), "KORVEL:tiffgate:validateImage:badContigImageOneSpp",
         nullptr},
        {rgb8, false, strip, 1, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:validateImage:badContigImageMultipleSpp",
         nullptr},
        {{{256, 16}, {257, 16}, {262, 2}, {258, 8}, {277, 3}, {284, 2}, {278, 16}}, false, strip, 1,
         one(krUINT8_CLASS, 4, 4, 3), "KORVEL:tiffgate:validateImage:badPlanarImage", nullptr},
        {gray8, false, strip, 1, one(krINT8_CLASS, 4, 4), "KORVEL:tiffgate:validateImage:badDatatypeForUIntSampleFormat",
         nullptr},
        {{{256, 16}, {257, 16}, {262, 1}, {258, 8}, {339, 2}}, false, strip, 1, one(krUINT8_CLASS, 4, 4),
         "KORVEL:tiffgate:validateImage:badDatatypeForIntSampleFormat", nullptr},
        {{{256, 16}, {257, 16}, {262, 1}, {258, 32}, {339, 3}}, false, strip, 1, one(krINT32_CLASS, 4, 4),
         "KORVEL:tiffgate:validateImage:badDatatypeForIEEEFPSampleFormat", nullptr},
        {gray8, false, strip, 1, [] {
             // Two images for a grayscale strip, which takes one. The helper above builds lists of
             // a single image, so this list is put together by hand.
             std::vector<Array> v;
             v.push_back(cube(krUINT8_CLASS, 4, 4, 0));
             v.push_back(cube(krUINT8_CLASS, 4, 4, 0));
             return v;
         },
         "KORVEL:tiffgate:wrongNumberOfInputImages", nullptr},
        {tiled, false, strip, 1, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:writeEncodedStrip:tiledImage", nullptr},
        {gray8, false, tile, 1, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:writeEncodedTile:strippedImage", nullptr},
        {gray8, false, strip, 2, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:writeEncodedStrip:stripNumberTooLarge",
         "Strip numbers for the current image can only range between 1 and 1.\n"},
        {tiled, false, tile, 10, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:writeEncodedTile:tileNumberTooLarge",
         "Tile numbers for the current image can only range between 1 and 9.\n"},
        {gray8, false, strip, 0.5, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:unpack_tstrip_t:illegalValue", nullptr},
        {gray8, false, strip, 5e9, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:unpack_tstrip_t:stripValueOutOfRange",
         nullptr},
        {tiled, false, tile, 0, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:unpack_ttile_t:illegalValue", nullptr},
        {tiled, false, tile, 5e9, one(krUINT8_CLASS, 4, 4), "KORVEL:tiffgate:unpack_ttile_t:tileNumberOutOfRange",
         nullptr},
    };
    // Numbers the files w0.tif, w1.tif and so on, so that no case meets tags left by another.
    int files = 0;
    for (const Case& c : cases) {
        Array id = gate.open(dir / ("w" + std::to_string(files++) + ".tif"), "w");
        for (const auto& [tag, value] : c.setup) {
            // The table holds one number per tag but YCbCrSubSampling takes two, so the number is
            // used for both: {530, 1} becomes the row 1, 1.
            if (tag == 530) {  // YCbCrSubSampling: value by value
                Array pair = row({value, value});
                gate.set(id.get(), tag, pair.get());
            } else {
                gate.set(id.get(), tag, value);
            }
        }
        // The colormap comes after the loop because libtiff derives the expected number of entries
        // from BitsPerSample: 8 bits mean 256 entries per colour. With that tag still unset, the
        // same map would be measured against another size.
        if (c.colormap) {
            Array cm = paletteMap();
            Array t = num(320);
            gate.call("setField", {id.get(), t.get(), cm.get()}, 0);
        }
        // The argument list below holds bare pointers, so the images, the number and the command
        // name must stay alive until the call has returned.
        std::vector<Array> images = c.images();
        Array number = num(c.number), name = text(c.command);
        // The command name goes first, then the file id, the strip or tile number and finally
        // however many images the case has.
        std::vector<const krArray*> args = {name.get(), id.get(), number.get()};
        for (const Array& a : images) args.push_back(a.get());
        CallResult r = gate.module().call(0, args);
        // Fatal, unlike the checks after it, because the next line dereferences the error, which a
        // successful call would not have.
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error->identifier, c.id) << r.error->message;
        if (c.message) {
            EXPECT_EQ(r.error->message, c.message);
        }
        gate.close(id.get());
    }

    // Number arguments of the wrong class.
    Array id = gate.open(dir / "x.tif", "w");
    for (const auto& [tag, value] : gray8) gate.set(id.get(), tag, value);
    Array textNumber = text("1"), image = cube(krUINT8_CLASS, 4, 4, 0);
    EXPECT_EQ(errorOf(gate.call(strip, {id.get(), textNumber.get(), image.get()}, 0)),
              "KORVEL:tiffgate:unpack_tstrip_t:badInput");
    gate.close(id.get());
}

// Each case makes the image too large in exactly one direction, so exactly one warning is due.
// With a 16 by 16 image and 8 rows per strip, 20 by 16 data exceeds only the strip's rows, and 8
// by 20 data only the image's width. Tiles are 16 by 16 and follow the same scheme.
TEST(TiffRefusals, OversizedImagesAreClippedWithAWarning) {
    korvel::test::TempDir dir;
    Gate gate;
    struct Case {
        bool tiled;
        std::size_t rows, columns;
        const char* warning;
    } cases[] = {
        {false, 20, 16, "KORVEL:tiffgate:fillWriteBuffer:dataLengthExceedsRowsPerStrip"},
        {false, 8, 20, "KORVEL:tiffgate:fillWriteBuffer:dataWidthExceedsImageWidth"},
        {true, 20, 16, "KORVEL:tiffgate:fillWriteBuffer:dataLengthExceedsTileLength"},
        {true, 16, 20, "KORVEL:tiffgate:fillWriteBuffer:dataWidthExceedsTileWidth"},
    };
    int files = 0;
    for (const Case& c : cases) {
        const auto path = dir / ("c" + std::to_string(files++) + ".tif");
        Array id = gate.open(path, "w");
        for (const auto& [tag, value] : Tags{{256, 16}, {257, 16}, {262, 1}, {258, 8}, {277, 1}}) {
            gate.set(id.get(), tag, value);
        }
        if (c.tiled) {
            gate.set(id.get(), 322, 16);
            gate.set(id.get(), 323, 16);
        } else {
            gate.set(id.get(), 278, 8);
        }
        // The number one serves both the write and the later read, so the block compared is the
        // block that was written.
        Array image = cube(krUINT8_CLASS, c.rows, c.columns, 0), one = num(1);
        CallResult r = gate.call(c.tiled ? "writeEncodedTile" : "writeEncodedStrip", {id.get(), one.get(), image.get()}, 0);
        ASSERT_OK(r);
        // Must be fatal, since the next line reads the first warning. A count of one also shows
        // that the direction that fits gives no warning of its own.
        ASSERT_EQ(r.warnings.size(), 1u);
        EXPECT_EQ(r.warnings[0].identifier, c.warning);
        // Closing writes out the directory. Without it, opening the same path for reading would
        // not find a complete file.
        gate.close(id.get());
        // The block holds the image's first rows and columns.
        id = gate.open(path, "r");
        CallResult back = gate.call(c.tiled ? "readEncodedTile" : "readEncodedStrip", {id.get(), one.get()});
        ASSERT_OK(back);
        const krArray* a = back.output(0);
        // The loop runs over the size that came back, not over the size handed in. The pattern
        // value depends on the position, so data taken from a shifted or wrongly strided part of
        // the larger image would not match.
        for (std::size_t j = 0; j < krGetN(a); ++j)
            for (std::size_t i = 0; i < krGetM(a); ++i) ASSERT_EQ(elementAt(a, i, j), patternValue(krUINT8_CLASS, i, j, 0));
        gate.close(id.get());
    }
}

// tifffile writes plain files, tools or direct patching turn copies of them into unusual layouts,
// and the module then has to open them but refuse the read. Pixel data plays no part, so several
// files hold only zeros.
TEST(TiffRefusals, LayoutsTheReaderDoesNotTake) {
    korvel::test::TempDir dir;
    const auto d = [&](const char* name) { return dir / name; };
    // The script uses np and pattern without importing them; the oracle helper has to supply both.
    oracle("import tifffile\n"
           "tifffile.imwrite(r'" + d("u8.tif").string() + "', pattern(np.uint8, (4, 4)))\n"
           "tifffile.imwrite(r'" + d("i8.tif").string() + "', pattern(np.int8, (4, 4)))\n"
           "tifffile.imwrite(r'" + d("i32.tif").string() + "', pattern(np.int32, (4, 4)))\n"
           "tifffile.imwrite(r'" + d("u64.tif").string() + "', np.zeros((4, 4), np.uint64))\n"
           "tifffile.imwrite(r'" + d("sep.tif").string() + "', np.zeros((3, 4, 4), np.uint8), photometric='rgb',"
           " planarconfig='separate')\n"
           "tifffile.imwrite(r'" + d("ga.tif").string() + "', np.zeros((4, 4, 2), np.uint8), photometric='minisblack',"
           " planarconfig='contig', extrasamples=[2])\n");
    // Builds the tiffset command line: the tag, then one or more values, then the file. A tag with
    // two values, such as 530, passes them as separate arguments.
    const auto set = [](const std::filesystem::path& p, std::vector<std::string> tagValues) {
        std::vector<std::string> argv = {"/usr/bin/tiffset", "-s"};
        argv.insert(argv.end(), tagValues.begin(), tagValues.end());
        argv.push_back(p.string());
        runTool(argv);
    };
    // Works on a copy because the sources are needed again: u8.tif is also opened unchanged by
    // later cases. The new path is returned so that the call can sit inside the patching call.
    const auto copy = [&](const char* from, const char* to) {
        std::filesystem::copy_file(d(from), d(to));
        return d(to);
    };
    // The patch needs an existing SampleFormat entry. A signed file must carry one, since the
    // tag's default is unsigned, so the int8 file is the source. The value 3 then claims floating
    // point at 8 bits.
    patchShortTag(copy("i8.tif", "u8float.tif"), 339, 3);
    set(copy("u8.tif", "u4.tif"), {"258", "4"});
    // The signed source again provides the entry to patch. The value 4 is Void, which is refused
    // although 32 bits per sample is otherwise supported.
    patchShortTag(copy("i32.tif", "u32void.tif"), 339, 4);
    // Three separate RGB planes relabelled as YCbCr with subsampling 1 by 1. The planes are all of
    // full size, so the layout stays consistent and the separate planes remain the reason for the
    // refusal.
    const auto ycc = copy("sep.tif", "sepycc.tif");
    set(ycc, {"262", "6"});
    set(ycc, {"530", "1", "1"});

    Gate gate;
    struct Case {
        const char* file;
        const char* command;  // readEncodedStrip or getField
        // A strip number for readEncodedStrip and a tag number for getField. For rewriteDirectory
        // it is not passed on.
        double argument;
        const char* id;
        const char* message;
    } cases[] = {
        {"u8float.tif", "readEncodedStrip", 1, "KORVEL:tiffgate:determineClassId:unhandledSampleFormat",
         "SampleFormat must be either Int or UInt when BitsPerSample is 8."},
        {"u4.tif", "readEncodedStrip", 1, "KORVEL:tiffgate:determineClassId:unhandledBitsPerSample",
         "BitsPerSample value of 4 is not supported."},
        {"u32void.tif", "readEncodedStrip", 1, "KORVEL:tiffgate:determineClassId:unhandledSampleFormat",
         "SampleFormat values of Void, ComplexInt, or ComplexIEEEFP are not supported."},
        {"u64.tif", "readEncodedStrip", 1, "KORVEL:tiffgate:determineClassId:sampleFormatMustBeIeeeFpFor64Bits",
         nullptr},
        {"sepycc.tif", "readEncodedStrip", 1, "KORVEL:tiffgate:separatedYCbCrImagesNotSupported", nullptr},
        {"u8.tif", "getField", 318, "KORVEL:tiffgate:getField:floatppTagRetrievalFailed",
         "Unable to retrieve WhitePoint."},
        {"u8.tif", "getField", 700, "KORVEL:tiffgate:getField:countpVoidppTagRetrievalFailed",
         "Unable to retrieve XMLPacket."},
        {"ga.tif", "getField", 301, "KORVEL:tiffgate:getTransferFunction:unhandledSamplesPerPixelValue",
         "The TransferFunction tag is only valid for cases where SamplesPerPixel is either 1 or 3.  Here it is 2."},
        {"u8.tif", "rewriteDirectory", 0, "KORVEL:tiffgate:rewriteDirectory:failure",
         "Unable to rewrite the current directory."},
    };
    for (const Case& c : cases) {
        Array p = text(d(c.file).string()), mode = text("r");
        CallResult o = gate.call("open", {p.get(), mode.get()});
        // A file that does not open is recorded and skipped, so the remaining cases still run and
        // the code below can rely on an id in the first output.
        if (!o.ok()) {
            ADD_FAILURE() << c.file << ": " << o.error->identifier;
            continue;
        }
        Array argument = num(c.argument);
        // The command is a C string, so it is turned into a std::string to compare text and not
        // addresses. rewriteDirectory takes the id alone and returns nothing; it has to fail
        // because the file was opened for reading.
        CallResult r = std::string(c.command) == "rewriteDirectory"
                           ? gate.call(c.command, {o.output(0)}, 0)
                           : gate.call(c.command, {o.output(0), argument.get()});
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_EQ(r.error->identifier, c.id) << c.file << ": " << r.error->message;
        if (c.message) {
            EXPECT_EQ(r.error->message, c.message);
        }
        gate.close(o.output(0));
    }

    // Readers of directory numbers, offsets and rows.
    Array id = gate.open(d("u8.tif"), "r");
    // Text is of the wrong class, a row of two has the wrong count, and -5 has the right class and
    // count but lies outside the range of an offset. Each argument thus reaches a different check.
    Array asText = text("1"), two = row({1, 2}), negative = num(-5), rowAsText = text("r");
    EXPECT_EQ(errorOf(gate.call("setDirectory", {id.get(), asText.get()}, 0)),
              "KORVEL:tiffgate:unpackDirectoryNumber:badType");
    EXPECT_EQ(errorOf(gate.call("setDirectory", {id.get(), two.get()}, 0)),
              "KORVEL:tiffgate:unpackDirectoryNumber:wrongCount");
    EXPECT_EQ(errorOf(gate.call("setSubDirectory", {id.get(), two.get()}, 0)),
              "KORVEL:tiffgate:unpackDirectoryOffset:wrongCount");
    EXPECT_EQ(errorOf(gate.call("setSubDirectory", {id.get(), negative.get()}, 0)),
              "KORVEL:tiffgate:directoryOffsetOutOfRange");
    EXPECT_EQ(errorOf(gate.call("computeStrip", {id.get(), rowAsText.get()})), "KORVEL:tiffgate:badRowParameter");
    // The number is text here too, yet the expected error is about the strips. This fixes the
    // order: the layout is checked before the tile number is unpacked.
    EXPECT_EQ(errorOf(gate.call("readEncodedTile", {id.get(), asText.get()})),
              "KORVEL:tiffgate:readEncodedTile:strippedImage");
    gate.close(id.get());
}
