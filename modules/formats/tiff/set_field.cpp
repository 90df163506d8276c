// setField: one tag of the current directory from an array. Beyond turning
// the value into what libtiff takes for the tag, it keeps the image
// description being built consistent: each refusal has its own identifier.
#include <fcntl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libkr_host.h"
#include "tiffgate.h"

namespace tiffgate {

namespace {

// libtiff is only handed a value by the rule it expects: a field it knows
// only from the file (anonymous) wants a count and a list instead.
template <typename... Args>
int tiffSet(TIFF* tif, uint32_t tag, Args... args) {
    // A 0 from here looks the same to the callers as libtiff turning the value down, so setField
    // reports both as "could not be written". Tags that do want a count and a list go through
    // setCountedField instead.
    if (isAnonymousField(tif, tag)) return 0;
    // libtiff picks these arguments up by position and type from a variadic list, with no check by
    // the compiler. Each caller must therefore pass exactly the number and types that libtiff
    // expects for the tag: integers by value, a double for a real number, a pointer for a table.
    return TIFFSetField(tif, tag, args...);
}

// ------------------------------------------------------------ value readers

template <typename T>
T unpackScalar(const krArray* value, uint32_t tag) {
    // The class is tested before the number is looked at, so an integer array is refused even when
    // its value would fit the tag.
    if (krGetClassID(value) != krDOUBLE_CLASS) {
        fail("scalarTagValueNotDoublePrecision", "The value for %s must be a double precision scalar value.",
             lookupTagName(tag));
    }
    // An empty array has zero elements and is refused here too, before krGetScalar tries to read a
    // first element.
    if (krGetNumberOfElements(value) != 1) {
        fail("tagValueNotScalar", "The value for %s must be a double precision scalar value.", lookupTagName(tag));
    }
    const auto v = checkedConvert<T>(krGetScalar(value));
    if (!v) fail("scalarTagValueOutOfRange", "The value for %s is out of range.", lookupTagName(tag));
    // Dereferencing v relies on fail not returning. The same holds throughout these functions:
    // code after a failed check takes the checked condition for granted.
    return *v;
}
uint32_t unpackUint32Scalar(const krArray* value, uint32_t tag) { return unpackScalar<uint32_t>(value, tag); }
uint16_t unpackUint16Scalar(const krArray* value, uint32_t tag) { return unpackScalar<uint16_t>(value, tag); }

// Reads a double array of any shape as one flat list in storage order. The length is not judged
// here: an empty array gives an empty vector, so a caller that needs a certain count must compare
// size() before it indexes the result or hands its pointer to libtiff.
template <typename T>
std::vector<T> unpack1DArray(const krArray* value, uint32_t tag) {
    if (krGetClassID(value) != krDOUBLE_CLASS) {
        fail("tagValueNotDoublePrecisionArray", "The value(s) for %s must be given as double precision values.",
             lookupTagName(tag));
    }
    const std::size_t n = krGetNumberOfElements(value);
    // Reading the data as doubles is valid because the class was tested above.
    const double* data = krGetPr(value);
    std::vector<T> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = checkedConvert<T>(data[i]);
        // One bad element refuses the whole array. The values collected so far are dropped and
        // nothing has been handed to libtiff yet.
        if (!v) fail("oneDarrayTagValueOutOfRange", "The value for %s is out of range.", lookupTagName(tag));
        out[i] = *v;
    }
    return out;
}

// Reads a matrix with a fixed number of columns and returns it row by row, the order in which the
// GeoTIFF tags list their records. The array is stored column by column, so the copy is also a
// transposition.
template <typename T>
std::vector<T> unpack2DArray(const krArray* value, uint32_t tag, int columns) {
    // The three shape checks share this text but not their identifiers, so a caller can still tell
    // a wrong class from a wrong rank or width.
    const char* text = "The tag value must be a 2D double precision array with %d columns.";
    if (krGetClassID(value) != krDOUBLE_CLASS) fail("tagValueNot2dDoublePrecisionArray", text, columns);
    // The rank is settled before the second dimension is read and compared.
    if (krGetNumberOfDimensions_730(value) != 2) fail("wrongNumberOfDimensions", text, columns);
    if (krGetDimensions_730(value)[1] != static_cast<std::size_t>(columns)) fail("wrongSizeArray", text, columns);
    const std::size_t rows = krGetM(value);
    const double* data = krGetPr(value);
    // Zero rows pass the checks above as long as the width is right, and give an empty vector.
    std::vector<T> out(rows * columns);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < static_cast<std::size_t>(columns); ++j) {
            // With 2 rows and 6 columns, row 1 column 2 is read from data[1 + 2 * 2], which is
            // data[5], and stored in out[1 * 6 + 2], which is out[8].
            const auto v = checkedConvert<T>(data[i + j * rows]);
            if (!v) fail("twoDimArrayValuesOutOfRange", "The tag value for %s is out of range.", lookupTagName(tag));
            out[i * columns + j] = *v;
        }
    }
    return out;
}

// ------------------------------------------------------------- prechecks

uint16_t readPhotometric(TIFF* tif, const char* idTail, const char* text, uint32_t tag = 0) {
    uint16_t photometric = 0;
    // TIFFGetField, unlike TIFFGetFieldDefaulted, does not report success for a tag that has not
    // been set. This is what forces the photometric interpretation to be set before the tags whose
    // setters call this function.
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
        // With a tag, text is a format holding one %s for the tag's name. Without one it is
        // printed through "%s", so that it is not itself read as a format.
        if (tag) fail(idTail, text, lookupTagName(tag));
        fail(idTail, "%s", text);
    }
    return photometric;
}

// T must be the exact type libtiff stores for the tag, because TIFFGetField writes through the
// pointer without knowing its size: uint16_t for BitsPerSample, int for SGILogDataFmt. A narrower
// T would let it write past value.
template <typename T>
T readOrFail(TIFF* tif, uint32_t tag, const char* idTail, const char* text, uint32_t namedTag = 0) {
    T value{};
    if (TIFFGetField(tif, tag, &value) != 1) {
        // As in readPhotometric, text holds a %s only when namedTag is given. namedTag is the tag
        // being set, not the tag that could not be read.
        if (namedTag) fail(idTail, text, lookupTagName(namedTag));
        fail(idTail, "%s", text);
    }
    return value;
}

// Sets nothing itself: it is a guard that returns only when the photometric interpretation is
// already Separated. The callers run it before they unpack the value, so a wrong image type is
// reported ahead of a bad value.
void setSeparatedField(TIFF* tif, uint32_t tag) {
    const uint16_t photometric = readPhotometric(
        tif, "setSeparatedField:unableToReadPhotometricInterpretation",
        "Unable to retrieve the photometric interpretation, which must be set before writing %s.", tag);
    if (photometric != kPhotometricSeparated) {
        fail("setSeparatedField:photometricInterpretationNotSeparated",
             "Photometric interpretation must be Separated (CMYK) before the %s tag can be set.", lookupTagName(tag));
    }
}

