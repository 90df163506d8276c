// Reading and writing encoded strips and tiles: the array class follows
// BitsPerSample and SampleFormat; the environment's column-major arrays
// become libtiff's row-major, pixel-interleaved blocks and back; 1-bit rows
// are packed and subsampled YCbCr units split and joined.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "block_transpose.h"
#include "tiffgate.h"

namespace tiffgate {

namespace {

using korvel::CommandRow;

std::size_t ceilDiv(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

void refuseOverlappingJpegUnitLines(const ImageMetadata& md);

krClassID determineClassId(const ImageMetadata& md) {
    const uint16_t format = md.sampleFormat;
    switch (md.bitsPerSample) {
        case 1:
            return krLOGICAL_CLASS;
        case 8:
            if (format == SAMPLEFORMAT_UINT) return krUINT8_CLASS;
            if (format == SAMPLEFORMAT_INT) return krINT8_CLASS;
            fail("determineClassId:unhandledSampleFormat", "SampleFormat must be either Int or UInt when BitsPerSample is 8.");
        case 16:
            if (format == SAMPLEFORMAT_UINT) return krUINT16_CLASS;
            if (format == SAMPLEFORMAT_INT) return krINT16_CLASS;
            fail("determineClassId:unhandledSampleFormat",
                 "SampleFormat must be either Int or UInt when BitsPerSample is 16.");
        case 32:
            if (format == SAMPLEFORMAT_UINT) return krUINT32_CLASS;
            if (format == SAMPLEFORMAT_INT) return krINT32_CLASS;
            if (format == SAMPLEFORMAT_IEEEFP) return krSINGLE_CLASS;
            if (format >= 4 && format <= 6) {
                fail("determineClassId:unhandledSampleFormat",
                     "SampleFormat values of Void, ComplexInt, or ComplexIEEEFP are not supported.");
            }
            fail("determineClassId:unknownSampleFormat", "Unknown SampleFormat value (%u).", format);
        case 64:
            if (format == SAMPLEFORMAT_IEEEFP) return krDOUBLE_CLASS;
            fail("determineClassId:sampleFormatMustBeIeeeFpFor64Bits",
                 "SampleFormat must be IEEEFP when BitsPerSample is 64.");
        default:
            fail("determineClassId:unhandledBitsPerSample", "BitsPerSample value of %d is not supported.",
                 md.bitsPerSample);
    }
}

void checkReadSupport(const ImageMetadata& md) {
    if (md.photometric == kPhotometricYCbCr && md.compression == COMPRESSION_OJPEG) {
        fail("ojpegWithYCbCrNotSupported", "YCbCr images with old-style JPEG compression are not supported.");
    }
    if (md.photometric == kPhotometricYCbCr && md.planarConfiguration == PLANARCONFIG_SEPARATE) {
        fail("separatedYCbCrImagesNotSupported", "YCbCr images with separate image planes are not supported.");
    }
    if (isLogLuv(md.photometric) && md.sgiLogDataFmt > 3) {
        fail("luvCodecFormatNotSet", "When reading from a LogL or LogLuv image, the SGILogDataFmt tag must be set.");
    }
    refuseOverlappingJpegUnitLines(md);
}

bool isContigYCbCr(const ImageMetadata& md) {
    return md.photometric == kPhotometricYCbCr && md.planarConfiguration == PLANARCONFIG_CONTIG;
}

// libtiff's JPEG decoder hands raw YCbCr units over one line of units at a
// time, but steps through the caller's block by the size of one image row:
// with vertical subsampling the lines overlap and luminance is lost. Such
// blocks are refused rather than read wrong. Its encoder steps by whole
// lines of units, so writing them is sound.
void refuseOverlappingJpegUnitLines(const ImageMetadata& md) {
    if (md.compression != COMPRESSION_JPEG || !isContigYCbCr(md) || md.ycbcrVertical <= 1) return;
    int colorMode = JPEGCOLORMODE_RAW;
    TIFFGetField(md.tif, TIFFTAG_JPEGCOLORMODE, &colorMode);
    const std::size_t unitLine = ((md.blockWidth + md.ycbcrHorizontal - 1) / md.ycbcrHorizontal) *
                                 (std::size_t{md.ycbcrHorizontal} * md.ycbcrVertical + 2) * (md.bitsPerSample / 8);
    const tmsize_t step = md.tiled ? TIFFTileRowSize(md.tif) : TIFFScanlineSize(md.tif);
    if (colorMode == JPEGCOLORMODE_RAW && step > 0 && static_cast<std::size_t>(step) < unitLine) {
        fail("jpegYCbCrVerticalSubsamplingNotSupported",
             "YCbCr images with JPEG compression and vertical subsampling are not supported.");
    }
}

// ------------------------------------------------------------ kernels
// Calls f with std::integral_constant<std::size_t, S> for the sample count
// (the common 1, 3 and 4 known while compiling; 0 for any other).
template <typename F>
void withSampleCount(std::size_t samples, F&& f) {
    switch (samples) {
        case 1: f(std::integral_constant<std::size_t, 1>{}); break;
        case 3: f(std::integral_constant<std::size_t, 3>{}); break;
        case 4: f(std::integral_constant<std::size_t, 4>{}); break;
        default: f(std::integral_constant<std::size_t, 0>{}); break;
    }
}

// Calls f with a null pointer of the unsigned type as wide as one sample.
template <typename F>
void withSampleType(std::size_t bytes, F&& f) {
    switch (bytes) {
        case 1: f(static_cast<uint8_t*>(nullptr)); break;
        case 2: f(static_cast<uint16_t*>(nullptr)); break;
        case 4: f(static_cast<uint32_t*>(nullptr)); break;
        case 8: f(static_cast<uint64_t*>(nullptr)); break;
        default: break;
    }
}

// --------------------------------------------------------- decoded blocks

krArray* transferBilevelBlockToKr(std::span<const unsigned char> buffer, const ImageMetadata& md, std::size_t n,
                                  std::size_t m) {
    krArray* out = krCreateLogicalMatrix_730(n, m);
    const std::size_t rowBytes = ceilDiv(md.blockWidth, 8);
    if (rowBytes == 0) return out;
    const std::size_t rows = std::min({n, std::size_t{md.blockHeight}, buffer.size() / rowBytes});
    const std::size_t columns = std::min(m, std::size_t{md.blockWidth});
    krLogical* o = krGetLogicals(out);
    for (std::size_t i = 0; i < rows; ++i) {
        const unsigned char* row = buffer.data() + i * rowBytes;
        for (std::size_t j = 0; j < columns; ++j) o[i + j * n] = (row[j / 8] >> (7 - j % 8)) & 1;
    }
    return out;
}

krArray* transferBlockToKr(std::span<const unsigned char> buffer, const ImageMetadata& md, krClassID cls, std::size_t n,
                           std::size_t m) {
    const std::size_t sampleBytes = md.bitsPerSample / 8;
    const std::size_t samples = md.blockSamples;
    const std::size_t rowBytes = std::size_t{md.blockWidth} * samples * sampleBytes;
    const std::size_t rows = rowBytes ? std::min({n, std::size_t{md.blockHeight}, buffer.size() / rowBytes}) : 0;
    const std::size_t columns = std::min(m, std::size_t{md.blockWidth});
    const size_t dims[3] = {n, m, samples};
    const size_t ndims = samples > 1 ? 3 : 2;
    // Elements that no decoded pixel reaches are zeros.
    krArray* out = rows == n && columns == m ? krCreateUninitNumericArray(ndims, dims, cls, krREAL)
                                             : krCreateNumericArray_730(ndims, dims, cls, krREAL);
    withSampleType(sampleBytes, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        withSampleCount(samples, [&](auto count) {
            transpose::moveSamples<true, T, count.value>(reinterpret_cast<const T*>(buffer.data()),
                                                         md.blockWidth * samples, static_cast<T*>(krGetData(out)), n,
                                                         m, samples, rows, columns * samples);
        });
    });
    return out;
}

// Y, Cb and Cr; Cb and Cr at the subsampled size.
void transferYCbCrContigBlockToKr(std::span<const unsigned char> buffer, const ImageMetadata& md, krClassID cls,
                                  std::size_t n, std::size_t m, krArray* planes[3]) {
    if (md.samplesPerPixel > 3) {
        fail("transferYCbCrContigBlockToKr:alphaDataNotSupported",
             "Alpha components are currently not supported in YCbCr images.");
    }
    const std::size_t h = md.ycbcrHorizontal, v = md.ycbcrVertical;
    const std::size_t chromaRows = ceilDiv(n, v), chromaColumns = ceilDiv(m, h);
    planes[0] = krCreateNumericMatrix_730(n, m, cls, krREAL);
    planes[1] = krCreateNumericMatrix_730(chromaRows, chromaColumns, cls, krREAL);
    planes[2] = krCreateNumericMatrix_730(chromaRows, chromaColumns, cls, krREAL);
    const std::size_t sampleBytes = md.bitsPerSample / 8;
    const std::size_t lumaPerUnit = h * v;
    const std::size_t unitBytes = (lumaPerUnit + 2) * sampleBytes;
    const std::size_t unitsPerRow = ceilDiv(md.blockWidth, h);
    if (unitBytes == 0 || unitsPerRow == 0) return;
    const std::size_t units = buffer.size() / unitBytes;
    withSampleType(sampleBytes, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        const T* unit = reinterpret_cast<const T*>(buffer.data());
        T* y = static_cast<T*>(krGetData(planes[0]));
        T* cb = static_cast<T*>(krGetData(planes[1]));
        T* cr = static_cast<T*>(krGetData(planes[2]));
        for (std::size_t u = 0; u < units; ++u, unit += lumaPerUnit + 2) {
            const std::size_t unitRow = u / unitsPerRow, unitColumn = u % unitsPerRow;
            if (unitRow >= chromaRows || unitColumn >= chromaColumns) continue;
            for (std::size_t k = 0; k < lumaPerUnit; ++k) {
                const std::size_t row = unitRow * v + k / h, column = unitColumn * h + k % h;
                if (row < n && column < m) y[row + column * n] = unit[k];
            }
            cb[unitRow + unitColumn * chromaRows] = unit[lumaPerUnit];
            cr[unitRow + unitColumn * chromaRows] = unit[lumaPerUnit + 1];
        }
    });
}

// The decoded block as the call's result: three arrays for contiguous
// YCbCr, of which only as many go out as result slots were asked for.
void putDecodedBlock(int32_t nlhs, krArray* plhs[], std::span<const unsigned char> buffer, const ImageMetadata& md,
                     krClassID cls, std::size_t n, std::size_t m) {
    if (isContigYCbCr(md)) {
        krArray* planes[3] = {nullptr, nullptr, nullptr};
        transferYCbCrContigBlockToKr(buffer, md, cls, n, m, planes);
        const int32_t slots = std::clamp(nlhs, 1, 3);
        for (int32_t i = 0; i < 3; ++i) {
            if (i < slots) {
                plhs[i] = planes[i];
            } else {
                krDestroyArray(planes[i]);
            }
        }
        return;
    }
    if (md.bitsPerSample == 1) {
        plhs[0] = transferBilevelBlockToKr(buffer, md, n, m);
    } else {
        plhs[0] = transferBlockToKr(buffer, md, cls, n, m);
    }
}

// libtiff's count of decoded bytes: -1 is a failed decode, which is raised
// rather than returned as if the zero-filled block had been read. The
// bytes after a short block are zeros.
void settleDecodedCount(BlockBuffer& buffer, tmsize_t got) {
    if (got >= 0 && static_cast<std::size_t>(got) < buffer.size()) {
        std::memset(buffer.data() + got, 0, buffer.size() - static_cast<std::size_t>(got));
    }
}

std::span<const unsigned char> bytesOf(const BlockBuffer& buffer) { return {buffer.data(), buffer.size()}; }

// The rows of a strip: rowsPerStrip, the last strip of a plane holding what
// is left of the image.
std::size_t rowsOfStrip(TIFF* tif, const ImageMetadata& md, uint32_t strip) {
    if (md.imageLength == 0) return 0;
    const uint32_t last = TIFFComputeStrip(tif, md.imageLength - 1, 0);
    const bool lastOfPlane = (std::size_t{strip} + 1) % (std::size_t{last} + 1) == 0;
    const std::size_t before = std::size_t{last} * md.rowsPerStrip;
    return lastOfPlane ? (md.imageLength > before ? md.imageLength - before : 0) : md.rowsPerStrip;
}

// An uncompressed block whose stored bytes are its decoded bytes (no byte
// swapping, no bit reversal) and which lies wholly inside a file open for
// reading only: the first `decoded` bytes read straight from the file, which
// spares libtiff's copy of them before they are converted. Empty otherwise:
// libtiff then decodes the block and reports whatever is wrong with it, as
// it always did.
std::span<const unsigned char> storedBlockFromFile(const ImageMetadata& md, uint32_t block, tmsize_t decoded) {
    if (md.compression != COMPRESSION_NONE || decoded <= 0) return {};
    if (md.bitsPerSample > 8 && TIFFIsByteSwapped(md.tif)) return {};
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(md.tif, TIFFTAG_FILLORDER, &fillOrder);
    if (fillOrder != FILLORDER_MSB2LSB || !TIFFIsMSB2LSB(md.tif)) return {};
    FileView* view = fileViewOf(md.tif);
    if (!view) return {};
    int missing = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(md.tif, block, &missing);
    if (missing) return {};
    const uint64_t count = TIFFGetStrileByteCountWithErr(md.tif, block, &missing);
    if (missing) return {};
    return view->stretch(offset, count, static_cast<uint64_t>(decoded));
}

// The most bytes one stored byte decodes to where the codec fixes it, 0
// where it does not. Deflate: a match of 258 bytes in two bits. PackBits:
// a run of 128 in two bytes. LZW: codes of at least 9 bits, each for a
// string no longer than its table (4096 entries; 8192 leaves room for
// readers that tolerate a larger one).
uint64_t mostDecodedPerStoredByte(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return 1032;
        case COMPRESSION_PACKBITS: return 64;
        case COMPRESSION_LZW: return 8192;
        default: return 0;
    }
}

