// The write command. Every argument is checked before the output is opened,
// and the image goes to a temporary file beside the target that is renamed
// into place only once libpng finished it: a bad argument or a failed write
// leaves an existing file as it was.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "libkep.h"
#include "libkr_host.h"
#include "platform/failure_cause.h"
#include "platform/file.h"
#include "png_module.h"

namespace korvel::png {

namespace {

enum Arg {
    kImage = 1, kColormap, kFileName, kColourType, kBitDepth, kSigBits, kAlpha, kInterlace, kTransparency,
    kBackground, kGamma, kChroma, kXRes, kYRes, kResUnit, kText, kModTime, kArgCount
};

constexpr double kMaxSide = 4294967295.0;  // 2^32 - 1

// Everything the checks settled, ready for libpng.
struct WriteSpec {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = PNG_INTERLACE_NONE;
    int samples = 0;
    const krArray* image = nullptr;
    const krArray* alpha = nullptr;
    bool hasSigBits = false;
    png_color_8 sigBits{};
    std::vector<png_color> palette;
    bool hasGamma = false;
    double gamma = 0;
    bool hasChroma = false;
    double chroma[8] = {};
    bool hasTransparency = false;
    std::vector<png_byte> transAlpha;
    png_color_16 transColour{};
    int transCount = 0;
    bool hasResolution = false;
    png_uint_32 xRes = 0, yRes = 0;
    int resUnit = PNG_RESOLUTION_UNKNOWN;
    bool hasBackground = false;
    png_color_16 background{};
    std::vector<std::string> keys, texts;
    std::vector<png_text> textChunks;
    png_time modTime{};
};

bool isDoubleWithOneElement(const krArray* a) { return krIsDouble(a) && krGetNumberOfElements(a) == 1; }
bool inUnit(double x) { return x >= 0.0 && x <= 1.0; }
png_uint_16 scaled(double x, int bitDepth) { return static_cast<png_uint_16>(std::floor(x * maxSample(bitDepth) + 0.5)); }

int samplesPerPixel(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 0;
    }
}

// A one-row char argument that is exactly one of the words (a longer text
// that merely begins with one, or holds a NUL after it, is none of them);
// gives the word's value.
int wordChoice(const krArray* a, PngError notAString, PngError unknownWord,
               std::initializer_list<std::pair<const char*, int>> words) {
    if (!krIsChar(a) || krGetM(a) != 1) raise(notAString);
    const std::string text = charText(a);
    for (const auto& [word, value] : words) {
        if (text == word) return value;
    }
    raise(unknownWord);
}

[[noreturn]] void raiseImageMismatch() {
    kepErrMsgIdAndTxt("KORVEL:wpng:imageDataMismatch",
                      "Image data does not match the color type, bit depth and alpha data.");
}

// The caller promises image and alpha data that fit the colour type and bit
// depth; whatever does not is refused here, so packing never reads past an
// array.
void checkImageData(WriteSpec& w) {
    const krArray* image = w.image;
    if (!(krIsNumeric(image) || krIsLogical(image)) || krIsComplex(image) || krIsSparse(image)) raiseImageMismatch();
    const std::size_t elementSize = w.bitDepth == 16 ? 2 : 1;
    const std::size_t ndim = krGetNumberOfDimensions_730(image);
    const std::size_t channels = ndim >= 3 ? krGetDimensions_730(image)[2] : 1;
    if (ndim > 3 || krGetElementSize(image) != elementSize) raiseImageMismatch();
    if (channels + (w.alpha ? 1 : 0) != static_cast<std::size_t>(w.samples)) raiseImageMismatch();
    if (w.alpha) {
        const krArray* alpha = w.alpha;
        if (!(krIsNumeric(alpha) || krIsLogical(alpha)) || krIsComplex(alpha) || krIsSparse(alpha) ||
            krGetElementSize(alpha) != elementSize || krGetNumberOfDimensions_730(alpha) != 2 ||
            krGetM(alpha) != w.height || krGetN(alpha) != w.width) {
            raiseImageMismatch();
        }
    }
}

void checkSignificantBits(const krArray* a, WriteSpec& w) {
    if (!krIsDouble(a)) raise(PngError::badSigbits);
    const double* v = krGetPr(a);
    const std::size_t count = krGetNumberOfElements(a);
    int bits[4] = {};
    for (std::size_t i = 0; i < count; ++i) {
        const int b = static_cast<int>(truncateToInt(v[i]) & 0xff);
        if (b < 1 || b > w.bitDepth) raise(PngError::sigbitsOutOfRange);
        if (i < 4) bits[i] = b;
    }
    png_color_8& s = w.sigBits;
    switch (w.colourType) {
        case PNG_COLOR_TYPE_GRAY:
            if (count != 1) raise(PngError::badSigbits);
            s.gray = bits[0];
            break;
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_PALETTE:
            if (count != 3) raise(PngError::badSigbits);
            s.red = bits[0], s.green = bits[1], s.blue = bits[2];
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            if (count != 2) raise(PngError::badSigbits);
            s.gray = bits[0], s.alpha = bits[1];
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            if (count != 4) raise(PngError::badSigbits);
            s.red = bits[0], s.green = bits[1], s.blue = bits[2], s.alpha = bits[3];
            break;
    }
    w.hasSigBits = true;
}

void checkPalette(const krArray* a, WriteSpec& w) {
    if (!krIsDouble(a) || krGetNumberOfDimensions_730(a) != 2 || krGetN(a) != 3) raise(PngError::badMap);
    const std::size_t rows = krGetM(a);
    if (rows == 0) raise(PngError::badMap);
    if (rows > 256) raise(PngError::tooManyMapColors);
    const double* v = krGetPr(a);
    for (std::size_t i = 0; i < rows * 3; ++i) {
        if (!inUnit(v[i])) raise(PngError::badMapValue);
    }
    w.palette.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        w.palette[i].red = static_cast<png_byte>(scaled(v[i], 8));
        w.palette[i].green = static_cast<png_byte>(scaled(v[i + rows], 8));
        w.palette[i].blue = static_cast<png_byte>(scaled(v[i + 2 * rows], 8));
    }
}

