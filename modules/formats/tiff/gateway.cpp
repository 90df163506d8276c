// The gateway: command lookup, the libtiff handlers set on every call, the
// forwarding of libtiff warnings, the GeoTIFF tag extender and the exit
// hook that closes what is left open.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "error_id.h"
#include "handle_table.h"
#include "module_entry.h"
#include "platform/failure_cause.h"
#include "tiffgate.h"
#include "libkr_host.h"

namespace tiffgate {

// Dispatches the module's commands: the entry function at the end registers the exit hook, reads
// the command name, sets the libtiff handlers, finds the row in kTiffCommandTable and runs its
// handler. Warnings that libtiff raises meanwhile wait in pendingWarnings until
// flushLibraryWarnings issues them; fail, failWithCause and warn flush first, so messages keep
// their order. openFiles links the ids callers hold to TIFF* handles, and closeOpenHandles empties
// it at exit. libtiffRestorer puts back the handlers and the extender that were found.
void closeFile(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void computeStrip(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void computeTile(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void currentDirectory(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void getVersion(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void isTiled(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void lastDirectory(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void numberOfStrips(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void numberOfTiles(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void openFile(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void readDirectory(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void rewriteDirectory(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void setDirectory(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void setSubDirectory(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);
void writeDirectory(int32_t, krArray*[], int32_t, const krArray*[], const korvel::CommandRow*);

namespace {

constexpr std::string_view kModule = "tiffgate";

// The argument limits leave out the command name itself: computeStrip takes 2 to 3, which are the
// file id, the row and an optional plane. The libtiff name in the last column is compared with the
// module text of a warning, so it has to match libtiff's spelling exactly.
const TiffCommandRow kTiffCommandTable[] = {
    {{"close", closeFile, 1, 1}, 0, "TIFFClose"},
    {{"computeStrip", computeStrip, 2, 3}, 1, "TIFFComputeStrip"},
    {{"computeTile", computeTile, 2, 3}, 2, "TIFFComputeTile"},
    {{"currentDirectory", currentDirectory, 1, 1}, 3, "TIFFCurrentDirectory"},
    {{"getField", getField, 2, 2}, 5, "TIFFGetField"},
    {{"getVersion", getVersion, 0, 0}, 6, "TIFFGetVersion"},
    {{"isTiled", isTiled, 1, 1}, 7, "TIFFIsTiled"},
    {{"lastDirectory", lastDirectory, 1, 1}, 8, "TIFFLastDirectory"},
    {{"numberOfStrips", numberOfStrips, 1, 1}, 9, "TIFFNumberOfStrips"},
    {{"numberOfTiles", numberOfTiles, 1, 1}, 10, "TIFFNumberOfTiles"},
    {{"open", openFile, 2, 2}, 11, "TIFFOpen"},
    {{"readDirectory", readDirectory, 1, 1}, 12, "TIFFReadDirectory"},
    {{"readEncodedStrip", readEncodedStrip, 2, 2}, 13, "TIFFReadEncodedStrip"},
    {{"readEncodedTile", readEncodedTile, 2, 3}, 14, "TIFFReadEncodedTile"},
    {{"rewriteDirectory", rewriteDirectory, 1, 1}, 15, "TIFFRewriteDirectory"},
    {{"setDirectory", setDirectory, 2, 2}, 16, "TIFFSetDirectory"},
    {{"setField", setField, 3, 3}, 17, "TIFFSetField"},
    {{"setSubDirectory", setSubDirectory, 2, 2}, 18, "TIFFSetSubDirectory"},
    {{"writeDirectory", writeDirectory, 1, 1}, 19, "TIFFWriteDirectory"},
    {{"writeEncodedStrip", writeEncodedStrip, 3, 5}, 20, "TIFFWriteEncodedStrip"},
    {{"writeEncodedTile", writeEncodedTile, 3, 5}, 21, "TIFFWriteEncodedTile"},
};

const TiffCommandRow& findCommand(const std::string& name, int32_t nargs) {
    for (const TiffCommandRow& row : kTiffCommandTable) {
        // The comparison is exact, so case counts: "Open" does not find "open".
        if (name != row.name) continue;
        if (nargs < row.minArgs) fail("notEnoughInputs", "Not enough input arguments.");
        if (nargs > row.maxArgs) fail("tooManyInputs", "Too many input arguments.");
        return row;
    }
    // fail raises an error and does not come back, which is why no return follows the loop.
    fail("InvalidOperation", "Unrecognized operation:  \"%s\"", name.c_str());
}

bool isLibtiffFunctionName(const char* text) {
    for (const TiffCommandRow& row : kTiffCommandTable) {
        if (row.libtiffFunction[0] != '\0' && std::strcmp(row.libtiffFunction, text) == 0) return true;
    }
    return false;
}

// ------------------------------------------------------------ warnings

struct PendingWarning {
    std::string identifier;
    std::string message;
};
// The warning handler is given no context pointer of its own, so the queue has to be reachable as
// a global.
std::vector<PendingWarning> pendingWarnings;

// libtiff's warning handler: runs inside libtiff, so it only records (no
// array-library call, nothing that throws); the gateway issues the record
// once libtiff has returned.
void tiffWarningHandler(const char* module, const char* format, va_list args) noexcept {
    try {
        char text[2048];
        std::size_t used = 0;
        std::string identifier = korvel::errorId(kModule, "libraryWarning");
        if (module) {
            // snprintf returns the length it wanted, not the length it stored, so used is clamped
            // below. Two bytes of the buffer stay reserved for the final '.' and the terminator.
            used = static_cast<std::size_t>(std::snprintf(text, sizeof text - 1, "%s: ", module));
            if (used > sizeof text - 2) used = sizeof text - 2;
            // The module text enters the identifier only if it is a function name from the table;
            // libtiff also passes other text there, such as a file name.
            if (isLibtiffFunctionName(module)) identifier = korvel::errorId(kModule, module, "libraryWarning");
        }
        const int more = std::vsnprintf(text + used, sizeof text - 1 - used, format, args);
        if (more > 0) {
            const std::size_t whole = used + static_cast<std::size_t>(more);
            // With used = 10 and more = 3000, whole is 3010 and used becomes 2046. The next line
            // may shorten it further so that a multi-byte character is not split; the '.' then
            // lands at index 2046 at the latest and the terminator at 2047.
            used = std::min(whole, sizeof text - 2);
            if (used < whole) used = korvel::kr::wholeUtf8Length(std::string_view(text, used));
        }
        text[used++] = '.';
        text[used] = '\0';
        pendingWarnings.push_back({std::move(identifier), text});
    } catch (...) {
        // Out of memory inside libtiff's callback: the warning is lost, the
        // call goes on.
    }
}

// ------------------------------------------------------------ open files

korvel::HandleTable<TIFF*> openFiles;

// ------------------------------------------------------- GeoTIFF fields

char kPixelScaleName[] = "ModelPixelScaleTag";
// These names are char arrays rather than literals because TIFFFieldInfo declares its name member
// as a non-const char*.
char kTransformationName[] = "ModelTransformationTag";
char kTiepointName[] = "ModelTiepointTag";
char kKeyDirectoryName[] = "GeoKeyDirectoryTag";
char kDoubleParamsName[] = "GeoDoubleParamsTag";
char kAsciiParamsName[] = "GeoASCIIParamsTag";

// The numbers before each name are the change flag and the pass-count flag. With pass-count 1,
// TIFF_VARIABLE makes libtiff hand over a 16-bit count and a pointer, the case 2 of
// getCountedField. The ASCII entry has 0 there and is passed as a plain terminated string, which
// readText handles in its second branch.
const TIFFFieldInfo kGeoTiffFieldInfo[] = {
    {33550, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kPixelScaleName},
    {34264, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kTransformationName},
    {33922, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kTiepointName},
    {34735, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_SHORT, FIELD_CUSTOM, 1, 1, kKeyDirectoryName},
    {34736, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kDoubleParamsName},
    {34737, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kAsciiParamsName},
};

bool extenderNotInstalled = true;
TIFFExtendProc previousExtender = nullptr;

// libtiff calls this while it sets up a directory, so the GeoTIFF tags are known before any are
// read. The extender found earlier is called as well, so tags that other code registered keep
// working.
void geoTiffTagExtender(TIFF* tif) {
    TIFFMergeFieldInfo(tif, kGeoTiffFieldInfo, sizeof kGeoTiffFieldInfo / sizeof kGeoTiffFieldInfo[0]);
    if (previousExtender) previousExtender(tif);
}

// libtiff's handlers as the module found them, kept by the first call.
bool handlersSet = false;
TIFFErrorHandler previousErrorHandler = nullptr;
TIFFErrorHandler previousWarningHandler = nullptr;

void setLibtiffHandlers() {
    // A null handler stops libtiff from printing its errors; the commands report failures
    // themselves from the return values.
    const TIFFErrorHandler error = TIFFSetErrorHandler(nullptr);
    const TIFFErrorHandler warning = TIFFSetWarningHandler(tiffWarningHandler);
    // The handlers are set again on every call, but what was there is saved only once: on a later
    // call the handler found would normally be this module's own, and restoring that would defeat
    // LibtiffRestorer.
    if (!handlersSet) {
        handlersSet = true;
        previousErrorHandler = error;
        previousWarningHandler = warning;
    }
}

// libtiff must never call into this code once it is unloaded: the extender
// and handlers found before are put back when the module goes.
struct LibtiffRestorer {
    // Runs when the module's static objects are destroyed. As libtiffRestorer is defined after
    // pendingWarnings, it goes first, so the warning handler is detached before its queue
    // disappears. The flags leave libtiff untouched if nothing was installed.
    ~LibtiffRestorer() {
        if (!extenderNotInstalled) TIFFSetTagExtender(previousExtender);
        if (handlersSet) {
            TIFFSetErrorHandler(previousErrorHandler);
            TIFFSetWarningHandler(previousWarningHandler);
        }
    }
} libtiffRestorer;

const korvel::ModuleErrors kEntryErrors{"KORVEL:tiffgate:outOfMemory", "KORVEL:tiffgate:internalError"};

// The exit hook: one warning per file still open, then the file is closed.
// Every file is closed, whatever memory is left for telling of it: a
// warning that cannot be made stops no other file's close.
void closeOpenHandles() {
    korvel::guardModuleEntry(kEntryErrors, [] {
        korvel::FirstFailure failure;
        // Each entry leaves the table as it is taken, so the loop ends even if warning or closing
        // fails for some file.
        while (const auto open = openFiles.takeFirst()) {
            TIFF* tif = open->second;
            // libtiff's copy of the name goes with the file.
            std::string kept;
            failure.attempt([&] {
                const char* name = TIFFFileName(tif);
                kept = name ? name : "";
                warn("closingFileHandle", "Closing open TIFF file handle for %s.", kept.c_str());
            });
            // The view reads through the handle's descriptor and is keyed by the handle, so it
            // goes before the close.
            dropFileView(tif);
            int error = 0;
            const bool written = closeWritingAll(tif, error);
            failure.attempt([&] {
                if (!written) {
                    const std::string text = korvel::platform::withFailureCause(
                        "Unable to write TIFF file \"" + kept + "\".", error);
                    // The text goes through "%s" because a file name may contain a '%', which must
                    // not be read as a format.
                    warn("close:failure", "%s", text.c_str());
                }
                // Flushed for each file, so warnings libtiff raised during a close appear beside
                // the file they concern.
                flushLibraryWarnings();
            });
        }
        failure.raise();
    });
}

}  // namespace

void installGeoTiffExtender() {
    // Installing twice would store geoTiffTagExtender itself as previousExtender, and it would
    // then call itself without end.
    if (!extenderNotInstalled) return;
    extenderNotInstalled = false;
    previousExtender = TIFFSetTagExtender(geoTiffTagExtender);
}

void flushLibraryWarnings() {
    std::vector<PendingWarning> due;
    // The queue is emptied before the first warning is issued, so a record is not issued again if
    // issuing one leads to another flush or an error.
    due.swap(pendingWarnings);
    for (const PendingWarning& w : due) kepWarnMsgIdAndTxt(w.identifier.c_str(), "%s", w.message.c_str());
}

void fail(const char* idTail, const char* format, ...) {
    flushLibraryWarnings();
    const std::string id = korvel::errorId(kModule, idTail);
    va_list args;
    va_start(args, format);
    // Raises the error and does not return, so callers go on without a check of their own after
    // calling fail.
    krVErrMsgIdAndTxt(id.c_str(), format, args);
}

namespace {

// A message of the module's own format, cut at a whole character where it
// is longer than the room a message has.
std::string formatted(const char* format, va_list args) {
    char text[2048];
    const int length = std::vsnprintf(text, sizeof text, format, args);
    // A length of 2048 already means a cut, because the terminator takes one of the 2048 bytes.
    // For a length of 3000, 2047 bytes are stored and then shortened to the last whole UTF-8
    // character.
    if (length >= static_cast<int>(sizeof text)) text[korvel::kr::wholeUtf8Length(std::string_view(text, sizeof text - 1))] = '\0';
    return text;
}

}  // namespace

// The caller passes the error number as a value taken right after the failed call, since the flush
// here could already change errno.
void failWithCause(int error, const char* idTail, const char* format, ...) {
    flushLibraryWarnings();
    va_list args;
    va_start(args, format);
    const std::string text = korvel::platform::withFailureCause(formatted(format, args), error);
    va_end(args);
    // The finished text is passed through "%s", as it may hold a '%' from a file name.
    krErrMsgIdAndTxt(korvel::errorId(kModule, idTail).c_str(), "%s", text.c_str());
}

void warn(const char* idTail, const char* format, ...) {
    flushLibraryWarnings();
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    kepWarnMsgIdAndTxt(korvel::errorId(kModule, idTail).c_str(), "%s", text.c_str());
}


// Takes charge of tif whether or not it succeeds: if no id is left, the handle is given up through
// discardWriting before the error is raised, so the caller must not use it afterwards.
uint32_t rememberOpenFile(TIFF* tif) {
    const auto id = openFiles.add(tif);
    if (!id) {
        discardWriting(tif);
        fail("open:unableToOpenFile", "No TIFF file identifier is left in this session.");
    }
    return *id;
}

// Hands the handle back to the caller, who must now close it. Unlike unpackTiffFileId, it answers
// an unknown id with null instead of an error, which lets a second close of the same file pass
// quietly.
TIFF* forgetOpenFile(uint32_t id) {
    const auto tif = openFiles.find(id);
    if (!tif) return nullptr;
    openFiles.remove(id);
    dropFileView(*tif);
    return *tif;
}

// Raises an error for an id that is not in the table, so handlers can use the result without
// testing it for null.
TIFF* unpackTiffFileId(const krArray* argument, const korvel::CommandRow* row) {
    const uint32_t id = unpackTiffFileIdValue(argument);
    (void)row;
    const auto tif = openFiles.find(id);
    if (!tif) fail("unpackTiffFileId:invalidFileId", "Invalid TIFF file ID.");
    return *tif;
}

}  // namespace tiffgate

using namespace tiffgate;

KORVEL_MODULE_ENTRY(tiffgate::kEntryErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    // Registered before any command runs, so a file opened by this call is already covered by the
    // exit hook.
    kepAtExit(closeOpenHandles);
    const std::string name = korvel::commandNameArgument(kModule, nrhs, prhs);
    setLibtiffHandlers();
    const TiffCommandRow& row = findCommand(name, nrhs - 1);
    // Both the count and the pointer step over the command name, so a handler finds its own first
    // argument, often the file id, at prhs[0].
    row.handler(nlhs, plhs, nrhs - 1, prhs + 1, &row);
    // Reached only when the handler returns normally; on an error, fail or failWithCause has
    // already flushed.
    flushLibraryWarnings();
}
