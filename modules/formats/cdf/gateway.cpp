// The gateway: the command table and its lookup, the open files as small
// identifiers, the exit hook that closes what is left open, the constant
// table and the commands that open, create, close and delete files.
#include <cstring>
#include <map>
#include <string>

#include "cdfgate.h"
#include "handle_table.h"
#include "module_entry.h"

namespace cdfgate {

namespace {

// Binds a command name and its argument limits to a handler. findCommand hands a row to the module
// entry, which calls the handler and passes it the same row, so a handler can tell which command
// it was called as. The nested braces in the table fill the CommandRow base first, then the field
// added here.
struct CdfCommandRow : CommandRow {
    int32_t code;
};

// The two numbers after each handler are the fewest and the most arguments, not counting the
// command name. Handlers such as openCdf read prhs[0] without a count check of their own, so
// lowering a minimum here would let them read past the arguments. Two names, putAttrEntry and
// putAttrgEntry, share one handler.
const CdfCommandRow kCdfCommandTable[] = {
    {{"close", closeCdf, 1, 1}, 1},
    {{"closeVar", closeVar, 2, 2}, 2},
    {{"computeEpoch", computeEpoch, 1, 1}, 3},
    {{"computeEpoch16", computeEpoch16, 1, 1}, 4},
    {{"create", createCdf, 1, 1}, 5},
    {{"createAttr", createAttr, 3, 3}, 6},
    {{"createVar", createVar, 7, 7}, 7},
    {{"delete", deleteCdf, 1, 1}, 8},
    {{"deleteAttr", deleteAttr, 2, 2}, 9},
    {{"deleteAttrEntry", deleteAttrEntry, 3, 3}, 10},
    {{"deleteAttrgEntry", deleteAttrgEntry, 3, 3}, 11},
    {{"deleteVar", deleteVar, 2, 2}, 12},
    {{"deleteVarRecords", deleteVarRecords, 4, 4}, 13},
    {{"epochBreakdown", epochBreakdown, 1, 1}, 14},
    {{"epoch16Breakdown", epoch16Breakdown, 1, 1}, 15},
    {{"getAttrName", getAttrName, 2, 2}, 16},
    {{"getAttrNum", getAttrNum, 2, 2}, 17},
    {{"getAttrgEntry", getAttrgEntry, 3, 3}, 18},
    {{"getAttrMaxEntry", getAttrMaxEntry, 2, 2}, 19},
    {{"getAttrMaxgEntry", getAttrMaxgEntry, 2, 2}, 20},
    {{"getAttrScope", getAttrScope, 2, 2}, 21},
    {{"getAttrEntry", getAttrEntry, 3, 3}, 22},
    {{"getCacheSize", getCacheSize, 1, 1}, 23},
    {{"getChecksum", getChecksum, 1, 1}, 24},
    {{"getCompression", getCompression, 1, 1}, 25},
    {{"getCompressionCacheSize", getCompressionCacheSize, 1, 1}, 26},
    {{"getCopyright", getCopyright, 1, 1}, 27},
    {{"getFormat", getFormat, 1, 1}, 28},
    {{"getLibraryVersion", getLibraryVersion, 0, 0}, 29},
    {{"getLibraryCopyright", getLibraryCopyright, 0, 0}, 30},
    {{"getMajority", getMajority, 1, 1}, 31},
    {{"getName", getName, 1, 1}, 32},
    {{"getNumAttrgEntries", getNumAttrgEntries, 2, 2}, 33},
    {{"getNumAttrEntries", getNumAttrEntries, 2, 2}, 34},
    {{"getNumgAttributes", getNumgAttributes, 1, 1}, 35},
    {{"getNumvAttributes", getNumvAttributes, 1, 1}, 36},
    {{"getReadOnlyMode", getReadOnlyMode, 1, 1}, 37},
    {{"getStageCacheSize", getStageCacheSize, 1, 1}, 38},
    {{"getValidate", getValidate, 0, 0}, 39},
    {{"getVarAllocRecords", getVarAllocRecords, 2, 2}, 40},
    {{"getVarCacheSize", getVarCacheSize, 2, 2}, 41},
    {{"getVarName", getVarName, 2, 2}, 42},
    {{"getVarNum", getVarNum, 2, 2}, 43},
    {{"getVarPadValue", getVarPadValue, 2, 2}, 44},
    {{"getVarReservePercent", getVarReservePercent, 2, 2}, 45},
    {{"getVersion", getVersion, 1, 1}, 46},
    {{"getVarBlockingFactor", getVarBlockingFactor, 2, 2}, 47},
    {{"getVarCompression", getVarCompression, 2, 2}, 48},
    {{"getVarData", getVarData, 3, 4}, 49},
    {{"getVarMaxWrittenRecNum", getVarMaxWrittenRecNum, 2, 2}, 50},
    {{"getVarMaxAllocRecNum", getVarMaxAllocRecNum, 2, 2}, 51},
    {{"getVarNumRecsWritten", getVarNumRecsWritten, 2, 2}, 52},
    {{"getVarRecordData", getVarRecordData, 3, 3}, 53},
    {{"getVarSparseRecords", getVarSparseRecords, 2, 2}, 54},
    {{"hyperGetVarData", hyperGetVarData, 8, 8}, 55},
    {{"hyperPutVarData", hyperPutVarData, 9, 9}, 56},
    {{"inquire", inquire, 1, 1}, 57},
    {{"inquireVar", inquireVar, 2, 2}, 58},
    {{"inquireAttr", inquireAttr, 2, 2}, 59},
    {{"inquireAttrgEntry", inquireAttrgEntry, 3, 3}, 60},
    {{"inquireAttrEntry", inquireAttrEntry, 3, 3}, 61},
    {{"open", openCdf, 1, 1}, 62},
    {{"putAttrEntry", putAttrEntry, 5, 5}, 63},
    {{"putAttrgEntry", putAttrEntry, 5, 5}, 64},
    {{"putVarData", putVarData, 5, 5}, 65},
    {{"putVarRecordData", putVarRecordData, 4, 4}, 66},
    {{"renameAttr", renameAttr, 3, 3}, 67},
    {{"renameVar", renameVar, 3, 3}, 68},
    {{"setCacheSize", setCacheSize, 2, 2}, 69},
    {{"setChecksum", setChecksum, 2, 2}, 70},
    {{"setCompression", setCompression, 2, 3}, 71},
    {{"setCompressionCacheSize", setCompressionCacheSize, 2, 2}, 72},
    {{"setFormat", setFormat, 2, 2}, 73},
    {{"setMajority", setMajority, 2, 2}, 74},
    {{"setReadOnlyMode", setReadOnlyMode, 2, 2}, 75},
    {{"setStageCacheSize", setStageCacheSize, 2, 2}, 76},
    {{"setValidate", setValidate, 1, 1}, 77},
    {{"setVarAllocBlockRecords", setVarAllocBlockRecords, 4, 4}, 78},
    {{"setVarBlockingFactor", setVarBlockingFactor, 3, 3}, 79},
    {{"setVarCacheSize", setVarCacheSize, 3, 3}, 80},
    {{"setVarsCacheSize", setVarsCacheSize, 2, 2}, 81},
    {{"setVarPadValue", setVarPadValue, 3, 3}, 82},
    {{"setVarReservePercent", setVarReservePercent, 3, 3}, 83},
    {{"setVarSparseRecords", setVarSparseRecords, 3, 3}, 84},
    {{"setVarInitialRecs", setVarInitialRecs, 3, 3}, 85},
    {{"setVarCompression", setVarCompression, 3, 4}, 86},
    {{"getConstantNames", getConstantNames, 0, 0}, 87},
    {{"getConstantValue", getConstantValue, 1, 1}, 88},
};

// Scans the table from the top for an exact match, case included, then checks the argument count
// before any handler runs. The returned reference points into the constant table, so it stays
// valid after the call. The code relies on the error calls not returning: nothing is returned
// after the last one.
const CdfCommandRow& findCommand(const std::string& name, int32_t nargs) {
    for (const CdfCommandRow& row : kCdfCommandTable) {
        if (name != row.name) continue;
        // Picks the wording only. With 2 arguments, getVarData (3 to 4) reports "at least 3 are
        // required"; with none, open (exactly 1) reports "1 are required". Both texts must take
        // the same three values in the same order.
        const bool fixed = row.minArgs == row.maxArgs;
        if (nargs < row.minArgs) {
            krErrMsgIdAndTxt(errorId("tooFewInputs").c_str(),
                             fixed ? "%d inputs were given to %s, but %d are required."
                                   : "%d inputs were given to %s, but at least %d are required.",
                             nargs, row.name, row.minArgs);
        }
        // With 5 arguments, getVarData reports "no more than 4 are allowed".
        if (nargs > row.maxArgs) {
            krErrMsgIdAndTxt(errorId("tooManyInputs").c_str(),
                             fixed ? "%d inputs were given to %s, but %d are required."
                                   : "%d inputs were given to %s, but no more than %d are allowed.",
                             nargs, row.name, row.maxArgs);
        }
        return row;
    }
    // Reached only when no row has the name, so "Open" ends here although "open" is a command.
    krErrMsgIdAndTxt(errorId("invalidOperation").c_str(), "Unrecognized operation:  \"%s\".", name.c_str());
}

// Names must be unique and in upper case, since getConstantValue raises its input to upper case
// before the lookup. Values may repeat: GLOBAL_SCOPE, CDF_INT1 and ROW_MAJOR are all 1, so a value
// cannot be turned back into a name.
const NamedValue kCdfConstantTable[] = {
    {2, "VARIABLE_SCOPE"}, {1, "GLOBAL_SCOPE"}, {41, "CDF_BYTE"}, {51, "CDF_CHAR"}, {45, "CDF_DOUBLE"},
    {31, "CDF_EPOCH"}, {32, "CDF_EPOCH16"}, {44, "CDF_FLOAT"}, {1, "CDF_INT1"}, {2, "CDF_INT2"},
    {4, "CDF_INT4"}, {21, "CDF_REAL4"}, {22, "CDF_REAL8"}, {52, "CDF_UCHAR"}, {11, "CDF_UINT1"},
    {12, "CDF_UINT2"}, {14, "CDF_UINT4"}, {1, "MD5_CHECKSUM"}, {0, "NO_CHECKSUM"}, {2, "OTHER_CHECKSUM"},
    {3, "AHUFF_COMPRESSION"}, {5, "GZIP_COMPRESSION"}, {2, "HUFF_COMPRESSION"}, {1, "RLE_COMPRESSION"},
    {0, "NO_COMPRESSION"}, {0, "OPTIMAL_ENCODING_TREES"}, {0, "RLE_OF_ZEROS"}, {1, "NETWORK_ENCODING"},
    {2, "SUN_ENCODING"}, {3, "VAX_ENCODING"}, {4, "DECSTATION_ENCODING"}, {5, "SGI_ENCODING"},
    {6, "IBMPC_ENCODING"}, {7, "IBMRS_ENCODING"}, {8, "HOST_ENCODING"}, {9, "MAC_ENCODING"},
    {11, "HP_ENCODING"}, {12, "NEXT_ENCODING"}, {13, "ALPHAOSF1_ENCODING"}, {14, "ALPHAVMSD_ENCODING"},
    {15, "ALPHAVMSG_ENCODING"}, {16, "ALPHAVMSI_ENCODING"}, {2, "MULTI_FILE"}, {1, "SINGLE_FILE"},
    {1, "ROW_MAJOR"}, {2, "COLUMN_MAJOR"}, {0, "READONLYOFF"}, {-1, "READONLYON"}, {0, "NO_SPARSERECORDS"},
    {1, "PAD_SPARSERECORDS"}, {2, "PREV_SPARSERECORDS"}, {-1, "VARY"}, {0, "NOVARY"}, {-1, "VALIDATEFILEON"},
    {0, "VALIDATEFILEOFF"},
};

// Built from the table on the first call and kept afterwards. The map sorts by name, which gives
// getConstantNames its order.
const std::map<std::string, double>& constantMap() {
    static const std::map<std::string, double> map = [] {
        std::map<std::string, double> m;
        // If a name were in the table twice, emplace would keep the first value and drop the later
        // one without notice.
        for (const NamedValue& r : kCdfConstantTable) m.emplace(r.name, double(r.value));
        return m;
    }();
    return map;
}

// The one table of open files, made on first use. registerFile adds to it, unpackCDFId looks files
// up, and endFile and the exit hook take them out.
korvel::HandleTable<CDFid>& openHandles() {
    static korvel::HandleTable<CDFid> set;
    return set;
}

// Shared by the module entry and the exit hook, so both are guarded with the same pair of error
// identifiers.
const korvel::ModuleErrors kEntryErrors{"KORVEL:cdflib:outOfMemory", "KORVEL:cdflib:internalError"};

// The exit hook. Every file is closed, whatever memory is left for telling
// of it: a warning that cannot be made stops no other file's close.
void closeOpenHandles() {
    korvel::guardModuleEntry(kEntryErrors, [] {
        auto& set = openHandles();
        // Leaves before the general warning, so an exit with nothing open is silent.
        if (set.size() == 0) return;
        korvel::FirstFailure failure;
        failure.attempt([] {
            krWarningMsgIdAndTxt(errorId("closingFileHandle").c_str(), "Closing open CDF file handles.");
        });
        // The entry leaves the table before its file is closed, so a failed close is not tried
        // again and the loop ends.
        while (const auto open = set.takeFirst()) {
            const CDFid cdf = open->second;
            // The name is fetched while the file is still open, because the warning below needs it
            // after the close. The zeroed buffer leaves an empty name if the library supplies
            // none.
            char name[CDF_PATHNAME_BYTES + 1] = {};
            CDFlib(SELECT_, CDF_, cdf, CONFIRM_, CDF_NAME_, name, NULL_);
            // Changes that cannot be written (a full disk, a size limit) are
            // told of, file by file, rather than lost unseen.
            const CDFstatus s = CDFlib(SELECT_, CDF_, cdf, CLOSE_, CDF_, NULL_);
            if (s < 0) {
                failure.attempt([&] {
                    krWarningMsgIdAndTxt(errorId("closingFileHandle", "failure").c_str(),
                                         "CDF file \"%s\" could not be closed, its changes are lost: \"%s\".", name,
                                         statusText(s).c_str());
                });
            }
        }
        // Comes after the loop, so a failure kept from a warning surfaces only once every file has
        // had its close.
        failure.raise();
    });
}

// Identifiers reach the caller as a 1-by-1 uint64. 5 is stored as 5, but 0x80000001 becomes
// 0xFFFFFFFF80000001; handleNumber keeps the low word and gets the same number back in both cases.
krArray* packCDFId(uint32_t id) {
    krArray* a = krCreateNumericMatrix_730(1, 1, krUINT64_CLASS, krREAL);
    // High word: the sign extension of the low word.
    *static_cast<uint64_t*>(krGetData(a)) = uint64_t(int64_t(int32_t(id)));
    return a;
}

// Records a file the library opened or created and returns its HandleId.
krArray* registerFile(CDFid cdf) {
    const auto id = openHandles().add(cdf);
    // Without an identifier neither the caller nor the exit hook could reach the file, so it is
    // closed before the error is raised.
    if (!id) {
        CDFlib(SELECT_, CDF_, cdf, CLOSE_, CDF_, NULL_);
        krErrMsgIdAndTxt(errorId("tooManyFiles").c_str(), "No more CDF file identifiers are available.");
    }
    return packCDFId(*id);
}

// Reads the data as uint64 with no check, so the array must already have passed unpackCDFId. The
// high word takes no part in the lookup.
uint32_t handleNumber(const krArray* a) { return uint32_t(*static_cast<const uint64_t*>(krGetData(a))); }

}  // namespace

// Turns a caller's identifier into the library's handle or raises an error. The class and the
// element count are tested before the lookup, because handleNumber reads the raw data.
CDFid unpackCDFId(const krArray* a) {
    if (krGetClassID(a) != krUINT64_CLASS) {
        krErrMsgIdAndTxt(errorId("unpackCDFId", "idNotUint64Scalar").c_str(),
                         "The CDF ID argument must be a scalar uint64 value.");
    }
    // This refuses an empty array too, which has no element to read.
    if (krGetNumberOfElements(a) != 1) {
        krErrMsgIdAndTxt(errorId("unpackCDFId", "wrongNumberOfElements").c_str(),
                         "The CDF file ID argument can only have one element.");
    }
    const auto cdf = openHandles().find(handleNumber(a));
    if (!cdf) krErrMsgIdAndTxt(errorId("unpackCDFId", "invalidFileId").c_str(), "The CDF file ID argument is invalid.");
    return *cdf;
}

// Opens the file, switches it to zMode and only then registers it, so an identifier is handed out
// only for a file that is ready. In this mode the library presents rVariables as zVariables, so
// zVariable calls reach both kinds.
CDFGATE_HANDLER(openCdf) {
    const std::string name = unpackText(prhs[0]);
    CDFid cdf = nullptr;
    check(CDFlib(OPEN_, CDF_, name.c_str(), &cdf, NULL_), row);
    // The status is kept here instead of going through check, so that the file can be closed
    // before the error is raised.
    const CDFstatus s = CDFlib(SELECT_, CDF_, cdf, CDF_zMODE_, zMODEon2, NULL_);
    if (s < 0) {
        // The file is not registered, so it must not stay open in the library.
        CDFlib(SELECT_, CDF_, cdf, CLOSE_, CDF_, NULL_);
        // The text comes from the zMode call's status; the result of the close above is not looked
        // at.
        krErrMsgIdAndTxt(errorId("open", "unableToSetzMode2").c_str(), "Unable to set zMode to zMODEon2, \"%s\".",
                         statusText(s).c_str());
    }
    Results(nlhs, plhs).put(0, registerFile(cdf));
    (void)nrhs;
}

// Unlike openCdf, this registers the file straight after the library call, with no zMode step.
CDFGATE_HANDLER(createCdf) {
    const std::string name = unpackText(prhs[0]);
    CDFid cdf = nullptr;
    check(CDFcreateCDF(name.c_str(), &cdf), row);
    Results(nlhs, plhs).put(0, registerFile(cdf));
    (void)nrhs;
}

namespace {

// Shared by close and delete, which differ only in the library action applied to the file. An
// identifier that does not resolve raises an error in unpackCDFId, before the library is asked to
// do anything.
void endFile(const krArray* handle, const CommandRow* row, long action) {
    CDFid cdf = unpackCDFId(handle);
    check(CDFlib(SELECT_, CDF_, cdf, action, CDF_, NULL_), row);
    // Must follow check: if the library refuses and check raises, the identifier stays in the
    // table, so the caller can try again and the exit hook can still close the file.
    openHandles().remove(handleNumber(handle));
}

}  // namespace

CDFGATE_HANDLER(closeCdf) {
    endFile(prhs[0], row, CLOSE_);
    (void)nlhs, (void)plhs, (void)nrhs;
}

// Takes the identifier of an open file, not a file name, so a file has to be opened or created
// before it can be deleted.
CDFGATE_HANDLER(deleteCdf) {
    endFile(prhs[0], row, DELETE_);
    (void)nlhs, (void)plhs, (void)nrhs;
}

// Returns an n-by-1 cell array in the map's sorted order, not the table's: AHUFF_COMPRESSION comes
// first, though the table starts with VARIABLE_SCOPE.
CDFGATE_HANDLER(getConstantNames) {
    const auto& map = constantMap();
    krArray* cell = krCreateCellMatrix_730(map.size(), 1);
    std::size_t i = 0;
    for (const auto& [name, value] : map) krSetCell_730(cell, i++, krCreateString(name.c_str()));
    Results(nlhs, plhs).put(0, cell);
    (void)nrhs, (void)prhs, (void)row;
}

// Looks a constant up by name in any letter case and returns it as a double: "cdf_int4" becomes
// "CDF_INT4" and gives 4.
CDFGATE_HANDLER(getConstantValue) {
    if (!krIsChar(prhs[0])) {
        krErrMsgIdAndTxt(errorId("getConstantValue", "badInputDatatype").c_str(),
                         "The input to getConstantValue should have class char instead of %s.",
                         krGetClassName(prhs[0]));
    }
    std::string name = unpackText(prhs[0]);
    // Only the letters a to z change, whatever the locale; other bytes stay as they are and so
    // match no name in the table.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    const auto& map = constantMap();
    auto it = map.find(name);
    if (it == map.end()) {
        // The message shows the name after the change of case, so "foo" is reported as "FOO".
        krErrMsgIdAndTxt(errorId("getConstantValue", "unrecognizedConstantName").c_str(),
                         "\"%s\" is not a string corresponding to any known CDF constant value.", name.c_str());
    }
    Results(nlhs, plhs).put(0, krCreateDoubleScalar(it->second));
    (void)nrhs, (void)row;
}

}  // namespace cdfgate

// The first argument is the command name, and the handler sees only what follows. For "open" with
// a file name, nrhs is 2, the count checked is 1, and the handler's prhs[0] is the file name.
KORVEL_MODULE_ENTRY(cdfgate::kEntryErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    using namespace cdfgate;
    // Comes first, so the exit hook is in place before a handler can open a file.
    kepAtExit(closeOpenHandles);
    const std::string name = korvel::commandNameArgument("cdflib", nrhs, prhs);
    const CdfCommandRow& row = findCommand(name, nrhs - 1);
    row.handler(nlhs, plhs, nrhs - 1, prhs + 1, &row);
}
