// getField: one tag of the current directory as an array. Each tag belongs
// to a group that fixes how libtiff hands the value over and what array it
// becomes.
#include <cstring>

#include "tiffgate.h"

namespace tiffgate {

namespace {

// Reads one tag of the current directory and turns it into an array. kGetFieldRules gives each
// known tag a ReadAs group, and the switch in getField picks the reader for that group, because
// the variadic TIFFGetField needs exactly the pointer types that belong to the tag. Readers raise
// an error when libtiff does not deliver the value. The lists it does deliver remain its own
// memory, so they are copied into new arrays, with matrices stored column by column.
enum class ReadAs {
    Uint32Defaulted,
    Uint32,
    Uint16Defaulted,
    Uint16,
    Text,
    Float,
    Double,
    Uint16Pair,
    SubIfd,
    ExtraSamples,
    GeoKeyDirectory,
    PerTilePerStrip,
    PlanarConfiguration,
    TransferFunction,
    ColorMap,
    InkNames,
    FloatArray,
    DoubleArray,
    CountedBytes,
    Unsupported,
};

struct TagRule {
    uint32_t tag;
    ReadAs readAs;
};

// The group decides which C type libtiff writes through, so a tag in the wrong group would make it
// store a value of another size than the variable holds. The Defaulted groups fall back on
// libtiff's default when the file lacks the tag, while Uint32 and Uint16 raise an error.
// Unsupported tags are listed so that they get an error of their own, distinct from that for
// unknown numbers.
constexpr TagRule kGetFieldRules[] = {
    {254, ReadAs::Uint32Defaulted}, {278, ReadAs::Uint32Defaulted},
    {256, ReadAs::Uint32}, {257, ReadAs::Uint32}, {292, ReadAs::Uint32}, {293, ReadAs::Uint32},
    {322, ReadAs::Uint32}, {323, ReadAs::Uint32}, {65536, ReadAs::Uint32}, {65537, ReadAs::Uint32},
    {65557, ReadAs::Uint32}, {65560, ReadAs::Uint32},
    {258, ReadAs::Uint16Defaulted}, {259, ReadAs::Uint16Defaulted}, {274, ReadAs::Uint16Defaulted},
    {277, ReadAs::Uint16Defaulted}, {280, ReadAs::Uint16Defaulted}, {281, ReadAs::Uint16Defaulted},
    {296, ReadAs::Uint16Defaulted}, {334, ReadAs::Uint16Defaulted}, {339, ReadAs::Uint16Defaulted},
    {262, ReadAs::Uint16}, {263, ReadAs::Uint16}, {266, ReadAs::Uint16}, {317, ReadAs::Uint16},
    {332, ReadAs::Uint16}, {531, ReadAs::Uint16},
    {269, ReadAs::Text}, {270, ReadAs::Text}, {271, ReadAs::Text}, {272, ReadAs::Text}, {285, ReadAs::Text},
    {305, ReadAs::Text}, {306, ReadAs::Text}, {315, ReadAs::Text}, {316, ReadAs::Text}, {337, ReadAs::Text},
    {32781, ReadAs::Text}, {33432, ReadAs::Text}, {34737, ReadAs::Text},
    {282, ReadAs::Float}, {283, ReadAs::Float}, {286, ReadAs::Float}, {287, ReadAs::Float},
    {340, ReadAs::Double}, {341, ReadAs::Double},
    {297, ReadAs::Uint16Pair}, {321, ReadAs::Uint16Pair}, {336, ReadAs::Uint16Pair}, {530, ReadAs::Uint16Pair},
    {330, ReadAs::SubIfd}, {338, ReadAs::ExtraSamples}, {34735, ReadAs::GeoKeyDirectory},
    {273, ReadAs::PerTilePerStrip}, {279, ReadAs::PerTilePerStrip}, {324, ReadAs::PerTilePerStrip},
    {325, ReadAs::PerTilePerStrip},
    {284, ReadAs::PlanarConfiguration}, {301, ReadAs::TransferFunction}, {320, ReadAs::ColorMap},
    {333, ReadAs::InkNames},
    {318, ReadAs::FloatArray}, {319, ReadAs::FloatArray}, {529, ReadAs::FloatArray}, {532, ReadAs::FloatArray},
    {33550, ReadAs::DoubleArray}, {33922, ReadAs::DoubleArray}, {34264, ReadAs::DoubleArray},
    {34736, ReadAs::DoubleArray},
    {347, ReadAs::CountedBytes}, {700, ReadAs::CountedBytes}, {33723, ReadAs::CountedBytes},
    {34377, ReadAs::CountedBytes}, {34675, ReadAs::CountedBytes},
    {326, ReadAs::Unsupported}, {327, ReadAs::Unsupported}, {328, ReadAs::Unsupported},
    {32995, ReadAs::Unsupported}, {32996, ReadAs::Unsupported}, {32997, ReadAs::Unsupported},
    {32998, ReadAs::Unsupported}, {65538, ReadAs::Unsupported}, {65539, ReadAs::Unsupported},
    {65540, ReadAs::Unsupported}, {65549, ReadAs::Unsupported}, {65558, ReadAs::Unsupported},
};

// Being noreturn, it lets callers use a value right after the check that leads here.
[[noreturn]] void tagRetrievalFailed(uint32_t tag) {
    fail("getField:tagRetrievalFailed", "Unable to retrieve %s.", lookupTagName(tag));
}

krArray* rowOf(const double* values, std::size_t n) {
    krArray* a = krCreateDoubleMatrix_730(1, n, krREAL);
    std::copy(values, values + n, krGetPr(a));
    return a;
}

template <typename T>
krArray* rowOfValues(const T* values, std::size_t n) {
    // Every element becomes a double whatever its type; a uint64_t offset stays exact up to 2 to
    // the power of 53.
    krArray* a = krCreateDoubleMatrix_730(1, n, krREAL);
    double* out = krGetPr(a);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(values[i]);
    return a;
}

// rows-by-columns matrix of a list that holds the rows one after another.
template <typename T>
krArray* matrixOfRows(const T* values, std::size_t rows, std::size_t columns) {
    krArray* a = krCreateDoubleMatrix_730(rows, columns, krREAL);
    double* out = krGetPr(a);
    // The source runs row by row and the array column by column. With 2 rows and 4 columns,
    // values[5] is row 1, column 1, and goes to out[1 + 1 * 2], which is out[3].
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j) out[i + j * rows] = static_cast<double>(values[i * columns + j]);
    return a;
}

// Scalars of a tag libtiff only knows by what the file held (an anonymous
// field) come with a count and a list, not as the value this group expects.
template <typename T>
T readScalar(TIFF* tif, uint32_t tag, bool defaulted) {
    T value{};
    // Tested before the read: for such a field libtiff would also expect a pointer for the list,
    // which the calls below do not pass.
    if (isAnonymousField(tif, tag)) tagRetrievalFailed(tag);
    const int ok = defaulted ? TIFFGetFieldDefaulted(tif, tag, &value) : TIFFGetField(tif, tag, &value);
    if (ok != 1) tagRetrievalFailed(tag);
    return value;
}

krArray* readText(TIFF* tif, uint32_t tag) {
    const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
    // A field that passes a count may hold text without a terminator, so strnlen stops at the
    // count: 10 bytes starting with "abc" and a zero byte give 3 characters, and 10 bytes with no
    // zero give all 10.
    if (field && TIFFFieldPassCount(field)) {
        const auto value = getCountedField(tif, tag, 1);
        if (!value) tagRetrievalFailed(tag);
        const char* text = static_cast<const char*>(value->data);
        return krCreateStringFromNChars_730(text, text ? strnlen(text, value->count) : 0);
    }
    const char* text = nullptr;
    // Without a count, libtiff hands over one pointer to a terminated string.
    if (TIFFGetField(tif, tag, &text) != 1) tagRetrievalFailed(tag);
    return krCreateString(text);
}

krArray* readUint16Pair(TIFF* tif, uint32_t tag) {
    uint16_t first = 0, second = 0;
    // The two values come through two separate pointers in one call. The anonymous check runs
    // first because such a field would be delivered as a count and a list instead.
    if (isAnonymousField(tif, tag) || TIFFGetField(tif, tag, &first, &second) != 1) tagRetrievalFailed(tag);
    const double values[2] = {static_cast<double>(first), static_cast<double>(second)};
    return rowOf(values, 2);
}

template <typename T>
CountedValue readCounted(TIFF* tif, uint32_t tag) {
    // T must have the element size libtiff uses for the tag; otherwise getCountedField returns
    // nothing and the tag is reported as not retrievable.
    const auto value = getCountedField(tif, tag, sizeof(T));
    if (!value) tagRetrievalFailed(tag);
    return *value;
}

krArray* readGeoKeyDirectory(TIFF* tif) {
    const CountedValue v = readCounted<uint16_t>(tif, 34735);
    // The directory consists of groups of four 16-bit values, one group per row: 16 values give a
    // 4-by-4 matrix, while 18 are refused because the last row would be incomplete.
    if (v.count % 4 != 0) {
        fail("getField:badGeoKeyDirectoryTag",
             "Retrieved %d elements for \"GeoKeyDirectoryTag\" when a multiple of 4 was expected.",
             static_cast<int>(v.count));
    }
    return matrixOfRows(static_cast<const uint16_t*>(v.data), v.count / 4, 4);
}

krArray* retrievePerTilePerStrip(TIFF* tif, uint32_t tag) {
    uint32_t n = 0;
    // libtiff returns these lists without a length, so n has to come from the image layout. Strip
    // tags are therefore refused on a tiled image and tile tags on a stripped one, where the count
    // would not belong to the list.
    if (tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS) {
        if (TIFFIsTiled(tif)) {
            fail("retrievePerTilePerStrip:tiledImage",
                 "Cannot request StripByteOffsets or StripByteCounts on a tiled image.");
        }
        n = TIFFNumberOfStrips(tif);
    } else {
        if (!TIFFIsTiled(tif)) {
            fail("retrievePerTilePerStrip:strippedImage",
                 "Cannot request TileByteOffsets or TileByteCounts on a stripped image.");
        }
        n = TIFFNumberOfTiles(tif);
    }
    const uint64_t* list = nullptr;
    // A null list is tolerated only when there are no strips or tiles to report.
    if (TIFFGetField(tif, tag, &list) != 1 || (!list && n > 0)) {
        fail("getField:retrievePerTilePerStrip", "Unable to retrieve %s.", lookupTagName(tag));
    }
    return rowOfValues(list, n);
}

krArray* getPlanarConfiguration(TIFF* tif) {
    uint16_t value = 0;
    // The result is not tested because value starts at 0: if libtiff stores nothing, the check for
    // 0 below reports it.
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &value);
    if (value == 0) {
        fail("getField:planarConfigurationIsZero",
             "PlanarConfiguration is 0, which is not allowed.  It must be set to a legal value before it can be "
             "retrieved. ");
    }
    // The legal values are 1, for samples stored together, and 2, for separate planes.
    if (value > 2) fail("getField:badPlanarConfiguration", "Illegal value (%d) for PlanarConfiguration.", value);
    return krCreateDoubleScalar(value);
}

