// The PNG module's gateway and what its commands share.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "error_id.h"
#include "libkep.h"
#include "libkr_host.h"
#include "module_entry.h"
#include "platform/failure_cause.h"
#include "platform/file.h"
#include "png_module.h"

namespace korvel::png {

namespace {

// One error's fixed parts: `word` is the last part of its identifier, and `message` the text that
// raise may extend with a system cause.
struct ErrorRow {
    const char* word;
    const char* message;
};

// raise uses a PngError's numeric value as the index here. The empty first row takes index 0, so
// the rows made from KORVEL_PNG_ERRORS start at 1, and the enum's values have to run in the same
// order as that list.
constexpr ErrorRow kErrorTable[] = {
    {nullptr, nullptr},
#define KORVEL_PNG_ERROR_ROW(code, word, text) {#word, text},
    KORVEL_PNG_ERRORS(KORVEL_PNG_ERROR_ROW)
#undef KORVEL_PNG_ERROR_ROW
};

const char* commandWord(Command command) {
    switch (command) {
        case Command::info: return "ipng";
        case Command::read: return "rpng";
        case Command::write: return "wpng";
    }
    return "png";
}

// libpng's fatal error: keep the text and jump back to the guarded region.
extern "C" [[noreturn]] void onLibpngError(png_structp png, png_const_charp message) {
    // libpng's "Write Error" follows the stream's failed write at once, so
    // errno still tells why (a full disk, a read-only file system).
    const int error = errno;
    // The error pointer is the PngContext that createStructures handed to libpng as `this`.
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    // errno counts only when the stream's own error flag is set. For damaged data the stream is
    // sound and errno may be left from some earlier call, so 0 is passed and no cause is added.
    ctx->recordLibpngMessage(message, ctx->file && std::ferror(ctx->file) ? error : 0);
    // The jump runs no destructors, so nothing that owns memory may be alive in this function. The
    // message is already copied into the context by now.
    png_longjmp(png, 1);
}

// libpng goes on after a warning; nothing may escape into its frames.
extern "C" void onLibpngWarning(png_structp, png_const_charp message) {
    try {
        kepWarnMsgIdAndTxt("KORVEL:png:libraryWarning", "%s", libpngText(message).c_str());
    } catch (...) {
    }
}

// The view borrows the array's storage, so it must not outlive the array. An array without
// character data gives an empty view.
std::u16string_view charsOf(const krArray* a) {
    const krChar* chars = krGetChars(a);
    return chars ? std::u16string_view(chars, krGetNumberOfElements(a)) : std::u16string_view();
}

}  // namespace

// Callers count on this not returning: openForReading, for one, goes straight on to use the
// descriptor after its check.
void raise(PngError code, int error) {
    const ErrorRow& row = kErrorTable[static_cast<int>(code)];
    kepErrMsgIdAndTxt(errorId("png", row.word).c_str(), "%s", platform::withFailureCause(row.message, error).c_str());
}

// The count takes in the option string, so a command with one argument of its own expects 2.
// Exactly `expected` inputs pass.
void checkInputCount(Command command, int nrhs, int expected) {
    if (nrhs < expected) kepErrMsgIdAndTxt(errorId(commandWord(command), "tooFewInputs").c_str(), "Too few inputs.");
    if (nrhs > expected) kepErrMsgIdAndTxt(errorId(commandWord(command), "tooManyInputs").c_str(), "Too many inputs.");
}

// Takes a single row of characters: a column, or an array with no rows, is refused along with text
// that isWholeText turns down. The result is UTF-8.
std::string fileNameArgument(const krArray* a) {
    if (!krIsChar(a) || krGetM(a) != 1 || !isWholeText(a)) raise(PngError::filenameNotAString);
    return charText(a);
}

std::string charText(const krArray* a) {
    const std::u16string_view chars = charsOf(a);
    // The first call, with no destination, only measures, and the second writes into a string of
    // just that size. One UTF-16 unit can need several bytes: "é" takes two.
    std::string bytes(kr::encodeUtf8(chars, nullptr, SIZE_MAX), '\0');
    kr::encodeUtf8(chars, bytes.data(), bytes.size());
    return bytes;
}

bool isWholeText(const krArray* a) { return kr::isStorableText(charsOf(a)); }

// Turns libpng's Latin-1 text into UTF-8 by way of UTF-16, so the byte 0xE9 comes out as 0xC3
// 0xA9. Null becomes empty text.
std::string libpngText(const char* latin1) {
    const std::u16string chars = kr::decodeCodePage(kr::CodePage::latin1, latin1 ? latin1 : "");
    std::string bytes(kr::encodeUtf8(chars, nullptr, SIZE_MAX), '\0');
    kr::encodeUtf8(chars, bytes.data(), bytes.size());
    return bytes;
}

// Drops the fraction towards zero, so -2.7 gives -2. Casting NaN or a value out of range is
// undefined in C++, so those are settled first. The bound 9.2e18 lies a little below 2^63 (about
// 9.223e18), and values from there on already give the maximum.
std::int64_t truncateToInt(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

PngContext::~PngContext() { release(); }

void PngContext::createStructures() {
    if (command_ == Command::write) {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, onLibpngError, onLibpngWarning);
    } else {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, onLibpngError, onLibpngWarning);
    }
    if (png) info = png_create_info_struct(png);
    if (!png || !info) {
        // Frees the write or read structure if just the info structure failed, and closes the
        // file, before the error leaves this method.
        release();
        raise(PngError::pngLibInit);
    }
    // Errors that libpng classes as benign become warnings, so they reach onLibpngWarning and the
    // work goes on instead of jumping out.
    png_set_benign_errors(png, 1);
}

