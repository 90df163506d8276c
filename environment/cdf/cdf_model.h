#pragma once
// The library's picture of one open CDF: the file's structure is read into
// this model when it is opened, its records stay where they are (in the
// file's read-only mapping, or in the one buffer a compressed block or file
// expands into) until one is changed, and the whole is written back, laid
// out afresh, when the file is closed after a change. Values the model
// owns are in the host's byte order (little endian); records it borrows
// keep the file's.
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cdf.h"
#include "cdf_runs.h"
#include "platform/file.h"

namespace cdfimpl {

using Bytes = std::vector<uint8_t>;

// Raised inside the library and turned into a status at its C boundary.
struct StatusError {
    CDFstatus status;
    int cause = 0;  // errno of a write or create that failed, 0 when none
};
[[noreturn]] inline void fail(CDFstatus s) { throw StatusError{s}; }
// A write or create that failed with the system's `error`: the status text
// then names the cause where a user can remedy it (a full disk, a used-up
// quota, a read-only file system; korvel::platform::failureCause).
[[noreturn]] inline void failWriting(CDFstatus s, int error) { throw StatusError{s, error}; }
// OUT_OF_MEMORY, its status text naming the limit of the process's memory
// that `bytes` more would pass.
[[noreturn]] void failOutOfMemory(uint64_t bytes);
// failOutOfMemory when `bytes` more are more than the process has.
void refuseBeyondMemory(uint64_t bytes);

// The most memory of its own the library takes for one file, and the one
// bound every change is judged against, counting the whole file: bytes it
// expands (compressed blocks, a compressed file), records it makes or
// changes, each run of records, and attribute entries. Records read from
// the file stay in its mapping and take none of it, so a file's size is
// not bounded by it. Every file the library writes is within it when read
// again (see CdfFile::charge), so what it saves it opens.
constexpr uint64_t kMaxModelBytes = uint64_t(1) << 31;
// What one run of records costs beside its bytes while a file is loaded:
// the run itself (24 bytes and its share of a chunk), the index entry it
// was found under (24, up to twice that as their list grows), its block's
// offset noted to find blocks read twice (8, or 16) and its share of the
// index records walked (48 bytes each, one for every seven blocks as the
// library writes them).
constexpr uint64_t kRunOverhead = 96;
// What `count` records of `size` bytes in `runs` runs take in the model;
// above kMaxModelBytes once that is passed.
inline uint64_t recordsCost(uint64_t count, uint64_t size, uint64_t runs = 1) {
    uint64_t bytes = 0, bookkeeping = 0, cost = 0;
    if (__builtin_mul_overflow(count, size, &bytes) || __builtin_mul_overflow(runs, kRunOverhead, &bookkeeping) ||
        __builtin_add_overflow(bytes, bookkeeping, &cost)) {
        return kMaxModelBytes + 1;
    }
    return cost;
}
// What an attribute entry costs beside its value: a map node and a vector.
constexpr uint64_t kEntryOverhead = 112;
// Record, entry and dimension numbers and sizes are four-byte fields of
// the file: none above this is written.
constexpr long kMaxFileNumber = 0x7fffffffL;
// The most bytes of records one block of a file holds as the library
// writes it: a reader may index a block with a four-byte signed offset
// (JCDF 1.2.4 does, and fails on every record of a block past it).
constexpr uint64_t kMaxBlockBytes = 0x7fffffffULL;

// Bytes per element of a data type; 0 for an unknown type.
long dataTypeSize(long dataType);
// Turns values of a data type between the byte orders, in place.
void swapRecordValues(uint8_t* p, std::size_t n, long dataType);
// Characters: the only variables with more than one element per value.
inline bool isTextType(long dataType) { return dataType == CDF_CHAR || dataType == CDF_UCHAR; }
// The default pad value of one element of a data type.
Bytes defaultPad(long dataType, long numElems);

struct Entry {
    long dataType = 0;
    long numElems = 0;
    Bytes value;
};

// What an attribute entry takes of the library's bound.
inline uint64_t entryCharge(const Entry& e) { return kEntryOverhead + e.value.size(); }

struct Attribute {
    std::string name;
    long scope = GLOBAL_SCOPE;
    std::map<long, Entry> gEntries;  // global entries (rEntries of a variable attribute are read as zEntries)
    std::map<long, Entry> zEntries;  // keyed by variable number
};

// What keeps the bytes of borrowed records alive: the file's mapping, an
// expanded block or file, an image held in memory.
using Keeper = std::shared_ptr<const void>;

// Where a variable's borrowed runs lie, and the byte order there.
struct RecordSource {
    Keeper keep;
    bool bigEndian = false;
};

// What reading records one at a time keeps between them: a record turned
// to host order, and the pad record, made once.
struct RecordScratch {
    Bytes record;
    Bytes pad;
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
    // Runs of stored records by record number (varying dimensions only),
    // and what their borrowed bytes lie in (a run's source k is sources[k - 1]).
    RunList runs;
    std::vector<RecordSource> sources;

