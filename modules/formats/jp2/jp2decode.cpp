// jp2decode: reads a JPEG 2000 image (a JP2 file or a raw codestream) into
// an array of the environment through the kit.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "jp2_messages.h"
#include "module_entry.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

using korvel::jp2::arrayText;
using korvel::jp2::optionField;

struct Options {
    bool resilient = false;
    bool haveRegion = false;
    long startRow = 0, startCol = 0;
    double stopRow = INFINITY, stopCol = INFINITY;  // Inf: to the image's end
    int reduction = 0;
    bool v79compatible = false;
};

// One axis of "pixelregion": its start and stop, truncated.
void regionAxis(const krArray* region, size_t element, long& start, double& stop) {
    const krArray* first = krGetField_730(region, element, "start");
    const krArray* last = krGetField_730(region, element, "stop");
    if (!first || !last || !krIsNumeric(first) || !krIsNumeric(last) || krIsEmpty(first) || krIsEmpty(last))
        kepErrMsgIdAndTxt("KORVEL:jp2decode:badPixelRegion",
                          "The pixel region must give a numeric start and stop for the rows and the columns.");
    const double s = std::trunc(krGetScalar(first)), e = krGetScalar(last);
    if (!(std::fabs(s) < 2e9) || std::isnan(e))
        kepErrMsgIdAndTxt("KORVEL:jp2decode:badPixelRegion", "The pixel region is out of range.");
    start = long(s);
    stop = std::isinf(e) ? e : std::trunc(std::clamp(e, -4e9, 4e9));
}

Options readOptions(const krArray* options) {
    Options o;
    if (options && krIsStruct(options) && krGetNumberOfElements(options) > 0) {
        if (const krArray* f = krGetField_730(options, 0, "useResilientMode")) {
            if (!krIsLogical(f))
                kepErrMsgIdAndTxt("KORVEL:jp2decode:resilientModeNotLogicalScalar",
                                  "The resilient mode must be a logical scalar.");
            o.resilient = krIsLogicalScalarTrue(f);
        }
    }
    if (const krArray* region = optionField(options, "pixelregion")) {
        if (!krIsStruct(region) || krGetNumberOfElements(region) != 2)
            kepErrMsgIdAndTxt("KORVEL:jp2decode:badPixelRegion",
                              "The pixel region must give a numeric start and stop for the rows and the columns.");
        regionAxis(region, 0, o.startRow, o.stopRow);
        regionAxis(region, 1, o.startCol, o.stopCol);
        o.haveRegion = true;
    }
    if (const krArray* f = optionField(options, "reductionlevel")) {
        const double level = std::trunc(krGetScalar(f));
        if (!(level >= 0 && level < 64))
            kepErrMsgIdAndTxt("KORVEL:jp2decode:badReductionLevel", "The reduction level must be between 0 and 63.");
        o.reduction = int(level);
    }
    if (const krArray* f = optionField(options, "v79compatible")) o.v79compatible = std::trunc(krGetScalar(f)) == 1;
    return o;
}

// The output of one read: the result array and one plane per channel, which
// the kit fills in place (column-major).
class ImageBuffer {
public:
    virtual ~ImageBuffer() = default;
    virtual bool process(kdu_region_decompressor& decompressor, kdu_dims& incomplete, kdu_dims& fresh) = 0;
    // The array becomes the caller's.
    krArray* release() {
        krArray* a = result;
        result = nullptr;
        return a;
    }
    void destroyResult() {
        if (result) krDestroyArray(result);
        result = nullptr;
    }

    bool isSigned = false;
    int bitDepth = 8;
    kdu_dims region;
    size_t samplesPerPlane = 0;
    int channels = 0;
    krArray* result = nullptr;

protected:
    // The array starts zero-filled, so a decode that stops early never
    // leaves unset samples behind.
    void makeResult(krClassID cls) {
        const size_t dims[3] = {size_t(region.size.y), size_t(region.size.x), size_t(channels)};
        samplesPerPlane = dims[0] * dims[1];
        result = cls == krLOGICAL_CLASS ? krCreateLogicalArray_730(3, dims) : krCreateNumericArray_730(3, dims, cls, krREAL);
    }
};

