// The commands that open, close and walk files and number strips and tiles.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/file.h"
#include "tiffgate.h"

namespace tiffgate {

void installGeoTiffExtender();

using korvel::CommandRow;

namespace {

void putDouble(krArray* plhs[], double value) { plhs[0] = krCreateDoubleScalar(value); }

// The file a mode opens, as a descriptor of a regular file, or -1. libtiff
// opening by name would wait for ever on a pipe nobody writes (for reading
// as for writing) and read a device without end, so the module opens the
// file itself through the platform's door, which looks the name up before
// it opens anything, and hands libtiff only a regular file. The access
// follows libtiff's reading of the mode's first two letters: "r" reads,
// "r+" updates, "a" updates or creates, "w" creates or empties, with the
// flags libtiff's own open gives them, so the kernel's permission, link
// and protected-file rules apply as to libtiff's open. A file is written
// in place; a missing one is made only where nothing stands under the name
// (never through a link to no file), and its folder is synced so that it
// keeps its name.
//
// libtiff writes where it stands, from what it read at open: two programs
// updating one file would each link their directories from the same last
// one, and one's would be lost. A file is held for writing (an exclusive
// flock, apart from the locks the writer of whole files takes) from its
// open to its close: another program's open for writing, or another open of this
// one, is refused while it is, and one made later reads what was written.
// "w" empties the file only once it holds it.
int openRegularFile(const std::string& name, const std::string& mode) {
    if (mode.empty()) return -1;
    const bool update = mode[0] == 'r' && mode.size() > 1 && mode[1] == '+';
    if (mode[0] == 'r' && !update) return korvel::platform::openOutsideFile(name, UINT64_MAX, nullptr);
    if (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') return -1;
    const int flags = update ? O_RDWR : O_RDWR | O_CREAT;
    bool made = false;
    const int fd = korvel::platform::openOutsideFileWithFlags(name, flags, nullptr, &made);
    if (fd < 0) return -1;
    int held;
    do {
        held = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (held != 0 && errno == EINTR);
    // A file system without locks is written as libtiff would write it.
    const bool heldByAnother = held != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL;
    if (heldByAnother || (mode[0] == 'w' && ::ftruncate(fd, 0) != 0) ||
        (made && !korvel::platform::syncFolderOf(name, fd))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void openFile(int32_t, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow*) {
    const std::string name = unpackCharArgument(prhs[0], "file");
    const std::string mode = unpackCharArgument(prhs[1], "access mode");
    installGeoTiffExtender();
    const int fd = openRegularFile(name, mode);
    // libtiff keeps the name for TIFFFileName and its messages; the
    // descriptor is its own from here on, closed by TIFFClose.
    TIFF* tif = fd < 0 ? nullptr : TIFFFdOpen(fd, name.c_str(), mode.c_str());
    if (!tif) {
        if (fd >= 0) ::close(fd);
        fail("open:unableToOpenFile", "Unable to open TIFF file \"%s\".", name.c_str());
    }
    plhs[0] = packTiffFileId(rememberOpenFile(tif));
    offerFileView(tif, mode);
}

void closeFile(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow*) {
    TIFF* tif = forgetOpenFile(unpackTiffFileIdValue(prhs[0]));
    if (!tif) return;
    const char* libtiffName = TIFFFileName(tif);
    const std::string name = libtiffName ? libtiffName : "";
    if (!closeWritingAll(tif)) fail("close:failure", "Unable to write TIFF file \"%s\".", name.c_str());
}

void getVersion(int32_t, krArray* plhs[], int32_t, const krArray*[], const CommandRow*) {
    plhs[0] = krCreateString(TIFFGetVersion());
}

void currentDirectory(int32_t, krArray* plhs[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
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
    if (TIFFRewriteDirectory(tif) == 0) fail("rewriteDirectory:failure", "Unable to rewrite the current directory.");
}

void writeDirectory(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    if (TIFFWriteDirectory(tif) == 0) fail("writeDirectory:failure", "Unable to write the current directory.");
}

void setDirectory(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const uint16_t n = unpackDirectoryNumber(prhs[1]);
    if (TIFFSetDirectory(tif, n) == 0) {
        fail("setDirectory:failure", "Unable to change to directory with dirnum = %u.", n + 1u);
    }
}

void setSubDirectory(int32_t, krArray*[], int32_t, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const uint32_t offset = unpackDirectoryOffset(prhs[1]);
    uint16_t count = 0;
    const uint64_t* offsets = nullptr;
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets) != 1 || count == 0 || !offsets) {
        fail("noSubDirectories", "No subdirectories exist in the current directory.");
    }
    bool listed = false;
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
    if (md.imageLength > 0 && y >= md.imageLength) y = md.imageLength - 1;
    const uint16_t plane = unpack_tsample_t(nrhs, nrhs > 2 ? prhs[2] : nullptr, md);
    putDouble(plhs, static_cast<uint32_t>(TIFFComputeStrip(tif, y, plane) + 1));
}

void computeTile(int32_t, krArray* plhs[], int32_t nrhs, const krArray* prhs[], const CommandRow* row) {
    TIFF* tif = unpackTiffFileId(prhs[0], row);
    const ImageMetadata md = retrieveImageMetadata(tif);
    PixelXY p = unpackPixelXY(prhs[1]);
    const uint16_t plane = unpack_tsample_t(nrhs, nrhs > 2 ? prhs[2] : nullptr, md);
    if (md.imageWidth > 0 && p.x >= md.imageWidth) p.x = md.imageWidth - 1;
    if (md.imageLength > 0 && p.y >= md.imageLength) p.y = md.imageLength - 1;
    putDouble(plhs, static_cast<uint32_t>(TIFFComputeTile(tif, p.x, p.y, 0, plane) + 1));
}

}  // namespace tiffgate
