// The commands that open, close and walk files and number strips and tiles.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/file.h"
#include "tiffgate.h"

namespace tiffgate {

// Carries out the commands that open and close TIFF files, move between directories, and number
// strips and tiles. openFile registers a handle and returns its id; the handlers that work on an
// open file turn that id back into a TIFF* first, make their libtiff call, and either fill plhs[0]
// or raise an error. libtiff counts directories, strips and tiles from 0 while callers see them
// from 1, so results gain 1 on the way out. closeFile takes the id out of the table before it
// closes the file.
void installGeoTiffExtender();

using korvel::CommandRow;

namespace {

void putDouble(krArray* plhs[], double value) { plhs[0] = krCreateDoubleScalar(value); }

}  // namespace

// libtiff opening by name would wait for ever on a pipe nobody writes
// (for reading as for writing) and read a device without end, so the
// module opens the file itself through the platform's door, which looks
// the name up before it opens anything, and hands libtiff only a regular
// file: for reading, a descriptor of it; for writing, a session of
// write_session.cpp.
void openFile(int32_t, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow*) {
    const std::string name = unpackCharArgument(prhs[0], "file");
    const std::string mode = unpackCharArgument(prhs[1], "access mode");
    installGeoTiffExtender();
    TIFF* tif = nullptr;
    int error = 0;
    // A mode such as "r" takes the reading branch. "r+", "w", "a" and an empty mode all go to
    // openForWriting, because "r+" starts with 'r' but also writes.
    if (!mode.empty() && mode[0] == 'r' && mode.rfind("r+", 0) != 0) {
        const int fd = korvel::platform::openOutsideFile(name, UINT64_MAX, nullptr);
        // libtiff keeps the name for TIFFFileName and its messages; the
        // descriptor is its own from here on, closed by TIFFClose.
        tif = fd < 0 ? nullptr : TIFFFdOpen(fd, name.c_str(), mode.c_str());
        // TIFFFdOpen leaves the descriptor open when it fails, so it has to be closed here or it
        // would leak.
        if (!tif && fd >= 0) ::close(fd);
    } else {
        tif = openForWriting(name, mode);
        // errno is copied at once, before a later call can overwrite it.
        if (!tif) error = errno;
    }
    if (!tif) failWithCause(error, "open:unableToOpenFile", "Unable to open TIFF file \"%s\".", name.c_str());
    // The id comes first: if none is left, rememberOpenFile gives the handle up and raises, and no
    // view has yet been stored for it.
    plhs[0] = packTiffFileId(rememberOpenFile(tif));
    offerFileView(tif, mode);
}

void closeFile(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow*) {
    // The id and the file view are gone before the close is tried, so an id whose close fails
    // cannot be used again. An unknown id yields null, and the command then does nothing.
    TIFF* tif = forgetOpenFile(unpackTiffFileIdValue(prhs[0]));
    if (!tif) return;
    const char* libtiffName = TIFFFileName(tif);
    // Copied because libtiff's own string dies with the handle, and the error message below still
    // needs it.
    const std::string name = libtiffName ? libtiffName : "";
    int error = 0;
    if (!closeWritingAll(tif, error)) failWithCause(error, "close:failure", "Unable to write TIFF file \"%s\".", name.c_str());
}

void getVersion(int32_t, krArray* plhs[], int32_t, const krArray*[], const CommandRow*) {
    plhs[0] = krCreateString(TIFFGetVersion());
}

void currentDirectory(int32_t, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    // The first directory is 0 in libtiff and is reported as 1.
    putDouble(plhs, static_cast<uint16_t>(TIFFCurrentDirectory(tif) + 1));
}

void lastDirectory(int32_t, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    plhs[0] = krCreateLogicalScalar(TIFFLastDirectory(tif) != 0);
}

void isTiled(int32_t, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    plhs[0] = krCreateLogicalScalar(TIFFIsTiled(tif) == 1);
}

void numberOfStrips(int32_t, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    putDouble(plhs, TIFFNumberOfStrips(tif));
}

void numberOfTiles(int32_t, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    putDouble(plhs, TIFFNumberOfTiles(tif));
}

void readDirectory(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    if (TIFFReadDirectory(tif) == 0) fail("readDirectory:failure", "Unable to read the next directory.");
}

void rewriteDirectory(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    // Cleared first so that a value left by some earlier call is not reported as the cause of this
    // failure.
    errno = 0;
    if (TIFFRewriteDirectory(tif) == 0) {
        failWithCause(errno, "rewriteDirectory:failure", "Unable to rewrite the current directory.");
    }
}

void writeDirectory(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    errno = 0;
    if (TIFFWriteDirectory(tif) == 0) failWithCause(errno, "writeDirectory:failure", "Unable to write the current directory.");
}

void setDirectory(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const uint16_t n = unpackDirectoryNumber(prhs[1]);
    if (TIFFSetDirectory(tif, n) == 0) {
        // n is libtiff's zero-based index; adding 1 reports n = 2 as dirnum = 3, the number
        // currentDirectory would give.
        fail("setDirectory:failure", "Unable to change to directory with dirnum = %u.", n + 1u);
    }
}

void setSubDirectory(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const uint32_t offset = unpackDirectoryOffset(prhs[1]);
    uint16_t count = 0;
    // The list stays in libtiff's memory and belongs to the current directory, so it is searched
    // before the directory is changed.
    const uint64_t* offsets = nullptr;
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets) != 1 || count == 0 || !offsets) {
        fail("noSubDirectories", "No subdirectories exist in the current directory.");
    }
    bool listed = false;
    // Only an offset found in the SubIFD list is passed on, since libtiff would otherwise try to
    // read a directory at whatever position it is given.
    for (uint16_t i = 0; i < count; ++i) listed = listed || offsets[i] == offset;
    if (!listed) {
        fail("noSuchSubDirectory", "The given subdirectory offset does not correspond to any existing subdirectory.");
    }
    if (TIFFSetSubDirectory(tif, offset) == 0) {
        fail("setSubDirectory:failure", "Unable to change to sub directory with offset %u bytes.", offset);
    }
}

