// The data commands: values of variables (single values, records and
// hyperslabs), pad values, attribute entries, and the variable description.
// Numeric values move straight between the library and array data; only
// characters pass through a byte buffer.
#include <algorithm>
#include <cstring>
#include <string>

#include "cdfgate.h"
#include "char_text.h"

namespace cdfgate {

namespace {

// The description of one zVariable, fetched by inquireVariable. dimSizes and dimVarys arrive in
// the library's order, and a command that shows them to the caller turns them round with
// reverseFor first. valueElements gives 2 for CDF_EPOCH16, 10 for a character variable with
// numElems 10, and 1 for a plain number.
struct VarInfo {
    char name[CDF_VAR_NAME_LEN256 + 1] = {};
    long dataType = 0, numElems = 0, numDims = 0, recVary = 0;
    std::vector<long> dimSizes, dimVarys;

    bool isChar() const { return isCharType(dataType); }
    // Elements of the environment's array per library value.
    long valueElements() const { return dataType == CDF_EPOCH16 ? 2 : (isChar() ? numElems : 1); }
};

// Gets the whole description in one CDFlib call: a list of items, each followed by its arguments,
// that NULL_ must end. reason becomes the last word of the error identifier when the library
// reports a failure.
VarInfo inquireVariable(CDFid id, long var, const CommandRow* row, const char* reason = "variableInquiryFailure") {
    VarInfo v;
    // The number of dimensions is not known before the call, so both arrays have room for the
    // library's maximum.
    long sizes[CDF_MAX_DIMS] = {}, varys[CDF_MAX_DIMS] = {};
    check(CDFlib(SELECT_, CDF_, id, zVAR_, var, GET_, zVAR_NAME_, v.name, zVAR_DATATYPE_, &v.dataType,
                 zVAR_NUMELEMS_, &v.numElems, zVAR_NUMDIMS_, &v.numDims, zVAR_DIMSIZES_, sizes, zVAR_RECVARY_,
                 &v.recVary, zVAR_DIMVARYS_, varys, NULL_),
          row, reason);
    // The clamp keeps the two copies below inside the stack arrays whatever count was reported;
    // numDims itself is left as it came.
    const long n = std::clamp<long>(v.numDims, 0, CDF_MAX_DIMS);
    v.dimSizes.assign(sizes, sizes + n);
    v.dimVarys.assign(varys, varys + n);
    return v;
}

// Turns a per-dimension list between the environment's order and the file's. Environment arrays
// vary fastest along the first dimension and row-major files along the last, so reversing the
// list, {2, 3, 4} to {4, 3, 2}, lets the data pass without being rearranged. Column-major files
// need no change. A second call undoes the first.
void reverseFor(long majority, std::vector<long>& v) {
    if (majority == ROW_MAJOR) std::reverse(v.begin(), v.end());
}

// The class must be exactly the one mapped from the variable's datatype. Nothing is converted,
// because numeric memory goes to the library as it is and would be read there as the variable's
// type.
void checkClass(const krArray* value, const VarInfo& v, const CommandRow* row) {
    if (krGetClassID(value) != mapCdfDatatypeToKorvel(v.dataType)) {
        krErrMsgIdAndTxt(errorId(row->name, "datatypeMismatch").c_str(),
                         "The input datatype is %s, which is not compatible with the CDF variable datatype %s.",
                         krGetClassName(value), cdfDatatypeName(v.dataType));
    }
}

// An array of the variable's class shaped by dims; lists of fewer than two
// entries are completed with ones so the array holds what the library fills.
krArray* makeResult(const VarInfo& v, std::vector<std::size_t> dims) {
    while (dims.size() < 2) dims.push_back(1);
    // dims has at least two entries here: an empty list, as for a one-character value without
    // dimensions, has become 1 by 1.
    if (v.isChar()) return krCreateCharArray_730(dims.size(), dims.data());
    return krCreateNumericArray_730(dims.size(), dims.data(), mapCdfDatatypeToKorvel(v.dataType), krREAL);
}

// Where the library writes a result: the array's data, or a byte buffer
// for characters that is decoded into the array afterwards.
class ReadTarget {
public:
    // Use it in three steps: construct it around the result, hand buffer() to the library, then
    // call finish() to get the array. Before finish() a character array does not yet hold the text
    // that was read.
    ReadTarget(krArray* result, const VarInfo& v) : result_(result), width_(std::size_t(v.numElems)) {
        // The extra byte keeps bytes_ from being empty even for an array without elements.
        // buffer() and finish() take a non-empty bytes_ as the sign of character data.
        if (krIsChar(result)) bytes_.assign(krGetNumberOfElements(result) + 1, 0);
    }
    void* buffer() { return bytes_.empty() ? krGetData(result_) : bytes_.data(); }
    krArray* finish() {
        // A width of zero would divide by zero in the next step. Otherwise 24 elements with
        // numElems 8 are decoded as 3 values of 8 bytes.
        if (!bytes_.empty() && width_ > 0) {
            cdfchars::decodeValues(bytes_.data(), krGetNumberOfElements(result_) / width_, width_,
                                   krGetChars(result_));
        }
        return result_;
    }

private:
    krArray* result_;
    std::size_t width_;
    std::vector<uint8_t> bytes_;
};

// The bytes of character values, each the variable's numElems wide; a value
// whose text does not fit is refused before anything is written.
std::vector<uint8_t> valueBytes(const krArray* value, const VarInfo& v, const CommandRow* row) {
    // The test covers the whole array at once, so a single bad character refuses the entire write.
    if (!cdfchars::hasWholeUtf8(cdfchars::charsOf(value))) {
        krErrMsgIdAndTxt(errorId(row->name, "unpairedSurrogate").c_str(),
                         "A value for variable \"%s\" holds an unpaired surrogate, which has no UTF-8.", v.name);
    }
    // The division assumes a length that is a multiple of the width; the callers compare the
    // element count with the variable first. With numElems 5, 20 characters make 4 values and a
    // buffer of 21 bytes, where the spare byte keeps the buffer from being empty.
    const std::size_t width = std::size_t(v.numElems), count = width ? krGetNumberOfElements(value) / width : 0;
    std::vector<uint8_t> bytes(count * width + 1, 0);
    const std::size_t fitted = cdfchars::encodeValues(krGetChars(value), count, width, bytes.data());
    // fitted is also the zero-based index of the first value that did not fit, so 2 of 4 is
    // reported as value 3.
    if (fitted != count) {
        krErrMsgIdAndTxt(errorId(row->name, "textTooLong").c_str(),
                         "Value %u for variable \"%s\" takes more than its %d bytes as UTF-8.", unsigned(fitted + 1),
                         v.name, int(v.numElems));
    }
    return bytes;
}

// What the library reads on a write: the value's data, or the bytes of its
// characters.
class WriteSource {
public:
    // Run checkClass before building one, because the array's class, not the variable's datatype,
    // chooses between the two paths. The object points at the caller's array or owns the encoded
    // bytes, so it has to outlive the library call that reads buffer(). Text that cannot be stored
    // raises here, ahead of the write.
    WriteSource(const krArray* value, const VarInfo& v, const CommandRow* row) : value_(value) {
        if (krIsChar(value)) bytes_ = valueBytes(value, v, row);
    }
    const void* buffer() const { return krIsChar(value_) ? static_cast<const void*>(bytes_.data()) : krGetData(value_); }

private:
    const krArray* value_;
    std::vector<uint8_t> bytes_;
};

// One value is a column: 1 by 1 for a number, 2 by 1 for CDF_EPOCH16, numElems by 1 for
// characters.
std::vector<std::size_t> singleValueShape(const VarInfo& v) { return {std::size_t(v.valueElements()), 1}; }

// The product of counts; -1 where it would overflow (no array has that many elements).
long product(const std::vector<long>& v) {
    // An empty list gives 1, so a variable without dimensions counts as one value per record.
    long p = 1;
    for (long x : v) {
        if (__builtin_mul_overflow(p, x, &p)) return -1;
    }
    return p;
}

}  // namespace

// Reads a single value at a record and a position. With three arguments the position is left out,
// which is accepted just for variables without dimensions, and indices stays empty.
CDFGATE_HANDLER(getVarData) {
    CDFid id = unpackCDFId(prhs[0]);
    const long var = unpackLongScalar(prhs[1]);
    const long rec = unpackLongScalar(prhs[2]);
    const VarInfo v = inquireVariable(id, var, row);
    std::vector<long> indices;
    if (nrhs == 3) {
        if (v.numDims != 0) {
            krErrMsgIdAndTxt(errorId("getVarData", "cannotOmitDimSpec").c_str(),
                             "The dimension indices argument cannot be omitted when the number of dimensions is not zero.");
        }
    } else {
        indices = unpackVector(prhs[3]);
        // The library takes one index per dimension from a bare pointer, so a shorter list would
        // be read past its end.
        if (long(indices.size()) != v.numDims) {
            krErrMsgIdAndTxt(errorId("getVarData", "badDimSpec").c_str(),
                             "The length of the dimension indices argument must equal the number of dimensions (%d).",
                             int(v.numDims));
        }
    }
    // The caller counts dimensions in the environment's order; for a row-major file {0, 2} goes to
    // the library as {2, 0}.
    reverseFor(majorityOf(id, row), indices);
    ReadTarget target(makeResult(v, singleValueShape(v)), v);
    // Selection and read share one call, so the value comes from the record and indices named in
    // the same list.
    check(CDFlib(SELECT_, CDF_, id, zVAR_, var, zVAR_RECNUMBER_, rec, zVAR_DIMINDICES_, indices.data(), GET_,
                 zVAR_DATA_, target.buffer(), NULL_),
          row);
    Results(nlhs, plhs).put(0, target.finish());
}

// Writes a single value. Position, element count, class and text are all settled before the CDFlib
// call that writes, so a refused argument leaves the file's data as it was.
CDFGATE_HANDLER(putVarData) {
    CDFid id = unpackCDFId(prhs[0]);
    const long var = unpackLongScalar(prhs[1]);
    const long rec = unpackLongScalar(prhs[2]);
    std::vector<long> indices = unpackVector(prhs[3]);
    const krArray* value = prhs[4];
    const VarInfo v = inquireVariable(id, var, row);
    reverseFor(majorityOf(id, row), indices);
    if (long(indices.size()) != v.numDims) {
        krErrMsgIdAndTxt(errorId("putVarData", "badDimensionExtent").c_str(),
                         "CDF variable \"%s\" requires a dimension argument of length %u.", v.name, unsigned(v.numDims));
    }
    // valueElements decides whether the count is right; the branches inside just pick the message
    // that explains it. Each raise ends the command, so the last message is reached for plain
    // numbers alone.
    if (long(krGetNumberOfElements(value)) != v.valueElements()) {
        const std::string id2 = errorId("putVarData", "wrongNumberOfElements");
        if (v.dataType == CDF_EPOCH16) {
            krErrMsgIdAndTxt(id2.c_str(),
                             "When using putVarData with variable \"%s\", exactly 2 double precision values must be provided.",
                             v.name);
        }
        if (v.isChar()) {
            krErrMsgIdAndTxt(id2.c_str(), "When using putVarData with variable \"%s\", exactly %d elements must be provided.",
                             v.name, int(v.numElems));
        }
        krErrMsgIdAndTxt(id2.c_str(), "When using putVarData with variable \"%s\", exactly 1 element must be provided.",
                         v.name);
    }
    checkClass(value, v, row);
    const WriteSource source(value, v, row);
    check(CDFlib(SELECT_, CDF_, id, zVAR_, var, zVAR_RECNUMBER_, rec, zVAR_DIMINDICES_, indices.data(), PUT_,
                 zVAR_DATA_, source.buffer(), NULL_),
          row);
    (void)nlhs, (void)plhs, (void)nrhs;
}

// Reads one whole record. The parts of a value come first in the result, then the variable's
// dimensions in the environment's order. For a row-major variable with sizes {3, 4}, a plain
// number type gives 4 by 3, CDF_EPOCH16 gives 2 by 4 by 3, and characters with numElems 10 give 10
// by 4 by 3.
CDFGATE_HANDLER(getVarRecordData) {
    CDFid id = unpackCDFId(prhs[0]);
    const long var = unpackLongScalar(prhs[1]);
    const long rec = unpackLongScalar(prhs[2]);
    const VarInfo v = inquireVariable(id, var, row);
    std::vector<std::size_t> dims;
    if (v.dataType == CDF_EPOCH16) {
        dims.push_back(2);
    } else if (v.isChar()) {
        // A width of one adds no leading dimension, so column-major sizes {3, 4} give 3 by 4 and
        // not 1 by 3 by 4.
        if (v.numElems != 1) dims.push_back(std::size_t(v.numElems));
    } else if (v.numDims == 0) {
        dims.push_back(1);
    }
    std::vector<long> sizes = v.dimSizes;
    reverseFor(majorityOf(id, row), sizes);
    for (long s : sizes) dims.push_back(std::size_t(s));
    ReadTarget target(makeResult(v, dims), v);
    // The 1 tells the library that var numbers a zVariable, in line with the zVAR_ items of the
    // inquiry.
    check(CDFgetVarRecordData(id, 1, var, rec, target.buffer()), row);
    Results(nlhs, plhs).put(0, target.finish());
    (void)nrhs;
}

CDFGATE_HANDLER(putVarRecordData) {
    CDFid id = unpackCDFId(prhs[0]);
    const long var = unpackLongScalar(prhs[1]);
    const long rec = unpackLongScalar(prhs[2]);
    const krArray* value = prhs[3];
    const VarInfo v = inquireVariable(id, var, row);
    // Values per record times elements per value: sizes {3, 4} with ten-character values need 120,
    // and a CDF_EPOCH16 without dimensions needs 2. Only the total is compared, so the value may
    // have another shape, but its elements must run in the order getVarRecordData returns them. An
    // overflowed product turns the total negative, which matches no array.
    const long expected = product(v.dimSizes) * v.valueElements();
    if (long(krGetNumberOfElements(value)) != expected) {
        krErrMsgIdAndTxt(errorId("putVarRecordData", "wrongNumberOfElements").c_str(),
                         "When writing a record to variable \"%s\", exactly %u elements must be provided.", v.name,
                         unsigned(expected));
    }
    checkClass(value, v, row);
    const WriteSource source(value, v, row);
    check(CDFputVarRecordData(id, 1, var, rec, source.buffer()), row);
    (void)nlhs, (void)plhs, (void)nrhs;
}

namespace {

// The selection of a hyperslab: start, count and interval for the records, and the same three as
// lists with one entry per dimension. The lists hold the caller's order until toLibraryOrder has
// run.
struct HyperArgs {
    CDFid id;
    long var, recStart, recCount, recInterval;
    std::vector<long> indices, counts, intervals;
};

// Reads the eight arguments both hyperslab commands begin with. The value to write, the ninth, is
// left to hyperPutVarData.
HyperArgs hyperArgs(const krArray* prhs[]) {
    HyperArgs h;
    h.id = unpackCDFId(prhs[0]);
    h.var = unpackLongScalar(prhs[1]);
    h.recStart = unpackLongScalar(prhs[2]);
    h.recCount = unpackLongScalar(prhs[3]);
    h.recInterval = unpackLongScalar(prhs[4]);
    h.indices = unpackVector(prhs[5]);
    h.counts = unpackVector(prhs[6]);
    h.intervals = unpackVector(prhs[7]);
    return h;
}

// Must pass before the lists are used: selectHyper hands them over as bare pointers, and
// hyperGetVarData indexes dimSizes by position in counts. A variable without dimensions needs
// three empty lists.
void checkHyperLengths(const HyperArgs& h, const VarInfo& v, const char* command) {
    const std::size_t n = std::size_t(v.numDims);
    if (h.indices.size() != n || h.counts.size() != n || h.intervals.size() != n) {
        krErrMsgIdAndTxt(errorId(command, "badLength").c_str(),
                         "The length of the dimension start, count, and stride arguments should be %d for the CDF variable \"%s\".",
                         int(v.numDims), v.name);
    }
}

// The three lists turn together, since otherwise the start of one dimension would be paired with
// the count of another. Call it once per command.
void toLibraryOrder(HyperArgs& h, long majority) {
    reverseFor(majority, h.indices);
    reverseFor(majority, h.counts);
    reverseFor(majority, h.intervals);
}

// Only sets the selection, which the library keeps for the file; the transfer itself is a second
// CDFlib call. The status is returned unchecked, so the caller has to pass it to check.
CDFstatus selectHyper(const HyperArgs& h) {
    return CDFlib(SELECT_, CDF_, h.id, zVAR_, h.var, zVAR_RECNUMBER_, h.recStart, zVAR_RECCOUNT_, h.recCount,
                  zVAR_RECINTERVAL_, h.recInterval, zVAR_DIMINDICES_, h.indices.data(), zVAR_DIMCOUNTS_,
                  h.counts.data(), zVAR_DIMINTERVALS_, h.intervals.data(), NULL_);
}

}  // namespace

// Reads a block of values over several records. The steps depend on each other: the lengths are
// checked before the lists are indexed, and the selection is accepted before memory is requested.
CDFGATE_HANDLER(hyperGetVarData) {
    HyperArgs h = hyperArgs(prhs);
    const VarInfo v = inquireVariable(h.id, h.var, row);
    checkHyperLengths(h, v, "hyperGetVarRecordData");
    // The result is shaped in the caller's order, so the counts are saved before the next line may
    // reverse them.
    const std::vector<long> callerCounts = h.counts;
    toLibraryOrder(h, majorityOf(h.id, row));
    for (std::size_t d = 0; d < h.counts.size(); ++d) {
        // Both sides are in the library's order, as v.dimSizes is not reversed here. For row-major
        // sizes {3, 4}, caller counts {4, 2} have become {2, 4} and pass.
        if (h.counts[d] > v.dimSizes[d]) {
            krErrMsgIdAndTxt(errorId("hyperGetVarRecordData", "dimSizeTooLarge").c_str(),
                             "The specified dimension size exceeds that of the variable.");
        }
    }
    // The library judges counts and intervals before an array is sized from them.
    check(selectHyper(h), row);
    // Parts of a value lead and records come last: ten-character values with counts {4, 2} over 5
    // records make a 10 by 4 by 2 by 5 array.
    std::vector<std::size_t> dims;
    if (v.dataType == CDF_EPOCH16) dims.push_back(2);
    if (v.isChar()) dims.push_back(std::size_t(v.numElems));
    for (long c : callerCounts) dims.push_back(std::size_t(c));
    dims.push_back(std::size_t(h.recCount));
    ReadTarget target(makeResult(v, dims), v);
    // Selecting the file again brings back the hyperslab set by selectHyper, so it need not be
    // repeated.
    check(CDFlib(SELECT_, CDF_, h.id, GET_, zVAR_HYPERDATA_, target.buffer(), NULL_), row);
    Results(nlhs, plhs).put(0, target.finish());
    (void)nrhs;
}

// Writes a block of values over several records. The value is checked and encoded before the
// selection is made, and the write follows the selection directly because it relies on it.
CDFGATE_HANDLER(hyperPutVarData) {
    HyperArgs h = hyperArgs(prhs);
    const krArray* value = prhs[8];
    const VarInfo v = inquireVariable(h.id, h.var, row);
    checkHyperLengths(h, v, "hyperPutVarData");
    toLibraryOrder(h, majorityOf(h.id, row));
    // Ten-character values, 5 records and counts {4, 2} need 10 * 5 * 8 = 400 elements. Numeric
    // variables have numElems 1, so that factor matters for characters alone.
    long expected = product({v.numElems, h.recCount, v.dataType == CDF_EPOCH16 ? 2L : 1L, product(h.counts)});
    // A negative inner product, from an overflow or a negative count, could turn positive again in
    // the outer one: counts giving -6 with a record count of -1 would ask for 6. Setting -1 makes
    // sure that no array matches.
    if (product(h.counts) < 0) expected = -1;
    if (long(krGetNumberOfElements(value)) != expected) {
        std::string counts = "[";
        for (long c : h.counts) counts += " " + std::to_string(c);
        counts += " ]";
        krErrMsgIdAndTxt(errorId("hyperPutVarData", "wrongNumberOfElements").c_str(),
                         "When specifying a dimension count of %s and a record count of %d with variable \"%s\", exactly %u elements must be provided.",
                         counts.c_str(), int(h.recCount), v.name, unsigned(expected));
    }
    checkClass(value, v, row);
    const WriteSource source(value, v, row);
    check(selectHyper(h), row);
    check(CDFlib(SELECT_, CDF_, h.id, PUT_, zVAR_HYPERDATA_, source.buffer(), NULL_), row);
    (void)nlhs, (void)plhs, (void)nrhs;
}

// The pad value belongs to the variable as a whole, so no record or index is selected. It is
// shaped and decoded like the single value of getVarData.
CDFGATE_HANDLER(getVarPadValue) {
    CDFid id = unpackCDFId(prhs[0]);
    const long var = unpackLongScalar(prhs[1]);
    const VarInfo v = inquireVariable(id, var, row);
    ReadTarget target(makeResult(v, singleValueShape(v)), v);
    check(CDFlib(SELECT_, CDF_, id, zVAR_, var, GET_, zVAR_PADVALUE_, target.buffer(), NULL_), row);
    Results(nlhs, plhs).put(0, target.finish());
    (void)nrhs;
}

CDFGATE_HANDLER(setVarPadValue) {
    CDFid id = unpackCDFId(prhs[0]);
    const long var = unpackLongScalar(prhs[1]);
    const krArray* value = prhs[2];
    const VarInfo v = inquireVariable(id, var, row);
    // The class is tested before the count, the other way round from putVarData, so a value wrong
    // in both ways raises datatypeMismatch here.
    checkClass(value, v, row);
    if (long(krGetNumberOfElements(value)) != v.valueElements()) {
        const std::string id2 = errorId("setVarPadValue", "wrongNumberOfElements");
        if (v.dataType == CDF_EPOCH16) {
            krErrMsgIdAndTxt(id2.c_str(), "The pad value for variable \"%s\" must consist of a two-element double precision value.",
                             v.name);
        }
        if (v.isChar()) {
            krErrMsgIdAndTxt(id2.c_str(), "The pad value for variable \"%s\" must have %d elements.", v.name,
                             int(v.numElems));
        }
        krErrMsgIdAndTxt(id2.c_str(), "The pad value for variable \"%s\" must consist of a scalar value.", v.name);
    }
    if (v.isChar()) {
        // The bytes live only inside this block, so the library call that reads them has to stay
        // in it.
        const std::vector<uint8_t> bytes = valueBytes(value, v, row);
        check(CDFlib(SELECT_, CDF_, id, zVAR_, var, PUT_, zVAR_PADVALUE_, bytes.data(), NULL_), row);
    } else {
        check(CDFlib(SELECT_, CDF_, id, zVAR_, var, PUT_, zVAR_PADVALUE_, krGetData(value), NULL_), row);
    }
    (void)nlhs, (void)plhs, (void)nrhs;
}

CDFGATE_HANDLER(inquireVar) {
    CDFid id = unpackCDFId(prhs[0]);
    const long var = unpackLongScalar(prhs[1]);
    VarInfo v = inquireVariable(id, var, row, "failure");
    const long majority = majorityOf(id, row);
    // Sizes and variances are reported in the environment's order, so they line up with the arrays
    // the read commands return.
    reverseFor(majority, v.dimSizes);
    reverseFor(majority, v.dimVarys);
    krArray* sizes = nullptr;
    if (v.numDims == 0) {
        sizes = krCreateNumericArray_730(0, nullptr, krDOUBLE_CLASS, krREAL);
    } else {
        sizes = krCreateDoubleMatrix_730(1, v.dimSizes.size(), krREAL);
        std::copy(v.dimSizes.begin(), v.dimSizes.end(), krGetPr(sizes));
    }
    Results out(nlhs, plhs);
    out.put(0, krCreateString(v.name));
    out.put(1, packUpDatatype(v.dataType));
    out.put(2, krCreateDoubleScalar(double(v.numElems)));
    out.put(3, sizes);
    // Record variance is a single flag, put in a list of one so that the same packing serves it
    // and the dimensions.
    out.put(4, packUpVariance({v.recVary}));
    out.put(5, packUpVariance(v.dimVarys));
    (void)nrhs;
}

namespace {

// Reads one attribute entry: the inquiry gives its type and length, the buffer is sized from them,
// and the second call fills it. kind is 1 for the entries of a global attribute and 3 for the
// zVariable entries of a variable attribute.
krArray* readEntry(const krArray* prhs[], const CommandRow* row, int kind) {
    CDFid id = unpackCDFId(prhs[0]);
    const long attr = unpackLongScalar(prhs[1]);
    const long entry = unpackLongScalar(prhs[2]);
    long dataType = 0, numElems = 0;
    check(CDFinquireAttrEntry(id, kind, attr, entry, &dataType, &numElems), row);
    std::vector<uint8_t> buffer;
    setInputBufferSize(buffer, dataType, numElems);
    check(CDFgetAttrEntry(id, kind, attr, entry, buffer.data()), row);
    // Cuts the buffer to the entry's own bytes, because the packing function is given no count and
    // has just the vector's size to go by. Three elements of 8 bytes leave 24.
    buffer.resize(std::size_t(numElems) * findDatatype(dataType)->elementBytes);
    return packUpAttributeEntry(buffer, dataType);
}

}  // namespace

CDFGATE_HANDLER(getAttrgEntry) {
    Results(nlhs, plhs).put(0, readEntry(prhs, row, 1));
    (void)nrhs;
}

CDFGATE_HANDLER(getAttrEntry) {
    Results(nlhs, plhs).put(0, readEntry(prhs, row, 3));
    (void)nrhs;
}

// Writes an entry of either kind. The caller does not say which; the scope stored with the
// attribute decides.
CDFGATE_HANDLER(putAttrEntry) {
    CDFid id = unpackCDFId(prhs[0]);
    const long attr = unpackLongScalar(prhs[1]);
    const long entry = unpackLongScalar(prhs[2]);
    const long dataType = unpackLongScalar(prhs[3]);
    const krArray* value = prhs[4];
    if (krGetClassID(value) != mapCdfDatatypeToKorvel(dataType)) {
        krErrMsgIdAndTxt(errorId("putAttrEntry", "badDatatype").c_str(),
                         "The specified datatype \"%s\" does not match with attribute datatype of %s.",
                         cdfDatatypeName(dataType), krGetClassName(value));
    }
    long count = long(krGetNumberOfElements(value));
    // The library counts a CDF_EPOCH16 as one element, while the array holds two doubles for it: 6
    // doubles are 3 elements.
    if (dataType == CDF_EPOCH16) count /= 2;
    // Declared outside the character branch because buffer may point into it until the final call.
    std::vector<uint8_t> bytes;
    const void* buffer = krGetData(value);
    if (isCharType(dataType)) {
        // An entry's element count is its byte count, so its text goes whole.
        if (!cdfchars::hasWholeUtf8(cdfchars::charsOf(value))) {
            krErrMsgIdAndTxt(errorId("putAttrEntry", "unpairedSurrogate").c_str(),
                             "An attribute entry cannot hold an unpaired surrogate, which has no UTF-8.");
        }
        const std::string text = cdfchars::encodeText(cdfchars::charsOf(value));
        bytes.assign(text.begin(), text.end());
        // The closing zero keeps the buffer from being empty for an empty text. It is not part of
        // count, which is taken from the text.
        bytes.push_back(0);
        count = long(text.size());
        buffer = bytes.data();
    }
    long scope = 0;
    check(CDFlib(SELECT_, CDF_, id, ATTR_, attr, GET_, ATTR_SCOPE_, &scope, NULL_), row, "scopeInquiryfailure");
    if (scope != GLOBAL_SCOPE && scope != VARIABLE_SCOPE) {
        krErrMsgIdAndTxt(errorId("putAttrEntry", "unrecognizedScope").c_str(),
                         "Attribute number %d has an unrecognized scope value of %d.", int(attr), int(scope));
    }
    // The kinds match readEntry: 1 for global entries, 3 for zVariable entries.
    check(CDFputAttrEntry(id, scope == GLOBAL_SCOPE ? 1 : 3, attr, entry, dataType, count, buffer), row);
    (void)nlhs, (void)plhs, (void)nrhs;
}

}  // namespace cdfgate