// Entries of a table of 1 << BitsPerSample values. libtiff only keeps
// such tables up to 16 bits per sample; anything above is not read.
std::optional<std::size_t> tableLength(TIFF* tif) {
    uint16_t bits = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    if (bits % 32 > 16) return std::nullopt;
    // 8 bits per sample give 256 entries and 16 give 65536, while 24 has already been turned away
    // above.
    return std::size_t{1} << (bits % 32);
}

krArray* getTransferFunction(TIFF* tif) {
    const auto n = tableLength(tif);
    uint16_t samples = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (samples != 1 && samples != 3) {
        fail("getTransferFunction:unhandledSamplesPerPixelValue",
             "The TransferFunction tag is only valid for cases where SamplesPerPixel is either 1 or 3.  Here it is %u.",
             samples);
    }
    // libtiff fills one or three pointers by its own count of colour
    // channels; those it leaves alone stay null and are refused.
    const uint16_t* tables[3] = {nullptr, nullptr, nullptr};
    // All three pointers are passed even for a single channel, because the call is variadic and
    // libtiff may fill three.
    const int ok = TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &tables[0], &tables[1], &tables[2]);
    const int wanted = samples == 1 ? 1 : 3;
    // n is tested here as well, so *n can be used below without another check.
    bool complete = ok == 1 && n;
    for (int k = 0; k < wanted; ++k) complete = complete && tables[k];
    if (!complete) {
        fail("getfield:transferFunctionRetrievalFailed", "Unable to retrieve TransferFunction.");
    }
    if (samples == 1) return rowOfValues(tables[0], *n);
    krArray* a = krCreateDoubleMatrix_730(*n, 3, krREAL);
    double* out = krGetPr(a);
    // Each channel fills one column: with 256 entries, the second channel starts at out[256].
    for (int k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < *n; ++i) out[i + k * *n] = tables[k][i];
    return a;
}