template <class Sample>
class ImageBufferOf : public ImageBuffer {
public:
    ImageBufferOf(const kdu_dims& r, int channelCount, int depth, bool signedSamples) {
        region = r;
        channels = channelCount;
        bitDepth = depth;
        isSigned = signedSamples;
        krClassID cls;
        if constexpr (sizeof(Sample) == 1) {
            cls = depth == 1 ? krLOGICAL_CLASS : (signedSamples ? krINT8_CLASS : krUINT8_CLASS);
        } else {
            cls = signedSamples ? krINT16_CLASS : krUINT16_CLASS;
        }
        makeResult(cls);
        auto* data = static_cast<Sample*>(krGetData(result));
        for (int c = 0; c < channels; ++c) planes_.push_back(data + size_t(c) * samplesPerPlane);
    }
    bool process(kdu_region_decompressor& decompressor, kdu_dims& incomplete, kdu_dims& fresh) override {
        return decompressor.process(planes_.data(), false, region.size.y, region.pos, 1, 0,
                                    int(std::min<size_t>(samplesPerPlane, 0x7FFFFFFF)), incomplete, fresh, 0);
    }

private:
    std::vector<Sample*> planes_;
};

using ImageBuffer8 = ImageBufferOf<kdu_byte>;
using ImageBuffer16 = ImageBufferOf<kdu_int16>;

// What one read opened, released in the kit's order however the call ends.
struct Input {
    // The file, checked and opened once; the kit reads its own duplicates.
    int descriptor = -1;
    std::string fileName;
    jp2_family_src family;
    std::unique_ptr<kdu_compressed_source> source;
    jp2_source* jp2 = nullptr;  // the source, when the file is JP2
    kdu_codestream codestream;
    kdu_channel_mapping mapping;
    kdu_region_decompressor decompressor;
    std::unique_ptr<ImageBuffer> buffer;

    ~Input() {
        if (buffer) buffer->destroyResult();
        buffer.reset();
        decompressor.finish();
        if (codestream.exists()) codestream.destroy();
        source.reset();
        mapping.clear();
        family.close();
        if (descriptor >= 0) ::close(descriptor);
    }
};

// Only a regular file is read, and it is opened without waiting: a pipe
// nobody writes, a device or a folder ends the call at once.
void openFile(Input& in, const std::string& fileName) {
    std::string why;
    in.fileName = fileName;
    in.descriptor = korvel::platform::openOutsideFile(fileName, std::numeric_limits<std::uint64_t>::max(), &why);
    if (in.descriptor < 0)
        kepErrMsgIdAndTxt("KORVEL:jp2decode:libraryError", "Unable to open input file: %s.", why.c_str());
}

// A movie is told by its brand alone: its sample tables, which may take
// hundreds of megabytes, are never read only to refuse it.
bool isJp2File(Input& in, bool resilient) {
    in.family.open(in.descriptor, in.fileName.c_str(), true);
    if (!resilient && mj2_source::is_motion_file(&in.family)) {
        in.family.close();
        kepErrMsgIdAndTxt("KORVEL:jp2decode:mj2File", "Motion JPEG 2000 (MJ2) files are not supported.");
    }
    jp2_input_box box;
    const bool jp2 = box.open(&in.family) && box.get_box_type() == jp2_signature_4cc;
    box.close();
    in.family.close();
    return jp2;
}

void openSource(Input& in, bool resilient) {
    if (isJp2File(in, resilient)) {
        auto jp2 = std::make_unique<jp2_source>();
        in.family.open(in.descriptor, in.fileName.c_str(), !resilient);
        if (!jp2->open(&in.family)) {
            in.family.close();
            kepErrMsgIdAndTxt("KORVEL:jp2decode:noBoxes",
                              "The input file has JP2 markers but does not contain the required metadata.");
        }
        if (!jp2->read_header()) {
            in.family.close();
            kepErrMsgIdAndTxt("KORVEL:jp2decode:badHeader", "Could not read the JPEG 2000 file header.");
        }
        in.jp2 = jp2.get();
        in.source = std::move(jp2);
    } else {
        auto file = std::make_unique<kdu_simple_file_source>();
        file->open(in.descriptor, in.fileName.c_str(), !resilient);
        in.source = std::move(file);
    }
}

// The region asked for, inside the rendered region.
kdu_dims pixelRegion(const kdu_dims& image, const Options& o) {
    if (o.startRow >= image.size.y)
        kepErrMsgIdAndTxt("KORVEL:jp2decode:regionMinTooLarge",
                          "The minimum row in the region (%ld) exceeds the number of rows in the image (%ld).",
                          o.startRow + 1, long(image.size.y));
    if (o.startCol >= image.size.x)
        kepErrMsgIdAndTxt("KORVEL:jp2decode:regionMinTooLarge",
                          "The minimum column in the region (%ld) exceeds the number of columns in the image (%ld).",
                          o.startCol + 1, long(image.size.x));
    const auto extent = [](long start, double stop, int size) {
        const double last = std::isinf(stop) && stop > 0 ? double(size) - 1 : stop;
        return int(std::clamp(last - double(start) + 1, 0.0, double(size) + 1));
    };
    kdu_dims box;
    box.pos = kdu_coords(image.pos.x + int(std::max(o.startCol, -long(image.size.x) - 1)),
                         image.pos.y + int(std::max(o.startRow, -long(image.size.y) - 1)));
    box.size = kdu_coords(extent(o.startCol, o.stopCol, image.size.x), extent(o.startRow, o.stopRow, image.size.y));
    return image.intersection(box);
}