// Whether the file cannot hold what a block decodes to: its codec is not
// one libtiff has, its stored bytes start at or past the end, or all the
// bytes from there to the end would decode to less than the block. libtiff
// fails such a read anyway, but only once the buffer that the directory's
// sizes ask for has been allocated, which a damaged directory makes as
// large as it likes. Old-style JPEG is left to libtiff: it can take its
// data from elsewhere than the offsets.
bool fileCannotHoldBlock(const ImageMetadata& md, uint32_t block, tmsize_t decoded) {
    if (!TIFFIsCODECConfigured(md.compression)) return true;
    if (md.compression == COMPRESSION_OJPEG) return false;
    int missing = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(md.tif, block, &missing);
    if (missing) return false;
    const uint64_t fileSize = TIFFGetSizeProc(md.tif)(TIFFClientdata(md.tif));
    if (offset >= fileSize) return true;
    const uint64_t most = mostDecodedPerStoredByte(md.compression), rest = fileSize - offset;
    return most > 0 && decoded > 0 && rest <= UINT64_MAX / most && static_cast<uint64_t>(decoded) > rest * most;
}

// ---------------------------------------------------------------- writing

void checkPhotometricForWrite(const ImageMetadata& md, const krArray* image) {
    const uint16_t photometric = md.photometric;
    if (isLogLuv(photometric)) {
        if (md.sgiLogDataFmt <= 2) return;
        if (md.sgiLogDataFmt == 3) {
            fail("write:eightBitSgiFormatNotAllowedWhenWriting", "SGILogDataFmt cannot be 8-bit when writing.");
        }
        fail("luvCodecFormatNotSet", "When writing to a LogL or LogLuv image, the SGILogDataFmt tag must be set.");
    }
    switch (photometric) {
        case kPhotometricYCbCr:
            if (md.planarConfiguration == PLANARCONFIG_SEPARATE) {
                fail("planarAndYCbCrNotSupported",
                     "Writing YCbCr images is only supported when the planar configuration is contiguous (or "
                     "'chunky').");
            }
            break;
        case kPhotometricRgb:
            if (md.samplesPerPixel < 3) {
                fail("badRgbSamplesPerPixelConfiguration", "RGB images require at least three samples per pixel.");
            }
            break;
        case kPhotometricPalette: {
            if (md.bitsPerSample == 8) {
                if (krGetClassID(image) != krUINT8_CLASS) {
                    fail("badDatatypeFor8bitPaletteImage", "8-bit palette images require uint8 data.");
                }
            } else if (md.bitsPerSample == 16) {
                if (krGetClassID(image) != krUINT16_CLASS) {
                    fail("badDatatypeFor16bitPaletteImage", "16-bit palette images require uint16 data.");
                }
            } else {
                fail("badBitsPerSampleForPaletteImage", "Writing to %u-bit palette images is not supported.",
                     md.bitsPerSample);
            }
            if (md.sampleFormat != SAMPLEFORMAT_UINT) {
                fail("write:badSampleFormatForPaletteImage", "Palette image data must have SampleFormat equal to UInt.");
            }
            const uint16_t* tables[3] = {nullptr, nullptr, nullptr};
            if (TIFFGetField(md.tif, TIFFTAG_COLORMAP, &tables[0], &tables[1], &tables[2]) != 1) {
                fail("write:colorMapRetrievalFailed",
                     "The ColorMap tag must be set on palette images before writing any image data.");
            }
            break;
        }
        default:
            break;
    }
}

