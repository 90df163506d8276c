// The info command: the file's header and ancillary chunks as a structure.
#include <algorithm>
#include <array>
#include <cstring>

#include "libkep.h"
#include "libkr_host.h"
#include "png_module.h"

namespace korvel::png {

namespace {

// What the compressed texts of one file may inflate to together.
constexpr std::uint64_t kMostInflatedText = std::uint64_t{64} << 20;

// The result has these fields in this order whatever the file holds. buildInfo fills fields by
// name, and those for optional chunks only when the chunk is there, so a name used there must be
// spelled as it is here.
constexpr const char* kFieldNames[] = {
    "Filename",      "FileModDate",  "FileSize",        "Format",         "FormatVersion",
    "Width",         "Height",       "BitDepth",        "ColorType",      "FormatSignature",
    "Colormap",      "Histogram",    "InterlaceType",   "Transparency",   "SimpleTransparencyData",
    "BackgroundColor", "RenderingIntent", "Chromaticities", "Gamma",      "XResolution",
    "YResolution",   "ResolutionUnit", "XOffset",       "YOffset",        "OffsetUnit",
    "SignificantBits", "ImageModTime", "Title",         "Author",         "Description",
    "Copyright",     "CreationTime", "Software",        "Disclaimer",     "Warning",
    "Source",        "Comment",      "OtherText"};
constexpr int kFieldCount = sizeof kFieldNames / sizeof kFieldNames[0];

// Text keys with a field of their own (key, field).
constexpr std::array<std::pair<const char*, const char*>, 10> kTextFields = {{
    {"Author", "Author"},
    {"Title", "Title"},
    {"Description", "Description"},
    {"Copyright", "Copyright"},
    {"Creation Time", "CreationTime"},
    {"Software", "Software"},
    {"Disclaimer", "Disclaimer"},
    {"Warning", "Warning"},
    {"Source", "Source"},
    {"Comment", "Comment"},
}};

// Chunk texts as char arrays, each in its chunk's encoding: keywords and
// the texts of tEXt and zTXt are Latin-1, the texts of iTXt UTF-8.
krArray* latin1Array(const char* bytes) {
    // Latin-1 gives one character for each byte, so the array is as long as the text. An empty
    // text makes a 1-by-0 array.
    const std::u16string chars = kr::decodeCodePage(kr::CodePage::latin1, bytes);
    const std::size_t dims[2] = {1, chars.size()};
    krArray* a = krCreateCharArray_730(2, dims);
    std::copy(chars.begin(), chars.end(), krGetChars(a));
    return a;
}
krArray* keywordArray(const png_text& t) { return latin1Array(t.key); }
krArray* textArray(const png_text& t) {
    // libpng numbers the plain and compressed forms of iTXt from PNG_ITXT_COMPRESSION_NONE upwards
    // and those of tEXt and zTXt below it, so one comparison tells the encoding.
    const bool international = t.compression >= PNG_ITXT_COMPRESSION_NONE;
    return international ? krCreateString(t.text) : latin1Array(t.text);
}

krArray* doubleRow(std::initializer_list<double> values) {
    krArray* a = krCreateDoubleMatrix_730(1, values.size(), krREAL);
    double* p = krGetPr(a);
    for (double v : values) *p++ = v;
    return a;
}

// The reverse of the scaling in parseBackground: a sample over the depth's largest value gives 0
// to 1. Grey types yield a scalar and the rest an RGB row, so palette images, whose colours are
// indices, are dealt with by the callers.
krArray* scaledColour(const png_color_16& c, int colourType, int bitDepth) {
    const double top = maxSample(bitDepth);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        return krCreateDoubleScalar(c.gray / top);
    }
    return doubleRow({c.red / top, c.green / top, c.blue / top});
}

// An alpha channel does not show in the name; buildInfo reports it under Transparency.
const char* colourTypeName(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_GRAY_ALPHA: return "grayscale";
        case PNG_COLOR_TYPE_PALETTE: return "indexed";
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_RGB_ALPHA: return "truecolor";
        default: return "unknown";
    }
}