    long valueSize() const { return dataTypeSize(dataType) * numElems; }
    Bytes padValue() const { return pad.empty() ? defaultPad(dataType, numElems) : pad; }
    // Bytes of one stored record: the varying dimensions only; -1 when
    // that would exceed what the library holds in memory.
    long recordSize() const;
    long maxRec() const { return runs.empty() ? -1 : runs.back().last(); }
    long numRecords() const { return long(runs.records()); }
    // Whether a run's bytes are big endian (borrowed from such a file).
    bool bigEndian(const RecordRun& run) const { return !run.isOwned() && sources[run.source() - 1].bigEndian; }
    // What the variable takes of the library's bound (kMaxModelBytes):
    // each run, the room of its own records, and for records that are
    // written compressed (the variable's or the whole file's) their bytes
    // too, which a reader expands whole. Counted afresh (see
    // variablesCharged); the file keeps the sum as its runs change.
    uint64_t charge(bool fileCompressed) const;
    // What each stored record counts beside its run and room: its bytes
    // when written compressed, else nothing.
    uint64_t chargedRecordBytes(bool fileCompressed) const;
    // The record as a reader sees it (stored, previous for sparse records,
    // or pad), in host order, found with one look-up: the stored bytes
    // themselves where they are in host order, otherwise made in
    // `scratch`, which keeps the pad record for the records read after it.
    // `isVirtual` tells whether it was not stored. Valid until the variable
    // changes or scratch is used again.
    const uint8_t* recordBytes(long recNum, RecordScratch& scratch, bool* isVirtual = nullptr) const;
    // Records [first, first + count) as a reader sees them, in host order,
    // into `out`, a run or a gap at a time: the runs are walked from one
    // look-up, and a gap is filled at once with the record it reads as
    // (pad, or the last one stored before it for previous sparse records).
    // Gives whether any record was virtual.
    bool readRecords(long first, long count, uint8_t* out) const;
    // The stored record, owned and in host order, made from the pad value
    // (or filling the gap before it for variables without sparse records)
    // when absent, copied out of a borrowed run when stored there. Valid
    // until the variable changes again.
    uint8_t* writableRecord(long recNum);
    // Room for records up to lastRec at the end of the last run, when it
    // is owned, so that a write of many records grows it once.
    void reserveThrough(long lastRec);
    // Stores records [first, last] whole from `data` (host order), each
    // byte copied once into one owned run: the records stored there
    // before go without being copied, and without sparse records those
    // between the last one stored and `first` are made from the pad
    // value. Memory that runs out leaves the variable as it was.
    void putRecords(long first, long last, const uint8_t* data);
    // Removes records [first, last]; without sparse records the later
    // ones move down to close the gap.
    void deleteRecords(long first, long last);
    // Adds records after every stored one, borrowed from `keep`.
    void addBorrowedRun(long first, long last, const uint8_t* data, const Keeper& keep, bool bigEndian);
    // Copies the records borrowed from `keeper` into the model's own memory.
    void ownRecordsOf(const void* keeper);

private:
    uint8_t* ownStoredRecord(RunList::iterator it, long recNum);
    // The bytes of [from, to] of a run (in its range) as a run of their
    // own: borrowed from the same source, or a copy of owned bytes.
    RecordRun piece(const RecordRun& run, long from, long to) const;
};

// The names of a file's variables, or of its attributes, each with its
// number, in an ordered tree: a name is found in the logarithm of their
// count whatever the names are (no hash that names chosen to collide
// could make linear). A file may hold a name twice; the lower number is
// found, as a scan in order would find it.
class NameIndex {
public:
    long find(const std::string& name) const;
    void add(const std::string& name, long num) { keys_.emplace(name, num); }
    void rename(const std::string& from, const std::string& to, long num);
    // Drops `num`; the numbers above it move down by one, as the
    // variables or attributes after a deleted one do.
    void remove(const std::string& name, long num);
    void clear() { keys_.clear(); }

private:
    std::set<std::pair<std::string, long>> keys_;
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
    CdfFile() = default;
    // Its variables' runs count themselves in the file's tally by address.
    CdfFile(const CdfFile&) = delete;
    CdfFile& operator=(const CdfFile&) = delete;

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
    // What the runs of every variable hold together, kept by the runs as
    // they change (declared before the variables, which count themselves
    // out of it as they go).
    RunTally recordTally;
    // Variables and attributes are added, renamed and removed only through
    // the members below, which keep the name indexes with them.
    std::vector<Attribute> attributes;
    std::vector<Variable> variables;
    Selection selection;
    bool modified = false;
    // The mapping the model's records are borrowed from, and which file it
    // maps: a file the library rewrites in place must first be let go of
    // by every model that maps it.
    Keeper mapping;
    using FileIdentity = korvel::platform::FileIdentity;
    FileIdentity mapped;
    // The file the model stands for, as it was opened or made (an inode of
    // 0: not known): saving writes over that file only while it is
    // unchanged, and deleting takes that file only, never another that was
    // put at its name meanwhile.
    FileIdentity opened;