void checkExtraSamples(const ImageMetadata& md) {
    const int colours = md.samplesPerPixel - md.extraSamples;
    switch (md.photometric) {
        case kPhotometricRgb:
            if (colours != 3) {
                fail("rgbExtraSamplesNotProperlySet",
                     "The combination of an RGB photometric interpretation and a SamplesPerPixel value of %d requires "
                     "ExtraSamples to be properly set.",
                     md.samplesPerPixel);
            }
            break;
        case kPhotometricPalette:
            if (colours != 1) {
                fail("paletteExtraSamplesNotProperlySet",
                     "The combination of a Palette photometric interpretation and a SamplesPerPixel value of %d "
                     "requires ExtraSamples to be properly set.",
                     md.samplesPerPixel);
            }
            break;
        case 4: case kPhotometricYCbCr: case 8: case 9: case 10: case kPhotometricLogL: case kPhotometricLogLuv:
            if (md.extraSamples > 0) {
                fail("improperUsageOfExtraSamples",
                     "There are %d extra samples currently set, but this tag is only supported with photometric "
                     "interpretations of RGB, Separated, and Palette.",
                     md.extraSamples);
            }
            break;
        default:
            break;
    }
}

void checkJpegConstraints(const ImageMetadata& md) {
    if (md.compression != COMPRESSION_JPEG) return;
    if (md.bitsPerSample != 8) fail("jpegBitsPerSampleMustBeEight", "BitsPerSample must be 8 when using JPEG compression.");
    if (md.samplesPerPixel != 1 && md.samplesPerPixel != 3) {
        fail("jpegCompressionRequiresThreeSamplesPerPixel",
             "When using JPEG compression, SamplesPerPixel must be either one or three.");
    }
    if (md.tiled) {
        if (md.tileWidth % 16 || md.tileLength % 16) {
            fail("tiledJpegCompressionRequires16",
                 "When using JPEG compression, TileWidth, and TileLength must be multiples of 16.");
        }
    } else if (md.imageWidth % 16 || md.imageLength % 16 || md.rowsPerStrip % 16) {
        fail("strippedJpegCompressionRequires16",
             "When using JPEG compression, ImageWidth, ImageLength, and RowsPerStrip must be multiples of 16.");
    }
}