// Reads the whole file (so chunks after the image data are seen) inside the
// guarded region; everything it keeps lives in the context or in `row`.
struct InfoRead : ImageHeader {
    // Sized inside the guarded region but owned outside it, so a jump out of libpng does not skip
    // the vector's destructor.
    std::vector<png_byte> row;
};

void setField(krArray* s, const char* name, krArray* value) { krSetField_730(s, 0, name, value); }

// Runs after the guarded read has succeeded and takes its values from what libpng stored in
// `info`. The survey adds what `info` cannot tell: whether a gAMA or cHRM chunk was really in the
// file.
krArray* buildInfo(const PngContext& ctx, const InfoRead& r, const ChunkSurvey& chunks) {
    png_structp png = ctx.png;
    png_infop info = ctx.info;
    krArray* s = krCreateStructMatrix_730(1, 1, kFieldCount, const_cast<const char**>(kFieldNames));
    const int type = r.colourType;
    const int depth = r.bitDepth;
    auto valid = [&](png_uint_32 flag) { return png_get_valid(png, info, flag) != 0; };

    setField(s, "Filename", krCreateString(ctx.fileName.c_str()));
    setField(s, "Format", krCreateString("png"));
    setField(s, "Width", krCreateDoubleScalar(r.width));
    setField(s, "Height", krCreateDoubleScalar(r.height));
    const bool threeChannels = type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA;
    // Counts the bits of the three colour channels and leaves alpha out: 8-bit RGB and RGBA both
    // give 24, an 8-bit palette image 8.
    setField(s, "BitDepth", krCreateDoubleScalar(threeChannels ? depth * 3 : depth));
    setField(s, "ColorType", krCreateString(colourTypeName(type)));
    // These are the fixed eight bytes that open a PNG. They need not be kept from the file, since
    // libpng would have failed the read on a different signature.
    setField(s, "FormatSignature", doubleRow({137, 80, 78, 71, 13, 10, 26, 10}));
    setField(s, "InterlaceType", krCreateString(r.interlace == PNG_INTERLACE_NONE    ? "none"
                                                : r.interlace == PNG_INTERLACE_ADAM7 ? "adam7"
                                                                                     : "unknown"));
    // libpng can derive a gamma from other colour chunks, such as sRGB, and then marks it valid as
    // well. The survey's flag limits the field to files with a gAMA chunk of their own.
    if (valid(PNG_INFO_gAMA) && chunks.hasGamma) {
        double gamma = 0;
        png_get_gAMA(png, info, &gamma);
        setField(s, "Gamma", krCreateDoubleScalar(gamma));
    }
    if (valid(PNG_INFO_sRGB)) {
        int intent = 0;
        png_get_sRGB(png, info, &intent);
        static constexpr const char* kIntents[] = {"perceptual", "relative", "saturation", "absolute"};
        // An intent outside the table's four entries must not index it, so it is reported as
        // "unknown".
        setField(s, "RenderingIntent", krCreateString(intent >= 0 && intent < 4 ? kIntents[intent] : "unknown"));
    }
    if (valid(PNG_INFO_sBIT)) {
        png_color_8p sig = nullptr;
        png_get_sBIT(png, info, &sig);
        krArray* bits = nullptr;
        // The channels that carry a meaning depend on the colour type, and the row's length
        // follows: 1, 3, 2 or 4 values. A palette image gives three, since its entries are RGB.
        switch (type) {
            case PNG_COLOR_TYPE_GRAY: bits = krCreateDoubleScalar(sig->gray); break;
            case PNG_COLOR_TYPE_RGB:
            case PNG_COLOR_TYPE_PALETTE: bits = doubleRow({double(sig->red), double(sig->green), double(sig->blue)}); break;
            case PNG_COLOR_TYPE_GRAY_ALPHA: bits = doubleRow({double(sig->gray), double(sig->alpha)}); break;
            case PNG_COLOR_TYPE_RGB_ALPHA:
                bits = doubleRow({double(sig->red), double(sig->green), double(sig->blue), double(sig->alpha)});
                break;
        }
        if (bits) setField(s, "SignificantBits", bits);
    }
    // Also the length of the histogram below, which has one count for each palette entry. It is 0
    // if there is no palette.
    int paletteSize = 0;
    if (krArray* map = colormapArray(ctx, paletteSize)) setField(s, "Colormap", map);
    if (valid(PNG_INFO_hIST)) {
        png_uint_16p hist = nullptr;
        png_get_hIST(png, info, &hist);
        krArray* h = krCreateDoubleMatrix_730(paletteSize, 1, krREAL);
        for (int i = 0; i < paletteSize; ++i) krGetPr(h)[i] = hist[i];
        setField(s, "Histogram", h);
    }
    // The alpha types come first: PNG does not allow a tRNS chunk beside a full alpha channel.
    if (type == PNG_COLOR_TYPE_GRAY_ALPHA || type == PNG_COLOR_TYPE_RGB_ALPHA) {
        setField(s, "Transparency", krCreateString("alpha"));
    } else if (valid(PNG_INFO_tRNS)) {
        png_bytep alpha = nullptr;
        int count = 0;
        png_color_16p colour = nullptr;
        png_get_tRNS(png, info, &alpha, &count, &colour);
        setField(s, "Transparency", krCreateString("simple"));
        krArray* data = nullptr;
        // For a palette image tRNS holds one alpha for each of the first `count` entries, which
        // may be fewer than the palette has; entries beyond them are opaque. For the other types
        // it names a single colour that counts as transparent.
        if (type == PNG_COLOR_TYPE_PALETTE) {
            data = krCreateDoubleMatrix_730(count, 1, krREAL);
            for (int i = 0; i < count; ++i) krGetPr(data)[i] = alpha[i] / 255.0;
        } else {
            data = scaledColour(*colour, type, depth);
        }
        setField(s, "SimpleTransparencyData", data);
    } else {
        setField(s, "Transparency", krCreateString("none"));
    }
    if (valid(PNG_INFO_tIME)) {
        png_timep time = nullptr;
        png_get_tIME(png, info, &time);
        char text[29];
        // The conversion needs a buffer of at least 29 bytes. It returns 0 for a date or time out
        // of range, and the field is then left unset.
        if (png_convert_to_rfc1123_buffer(text, time)) setField(s, "ImageModTime", krCreateString(text));
    }
    // As with gamma, libpng may have derived these values from another chunk, so the file's own
    // cHRM is required. The order is x and y of white, red, green and blue.
    if (valid(PNG_INFO_cHRM) && chunks.hasChromaticities) {
        double c[8];
        png_get_cHRM(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
        setField(s, "Chromaticities", doubleRow({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]}));
    }
    if (valid(PNG_INFO_bKGD)) {
        png_color_16p bg = nullptr;
        png_get_bKGD(png, info, &bg);
        // The file counts palette entries from 0 and the caller from 1, so index 0 is reported as
        // 1, the reverse of the step in parseBackground.
        setField(s, "BackgroundColor", type == PNG_COLOR_TYPE_PALETTE ? krCreateDoubleScalar(bg->index + 1.0)
                                                                      : scaledColour(*bg, type, depth));
    }
    if (valid(PNG_INFO_oFFs)) {
        // Offsets are signed, so an image may lie left of or above the origin.
        png_int_32 x = 0, y = 0;
        int unit = 0;
        png_get_oFFs(png, info, &x, &y, &unit);
        setField(s, "XOffset", krCreateDoubleScalar(x));
        setField(s, "YOffset", krCreateDoubleScalar(y));
        setField(s, "OffsetUnit", krCreateString(unit == PNG_OFFSET_PIXEL        ? "pixel"
                                                 : unit == PNG_OFFSET_MICROMETER ? "micrometer"
                                                                                 : "unknown"));
    }
    if (valid(PNG_INFO_pHYs)) {
        png_uint_32 x = 0, y = 0;
        int unit = 0;
        png_get_pHYs(png, info, &x, &y, &unit);
        setField(s, "XResolution", krCreateDoubleScalar(x));
        setField(s, "YResolution", krCreateDoubleScalar(y));
        setField(s, "ResolutionUnit", krCreateString(unit == PNG_RESOLUTION_METER ? "meter" : "unknown"));
    }
    png_textp text = nullptr;
    // Takes in texts from behind the image data too, because png_read_end was given the same
    // `info`. With no texts the count is 0 and both steps below do nothing.
    int textCount = png_get_text(png, info, &text, nullptr);
    std::vector<int> others;
    for (int i = 0; i < textCount; ++i) {
        bool matched = false;
        for (const auto& [key, field] : kTextFields) {
            // Keys must match exactly, case included. When a key occurs twice, the later text is
            // set last and stands.
            if (std::strcmp(text[i].key, key) == 0) {
                setField(s, field, textArray(text[i]));
                matched = true;
                break;
            }
        }
        // Kept as an index rather than an array, because the cell can be sized only once the
        // number of unmatched texts is known.
        if (!matched) others.push_back(i);
    }
    if (!others.empty()) {
        krArray* cell = krCreateCellMatrix_730(others.size(), 2);
        for (std::size_t j = 0; j < others.size(); ++j) {
            // Cells are stored column by column, keywords first and texts second. With three
            // texts, the second one's keyword goes to cell 1 and its text to cell 1 + 3 = 4.
            krSetCell_730(cell, j, keywordArray(text[others[j]]));
            krSetCell_730(cell, j + others.size(), textArray(text[others[j]]));
        }
        setField(s, "OtherText", cell);
    }
    return s;
}

}  // namespace