// Returns the interpretation it accepted, so that a caller with a narrower rule, such as
// setReferenceBlackWhite, can test it further without reading it again.
uint16_t requireRgbColorimetry(TIFF* tif, uint32_t tag) {
    const uint16_t photometric = readPhotometric(
        tif, "setField:unableToReadPhotometricInterpretation",
        "Unable to retrieve the photometric interpretation, which must be set before writing %s.", tag);
    if (photometric != kPhotometricRgb && photometric != kPhotometricPalette && photometric != kPhotometricYCbCr) {
        fail("setField:tagRequiresRgbColorimetry",
             "%s can only be used with a photometric interpretation of either RGB, YCbCr, or Palette.",
             lookupTagName(tag));
    }
    return photometric;
}

// ------------------------------------------------------------------ setters

// A table tag (ColorMap, TransferFunction) holds 1 << BitsPerSample values
// per table; changing BitsPerSample under a table already set would let
// libtiff read past it, so that change is refused.
bool tablesFollowBitsPerSample(TIFF* tif, uint16_t bits) {
    uint16_t current = 0;
    // Setting the same depth again changes nothing. With no depth set there is no table to protect
    // either, since setColorMap and setTransferFunction both refuse to run until BitsPerSample can
    // be read.
    if (TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &current) != 1 || current == bits) return true;
    // libtiff hands these tables back through up to three pointers, so three slots have to be
    // passed even though just the return value matters here.
    const uint16_t* tables[3] = {nullptr, nullptr, nullptr};
    // A change is allowed only when neither table is present. Going from 8 to 16 bits under a
    // ColorMap, for instance, would raise the expected table length from 256 to 65536 entries
    // while the stored one stays at 256.
    return TIFFGetField(tif, TIFFTAG_COLORMAP, &tables[0], &tables[1], &tables[2]) != 1 &&
           TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &tables[0], &tables[1], &tables[2]) != 1;
}

// Needs the photometric interpretation first, and must itself come before SamplesPerPixel,
// ColorMap, TransferFunction and the sample value limits, whose setters read the depth back.
int setBitsPerSample(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t bits = unpackUint16Scalar(value, tag);
    if (bits != 1 && bits != 8 && bits != 16 && bits != 32 && bits != 64) {
        fail("badBitsPerSampleValue", "BitsPerSample must be one of the values 1, 8, 16, 32, or 64.");
    }
    const uint16_t photometric = readPhotometric(
        tif, "setField:bitsPerSample:unableToReadPhotometricInterpretation",
        "Unable to retrieve the photometric interpretation, which must be available before setting BitsPerSample.");
    // Interpretations 8, 9 and 10 are CIELab, ICCLab and ITULab. Together with Palette they are
    // held to 8 or 16 bits, so 1, 32 and 64 pass the general list above but stop here.
    if ((photometric == kPhotometricPalette || (photometric >= 8 && photometric <= 10)) && bits != 8 && bits != 16) {
        fail("badPhotometricLabPaletteBitsPerSampleCombination",
             "BitsPerSample must be either 8 or 16 if the photometric interpretation is Palette, CIELab, ICCLab, or "
             "ITULab.");
    }
    if (isLogLuv(photometric)) {
        fail("shouldNotSetBitsPerSampleForLuvImagery",
             "BitsPerSample should not be set when the photometric interpretation is LogL or LogLuv.");
    }
    // This refusal has no identifier of its own: the 0 travels up through setByRule and becomes
    // the general error in setField.
    if (!tablesFollowBitsPerSample(tif, bits)) return 0;
    return tiffSet(tif, tag, bits);
}

int setCompressionScheme(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t scheme = unpackUint16Scalar(value, tag);
    // The result is dropped on purpose: the call just makes sure that the photometric
    // interpretation has been set, since no scheme below depends on its value.
    readPhotometric(
        tif, "setField:compression:unableToReadPhotometricInterpretation",
        "Unable to retrieve the photometric interpretation, which must be available before setting compression.");
    // This is a list of what may be chosen when creating a file. A scheme listed here can still be
    // refused by libtiff, in which case tiffSet returns 0.
    switch (scheme) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_JPEG:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_SGILOG:
        case COMPRESSION_SGILOG24:
            break;
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: {
            uint16_t bits = 0;
            // The defaulted read answers with the TIFF default of 1 when BitsPerSample has not
            // been set, so a fax scheme can be chosen before the depth. A depth of 8 that is
            // already set is refused below.
            if (TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits) != 1) {
                fail("setField:compression:unableToReadBitsPerSample",
                     "Unable to retrieve BitsPerSample, which must be available before setting Compression.");
            }
            if (bits != 1) {
                fail("badBitsPerSampleCompressionCombination",
                     "BitsPerSample must be 1 for Group 3/4 and CCITTRLE(W) encoding/decoding.");
            }
            break;
        }
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
            // No break is needed before the default case, because fail does not return.
            fail("ccittNotSupportedForCreating",
                 "The CCITT RLE and CCITT RLEW compression schemes are not supported when creating TIFFs.  Consider "
                 "using CCITT FAX3 or FAX4 instead.");
        default:
            fail("unsupportedCompressionScheme", "The compression scheme %d is not currently supported when creating TIFFs.",
                 scheme);
    }
    return tiffSet(tif, tag, scheme);
}

int setThresholding(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t v = unpackUint16Scalar(value, tag);
    if (v == 0 || v > 3) fail("badThresholdingValue", "Thesholding must be one of the values 1, 2, or 3.");
    const uint16_t photometric =
        readPhotometric(tif, "setField:thresholding:unableToReadPhotometricInterpretation",
                        "Unable to retrieve Photometric Interpretation, which must be available before setting "
                        "Thresholding.");
    // Interpretations 0 and 1 are MinIsWhite and MinIsBlack, so anything above 1 is refused.
    if (photometric > 1) {
        fail("badPhotometricThresholdingCombination",
             "Thresholding can only be set with photometric interpretations MinIsWhite or MinIsBlack.");
    }
    return tiffSet(tif, tag, v);
}