void checkWriteReady(const ImageMetadata& md, const krArray* image) {
    if (md.imageWidth == 0 || md.imageLength == 0) {
        fail("imageDimensionsNotSet", "ImageLength and ImageWidth must be set before writing any image data.");
    }
    if (md.tiled && (md.tileWidth == 0 || md.tileLength == 0)) {
        fail("tileDimensionsNotSet", "TileLength and TileWidth must both be set before writing to a tiled image.");
    }
    checkPhotometricForWrite(md, image);
    checkExtraSamples(md);
    checkJpegConstraints(md);
    if (md.samplesPerPixel == 1 && md.planarConfiguration == PLANARCONFIG_SEPARATE) {
        fail("badPlanarConfigurationSamplesPerPixelCombination",
             "Creating an image with separate planar configuration and one sample per pixel is not supported.");
    }
}

void validateImage(const krArray* image, const ImageMetadata& md) {
    const krClassID cls = krGetClassID(image);
    const auto is = [cls](std::initializer_list<krClassID> allowed) {
        return std::find(allowed.begin(), allowed.end(), cls) != allowed.end();
    };
    const char* id = "validateImage:badImageDatatype";
    switch (md.bitsPerSample) {
        case 1:
            if (!is({krLOGICAL_CLASS})) {
                fail(id, "If BitPerSample is 1, then the input image datatype must be logical, not %s.", krGetClassName(image));
            }
            break;
        case 8:
            if (!is({krUINT8_CLASS, krINT8_CLASS})) {
                fail(id, "If BitPerSample is 8, then the input image datatype must be int8 or uint8, not %s.",
                     krGetClassName(image));
            }
            break;
        case 16:
            if (!is({krUINT16_CLASS, krINT16_CLASS})) {
                fail(id, "If BitPerSample is 16, then the input image datatype must be int16 or uint16, not %s.",
                     krGetClassName(image));
            }
            break;
        case 32:
            if (!is({krINT32_CLASS, krUINT32_CLASS, krSINGLE_CLASS})) {
                fail(id, "If BitPerSample is 32, then the input image datatype must be int32, uint32, or single, not %s.",
                     krGetClassName(image));
            }
            break;
        case 64:
            if (!is({krDOUBLE_CLASS})) {
                fail(id, "If BitPerSample is 64, then the input image datatype must be double, not %s.", krGetClassName(image));
            }
            break;
        default:
            fail("validateImage:unhandledBitsPerSample",
                 "Cannot write to an image with a BitsPerSample value of %d.  Only 1, 8, 32, and 64 are allowed.",
                 md.bitsPerSample);
    }
    const std::size_t ndims = krGetNumberOfDimensions_730(image);
    if (md.planarConfiguration == PLANARCONFIG_CONTIG) {
        if (md.samplesPerPixel == 1 && ndims != 2) {
            fail("validateImage:badContigImageOneSpp",
                 "If creating a contiguous image with one sample per pixel, the input image data can only have two "
                 "dimensions.");
        }
        if (md.samplesPerPixel > 1 && md.photometric != kPhotometricYCbCr && ndims != 3) {
            fail("validateImage:badContigImageMultipleSpp",
                 "If creating a contiguous image with more than one sample per pixel, the input image data must have "
                 "three dimensions.");
        }
    } else if (ndims != 2) {
        fail("validateImage:badPlanarImage", "If creating a planar image, the input image data can only have two dimensions.");
    }
    switch (md.sampleFormat) {
        case SAMPLEFORMAT_UINT:
            if (!is({krLOGICAL_CLASS, krUINT8_CLASS, krUINT16_CLASS, krUINT32_CLASS})) {
                fail("validateImage:badDatatypeForUIntSampleFormat",
                     "If SampleFormat is UInt, the image datatype is restricted to logical, uint8, uint16, and uint32.");
            }
            break;
        case SAMPLEFORMAT_INT:
            if (!is({krINT8_CLASS, krINT16_CLASS, krINT32_CLASS})) {
                fail("validateImage:badDatatypeForIntSampleFormat",
                     "If SampleFormat is Int, the image datatype is restricted to int8, int16, and int32.");
            }
            break;
        case SAMPLEFORMAT_IEEEFP:
            if (!is({krSINGLE_CLASS, krDOUBLE_CLASS})) {
                fail("validateImage:badDatatypeForIEEEFPSampleFormat",
                     "If SampleFormat is IEEEFP, the image datatype is restricted to either single or double.");
            }
            break;
        default:
            fail("validateImage:badSampleFormat",
                 "Image data can only be written to images with SampleFormats of Int, UInt, or IEEEFP.");
    }
}

