#pragma once
// cdfgate: the environment's low-level interface to the CDF library, one
// command per library operation. What the command handlers share: the
// module word, the status report, the argument readers, the result slots
// and the datatype table.
#include <cstdint>
#include <string>
#include <vector>

#include "cdf.h"
#include "command_table.h"
#include "libkep.h"
#include "libkr.h"

namespace cdfgate {

using korvel::CommandRow;

#define CDFGATE_HANDLER(name) \
    void name(int32_t nlhs, krArray* plhs[], int32_t nrhs, const krArray* prhs[], const CommandRow* row)

// "KORVEL:cdflib:" + words joined by ':'.
template <typename... Words>
std::string errorId(const Words&... words) {
    return korvel::errorId("cdflib", words...);
}

// Raises "KORVEL:cdflib:<command>:<reason>" with the library's text of the
// status. Does not return.
[[noreturn]] void reportCdfStatus(CDFstatus status, const char* command, const char* reason);
// reportCdfStatus for a negative status; other statuses pass.
inline void check(CDFstatus status, const CommandRow* row, const char* reason = "failure") {
    if (status < 0) reportCdfStatus(status, row->name, reason);
}
// The library's text of a status.
std::string statusText(CDFstatus status);

// ------------------------------------------------------------ readers

CDFid unpackCDFId(const krArray* a);
long unpackLongScalar(const krArray* a);
std::vector<long> unpackVector(const krArray* a);
std::vector<long> unpackVariance(const krArray* a);
std::string unpackText(const krArray* a);

// ------------------------------------------------------------ results

// The result slots of one call: a command never fills more slots than the
// caller asked for (at least one); results beyond them are destroyed.
class Results {
public:
    Results(int32_t nlhs, krArray* plhs[]) : slots_(nlhs < 1 ? 1 : nlhs), plhs_(plhs) {}
    void put(int32_t i, krArray* value) {
        if (i < slots_) {
            plhs_[i] = value;
        } else {
            krDestroyArray(value);
        }
    }

private:
    int32_t slots_;
    krArray** plhs_;
};

// ------------------------------------------------------------ datatypes

// The fifteen library datatypes the commands know.
struct Datatype {
    long value;
    const char* lowerName;
    const char* name;
    krClassID cls;
    std::size_t elementBytes;
};
// The datatype's row, or null.
const Datatype* findDatatype(long value);
bool isCharType(long dataType);

krClassID mapCdfDatatypeToKorvel(long dataType);
krArray* packUpDatatype(long dataType);
const char* cdfDatatypeName(long dataType);
krArray* packUpScope(long scope);
krArray* packUpAttributeEntry(const std::vector<uint8_t>& bytes, long dataType);
krArray* packUpVariance(const std::vector<long>& varies);
void setInputBufferSize(std::vector<uint8_t>& buffer, long dataType, long numElems);

// A name from a table of (value, name) rows, or null.
struct NamedValue {
    long value;
    const char* name;
};
template <std::size_t N>
const char* nameOf(const NamedValue (&table)[N], long value) {
    for (const NamedValue& r : table) {
        if (r.value == value) return r.name;
    }
    return nullptr;
}

// The compression types and their names.
extern const NamedValue kCompressionNames[5];

// The commands on a numbered attribute or variable (kind ATTR_ or zVAR_,
// its number the second argument): rename it (the name the third
// argument), give its name, and find a number by name.
void renameNumbered(const krArray* prhs[], const CommandRow* row, long kind, long nameItem);
void deleteNumbered(const krArray* prhs[], const CommandRow* row, long kind);
krArray* nameOfNumbered(const krArray* prhs[], const CommandRow* row, long kind, long nameItem);
krArray* numberOfNamed(const krArray* prhs[], const CommandRow* row, long (*lookup)(CDFid, const char*));

// The file's majority (reason "majorityInquiryFailure").
long majorityOf(CDFid id, const CommandRow* row);

// Every handler of the table.
CDFGATE_HANDLER(closeCdf);
CDFGATE_HANDLER(createCdf);
CDFGATE_HANDLER(deleteCdf);
CDFGATE_HANDLER(openCdf);
CDFGATE_HANDLER(getConstantNames);
CDFGATE_HANDLER(getConstantValue);

#define CDFGATE_FILE_COMMANDS(X)                                                                               \
    X(createAttr) X(deleteAttr) X(deleteAttrEntry) X(deleteAttrgEntry) X(getAttrName) X(getAttrNum)            \
    X(getAttrMaxEntry) X(getAttrMaxgEntry) X(getAttrScope) X(getCacheSize) X(getChecksum) X(getCompression)    \
    X(getCompressionCacheSize) X(getCopyright) X(getFormat) X(getLibraryVersion) X(getLibraryCopyright)        \
    X(getMajority) X(getName) X(getNumAttrgEntries) X(getNumAttrEntries) X(getNumgAttributes)                  \
    X(getNumvAttributes) X(getReadOnlyMode) X(getStageCacheSize) X(getValidate) X(getVersion) X(inquire)       \
    X(inquireAttr) X(inquireAttrgEntry) X(inquireAttrEntry) X(renameAttr) X(setCacheSize) X(setChecksum)       \
    X(setCompression) X(setCompressionCacheSize) X(setFormat) X(setMajority) X(setReadOnlyMode)                \
    X(setStageCacheSize) X(setValidate)

#define CDFGATE_DATA_COMMANDS(X)                                                                               \
    X(getAttrgEntry) X(getAttrEntry) X(getVarData) X(putVarData) X(getVarRecordData) X(putVarRecordData)       \
    X(hyperGetVarData) X(hyperPutVarData) X(getVarPadValue) X(setVarPadValue) X(inquireVar) X(putAttrEntry)

#define CDFGATE_VARIABLE_COMMANDS(X)                                                                           \
    X(closeVar) X(computeEpoch) X(computeEpoch16) X(createVar) X(deleteVar) X(deleteVarRecords)                \
    X(epochBreakdown) X(epoch16Breakdown) X(getVarAllocRecords) X(getVarCacheSize) X(getVarName)               \
    X(getVarNum) X(getVarReservePercent) X(getVarBlockingFactor) X(getVarCompression)                          \
    X(getVarMaxWrittenRecNum) X(getVarMaxAllocRecNum) X(getVarNumRecsWritten) X(getVarSparseRecords)           \
    X(renameVar) X(setVarAllocBlockRecords) X(setVarBlockingFactor) X(setVarCacheSize) X(setVarsCacheSize)     \
    X(setVarReservePercent) X(setVarSparseRecords) X(setVarInitialRecs) X(setVarCompression)

#define CDFGATE_DECLARE(name) CDFGATE_HANDLER(name);
CDFGATE_FILE_COMMANDS(CDFGATE_DECLARE)
CDFGATE_DATA_COMMANDS(CDFGATE_DECLARE)
CDFGATE_VARIABLE_COMMANDS(CDFGATE_DECLARE)
#undef CDFGATE_DECLARE

}  // namespace cdfgate