int setSamplesPerPixel(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t photometric =
        readPhotometric(tif, "setField:samplesPerPixel:unableToReadPhotometricInterpretation",
                        "Could not read the photometric interpretation, which must be present before setting "
                        "SamplesPerPixel.");
    // For LogL and LogLuv images the sample count is not the caller's to choose: setSgiLogDataFmt
    // sets it together with the data format.
    if (isLogLuv(photometric)) {
        fail("shouldNotSetSamplesPerPixel",
             "SamplesPerPixel should not be set when the photometric interpretation is LogL or LogLuv.");
    }
    const uint16_t bits = readOrFail<uint16_t>(
        tif, TIFFTAG_BITSPERSAMPLE, "setField:samplesPerPixel:unableToReadBitsPerSample",
        "Could not read BitsPerSample, which must be present before setting SamplesPerPixel.");
    // The value is unpacked after both prerequisites have been read, so a missing BitsPerSample is
    // reported before a badly typed value.
    const uint16_t v = unpackUint16Scalar(value, tag);
    // A bilevel image is limited to one sample. At other depths the count goes on to libtiff as
    // given.
    if (bits == 1 && v != 1) {
        fail("badSamplesPerPixelBitsPerSampleCombination",
             "Setting SamplesPerPixel to any value other than 1 is not supported when BitsPerSample is 1.");
    }
    return tiffSet(tif, tag, v);
}

int setPlanarConfiguration(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t v = unpackUint16Scalar(value, tag);
    // Only 1 (chunky) and 2 (separate) exist. The rejected number goes into the message.
    if (v == 0 || v > 2) {
        fail("badPlanarConfigurationValue",
             "Illegal PlanarConfiguration value of %d.  PlanarConfiguration must be either chunky or separate.", v);
    }
    // The interpretation matters only for separate planes but is read for chunky ones as well, so
    // this tag can never be set ahead of it.
    const uint16_t photometric =
        readPhotometric(tif, "setField:planarConfiguration:unableToReadPhotometricInterpretation",
                        "Unable to retrieve the photometric interpretation, which must be available before writing "
                        "PlanarConfiguration.");
    if (v == PLANARCONFIG_SEPARATE && isLogLuv(photometric)) {
        fail("badPhotometricPlanarConfigurationCombination",
             "PlanarConfiguration cannot be separate with LogL or LogLuv photometric interpretations.");
    }
    return tiffSet(tif, tag, v);
}

int setSampleFormat(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t v = unpackUint16Scalar(value, tag);
    const uint16_t photometric = readPhotometric(tif, "setField:sampleFormat:unableToReadPhotometricInterpretation",
                                                 "The photometric interpretation must be set before SampleFormat.");
    if (isLogLuv(photometric)) {
        fail("shouldNotSetSampleFormat",
             "SampleFormat should not be set when the photometric interpretation is LogL or LogLuv.");
    }
    // A signed format brings two extra conditions, a grey interpretation and a depth above 1 bit.
    // BitsPerSample is read inside this branch, so unsigned and floating point formats can be set
    // before the depth is known.
    if (v == SAMPLEFORMAT_INT) {
        if (photometric > 1) {
            fail("setField:sampleFormat:badValue",
                 "A signed integer sample format is only supported with photometric interpretations MinIsWhite and "
                 "MinIsBlack.");
        }
        const uint16_t bits = readOrFail<uint16_t>(
            tif, TIFFTAG_BITSPERSAMPLE, "setField:sampleFormat:unableToReadBitsPerSample",
            "Unable to retrieve BitsPerSample, which must be available before setting SampleFormat.");
        if (bits == 1) {
            fail("badSampleFormatBitsPerSampleCombination", "SampleFormat cannot be signed integer if BitsPerSample is 1.");
        }
    }
    // Values 4, 5 and 6 are valid in the TIFF standard but are refused by name here, so that the
    // caller gets a clearer error than a general failure.
    if (v >= 4 && v <= 6) {
        fail("setField:sampleFormatValueNotSupported",
             "Void, ComplexInt, and ComplexIEEEFP SampleFormats are not supported.");
    }
    return tiffSet(tif, tag, v);
}

int setNumberOfInks(TIFF* tif, uint32_t tag, const krArray* value) {
    // The Separated check is made here because setByRule calls this function directly for
    // NumberOfInks, without running the guard itself as it does for the other ink tags.
    setSeparatedField(tif, tag);
    const uint16_t v = unpackUint16Scalar(value, tag);
    const uint16_t samples = readOrFail<uint16_t>(
        tif, TIFFTAG_SAMPLESPERPIXEL, "setField:numberOfInks:unableToReadSamplesPerPixel",
        "Unable to retrieve SamplesPerPixel, which must be present before setting NumberOfInks.");
    uint16_t extra = 0;
    const uint16_t* list = nullptr;
    // A directory without ExtraSamples counts as having none. The list pointer is needed to
    // satisfy libtiff's two-output form of this tag and is not used afterwards.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &list) != 1) extra = 0;
    // The ink count may leave out the extra samples or include some or all of them. With 5 samples
    // of which 1 is extra, 4 and 5 are accepted while 3 and 6 are refused. The subtraction is done
    // in int, so more extras than samples gives a negative lower bound instead of wrapping.
    if (v < samples - extra || v > samples) {
        fail("setField:numberOfInks:invalidValue",
             "A NumberOfInks value of %d is invalid in conjunction with a SamplesPerPixel value of %d and with %d "
             "ExtraSamples.",
             v, samples, extra);
    }
    return tiffSet(tif, tag, v);
}

int setInkNames(TIFF* tif, uint32_t tag, const krArray* value) {
    if (!krIsCell(value)) fail("setInkNames:badInkNamesValue", "InkNames must be a cell array of strings.");
    uint16_t inks = 0;
    // The defaulted read means the names can be checked against libtiff's default ink count when
    // NumberOfInks has not been set.
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_NUMBEROFINKS, &inks) != 1) {
        fail("setInkNames:unableToRetrieveNumberOfInks", "Unable to retrieve NumberOfInks.");
    }
    const std::size_t n = krGetNumberOfElements(value);
    // The stored list carries no count of names of its own, so it has to agree with NumberOfInks.
    // A caller who wants another number of names must set NumberOfInks first.
    if (n != inks) {
        fail("setInkNames:badNumberOfInkNames", "The number of InkNames strings must be equal to NumberOfInks(%d).",
             inks);
    }
    std::string joined;
    for (std::size_t i = 0; i < n; ++i) {
        const krArray* cell = krGetCell_730(value, i);
        // A cell that was never filled can come back as a null pointer, so it is tested before its
        // type and refused like any other value that is not text.
        if (!cell || !krIsChar(cell)) {
            fail("setInkNames:badIndividualInkNameDatatype", "InkSet must be a cell array of strings.");
        }
        // The names are a NUL-separated list: a NUL inside one would split it.
        if (!isWholeText(cell, false)) {
            fail("setInkNames:unstorableInkName", "An ink name cannot hold a NUL character or an unpaired surrogate.");
        }
        // krArrayToString hands over a buffer that this loop owns. It is copied into joined and
        // released in the same pass, and a null result counts as an empty name.
        char* text = krArrayToString(cell);
        joined += text ? text : "";
        // The last name is closed as well. The two names "Cyan" and "Red" become 5 + 4 = 9 bytes,
        // and all 9 are counted in joined.size() below.
        joined += '\0';
        krFree(text);
    }
    // The last argument is the size of one element in bytes, 1 for characters here and
    // sizeof(double) or sizeof(uint16_t) for the GeoTIFF tags. The count before it is in elements.
    return setCountedField(tif, tag, static_cast<uint32_t>(joined.size()), joined.data(), 1);
}