std::size_t rowsOf(const krArray* a) { return krGetDimensions_730(a)[0]; }
std::size_t columnsOf(const krArray* a) { return krGetDimensions_730(a)[1]; }

void validateImages(const krArray* images[], const ImageMetadata& md, int32_t count) {
    if (!isContigYCbCr(md)) {
        if (count != 1) {
            fail("wrongNumberOfInputImages", "When writing non YCbCr imagery, one image argument must be supplied.");
        }
        validateImage(images[0], md);
        return;
    }
    if (count != 3) fail("ycbcrRequiresThreeImages", "When writing YCbCr imagery, all three channels must be supplied.");
    for (int32_t i = 0; i < 3; ++i) validateImage(images[i], md);
    const char* id = "validateImages:badYCbCrDimensions";
    const int yRows = static_cast<int>(rowsOf(images[0])), yColumns = static_cast<int>(columnsOf(images[0]));
    const int cbRows = static_cast<int>(rowsOf(images[1])), cbColumns = static_cast<int>(columnsOf(images[1]));
    const int crRows = static_cast<int>(rowsOf(images[2])), crColumns = static_cast<int>(columnsOf(images[2]));
    const int h = md.ycbcrHorizontal, v = md.ycbcrVertical;
    if (cbRows != static_cast<int>(ceilDiv(yRows, v))) {
        fail(id,
             "The number of rows of the Y array (%d) does not match up with the number of rows of the Cb array (%d) "
             "with respect to the vertical subsampling factor (%d).",
             yRows, cbRows, v);
    }
    if (cbColumns != static_cast<int>(ceilDiv(yColumns, h))) {
        fail(id,
             "The number of columns of the Y array (%d) does not match up with the number of columns of the Cb array "
             "(%d) with respect to the horizontal subsampling factor (%d).",
             yColumns, cbColumns, h);
    }
    if (cbRows != crRows || cbColumns != crColumns) {
        fail(id, "The size of the Cb array [%d x %d] does not match up with the size of the Cr array [%d x %d].",
             cbRows, cbColumns, crRows, crColumns);
    }
}