// What the kit writes into the output array at its own precision: a
// palette's entries for a channel mapped through one, the codestream's
// samples otherwise, moved to the sign the file's header declares for them
// where the codestream says otherwise (an unsigned codestream under a
// header that calls the channel signed gives its 0 as the lowest value of
// the header's depth). The array's class follows what is written: a 1-bit
// codestream whose channel is looked up in a palette of 8-bit entries is a
// uint8 image, not a logical array holding 0 to 255, and a channel the
// header calls signed is never read back as unsigned bytes.
struct WrittenSamples {
    int bitDepth = 0;          // the bits the widest range of the channels kept takes
    bool isSigned = false;     // the first channel's
    bool anySigned = false;    // whether any channel may be below zero
};

// The lowest and highest value a channel of `depth` bits holds.
std::pair<long long, long long> rangeOf(int depth, bool isSigned) {
    depth = std::clamp(depth, 1, 62);
    return isSigned ? std::pair{-(1LL << (depth - 1)), (1LL << (depth - 1)) - 1} : std::pair{0LL, (1LL << depth) - 1};
}

// The fewest bits that hold every value from `low` to `high`: as unsigned
// numbers where none is below zero.
int bitsHolding(long long low, long long high) {
    int bits = 1;
    if (low >= 0) {
        while (bits < 62 && (high >> bits) != 0) ++bits;
    } else {
        while (bits < 62 && (low < -(1LL << (bits - 1)) || high > (1LL << (bits - 1)) - 1)) ++bits;
    }
    return bits;
}

WrittenSamples writtenSamples(Input& in, int channels) {
    WrittenSamples w;
    const kdu_channel_mapping& m = in.mapping;
    for (int c = 0; c < channels; ++c) {
        const int lut = m.palette_lut[size_t(c)];
        const bool looked = lut >= 0 && lut < m.palette.get_num_luts();
        const int component = m.source_components[size_t(c)];
        const int depth = looked ? m.palette.lut_precision[size_t(lut)] : in.codestream.get_bit_depth(component);
        const bool isSigned = looked ? bool(m.palette.lut_signed[size_t(lut)]) : in.codestream.get_signed(component);
        auto [low, high] = rangeOf(depth, isSigned);
        // The kit moves a sample by half the header's range where the
        // header's sign and the codestream's differ.
        const bool rendered = m.default_rendering_signed[size_t(c)];
        if (rendered != isSigned) {
            const long long offset = (isSigned ? 1LL : -1LL) << (m.default_rendering_precision[size_t(c)] - 1);
            low += offset;
            high += offset;
        }
        w.bitDepth = std::max(w.bitDepth, bitsHolding(low, high));
        if (c == 0) w.isSigned = low < 0;
        w.anySigned = w.anySigned || low < 0;
    }
    // Only samples of 0 and 1 are what a logical array must hold; any
    // other 1-bit channel is a byte image.
    if (w.bitDepth == 1 && w.anySigned) w.bitDepth = 2;
    return w;
}

// A decode holds at its peak what the kit and OpenJPEG hold (measured
// against OpenJPEG's own peak; see the kit's get_peak_bytes) together with
// the output array, which is made before OpenJPEG decodes and written in
// place after it (no copy), and the rendering's row and column tables. A
// file of a few kilobytes may claim gigabytes of either: components of many
// megapixels, or a component subsampled 255 times on a vast grid that is
// rendered onto that grid. What the memory there is could never hold (the
// machine's, or what an address-space or control group limit leaves) is
// refused before any of it is allocated, naming the limit.
void refuseDecodeBeyondMemory(Input& in, const kdu_dims& region, const kdu_coords& expansion, int channels,
                              int bitDepth, int reduction) {
    const kdu_long codec = in.decompressor.get_peak_bytes(in.codestream, &in.mapping, -1, reduction, region, expansion,
                                                          kdu_coords(1, 1));
    // A depth beyond 16 bits is refused before an array is made.
    const long double output =
        bitDepth > 16 ? 0.0L : (long double)region.area() * channels * (bitDepth > 8 ? 2 : 1);
    const long double tables = (long double)channels * (12.0L * region.size.y + 4.0L * region.size.x);
    const long double total = (long double)codec + output + tables;
    const korvel::platform::MemoryRoom memory = korvel::platform::memoryRoomFor(total);
    if (total > (long double)memory.bytes)
        kepErrMsgIdAndTxt("KORVEL:jp2decode:outOfMemory",
                          "Decoding the image takes about %llu bytes at its peak (%llu in the codec, %llu for the "
                          "output array), more than %s (%llu bytes).",
                          (unsigned long long)std::min<long double>(total, 1.8e19L), (unsigned long long)codec,
                          (unsigned long long)std::min<long double>(output + tables, 1.8e19L), memory.name(),
                          (unsigned long long)memory.bytes);
}