int setTransferFunction(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t photometric =
        readPhotometric(tif, "setTransferFunction:unableToReadPhotometricInterpretation",
                        "Unable to retrieve the photometric interpretation, which must be set before you can set "
                        "TransferFunction.");
    // Interpretations 0 to 3 are MinIsWhite, MinIsBlack, RGB and Palette, which leaves YCbCr as
    // the one higher value to let through.
    if (photometric > 3 && photometric != kPhotometricYCbCr) {
        fail("setTransferFunction:badPhotometricInterpretation",
             "The TransferFunction tag can only be set when the photometric interpretation is MinIsWhite, MinIsBlack, "
             "RGB, Palette, or YCbCr.");
    }
    const uint16_t bits = readOrFail<uint16_t>(
        tif, TIFFTAG_BITSPERSAMPLE, "setTransferFunction:unableToReadBitsPerSample",
        "Unable to retrieve BitsPerSample, which must be written before you can set TransferFunction.");
    const uint16_t samples = readOrFail<uint16_t>(
        tif, TIFFTAG_SAMPLESPERPIXEL, "setTransferFunction:unableToReadSamplesPerPixel",
        "Unable to retrieve SamplesPerPixel, which must be written before you can set TransferFunction.");
    // Only doubles are read as doubles.
    if (krGetClassID(value) != krDOUBLE_CLASS) {
        fail("tagValueNotDoublePrecisionArray", "The value(s) for %s must be given as double precision values.",
             lookupTagName(tag));
    }
    if (krGetNumberOfDimensions_730(value) > 2) {
        fail("setTransferFunction:illegalRank", "The TransferFunction value cannot have more than two dimensions.");
    }
    // The length of one table: 256 entries at 8 bits and 65536 at 16 bits. The checks below tie
    // the size of the value to it, because libtiff takes bare pointers and works out the length
    // from BitsPerSample.
    const std::size_t n = std::size_t{1} << (bits % 32);
    const std::size_t rows = krGetM(value), columns = krGetN(value), count = krGetNumberOfElements(value);
    int tables = 0;
    if (samples == 1) {
        // Row and column vectors are both accepted for a single table, since their elements lie in
        // memory in the same order.
        if (rows > 1 && columns > 1) {
            fail("setTransferFunction:badSamplesPerPixelTransferFunctionCombination",
                 "If SamplesPerPixel is 1, the TransferFunction value must be a 1-D vector.");
        }
        if (count != n) {
            fail("setTransferFunction:badBitsPerSampleTransferFunctionCombination",
                 "If SamplesPerPixel is 1, the TransferFunction value must have (1 << BitsPerSample) = %d elements.",
                 static_cast<int>(n));
        }
        tables = 1;
    } else if (samples == 3) {
        // The width is tested before the total. Three columns and 3 * n elements together mean
        // exactly n rows, which the pointer offsets at the end depend on.
        if (columns != 3) {
            fail("setTransferFunction:badSamplesPerPixelTransferFunctionCombination",
                 "If SamplesPerPixel is not 1, the TransferFunction must be a 2-D array with 3 columns.");
        }
        if (count != 3 * n) {
            fail("setTransferFunction:wrongTransferFunctionLength",
                 "If SamplesPerPixel is not 1, the TransferFunction must have 3*(1 << BitsPerSample) = %d elements.",
                 static_cast<int>(3 * n));
        }
        tables = 3;
    } else {
        fail("setTransferFunction:badSamplesPerPixelValue",
             "SamplesPerPixel was %d.  It must be either 1 or 3 in order to set the TransferFunction.", samples);
    }
    // The values are converted in full before libtiff is called, so a value that does not fit 16
    // bits leaves the directory as it was.
    std::vector<uint16_t> table(count);
    const double* data = krGetPr(value);
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = checkedConvert<uint16_t>(data[i]);
        if (!v) {
            fail("transferFunctionOutOfRange",
                 "The TransferFunction values are out of range.  They must fit into 16 bits.");
        }
        table[i] = *v;
    }
    if (tables == 1) return tiffSet(tif, tag, table.data());
    // The copy keeps the column order of the array, so each column is one unbroken table. At 8
    // bits the three start at entries 0, 256 and 512.
    return tiffSet(tif, tag, table.data(), table.data() + n, table.data() + 2 * n);
}

std::vector<float> unpackFloats(const krArray* value, uint32_t tag, std::size_t wanted, const char* idTail,
                                const char* text) {
    std::vector<float> v = unpack1DArray<float>(value, tag);
    // The exact count matters because the callers pass just a pointer, and libtiff reads a fixed
    // number of floats from it. A shorter vector would be read past its end. The elements are
    // converted first, so an out of range value is reported before a wrong count.
    if (v.size() != wanted) fail(idTail, "%s", text);
    return v;
}

int setWhitePoint(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t photometric =
        readPhotometric(tif, "setField:whitePoint:unableToReadPhotometricInterpretation",
                        "Unable to retrieve the photometric interpretation, which must be present before setting "
                        "WhitePoint.");
    switch (photometric) {
        // These are RGB, Palette, YCbCr, CIELab, ICCLab and ITULab in that order. The grey, mask,
        // Separated and log interpretations fall to the default.
        case 2: case 3: case 6: case 8: case 9: case 10:
            break;
        default:
            fail("badPhotometricInterpretationWhitePointCombination",
                 "WhitePoint can only be set with photometric interpretations of RGB, YCbCr, Palette, and CIELab, "
                 "ICCLab, or ITULab.");
    }
    const std::vector<float> v = unpackFloats(value, tag, 2, "whitePointRequiresTwoElements",
                                              "The WhitePoint tag value must be a two-element array.");
    return tiffSet(tif, tag, v.data());
}

int setPrimaryChromaticities(TIFF* tif, uint32_t tag, const krArray* value) {
    requireRgbColorimetry(tif, tag);
    const std::vector<float> v = unpackFloats(value, tag, 6, "setPrimaryChromaticities:badCount",
                                              "PrimaryChromaticities must consist of 6 double precision values.");
    return tiffSet(tif, tag, v.data());
}

int setReferenceBlackWhite(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t photometric = requireRgbColorimetry(tif, tag);
    // requireRgbColorimetry also lets Palette through, so it is ruled out here with a separate
    // identifier.
    if (photometric != kPhotometricRgb && photometric != kPhotometricYCbCr) {
        fail("setReferenceBlackWhite:badPhotometricInterpretation",
             "ReferenceBlackWhite can only be used with RGB or YCbCr images.");
    }
    const std::vector<float> v = unpackFloats(value, tag, 6, "setReferenceBlackWhite:badReferenceBlackWhiteCount",
                                              "ReferenceBlackWhite must consist of 6 values.");
    return tiffSet(tif, tag, v.data());
}