void checkTransparency(const krArray* a, WriteSpec& w) {
    if (!krIsDouble(a)) raise(PngError::badTransparency);
    const double* v = krGetPr(a);
    const std::size_t count = krGetNumberOfElements(a);
    for (std::size_t i = 0; i < count; ++i) {
        if (!inUnit(v[i])) raise(PngError::badTransparencyValue);
    }
    switch (w.colourType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
        case PNG_COLOR_TYPE_RGB_ALPHA: raise(PngError::transparencyWithAlpha);
        case PNG_COLOR_TYPE_PALETTE:
            if (count > 65535) raise(PngError::tooMuchTransparencyData);
            w.transAlpha.resize(count);
            for (std::size_t i = 0; i < count; ++i) w.transAlpha[i] = static_cast<png_byte>(scaled(v[i], 8));
            w.transCount = static_cast<int>(count);
            break;
        case PNG_COLOR_TYPE_GRAY:
            if (count != 1) raise(PngError::badTransparency);
            w.transColour.gray = scaled(v[0], w.bitDepth);
            w.transCount = 1;
            break;
        default:
            if (count != 3) raise(PngError::badTransparency);
            w.transColour.red = scaled(v[0], w.bitDepth);
            w.transColour.green = scaled(v[1], w.bitDepth);
            w.transColour.blue = scaled(v[2], w.bitDepth);
            w.transCount = 1;
            break;
    }
    w.hasTransparency = true;
}

void checkResolution(const krArray* const args[], WriteSpec& w) {
    const int given = !krIsEmpty(args[kXRes]) + !krIsEmpty(args[kYRes]) + !krIsEmpty(args[kResUnit]);
    if (given == 0) return;
    if (given != 3) raise(PngError::partialResProps);
    if (!isDoubleWithOneElement(args[kXRes])) raise(PngError::badXres);
    if (!isDoubleWithOneElement(args[kYRes])) raise(PngError::badYres);
    w.resUnit = wordChoice(args[kResUnit], PngError::badResunit, PngError::badResunit,
                           {{"unknown", PNG_RESOLUTION_UNKNOWN}, {"meter", PNG_RESOLUTION_METER}});
    // Stored as the file's unsigned 32-bit fields; no sign test is made.
    w.xRes = static_cast<png_uint_32>(truncateToInt(krGetScalar(args[kXRes])));
    w.yRes = static_cast<png_uint_32>(truncateToInt(krGetScalar(args[kYRes])));
    w.hasResolution = true;
}

