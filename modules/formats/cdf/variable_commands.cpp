// The variable commands (create, describe, tune and remove zVariables) and
// the epoch functions, which need no file.
#include <algorithm>

#include "cdfgate.h"

namespace cdfgate {

namespace {

// Looked up by number in getVarSparseRecords; a number outside 0 to 2 has no entry here and ends
// in the badType error there.
const NamedValue kSparseRecords[] = {{0, "NO_SPARSERECORDS"}, {1, "PAD_SPARSERECORDS"}, {2, "PREV_SPARSERECORDS"}};

struct VarArgs {
    CDFid id;
    long var;
};
// Reads the first two arguments without looking at the count, so a handler that uses it must be
// entered with at least two.
VarArgs varArgs(const krArray* prhs[]) {
    CDFid id = unpackCDFId(prhs[0]);
    return {id, unpackLongScalar(prhs[1])};
}

// SELECT_ CDF_ id zVAR_ var, <fn> <item> (address): one long.
long varLong(const krArray* prhs[], const CommandRow* row, long fn, long item) {
    const VarArgs a = varArgs(prhs);
    long v = 0;
    // The CDF and the variable are selected in the same call that reads the item, so the answer
    // never depends on what an earlier command left selected. Here fn is GET_ for values kept in
    // the file and CONFIRM_ for settings of the open CDF.
    check(CDFlib(SELECT_, CDF_, a.id, zVAR_, a.var, fn, item, &v, NULL_), row);
    return v;
}

void putVarResult(int32_t nlhs, krArray* plhs[], long v) { Results(nlhs, plhs).put(0, krCreateDoubleScalar(double(v))); }

// SELECT_ CDF_ id zVAR_ var, then PUT_ item value, or the selection item value.
void varSet(const krArray* prhs[], const CommandRow* row, long item, bool asSelection) {
    const VarArgs a = varArgs(prhs);
    const long v = unpackLongScalar(prhs[2]);
    if (asSelection) {
        // No function name stands before the item, so the library still reads it under SELECT_ and
        // takes it as a setting of the open CDF. The other branch names PUT_, which writes the
        // value to the file.
        check(CDFlib(SELECT_, CDF_, a.id, zVAR_, a.var, item, v, NULL_), row);
    } else {
        check(CDFlib(SELECT_, CDF_, a.id, zVAR_, a.var, PUT_, item, v, NULL_), row);
    }
}

// SELECT_ CDF_ id zVAR_ var, <fn> <item> first, last.
void varRange(const krArray* prhs[], const CommandRow* row, long fn, long item) {
    const VarArgs a = varArgs(prhs);
    const long first = unpackLongScalar(prhs[2]);
    const long last = unpackLongScalar(prhs[3]);
    // Both ends belong to the range and records count from zero, so 0 and 9 cover ten records.
    check(CDFlib(SELECT_, CDF_, a.id, zVAR_, a.var, fn, item, first, last, NULL_), row);
}

// Variable cache sizes mean nothing in a single-file CDF.
void refuseSingleFile(CDFid id, const CommandRow* row, const char* word, const char* message) {
    long format = 0;
    check(CDFlib(SELECT_, CDF_, id, GET_, CDF_FORMAT_, &format, NULL_), row, "formatInquiryFailure");
    // A multi-file CDF passes through silently, so callers run this before their own cache
    // request. The word becomes the error identifier, which lets each caller keep its own.
    if (format == SINGLE_FILE) krErrMsgIdAndTxt(errorId(word).c_str(), "%s", message);
}

// Refuses other numeric classes instead of converting them. The breakdown functions read their
// input through a raw double pointer, so an integer array let through would be misread.
void requireDouble(const krArray* a, const char* command) {
    if (!krIsDouble(a)) {
        krErrMsgIdAndTxt(errorId(command, "badDatatype").c_str(), "The input argument must be double precision.");
    }
}

}  // namespace

// Silences unused parameter warnings in handlers that return nothing. It leaves out row, so a
// handler that ignores row has to cast it itself.
#define CDFGATE_UNUSED (void)nrhs, (void)nlhs, (void)plhs

CDFGATE_HANDLER(closeVar) {
    const VarArgs a = varArgs(prhs);
    // CLOSE_ acts on the variable selected just before it, so the selection has to come first in
    // the list.
    check(CDFlib(SELECT_, CDF_, a.id, zVAR_, a.var, CLOSE_, zVAR_, NULL_), row);
    CDFGATE_UNUSED;
}

CDFGATE_HANDLER(createVar) {
    CDFid id = unpackCDFId(prhs[0]);
    const std::string name = unpackText(prhs[1]);
    const long dataType = unpackLongScalar(prhs[2]);
    const long numElems = unpackLongScalar(prhs[3]);
    std::vector<long> sizes = unpackVector(prhs[4]);
    const std::vector<long> recVariance = unpackVariance(prhs[5]);
    // The library takes the record variance as one value, not an array, so exactly one must be
    // given.
    if (recVariance.size() != 1) {
        krErrMsgIdAndTxt(errorId("createVar", "badRecVariance").c_str(),
                         "The record variance input must contain exactly one value.");
    }
    std::vector<long> varys = unpackVariance(prhs[6]);
    // The library gets a single dimension count, taken from sizes, and reads that many entries
    // from both arrays; a shorter varys would be read past its end. Two extents with one variance
    // stop here, reporting 1 and 2.
    if (varys.size() != sizes.size()) {
        krErrMsgIdAndTxt(errorId("createVar", "mismatchedVarianceSize").c_str(),
                         "The length of the dimension variances (%u) does not equal the length of the dimension extents (%u).",
                         unsigned(varys.size()), unsigned(sizes.size()));
    }
    // Both lists are turned round together so that each variance stays with its extent: extents
    // 10, 20 with variances VARY, NOVARY become 20, 10 with NOVARY, VARY. Reversing only one would
    // attach the variances to the wrong dimensions.
    if (majorityOf(id, row) == ROW_MAJOR) {
        std::reverse(sizes.begin(), sizes.end());
        std::reverse(varys.begin(), varys.end());
    }
    long num = 0;
    // With no extents the dimension count is zero and the variable holds one value per record. The
    // library writes the new variable's number to num, which is the handler's result.
    check(CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, name.c_str(), dataType, numElems, long(sizes.size()),
                 sizes.data(), recVariance[0], varys.data(), &num, NULL_),
          row);
    Results(nlhs, plhs).put(0, krCreateDoubleScalar(double(num)));
    (void)nrhs;
}

