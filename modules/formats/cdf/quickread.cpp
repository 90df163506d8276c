// cdfquickread: reads one variable of a CDF in one call, the requested
// records one by one or all records at once, through the library's current
// CDF and current zVariable; the file is open only during the call.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cdf.h"
#include "char_text.h"
#include "error_id.h"
#include "libkep.h"
#include "libkr.h"
#include "module_entry.h"
#include "platform/memory.h"

namespace cdfquickread {

namespace {

std::string errorId(const char* word) { return korvel::errorId("cdfquickread", word); }

void closeCurrent() { CDFlib(CLOSE_, CDF_, NULL_); }

// Errors close the file (the library's current one, or the one given) and
// raise; warnings warn and the read goes on.
void checkCdfStatus(const char* word, CDFstatus status, bool ownFileIsCurrent = true, CDFid opened = nullptr) {
    char text[CDF_STATUSTEXT_LEN + 1] = {};
    CDFlib(SELECT_, CDF_STATUS_, status, GET_, STATUS_TEXT_, text, NULL_);
    if (status < CDF_WARN) {
        if (ownFileIsCurrent) closeCurrent();
        if (opened) CDFlib(SELECT_, CDF_, opened, CLOSE_, CDF_, NULL_);
        // Memory the process does not have is the module's own error; the
        // library's text names the limit.
        krErrMsgIdAndTxt(errorId(status == OUT_OF_MEMORY ? "outOfMemory" : word).c_str(),
                         "Error issued from CDF library:  \"%s\"", text);
    }
    if (status < 0) krWarningMsgIdAndTxt(errorId(word).c_str(), "%s", text);
}

void checked(const char* word, CDFstatus status) {
    if (status != CDF_OK) checkCdfStatus(word, status);
}

// Closes the file and raises one of the module's own errors.
template <typename... Args>
[[noreturn]] void closeAndFail(const char* word, const char* message, Args... args) {
    closeCurrent();
    krErrMsgIdAndTxt(errorId(word).c_str(), message, args...);
}

bool mapCdfTypeToClass(long dataType, krClassID& cls) {
    switch (dataType) {
        case CDF_INT1: case CDF_BYTE: cls = krINT8_CLASS; return true;
        case CDF_INT2: cls = krINT16_CLASS; return true;
        case CDF_INT4: cls = krINT32_CLASS; return true;
        case CDF_UINT1: cls = krUINT8_CLASS; return true;
        case CDF_UINT2: cls = krUINT16_CLASS; return true;
        case CDF_UINT4: cls = krUINT32_CLASS; return true;
        case CDF_REAL4: case CDF_FLOAT: cls = krSINGLE_CLASS; return true;
        case CDF_REAL8: case CDF_EPOCH: case CDF_DOUBLE: cls = krDOUBLE_CLASS; return true;
        case CDF_EPOCH16: return false;
        default: closeAndFail("unknownDataFormat", "Unknown data format (%ld).", dataType);
    }
}

struct Slices {
    std::vector<long> starts, intervals, counts;
};

// The slice matrix has one row per dimension: (start, interval, count).
// rangeWord names the range error; null cuts each value toward zero
// unchecked (saturating, so no value is undefined).
Slices sliceVectors(const krArray* slices, long numDims, const char* rangeWord) {
    if (numDims == 0) return {{0}, {1}, {1}};
    if (long(krGetM(slices)) != numDims) {
        closeAndFail("sliceSizeMismatch", "The slice matrix must have one row per dimension of the variable (%ld).",
                     numDims);
    }
    const double* p = krGetPr(slices);
    Slices s;
    for (long i = 0; i < numDims; ++i) {
        long v[3];
        for (int c = 0; c < 3; ++c) {
            const double x = p[i + c * numDims];
            if (rangeWord && !(x > -2147483649.0 && x < 2147483648.0)) {
                closeAndFail(rangeWord, "The dimension sizes are out of range.");
            }
            v[c] = std::isnan(x) ? 0 : long(std::trunc(std::fmax(std::fmin(x, 9e18), -9e18)));
        }
        s.starts.push_back(v[0]);
        s.intervals.push_back(v[1]);
        s.counts.push_back(v[2]);
    }
    return s;
}

CDFstatus selectSlices(const Slices& s, long recNumber, long recCount) {
    return CDFlib(SELECT_, zVAR_RECNUMBER_, recNumber, zVAR_RECINTERVAL_, 1L, zVAR_RECCOUNT_, recCount,
                  zVAR_DIMINDICES_, s.starts.data(), zVAR_DIMINTERVALS_, s.intervals.data(), zVAR_DIMCOUNTS_,
                  s.counts.data(), NULL_);
}

CDFstatus selectRecordSlices(const Slices& s) {
    return CDFlib(SELECT_, zVAR_RECINTERVAL_, 1L, SELECT_, zVAR_RECCOUNT_, 1L, SELECT_, zVAR_DIMINDICES_,
                  s.starts.data(), SELECT_, zVAR_DIMINTERVALS_, s.intervals.data(), SELECT_, zVAR_DIMCOUNTS_,
                  s.counts.data(), NULL_);
}

long datatypeSize(long dataType, const char* word) {
    long size = 0;
    checked(word, CDFlib(GET_, DATATYPE_SIZE_, dataType, &size, NULL_));
    return size;
}

[[noreturn]] void outOfMemory() { closeAndFail("outOfMemory", "Out of Memory"); }

// A buffer's extents multiplied; a file's dimensions can multiply past any
// size, and a product that wrapped would size a buffer the read overruns.
std::size_t checkedProduct(std::initializer_list<std::size_t> factors) {
    std::size_t n = 1;
    for (std::size_t f : factors) {
        if (__builtin_mul_overflow(n, f, &n)) outOfMemory();
    }
    return n;
}

std::size_t product(const std::vector<long>& v) {
    std::size_t n = 1;
    for (long b : v) n = checkedProduct({n, std::size_t(b)});
    return n;
}

// The environment's "permute" with a 1-based order; the array passed is
// destroyed and the result kept.
krArray* permute(krArray* a, const std::vector<double>& order) {
    krArray* orderRow = krCreateDoubleMatrix_730(1, order.size(), krREAL);
    std::copy(order.begin(), order.end(), krGetPr(orderRow));
    krArray* in[2] = {a, orderRow};
    krArray* out[1] = {nullptr};
    kepCallKorvel(1, out, 2, in, "permute");
    krDestroyArray(a);
    krDestroyArray(orderRow);
    return out[0];
}

std::vector<double> descending(std::size_t n) {
    std::vector<double> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = double(n - k);
    return order;
}

// (n, 1, n-1, ..., 2) for a row-major file, (2, 1, 3, ..., n) for a
// column-major one: the strings run along the second dimension.
std::vector<double> stringOrder(std::size_t n, long majority) {
    std::vector<double> order;
    if (majority == ROW_MAJOR) {
        order = {double(n), 1};
        for (std::size_t k = n - 1; k >= 2; --k) order.push_back(double(k));
    } else {
        order = {2, 1};
        for (std::size_t k = 3; k <= n; ++k) order.push_back(double(k));
    }
    return order;
}

// Values of width bytes each, their characters running along dims.
krArray* charsFromBytes(const std::vector<std::size_t>& dims, std::size_t width, const uint8_t* bytes) {
    krArray* a = krCreateCharArray_730(dims.size(), dims.data());
    if (width > 0) cdfchars::decodeValues(bytes, krGetNumberOfElements(a) / width, width, krGetChars(a));
    return a;
}

krArray* epoch16Skipped(const char* variableName) {
    krWarningMsgIdAndTxt(errorId("epoch16Unsupported").c_str(),
                         "Variable \"%s\" has unsupported datatype EPOCH16 and will not be read.", variableName);
    return krCreateUninitNumericMatrix(0, 0, krDOUBLE_CLASS, krREAL);
}

// A result of `bytes` that the process has no memory for is refused before
// anything is made, naming its size and the limit (a sparse variable's
// records are counted up to the last record of every variable, which a
// file of a few kilobytes may set past 2^31).
void refuseBeyondMemory(std::size_t records, std::size_t bytes) {
    const korvel::platform::MemoryRoom room = korvel::platform::memoryRoomFor((long double)bytes);
    if (bytes <= room.bytes) return;
    closeAndFail("outOfMemory", "Reading %llu records takes %llu bytes for the result, more than %s (%llu bytes).",
                 (unsigned long long)records, (unsigned long long)bytes, room.name(), (unsigned long long)room.bytes);
}

krArray* uninitArray(const std::vector<std::size_t>& dims, krClassID cls, long elementSize, std::size_t records) {
    std::size_t bytes = std::size_t(elementSize);
    for (std::size_t d : dims) bytes = checkedProduct({bytes, d});
    refuseBeyondMemory(records, bytes);
    krArray* a = krCreateUninitNumericArray(dims.size(), dims.data(), cls, krREAL);
    if (!a) outOfMemory();
    return a;
}

uint8_t* byteBuffer(std::size_t n, std::size_t records) {
    refuseBeyondMemory(records, n);
    return static_cast<uint8_t*>(krMalloc(n == 0 ? 1 : n));
}

krArray* readNumericRecord(const char* variableName, const krArray* slices, long dataType, long numDims,
                           long majority) {
    const Slices s = sliceVectors(slices, numDims, "numeric:DimensionSizesOutOfRange");
    checked("getRecordDetails", selectRecordSlices(s));
    const long size = datatypeSize(dataType, "getDatatypeSize");
    std::vector<long> counts = s.counts;
    if (majority == ROW_MAJOR) std::reverse(counts.begin(), counts.end());
    krClassID cls;
    if (!mapCdfTypeToClass(dataType, cls)) return epoch16Skipped(variableName);
    const std::vector<std::size_t> dims(counts.begin(), counts.end());
    krArray* a = uninitArray(dims, cls, size, 1);
    checked("readData", CDFlib(GET_, zVAR_HYPERDATA_, krGetData(a), NULL_));
    if (majority == ROW_MAJOR && numDims > 1) a = permute(a, descending(std::size_t(numDims)));
    return a;
}

krArray* readStringRecord(const krArray* slices, long dataType, long numDims, long majority) {
    long numElems = 0;
    checked("getNumberOfStringRecords", CDFlib(GET_, zVAR_NUMELEMS_, &numElems, NULL_));
    const Slices s = sliceVectors(slices, numDims, "stringRecord:DimensionSizesOutOfRange");
    checked("getStringRecordDetails", selectRecordSlices(s));
    const long size = datatypeSize(dataType, "getStringDatatypeSize");
    const std::size_t values = numDims == 0 ? 1 : product(s.counts);
    uint8_t* buffer = byteBuffer(checkedProduct({values, std::size_t(size), std::size_t(numElems)}), 1);
    checked("getStringRecordData", CDFlib(GET_, zVAR_HYPERDATA_, buffer, NULL_));
    krArray* a = nullptr;
    if (numDims == 0) {
        a = charsFromBytes({1, std::size_t(numElems)}, std::size_t(numElems), buffer);
    } else {
        std::vector<std::size_t> dims = {std::size_t(numElems)};
        dims.insert(dims.end(), s.counts.begin(), s.counts.end());
        if (majority == ROW_MAJOR) std::reverse(dims.begin() + 1, dims.end());
        a = permute(charsFromBytes(dims, std::size_t(numElems), buffer), stringOrder(dims.size(), majority));
    }
    krFree(buffer);
    return a;
}

krArray* readVariablePerRecord(const char* variableName, const krArray* records, const krArray* slices) {
    const std::size_t n = krGetM(records) > 1 ? krGetM(records) : krGetN(records);
    krArray* cells = krCreateCellMatrix_730(n, 1);
    long majority = 0, dataType = 0, numDims = 0;
    checked("getVariableDetails", CDFlib(GET_, CDF_MAJORITY_, &majority, GET_, zVAR_DATATYPE_, &dataType, GET_,
                                         zVAR_NUMDIMS_, &numDims, NULL_));
    const double* recs = krGetPr(records);
    for (std::size_t i = 0; i < n; ++i) {
        const long rec = long(std::trunc(std::fmax(std::fmin(recs[i], 9e18), -9e18)));
        checked("selectRecord", CDFlib(SELECT_, zVAR_RECNUMBER_, rec, NULL_));
        krArray* value = dataType == CDF_CHAR || dataType == CDF_UCHAR
                             ? readStringRecord(slices, dataType, numDims, majority)
                             : readNumericRecord(variableName, slices, dataType, numDims, majority);
        krSetCell_730(cells, i, value);
    }
    return cells;
}

struct VariableDetails {
    long majority = 0;
    char name[CDF_VAR_NAME_LEN256 + 1] = {};
    long dataType = 0, numElems = 0, numDims = 0;
    long dimSizes[CDF_MAX_DIMS] = {};
    long numRecs = 0, recVary = 0, sparseRecords = 0, maxRecAll = 0;
};

krArray* readNumericCombined(const char* variableName, const krArray* slices, const VariableDetails& d) {
    const Slices s = sliceVectors(slices, d.numDims, nullptr);
    const CDFstatus selected = selectSlices(s, 0, d.numRecs);
    if (d.numRecs == 0) {
        closeCurrent();
        krWarningMsgIdAndTxt(errorId("emptyRecordVariable").c_str(), "%s has no records, so the empty set is being returned.",
                             variableName);
        return krCreateDoubleMatrix_730(0, 0, krREAL);
    }
    krClassID cls;
    if (!mapCdfTypeToClass(d.dataType, cls)) return epoch16Skipped(variableName);
    // The array is sized from this selection: a refused one must stop here.
    checked("getRecordDetailsCombined", selected);
    const std::size_t n = d.numDims == 0 ? 1 : std::size_t(d.numDims) + 1;
    std::vector<std::size_t> dims;
    if (d.majority == ROW_MAJOR) {
        dims = {std::size_t(d.numRecs)};
        if (d.numDims > 0) dims.insert(dims.end(), s.counts.begin(), s.counts.end());
        std::reverse(dims.begin(), dims.end());
    } else {
        // The library delivers record after record: records last, then moved first.
        if (d.numDims > 0) dims.assign(s.counts.begin(), s.counts.end());
        dims.push_back(std::size_t(d.numRecs));
    }
    krArray* a = uninitArray(dims, cls, datatypeSize(d.dataType, "getDatatypeSizeCombined"), std::size_t(d.numRecs));
    checked("readData", CDFlib(GET_, zVAR_HYPERDATA_, krGetData(a), NULL_));
    if (n > 1 && d.majority == ROW_MAJOR) a = permute(a, descending(n));
    if (n > 1 && d.majority != ROW_MAJOR) {
        std::vector<double> order = {double(n)};
        for (std::size_t k = 1; k < n; ++k) order.push_back(double(k));
        a = permute(a, order);
    }
    return a;
}

krArray* readStringCombined(const krArray* slices, const VariableDetails& d) {
    long numElems = 0;
    checked("getNumberOfStringElementCombined", CDFlib(GET_, zVAR_NUMELEMS_, &numElems, NULL_));
    const Slices s = sliceVectors(slices, d.numDims, "stringVariable:DimensionSizesOutOfRange");
    checked("getStringRecordDetailsCombined", selectSlices(s, 0, d.numRecs));
    const long size = datatypeSize(d.dataType, "getStringDatatypeSizeCombined");
    const std::size_t values = d.numDims == 0 ? 1 : product(s.counts);
    uint8_t* buffer =
        byteBuffer(checkedProduct({values, std::size_t(size), std::size_t(d.numRecs), std::size_t(numElems)}),
                   std::size_t(d.numRecs));
    checked("getStringRecordDataCombined", CDFlib(GET_, zVAR_HYPERDATA_, buffer, NULL_));
    krArray* a = nullptr;
    if (d.numDims == 0) {
        // One string per row, records down the first dimension.
        a = permute(charsFromBytes({std::size_t(numElems), std::size_t(d.numRecs)}, std::size_t(numElems), buffer), {2, 1});
    } else {
        std::vector<std::size_t> dims = {std::size_t(numElems)};
        dims.insert(dims.end(), s.counts.begin(), s.counts.end());
        if (d.majority == ROW_MAJOR) std::reverse(dims.begin() + 1, dims.end());
        dims.push_back(std::size_t(d.numRecs));
        a = permute(charsFromBytes(dims, std::size_t(numElems), buffer), stringOrder(dims.size(), d.majority));
    }
    krFree(buffer);
    return a;
}

krArray* readVariableCombined(const char* variableName, const krArray* slices) {
    VariableDetails d;
    checked("getVariableDetailsCombined",
            CDFlib(GET_, CDF_MAJORITY_, &d.majority, zVAR_NAME_, d.name, zVAR_DATATYPE_, &d.dataType, zVAR_NUMELEMS_,
                   &d.numElems, zVAR_NUMDIMS_, &d.numDims, zVAR_DIMSIZES_, d.dimSizes, zVAR_NUMRECS_, &d.numRecs,
                   zVAR_RECVARY_, &d.recVary, zVAR_SPARSERECORDS_, &d.sparseRecords, zVARs_MAXREC_, &d.maxRecAll,
                   NULL_));
    if (d.sparseRecords != NO_SPARSERECORDS) d.numRecs = d.maxRecAll + 1;
    if (d.dataType == CDF_CHAR || d.dataType == CDF_UCHAR) return readStringCombined(slices, d);
    return readNumericCombined(variableName, slices, d);
}

// The text of a name argument: a char array of at most maxCharacters
// characters, counted as the environment counts them (its UTF-8 may take
// three bytes for one), without U+0000, at which the library would end the
// name, and without an unpaired surrogate, which would become U+FFFD: either
// would name another file or variable. Null when refused.
std::unique_ptr<char, decltype(&krFree)> nameText(const krArray* a, std::size_t maxCharacters, const char* allocationWord,
                                                 const char* allocationMessage) {
    std::unique_ptr<char, decltype(&krFree)> none(nullptr, krFree);
    if (!krIsChar(a) || krGetNumberOfElements(a) > maxCharacters || cdfchars::holdsNul(a) ||
        !cdfchars::hasWholeUtf8(cdfchars::charsOf(a))) {
        return none;
    }
    std::unique_ptr<char, decltype(&krFree)> text(krArrayToString(a), krFree);
    if (!text) krErrMsgIdAndTxt(errorId(allocationWord).c_str(), "%s", allocationMessage);
    return text;
}

void openCdfFile(const krArray* fileName) {
    const auto name = nameText(fileName, CDF_PATHNAME_LEN, "filenameAllocation",
                               "Couldn't allocate space for filename buffer.");
    if (!name) krErrMsgIdAndTxt(errorId("badFilename").c_str(), "Invalid file name.");
    CDFid id = nullptr;
    const CDFstatus status = CDFlib(OPEN_, CDF_, name.get(), &id, SELECT_, CDF_zMODE_, zMODEon2, NULL_);
    // A failed open leaves the library's current CDF as it was, which may be
    // a file cdfgate has open in the same library: only a file this call
    // opened is closed.
    if (status != CDF_OK) checkCdfStatus("fileOpen", status, false, id);
}

void readVariable(krArray* plhs[], const krArray* prhs[]) {
    const auto variableName = nameText(prhs[1], 64, "variableNameAllocation",
                                       "Couldn't allocate space for variable name buffer.");
    if (!variableName) krErrMsgIdAndTxt(errorId("badVariableName").c_str(), "Invalid variable name.");
    const krArray* records = prhs[2];
    const krArray* slices = prhs[3];
    if (!krIsDouble(records)) krErrMsgIdAndTxt(errorId("badRecordValue").c_str(), "Record values must be a vector of doubles.");
    if (!krIsDouble(slices) || krGetN(slices) != 3) {
        krErrMsgIdAndTxt(errorId("badSliceValue").c_str(), "Slice values must be an m-by-3 array of doubles.");
    }
    if (!krIsLogical(prhs[4])) {
        krErrMsgIdAndTxt(errorId("combineRecordsNotLogical").c_str(), "CombineRecords value must be a logical scalar.");
    }
    openCdfFile(prhs[0]);
    try {
        const CDFstatus selected = CDFlib(SELECT_, zVAR_NAME_, variableName.get(), NULL_);
        if (selected != CDF_OK) checkCdfStatus("variableSelect", selected);
        plhs[0] = krIsLogicalScalarTrue(prhs[4]) ? readVariableCombined(variableName.get(), slices)
                                                 : readVariablePerRecord(variableName.get(), records, slices);
    } catch (...) {
        // The file is open only during the call, whatever ends it; the
        // module's own errors have closed it already, and closing again
        // with no CDF current does nothing.
        closeCurrent();
        throw;
    }
    closeCurrent();
}

}  // namespace

}  // namespace cdfquickread

constexpr korvel::ModuleErrors kGatewayErrors{"KORVEL:cdfquickread:outOfMemory", "KORVEL:cdfquickread:internalError"};

KORVEL_MODULE_ENTRY(kGatewayErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    using namespace cdfquickread;
    if (nrhs != 5) krErrMsgIdAndTxt(errorId("wrongInputCount").c_str(), "Incorrect number of input arguments.");
    if (nlhs > 1) krErrMsgIdAndTxt(errorId("tooManyOutputs").c_str(), "Too many output arguments.");
    readVariable(plhs, prhs);
}
