// Argument readers, file identifiers, tag names and the image structure of
// the current directory.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <vector>

#include "tiffgate.h"
#include "libkr_host.h"

namespace tiffgate {

// ------------------------------------------------------------ identifiers

krArray* packTiffFileId(uint32_t id) {
    const size_t dims[2] = {1, 1};
    krArray* a = krCreateUninitNumericArray(2, dims, krUINT64_CLASS, krREAL);
    // Bit 31 of the ID is copied into the whole upper half, as in sign extension: 0x80000001 is
    // stored as 0xFFFFFFFF80000001, while 5 stays 5. unpackTiffFileIdValue drops that half again,
    // so every 32-bit ID survives the round trip.
    const uint64_t high = (id & 0x80000000u) ? 0xFFFFFFFF00000000ull : 0;
    *static_cast<uint64_t*>(krGetData(a)) = high | id;
    return a;
}

uint32_t unpackTiffFileIdValue(const krArray* argument) {
    if (krGetNumberOfElements(argument) != 1) {
        fail("unpackTiffFileId:wrongNumberOfElements", "The TIFF file ID can only have one element.");
    }
    // The class has to be settled before the data pointer is cast below, since reading eight bytes
    // from an array of a narrower type would run past its single element.
    if (krGetClassID(argument) != krUINT64_CLASS) {
        fail("unpackTiffFileId:badDatatype", "The TIFF file ID must have type uint64.");
    }
    const uint64_t value = *static_cast<const uint64_t*>(krGetData(argument));
    if (value == 0) fail("unpackTiffFileId:badFileId", "Invalid TIFF file ID.");
    // Keeping the low 32 bits undoes the widening in packTiffFileId: 0xFFFFFFFF80000001 becomes
    // 0x80000001 again.
    return static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------- readers

bool isWholeText(const krArray* text, bool nulAllowed) {
    // A null pointer is turned into an empty view, so the check is never given a null pointer
    // paired with a length.
    const krChar* chars = krGetChars(text);
    return korvel::kr::isStorableText(
        chars ? std::u16string_view(chars, krGetNumberOfElements(text)) : std::u16string_view(), nulAllowed);
}

std::string unpackCharArgument(const krArray* argument, const char* parameterName) {
    // This comes first because isWholeText reads the data as krChar elements.
    if (!krIsChar(argument)) {
        fail("argumentWasNotChar", "Expected a character argument for the %s parameter.", parameterName);
    }
    // NUL is refused here because the std::string below is built from a C string and would stop at
    // the first one: "ab", NUL, "cd" would silently become "ab".
    if (!isWholeText(argument, false)) {
        fail("unstorableText", "The %s parameter cannot hold a NUL character or an unpaired surrogate.",
             parameterName);
    }
    char* text = krArrayToString(argument);
    if (!text) {
        fail("krArrayToStringFailureForUnpackingName", "krArrayToString failed to extract the character parameter.");
    }
    // The text is copied before krFree releases the extracted buffer, so the caller gets a string
    // that owns its memory.
    std::string s(text);
    krFree(text);
    return s;
}

uint16_t unpackDirectoryNumber(const krArray* argument) {
    if (krGetClassID(argument) != krDOUBLE_CLASS) {
        fail("unpackDirectoryNumber:badType", "TIFF directory numbers be double precision scalar values.");
    }
    if (krGetNumberOfElements(argument) != 1) {
        fail("unpackDirectoryNumber:wrongCount", "TIFF directory numbers be double precision scalar values.");
    }
    const double n = krGetScalar(argument);
    // A number below 1 gets its own message. NaN is not less than 1, so it passes this test and is
    // left to checkedConvert.
    if (n < 1) fail("unpackDirectoryNumber:illegalValue", "Directory numbers must be greater than or equal to 1.");
    // Directories count from 1 for the caller and from 0 in the result: 1 gives 0, and 65536 gives
    // 65535, the largest uint16_t. 65537 would need 65536, which no longer fits.
    const auto value = checkedConvert<uint16_t>(n - 1);
    if (!value) fail("unpackDirectoryNumber:outOfRange", "The directory number %g is out of range.", n);
    return *value;
}

uint32_t unpackDirectoryOffset(const krArray* argument) {
    if (krGetNumberOfElements(argument) != 1) {
        fail("unpackDirectoryOffset:wrongCount", "A directory offset value must be a scalar.");
    }
    // Unlike directory numbers, offsets are not shifted by one. A double goes through a range
    // check, whereas a uint32 already has the result's type and is returned as it is.
    switch (krGetClassID(argument)) {
        case krDOUBLE_CLASS: {
            const double x = krGetScalar(argument);
            const auto value = checkedConvert<uint32_t>(x);
            if (!value) fail("directoryOffsetOutOfRange", "The directory offset value %g is out of range.", x);
            return *value;
        }
        case krUINT32_CLASS:
            return *static_cast<const uint32_t*>(krGetData(argument));
        default:
            // No return follows, in this branch or after the switch, so the function relies on
            // fail not coming back.
            fail("unpackDirectoryOffset:badType",
                 "TIFF directory offsets should be either double precision or uint32 values.");
    }
}

uint32_t unpackRowNumber(const krArray* argument) {
    if (!isDoubleScalar(argument)) {
        fail("badRowParameter", "The row parameter must be a double precision scalar value.");
    }
    const double r = krGetScalar(argument);
    // There is no separate test for numbers below 1: row 0 turns into -1, which has no uint32_t
    // value, so it falls under the same range error as a row that is too large. Row 1 gives 0.
    const auto value = checkedConvert<uint32_t>(r - 1);
    if (!value) fail("rowNumberOutOfRange", "The row number %g is out of range.", r);
    return *value;
}

PixelXY unpackPixelXY(const krArray* argument) {
    // Only the element count is tested, so a row vector and a column vector are both accepted.
    if (krGetNumberOfElements(argument) != 2) {
        fail("computeTile:wrongPixelCount", "The coordinate pixel must have just two elements.");
    }
    if (krGetClassID(argument) != krDOUBLE_CLASS) {
        fail("computeTile:wrongPixelDatatype", "The coordinate pixel must be a double precision array.");
    }
    // The caller gives row first, but the result has x first, so the two swap places: [3 7] means
    // row 3, column 7 and yields x = 6, y = 2.
    const double row = krGetPr(argument)[0], column = krGetPr(argument)[1];
    const auto x = checkedConvert<uint32_t>(column - 1), y = checkedConvert<uint32_t>(row - 1);
    if (!x || !y) {
        fail("unpackPixelXY:coordinatesOutOfRange",
             "The given pixel with row %g and column %g is out of range.  Row and column numbers must be between 1 "
             "and 2^32.",
             row, column);
    }
    return {*x, *y};
}

uint32_t unpackTagNumber(const krArray* argument) {
    if (!isDoubleScalar(argument)) fail("badTagNumberParameter", "Tag IDs must be double precision scalar values.");
    const double t = krGetScalar(argument);
    // Tag numbers are used unshifted. Whether the number is a known tag is not decided here;
    // lookupTagName makes that check against its table.
    const auto value = checkedConvert<uint32_t>(t);
    if (!value) fail("tagNumberOutOfRange", "The tag number %g is out of range.", t);
    return *value;
}

uint32_t unpack_tstrip_t(const krArray* argument) {
    if (!isDoubleScalar(argument)) {
        fail("unpack_tstrip_t:badInput", "Strip numbers be double precision scalar values.");
    }
    const double s = krGetScalar(argument);
    if (s < 1) fail("unpack_tstrip_t:illegalValue", "Strip numbers must be greater than or equal to 1.");
    // One-based to zero-based: strip 1 gives 0, and the highest number that fits is 2^32, which
    // gives 2^32 - 1.
    const auto value = checkedConvert<uint32_t>(s - 1);
    if (!value) fail("unpack_tstrip_t:stripValueOutOfRange", "The strip number %g is out of range.", s);
    return *value;
}

uint32_t unpack_ttile_t(const krArray* argument) {
    if (!isDoubleScalar(argument)) fail("unpack_ttile_t:badInput", "Tile numbers be double precision scalar values.");
    const double t = krGetScalar(argument);
    if (t < 1) fail("unpack_ttile_t:illegalValue", "Tile numbers must be positive.");
    // The same shift as for strips: tile 1 becomes 0.
    const auto value = checkedConvert<uint32_t>(t - 1);
    if (!value) fail("unpack_ttile_t:tileNumberOutOfRange", "The tile number %g is out of range.", t);
    return *value;
}

uint16_t unpack_tsample_t(int32_t nrhs, const krArray* plane, const ImageMetadata& md) {
    // This value stands when no plane is given. For a chunky image it leads to sample index 0.
    double p = 1;
    // Exactly two arguments means that the plane was left out, and then `plane` is not touched.
    // Any other count takes it as supplied and reads it.
    if (nrhs == 2) {
        if (md.planarConfiguration == PLANARCONFIG_SEPARATE) {
            fail("unpack_tsample_t:sampleParameterRequired",
                 "The plane argument is required when the image has a separate planar configuration.");
        }
    } else {
        if (md.planarConfiguration == PLANARCONFIG_CONTIG) {
            fail("unpack_tsample_t:sampleParameterNotAllowedInChunkyCase",
                 "The plane argument should not be supplied when the image has a chunky planar configuration.");
        }
        if (!isDoubleScalar(plane)) {
            fail("unpack_tsample_t:wrongPlaneDatatype",
                 "The plane coordinate value must be a double precision scalar value.");
        }
        p = krGetScalar(plane);
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too. The upper limit of 65536 becomes 65535 after the shift, which still fits uint16_t.
        if (!(p >= 1 && p <= 65536)) {
            fail("unpack_tsample_t:planeOutOfBounds", "The plane number %g is out of the allowed range of [1 65536].",
                 p);
        }
    }
    // A plane beyond the last sample is not an error but is clamped to it: plane 5 of a 3-sample
    // image gives min(5, 3) - 1 = 2. The cast drops fractions, so plane 2.5 gives index 1.
    return static_cast<uint16_t>(std::min(p, static_cast<double>(md.samplesPerPixel)) - 1);
}

// -------------------------------------------------------------- tag names

namespace {

struct TagName {
    // Wider than the 16 bits of a tag number stored in a file, because the table also holds
    // numbers such as 65536 and 65560.
    uint32_t tag;
    const char* name;
};

// Rows need no sorting, as the map built from them orders them by number. Only among rows with the
// same number does their order matter.
const TagName kTiffTagNameTable[] = {
    {315, "Artist"}, {326, "BadFaxLines"}, {258, "BitsPerSample"}, {327, "CleanFaxData"}, {320, "ColorMap"},
    {259, "Compression"}, {328, "ConsecutiveBadFaxLines"}, {33432, "Copyright"}, {32996, "Datatype"},
    {306, "DateTime"}, {269, "DocumentName"}, {336, "DotRange"}, {338, "ExtraSamples"}, {65540, "FaxFillFunc"},
    {65536, "FaxMode"}, {266, "FillOrder"}, {34737, "GeoASCIIParamsTag"}, {34736, "GeoDoubleParamsTag"},
    {34735, "GeoKeyDirectoryTag"}, {33550, "ModelPixelScaleTag"}, {33922, "ModelTiepointTag"},
    {34264, "ModelTransformationTag"}, {292, "Group3Options"}, {293, "Group4Options"}, {321, "HalfToneHints"},
    {316, "HostComputer"}, {34675, "ICCProfile"}, {32997, "ImageDepth"}, {270, "ImageDescription"},
    {257, "ImageLength"}, {256, "ImageWidth"}, {332, "InkSet"}, {334, "NumberOfInks"}, {333, "InkNames"},
    {65538, "JPEGColorMode"}, {65537, "JPEGQuality"}, {65539, "JPEGTablesMode"}, {271, "Make"},
    {32995, "Matteing"}, {281, "MaxSampleValue"}, {280, "MinSampleValue"}, {272, "Model"}, {274, "Orientation"},
    {285, "PageName"}, {297, "PageNumber"}, {262, "PhotometricInterpretation"}, {34377, "Photoshop"},
    {284, "PlanarConfiguration"}, {317, "Predictor"}, {319, "PrimaryChromaticities"},
    {532, "ReferenceBlackWhite"}, {296, "ResolutionUnit"}, {33723, "RichTiffIPTC"}, {278, "RowsPerStrip"},
    {339, "SampleFormat"}, {277, "SamplesPerPixel"}, {65560, "SGILogDataFmt"}, {341, "SMaxSampleValue"},
    {340, "SMinSampleValue"}, {305, "Software"}, {37439, "StoNits"}, {279, "StripByteCounts"},
    {273, "StripOffsets"}, {37439, "SToNits"}, {254, "SubFileType"}, {330, "SubIFD"}, {337, "TargetPrinter"},
    {263, "Thresholding"}, {325, "TileByteCounts"}, {32998, "TileDepth"}, {323, "TileLength"},
    {324, "TileOffsets"}, {322, "TileWidth"}, {301, "TransferFunction"}, {318, "WhitePoint"}, {700, "XMLPacket"},
    {286, "XPosition"}, {282, "XResolution"}, {287, "YPosition"}, {283, "YResolution"},
    {529, "YCbCrCoefficients"}, {531, "YCbCrPositioning"}, {530, "YCbCrSubSampling"},
};

// The first row of a number wins (37439 is "StoNits").
const std::map<uint32_t, const char*> tagNames = [] {
    std::map<uint32_t, const char*> m;
    // emplace leaves an existing key alone, which is what makes the first row win. Assigning
    // through operator[] would let the last one win and change the name returned for 37439 to
    // "SToNits".
    for (const TagName& row : kTiffTagNameTable) m.emplace(row.tag, row.name);
    return m;
}();

}  // namespace

// The pointer returned refers to a string literal, so it stays valid for the life of the program
// and must not be freed.
const char* lookupTagName(uint32_t tag) {
    const auto it = tagNames.find(tag);
    if (it == tagNames.end()) fail("unrecognizedTiffTagNumber", "Unrecognized TIFF tag #%u.", tag);
    return it->second;
}

// --------------------------------------------------------------- buffers

namespace {

// 64 MiB, or 67108864 bytes. Requests up to and including this size share one lasting block;
// larger ones get memory of their own, so a single huge image does not leave that much held
// afterwards.
constexpr std::size_t kKeptBlockBytes = std::size_t{64} << 20;
// Shared by every small BlockBuffer, so only one of them may be in use at a time: a second would
// point at the same bytes, and if it needed more room, the resize could move the block and leave
// the first one's pointer dangling.
std::vector<unsigned char> keptBlock;

// Memory of at least `bytes`; running out is the array library's
// out-of-memory error, not an exception of another kind.
void reserveBlock(std::vector<unsigned char>& block, std::size_t bytes) {
    // The block grows but never shrinks, and a request it already covers leaves the earlier
    // contents in place.
    if (block.size() >= bytes) return;
    try {
        // vector reports failure in two ways: bad_alloc when memory runs out, and length_error
        // when the size exceeds what a vector can ever hold. Both are caught so that neither
        // leaves this function.
        block.resize(bytes);
    } catch (const std::bad_alloc&) {
        krErrMsg(18);
    } catch (const std::length_error&) {
        krErrMsg(18);
    }
}

}  // namespace

BlockBuffer::BlockBuffer(std::size_t bytes, bool zeroed) : size_(bytes) {
    if (bytes <= kKeptBlockBytes) {
        // At least one byte is asked for, so that even an empty request gets a non-null pointer.
        reserveBlock(keptBlock, std::max<std::size_t>(bytes, 1));
        // Taken only after the reserve, since growing may move the storage.
        data_ = keptBlock.data();
    } else {
        // Left unset: pages of a block that a damaged file claims but a
        // failing decode never reaches are never touched.
        own_.reset(new (std::nothrow) unsigned char[bytes]);
        // The nothrow form returns null instead of throwing, so this test is what catches a failed
        // allocation.
        if (!own_) krErrMsg(18);
        data_ = own_.get();
    }
    // Without `zeroed` the contents are unspecified: the kept block may still hold the previous
    // user's bytes, and a large one is uninitialized. Callers that may read parts a decode did not
    // write must ask for zeroing, which for a large block touches all its pages.
    if (zeroed) std::memset(data_, 0, bytes);
}

// ------------------------------------------------------- image structure

ImageMetadata retrieveImageMetadata(TIFF* tif) {
    ImageMetadata md;
    md.tif = tif;
    // TIFFGetField is variadic, so the compiler does not check that the pointer matches the type
    // the library writes for the tag. Changing the type of a field in ImageMetadata therefore
    // needs a check against the calls here.
    if (TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &md.imageLength) != 1) {
        fail("retrieveImageMetadata:failedRetrievalOfImageLength", "Unable to retrieve ImageLength tag.");
    }
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &md.imageWidth) != 1) {
        fail("retrieveImageMetadata:failedRetrievalOfImageWidth", "Unable to retrieve ImageWidth tag.");
    }
    md.tiled = TIFFIsTiled(tif) != 0;
    if (md.tiled) {
        if (TIFFGetField(tif, TIFFTAG_TILELENGTH, &md.tileLength) != 1) {
            fail("retrieveImageMetadata:failedRetrievalOfTileWidth", "Unable to retrieve TileLength tag.");
        }
        if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &md.tileWidth) != 1) {
            fail("retrieveImageMetadata:failedRetrievalOfTileWidth", "Unable to retrieve TileWidth tag.");
        }
        // blockWidth and blockHeight describe one tile or one strip alike, so code using them need
        // not ask which layout the image has.
        md.blockWidth = md.tileWidth;
        md.blockHeight = md.tileLength;
    } else {
        // The Defaulted form supplies the library's default when the tag is absent, so such a file
        // is still accepted.
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &md.rowsPerStrip) != 1) {
            fail("retrieveImageMetadata:failedRetrievalOfRowsPerStrip", "Unable to retrieve RowsPerStrip tag.");
        }
        // libtiff's default for RowsPerStrip is 2^32 - 1, meaning one strip for the whole image.
        // Capping it gives the real height: a 100-row image without the tag gets strips of 100
        // rows. imageLength must already have been read.
        md.rowsPerStrip = std::min(md.rowsPerStrip, md.imageLength);
        md.blockWidth = md.imageWidth;
        md.blockHeight = md.rowsPerStrip;
    }
    // Read without a default, so a directory lacking this tag is refused.
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &md.photometric) != 1) {
        fail("retrieveImageMetadata:failedRetrievalOfPhotometricInterpretation",
             "Unable to retrieve PhotometricInterpretation.");
    }
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &md.bitsPerSample) != 1) {
        fail("retrieveImageMetadata:failedRetrievalOfBitsPerSample", "Unable to retrieve BITSPERSAMPLE tag.");
    }
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &md.samplesPerPixel) != 1) {
        fail("retrieveImageMetadata:failedRetrievalOfSamplesPerPixel", "Unable to retrieve SAMPLESPERPIXEL tag.");
    }
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &md.sampleFormat) != 1) {
        fail("retrieveImageMetadata:failedRetrievalOfSampleFormat", "Unable to retrieve SAMPLEFORMAT tag.");
    }
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &md.compression) != 1) {
        fail("retrieveImageMetadata:failedRetrievalOfCompression", "Unable to retrieve COMPRESSION tag.");
    }
    // Starts from the chunky case, where a block holds all samples of each pixel. It has to follow
    // the read of samplesPerPixel.
    md.blockSamples = md.samplesPerPixel;
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &md.planarConfiguration) != 1) {
        fail("retrieveImageMetadata:failedRetrievalOfPlanarConfiguration", "Unable to retrieve PLANARCONFIG tag.");
    }
    if (md.planarConfiguration == PLANARCONFIG_SEPARATE) {
        // With separate planes each block carries one sample per pixel: a 256 by 256 tile of a
        // 3-sample image has 65536 samples here, against 196608 when chunky.
        md.blockSamples = 1;
    } else if (md.planarConfiguration != PLANARCONFIG_CONTIG) {
        // Refusing all other values means that code such as unpack_tsample_t can rely on the
        // configuration being one of the two.
        fail("badPlanarConfiguration", "PlanarConfiguration is %d, which is an illegal value.",
             md.planarConfiguration);
    }
    uint16_t extraCount = 0;
    const uint16_t* extraList = nullptr;
    // This tag is optional, so its absence is no error and leaves extraSamples as constructed.
    // Only the count is kept; the list belongs to libtiff and must not be freed.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraList) == 1) md.extraSamples = extraCount;
    if (md.photometric == kPhotometricYCbCr) {
        // Factors of 0 would divide by zero further on: a damaged file.
        if (TIFFGetField(tif, TIFFTAG_YCBCRSUBSAMPLING, &md.ycbcrHorizontal, &md.ycbcrVertical) != 1 ||
            md.ycbcrHorizontal == 0 || md.ycbcrVertical == 0) {
            fail("retrieveImageMetadata:failedToRetrieveYCbCrSubSampling",
                 "Unable to retrieve YCbCrSubSampling tag value.");
        }
    }
    if (isLogLuv(md.photometric)) {
        // The library writes an int for this tag, so it is read into one and converted afterwards.
        // It is a pseudo-tag, answered by libtiff's codec and not stored in the file.
        int format = 0;
        if (TIFFGetField(tif, TIFFTAG_SGILOGDATAFMT, &format) != 1) {
            fail("retrieveImageMetadata:failedRetrievalOfSgiLogDataFmt", "Unable to retrieve SgiLogDataFmt tag.");
        }
        md.sgiLogDataFmt = static_cast<uint32_t>(format);
    }
    return md;
}

}  // namespace tiffgate