krArray* retrieveColorMap(TIFF* tif) {
    const auto n = tableLength(tif);
    const uint16_t* tables[3] = {nullptr, nullptr, nullptr};
    // The table length is tested first, so libtiff is not asked for a map whose size cannot be
    // told.
    if (!n || TIFFGetField(tif, TIFFTAG_COLORMAP, &tables[0], &tables[1], &tables[2]) != 1 || !tables[0] ||
        !tables[1] || !tables[2]) {
        fail("retrieveColorMap:colorMapRetrievalFailed", "Unable to retrieve ColorMap");
    }
    krArray* a = krCreateDoubleMatrix_730(*n, 3, krREAL);
    double* out = krGetPr(a);
    // Entries are scaled from 0..65535 to 0..1, so 65535 becomes 1.0 and 0 stays 0.
    // getTransferFunction, in contrast, returns its values unscaled.
    for (int k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < *n; ++i) out[i + k * *n] = tables[k][i] / 65535.0;
    return a;
}

// libtiff counts the names of the InkNames text when it takes the tag and
// makes NumberOfInks that count, so NumberOfInks names lie inside the text;
// where the count comes from the default instead, cells past the names the
// text holds stay empty.
krArray* getInkNames(TIFF* tif) {
    uint16_t inks = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_NUMBEROFINKS, &inks);
    krArray* cells = krCreateCellMatrix_730(1, inks);
    const char* text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_INKNAMES, &text) != 1 || !text) {
        fail("getField:inkNamesRetrievalFailed", "Unable to retrieve InkNames.");
    }
    uint16_t namesInText = 0;
    uint16_t declared = 0;
    // TIFFGetField without the default succeeds only if the tag is really set. Otherwise
    // namesInText stays 0, and the loop does not walk through the text by a count that does not
    // describe it.
    if (TIFFGetField(tif, TIFFTAG_NUMBEROFINKS, &declared) == 1) namesInText = declared;
    for (uint16_t i = 0; i < inks; ++i) {
        if (i < namesInText) {
            krSetCell_730(cells, i, krCreateString(text));
            // The names lie one after another, each with its own terminator: after "Cyan" the
            // pointer moves 4 + 1 = 5 bytes, to the start of the next name.
            text += std::strlen(text) + 1;
        } else {
            krSetCell_730(cells, i, krCreateString(""));
        }
    }
    return cells;
}