// The file is surveyed, then read by libpng in full, and the structure is built last, so a damaged
// file fails before any of it exists. The context frees the file and libpng's structures on
// return.
void infoCommand(int, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    PngContext ctx(Command::info);
    checkInputCount(Command::info, nrhs, 2);
    // libpng keeps each text it inflates, up to 8 MB a chunk and a
    // thousand chunks, and every one becomes an array: a file of a few
    // megabytes of compressed texts would cost many gigabytes.
    const ChunkSurvey chunks = ctx.openForReading(prhs[1], Texts::inflated, kMostInflatedText);
    // The survey stops counting one byte past the limit, which is enough for this test: 67108864
    // bytes in all still pass, and 67108865 do not.
    if (chunks.inflatedTextBytes > kMostInflatedText) {
        ctx.release();
        kepErrMsgIdAndTxt("KORVEL:ipng:readError", "The compressed text chunks inflate to more than %llu bytes.",
                          static_cast<unsigned long long>(kMostInflatedText));
    }

    InfoRead r;
    const bool ok = ctx.guarded([&ctx, &r] {
        readHeader(ctx, r);
        // The row's size is known only once the header is read, and the buffer must be in place
        // before the first png_read_rows.
        r.row.resize(png_get_rowbytes(ctx.png, ctx.info));
        // Gives 7 passes for an Adam7 image and 1 otherwise. libpng then expects a call for each
        // row of the image in every pass, so an interlaced image 100 rows high takes 700 calls.
        const int passes = png_set_interlace_handling(ctx.png);
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < r.height; ++y) {
                // Each row overwrites the last, as the pixels are not wanted: decoding them just
                // brings libpng to the chunks behind the image data, and damage in the data is met
                // on the way.
                png_bytep rowPointer = r.row.data();
                png_read_rows(ctx.png, &rowPointer, nullptr, 1);
            }
        }
        // Reads on to IEND and adds the late chunks, such as texts and tIME, to the same `info`
        // that buildInfo queries.
        png_read_end(ctx.png, ctx.info);
    });
    // Raised out here, after the jump has landed, and it does not return, so buildInfo never sees
    // a half-read file.
    if (!ok) ctx.raiseLibpngError();
    plhs[0] = buildInfo(ctx, r, chunks);
}

}  // namespace korvel::png
