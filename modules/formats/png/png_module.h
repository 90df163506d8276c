#pragma once
// What the three PNG commands share: the error table, the per-call context
// that owns libpng's structures and the open file, the guarded region in
// which libpng may run and fail, and the argument readers.
//
// libpng reports a fatal error by calling our error function, which must not
// return and must not throw through libpng's C frames. It records the text
// and long-jumps back to the guarded region; the command then raises only
// once libpng's frames are gone. Code that runs inside a guarded region keeps
// every non-trivial object in the context, never in its own frame, so the
// jump skips no destructor.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libkr.h"

namespace korvel::png {

// code, identifier word, message. Identifiers are "KORVEL:png:<word>".
#define KORVEL_PNG_ERRORS(X)                                                                            \
    X(1, filenameNotAString, "Filename must be a string.")                                              \
    X(2, outOfMemory, "Out of memory.")                                                                 \
    X(3, interlaceNotAString, "Interlace must be 'none' or 'adam7'")                                    \
    X(4, badInterlace, "Interlace must be 'none' or 'adam7'")                                           \
    X(5, badMap, "Invalid colormap.")                                                                   \
    X(6, tooManyMapColors, "Colormap has more than 256 colors.")                                        \
    X(7, badMapValue, "Colormap has values out of range.")                                              \
    X(8, badGamma, "Gamma must be a positive scalar.")                                                  \
    X(9, badChromaSize, "Chromaticity must be an 8-element vector.")                                    \
    X(10, badChromaValue, "Chromaticity has values out of range.")                                      \
    X(11, badTransparency, "Invalid transparency.")                                                     \
    X(12, badColorType, "Invalid color type.")                                                          \
    X(13, badTransparencyValue, "Transparency has values out of range.")                                \
    X(14, transparencyWithAlpha, "Cannot specify alpha channel simultaneously with transparency.")      \
    X(15, badXres, "X resolution must be a positive scalar.")                                           \
    X(16, badYres, "Y resolution must be a positive scalar.")                                           \
    X(17, badResunit, "Resolution unit must be 'unknown' or 'meter'")                                   \
    X(18, badBkgd, "Invalid background color.")                                                         \
    X(19, badBkgdValue, "Invalid background color.")                                                    \
    X(20, badText, "Invalid text chunks.")                                                              \
    X(21, badTextValue, "Invalid text chunk.")                                                          \
    X(22, fileOpen, "Could not open file.")                                                             \
    X(23, pngLibInit, "Could not initialize libpng data structures.")                                   \
    X(24, pngLibError, "Unknown failure writing file.")                                                 \
    X(25, partialResProps, "X resolution, Y resolution, and resolution unit must all be specified if any is.") \
    X(26, unknownColorType, "Unknown color type.")                                                      \
    X(27, badBackgroundColor, "Invalid background color specification.")                                \
    X(28, badBitDepth, "Invalid bit depth specification.")                                              \
    X(29, bitDepthWithNonGray, "Can't override bitdepth unless image is grayscale.")                    \
    X(30, badSigbits, "Invalid significant bits specification.")                                        \
    X(31, sigbitsOutOfRange, "Significant bits contains out-of-range values.")                          \
    X(32, tooMuchTransparencyData, "Too many values for transparency data.")

enum class PngError : int {
#define KORVEL_PNG_ERROR_ENUM(code, word, text) word = code,
    KORVEL_PNG_ERRORS(KORVEL_PNG_ERROR_ENUM)
#undef KORVEL_PNG_ERROR_ENUM
};

// Raises the table's identifier and message for the code, followed by the
// cause of `error` where it has one of platform::failureCause's; does not
// return.
[[noreturn]] void raise(PngError code, int error = 0);

// The command word of the per-command identifiers: "ipng", "rpng", "wpng".
enum class Command { info, read, write };

// Raises "KORVEL:<command word>:tooFewInputs" / "tooManyInputs" unless
// exactly `expected` arguments (the option string included) were given.
void checkInputCount(Command command, int nrhs, int expected);

// The file-name argument as 8-bit text: a char array with one row (code 1).
// A name holding a NUL or a lone surrogate names no file the caller meant
// (the name would end early or change), so it is refused with code 1 too.
std::string fileNameArgument(const krArray* a);

// The whole text of a char array as UTF-8, NULs kept, so a word compared
// with it matches only when the text is exactly that word.
std::string charText(const krArray* a);

// Whether every character of the array can be handed on as C text: no NUL
// (which would end it early) and no lone surrogate (which has no encoding).
bool isWholeText(const krArray* a);

// A message of libpng's as the environment's text: libpng's messages are
// ISO 8859-1 where they quote a keyword or profile name from a file or
// from the caller.
std::string libpngText(const char* latin1);

// What one walk over a file's chunks learns before libpng reads it. The
// walk goes from the first chunk until IEND, a length beyond the format's
// range, a name that is no chunk name or the end of the file as it was when
// the walk began.
struct ChunkSurvey {
    // An ancillary chunk before IEND claims more bytes than the file has
    // after it (told only of a file with the PNG signature).
    bool ancillaryRunsPastTheEnd = false;
    // What the compressed texts (zTXt, and iTXt marked compressed) inflate
    // to together, each counted as libpng keeps it (up to its limit for one
    // chunk); counting stops once the total passes the limit.
    std::uint64_t inflatedTextBytes = 0;
    // Whether the file itself holds these chunks: libpng 1.6 derives gamma
    // and chromaticities from an sRGB chunk and reports them as valid.
    bool hasGamma = false, hasChromaticities = false;
};
enum class Texts { skipped, inflated };
// The texts are inflated without being kept, when asked for. Reads the file
// through its descriptor at positions of its own, so the stream's position
// stays where it was.
ChunkSurvey surveyChunks(FILE* file, Texts texts, std::uint64_t textLimit = 0);

// One command's libpng state. Destruction releases everything that is set:
// the libpng structures, the open file.
class PngContext {
public:
    explicit PngContext(Command command) : command_(command) {}
    ~PngContext();
    PngContext(const PngContext&) = delete;
    PngContext& operator=(const PngContext&) = delete;