krArray* getFloatArrayTag(TIFF* tif, uint32_t tag) {
    const float* list = nullptr;
    // For a regular field of this group libtiff passes only a pointer; an anonymous one would come
    // with a count, so it is ruled out before the call.
    if (isAnonymousField(tif, tag) || TIFFGetField(tif, tag, &list) != 1 || !list) {
        fail("getField:floatppTagRetrievalFailed", "Unable to retrieve %s.", lookupTagName(tag));
    }
    // The length is fixed by the tag because libtiff does not give one: 2 for the white point, 3
    // for the YCbCr coefficients and 6 for the other two tags of this group, 319 and 532. A tag
    // added to FloatArray needs its length set here.
    const std::size_t n = tag == TIFFTAG_WHITEPOINT ? 2 : tag == TIFFTAG_YCBCRCOEFFICIENTS ? 3 : 6;
    return rowOfValues(list, n);
}

krArray* getDoubleArrayTag(TIFF* tif, uint32_t tag) {
    const auto value = getCountedField(tif, tag, sizeof(double));
    if (!value) {
        fail("getField:countpDoubleppTagRetrievalFailed", "Unable to retrieve %s.", lookupTagName(tag));
    }
    const double* list = static_cast<const double*>(value->data);
    const int count = static_cast<int>(value->count);
    switch (tag) {
        case 33550:
            // An unexpected count only draws a warning, and the values are still returned as they
            // are: 2 values give a 1-by-2 row.
            if (count != 3) {
                warn("getField:badModelPixelScaleTagCount", "Expecting 3 values for ModelPixelScaleTag, got %d instead.",
                     count);
            }
            break;
        case 33922:
            // This one is an error rather than a warning, because the result is a matrix with six
            // values per row: 12 values give 2 rows, and 13 cannot be divided.
            if (count % 6 != 0) {
                fail("getField:badModelTiepointTag",
                     "Retrieved %d elements for ModelTiepointTag but a multiple of 6 was expected.", count);
            }
            return matrixOfRows(list, value->count / 6, 6);
        case 34264:
            if (count != 16) {
                warn("getField:badModelTransformationTagCount",
                     "Retrieved %d elements for ModelTransformationTag when 16 were expected.", count);
            }
            break;
        default:
            break;
    }
    return rowOf(list, value->count);
}