int setColorMap(TIFF* tif, uint32_t tag, const krArray* value) {
    if (krGetClassID(value) != krDOUBLE_CLASS) {
        fail("badColorMapDatatype", "The colormap must be a double precision array.");
    }
    const uint16_t bits = readOrFail<uint16_t>(
        tif, TIFFTAG_BITSPERSAMPLE, "unpackColorMap:unableToRetrieveBitsPerSample",
        "Unable to retrieve BitsPerSample, which must be written before setting ColorMap.");
    // The power is computed as a double, so a large depth cannot overflow a shift. 8 bits gives
    // 256, while 32 bits gives 4294967296, one more than a uint32_t can hold, and is refused on
    // the next line.
    const auto n = checkedConvert<uint32_t>(std::ldexp(1.0, bits));
    if (!n) fail("unpackColormap:bitsPerSampleOutOfRange", "The value for BitsPerSample is out of range.");
    const std::size_t rows = krGetM(value), columns = krGetN(value);
    // The row count must match the depth exactly, because libtiff is given no length and takes 1
    // << BitsPerSample entries from each of the three pointers.
    if (krGetNumberOfDimensions_730(value) != 2 || rows != *n || columns != 3) {
        fail("badColorMapDimensions", "The colormap was expected to have dimensions [%d 3], but was [%d %d] instead.",
             static_cast<int>(*n), static_cast<int>(rows), static_cast<int>(columns));
    }
    const double* data = krGetPr(value);
    std::vector<uint16_t> tables(3 * rows);
    for (std::size_t i = 0; i < 3 * rows; ++i) {
        // The test is written as a negated range so that NaN, for which both comparisons are
        // false, is refused too. The conversion below therefore sees nothing outside 0 to 1.
        if (!(data[i] >= 0.0 && data[i] <= 1.0)) {
            fail("colorMapValuesNotNormalized", "The colormap values must be normalized between 0.0 and 1.0.");
        }
        // Scales to 16 bits and rounds to nearest. 0.5 gives 32767.5 + 0.5 and so 32768, while 1.0
        // gives 65535.5, which floor brings back to 65535, the largest value that fits.
        tables[i] = static_cast<uint16_t>(std::floor(data[i] * 65535 + 0.5));
    }
    // Each column of the array is contiguous, so red, green and blue start at 0, rows and 2 *
    // rows.
    return tiffSet(tif, tag, tables.data(), tables.data() + rows, tables.data() + 2 * rows);
}

// Passes the number through the sample type T to check its range, then widens it to the double
// that libtiff takes for this tag whatever the sample type is. For float this also rounds the
// number to single precision. It reads element 0 unchecked, so the caller must have made sure that
// there is one.
template <typename T>
double unpackSampleValue(const krArray* value, uint32_t tag) {
    return static_cast<double>(unpack1DArray<T>(value, tag)[0]);
}

int setSMinMax(TIFF* tif, uint32_t tag, const krArray* value) {
    // Needed before any branch below, since unpackSampleValue indexes the first element without
    // looking at the count.
    if (krGetNumberOfElements(value) != 1) {
        fail("setSMinMax:tagValueShouldBeScalar", "%s should be a scalar value.", lookupTagName(tag));
    }
    // SampleFormat has to be set explicitly: its TIFF default is not used here, because the kind
    // of sample decides which range check applies.
    const uint16_t format = readOrFail<uint16_t>(
        tif, TIFFTAG_SAMPLEFORMAT, "setSMinMax:unableToRetrieveSampleFormat",
        "Unable to retrieve SampleFormat, which must be set before attempting to set %s.", tag);
    const uint16_t bits = readOrFail<uint16_t>(
        tif, TIFFTAG_BITSPERSAMPLE, "setSMinMax:unableToRetrieveBitsPerSample",
        "Unable to retrieve BitsPerSample, which must be set before attempting to set %s.", tag);
    double v = 0;
    // At 1 bit the sample format plays no part. The value is read as a plain double, so that 0.5
    // reaches the check below and can be quoted in the message.
    if (bits == 1) {
        v = unpackSampleValue<double>(value, tag);
        if (v != 0 && v != 1) {
            fail("badSMinMaxValueForBiLevelImage", "Cannot set %s to %g if BitsPerSample is 1.", lookupTagName(tag), v);
        }
    } else if (format == SAMPLEFORMAT_UINT && bits == 8) {
        v = unpackSampleValue<uint8_t>(value, tag);
    } else if (format == SAMPLEFORMAT_UINT && bits == 16) {
        v = unpackSampleValue<uint16_t>(value, tag);
    } else if (format == SAMPLEFORMAT_UINT && bits == 32) {
        v = unpackSampleValue<uint32_t>(value, tag);
    } else if (format == SAMPLEFORMAT_INT && bits == 8) {
        v = unpackSampleValue<int8_t>(value, tag);
    } else if (format == SAMPLEFORMAT_INT && bits == 16) {
        v = unpackSampleValue<int16_t>(value, tag);
    } else if (format == SAMPLEFORMAT_INT && bits == 32) {
        v = unpackSampleValue<int32_t>(value, tag);
    } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
        v = unpackSampleValue<float>(value, tag);
    } else if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
        v = unpackSampleValue<double>(value, tag);
    } else {
        // Reached by pairs that have no sample type above, such as unsigned or signed integers
        // with 64 bits or floating point with 16 bits.
        fail("sMinMaxSampleValue:badSampleFormatBitsPerSampleCombination",
             "A SampleFormat value of %d is not allowed with a BitsPerSample value of %d.", format, bits);
    }
    return tiffSet(tif, tag, v);
}