// Whether libpng writes the keyword as it is. libpng measures a keyword up
// to its first NUL, and where it finds one longer than 79 bytes, a byte
// outside the printable Latin-1 range, or spaces leading, trailing or
// doubled, it writes another keyword in its place (cut, with blanks for
// the bytes) and only warns. The file must hold what the caller gave.
bool isKeywordKeptWhole(const std::string& key) {
    if (key.empty() || key.size() > 79 || key.front() == ' ' || key.back() == ' ') return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto byte = static_cast<unsigned char>(key[i]);
        if (!((byte >= 32 && byte <= 126) || byte >= 161)) return false;
        if (byte == ' ' && key[i + 1] == ' ') return false;
    }
    return true;
}

void checkText(const krArray* a, WriteSpec& w) {
    if (!krIsCell(a) || krGetNumberOfDimensions_730(a) != 2 || krGetN(a) != 2) raise(PngError::badText);
    const std::size_t rows = krGetM(a);
    for (std::size_t i = 0; i < 2 * rows; ++i) {
        const krArray* c = krGetCell_730(a, i);
        if (!c || !krIsChar(c) || krGetM(c) != 1) raise(PngError::badTextValue);
    }
    // A chunk holds Latin-1, so a character beyond U+00FF is refused here,
    // before the file is touched. The buffer size that decides compression
    // is the environment's own (two bytes per character).
    auto copy = [](const krArray* c, std::size_t& bufferSize) {
        bufferSize = krGetElementSize(c) * krGetNumberOfElements(c) + 1;
        std::string bytes;
        const std::u16string_view chars(krGetChars(c), krGetNumberOfElements(c));
        if (!kr::encodeCodePage(kr::CodePage::latin1, chars, &bytes)) raise(PngError::badTextValue);
        return bytes;
    };
    w.keys.resize(rows);
    w.texts.resize(rows);
    w.textChunks.assign(rows, png_text{});
    for (std::size_t j = 0; j < rows; ++j) {
        std::size_t keySize = 0, textSize = 0;
        w.keys[j] = copy(krGetCell_730(a, j), keySize);
        w.texts[j] = copy(krGetCell_730(a, j + rows), textSize);
        // A text chunk ends its text at the chunk's end and libpng measures
        // it up to the first NUL: a NUL in it would cut the text short.
        if (!isKeywordKeptWhole(w.keys[j]) || w.texts[j].find('\0') != std::string::npos) {
            raise(PngError::badTextValue);
        }
        png_text& t = w.textChunks[j];
        // Long texts are worth compressing.
        t.compression = textSize > 1000 ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
        t.key = w.keys[j].data();
        t.text = w.texts[j].data();
        t.text_length = w.texts[j].size();
    }
}

void checkModificationTime(const krArray* a, WriteSpec& w) {
    if (krIsEmpty(a)) {
        png_convert_from_time_t(&w.modTime, std::time(nullptr));
        return;
    }
    if (!krIsDouble(a) || krGetNumberOfElements(a) != 6) {
        kepErrMsgIdAndTxt("KORVEL:wpng:badModificationTime",
                          "Modification time must be [year month day hour minute second].");
    }
    const double* v = krGetPr(a);
    w.modTime.year = static_cast<png_uint_16>(truncateToInt(v[0]));
    w.modTime.month = static_cast<png_byte>(truncateToInt(v[1]));
    w.modTime.day = static_cast<png_byte>(truncateToInt(v[2]));
    w.modTime.hour = static_cast<png_byte>(truncateToInt(v[3]));
    w.modTime.minute = static_cast<png_byte>(truncateToInt(v[4]));
    w.modTime.second = static_cast<png_byte>(truncateToInt(v[5]));
}