    // Reads a file's structure and maps its records; throws StatusError
    // (NOT_A_CDF, CORRUPTED_V3_CDF, UNSUPPORTED_... ) on anything it cannot
    // take, CHECKSUM_ERROR when verifying, the file has an MD5 trailer and
    // it does not match, and CDF_OPEN_ERROR for a file that changed while
    // it was read.
    void load(const std::string& filePath, bool verifyChecksum);
    // The same from bytes in memory, which `keeper` holds.
    void loadImage(const uint8_t* bytes, std::size_t size, const Keeper& keeper, bool verifyChecksum);
    // Writes the model over the file at path: through a new file beside it
    // that replaces it only when whole, so a failed write leaves it as it
    // was. When the failed write touched the file the model maps, the
    // model's records move to the bytes it had made for it.
    void save();
    // Whether the model borrows from the file that the path now names.
    bool mapsFileAt(const std::string& filePath) const;
    // Copies every record borrowed from the file's mapping into the
    // model's own memory and lets the mapping go.
    void letGoOfMapping();
    // Writes the model as a new file at path, which it never replaces: a
    // file or link there already gives CDF_EXISTS.
    // Returns the identity of the file made.
    FileIdentity saveNew() const;
    // Writes the file's bytes (with the MD5 trailer when the checksum is
    // MD5) through a descriptor of a new file, a piece at a time.
    void writeFile(int fd) const;

    // What the model takes of the library's one bound, kMaxModelBytes:
    // every variable's charge and the attribute entries'. A change that
    // would take it past the bound is refused before it is made. Kept as
    // the model changes, so it costs nothing of the number of variables
    // or entries; equal to recountCharge().
    uint64_t charge() const;
    // The same counted afresh: every variable and every attribute entry.
    uint64_t recountCharge() const;
    // Gives every variable's records the weight they count with (after a
    // change of what is written compressed).
    void weighRecords();
    // What reading the file back would take of the bound, written with no
    // block below `leastBlockBytes` of records but at the end of a run.
    uint64_t savedCost(uint64_t leastBlockBytes) const;
    // The least block size that keeps the file written within the bound.
    uint64_t leastBlockBytes() const;
    // The attribute entries' part of charge(): each value and kEntryOverhead.
    uint64_t entriesCharge = 0;
    // The same counted afresh, entry by entry.
    uint64_t countEntriesCharge() const;

    Variable& variable(long num);
    Attribute& attribute(long num);
    long findVariable(const std::string& varName) const { return variableNames_.find(varName); }
    long findAttribute(const std::string& attrName) const { return attributeNames_.find(attrName); }
    // Each gives the new variable's or attribute's number.
    long addVariable(Variable v);
    long addAttribute(Attribute a);
    void renameVariable(long num, const std::string& newName);
    void renameAttribute(long num, const std::string& newName);
    // The ones after it move down by one number.
    void removeVariable(long num);
    void removeAttribute(long num);
    void markChanged();

private:
    // Indexes the names of the variables and attributes read from a file.
    void indexNames();

    NameIndex variableNames_, attributeNames_;
};

// Compression of a gzip member (not raw deflate).
struct Packed {
    std::unique_ptr<uint8_t[]> data;
    std::size_t size = 0;
};
// The stored level of GZIP compression names how data were compressed and
// may be any number a file carries; data are compressed at the nearest
// level zlib takes.
long zlibLevel(long level);
Packed gzipBytes(const uint8_t* data, std::size_t size, long level);

// The variables whose charge was counted afresh so far in the process,
// which tests read to show that a change's bound check walks none.
long variablesCharged();

}  // namespace cdfimpl
