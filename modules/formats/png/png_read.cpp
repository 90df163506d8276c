// The read command: the image in the file's own sample order, its colormap
// and its height.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>

#include "libkep.h"
#include "png_module.h"

namespace korvel::png {

namespace {

struct ReadState : ImageHeader {
    bool hasFileBackground = false;
    png_color_16p fileBackground = nullptr;
    std::size_t rowBytes = 0;
    std::vector<png_bytep> rows;
};

// The result array: samples of a pixel fastest, then columns, then rows.
krArray* imageArray(const ReadState& s, bool keepAlpha) {
    std::size_t samples = 1;
    switch (s.colourType) {
        case PNG_COLOR_TYPE_RGB: samples = 3; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: samples = keepAlpha ? 2 : 1; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: samples = keepAlpha ? 4 : 3; break;
        default: break;
    }
    const krClassID cls = s.bitDepth == 16                                             ? krUINT16_CLASS
                          : s.bitDepth == 1 && s.colourType != PNG_COLOR_TYPE_PALETTE ? krLOGICAL_CLASS
                                                                                       : krUINT8_CLASS;
    if (samples == 1) {
        const std::size_t dims[] = {s.width, s.height};
        return krCreateUninitNumericArray(2, dims, cls, krREAL);
    }
    const std::size_t dims[] = {samples, s.width, s.height};
    return krCreateUninitNumericArray(3, dims, cls, krREAL);
}

// Whether the file is too small to hold the image its header declares. The
// pixel data inflates to at least height rows of width * bits / 8 bytes,
// and deflate makes at most 1032 bytes of one compressed byte (two bits
// for a match of 258). libpng would run out of data while reading; the
// array it would fill, as large as the damaged header likes, is not asked
// for first.
bool fileTooSmallForImage(const PngContext& ctx, const ReadState& s) {
    constexpr std::uint64_t kMostInflatedPerByte = 1032;
    struct stat st {};
    if (fstat(fileno(ctx.file), &st) != 0 || st.st_size < 0) return false;
    const auto fileBytes = static_cast<std::uint64_t>(st.st_size);
    if (fileBytes > UINT64_MAX / kMostInflatedPerByte) return false;
    std::uint64_t channels = 1;
    switch (s.colourType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
        case PNG_COLOR_TYPE_RGB: channels = 3; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
        default: break;
    }
    const std::uint64_t rowBytes = std::uint64_t{s.width} * channels * static_cast<std::uint64_t>(s.bitDepth) / 8;
    return rowBytes > 0 && s.height > fileBytes * kMostInflatedPerByte / rowBytes;
}

}  // namespace

void readCommand(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    PngContext ctx(Command::read);
    checkInputCount(Command::read, nrhs, 3);
    ctx.openForReading(prhs[1], Texts::skipped);

    ReadState s;
    if (!ctx.guarded([&ctx, &s] {
            // The image needs none of the texts, which libpng would
            // otherwise inflate and keep (up to 8 MB each, a thousand of
            // them), so a small file of compressed texts costs nothing.
            static constexpr png_byte kTextChunks[] = {'t', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0',
                                                       'i', 'T', 'X', 't', '\0'};
            png_set_keep_unknown_chunks(ctx.png, PNG_HANDLE_CHUNK_NEVER, kTextChunks, 3);
            readHeader(ctx, s);
            if (s.bitDepth == 16) png_set_swap(ctx.png);
            if (s.bitDepth < 8) png_set_packing(ctx.png);
            s.hasFileBackground = png_get_valid(ctx.png, ctx.info, PNG_INFO_bKGD) &&
                                  png_get_bKGD(ctx.png, ctx.info, &s.fileBackground);
        })) {
        ctx.raiseLibpngError();
    }

    Background background;
    const bool backgroundGiven = !krIsEmpty(prhs[2]);
    if (backgroundGiven && !parseBackground(prhs[2], s.colourType, s.bitDepth, background)) {
        raise(PngError::badBackgroundColor);
    }
    if (!ctx.guarded([&] {
            if (!backgroundGiven) {
                if (s.hasFileBackground) {
                    png_set_background(ctx.png, s.fileBackground, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
                } else {
                    png_set_background(ctx.png, &background.colour, PNG_BACKGROUND_GAMMA_FILE, 0, 1.0);
                }
            } else if (!background.none) {
                png_set_background(ctx.png, &background.colour, PNG_BACKGROUND_GAMMA_FILE, 0, 1.0);
            }
            png_read_update_info(ctx.png, ctx.info);
            s.rowBytes = png_get_rowbytes(ctx.png, ctx.info);
        })) {
        ctx.raiseLibpngError();
    }

    if (fileTooSmallForImage(ctx, s)) kepErrMsgIdAndTxt("KORVEL:rpng:readError", "Not enough image data");
    krArray* colormap = nullptr;
    if (nlhs >= 2) {
        int entries = 0;
        colormap = colormapArray(ctx, entries);
        if (!colormap) colormap = krCreateDoubleMatrix_730(0, 0, krREAL);
    }
    krArray* image = imageArray(s, backgroundGiven && background.none);
    const std::size_t imageBytes = krGetNumberOfElements(image) * krGetElementSize(image);
    if (s.rowBytes * s.height != imageBytes) {
        // libpng's rows would not fit the array in the environment's layout.
        krDestroyArray(image);
        if (colormap) krDestroyArray(colormap);
        kepErrMsgIdAndTxt("KORVEL:rpng:readError", "Image rows do not match the image size.");
    }
    s.rows.resize(s.height);
    auto* data = static_cast<png_bytep>(krGetData(image));
    for (png_uint_32 i = 0; i < s.height; ++i) s.rows[i] = data + i * s.rowBytes;

    if (!ctx.guarded([&ctx, &s] {
            png_read_image(ctx.png, s.rows.data());
            png_read_end(ctx.png, ctx.info);
        })) {
        krDestroyArray(image);
        if (colormap) krDestroyArray(colormap);
        ctx.raiseLibpngError();
    }
    ctx.release();

    if ((s.bitDepth == 2 || s.bitDepth == 4) &&
        (s.colourType == PNG_COLOR_TYPE_GRAY || s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA)) {
        const double top = maxSample(s.bitDepth);
        for (std::size_t i = 0; i < imageBytes; ++i) {
            data[i] = static_cast<png_byte>(std::floor(data[i] * 255.0 / top + 0.5));
        }
    }
    plhs[0] = image;
    if (nlhs >= 2) plhs[1] = colormap;
    if (nlhs >= 3) plhs[2] = krCreateDoubleScalar(s.height);
}

}  // namespace korvel::png