void computeStrip(int32_t, krArray* plhs[], int32_t nrhs, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const ImageMetadata md = retrieveImageMetadata(tif);
    uint32_t y = unpackRowNumber(prhs[1]);
    // A row past the end counts as the last one: with imageLength 100, y = 250 becomes 99. A
    // length of 0 skips this, because 0 - 1 would wrap round to the largest uint32_t.
    if (md.imageLength > 0 && y >= md.imageLength) y = md.imageLength - 1;
    // The third argument is optional, so the count is checked before prhs[2] is touched.
    const uint16_t plane = unpack_tsample_t(nrhs, nrhs > 2 ? prhs[2] : nullptr, md);
    putDouble(plhs, static_cast<uint32_t>(TIFFComputeStrip(tif, y, plane) + 1));
}

void computeTile(int32_t, krArray* plhs[], int32_t nrhs, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const ImageMetadata md = retrieveImageMetadata(tif);
    PixelXY p = unpackPixelXY(prhs[1]);
    const uint16_t plane = unpack_tsample_t(nrhs, nrhs > 2 ? prhs[2] : nullptr, md);
    // Each axis is clamped by itself: in a 640 by 480 image the point (700, 10) becomes (639, 10).
    if (md.imageWidth > 0 && p.x >= md.imageWidth) p.x = md.imageWidth - 1;
    if (md.imageLength > 0 && p.y >= md.imageLength) p.y = md.imageLength - 1;
    // The 0 is the depth coordinate, which the command does not take from its caller.
    putDouble(plhs, static_cast<uint32_t>(TIFFComputeTile(tif, p.x, p.y, 0, plane) + 1));
}

}  // namespace tiffgate