ChunkSurvey PngContext::openForReading(const krArray* fileNameArg, Texts texts, std::uint64_t textLimit) {
    fileName = fileNameArgument(fileNameArg);
    const int fd = platform::openOutsideFile(fileName, UINT64_MAX, nullptr);
    if (fd < 0) raise(PngError::fileOpen);
    file = fdopen(fd, "rb");
    // Until fdopen succeeds the descriptor has no other owner, so it is closed by hand here.
    // Afterwards fclose in release closes it along with the stream.
    if (!file) {
        ::close(fd);
        raise(PngError::fileOpen);
    }
    // libpng asks the stream for each chunk's header, data and check
    // apart; a buffer of this size keeps its system calls to one for every
    // 64 KiB of the file, a file of many small chunks included.
    constexpr std::size_t kStreamBufferBytes = std::size_t{1} << 16;
    fileBuffer.reset(new char[kStreamBufferBytes]);
    // setvbuf has to come before the first operation on the stream, and the buffer has to live
    // until the stream is closed.
    std::setvbuf(file, fileBuffer.get(), _IOFBF, kStreamBufferBytes);
    createStructures();
    // libpng allocates and clears what an ancillary chunk's length claims
    // before it reads the chunk, and only then runs out of file: a damaged
    // length of a gigabyte in a file of a hundred bytes costs the gigabyte.
    // Such a chunk before IEND is met in any case, so the read fails as it
    // would, first.
    const ChunkSurvey survey = surveyChunks(file, texts, textLimit);
    // "Read Error" is libpng's own wording for running out of file, so the caller sees the same
    // message without libpng having been started on the file.
    if (survey.ancillaryRunsPastTheEnd) {
        recordLibpngMessage("Read Error");
        raiseLibpngError();
    }
    return survey;
}

// Must run inside the guarded region, since both reading calls can end in onLibpngError's jump.
// png_read_info stops at the image data, so chunks behind it are not in `info` yet.
void readHeader(PngContext& ctx, ImageHeader& h) {
    png_init_io(ctx.png, ctx.file);
    png_read_info(ctx.png, ctx.info);
    png_get_IHDR(ctx.png, ctx.info, &h.width, &h.height, &h.bitDepth, &h.colourType, &h.interlace, nullptr, nullptr);
}

// Gives a size-by-3 matrix with samples 0 to 255 mapped to 0 to 1, or null and a size of 0 when
// there is no palette. Storage is column by column: with two entries, the second one's green is at
// m[1 + 2], which is m[3].
krArray* colormapArray(const PngContext& ctx, int& size) {
    png_colorp palette = nullptr;
    size = 0;
    if (!png_get_valid(ctx.png, ctx.info, PNG_INFO_PLTE) || !png_get_PLTE(ctx.png, ctx.info, &palette, &size)) {
        size = 0;
        return nullptr;
    }
    krArray* map = krCreateDoubleMatrix_730(size, 3, krREAL);
    double* m = krGetPr(map);
    for (int i = 0; i < size; ++i) {
        m[i] = palette[i].red / 255.0;
        m[i + size] = palette[i].green / 255.0;
        m[i + 2 * size] = palette[i].blue / 255.0;
    }
    return map;
}

