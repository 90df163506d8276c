#pragma once
// The TIFF module's shared room: the command row, the raising and warning
// helpers, the argument readers, the open-file table and the image
// structure record that the command files build on.
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "checked_convert.h"
#include "command_table.h"
#include "libkep.h"
#include "libkr.h"

namespace tiffgate {

// A row of the command table: the shared row plus the command number and
// the libtiff function the command stands for.
struct TiffCommandRow : korvel::CommandRow {
    int32_t number;
    const char* libtiffFunction;
};

inline constexpr int32_t kCloseCommand = 0;

// ------------------------------------------------------------ raising
// Raises "KORVEL:tiffgate:<idTail>" with a message of the module's own
// format; library warnings still pending are issued first. Does not return.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(const char* idTail, const char* format, ...);
// The same for a write that failed with `error` (errno as the failing
// call left it): the message is followed by its cause where a user can
// remedy it (a full disk, a read-only file system, a file another
// program holds locked; platform::failureCause).
[[noreturn]] __attribute__((format(printf, 3, 4))) void failWithCause(int error, const char* idTail,
                                                                    const char* format, ...);
// Issues "KORVEL:tiffgate:<idTail>" as a warning, after the pending ones.
__attribute__((format(printf, 2, 3))) void warn(const char* idTail, const char* format, ...);
// Issues the libtiff warnings recorded by the warning handler since the
// last flush (the handler itself must never raise inside libtiff).
void flushLibraryWarnings();

// ----------------------------------------------------------- conversion
using korvel::checkedConvert;

inline bool isDoubleScalar(const krArray* a) {
    return krGetClassID(a) == krDOUBLE_CLASS && krGetNumberOfElements(a) == 1;
}

// -------------------------------------------------------- open files
// Every file that open produced and close has not closed yet.
TIFF* unpackTiffFileId(const krArray* argument, const korvel::CommandRow* row);
krArray* packTiffFileId(uint32_t id);
uint32_t rememberOpenFile(TIFF* tif);  // raises when no identifier is left
// The file of an identifier, or null; forgets it and drops its view.
TIFF* forgetOpenFile(uint32_t id);
// Opens a file for writing in a mode that writes ("w", "a", "r+", with
// libtiff's modifiers), as write_session.cpp tells; null with errno
// telling why where it cannot.
TIFF* openForWriting(const std::string& name, const std::string& mode);
// Closes a file: what it holds unwritten (the directory of a file being
// written, above all) is written first, and put in place under its name,
// and false comes back when that failed, with the error of the call that
// failed in `error`. The file is closed either way; a new file that was
// not put in place is removed, leaving the old one as it was.
bool closeWritingAll(TIFF* tif, int& error);
// Closes a file just opened, before anything was written to it: a new file
// is not put in place.
void discardWriting(TIFF* tif);
// The identifier an argument names (class, count and zero tested), without
// the test that it is open.
uint32_t unpackTiffFileIdValue(const krArray* argument);

// --------------------------------------------------------------- readers
// Whether a char array's text is passed on whole: no unpaired surrogate
// (which has no UTF-8) and, unless allowed, no NUL (libtiff measures texts
// to their first NUL and file names end there).
bool isWholeText(const krArray* text, bool nulAllowed);
// The argument's text as UTF-8; a text that would not be passed on whole
// is refused with ":unstorableText" before anything is written.
std::string unpackCharArgument(const krArray* argument, const char* parameterName);
uint16_t unpackDirectoryNumber(const krArray* argument);
uint32_t unpackDirectoryOffset(const krArray* argument);
uint32_t unpackRowNumber(const krArray* argument);
struct PixelXY {
    uint32_t x;  // column - 1
    uint32_t y;  // row - 1
};
PixelXY unpackPixelXY(const krArray* argument);
uint32_t unpackTagNumber(const krArray* argument);
uint32_t unpack_tstrip_t(const krArray* argument);
uint32_t unpack_ttile_t(const krArray* argument);

// The name of a tag for messages; raises ":unrecognizedTiffTagNumber" for
// a number the name table lacks.
const char* lookupTagName(uint32_t tag);

// ------------------------------------------------------ image structure
struct ImageMetadata {
    TIFF* tif = nullptr;
    uint32_t rowsPerStrip = 0;
    uint32_t imageWidth = 0;
    uint32_t imageLength = 0;
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    uint16_t bitsPerSample = 0;
    uint16_t samplesPerPixel = 0;
    uint16_t planarConfiguration = 0;
    uint16_t photometric = 0;
    uint16_t sampleFormat = 0;
    uint16_t compression = 0;
    uint16_t extraSamples = 0;
    uint32_t sgiLogDataFmt = 0;
    uint32_t blockWidth = 0;
    uint32_t blockHeight = 0;
    uint16_t blockSamples = 0;
    bool tiled = false;
    uint16_t ycbcrHorizontal = 0;
    uint16_t ycbcrVertical = 0;
};

ImageMetadata retrieveImageMetadata(TIFF* tif);
uint16_t unpack_tsample_t(int32_t nrhs, const krArray* plane, const ImageMetadata& md);

// libtiff photometric interpretations the checks name.
inline constexpr uint16_t kPhotometricRgb = 2;
inline constexpr uint16_t kPhotometricPalette = 3;
inline constexpr uint16_t kPhotometricSeparated = 5;
inline constexpr uint16_t kPhotometricYCbCr = 6;
inline constexpr uint16_t kPhotometricLogL = 32844;
inline constexpr uint16_t kPhotometricLogLuv = 32845;
inline bool isLogLuv(uint16_t photometric) {
    return photometric == kPhotometricLogL || photometric == kPhotometricLogLuv;
}

// --------------------------------------------------------------- buffers
// The strip or tile buffer. The module is called one call at a time, so
// one block of memory serves every call: a large image does not fault in
// fresh pages for each of its blocks. Blocks above a size that is worth
// keeping get memory of their own for the call.
class BlockBuffer {
public:
    BlockBuffer(std::size_t bytes, bool zeroed);
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;
    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<unsigned char[]> own_;
    unsigned char* data_;
    std::size_t size_;
};

// ------------------------------------------------------------ file views
// The stored bytes of a file opened for reading only, read straight from its
// descriptor: uncompressed blocks are converted from them without libtiff
// copying them first. Read rather than mapped: filling page tables can cost
// far more than the copy (a file written a strip at a time maps at a tenth
// of the speed it reads at, and one read cold from disk at a third), and a
// read never costs more. Nothing else writes the file through this handle,
// so the bytes stay what libtiff would read.
class FileView {
public:
    explicit FileView(TIFF* tif) : tif_(tif) {}
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    // The first `wanted` of the `count` bytes at `offset`, valid until the
    // next call and aligned for samples of any size; empty when the count
    // bytes do not lie wholly inside the file, count is below wanted, or
    // they cannot be read.
    std::span<const unsigned char> stretch(uint64_t offset, uint64_t count, uint64_t wanted);

private:
    TIFF* tif_;
    int fd_ = -1;
    uint64_t size_ = 0;
    bool tried_ = false;
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t capacity_ = 0;
};

// A view for a file just opened, unless it is open for writing or the mode
// asks libtiff not to map it ("m").
void offerFileView(TIFF* tif, const std::string& mode);
FileView* fileViewOf(TIFF* tif);  // null when the file has none
void dropFileView(TIFF* tif);     // before the file is closed

// ------------------------------------------------------------ handlers
using Handler = void(int32_t nlhs, krArray* plhs[], int32_t nrhs, const krArray* prhs[], const korvel::CommandRow* row);
Handler getField;
Handler setField;
Handler readEncodedStrip;
Handler readEncodedTile;
Handler writeEncodedStrip;
Handler writeEncodedTile;

}  // namespace tiffgate

namespace tiffgate {

// ------------------------------------------------------- passing rules
// libtiff hands a tag over by the rule of its field description, and a
// wrong guess writes through a pointer it never got. These ask libtiff for
// the field first and refuse (nullopt / 0) where the rule differs.
bool isAnonymousField(TIFF* tif, uint32_t tag);
struct CountedValue {
    uint32_t count;
    const void* data;
};
// A counted value whose elements are elementBytes wide.
std::optional<CountedValue> getCountedField(TIFF* tif, uint32_t tag, int elementBytes);
int setCountedField(TIFF* tif, uint32_t tag, uint32_t count, const void* data, int elementBytes);

}  // namespace tiffgate