void packBilevelRows(const krArray* image, BlockBuffer& buffer, const ImageMetadata& md, std::size_t n, std::size_t m) {
    const std::size_t rowBytes = ceilDiv(md.blockWidth, 8);
    const std::size_t imageRows = rowsOf(image);
    const krLogical* data = krGetLogicals(image);
    if (rowBytes == 0) return;
    n = std::min(n, buffer.size() / rowBytes);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char* row = buffer.data() + i * rowBytes;
        for (std::size_t j = 0; j < m; ++j) {
            if (data[i + j * imageRows]) row[j / 8] |= static_cast<unsigned char>(0x80 >> (j % 8));
        }
    }
}

void packSamples(const krArray* image, BlockBuffer& buffer, const ImageMetadata& md, std::size_t n, std::size_t m) {
    const std::size_t sampleBytes = md.bitsPerSample / 8;
    const std::size_t samples = md.blockSamples;
    const std::size_t rowBytes = std::size_t{md.blockWidth} * samples * sampleBytes;
    if (rowBytes == 0) return;
    n = std::min(n, buffer.size() / rowBytes);
    // An image with fewer planes than samples per pixel leaves the missing
    // samples at zero instead of being read past its end.
    const std::size_t imageRows = rowsOf(image), imageColumns = columnsOf(image);
    const std::size_t planes = std::min(samples, krGetNumberOfElements(image) / std::max<std::size_t>(1, imageRows * imageColumns));
    withSampleType(sampleBytes, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        const T* in = static_cast<const T*>(krGetData(image));
        T* block = reinterpret_cast<T*>(buffer.data());
        const std::size_t stride = std::size_t{md.blockWidth} * samples;
        if (planes < samples) {
            for (std::size_t k = 0; k < planes; ++k)
                for (std::size_t j = 0; j < m; ++j)
                    for (std::size_t i = 0; i < n; ++i)
                        block[i * stride + j * samples + k] = in[i + j * imageRows + k * imageRows * imageColumns];
            return;
        }
        withSampleCount(samples, [&](auto count) {
            transpose::moveSamples<false, T, count.value>(block, stride, in, imageRows, imageColumns, samples, n,
                                                          m * samples);
        });
    });
}

void packYCbCrUnits(const krArray* images[], BlockBuffer& buffer, const ImageMetadata& md, std::size_t n,
                    std::size_t m) {
    const std::size_t h = md.ycbcrHorizontal, v = md.ycbcrVertical;
    const std::size_t sampleBytes = md.bitsPerSample / 8;
    const std::size_t lumaPerUnit = h * v;
    const std::size_t unitSamples = lumaPerUnit + 2;
    const std::size_t unitsPerRow = ceilDiv(md.blockWidth, h);
    const std::size_t unitRows = ceilDiv(n, v), unitColumns = ceilDiv(m, h);
    const std::size_t yRows = rowsOf(images[0]), chromaRows = rowsOf(images[1]);
    const std::size_t units = buffer.size() / (unitSamples * sampleBytes);
    withSampleType(sampleBytes, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        const T* y = static_cast<const T*>(krGetData(images[0]));
        const T* cb = static_cast<const T*>(krGetData(images[1]));
        const T* cr = static_cast<const T*>(krGetData(images[2]));
        T* block = reinterpret_cast<T*>(buffer.data());
        for (std::size_t i = 0; i < unitRows; ++i) {
            for (std::size_t j = 0; j < unitColumns; ++j) {
                const std::size_t u = i * unitsPerRow + j;
                if (u >= units) return;
                T* unit = block + u * unitSamples;
                for (std::size_t k = 0; k < lumaPerUnit; ++k) {
                    const std::size_t row = i * v + k / h, column = j * h + k % h;
                    if (row < n && column < m) unit[k] = y[row + column * yRows];
                }
                unit[lumaPerUnit] = cb[i + j * chromaRows];
                unit[lumaPerUnit + 1] = cr[i + j * chromaRows];
            }
        }
    });
}