// The checks in the order of the command's steps, so the first failing
// argument decides the error.
void checkArguments(const krArray* const args[], WriteSpec& w) {
    if (!isDoubleWithOneElement(args[kBitDepth])) raise(PngError::badBitDepth);
    if (!isDoubleWithOneElement(args[kColourType])) raise(PngError::badColorType);
    w.bitDepth = static_cast<int>(truncateToInt(krGetScalar(args[kBitDepth])));
    w.colourType = static_cast<int>(truncateToInt(krGetScalar(args[kColourType])));

    const krArray* image = args[kImage];
    const std::size_t ndim = krGetNumberOfDimensions_730(image);
    for (std::size_t d = 0; d < ndim; ++d) {
        if (static_cast<double>(krGetDimensions_730(image)[d]) > kMaxSide) {
            kepErrMsgIdAndTxt("KORVEL:wpng:sideTooLong", "PNG images cannot be longer than 2^32 - 1 on a side.");
        }
    }
    if (static_cast<double>(krGetNumberOfElements(image)) > kMaxSide) {
        kepErrMsgIdAndTxt("KORVEL:wpng:tooManyElements", "PNG images cannot have more than 2^32 - 1 elements.");
    }
    w.height = static_cast<png_uint_32>(krGetDimensions_730(image)[0]);
    w.width = static_cast<png_uint_32>(krGetDimensions_730(image)[1]);
    w.samples = samplesPerPixel(w.colourType);
    if (w.samples == 0 || w.colourType < 0) raise(PngError::unknownColorType);
    w.image = image;
    w.alpha = krIsEmpty(args[kAlpha]) ? nullptr : args[kAlpha];
    checkImageData(w);

    fileNameArgument(args[kFileName]);

    if (!krIsEmpty(args[kInterlace])) {
        w.interlace = wordChoice(args[kInterlace], PngError::interlaceNotAString, PngError::badInterlace,
                                 {{"none", PNG_INTERLACE_NONE}, {"adam7", PNG_INTERLACE_ADAM7}});
    }
    if (!krIsEmpty(args[kSigBits])) checkSignificantBits(args[kSigBits], w);
    const bool colormapGiven = !krIsEmpty(args[kColormap]);
    if (w.colourType == PNG_COLOR_TYPE_PALETTE ||
        (colormapGiven && (w.colourType == PNG_COLOR_TYPE_RGB || w.colourType == PNG_COLOR_TYPE_RGB_ALPHA))) {
        checkPalette(args[kColormap], w);
    }
    const krArray* gamma = args[kGamma];
    if (!krIsEmpty(gamma)) {
        if (!isDoubleWithOneElement(gamma) || krGetScalar(gamma) < 0) raise(PngError::badGamma);
        w.gamma = krGetScalar(gamma);
        w.hasGamma = true;
    }
    const krArray* chroma = args[kChroma];
    if (!krIsEmpty(chroma)) {
        if (!krIsDouble(chroma) || krGetNumberOfElements(chroma) != 8) raise(PngError::badChromaSize);
        for (int i = 0; i < 8; ++i) {
            w.chroma[i] = krGetPr(chroma)[i];
            if (!inUnit(w.chroma[i])) raise(PngError::badChromaValue);
        }
        if (!w.hasGamma) {
            kepWarnMsgIdAndTxt("KORVEL:wpng:chromaticitiesNeedGamma",
                               "If you set the chromaticities, you should also set gamma.");
        }
        w.hasChroma = true;
    }
    if (!krIsEmpty(args[kTransparency])) checkTransparency(args[kTransparency], w);
    checkResolution(args, w);
    if (!krIsEmpty(args[kBackground])) {
        Background b;
        if (!parseBackground(args[kBackground], w.colourType, w.bitDepth, b)) raise(PngError::badBackgroundColor);
        w.hasBackground = !b.none;
        w.background = b.colour;
    }
    if (!krIsEmpty(args[kText])) checkText(args[kText], w);
    checkModificationTime(args[kModTime], w);
}