    // Creates the read or write structure and its information structure
    // with our error and warning functions (code 23 when either fails).
    // Structures fail on libpng 1.6 where 1.2 only warned are made benign.
    void createStructures();

    // The reading commands' start: the file-name argument (code 1), the
    // file opened for reading (code 22: also a name that is no regular
    // file, such as a pipe, a device or a folder, which is refused at once
    // instead of blocking or reading without end), the structures (code 23),
    // and the walk over its chunks (libpng's "Read Error" where an
    // ancillary chunk runs past the end).
    ChunkSurvey openForReading(const krArray* fileNameArg, Texts texts, std::uint64_t textLimit = 0);

    // Runs body with libpng's jump buffer set; false when libpng reported a
    // fatal error inside it (the text is kept for raiseLibpngError).
    template <typename Body>
    bool guarded(Body&& body) {
        if (setjmp(png_jmpbuf(png))) return false;
        body();
        return true;
    }

    // Releases the structures and the file, then raises the command's
    // read or write error with libpng's text; does not return.
    [[noreturn]] void raiseLibpngError();

    void release();

    Command command() const { return command_; }
    // libpng's text, followed by the cause of `error` where it has one of
    // platform::failureCause's.
    void recordLibpngMessage(const char* text, int error = 0) noexcept;

    std::string fileName;
    FILE* file = nullptr;
    std::unique_ptr<char[]> fileBuffer;  // the stream's, freed once it is closed
    png_structp png = nullptr;
    png_infop info = nullptr;

private:
    Command command_;
    char libpngMessage_[512] = {};
};

// The image header; read inside a guarded region by readHeader, which
// starts libpng on the context's file.
struct ImageHeader {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0;
};
void readHeader(PngContext& ctx, ImageHeader& header);

// The palette as a palette-size x 3 double array (red, green, blue columns,
// each byte / 255); null when the file has none. size receives the entries.
krArray* colormapArray(const PngContext& ctx, int& size);

// The background argument parsed for a colour type and bit depth.
struct Background {
    png_color_16 colour{};
    bool none = false;
};
// False when the argument is not a valid background (code 27).
bool parseBackground(const krArray* a, int colourType, int bitDepth, Background& out);

// 2^bitdepth - 1.
inline double maxSample(int bitDepth) { return static_cast<double>((1u << bitDepth) - 1u); }

// Truncation toward zero of a double, saturated to the 64-bit range (NaN
// gives 0), so no conversion is ever undefined.
std::int64_t truncateToInt(double x);

void infoCommand(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]);
void readCommand(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]);
void writeCommand(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]);

}  // namespace korvel::png