void fillWriteBuffer(const krArray* images[], BlockBuffer& buffer, const ImageMetadata& md) {
    std::size_t n = rowsOf(images[0]), m = columnsOf(images[0]);
    if (n > md.blockHeight) {
        if (md.tiled) {
            warn("fillWriteBuffer:dataLengthExceedsTileLength",
                 "The current image is structured with a TileLength of %d, but the input has %d rows.  Some data "
                 "will be lost.",
                 static_cast<int>(md.blockHeight), static_cast<int>(n));
        } else {
            warn("fillWriteBuffer:dataLengthExceedsRowsPerStrip",
                 "The current image is structured with RowsPerStrip of %d, but the input has %d rows.  Some data "
                 "will be lost.",
                 static_cast<int>(md.blockHeight), static_cast<int>(n));
        }
        n = md.blockHeight;
    }
    if (m > md.blockWidth) {
        if (md.tiled) {
            warn("fillWriteBuffer:dataWidthExceedsTileWidth",
                 "The current image is structured with a TileWidth of %d, but the input has %d columns.  Some data "
                 "will be lost.",
                 static_cast<int>(md.blockWidth), static_cast<int>(m));
        } else {
            warn("fillWriteBuffer:dataWidthExceedsImageWidth",
                 "The current image is structured with ImageWidth of %d, but the input has %d columns.  Some data "
                 "will be lost.",
                 static_cast<int>(md.blockWidth), static_cast<int>(m));
        }
        m = md.blockWidth;
    }
    if (md.bitsPerSample == 1) {
        packBilevelRows(images[0], buffer, md, n, m);
    } else if (isContigYCbCr(md)) {
        packYCbCrUnits(images, buffer, md, n, m);
    } else {
        packSamples(images[0], buffer, md, n, m);
    }
}

// A buffer that the image fills completely (all the block's rows) needs no
// zeros first.
bool imageFillsBlock(const krArray* images[], const ImageMetadata& md, std::size_t blockRows) {
    return md.bitsPerSample != 1 && !isContigYCbCr(md) && rowsOf(images[0]) >= blockRows &&
           columnsOf(images[0]) >= md.blockWidth &&
           (md.blockSamples == 1 || (krGetNumberOfDimensions_730(images[0]) == 3 &&
                                         krGetDimensions_730(images[0])[2] >= md.blockSamples));
}

void writeEncodedBlock(int32_t nrhs, const krArray* prhs[], const CommandRow* row, bool tiled) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const ImageMetadata md = retrieveImageMetadata(tif);
    const krArray** images = prhs + 2;
    checkWriteReady(md, images[0]);
    validateImages(images, md, nrhs - 2);
    if (!tiled && md.tiled) fail("writeEncodedStrip:tiledImage", "Cannot write a strip to a tiled image.");
    if (tiled && !md.tiled) fail("writeEncodedTile:strippedImage", "Cannot write a tile to a stripped image.");
    const uint32_t number = tiled ? unpack_ttile_t(prhs[1]) : unpack_tstrip_t(prhs[1]);
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (number >= count) {
        if (tiled) {
            fail("writeEncodedTile:tileNumberTooLarge", "Tile numbers for the current image can only range between 1 and %d.\n",
                 static_cast<int>(count));
        }
        fail("writeEncodedStrip:stripNumberTooLarge",
             "Strip numbers for the current image can only range between 1 and %d.\n", static_cast<int>(count));
    }
    // A strip is handed over with the rows it holds, the last of a plane with
    // what is left of the image: libtiff's JPEG encoder of subsampled units
    // fails on rows past the image (and leaves the strip empty in the file),
    // and the other codecs would store them for nothing. Tiles are always
    // whole.
    const std::size_t blockRows =
        tiled ? md.blockHeight : std::min<std::size_t>(rowsOfStrip(tif, md, number), md.blockHeight);
    const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFVStripSize(tif, static_cast<uint32_t>(blockRows));
    if (size <= 0 || size > INT32_MAX) {
        if (tiled) fail("writeEncodedTile:bufferSizeOutOfRange", "The number of bytes for tile %u is out of range.", number + 1);
        fail("writeEncodedStrip:bufferSizeOutOfRange",
             "The number of bytes to write using TIFFWriteEncodedStrip is too large.");
    }
    BlockBuffer buffer(static_cast<std::size_t>(size), !imageFillsBlock(images, md, blockRows));
    fillWriteBuffer(images, buffer, md);
    errno = 0;
    const tmsize_t written = tiled ? TIFFWriteEncodedTile(tif, number, buffer.data(), size)
                                   : TIFFWriteEncodedStrip(tif, number, buffer.data(), size);
    if (written == -1) {
        const int error = errno;
        if (tiled) failWithCause(error, "writeEncodedTile:failure", "Unable to write tile #%u.", number + 1);
        failWithCause(error, "writeEncodedStrip:failure", "Unable to write strip #%u.", number + 1);
    }
}

}  // namespace

