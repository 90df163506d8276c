#pragma once
// The library's picture of one open CDF: the whole file is read into this
// model when it is opened and written back, laid out afresh, when it is
// closed after a change. Values are kept in the host's byte order (little
// endian); the file's encoding only matters on the way in and out.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdf.h"

namespace cdfimpl {

using Bytes = std::vector<uint8_t>;

// Raised inside the library and turned into a status at its C boundary.
struct StatusError {
    CDFstatus status;
};
[[noreturn]] inline void fail(CDFstatus s) { throw StatusError{s}; }

// The most the library holds of one file in memory, and the bookkeeping
// each record costs the model beside its bytes (its map node and vector):
// a file of many small records, or of compressed ones, is weighed at what
// it takes, not at what its bytes are.
constexpr uint64_t kMaxModelBytes = uint64_t(1) << 31;
constexpr uint64_t kRecordOverhead = 96;
// What `count` records of `size` bytes take in the model; above
// kMaxModelBytes once that is passed.
inline uint64_t recordsCost(uint64_t count, uint64_t size) {
    uint64_t cost = 0;
    if (__builtin_mul_overflow(count, size + kRecordOverhead, &cost)) return kMaxModelBytes + 1;
    return cost;
}
// Record, entry and dimension numbers and sizes are four-byte fields of
// the file: none above this is written.
constexpr long kMaxFileNumber = 0x7fffffffL;

// Bytes per element of a data type; 0 for an unknown type.
long dataTypeSize(long dataType);
// Characters: the only variables with more than one element per value.
inline bool isTextType(long dataType) { return dataType == CDF_CHAR || dataType == CDF_UCHAR; }
// The default pad value of one element of a data type.
Bytes defaultPad(long dataType, long numElems);

struct Entry {
    long dataType = 0;
    long numElems = 0;
    Bytes value;
};

struct Attribute {
    std::string name;
    long scope = GLOBAL_SCOPE;
    std::map<long, Entry> gEntries;  // global entries (rEntries of a variable attribute are read as zEntries)
    std::map<long, Entry> zEntries;  // keyed by variable number
};

struct Variable {
    std::string name;
    long dataType = CDF_REAL8;
    long numElems = 1;
    std::vector<long> dimSizes;
    std::vector<long> dimVarys;
    long recVary = VARY;
    long sparseRecords = NO_SPARSERECORDS;
    long compression = NO_COMPRESSION;
    long compressionLevel = 0;
    long blockingFactor = 0;
    long reservePercent = 0;
    long cacheSize = 1;
    long maxAllocRec = -1;
    Bytes pad;                        // one value; empty: the data type's default
    std::map<long, Bytes> records;    // record number -> stored record (varying dimensions only)

    long valueSize() const { return dataTypeSize(dataType) * numElems; }
    Bytes padValue() const { return pad.empty() ? defaultPad(dataType, numElems) : pad; }
    // Bytes of one stored record: the varying dimensions only; -1 when
    // that would exceed what the library holds in memory.
    long recordSize() const;
    long maxRec() const { return records.empty() ? -1 : records.rbegin()->first; }
    // The record as a reader sees it: stored, previous (sparse), or pad.
    Bytes readRecord(long recNum) const;
    // The stored record, made from the pad value (or filling the gap
    // before it for variables without sparse records) when absent.
    Bytes& writableRecord(long recNum);
};

// The per-file selections the internal interface keeps.
struct Selection {
    long variable = -1;
    long attribute = -1;
    long gEntry = -1;
    long zEntry = -1;
    long recNumber = 0;
    long recCount = 1;
    long recInterval = 1;
    std::vector<long> dimIndices;
    std::vector<long> dimCounts;
    std::vector<long> dimIntervals;
};

class CdfFile {
public:
    std::string path;        // the file on disk
    std::string name;        // the name as the caller gave it
    long encoding = IBMPC_ENCODING;
    long majority = ROW_MAJOR;
    long format = SINGLE_FILE;
    long checksum = NO_CHECKSUM;
    long compression = NO_COMPRESSION;
    long compressionLevel = 0;
    long version = 3, release = 9, increment = 0;
    std::string copyright;
    long readOnly = READONLYoff;
    long zMode = zMODEoff;
    long cacheSize = 300, stageCacheSize = 1, compressCacheSize = 1;
    std::vector<Attribute> attributes;
    std::vector<Variable> variables;
    Selection selection;
    bool modified = false;

    // Reads a whole file; throws StatusError (NOT_A_CDF, CORRUPTED_V3_CDF,
    // UNSUPPORTED_... ) on anything it cannot take, and CHECKSUM_ERROR when
    // verifying, the file has an MD5 trailer and it does not match.
    void load(const std::string& filePath, bool verifyChecksum);
    // Writes the model over the file at path: through a new file beside it
    // that replaces it only when whole, so a failed write leaves it as it was.
    void save() const;
    // Writes the model as a new file at path, which it never replaces: a
    // file or link there already gives CDF_EXISTS.
    void saveNew() const;
    // The file's bytes as they are written (with the MD5 trailer when the
    // checksum is MD5).
    Bytes serialize() const;

    Variable& variable(long num);
    Attribute& attribute(long num);
    long findVariable(const std::string& varName) const;
    long findAttribute(const std::string& attrName) const;
    void markChanged();
};

// Compression of a gzip member (not raw deflate).
struct Packed {
    std::unique_ptr<uint8_t[]> data;
    std::size_t size = 0;
};
Packed gzipBytes(const uint8_t* data, std::size_t size, long level);

}  // namespace cdfimpl