int setSgiLogDataFmt(TIFF* tif, uint32_t tag, const krArray* value) {
    const uint16_t compression = readOrFail<uint16_t>(
        tif, TIFFTAG_COMPRESSION, "setSgiLogDataFmt:unableToReadCompression",
        "Unable to the retrieve compression, which must be written before setting SGILogDataFmt.");
    const uint16_t photometric =
        readPhotometric(tif, "setSgiLogDataFmt:unableToReadPhotometric",
                        "Unable to the retrieve photometric interpretation, which must be written before setting "
                        "SGILogDataFmt.");
    // The compression must come first for a second reason: libtiff knows this pseudo-tag only
    // after the SGILog codec has been installed, so the read of the current format below depends
    // on it.
    if (compression != COMPRESSION_SGILOG && compression != COMPRESSION_SGILOG24) {
        fail("badCompressionForSgiLogDataFmt",
             "Setting the pseudo-tag SgiLogDataFmt requires that compression be set to either SGILog or SGILog24.");
    }
    const int current = readOrFail<int>(tif, TIFFTAG_SGILOGDATAFMT, "setSgiLogDataFmt:unableToReadSGILogDataFmt",
                                        "Unable to the retrieve existing SGILogDataFmt.");
    // The codec reports -1 while no format has been chosen. Cast to unsigned this becomes
    // 4294967295 and passes, while the real formats 0 to 3 are caught as already set.
    if (static_cast<uint32_t>(current) <= 3) {
        fail("setSgiLogDataFmt:fmtAlreadySet",
             "The SGILogDataFmt tag cannot be set more than once for a LogL or LogLuv image.");
    }
    const uint32_t v = unpackUint32Scalar(value, tag);
    // libtiff also defines 16-bit and raw formats for this codec. They are valid there but refused
    // here.
    if (v != SGILOGDATAFMT_FLOAT && v != SGILOGDATAFMT_8BIT) {
        fail("setSgiLogDataFmt:invalidValue",
             "The SGILogDataFmt tag cannot be set to %u.  Only floating point and 8-bit is allowed.", v);
    }
    if (isLogLuv(photometric)) {
        const int samples = photometric == kPhotometricLogL ? 1 : 3;
        // Calls TIFFSetField directly because setSamplesPerPixel refuses log images. LogL gets 1
        // sample and LogLuv gets 3. It happens before the format is set, so a failure here leaves
        // the format unset and the call can be made again.
        if (TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) == 0) {
            fail("setSgiLogDataFmt:cannotSetSamplesPerPixel", "Unable to set SamplesPerPixel.");
        }
    }
    // The cast matters: libtiff reads this pseudo-tag as an int from the variadic list.
    return tiffSet(tif, tag, static_cast<int>(v));
}

int setUninterpretedBytes(TIFF* tif, uint32_t tag, const krArray* value) {
    if (krGetClassID(value) != krUINT8_CLASS) fail("badUninterpretedTagType", "%s must be a uint8 array.", lookupTagName(tag));
    const std::size_t n = krGetNumberOfElements(value);
    // The count is handed on as a uint32_t, and a larger one would be cut short by the cast below
    // without notice.
    if (n > 0xFFFFFFFFu) {
        fail("uninterpretedByteType:outOfRange", "The number of tag elements for %s cannot exceed 2^32.",
             lookupTagName(tag));
    }
    if (tag == TIFFTAG_PHOTOSHOP && n < 7) {
        fail("photoshop:lengthTooShort", "The value for Photoshop tag must have at least 7 elements.");
    }
    // The bytes go to libtiff as they lie in the array, with no conversion. The uint8 class check
    // above is what makes one element equal one byte.
    return setCountedField(tif, tag, static_cast<uint32_t>(n), krGetData(value), 1);
}

int setXmlPacket(TIFF* tif, uint32_t tag, const krArray* value) {
    if (!krIsChar(value)) fail("badXmlPacketTagType", "XMP must be a char string.");
    const std::size_t n = krGetNumberOfElements(value);
    // The minimum is counted in UTF-16 units of the text, not in bytes of the encoded packet.
    if (n < 5) {
        fail("xmpTooShort", "The length of the XMP tag data was %d, but needs to be at least 5 characters. ",
             static_cast<int>(n));
    }
    // XMP is UTF-8 by its own standard, so the packet is the text's whole
    // UTF-8 and its count is bytes, not characters. Encoding the characters
    // directly keeps a U+0000 inside the packet instead of ending it there;
    // an unpaired surrogate has no UTF-8 and is refused.
    if (!isWholeText(value, true)) {
        fail("unstorableText", "The %s parameter cannot hold an unpaired surrogate.", lookupTagName(tag));
    }
    const std::u16string_view chars(krGetChars(value), n);
    // The first call has no buffer and serves to measure the packet. The second one, on the next
    // line, fills the string that was sized from it. Both must see the same characters, or the
    // size and the content would disagree.
    std::string packet(korvel::kr::encodeUtf8(chars, nullptr, SIZE_MAX), '\0');
    korvel::kr::encodeUtf8(chars, packet.data(), packet.size());
    // The encoded text can be longer than the character count suggests, since one UTF-16 unit may
    // take up to 3 bytes. The limit is therefore tested on the packet, and the 0 ends in the
    // general error of setField.
    if (packet.size() > 0xFFFFFFFFu) return 0;
    return setCountedField(tif, tag, static_cast<uint32_t>(packet.size()), packet.data(), 1);
}

std::string unpackTagText(const krArray* value, uint32_t tag) {
    const char* name = lookupTagName(tag);
    return unpackCharArgument(value, name);
}

// ------------------------------------------------------------ the table

enum class SetAs {
    Uint32,
    Uint16,
    ImageDimension,
    RowsPerStrip,
    TileDimension,
    Text,
    DateTime,
    TargetPrinter,
    InkSet,
    InkNames,
    NumberOfInks,
    DotRange,
    Uint16Pair,
    ExtraSamples,
    FloatScalar,
    YCbCrCoefficients,
    SubIfd,
    BitsPerSample,
    Compression,
    // Has no setter of its own and is handled like Uint16. It needs no other tag to be set first,
    // which lets it open the sequence that most of the other checks depend on.
    Photometric,
    Thresholding,
    SamplesPerPixel,
    PlanarConfiguration,
    SampleFormat,
    TransferFunction,
    WhitePoint,
    PrimaryChromaticities,
    ColorMap,
    SMinMax,
    ReferenceBlackWhite,
    UninterpretedBytes,
    XmlPacket,
    ModelPixelScale,
    ModelTiepoint,
    ModelTransformation,
    GeoKeyDirectory,
    GeoDoubleParams,
    StoNits,
    SgiLogDataFmt,
    JpegTables,
    // For tags that are known but deliberately refused. They get an error that names the tag,
    // whereas a number with no row in the table is reported as unhandled.
    Unsupported,
};

// Ties a tag number to the way its value is unpacked and checked. Tags that take the same kind of
// value share one SetAs.
struct SetRule {
    uint32_t tag;
    SetAs setAs;
};