krArray* readImage(const std::string& fileName, const Options& o) {
    Input in;
    openFile(in, fileName);
    openSource(in, o.resilient);
    in.codestream.create(in.source.get());
    if (o.resilient) in.codestream.set_resilient();
    if (o.reduction > 0) {
        int levels = 0;
        in.codestream.access_siz()->access_cluster("COD")->get("Clevels", 0, 0, levels);
        if (levels < o.reduction)
            kepErrMsgIdAndTxt("KORVEL:jp2decode:badReductionLevel",
                              "Specified reduction level (%d) exceeds the number of levels (%d) present in the image.",
                              o.reduction, levels);
    }
    if (!in.jp2 || !in.mapping.configure(in.jp2, false)) in.mapping.configure(in.codestream);
    if (in.jp2 && !o.v79compatible) in.mapping.clear_colour_converter();

    const int components = in.codestream.get_num_components();
    if (components == 1 && in.mapping.num_channels > 1) {
        in.codestream.destroy();
        kepErrMsgIdAndTxt("KORVEL:jp2decode:colorPaletteNotSupported", "Indexed JPEG2000 images are not supported.");
    }
    if (components != in.mapping.num_channels)
        kepWarnMsgIdAndTxt("KORVEL:jp2decode:numberOfComponents", "The image has %d components.  Some may be ignored.",
                           components);
    kdu_coords expansion;
    in.codestream.get_subsampling(in.mapping.source_components[0], expansion, true);
    kdu_dims region = in.decompressor.get_rendered_image_dims(in.codestream, &in.mapping, -1, o.reduction, expansion,
                                                              kdu_coords(1, 1), 0);
    if (o.haveRegion) region = pixelRegion(region, o);
    // The buffer has a plane for each channel it keeps; the kit must not
    // be asked for more (a mapping may name more channels than there are
    // components).
    const int channels = std::min(in.mapping.num_channels, components);
    in.mapping.num_channels = channels;
    const WrittenSamples written = writtenSamples(in, channels);
    const int bitDepth = written.bitDepth;
    refuseDecodeBeyondMemory(in, region, expansion, channels, bitDepth, o.reduction);
    in.decompressor.start(in.codestream, &in.mapping, -1, o.reduction, 0x7FFFFFFF, region, expansion, kdu_coords(1, 1),
                          false, 0, false, nullptr, nullptr);

    const bool isSigned = written.isSigned;
    if (bitDepth > 16)
        kepErrMsgIdAndTxt("KORVEL:jp2decode:unsupportedBitDepth", "Only 8- and 16-bit JPEG2000 images are supported.");
    if (bitDepth > 8) {
        in.buffer = std::make_unique<ImageBuffer16>(region, channels, bitDepth, isSigned);
    } else {
        in.buffer = std::make_unique<ImageBuffer8>(region, channels, bitDepth, isSigned);
    }
    kdu_dims incomplete = region, fresh;
    while (!incomplete.is_empty() && in.buffer->process(in.decompressor, incomplete, fresh)) {
    }
    in.decompressor.finish();
    in.codestream.destroy();
    return in.buffer->release();
}

}  // namespace

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:jp2decode:outOfMemory", "KORVEL:jp2decode:unexpectedError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    korvel::jp2::MessageSinks sinks("KORVEL:jp2decode:libraryError", "KORVEL:jp2decode:libraryWarning",
                                    "KORVEL:jp2decode:libraryError:ephMarkerNotFollowingPacketHeader");
    if (nrhs != 2) kepErrMsgIdAndTxt("KORVEL:jp2decode:wrongNumberOfInputs", "Two inputs are required.");
    if (!krIsChar(prhs[0]))
        kepErrMsgIdAndTxt("KORVEL:jp2decode:invalidFileName", "The file name must be a character array.");
    const std::string fileName = korvel::jp2::fileNameText(prhs[0], "KORVEL:jp2decode:invalidFileName");
    const Options options = readOptions(prhs[1]);
    try {
        plhs[0] = readImage(fileName, options);
    } catch (const kdu_memory_exception& e) {
        // The kit refuses a claim beyond the memory there is before it
        // allocates for it, and names the claim.
        kepErrMsgIdAndTxt("KORVEL:jp2decode:outOfMemory", "%s", e.what());
    }
}