krArray* getCountedBytesTag(TIFF* tif, uint32_t tag) {
    const auto value = getCountedField(tif, tag, 1);
    if (!value) fail("getField:countpVoidppTagRetrievalFailed", "Unable to retrieve %s.", lookupTagName(tag));
    const unsigned char* bytes = static_cast<const unsigned char*>(value->data);
    // XMP is UTF-8 by its own standard; malformed bytes read as U+FFFD.
    if (tag == TIFFTAG_XMLPACKET) {
        // The packet need not end in a zero byte, so its length is passed along.
        return krCreateStringFromNChars_730(static_cast<const char*>(value->data), value->count);
    }
    krArray* a = krCreateNumericMatrix_730(1, value->count, krUINT8_CLASS, krREAL);
    // An empty value may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (value->count) std::memcpy(krGetData(a), bytes, value->count);
    return a;
}

}  // namespace

void getField(int32_t, krArray* plhs[], int32_t, const krArray* prhs[], const korvel::CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const uint32_t tag = unpackTagNumber(prhs[1]);
    const TagRule* rule = nullptr;
    // Each tag appears once in the table, so the loop can run to its end; rule stays null for a
    // number that is not listed.
    for (const TagRule& r : kGetFieldRules) {
        if (r.tag == tag) rule = &r;
    }
    if (!rule) fail("getfield:unhandledTagId", "Encountered an unhandled tag number (%u).", tag);

    krArray* result = nullptr;
    switch (rule->readAs) {
        case ReadAs::Uint32Defaulted:
            result = krCreateDoubleScalar(readScalar<uint32_t>(tif, tag, true));
            break;
        case ReadAs::Uint32:
            result = krCreateDoubleScalar(readScalar<uint32_t>(tif, tag, false));
            break;
        case ReadAs::Uint16Defaulted:
            result = krCreateDoubleScalar(readScalar<uint16_t>(tif, tag, true));
            break;
        case ReadAs::Uint16:
            result = krCreateDoubleScalar(readScalar<uint16_t>(tif, tag, false));
            break;
        case ReadAs::Text:
            result = readText(tif, tag);
            break;
        case ReadAs::Float:
            result = krCreateDoubleScalar(readScalar<float>(tif, tag, false));
            break;
        case ReadAs::Double:
            result = krCreateDoubleScalar(readScalar<double>(tif, tag, false));
            break;
        case ReadAs::Uint16Pair:
            result = readUint16Pair(tif, tag);
            break;
        case ReadAs::SubIfd: {
            // The offsets are read as 64-bit values, and they are the numbers that setSubDirectory
            // looks for in the same list when one is passed to it.
            const CountedValue v = readCounted<uint64_t>(tif, tag);
            result = rowOfValues(static_cast<const uint64_t*>(v.data), v.count);
            break;
        }
        case ReadAs::ExtraSamples: {
            // The number of extra samples comes from the field itself, so a count of 0 gives an
            // empty row and no error.
            const CountedValue v = readCounted<uint16_t>(tif, tag);
            result = rowOfValues(static_cast<const uint16_t*>(v.data), v.count);
            break;
        }
        case ReadAs::GeoKeyDirectory:
            result = readGeoKeyDirectory(tif);
            break;
        case ReadAs::PerTilePerStrip:
            result = retrievePerTilePerStrip(tif, tag);
            break;
        case ReadAs::PlanarConfiguration:
            result = getPlanarConfiguration(tif);
            break;
        case ReadAs::TransferFunction:
            result = getTransferFunction(tif);
            break;
        case ReadAs::ColorMap:
            result = retrieveColorMap(tif);
            break;
        case ReadAs::InkNames:
            result = getInkNames(tif);
            break;
        case ReadAs::FloatArray:
            result = getFloatArrayTag(tif, tag);
            break;
        case ReadAs::DoubleArray:
            result = getDoubleArrayTag(tif, tag);
            break;
        case ReadAs::CountedBytes:
            result = getCountedBytesTag(tif, tag);
            break;
        case ReadAs::Unsupported:
            // fail does not return, so a null result does not reach plhs[0] from here.
            fail("getfield:unsupportedTag", "\"%s\" (#%u) is not a supported tag.", lookupTagName(tag), tag);
    }
    plhs[0] = result;
}

}  // namespace tiffgate