// A tag can be set only if it has a row here. The order of the rows does not matter as long as
// each number appears once. A new kind of value also needs a SetAs entry and a case in setByRule.
constexpr SetRule kSetFieldRules[] = {
    {254, SetAs::Uint32}, {273, SetAs::Uint32}, {288, SetAs::Uint32}, {289, SetAs::Uint32}, {292, SetAs::Uint32},
    {293, SetAs::Uint32}, {344, SetAs::Uint32}, {345, SetAs::Uint32}, {65536, SetAs::Uint32},
    {65537, SetAs::Uint32}, {65538, SetAs::Uint32}, {65557, SetAs::Uint32},
    {255, SetAs::Uint16}, {264, SetAs::Uint16}, {265, SetAs::Uint16}, {266, SetAs::Uint16}, {274, SetAs::Uint16},
    {280, SetAs::Uint16}, {281, SetAs::Uint16}, {290, SetAs::Uint16}, {296, SetAs::Uint16}, {317, SetAs::Uint16},
    {346, SetAs::Uint16}, {351, SetAs::Uint16}, {531, SetAs::Uint16},
    {256, SetAs::ImageDimension}, {257, SetAs::ImageDimension}, {278, SetAs::RowsPerStrip},
    {322, SetAs::TileDimension}, {323, SetAs::TileDimension},
    {269, SetAs::Text}, {270, SetAs::Text}, {271, SetAs::Text}, {272, SetAs::Text}, {285, SetAs::Text},
    {305, SetAs::Text}, {315, SetAs::Text}, {316, SetAs::Text}, {32781, SetAs::Text}, {33432, SetAs::Text},
    {34737, SetAs::Text},
    {306, SetAs::DateTime}, {337, SetAs::TargetPrinter}, {332, SetAs::InkSet}, {333, SetAs::InkNames},
    {334, SetAs::NumberOfInks}, {336, SetAs::DotRange},
    {297, SetAs::Uint16Pair}, {321, SetAs::Uint16Pair}, {530, SetAs::Uint16Pair},
    {338, SetAs::ExtraSamples},
    {282, SetAs::FloatScalar}, {283, SetAs::FloatScalar}, {286, SetAs::FloatScalar}, {287, SetAs::FloatScalar},
    {529, SetAs::YCbCrCoefficients}, {330, SetAs::SubIfd},
    {258, SetAs::BitsPerSample}, {259, SetAs::Compression}, {262, SetAs::Photometric}, {263, SetAs::Thresholding},
    {277, SetAs::SamplesPerPixel}, {284, SetAs::PlanarConfiguration}, {339, SetAs::SampleFormat},
    {301, SetAs::TransferFunction}, {318, SetAs::WhitePoint}, {319, SetAs::PrimaryChromaticities},
    {320, SetAs::ColorMap}, {340, SetAs::SMinMax}, {341, SetAs::SMinMax}, {532, SetAs::ReferenceBlackWhite},
    {343, SetAs::UninterpretedBytes}, {33723, SetAs::UninterpretedBytes}, {34377, SetAs::UninterpretedBytes},
    {34675, SetAs::UninterpretedBytes}, {700, SetAs::XmlPacket},
    {33550, SetAs::ModelPixelScale}, {33922, SetAs::ModelTiepoint}, {34264, SetAs::ModelTransformation},
    {34735, SetAs::GeoKeyDirectory}, {34736, SetAs::GeoDoubleParams}, {37439, SetAs::StoNits},
    {65560, SetAs::SgiLogDataFmt}, {347, SetAs::JpegTables},
    {326, SetAs::Unsupported}, {327, SetAs::Unsupported}, {328, SetAs::Unsupported}, {32995, SetAs::Unsupported},
    {32996, SetAs::Unsupported}, {32997, SetAs::Unsupported}, {32998, SetAs::Unsupported},
    {65540, SetAs::Unsupported},
};

// Codec settings that are not stored in the file: they may be set on a file
// opened for reading.
bool isCodecPseudoTag(uint32_t tag) {
    // Each of these also has a row in kSetFieldRules. Being listed here lifts just the read-only
    // check in setField; the checks on the value still apply.
    return tag == 65536 || tag == 65537 || tag == 65538 || tag == 65557 || tag == 65560;
}

