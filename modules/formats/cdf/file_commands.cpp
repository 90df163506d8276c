// The file, library and attribute commands: properties of an open file as a
// whole, of the library, and of attributes and their entries' descriptions.
#include "cdfgate.h"

namespace cdfgate {

namespace {

// These tables pair the library's numeric codes with the names shown to the caller. nameOf scans
// them from the start, so the order of rows does not matter, but a code without a row ends in an
// error in the commands that use them.
const NamedValue kFormats[] = {{1, "SINGLE_FILE"}, {2, "MULTI_FILE"}};
const NamedValue kMajorities[] = {{1, "ROW_MAJOR"}, {2, "COLUMN_MAJOR"}};
const NamedValue kChecksums[] = {{0, "NO_CHECKSUM"}, {1, "MD5_CHECKSUM"}, {2, "OTHER_CHECKSUM"}};
// The library's value for on is -1, not 1, so compare with the table and not with a truth value.
const NamedValue kReadOnlyModes[] = {{-1, "READONLYon"}, {0, "READONLYoff"}};
// The codes are not contiguous, 10 has no row, so the table cannot be indexed by code. A file with
// an unlisted encoding makes inquire raise.
const NamedValue kEncodings[] = {
    {1, "NETWORK_ENCODING"}, {2, "SUN_ENCODING"}, {3, "VAX_ENCODING"}, {4, "DECSTATION_ENCODING"},
    {5, "SGi_ENCODING"}, {6, "IBMPC_ENCODING"}, {7, "IBMRS_ENCODING"}, {8, "HOST_ENCODING"},
    {9, "MAC_ENCODING"}, {11, "HP_ENCODING"}, {12, "NeXT_ENCODING"}, {13, "ALPHAOSF1_ENCODING"},
    {14, "ALPHAVMSd_ENCODING"}, {15, "ALPHAVMSg_ENCODING"}, {16, "ALPHAVMSi_ENCODING"}};
const NamedValue kValidateModes[] = {{VALIDATEFILEon, "VALIDATEFILEon"}, {VALIDATEFILEoff, "VALIDATEFILEoff"}};

// The name of an enumerated value, or the raise of (identifier, message %d).
template <std::size_t N>
krArray* enumName(const NamedValue (&table)[N], long value, const std::string& id, const char* message) {
    // message must contain exactly one %d, which receives the value. The raise has to leave the
    // function, because a null name must not reach krCreateString. The caller owns the returned
    // string.
    const char* name = nameOf(table, value);
    if (!name) krErrMsgIdAndTxt(id.c_str(), message, int(value));
    return krCreateString(name);
}

// One long property of the file: SELECT_ CDF_ id, <fn> <item> (address).
long fileLong(const krArray* handle, const CommandRow* row, long fn, long item);

// An enumerated property of the file by its name.
template <std::size_t N>
void putEnumProperty(int32_t nlhs, krArray* plhs[], const krArray* prhs[], const CommandRow* row, long fn, long item,
                     const NamedValue (&table)[N], const char* condition, const char* message) {
    // condition becomes the last word of the identifier: for a row named getFormat it is
    // "KORVEL:cdflib:getFormat:unrecognizedFormat". The property is read first, so a failing
    // library call is reported ahead of an unknown code.
    const long v = fileLong(prhs[0], row, fn, item);
    Results(nlhs, plhs).put(0, enumName(table, v, errorId(row->name, condition), message));
}

void putNumber(int32_t nlhs, krArray* plhs[], long v) { Results(nlhs, plhs).put(0, krCreateDoubleScalar(double(v))); }

// fn chooses the kind of question: CONFIRM_ asks for a setting the library holds for the open
// file, such as a cache size, and GET_ for a property of the file's contents, such as its format.
// The item must be one that yields a single long, since the library writes through the address of
// v.
long fileLong(const krArray* handle, const CommandRow* row, long fn, long item) {
    CDFid id = unpackCDFId(handle);
    long v = 0;
    check(CDFlib(SELECT_, CDF_, id, fn, item, &v, NULL_), row);
    return v;
}

// A selection that sets a value: SELECT_ CDF_ id, <item> value.
void fileSelect(const krArray* handle, const krArray* value, const CommandRow* row, long item) {
    // The item continues the SELECT_ list, so this changes how the library treats the open file,
    // not what is stored in it. filePut is the counterpart for stored properties.
    CDFid id = unpackCDFId(handle);
    const long v = unpackLongScalar(value);
    check(CDFlib(SELECT_, CDF_, id, item, v, NULL_), row);
}

// Here PUT_ stands before the item, so the new value becomes a property of the file itself.
// Whether the value is allowed, and whether the file can still take it, is left to the library,
// whose negative status raises.
void filePut(const krArray* handle, const krArray* value, const CommandRow* row, long item) {
    CDFid id = unpackCDFId(handle);
    const long v = unpackLongScalar(value);
    check(CDFlib(SELECT_, CDF_, id, PUT_, item, v, NULL_), row);
}

// Shared by the two cache commands that refuse zero before the library is asked. Other values,
// negative ones included, go on to the library.
void setCacheChecked(const krArray* prhs[], const CommandRow* row, long item) {
    CDFid id = unpackCDFId(prhs[0]);
    const long v = unpackLongScalar(prhs[1]);
    if (v == 0) krErrMsgIdAndTxt(errorId(row->name, "zeroCacheSize").c_str(), "Cache size cannot be zero.");
    check(CDFlib(SELECT_, CDF_, id, item, v, NULL_), row);
}

krArray* fileText(const krArray* handle, const CommandRow* row, long fn, long item) {
    CDFid id = unpackCDFId(handle);
    // Room for a file name of CDF_PATHNAME_LEN characters as UTF-8 (and a copyright).
    char text[CDF_PATHNAME_BYTES + 1] = {};
    check(CDFlib(SELECT_, CDF_, id, fn, item, text, NULL_), row);
    return krCreateString(text);
}

// (attribute number) as SELECT_ CDF_ id ATTR_ n, then the action.
struct AttrArgs {
    CDFid id;
    long attr;
};
// Reads the two arguments that the attribute commands share. Commands on an entry take the entry's
// number from the third argument themselves.
AttrArgs attrArgs(const krArray* prhs[]) {
    CDFid id = unpackCDFId(prhs[0]);
    return {id, unpackLongScalar(prhs[1])};
}

// Serves two library functions with the same signature, passed as fn. They answer different
// questions: for entries 0, 1 and 5, CDFgetAttrMaxEntry gives 5 and CDFgetNumAttrEntries gives 3.
// kind is 1 for global entries and 3 for zVariable entries, here and in the two functions below.
long entryCount(const krArray* prhs[], const CommandRow* row, int kind,
                CDFstatus (*fn)(CDFid, int, long, long*)) {
    const AttrArgs a = attrArgs(prhs);
    long v = 0;
    check(fn(a.id, kind, a.attr, &v), row);
    return v;
}

// All three arguments are read before the library is called, so an unreadable one deletes nothing.
void deleteEntry(const krArray* prhs[], const CommandRow* row, int kind) {
    const AttrArgs a = attrArgs(prhs);
    const long entry = unpackLongScalar(prhs[2]);
    check(CDFdeleteAttrEntry(a.id, kind, a.attr, entry), row);
}

void inquireEntry(int32_t nlhs, krArray* plhs[], const krArray* prhs[], const CommandRow* row, int kind) {
    const AttrArgs a = attrArgs(prhs);
    const long entry = unpackLongScalar(prhs[2]);
    long dataType = 0, numElems = 0;
    // For character entries numElems counts bytes, the way putAttrEntry stores them, so it can be
    // larger than the number of characters getAttrEntry returns.
    check(CDFinquireAttrEntry(a.id, kind, a.attr, entry, &dataType, &numElems), row);
    Results out(nlhs, plhs);
    out.put(0, packUpDatatype(dataType));
    out.put(1, krCreateDoubleScalar(double(numElems)));
}

}  // namespace

// Marks the parameters the one-line setters leave alone, to keep the compiler from warning. row
// and prhs are absent because those setters use them.
#define CDFGATE_UNUSED (void)nrhs, (void)nlhs, (void)plhs

// ------------------------------------------------------------ file

CDFGATE_HANDLER(getCacheSize) {
    // Cache sizes are settings of the open file, hence CONFIRM_ here and plain selections in the
    // setters.
    putNumber(nlhs, plhs, fileLong(prhs[0], row, CONFIRM_, CDF_CACHESIZE_));
    (void)nrhs;
}
CDFGATE_HANDLER(setCacheSize) { setCacheChecked(prhs, row, CDF_CACHESIZE_); CDFGATE_UNUSED; }
CDFGATE_HANDLER(getStageCacheSize) {
    putNumber(nlhs, plhs, fileLong(prhs[0], row, CONFIRM_, STAGE_CACHESIZE_));
    (void)nrhs;
}
CDFGATE_HANDLER(setStageCacheSize) { setCacheChecked(prhs, row, STAGE_CACHESIZE_); CDFGATE_UNUSED; }
CDFGATE_HANDLER(getCompressionCacheSize) {
    putNumber(nlhs, plhs, fileLong(prhs[0], row, CONFIRM_, COMPRESS_CACHESIZE_));
    (void)nrhs;
}
// Uses fileSelect and not setCacheChecked, so a zero is passed on and the library decides about
// it.
CDFGATE_HANDLER(setCompressionCacheSize) { fileSelect(prhs[0], prhs[1], row, COMPRESS_CACHESIZE_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(getChecksum) {
    putEnumProperty(nlhs, plhs, prhs, row, GET_, CDF_CHECKSUM_, kChecksums, "unrecognizedChecksum", "The checksum value %d is not recognized.");
    (void)nrhs;
}
CDFGATE_HANDLER(setChecksum) { filePut(prhs[0], prhs[1], row, CDF_CHECKSUM_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(getCompression) {
    CDFid id = unpackCDFId(prhs[0]);
    // One slot is enough for the parameters, as each compression type handled here has at most
    // one.
    long type = 0, parms[1] = {0}, percent = 0;
    check(CDFlib(SELECT_, CDF_, id, GET_, CDF_COMPRESSION_, &type, parms, &percent, NULL_), row);
    // The name is looked up first, so an unknown type raises before any other array exists.
    krArray* name = enumName(kCompressionNames, type, errorId("getCompression", "unhandledCompressionType"),
                             "The compression type value %d is not recognized.");
    krArray* parameter = nullptr;
    // Run-length and Huffman compression have one fixed parameter each, given by name, and no
    // compression gives an empty matrix. What remains reports the number itself, so a gzip file at
    // level 6 gives 6.
    switch (type) {
        case NO_COMPRESSION: parameter = krCreateDoubleMatrix_730(0, 0, krREAL); break;
        case RLE_COMPRESSION: parameter = krCreateString("RLE_OF_ZEROS"); break;
        case HUFF_COMPRESSION:
        case AHUFF_COMPRESSION: parameter = krCreateString("OPTIMAL_ENCODING_TREES"); break;
        default: parameter = krCreateDoubleScalar(double(parms[0])); break;
    }
    Results out(nlhs, plhs);
    out.put(0, name);
    out.put(1, parameter);
    out.put(2, krCreateDoubleScalar(double(percent)));
    (void)nrhs;
}

CDFGATE_HANDLER(setCompression) {
    CDFid id = unpackCDFId(prhs[0]);
    const long type = unpackLongScalar(prhs[1]);
    long parms[1] = {0};
    // With a third argument the parameter goes through as given, after a range check for gzip:
    // level 9 passes and 10 raises. Without one, gzip is refused because it has no level, and the
    // types 0 to 3 go on with parameter 0, which is the library's value for both RLE of zeros and
    // optimal encoding trees.
    if (nrhs == 3) {
        parms[0] = unpackLongScalar(prhs[2]);
        if (type == GZIP_COMPRESSION && (parms[0] < 1 || parms[0] > 9)) {
            krErrMsgIdAndTxt(errorId("setCompression", "badGzipLevel").c_str(),
                             "The gzip compression level was specified as %d, but it must be between 1 and 9.",
                             int(parms[0]));
        }
    } else if (type == GZIP_COMPRESSION) {
        krErrMsgIdAndTxt(errorId("unspecifiedGzipCompressionLevel").c_str(),
                         "When specifying GZIP_COMPRESSION, a compression level must also be supplied.");
    } else if (type < 0 || type > 3) {
        krErrMsgIdAndTxt(errorId("setCompression", "unrecognizedCompressionType").c_str(),
                         "Unrecognized compression type \"%d\".", int(type));
    }
    check(CDFlib(SELECT_, CDF_, id, PUT_, CDF_COMPRESSION_, type, parms, NULL_), row);
    (void)nlhs, (void)plhs;
}

CDFGATE_HANDLER(getCopyright) {
    Results(nlhs, plhs).put(0, fileText(prhs[0], row, GET_, CDF_COPYRIGHT_));
    (void)nrhs;
}

CDFGATE_HANDLER(getFormat) {
    putEnumProperty(nlhs, plhs, prhs, row, GET_, CDF_FORMAT_, kFormats, "unrecognizedFormat", "The format value %d is not recognized.");
    (void)nrhs;
}
CDFGATE_HANDLER(setFormat) { filePut(prhs[0], prhs[1], row, CDF_FORMAT_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(getMajority) {
    putEnumProperty(nlhs, plhs, prhs, row, GET_, CDF_MAJORITY_, kMajorities, "unrecognizedMajority", "The majority value %d is not recognized.");
    (void)nrhs;
}
CDFGATE_HANDLER(setMajority) { filePut(prhs[0], prhs[1], row, CDF_MAJORITY_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(getName) {
    Results(nlhs, plhs).put(0, fileText(prhs[0], row, CONFIRM_, CDF_NAME_));
    (void)nrhs;
}

CDFGATE_HANDLER(getNumgAttributes) {
    putNumber(nlhs, plhs, fileLong(prhs[0], row, GET_, CDF_NUMgATTRS_));
    (void)nrhs;
}
CDFGATE_HANDLER(getNumvAttributes) {
    putNumber(nlhs, plhs, fileLong(prhs[0], row, GET_, CDF_NUMvATTRS_));
    (void)nrhs;
}

CDFGATE_HANDLER(getReadOnlyMode) {
    putEnumProperty(nlhs, plhs, prhs, row, CONFIRM_, CDF_READONLY_MODE_, kReadOnlyModes, "unrecognizedMode", "The mode value %d is not recognized.");
    (void)nrhs;
}
CDFGATE_HANDLER(setReadOnlyMode) { fileSelect(prhs[0], prhs[1], row, CDF_READONLY_MODE_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(getVersion) {
    CDFid id = unpackCDFId(prhs[0]);
    long version = 0, release = 0, increment = 0;
    // These numbers describe the library that wrote the file; getLibraryVersion reports the one
    // now running.
    check(CDFlib(SELECT_, CDF_, id, GET_, CDF_VERSION_, &version, CDF_RELEASE_, &release, CDF_INCREMENT_,
                 &increment, NULL_),
          row);
    Results out(nlhs, plhs);
    out.put(0, krCreateDoubleScalar(double(version)));
    out.put(1, krCreateDoubleScalar(double(release)));
    out.put(2, krCreateDoubleScalar(double(increment)));
    (void)nrhs;
}

CDFGATE_HANDLER(inquire) {
    CDFid id = unpackCDFId(prhs[0]);
    long rNumDims = 0, rDimSizes[CDF_MAX_DIMS] = {}, encoding = 0, majority = 0, rMaxRec = 0, numRVars = 0,
         zMaxRec = 0, numZVars = 0, numAttrs = 0;
    // A single call fills the whole description. Each item must be followed directly by its own
    // address, because the variable argument list gives the compiler no way to notice a pair out
    // of step.
    check(CDFlib(SELECT_, CDF_, id, GET_, rVARs_NUMDIMS_, &rNumDims, rVARs_DIMSIZES_, rDimSizes, CDF_ENCODING_,
                 &encoding, CDF_MAJORITY_, &majority, rVARs_MAXREC_, &rMaxRec, CDF_NUMrVARS_, &numRVars,
                 zVARs_MAXREC_, &zMaxRec, CDF_NUMzVARS_, &numZVars, CDF_NUMATTRS_, &numAttrs, NULL_),
          row);
    krArray* encodingName =
        enumName(kEncodings, encoding, errorId("inquireCDF", "unknownEncoding"), "Unrecognized encoding value %d.");
    // Looks the name up with nameOf, not enumName, because enumName would raise at once and leave
    // no chance to release encodingName.
    const char* majorityName = nameOf(kMajorities, majority);
    if (!majorityName) {
        // The raise below does not come back, so the array already made has to be released before
        // it.
        krDestroyArray(encodingName);
        krErrMsgIdAndTxt(errorId("inquireCDF", "unrecognizedMajority").c_str(), "Unrecognized majority value %d.",
                         int(majority));
    }
    Results out(nlhs, plhs);
    out.put(0, encodingName);
    out.put(1, krCreateString(majorityName));
    out.put(2, krCreateDoubleScalar(double(zMaxRec)));
    out.put(3, krCreateDoubleScalar(double(numZVars)));
    out.put(4, krCreateDoubleScalar(double(numAttrs)));
    (void)nrhs;
}

// ------------------------------------------------------------ library

CDFGATE_HANDLER(getLibraryCopyright) {
    char text[CDF_COPYRIGHT_LEN + 1] = {};
    check(CDFlib(GET_, LIB_COPYRIGHT_, text, NULL_), row);
    Results(nlhs, plhs).put(0, krCreateString(text));
    (void)nrhs, (void)prhs;
}

CDFGATE_HANDLER(getLibraryVersion) {
    long version = 0, release = 0, increment = 0;
    char subIncrement = 0;
    check(CDFlib(GET_, LIB_VERSION_, &version, LIB_RELEASE_, &release, LIB_INCREMENT_, &increment,
                 LIB_subINCREMENT_, &subIncrement, NULL_),
          row);
    Results out(nlhs, plhs);
    out.put(0, krCreateDoubleScalar(double(version)));
    out.put(1, krCreateDoubleScalar(double(release)));
    out.put(2, krCreateDoubleScalar(double(increment)));
    (void)nrhs, (void)prhs;
}

CDFGATE_HANDLER(getValidate) {
    // The validation mode belongs to the library as a whole, not to one file, so this command and
    // setValidate take no file handle.
    Results(nlhs, plhs).put(0, enumName(kValidateModes, CDFgetValidate(), errorId("getValidate", "unrecognizedMode"),
                                        "Encountered unhandled file validation mode \"%d\"."));
    (void)nrhs, (void)prhs, (void)row;
}

CDFGATE_HANDLER(setValidate) {
    const long mode = unpackLongScalar(prhs[0]);
    // The call below yields no status to check, so an unknown mode has to be caught here. The
    // table that names the modes for getValidate also defines which ones are legal.
    if (!nameOf(kValidateModes, mode)) {
        krErrMsgIdAndTxt(errorId("setValidate", "illegalModeValue").c_str(), "%d is not a legal validation mode.",
                         int(mode));
    }
    CDFsetValidate(mode);
    (void)nlhs, (void)plhs, (void)nrhs, (void)row;
}

// ------------------------------------------------------------ attributes

CDFGATE_HANDLER(createAttr) {
    CDFid id = unpackCDFId(prhs[0]);
    const std::string name = unpackText(prhs[1]);
    const long scope = unpackLongScalar(prhs[2]);
    long num = 0;
    // In a CREATE_ list the inputs, name and scope, come before the address that receives the new
    // attribute's number. The scope is not checked here; a value the library rejects raises
    // through check.
    check(CDFlib(SELECT_, CDF_, id, CREATE_, ATTR_, name.c_str(), scope, &num, NULL_), row);
    Results(nlhs, plhs).put(0, krCreateDoubleScalar(double(num)));
    (void)nrhs;
}

// Deleting, renaming and naming go through helpers shared with the variable commands; ATTR_ makes
// them act on attributes.
CDFGATE_HANDLER(deleteAttr) { deleteNumbered(prhs, row, ATTR_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(renameAttr) { renameNumbered(prhs, row, ATTR_, ATTR_NAME_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(getAttrName) {
    Results(nlhs, plhs).put(0, nameOfNumbered(prhs, row, ATTR_, ATTR_NAME_));
    (void)nrhs;
}

CDFGATE_HANDLER(getAttrNum) {
    // The lookup function is passed in, so the shared helper finds attribute numbers here and can
    // serve other named things in the same way.
    Results(nlhs, plhs).put(0, numberOfNamed(prhs, row, CDFgetAttrNum));
    (void)nrhs;
}

CDFGATE_HANDLER(getAttrScope) {
    const AttrArgs a = attrArgs(prhs);
    long scope = 0;
    // The scope comes back as a number, which packUpScope turns into the result. putAttrEntry
    // reads the same item to choose the kind of entry.
    check(CDFlib(SELECT_, CDF_, a.id, ATTR_, a.attr, GET_, ATTR_SCOPE_, &scope, NULL_), row);
    Results(nlhs, plhs).put(0, packUpScope(scope));
    (void)nrhs;
}

CDFGATE_HANDLER(getAttrMaxgEntry) {
    // The highest entry number in use, not how many there are; getNumAttrgEntries counts them.
    putNumber(nlhs, plhs, entryCount(prhs, row, 1, CDFgetAttrMaxEntry));
    (void)nrhs;
}
CDFGATE_HANDLER(getAttrMaxEntry) {
    putNumber(nlhs, plhs, entryCount(prhs, row, 3, CDFgetAttrMaxEntry));
    (void)nrhs;
}
CDFGATE_HANDLER(getNumAttrgEntries) {
    putNumber(nlhs, plhs, entryCount(prhs, row, 1, CDFgetNumAttrEntries));
    (void)nrhs;
}
CDFGATE_HANDLER(getNumAttrEntries) {
    putNumber(nlhs, plhs, entryCount(prhs, row, 3, CDFgetNumAttrEntries));
    (void)nrhs;
}
CDFGATE_HANDLER(deleteAttrgEntry) { deleteEntry(prhs, row, 1); CDFGATE_UNUSED; }
CDFGATE_HANDLER(deleteAttrEntry) { deleteEntry(prhs, row, 3); CDFGATE_UNUSED; }

CDFGATE_HANDLER(inquireAttr) {
    const AttrArgs a = attrArgs(prhs);
    // One byte more than the library's longest attribute name, so the text stays terminated.
    char name[CDF_ATTR_NAME_LEN256 + 1] = {};
    long scope = 0, maxG = 0, maxR = 0, maxZ = 0;
    check(CDFinquireAttr(a.id, a.attr, name, &scope, &maxG, &maxR, &maxZ), row);
    krArray* scopeName = packUpScope(scope);
    Results out(nlhs, plhs);
    out.put(0, krCreateString(name));
    out.put(1, scopeName);
    // Both maxima are returned whatever the scope, and the scope tells which one applies: global
    // attributes have numbered global entries, variable attributes have entries numbered by
    // variable.
    out.put(2, krCreateDoubleScalar(double(maxG)));
    out.put(3, krCreateDoubleScalar(double(maxZ)));
    (void)nrhs;
}

CDFGATE_HANDLER(inquireAttrgEntry) { inquireEntry(nlhs, plhs, prhs, row, 1); (void)nrhs; }
// Kind 3 looks only at zVariable entries, the same ones getAttrEntry reads and deleteAttrEntry
// removes.
CDFGATE_HANDLER(inquireAttrEntry) { inquireEntry(nlhs, plhs, prhs, row, 3); (void)nrhs; }

}  // namespace cdfgate