// The rows of the image libpng reads in each pass: row y is read in pass
// p when y % kPassStep[p] == kPassStart[p] (all of them when the image is
// not interlaced). libpng still takes every row of every pass, and skips the
// others before it looks at them, so those need no packing.
constexpr png_uint_32 kPassStart[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr png_uint_32 kPassStep[7] = {8, 8, 8, 4, 2, 2, 2};

// The image is column-major: a row's samples lie a column apart (its height)
// and a plane apart (its height times its width), so rows are packed a
// block at a time, each column's samples of the block being neighbours.
// What such a walk pays for is not the copying, nor the block (its rows are
// written once and read once by libpng, however wide), but the first touch
// of every column's run of samples: the next column is another page, which
// the processor does not fetch ahead, so each run waits for memory. Runs of
// kRunBytes spread that wait over enough samples, and the runs of the
// column kAhead columns on are asked for while this one is copied, so a
// pixel costs the copy whatever the width and height.
constexpr std::size_t kRunBytes = 256;
constexpr png_uint_32 kAhead = 16;
// A block of very wide rows is held to this, with runs no shorter than a
// cache line.
constexpr std::size_t kMostBlockBytes = std::size_t{32} << 20;
// Rows of the block lie this much further apart than their length, so that
// rows of a length that is a multiple of the page size do not all fall into
// the same cache sets.
constexpr std::size_t kRowPadding = 64;

// Image rows a block spans: a multiple of 8, so every pass finds its rows in
// it at the same places.
png_uint_32 blockSpan(std::size_t rowBytes, std::size_t sampleBytes) {
    const std::size_t most = std::max<std::size_t>(kMostBlockBytes / rowBytes, 64 / sampleBytes);
    return static_cast<png_uint_32>(std::max<std::size_t>(std::min(kRunBytes / sampleBytes, most) / 8 * 8, 8));
}

// Packs `count` image rows, `first` and every `step`-th after it, in the
// file's sample order (and their alpha), the i-th at out + i * rowStride.
template <typename Sample>
void packRows(const WriteSpec& w, png_uint_32 first, png_uint_32 step, png_uint_32 count, std::size_t rowStride,
              Sample* out) {
    const auto* image = static_cast<const Sample*>(krGetData(w.image));
    const auto* alpha = w.alpha ? static_cast<const Sample*>(krGetData(w.alpha)) : nullptr;
    const std::size_t rows = w.height, plane = std::size_t(w.height) * w.width;
    const std::size_t samples = w.samples;
    const std::size_t channels = samples - (alpha ? 1 : 0);
    const auto run = [&](std::size_t column, std::size_t k) {
        return k < channels ? image + column + plane * k : alpha + column;
    };
    const std::size_t runBytes = (std::size_t(count - 1) * step + 1) * sizeof(Sample);
    for (png_uint_32 j = 0; j < w.width; ++j) {
        if (j + kAhead < w.width) {
            for (std::size_t k = 0; k < samples; ++k) {
                const auto from = reinterpret_cast<std::uintptr_t>(run(first + rows * (j + kAhead), k));
                for (std::uintptr_t line = from / 64 * 64; line < from + runBytes; line += 64)
                    __builtin_prefetch(reinterpret_cast<const void*>(line));
            }
        }
        Sample* pixel = out + std::size_t(j) * samples;
        for (std::size_t k = 0; k < samples; ++k) {
            const Sample* in = run(first + rows * j, k);
            for (png_uint_32 r = 0; r < count; ++r) pixel[k + r * rowStride] = in[std::size_t(r) * step];
        }
    }
}

}  // namespace