// Returns what libtiff or the setter reported, where 0 means the tag was not written. Bad values
// do not come back this way: they leave through fail with their own identifier.
int setByRule(TIFF* tif, uint32_t tag, SetAs setAs, const krArray* value) {
    switch (setAs) {
        case SetAs::Uint32:
            return tiffSet(tif, tag, unpackUint32Scalar(value, tag));
        case SetAs::Uint16:
        case SetAs::Photometric:
            return tiffSet(tif, tag, unpackUint16Scalar(value, tag));
        case SetAs::ImageDimension: {
            const uint32_t v = unpackUint32Scalar(value, tag);
            if (v == 0) fail("setField:zeroLengthImageDimension", "%s must be non-zero.", lookupTagName(tag));
            return tiffSet(tif, tag, v);
        }
        case SetAs::RowsPerStrip: {
            const uint32_t v = unpackUint32Scalar(value, tag);
            if (v == 0) fail("setField:zeroLengthRowsPerStrip", "RowsPerStrip must be non-zero.");
            return tiffSet(tif, tag, v);
        }
        case SetAs::TileDimension: {
            const uint32_t v = unpackUint32Scalar(value, tag);
            // The order of the three tests decides which error is given: 100 is not a multiple of
            // 16, 2064 is a multiple but too large, and 0 passes both tests and so needs the last
            // one.
            if (v % 16 != 0) fail("setField:badTileDimension", "%s must be a multiple of 16.", lookupTagName(tag));
            if (v > 2048) {
                fail("setField:badTileSize", "2048 is the largest supported TileWidth or TileLength dimension.");
            }
            if (v == 0) fail("setField:zeroLengthTileDimension", "%s must be non-zero.", lookupTagName(tag));
            return tiffSet(tif, tag, v);
        }
        case SetAs::Text:
            // The temporary string lives until the whole call has finished, so the pointer stays
            // valid while libtiff reads the text.
            return tiffSet(tif, tag, unpackTagText(value, tag).c_str());
        case SetAs::DateTime: {
            std::string text = unpackTagText(value, tag);
            // A TIFF DateTime takes 20 bytes, 19 characters and the closing NUL.
            if (text.size() > 19) {
                fail("setTag:dateTimeTooLong",
                     "The DateTime tag can be no more than 20 bytes long, including the terminating NUL character.");
            }
            // Shorter text is filled up with blanks to the fixed length, so a text of 10
            // characters gets 9 spaces. Its content is not checked against the date format.
            text.resize(19, ' ');
            return tiffSet(tif, tag, text.c_str());
        }
        case SetAs::TargetPrinter:
            setSeparatedField(tif, tag);
            return tiffSet(tif, tag, unpackTagText(value, tag).c_str());
        case SetAs::InkSet:
            setSeparatedField(tif, tag);
            return tiffSet(tif, tag, unpackUint16Scalar(value, tag));
        case SetAs::InkNames:
            setSeparatedField(tif, tag);
            return setInkNames(tif, tag, value);
        case SetAs::NumberOfInks:
            return setNumberOfInks(tif, tag, value);
        case SetAs::DotRange:
            setSeparatedField(tif, tag);
            // DotRange is an ordinary pair once the image is known to be Separated, so it shares
            // the code below.
            [[fallthrough]];
        case SetAs::Uint16Pair: {
            const std::vector<uint16_t> v = unpack1DArray<uint16_t>(value, tag);
            if (v.size() != 2) {
                fail("setTag:tagValueShouldBeTwoElementVector", "%s value must have exactly 2 values.",
                     lookupTagName(tag));
            }
            // libtiff takes these pairs as two separate integers, not as a pointer to an array.
            return tiffSet(tif, tag, v[0], v[1]);
        }
        case SetAs::ExtraSamples: {
            const std::vector<uint16_t> v = unpack1DArray<uint16_t>(value, tag);
            // The count is passed as a uint16_t. Without this test 65536 entries would be cast to
            // a count of 0.
            if (v.size() > 0xFFFF) return 0;
            return tiffSet(tif, tag, static_cast<uint16_t>(v.size()), v.data());
        }
        case SetAs::FloatScalar: {
            const std::vector<float> v = unpack1DArray<float>(value, tag);
            if (v.size() != 1) {
                fail("tagValueShouldBeSinglePrecisionScalarValue", "%s should be a scalar value.", lookupTagName(tag));
            }
            // The number was narrowed to float for its range check. It is passed as a double
            // because that is how a variadic call carries a float.
            return tiffSet(tif, tag, static_cast<double>(v[0]));
        }
        case SetAs::YCbCrCoefficients: {
            const std::vector<float> v =
                unpackFloats(value, tag, 3, "badYcbcrCoefficientsCount",
                             "YCbCrCoefficients must consist of 3 double precision values.");
            return tiffSet(tif, tag, v.data());
        }
        case SetAs::SubIfd: {
            // The value is the number of sub-directories to reserve, not a list of their offsets.
            const double x = krGetScalar(value);
            const auto n = checkedConvert<uint16_t>(x);
            if (!n) fail("numberOfSubIfdsOutOfRange", "The specified number of sub IFDs is out of range.");
            // The offsets are zeros that hold the place until libtiff writes the following
            // directories and fills in their positions. The extra element keeps the vector from
            // being empty, and its data pointer usable, when the number is 0.
            const std::vector<uint64_t> offsets(*n + 1u, 0);
            return tiffSet(tif, tag, *n, offsets.data());
        }
        case SetAs::BitsPerSample:
            return setBitsPerSample(tif, tag, value);
        case SetAs::Compression:
            return setCompressionScheme(tif, tag, value);
        case SetAs::Thresholding:
            return setThresholding(tif, tag, value);
        case SetAs::SamplesPerPixel:
            return setSamplesPerPixel(tif, tag, value);
        case SetAs::PlanarConfiguration:
            return setPlanarConfiguration(tif, tag, value);
        case SetAs::SampleFormat:
            return setSampleFormat(tif, tag, value);
        case SetAs::TransferFunction:
            return setTransferFunction(tif, tag, value);
        case SetAs::WhitePoint:
            return setWhitePoint(tif, tag, value);
        case SetAs::PrimaryChromaticities:
            return setPrimaryChromaticities(tif, tag, value);
        case SetAs::ColorMap:
            return setColorMap(tif, tag, value);
        case SetAs::SMinMax:
            return setSMinMax(tif, tag, value);
        case SetAs::ReferenceBlackWhite:
            return setReferenceBlackWhite(tif, tag, value);
        case SetAs::UninterpretedBytes:
            return setUninterpretedBytes(tif, tag, value);
        case SetAs::XmlPacket:
            return setXmlPacket(tif, tag, value);
        case SetAs::ModelPixelScale: {
            const std::vector<double> v = unpack1DArray<double>(value, tag);
            if (v.size() != 3) {
                fail("setField:badGeoPixelScaleLength", "The GeoPixelScale value must have exactly three elements.");
            }
            return setCountedField(tif, tag, 3, v.data(), sizeof(double));
        }
        case SetAs::ModelTiepoint: {
            const std::vector<double> v = unpack2DArray<double>(value, tag, 6);
            // The count is in numbers, not in tiepoints: two rows of six give 12.
            return setCountedField(tif, tag, static_cast<uint32_t>(v.size()), v.data(), sizeof(double));
        }
        case SetAs::ModelTransformation: {
            const std::vector<double> v = unpack1DArray<double>(value, tag);
            if (v.size() != 16) fail("badModelTransformationLength", "ModelTransformation should have 16 values.");
            return setCountedField(tif, tag, 16, v.data(), sizeof(double));
        }
        case SetAs::GeoKeyDirectory: {
            const std::vector<uint16_t> v = unpack2DArray<uint16_t>(value, tag, 4);
            // Here too the count covers single values, so three rows of four give 12.
            return setCountedField(tif, tag, static_cast<uint32_t>(v.size()), v.data(), sizeof(uint16_t));
        }
        case SetAs::GeoDoubleParams: {
            const std::vector<double> v = unpack1DArray<double>(value, tag);
            // Any length is accepted, as the tag is a free list of doubles.
            return setCountedField(tif, tag, static_cast<uint32_t>(v.size()), v.data(), sizeof(double));
        }
        case SetAs::StoNits: {
            const std::vector<double> v = unpack1DArray<double>(value, tag);
            if (v.size() != 1) {
                fail("tagValueShouldBeDoublePrecisionScalarValue", "%s should be a double precision scalar value.",
                     lookupTagName(tag));
            }
            return tiffSet(tif, tag, v[0]);
        }
        case SetAs::SgiLogDataFmt:
            return setSgiLogDataFmt(tif, tag, value);
        case SetAs::JpegTables:
            fail("setfield:unsupportedTag:jpegTables", "JPEGTables is not a supported tag for writing.");
        case SetAs::Unsupported:
            fail("setfield:unsupportedTag", "%s is not a supported tag.", lookupTagName(tag));
    }
    // Each enumerator above returns or fails, so this line is reached only by a value outside the
    // enum.
    return 0;
}

}  // namespace

// The arguments are the file identifier, the tag number and the value, in that order. The file and
// the tag are settled first, then write access, then whether the tag has a rule, and the value is
// looked at last.
void setField(int32_t, krArray*[], int32_t, const krArray* prhs[], const korvel::CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const uint32_t tag = unpackTagNumber(prhs[1]);
    // The mode is tested before the table is searched, so on a read-only file an unknown tag gives
    // the read-only error.
    if (!isCodecPseudoTag(tag) && TIFFGetMode(tif) == O_RDONLY) {
        fail("setField:cannotWriteInReadMode", "Cannot write to a TIFF that has been opened read-only.");
    }
    const SetRule* rule = nullptr;
    for (const SetRule& r : kSetFieldRules) {
        if (r.tag == tag) rule = &r;
    }
    if (!rule) fail("setfield:unhandledTagId", "Encountered an unhandled tag number (#%u).", tag);
    // Every quiet refusal ends here: libtiff rejecting the value, an anonymous field, a depth
    // change under an existing table, or a count too large to pass on. The message can name just
    // the tag, not which of these it was.
    if (setByRule(tif, tag, rule->setAs, prhs[2]) == 0) {
        fail("setfield:unableToWriteTag", "%s could not be written.", lookupTagName(tag));
    }
}

}  // namespace tiffgate