CDFGATE_HANDLER(deleteVar) { deleteNumbered(prhs, row, zVAR_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(deleteVarRecords) { varRange(prhs, row, DELETE_, zVAR_RECORDS_); CDFGATE_UNUSED; }
// Allocation is a PUT_ whose value is a record range, so it has the same argument layout as the
// deletion above.
CDFGATE_HANDLER(setVarAllocBlockRecords) { varRange(prhs, row, PUT_, zVAR_ALLOCATEBLOCK_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(renameVar) { renameNumbered(prhs, row, zVAR_, zVAR_NAME_); CDFGATE_UNUSED; }

CDFGATE_HANDLER(getVarName) {
    Results(nlhs, plhs).put(0, nameOfNumbered(prhs, row, zVAR_, zVAR_NAME_));
    (void)nrhs;
}

CDFGATE_HANDLER(getVarNum) {
    Results(nlhs, plhs).put(0, numberOfNamed(prhs, row, CDFgetVarNum));
    (void)nrhs;
}

CDFGATE_HANDLER(getVarAllocRecords) { putVarResult(nlhs, plhs, varLong(prhs, row, GET_, zVAR_NUMallocRECS_)); (void)nrhs; }
CDFGATE_HANDLER(getVarBlockingFactor) { putVarResult(nlhs, plhs, varLong(prhs, row, GET_, zVAR_BLOCKINGFACTOR_)); (void)nrhs; }
CDFGATE_HANDLER(getVarMaxAllocRecNum) { putVarResult(nlhs, plhs, varLong(prhs, row, GET_, zVAR_MAXallocREC_)); (void)nrhs; }
CDFGATE_HANDLER(getVarMaxWrittenRecNum) { putVarResult(nlhs, plhs, varLong(prhs, row, GET_, zVAR_MAXREC_)); (void)nrhs; }
CDFGATE_HANDLER(getVarNumRecsWritten) { putVarResult(nlhs, plhs, varLong(prhs, row, GET_, zVAR_NUMRECS_)); (void)nrhs; }
// The reserve percentage is a setting of the open CDF, so it is asked for with CONFIRM_ where the
// getters above use GET_.
CDFGATE_HANDLER(getVarReservePercent) { putVarResult(nlhs, plhs, varLong(prhs, row, CONFIRM_, zVAR_RESERVEPERCENT_)); (void)nrhs; }

CDFGATE_HANDLER(setVarBlockingFactor) { varSet(prhs, row, zVAR_BLOCKINGFACTOR_, false); CDFGATE_UNUSED; }
CDFGATE_HANDLER(setVarInitialRecs) { varSet(prhs, row, zVAR_INITIALRECS_, false); CDFGATE_UNUSED; }
CDFGATE_HANDLER(setVarSparseRecords) { varSet(prhs, row, zVAR_SPARSERECORDS_, false); CDFGATE_UNUSED; }
// Passes true because this item is set by selection, to match the CONFIRM_ in
// getVarReservePercent; the three setters above write with PUT_.
CDFGATE_HANDLER(setVarReservePercent) { varSet(prhs, row, zVAR_RESERVEPERCENT_, true); CDFGATE_UNUSED; }

CDFGATE_HANDLER(getVarSparseRecords) {
    const long type = varLong(prhs, row, GET_, zVAR_SPARSERECORDS_);
    const char* name = nameOf(kSparseRecords, type);
    if (!name) {
        // The code below relies on this call not returning, since name is null here.
        krErrMsgIdAndTxt(errorId("getVarSparseRecords", "badType").c_str(), "%d is not a recognized sparse records type.",
                         int(type));
    }
    Results(nlhs, plhs).put(0, krCreateString(name));
    (void)nrhs;
}

CDFGATE_HANDLER(getVarCacheSize) {
    const VarArgs a = varArgs(prhs);
    // Comes before the cache query, so a single-file CDF gets this specific error and not whatever
    // the library would answer.
    refuseSingleFile(a.id, row, "getVarCacheSizeNotAppropriateForSingleFileFormat",
                     "Retrieving the variable cache size is not an appropriate operation in single-file CDFs.");
    long v = 0;
    check(CDFlib(SELECT_, CDF_, a.id, zVAR_, a.var, CONFIRM_, zVAR_CACHESIZE_, &v, NULL_), row);
    putVarResult(nlhs, plhs, v);
    (void)nrhs;
}

CDFGATE_HANDLER(setVarCacheSize) {
    const VarArgs a = varArgs(prhs);
    const long count = unpackLongScalar(prhs[2]);
    refuseSingleFile(a.id, row, "setVarCacheSizeNotAppropriateForSingleFileFormat",
                     "Setting the variable cache size is not an appropriate operation in single-file CDFs.");
    check(CDFlib(SELECT_, CDF_, a.id, zVAR_, a.var, zVAR_CACHESIZE_, count, NULL_), row);
    CDFGATE_UNUSED;
}

CDFGATE_HANDLER(setVarsCacheSize) {
    CDFid id = unpackCDFId(prhs[0]);
    const long count = unpackLongScalar(prhs[1]);
    // The plural item applies one count to all zVariables of the CDF, so there is no variable
    // number and the count is the second argument, not the third.
    check(CDFlib(SELECT_, CDF_, id, zVARs_CACHESIZE_, count, NULL_), row);
    CDFGATE_UNUSED;
}

CDFGATE_HANDLER(getVarCompression) {
    const VarArgs a = varArgs(prhs);
    long type = 0, parms[1] = {0}, percent = 0;
    check(CDFlib(SELECT_, CDF_, a.id, zVAR_, a.var, GET_, zVAR_COMPRESSION_, &type, parms, &percent, NULL_), row);
    const char* name = nameOf(kCompressionNames, type);
    if (!name) {
        krErrMsgIdAndTxt(errorId("getVarCompression", "unhandledCompressionType").c_str(),
                         "The compression type value %d is not recognized.", int(type));
    }
    struct Named {
        long type;
        const char* zeroName;
        const char* warningWord;
        const char* warning;
    };
    // For these three types a parameter of zero has a name, and any other value is returned as a
    // number after a warning. RLE_COMPRESSION with 0 gives "RLE_OF_ZEROs"; with 3 it warns and
    // gives 3.
    static const Named kParameterNames[] = {
        {RLE_COMPRESSION, "RLE_OF_ZEROs", "unrecognizedRleCompressionParameter",
         "%d is an unhandled RLE_COMPRESSION parameter setting."},
        {HUFF_COMPRESSION, "OPTIMAL_ENCODING_TREES", "unrecognizedHuffCompressionParameter",
         "%d is an unhandled HUFF_COMPRESSION parameter setting."},
        {AHUFF_COMPRESSION, "OPTIMAL_ENCODING_TREES", "unrecognizedAHuffCompressionParameter",
         "%d is an unhandled AHUFF_COMPRESSION parameter setting."},
    };
    // Filled by one of the two tests or by the table loop. A type added to kCompressionNames also
    // needs a test or a table row here, or the second output would be handed a null pointer.
    krArray* parameter = nullptr;
    if (type == NO_COMPRESSION) parameter = krCreateDoubleMatrix_730(0, 0, krREAL);
    if (type == GZIP_COMPRESSION) parameter = krCreateDoubleScalar(double(parms[0]));
    for (const Named& n : kParameterNames) {
        if (n.type != type) continue;
        if (parms[0] == 0) {
            parameter = krCreateString(n.zeroName);
        } else {
            krWarningMsgIdAndTxt(errorId("getVarCompression", n.warningWord).c_str(), n.warning, int(parms[0]));
            parameter = krCreateDoubleScalar(double(parms[0]));
        }
    }
    Results out(nlhs, plhs);
    out.put(0, krCreateString(name));
    out.put(1, parameter);
    out.put(2, krCreateDoubleScalar(double(percent)));
    (void)nrhs;
}

CDFGATE_HANDLER(setVarCompression) {
    const VarArgs a = varArgs(prhs);
    const long type = unpackLongScalar(prhs[2]);
    long parms[1] = {0};
    // A given parameter goes to the library with its type unchecked here. Without one,
    // GZIP_COMPRESSION is tested first because its value, 5, lies outside 0 to 3 and would
    // otherwise be reported as unrecognized.
    if (nrhs == 4) {
        parms[0] = unpackLongScalar(prhs[3]);
    } else if (type == GZIP_COMPRESSION) {
        krErrMsgIdAndTxt(errorId("unspecifiedGzipCompressionLevel").c_str(),
                         "When specifying GZIP_COMPRESSION, a compression level must also be supplied.");
    } else if (type < 0 || type > 3) {
        krErrMsgIdAndTxt(errorId("setCompression", "unrecognizedCompressionType").c_str(),
                         "Unrecognized compression type \"%d\".", int(type));
    }
    // When no parameter was given, parms still holds zero, the value getVarCompression reports by
    // name for the run-length and Huffman types.
    check(CDFlib(SELECT_, CDF_, a.id, zVAR_, a.var, PUT_, zVAR_COMPRESSION_, type, parms, NULL_), row);
    (void)nlhs, (void)plhs;
}

// ------------------------------------------------------------ epochs

CDFGATE_HANDLER(computeEpoch) {
    const std::size_t n = krGetNumberOfElements(prhs[0]);
    // Each epoch takes seven fields, from year down to millisecond. Fourteen elements give a 1 by
    // 2 result, and an empty input passes the test and gives a 1 by 0 one.
    if (n % 7 != 0) {
        krErrMsgIdAndTxt(errorId("computeEpoch", "badLength").c_str(),
                         "The number of elements for the input argument should be a multiple of seven.");
    }
    requireDouble(prhs[0], "computeEpoch");
    const std::vector<long> f = unpackVector(prhs[0]);
    krArray* out = krCreateDoubleMatrix_730(1, n / 7, krREAL);
    double* p = krGetPr(out);
    for (std::size_t i = 0; i < n / 7; ++i) {
        // Fields are taken in storage order, so in a 7 by N input each column is one epoch.
        const long* e = f.data() + 7 * i;
        p[i] = computeEPOCH(e[0], e[1], e[2], e[3], e[4], e[5], e[6]);
    }
    Results(nlhs, plhs).put(0, out);
    (void)nrhs, (void)row;
}

CDFGATE_HANDLER(computeEpoch16) {
    const std::size_t n = krGetNumberOfElements(prhs[0]);
    if (n % 10 != 0) {
        krErrMsgIdAndTxt(errorId("computeEpoch16", "badLength").c_str(),
                         "The number of elements for the input argument must be a multiple of ten.");
    }
    requireDouble(prhs[0], "computeEpoch16");
    const std::vector<long> f = unpackVector(prhs[0]);
    // An EPOCH16 value is a pair of doubles, seconds and picoseconds, so each group of ten fields
    // fills one column of two rows: 20 elements give a 2 by 2 result.
    krArray* out = krCreateDoubleMatrix_730(2, n / 10, krREAL);
    double* p = krGetPr(out);
    for (std::size_t i = 0; i < n / 10; ++i) {
        const long* e = f.data() + 10 * i;
        if (computeEPOCH16(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], p + 2 * i) == ILLEGAL_EPOCH_VALUE) {
            // Released before raising, because control does not come back here to do it
            // afterwards.
            krDestroyArray(out);
            krErrMsgIdAndTxt(errorId("computeEpoch16", "illegalEpochValue").c_str(), "The input argument was not valid.");
        }
    }
    Results(nlhs, plhs).put(0, out);
    (void)nrhs, (void)row;
}

CDFGATE_HANDLER(epochBreakdown) {
    requireDouble(prhs[0], "epochBreakdown");
    const std::size_t n = krGetNumberOfElements(prhs[0]);
    const double* in = krGetPr(prhs[0]);
    // One column of seven fields per input element, whatever the input's shape: a 2 by 3 input
    // gives 7 by 6.
    krArray* out = krCreateDoubleMatrix_730(7, n, krREAL);
    double* p = krGetPr(out);
    for (std::size_t i = 0; i < n; ++i) {
        long f[7];
        EPOCHbreakdown(in[i], &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
        // The library writes long values while the output holds doubles, so the fields pass
        // through f and are converted in the copy.
        std::copy(f, f + 7, p + 7 * i);
    }
    Results(nlhs, plhs).put(0, out);
    (void)nrhs, (void)row;
}

CDFGATE_HANDLER(epoch16Breakdown) {
    const std::size_t n = krGetNumberOfElements(prhs[0]);
    if (n % 2 != 0) {
        krErrMsgIdAndTxt(errorId("epoch16Breakdown", "badLength").c_str(), "The number of elements should be multiple of two.");
    }
    requireDouble(prhs[0], "epoch16Breakdown");
    std::vector<std::size_t> dims = {10, n / 2};
    const std::size_t nd = krGetNumberOfDimensions_730(prhs[0]);
    const std::size_t* inDims = krGetDimensions_730(prhs[0]);
    // An input whose first dimension is 2 keeps its other dimensions: 2 by 3 by 4 becomes 10 by 3
    // by 4. Any other shape is flattened, so 1 by 6 becomes 10 by 3. Both ways give ten elements
    // per pair, which the loop below counts on.
    if (inDims[0] == 2) dims.assign(inDims, inDims + nd), dims[0] = 10;
    krArray* out = krCreateNumericArray_730(dims.size(), dims.data(), krDOUBLE_CLASS, krREAL);
    const double* in = krGetPr(prhs[0]);
    double* p = krGetPr(out);
    for (std::size_t i = 0; i < n / 2; ++i) {
        long f[10];
        EPOCH16breakdown(in + 2 * i, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9]);
        std::copy(f, f + 10, p + 10 * i);
    }
    Results(nlhs, plhs).put(0, out);
    (void)nrhs, (void)row;
}

}  // namespace cdfgate