void readEncodedStrip(int32_t nlhs, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const ImageMetadata md = retrieveImageMetadata(tif);
    checkReadSupport(md);
    if (md.tiled) fail("readEncodedStrip:tiledImage", "Cannot read strips from a tiled image.");
    const uint32_t strip = unpack_tstrip_t(prhs[1]);
    const uint32_t count = TIFFNumberOfStrips(tif);
    if (strip >= count) {
        if (count == 1) fail("readEncodedStrip:badStripNumber", "The strip number must be 1.");
        fail("readEncodedStrip:badStripNumber", "The strip number must be between 1 and %u.", count);
    }
    const krClassID cls = determineClassId(md);
    const tmsize_t size = TIFFStripSize(tif);
    if (size <= 0) fail("readEncodedStrip:failure", "Unable to read strip #%u.", strip + 1);
    std::optional<BlockBuffer> buffer;
    const std::size_t rows = rowsOfStrip(tif, md, strip);
    // The bytes libtiff decodes for the strip: those of its rows.
    const tmsize_t decodedBytes =
        md.rowsPerStrip == 0 || rows == 0 ? 0 : TIFFVStripSize(tif, static_cast<uint32_t>(rows));
    std::span<const unsigned char> decoded = storedBlockFromFile(md, strip, decodedBytes);
    if (decoded.empty()) {
        if (fileCannotHoldBlock(md, strip, decodedBytes)) {
            fail("readEncodedStrip:failure", "Unable to read strip #%u.", strip + 1);
        }
        buffer.emplace(static_cast<std::size_t>(size), false);
        const tmsize_t got = TIFFReadEncodedStrip(tif, strip, buffer->data(), -1);
        if (got == -1) fail("readEncodedStrip:failure", "Unable to read strip #%u.", strip + 1);
        if (got > size) {
            fail("readEncodedStrip:tooManyBytes",
                 "Did not read the expected number of bytes from strip %d.  Was expecting at most %d bytes but "
                 "received %d instead.",
                 static_cast<int>(strip + 1), static_cast<int>(size), static_cast<int>(got));
        }
        settleDecodedCount(*buffer, got);
        decoded = bytesOf(*buffer);
    }
    putDecodedBlock(nlhs, plhs, decoded, md, cls, std::min<std::size_t>(rows, md.blockHeight), md.imageWidth);
}

void readEncodedTile(int32_t nlhs, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const ImageMetadata md = retrieveImageMetadata(tif);
    checkReadSupport(md);
    if (!md.tiled) fail("readEncodedTile:strippedImage", "Cannot read tiles from a stripped image.");
    const uint32_t tile = unpack_ttile_t(prhs[1]);
    const krClassID cls = determineClassId(md);
    const uint32_t count = TIFFNumberOfTiles(tif);
    if (tile >= count) {
        fail("readEncodedTile:badTileNumber", "The tile number must be between 1 and %d.", static_cast<int>(count));
    }
    const tmsize_t size = TIFFTileSize(tif);
    if (size <= 0) fail("readEncodedTile:failure", "Unable to read tile #%u.", tile + 1);
    std::optional<BlockBuffer> buffer;
    std::span<const unsigned char> decoded = storedBlockFromFile(md, tile, size);
    if (decoded.empty()) {
        if (fileCannotHoldBlock(md, tile, size)) fail("readEncodedTile:failure", "Unable to read tile #%u.", tile + 1);
        buffer.emplace(static_cast<std::size_t>(size), false);
        const tmsize_t got = TIFFReadEncodedTile(tif, tile, buffer->data(), size);
        if (got == -1) fail("readEncodedTile:failure", "Unable to read tile #%u.", tile + 1);
        settleDecodedCount(*buffer, got);
        decoded = bytesOf(*buffer);
    }
    const std::size_t across = std::size_t{TIFFComputeTile(tif, md.imageWidth ? md.imageWidth - 1 : 0, 0, 0, 0)} + 1;
    std::size_t down = count / across;
    if (md.planarConfiguration == PLANARCONFIG_SEPARATE && md.samplesPerPixel > 0) down /= md.samplesPerPixel;
    down = std::max<std::size_t>(down, 1);
    const std::size_t tileRow = (tile % (down * across)) / across;
    const auto remainder = [](std::size_t whole, std::size_t before) { return whole > before ? whole - before : 0; };
    const std::size_t rows =
        tileRow == down - 1 ? remainder(md.imageLength, (down - 1) * md.tileLength) : md.tileLength;
    const std::size_t columns =
        (tile + 1) % across == 0 ? remainder(md.imageWidth, (across - 1) * md.tileWidth) : md.tileWidth;
    putDecodedBlock(nlhs, plhs, decoded, md, cls, std::min<std::size_t>(rows, md.blockHeight),
                    std::min<std::size_t>(columns, md.blockWidth));
}

void writeEncodedStrip(int32_t, krArray*[], int32_t nrhs, const krArray* prhs[], const CommandRow* row) {
    writeEncodedBlock(nrhs, prhs, row, false);
}

void writeEncodedTile(int32_t, krArray*[], int32_t nrhs, const krArray* prhs[], const CommandRow* row) {
    writeEncodedBlock(nrhs, prhs, row, true);
}

}  // namespace tiffgate