void writeCommand(int, krArray*[], int nrhs, const krArray* prhs[]) {
    PngContext ctx(Command::write);
    checkInputCount(Command::write, nrhs, kArgCount);

    WriteSpec w;
    checkArguments(prhs, w);
    ctx.fileName = fileNameArgument(prhs[kFileName]);

    platform::ReplacementFile replacement(ctx.fileName);
    // The stream closes its own descriptor; the replacement syncs through its.
    const int stream = replacement.duplicate();
    if (stream < 0) raise(PngError::fileOpen, platform::failureCauseIn(replacement.failure()));
    ctx.file = fdopen(stream, "wb");
    if (!ctx.file) {
        ::close(stream);
        raise(PngError::fileOpen);
    }
    ctx.createStructures();

    std::vector<png_byte> block;
    const bool ok = ctx.guarded([&ctx, &w, &block] {
        png_structp png = ctx.png;
        png_infop info = ctx.info;
        png_init_io(png, ctx.file);
        png_set_IHDR(png, info, w.width, w.height, w.bitDepth, w.colourType, w.interlace,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        const std::size_t sampleBytes = w.bitDepth == 16 ? 2 : 1;
        const std::size_t rowBytes = std::size_t(w.width) * w.samples * sampleBytes;
        const std::size_t rowStride = rowBytes + kRowPadding;
        const png_uint_32 span = blockSpan(rowBytes, sampleBytes);
        block.resize(rowStride * std::min(span, w.height));
        if (w.hasSigBits) png_set_sBIT(png, info, &w.sigBits);
        if (!w.palette.empty()) png_set_PLTE(png, info, w.palette.data(), static_cast<int>(w.palette.size()));
        if (w.hasGamma) png_set_gAMA(png, info, w.gamma);
        if (w.hasChroma) {
            png_set_cHRM(png, info, w.chroma[0], w.chroma[1], w.chroma[2], w.chroma[3], w.chroma[4], w.chroma[5],
                         w.chroma[6], w.chroma[7]);
        }
        if (w.hasTransparency) {
            png_set_tRNS(png, info, w.transAlpha.empty() ? nullptr : w.transAlpha.data(), w.transCount,
                         &w.transColour);
        }
        if (w.hasResolution) png_set_pHYs(png, info, w.xRes, w.yRes, w.resUnit);
        if (w.hasBackground) png_set_bKGD(png, info, &w.background);
        if (!w.textChunks.empty()) png_set_text(png, info, w.textChunks.data(), static_cast<int>(w.textChunks.size()));
        png_set_tIME(png, info, &w.modTime);
        png_write_info(png, info);
        if (w.bitDepth == 16) png_set_swap(png);
        if (w.bitDepth < 8) png_set_packing(png);
        const int passes = png_set_interlace_handling(png);
        for (int pass = 0; pass < passes; ++pass) {
            const png_uint_32 start = passes > 1 ? kPassStart[pass] : 0, step = passes > 1 ? kPassStep[pass] : 1;
            for (std::size_t top = 0; top < w.height; top += span) {
                const png_uint_32 end = static_cast<png_uint_32>(std::min<std::size_t>(w.height - top, span));
                const png_uint_32 count = end > start ? (end - start + step - 1) / step : 0;
                if (count > 0 && w.bitDepth == 16) {
                    packRows(w, png_uint_32(top + start), step, count, rowStride / 2,
                             reinterpret_cast<png_uint_16*>(block.data()));
                } else if (count > 0) {
                    packRows(w, png_uint_32(top + start), step, count, rowStride, block.data());
                }
                for (png_uint_32 y = 0; y < end; ++y) {
                    // A row the pass skips is handed over all the same, as
                    // libpng counts them; it does not read it.
                    const bool read = y >= start && (y - start) % step == 0;
                    png_bytep rowPointer = block.data() + (read ? (y - start) / step * rowStride : 0);
                    png_write_rows(png, &rowPointer, 1);
                }
            }
        }
        png_write_end(png, info);
    });
    if (!ok) ctx.raiseLibpngError();

    png_destroy_write_struct(&ctx.png, &ctx.info);
    int error = 0;
    const bool flushed = std::fflush(ctx.file) == 0;
    if (!flushed) error = errno;
    const bool closed = std::fclose(ctx.file) == 0;
    if (flushed && !closed) error = errno;
    ctx.file = nullptr;
    std::string why;
    const bool committed = flushed && closed && replacement.commit(&why);
    if (flushed && closed && !committed) error = platform::failureCauseIn(why);
    if (!committed) {
        const std::string text = platform::withFailureCause("Could not write the file " + ctx.fileName + ".", error);
        kepErrMsgIdAndTxt("KORVEL:wpng:writeError", "%s", text.c_str());
    }
}

}  // namespace korvel::png