// May be called repeatedly, as the error paths and the destructor both do, because each pointer is
// null afterwards. The stream is closed before its buffer is freed, since fclose may still use the
// buffer.
void PngContext::release() {
    if (png) {
        if (command_ == Command::write) {
            png_destroy_write_struct(&png, info ? &info : nullptr);
        } else {
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        }
    }
    png = nullptr;
    info = nullptr;
    if (file) std::fclose(file);
    file = nullptr;
    fileBuffer.reset();
}

// Called just before the jump out of libpng, so it allocates nothing itself: the text goes into a
// fixed array and is cut if too long. It stays Latin-1 until raiseLibpngError converts it.
void PngContext::recordLibpngMessage(const char* text, int error) noexcept {
    const std::string_view cause = platform::failureCause(error);
    if (cause.empty()) {
        std::snprintf(libpngMessage_, sizeof libpngMessage_, "%s", text ? text : "");
    } else {
        std::snprintf(libpngMessage_, sizeof libpngMessage_, "%s. %.*s.", text ? text : "", int(cause.size()),
                      cause.data());
    }
}

void PngContext::raiseLibpngError() {
    // Copied into a string first, so that release can free the structures and the file before the
    // error is raised.
    const std::string message = libpngText(libpngMessage_);
    const char* id = command_ == Command::info   ? "KORVEL:ipng:readError"
                     : command_ == Command::read ? "KORVEL:rpng:readError"
                                                 : "KORVEL:wpng:writeError";
    release();
    kepErrMsgIdAndTxt(id, "%s", message.c_str());
}

// Returns false for a value that does not suit the image. A palette image takes one index, but
// with any other count it falls through to the last case and takes three RGB values.
bool parseBackground(const krArray* a, int colourType, int bitDepth, Background& out) {
    out = Background{};
    if (krIsChar(a)) {
        if (charText(a) != "none") return false;
        out.none = true;
        return true;
    }
    if (!krIsDouble(a)) return false;
    const double* v = krGetPr(a);
    const std::size_t count = krGetNumberOfElements(a);
    // NaN fails both comparisons and is refused.
    auto inUnit = [](double x) { return x >= 0.0 && x <= 1.0; };
    // Rounds to the nearest sample, halves upwards: with a top sample of 255, 0.5 gives
    // floor(127.5 + 0.5) = 128.
    auto scaled = [bitDepth](double x) { return static_cast<png_uint_16>(std::floor(x * maxSample(bitDepth) + 0.5)); };
    if (colourType == PNG_COLOR_TYPE_PALETTE && count == 1) {
        // The range test is negated as a whole so that NaN fails it too. Indices count from 1
        // outside and from 0 in the file, so 256 becomes 255, the largest a png_byte holds.
        if (!(v[0] >= 1.0 && v[0] <= 256.0) || v[0] != std::floor(v[0])) return false;
        out.colour.index = static_cast<png_byte>(v[0] - 1.0);
        return true;
    }
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        if (count != 1 || !inUnit(v[0])) return false;
        out.colour.gray = scaled(v[0]);
        return true;
    }
    if (count != 3 || !inUnit(v[0]) || !inUnit(v[1]) || !inUnit(v[2])) return false;
    out.colour.red = scaled(v[0]);
    out.colour.green = scaled(v[1]);
    out.colour.blue = scaled(v[2]);
    return true;
}

}  // namespace korvel::png

using namespace korvel::png;

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:png:outOfMemory", "KORVEL:png:internalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    if (nrhs < 1) kepErrMsgIdAndTxt("KORVEL:png:tooFewInputs", "Too few inputs.");
    if (!krIsChar(prhs[0])) kepErrMsgIdAndTxt("KORVEL:png:badOptionString", "First input must an option string.");
    // Only the start of the option counts, so its whole text serves.
    const std::string option = charText(prhs[0]);
    // A prefix match that minds case: "write" with anything after it passes, while a shorter "wri"
    // compares unequal and ends as an unknown option.
    if (option.compare(0, 5, "write") == 0) return writeCommand(nlhs, plhs, nrhs, prhs);
    if (option.compare(0, 4, "read") == 0) return readCommand(nlhs, plhs, nrhs, prhs);
    if (option.compare(0, 4, "info") == 0) return infoCommand(nlhs, plhs, nrhs, prhs);
    kepErrMsgIdAndTxt("KORVEL:png:unknownOption", "Unknown option.");
}
