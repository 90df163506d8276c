// jp2encode: writes an image of the environment as a JPEG 2000 codestream
// or JP2 file through the kit.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jp2_messages.h"
#include "libkr_host.h"
#include "module_entry.h"
#include "platform/failure_cause.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "services.h"

namespace {

using korvel::jp2::arrayText;
using korvel::jp2::optionField;

struct Options {
    double cratio = 1;
    std::string format;  // "." and at most 4 characters
    bool lossy = false;
    std::string order = "LRCP";
    int layers = 1;
    int levels = 0;
    int tileWidth = 0, tileHeight = 0;  // 0: the image's size
    std::vector<std::string> comments;  // ISO 8859-15 bytes; empty ones are kept for the warning
};

// A comment marker of registration value 1 holds ISO 8859-15 text, which
// has no NUL, in one segment. Read with the options, so a comment that
// cannot be written whole is refused before the output is opened. An
// element that is not a char array counts as an empty comment.
std::vector<std::string> commentBytes(const krArray* cell) {
    std::vector<std::string> comments;
    for (size_t i = 0; i < krGetNumberOfElements(cell); ++i) {
        const krArray* c = krGetCell_730(cell, i);
        std::string bytes;
        if (c && krIsChar(c)) {
            const std::u16string_view chars(krGetChars(c), krGetNumberOfElements(c));
            if (!korvel::kr::encodeCodePage(korvel::kr::CodePage::latin9, chars, &bytes))
                kepErrMsgIdAndTxt("KORVEL:jp2encode:invalidComment",
                                  "Comment %d holds a character that JPEG 2000 comments cannot carry; they are "
                                  "ISO 8859-15 (Latin-9) text.",
                                  int(i + 1));
            if (bytes.find('\0') != std::string::npos)
                kepErrMsgIdAndTxt("KORVEL:jp2encode:invalidComment",
                                  "Comment %d holds a NUL character, which JPEG 2000 comment text cannot carry.",
                                  int(i + 1));
            if (bytes.size() > kdu_codestream_comment::max_text_bytes)
                kepErrMsgIdAndTxt("KORVEL:jp2encode:commentTooLong",
                                  "Comment %d is %zu characters long; a JPEG 2000 comment holds at most %zu.",
                                  int(i + 1), bytes.size(), kdu_codestream_comment::max_text_bytes);
        }
        comments.push_back(std::move(bytes));
    }
    return comments;
}

// A numeric option truncated toward zero; a value outside the int range is refused.
bool numericOption(const krArray* options, const char* name, double& value) {
    const krArray* field = optionField(options, name);
    if (!field) return false;
    if (!(krIsNumeric(field) || krIsLogical(field)))
        kepErrMsgIdAndTxt("KORVEL:jp2encode:invalidOptionValue", "The option '%s' must be numeric.", name);
    value = krGetScalar(field);
    return true;
}

int integerOption(const krArray* options, const char* name, int fallback) {
    double value = 0;
    if (!numericOption(options, name, value)) return fallback;
    if (!(std::fabs(value) < double(INT_MAX)))
        kepErrMsgIdAndTxt("KORVEL:jp2encode:invalidOptionValue", "The option '%s' is out of range.", name);
    return int(value);
}

bool endsWithJp2(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".jp2";
}

Options readOptions(const krArray* options, const std::string& fileName) {
    Options o;
    numericOption(options, "cratio", o.cratio);
    if (const krArray* f = optionField(options, "format")) {
        o.format = "." + korvel::jp2::firstCharacters(arrayText(f), 4);
    } else {
        o.format = endsWithJp2(fileName) ? ".jp2" : ".j2c";
    }
    if (const krArray* f = optionField(options, "mode")) o.lossy = arrayText(f) == "lossy";
    if (const krArray* f = optionField(options, "porder")) {
        o.order = korvel::jp2::firstCharacters(arrayText(f), 5);
        for (char& c : o.order) c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    o.layers = integerOption(options, "qlayers", 1);
    o.levels = integerOption(options, "rlevels", 0);
    o.tileWidth = integerOption(options, "tilewidth", 0);
    o.tileHeight = integerOption(options, "tileheight", 0);
    if (optionField(options, "tilewidth") && o.tileWidth < 1) o.tileWidth = -1;
    if (optionField(options, "tileheight") && o.tileHeight < 1) o.tileHeight = -1;
    if (options && krIsStruct(options) && krGetNumberOfElements(options) > 0) {
        const krArray* comments = krGetField_730(options, 0, "comment");
        if (comments && krIsCell(comments)) o.comments = commentBytes(comments);
    }
    if (!o.lossy && o.cratio > 1)
        kepErrMsgIdAndTxt("KORVEL:jp2encode:badCompressionRatio",
                          "Invalid parameter 'CompressionRatio' specified. Only valid for the lossy mode.");
    if (o.tileWidth < 0 || o.tileHeight < 0)
        kepErrMsgIdAndTxt("KORVEL:jp2encode:invalidTileSize", "The tile width and height must be positive.");
    return o;
}

struct ImageShape {
    size_t rows = 0, cols = 0;
    int channels = 1;
    int precision = 8;
    bool isSigned = false;
    krClassID cls = krUNKNOWN_CLASS;
};

ImageShape checkImage(const krArray* image) {
    ImageShape s;
    const size_t ndims = krGetNumberOfDimensions_730(image);
    const size_t* dims = krGetDimensions_730(image);
    if (ndims == 3) {
        if (dims[2] != 1 && dims[2] != 3)
            kepErrMsgIdAndTxt("KORVEL:jp2encode:unsupportedNumChannels",
                              "%d channels not supported. Only 1 and 3 channel images are supported", int(dims[2]));
        s.channels = int(dims[2]);
    } else if (ndims != 2) {
        kepErrMsgIdAndTxt("KORVEL:jp2encode:invalidImageNDims", "%d-D image data not supported.", int(ndims));
    }
    s.rows = dims[0];
    s.cols = dims[1];
    s.cls = krGetClassID(image);
    switch (s.cls) {
        case krLOGICAL_CLASS: s.precision = 1; break;
        case krINT8_CLASS: s.isSigned = true; break;
        case krUINT8_CLASS: break;
        case krINT16_CLASS: s.precision = 16, s.isSigned = true; break;
        case krUINT16_CLASS: s.precision = 16; break;
        default:
            kepErrMsgIdAndTxt("KORVEL:jp2encode:invalidInputImage", "Input image of datatype '%s' is not supported.",
                              krGetClassName(image));
    }
    if (s.rows == 0 || s.cols == 0)
        kepErrMsgIdAndTxt("KORVEL:jp2encode:emptyImage", "The image to write is empty.");
    if (s.rows * s.cols * size_t(s.channels) > size_t(INT_MAX) || s.rows > size_t(INT_MAX) || s.cols > size_t(INT_MAX))
        kepErrMsgIdAndTxt("KORVEL:jp2encode:imageTooLarge", "The image is too large to be written in one stripe.");
    return s;
}

// floor(log2(m) - 4) levels, kept within 1 to 8.
int computedLevels(size_t rows, size_t cols) {
    const double m = double(std::min(rows, cols));
    const int levels = int(std::floor(std::log(m) / std::log(2.0) - 4));
    return std::clamp(levels, 1, 8);
}

// What coding the image allocates at its peak in the kit and OpenJPEG 2.5,
// counted before anything is copied or allocated for it (measured through
// their allocations with one tile and many, 1 and 3 components, 8 and 16
// bits, reversible and not: within 3 %): the kit's copy of the image, 4
// bytes a sample, with its room for the codestream (the raw bytes and 1
// MiB) and a stream buffer of 1 MiB; for the largest tile, its code-blocks'
// buffers (4 bytes a sample, and 4 880 bytes of records for each
// code-block of 64 x 64 at most on every band of every level) and the room
// for its compressed data (1.4 bits for each bit of a tile of the size
// asked for, which may reach past the image, at most 4 GiB); and where
// there is more than one tile, the tile's own samples (4 bytes each) and
// its raw bytes. Signed 8-bit samples are first copied, shifted.
long double encodeBytes(const ImageShape& s, long tileHeight, long tileWidth, int levels) {
    const long double samples = (long double)s.rows * s.cols * s.channels;
    const long double raw = samples * s.precision / 8;
    const long double sampleBytes = s.precision > 8 ? 2 : 1;
    const long h = std::min<long>(tileHeight, long(s.rows)), w = std::min<long>(tileWidth, long(s.cols));
    const long double tileSamples = (long double)h * w * s.channels;
    const auto blocks = [](long extent) { return (long double)((extent + 63) / 64); };
    long double codeBlocks = blocks((w + (1L << levels) - 1) >> levels) * blocks((h + (1L << levels) - 1) >> levels);
    for (int l = 1; l <= levels; ++l) {
        const long lw = (w + (1L << l) - 1) >> l, lh = (h + (1L << l) - 1) >> l;
        codeBlocks += 3 * blocks(lw) * blocks(lh);
    }
    codeBlocks *= s.channels;
    const long double room =
        std::min<long double>(1.4L / 8 * tileHeight * tileWidth * s.channels * s.precision + 4096, 4294967295.0L);
    const bool tiled = long(s.rows) > tileHeight || long(s.cols) > tileWidth;
    long double bytes = 4 * samples + raw + (2 << 20) + 4 * tileSamples + 4880 * codeBlocks + room;
    if (tiled) bytes += 4 * tileSamples + tileSamples * sampleBytes;
    if (s.cls == krINT8_CLASS) bytes += samples;
    return bytes;
}

// Under a limit that counts what is reserved, each thread OpenJPEG starts
// takes its stack (8 MiB) and the arena malloc reserves for it (64 MiB):
// 76 MB a thread measured, counted with some room.
constexpr long double kThreadReserve = 80.0L * (1 << 20);

// The byte target of the last layer: the raw size over the ratio, less the
// room the markers take.
kdu_long lastLayerBytes(const ImageShape& s, double cratio, kdu_long reserve) {
    const kdu_long raw = kdu_long(s.rows) * kdu_long(s.cols) * s.channels * s.precision / 8;
    kdu_long t = kdu_long(double(raw) / cratio);
    if (t == 0) t = 1;
    if (t > reserve + 0x2800) return t - reserve - 0x200;
    if (t > reserve + 0x1000) return t - reserve - 0x100;
    return t;
}

// What the call opened, closed in the kit's order however the call ends.
// The codestream goes to a new file beside the target, which takes the
// target's place only once it is whole: a write that fails leaves an
// existing file as it was. The kit writes through a descriptor of its own,
// closed before the replacement, which syncs the file through its own,
// commits it.
struct Output {
    explicit Output(const std::string& fileName) : replacement(fileName) {}
    korvel::platform::ReplacementFile replacement;
    std::unique_ptr<kdu_simple_file_target> file;
    std::unique_ptr<jp2_family_tgt> family;
    std::unique_ptr<jp2_target> jp2;
    kdu_codestream codestream;
    kdu_thread_env env;
    kdu_stripe_compressor compressor;

    kdu_compressed_target* target() { return jp2 ? static_cast<kdu_compressed_target*>(jp2.get()) : file.get(); }
    ~Output() {
        compressor.finish();
        if (codestream.exists()) codestream.destroy();
        if (env.exists()) env.destroy();
        if (jp2) jp2->close();
        if (file) file->close();
        if (family) family->close();
    }
};

void writeImage(const krArray* image, const std::string& fileName, const krArray* options) {
    const Options o = readOptions(options, fileName);
    const ImageShape s = checkImage(image);
    const int tileHeight = o.tileHeight > 0 ? o.tileHeight : int(s.rows);
    const int tileWidth = o.tileWidth > 0 ? o.tileWidth : int(s.cols);
    const int levels = o.levels >= 1 ? o.levels : computedLevels(s.rows, s.cols);
    // Memory the coding could never have is refused before the output is
    // opened or a sample copied, naming the limit; under a limit of the
    // process's own, threads are started only as far as what is left holds
    // their reservations.
    const long double bytes = encodeBytes(s, tileHeight, tileWidth, std::min(levels, 32));
    const korvel::platform::MemoryRoom memory = korvel::platform::memoryRoomFor(bytes);
    if (bytes > (long double)memory.bytes)
        kepErrMsgIdAndTxt("KORVEL:jp2encode:outOfMemory",
                          "Coding the image takes about %llu bytes at its peak, more than %s (%llu bytes).",
                          (unsigned long long)std::min<long double>(bytes, 1.8e19L), memory.name(),
                          (unsigned long long)memory.bytes);
    int threads = getNumComputationalThreads();
    if (memory.countsReserved() && threads > 1)
        threads = int(std::min<long double>(threads, ((long double)memory.bytes - bytes) / kThreadReserve));

    // A device, a pipe, a folder or a link that loops named as the target is
    // refused, never put aside for a file of ours.
    Output out(fileName);
    if (out.replacement.descriptor() < 0) {
        const std::string text = korvel::platform::withFailureCause(
            "Unable to open compressed data file: \"" + fileName + "\" (" + out.replacement.failure() + ").",
            korvel::platform::failureCauseIn(out.replacement.failure()));
        kepErrMsgIdAndTxt("KORVEL:jp2encode:libraryError", "%s", text.c_str());
    }
    const bool jp2 = o.format.size() >= 4 && std::tolower(static_cast<unsigned char>(o.format[1])) == 'j' &&
                     std::tolower(static_cast<unsigned char>(o.format[2])) == 'p' && o.format[3] == '2';
    if (jp2) {
        out.family = std::make_unique<jp2_family_tgt>();
        out.family->open(out.replacement.duplicate(), fileName.c_str());
        out.jp2 = std::make_unique<jp2_target>();
        out.jp2->open(out.family.get());
    } else {
        out.file = std::make_unique<kdu_simple_file_target>();
        out.file->open(out.replacement.duplicate(), fileName.c_str());
    }

    siz_params siz;
    siz.set("Sdims", 0, 0, int(s.rows));
    siz.set("Sdims", 0, 1, int(s.cols));
    siz.set("Stiles", 0, 0, tileHeight);
    siz.set("Stiles", 0, 1, tileWidth);
    siz.set("Sprecision", 0, 0, s.precision);
    siz.set("Ssigned", 0, 0, s.isSigned);
    siz.set("Scomponents", 0, 0, s.channels);
    siz.finalize_all();
    out.codestream.create(&siz, out.target());
    kdu_params* params = out.codestream.access_siz();
    char text[64];
    if (s.precision > 8 && o.lossy) {
        std::snprintf(text, sizeof text, "Qstep={%f}", double(1e-5f));
        params->parse_string(text);
    }
    kdu_long reserve = 0;
    if (s.rows >= 2048 && s.cols >= 2048) {
        params->parse_string("ORGgen_tlm=1");
        const kdu_long ty = (kdu_long(s.rows) + tileHeight - 1) / tileHeight;
        const kdu_long tx = (kdu_long(s.cols) + tileWidth - 1) / tileWidth;
        reserve = 4 * ty * tx + 4;
    }
    params->parse_string(o.lossy ? "Creversible=no" : "Creversible=yes");
    bool warned = false;
    for (const std::string& comment : o.comments) {
        if (comment.empty()) {
            if (!warned)
                kepWarnMsgIdAndTxt("KORVEL:jp2encode:emptyComment",
                                   "Empty comments are not supported with JPEG2000. Any empty comments will be ignored.");
            warned = true;
            continue;
        }
        reserve += kdu_long(comment.size()) + 6;
        out.codestream.add_comment().put_text(comment.c_str());
    }
    const std::string order = "Corder=" + o.order;
    if (!params->parse_string(order.c_str())) params->set("Corder", 0, 0, o.order.c_str());
    std::snprintf(text, sizeof text, "Clayers=%d", o.layers);
    params->parse_string(text);
    std::snprintf(text, sizeof text, "Clevels=%i", levels);
    params->parse_string(text);
    params->finalize_all();

    if (out.jp2) {
        out.jp2->access_dimensions().init(out.codestream.access_siz(), true);
        out.jp2->access_dimensions().finalize_compatibility();
        out.jp2->access_colour().init(s.channels == 3 ? JP2_sRGB_SPACE : JP2_sLUM_SPACE);
        out.jp2->write_header();
        out.jp2->open_codestream(true);
    }

    kdu_thread_env* env = nullptr;
    if (threads > 0) {
        out.env.create(0);
        for (int t = 1; t < threads; ++t)
            if (!out.env.add_thread()) break;
        env = &out.env;
    }

    std::vector<kdu_long> layerBytes(size_t(std::max(o.layers, 1)), 0);
    if (o.lossy && o.cratio > 1) layerBytes.back() = lastLayerBytes(s, o.cratio, reserve);

    const int samples = int(s.rows * s.cols);
    std::vector<int> heights(size_t(s.channels), int(s.rows)), offsets(size_t(s.channels)),
        gaps(size_t(s.channels), int(s.rows)), rowGaps(size_t(s.channels), 1), precisions(size_t(s.channels), s.precision);
    std::unique_ptr<bool[]> isSigned(new bool[size_t(s.channels)]);
    for (int c = 0; c < s.channels; ++c) {
        offsets[size_t(c)] = c * samples;
        isSigned[size_t(c)] = s.isSigned;
    }
    out.compressor.start(out.codestream, int(layerBytes.size()), layerBytes.data(), nullptr, 0, false, false, false,
                         0.0, s.channels, false, env, nullptr, 0);
    void* data = krGetData(image);
    switch (s.cls) {
        case krINT8_CLASS: {
            // Pushed in the unsigned form: the kit takes the offset back off.
            std::vector<kdu_byte> shifted(size_t(samples) * size_t(s.channels));
            const auto* in = static_cast<const kdu_byte*>(data);
            for (size_t i = 0; i < shifted.size(); ++i) shifted[i] = kdu_byte(in[i] + 128);
            out.compressor.push_stripe(shifted.data(), heights.data(), offsets.data(), gaps.data(), rowGaps.data());
            break;
        }
        case krLOGICAL_CLASS:
        case krUINT8_CLASS:
            out.compressor.push_stripe(static_cast<kdu_byte*>(data), heights.data(), offsets.data(), gaps.data(),
                                       rowGaps.data(), precisions.data());
            break;
        default:
            out.compressor.push_stripe(static_cast<kdu_int16*>(data), heights.data(), offsets.data(), gaps.data(),
                                       rowGaps.data(), precisions.data(), isSigned.get());
            break;
    }
    out.compressor.finish();
    out.codestream.destroy();
    errno = 0;
    bool whole = !out.jp2 || out.jp2->close();
    whole = (out.file ? out.file->close() : out.family->close()) && whole;
    const int closeFailure = whole ? 0 : errno;
    std::string why;
    if (!whole || !out.replacement.commit(&why)) {
        const std::string reason = why.empty() ? "" : " (" + why + ")";
        const std::string text = korvel::platform::withFailureCause(
            "Unable to write compressed data file: \"" + fileName + "\"" + reason + ".",
            whole ? korvel::platform::failureCauseIn(why) : closeFailure);
        kepErrMsgIdAndTxt("KORVEL:jp2encode:libraryError", "%s", text.c_str());
    }
}

}  // namespace

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:jp2encode:outOfMemory", "KORVEL:jp2encode:unexpectedError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int, krArray*[], int nrhs, const krArray* prhs[]) {
    korvel::jp2::MessageSinks sinks("KORVEL:jp2encode:libraryError", "KORVEL:jp2encode:libraryWarning");
    if (nrhs != 3) kepErrMsgIdAndTxt("KORVEL:jp2encode:wrongNumberOfInputs", "Three inputs are required.");
    if (!krIsChar(prhs[1]))
        kepErrMsgIdAndTxt("KORVEL:jp2encode:invalidFileName", "The file name must be a character array.");
    writeImage(prhs[0], korvel::jp2::fileNameText(prhs[1], "KORVEL:jp2encode:invalidFileName"), prhs[2]);
}
