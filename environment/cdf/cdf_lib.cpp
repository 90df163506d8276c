// The internal interface CDFlib and the standard-interface functions: the
// library's current CDF, its selections, and every function word and item
// acting on the model of cdf_model.h. Each entry is defined through the
// entry guard, so no C++ exception leaves one.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "cdf_counts.h"
#include "cdf_model.h"
#include "entry_guard.h"
#include "platform/failure_cause.h"
#include "platform/memory.h"

namespace cdfimpl {

namespace {

// One row of the table below. statusText hands out the text pointer itself, so a row must point to
// a string that lives as long as the program, such as a literal.
struct StatusText {
    CDFstatus status;
    const char* text;
};

// statusText scans these rows from the top and takes the first match, so a code listed twice would
// show its earlier text. A code without a row gets a general text chosen by its severity. Callers
// receive at most CDF_STATUSTEXT_LEN characters, so longer wording is cut.
const StatusText kStatusTexts[] = {
    {CDF_OK, "CDF_OK: Function completed successfully."},
    {VIRTUAL_RECORD_DATA, "VIRTUAL_RECORD_DATA: One or more of the records are virtual."},
    {CDF_EXISTS, "CDF_EXISTS: The CDF named already exists."},
    {BAD_ARGUMENT, "BAD_ARGUMENT: An illegal argument was given."},
    {BAD_CDF_ID, "BAD_CDF_ID: CDF identifier is unknown or invalid."},
    {BAD_DATA_TYPE, "BAD_DATA_TYPE: An unknown data type was specified."},
    {BAD_DIM_SIZE, "BAD_DIM_SIZE: Illegal dimension size specified."},
    {BAD_DIM_INDEX, "BAD_DIM_INDEX: One or more dimension indices are out of range."},
    {BAD_ENCODING, "BAD_ENCODING: An unknown data encoding was specified."},
    {BAD_MAJORITY, "BAD_MAJORITY: An unknown variable majority was specified."},
    {BAD_NUM_DIMS, "BAD_NUM_DIMS: Illegal number of dimensions."},
    {BAD_REC_NUM, "BAD_REC_NUM: Record number is out of range."},
    {BAD_SCOPE, "BAD_SCOPE: Unknown attribute scope, or an entry of the wrong kind for the scope."},
    {BAD_NUM_ELEMS, "BAD_NUM_ELEMS: Illegal number of elements for the data type, or past the 16 Mi characters a value this library takes."},
    {BAD_ATTR_NAME, "BAD_ATTR_NAME: Illegal attribute name."},
    {BAD_VAR_NAME, "BAD_VAR_NAME: Illegal variable name."},
    {BAD_ENTRY_NUM, "BAD_ENTRY_NUM: Illegal attribute entry number."},
    {BAD_REC_COUNT, "BAD_REC_COUNT: Illegal record count."},
    {BAD_REC_INTERVAL, "BAD_REC_INTERVAL: Illegal record interval."},
    {BAD_DIM_COUNT, "BAD_DIM_COUNT: Illegal dimension count."},
    {BAD_DIM_INTERVAL, "BAD_DIM_INTERVAL: Illegal dimension interval."},
    {BAD_FORMAT, "BAD_FORMAT: Unknown format."},
    {BAD_CACHE_SIZE, "BAD_CACHE_SIZE: Illegal number of cache buffers."},
    {BAD_FNC_OR_ITEM, "BAD_FNC_OR_ITEM: The function or item is illegal here."},
    {BAD_COMPRESSION, "BAD_COMPRESSION: An unknown compression type was specified."},
    {BAD_COMPRESSION_PARM, "BAD_COMPRESSION_PARM: An illegal compression parameter was specified."},
    {BAD_SPARSERECORDS, "BAD_SPARSERECORDS: An unknown sparse records type was specified."},
    {BAD_CHECKSUM, "BAD_CHECKSUM: Unknown or unsupported checksum method (MD5 is the one written)."},
    {BAD_READONLY_MODE, "BAD_READONLY_MODE: Illegal read-only mode."},
    {BAD_zMODE, "BAD_zMODE: Illegal zMode."},
    {BAD_BLOCKING_FACTOR, "BAD_BLOCKING_FACTOR: Illegal blocking factor."},
    {BAD_ALLOCATE_RECS, "BAD_ALLOCATE_RECS: Illegal record allocation."},
    {BAD_INITIAL_RECS, "BAD_INITIAL_RECS: Illegal number of initial records."},
    {ATTR_EXISTS, "ATTR_EXISTS: An attribute of that name already exists."},
    {VAR_EXISTS, "VAR_EXISTS: A variable of that name already exists."},
    {NO_SUCH_ATTR, "NO_SUCH_ATTR: The named attribute was not found."},
    {NO_SUCH_VAR, "NO_SUCH_VAR: The named variable was not found."},
    {NO_SUCH_ENTRY, "NO_SUCH_ENTRY: No such attribute entry."},
    {NO_SUCH_CDF, "NO_SUCH_CDF: The specified CDF does not exist."},
    {NO_SUCH_RECORD, "NO_SUCH_RECORD: The record does not exist."},
    {NO_CDF_SELECTED, "NO_CDF_SELECTED: No CDF is selected."},
    {NO_VAR_SELECTED, "NO_VAR_SELECTED: No variable is selected."},
    {NO_ATTR_SELECTED, "NO_ATTR_SELECTED: No attribute is selected."},
    {NO_ENTRY_SELECTED, "NO_ENTRY_SELECTED: No attribute entry is selected."},
    {NOT_A_CDF, "NOT_A_CDF: Named file is not a CDF version 3 file."},
    {CORRUPTED_V3_CDF, "CORRUPTED_V3_CDF: The CDF is corrupted."},
    {UNSUPPORTED_FORMAT, "UNSUPPORTED_FORMAT: Only single-file CDFs of version 3 are handled."},
    {UNSUPPORTED_COMPRESSION, "UNSUPPORTED_COMPRESSION: Only GZIP compression is handled."},
    {UNSUPPORTED_ENCODING, "UNSUPPORTED_ENCODING: Only IEEE data encodings are handled."},
    {CANNOT_CHANGE, "CANNOT_CHANGE: The property cannot be changed any more."},
    {READ_ONLY_MODE, "READ_ONLY_MODE: The CDF is in read-only mode."},
    {CDF_OPEN_ERROR, "CDF_OPEN_ERROR: The file could not be read."},
    {CDF_CREATE_ERROR, "CDF_CREATE_ERROR: The file could not be created."},
    {CDF_WRITE_ERROR, "CDF_WRITE_ERROR: The file could not be written, or was changed by another program since it was opened."},
    {CDF_DELETE_ERROR, "CDF_DELETE_ERROR: The file could not be deleted."},
    {CDF_INTERNAL_ERROR, "CDF_INTERNAL_ERROR: An unexpected condition occurred."},
    {BAD_MALLOC, "BAD_MALLOC: Too large for this library, which holds at most 2 GiB of a file's data."},
    {OUT_OF_MEMORY, "OUT_OF_MEMORY: Memory ran out."},
    {DECOMPRESSION_ERROR, "DECOMPRESSION_ERROR: Compressed data could not be expanded."},
    {COMPRESSION_ERROR, "COMPRESSION_ERROR: Data could not be compressed, or past the 2 GiB this library expands again."},
    {MULTI_FILE_FORMAT, "MULTI_FILE_FORMAT: Multi-file CDFs are not handled."},
    {SINGLE_FILE_FORMAT, "SINGLE_FILE_FORMAT: The operation does not apply to a single-file CDF."},
    {CHECKSUM_ERROR, "CHECKSUM_ERROR: The file's checksum does not match its contents."},
};

// What the last refusal for want of memory said, naming the limit.
std::string& memoryRefusal() {
    // One text serves the whole library, not one for each CDF. Empty means that no limit is known,
    // and statusText then falls back to the table's general wording.
    static std::string text;
    return text;
}

// The last write or create refused for a cause a user can remedy, in the
// words of the status text; empty once a failure without one came.
struct WriteRefusal {
    // CDF_OK together with an empty text means nothing is kept. CDF_OK is also a status callers
    // ask about, so statusText tests the text as well as the status.
    CDFstatus status = CDF_OK;
    std::string text;
};
WriteRefusal& writeRefusal() {
    static WriteRefusal refusal;
    return refusal;
}

// statusOf calls this for every StatusError it catches. The kept text is dropped first, so a later
// failure of another kind, such as NO_SUCH_VAR, also ends an earlier refusal's wording; a call
// that succeeds leaves it in place.
void keepWriteRefusal(const StatusError& e) {
    WriteRefusal& kept = writeRefusal();
    kept.status = CDF_OK;
    kept.text.clear();
    const std::string_view cause = korvel::platform::failureCause(e.cause);
    if (cause.empty() || (e.status != CDF_WRITE_ERROR && e.status != CDF_CREATE_ERROR)) return;
    // Building the text can itself run out of memory. That must not replace the failure being
    // reported, so the exception ends here and the table's text serves instead. The status is set
    // last, once the text is complete.
    try {
        kept.text = korvel::platform::withFailureCause(
            e.status == CDF_WRITE_ERROR ? "CDF_WRITE_ERROR: The file could not be written."
                                        : "CDF_CREATE_ERROR: The file could not be created.",
            e.cause);
        kept.status = e.status;
    } catch (...) {
        kept.text.clear();
    }
}

// The two kept texts come before the table because they name the actual limit or cause. Their
// pointer leads into a string that the next refusal may rewrite, so callers copy the text out at
// once.
const char* statusText(CDFstatus s) {
    if (s == OUT_OF_MEMORY && !memoryRefusal().empty()) return memoryRefusal().c_str();
    if (s == writeRefusal().status && !writeRefusal().text.empty()) return writeRefusal().text.c_str();
    for (const StatusText& t : kStatusTexts) {
        if (t.status == s) return t.text;
    }
    // The severity follows from the number: below CDF_WARN it is an error, from CDF_WARN up to -1
    // a warning, and from 0 up plain information.
    return s < CDF_WARN ? "Unknown error status." : (s < 0 ? "Unknown warning status." : "Unknown status.");
}

constexpr const char* kCopyright = "Common Data Format (CDF)\nKorvel's own CDF library";
// Counted in bytes, since checkedName measures with strnlen. File names have their own limits, see
// checkFileName.
constexpr long kMaxNameLength = 256;
constexpr long kMaxElements = 1L << 24;  // characters in one value, as the reader takes them

// The set owns the models through raw pointers: adopt puts them in and forget deletes them. The
// current pointer is either null or a member of the set, and both functions must keep it so.
struct LibraryState {
    std::set<CdfFile*> open;
    CdfFile* current = nullptr;
    CDFstatus selectedStatus = CDF_OK;
    long validate = VALIDATEFILEon;
};
LibraryState& lib() {
    static LibraryState s;
    return s;
}

// An identifier is the model's address. It is looked up in the set before it is dereferenced, so
// one that was closed, or was never handed out, ends in BAD_CDF_ID without its memory being read.
CdfFile& file(CDFid id) {
    auto* f = static_cast<CdfFile*>(id);
    if (!lib().open.count(f)) fail(BAD_CDF_ID);
    return *f;
}
// Most function words act on the current CDF and come through here. Creating, opening or selecting
// a CDF sets it, and closing or deleting that CDF clears it.
CdfFile& cur() {
    if (!lib().current) fail(NO_CDF_SELECTED);
    return *lib().current;
}
// The range test also catches -1, which doDelete leaves behind after a variable goes. The
// reference points into a vector, so it must not be held across addVariable or removeVariable.
Variable& curVar() {
    CdfFile& f = cur();
    if (f.selection.variable < 0 || f.selection.variable >= long(f.variables.size())) fail(NO_VAR_SELECTED);
    return f.variables[std::size_t(f.selection.variable)];
}
// Works as curVar does, with the same limit on how long the reference may be held: adding or
// removing an attribute can move the list.
Attribute& curAttr() {
    CdfFile& f = cur();
    if (f.selection.attribute < 0 || f.selection.attribute >= long(f.attributes.size())) fail(NO_ATTR_SELECTED);
    return f.attributes[std::size_t(f.selection.attribute)];
}
// Called before a change to the file's contents. Selections don't ask it, so cache sizes, record
// numbers and the read-only mode itself can still be set while the CDF is read-only.
void writable(CdfFile& f) {
    if (f.readOnly == READONLYon) fail(READ_ONLY_MODE);
}

std::string checkedName(const char* name, CDFstatus bad) {
    if (!name) fail(bad);
    // Looks at no more than 257 bytes, so a string without a terminator is not run through. A name
    // of 256 bytes passes; a result of 257 means it is too long.
    const std::size_t n = strnlen(name, kMaxNameLength + 1);
    if (n == 0 || n > std::size_t(kMaxNameLength)) fail(bad);
    return std::string(name, n);
}

void copyText(char* out, const std::string& s) {
    // Copies the terminator too, so the caller's buffer must hold the length plus one byte. The
    // length isn't passed in and can't be tested here.
    std::memcpy(out, s.c_str(), s.size() + 1);
}

bool fileExists(const std::string& p) {
    struct stat st;
    // stat follows links and succeeds for folders as well, so a folder counts as existing. Any
    // failure, including a path that may not be searched, counts as absent.
    return ::stat(p.c_str(), &st) == 0;
}

bool endsWithCdf(const std::string& n) {
    // The name ".cdf" alone, four characters long, counts as ending in it. Letter case is ignored,
    // so "A.CDF" is taken as it stands.
    if (n.size() < 4) return false;
    std::string tail = n.substr(n.size() - 4);
    // tolower is undefined for negative values other than EOF, and a plain char above 127 can be
    // negative, hence the cast.
    for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".cdf";
}

// The file a name stands for: the name itself, or with ".cdf" added.
std::string pathFor(const std::string& n, bool creating) {
    // For "data", creating gives "data.cdf" whatever is on disk. Opening gives "data" when that
    // exists and "data.cdf" otherwise, so a missing file is reported under the longer name.
    if (endsWithCdf(n)) return n;
    if (!creating && fileExists(n)) return n;
    return n + ".cdf";
}

// Ownership passes from the unique_ptr to the library's set here. The model also becomes the
// current CDF, so the function words that follow in the same call act on it.
void adopt(std::unique_ptr<CdfFile> f, CDFid* id) {
    CdfFile* raw = f.release();
    lib().open.insert(raw);
    lib().current = raw;
    if (id) *id = raw;
}

// Drops the model without saving it. The current pointer is cleared before the delete so that
// cur() can't hand out freed memory, and references to the model are dead once this returns.
void forget(CdfFile* f) {
    lib().open.erase(f);
    if (lib().current == f) lib().current = nullptr;
    delete f;
}

// File names are limited in characters, the unit the interface states its
// limits in; in UTF-8 one takes up to four bytes, so CDF_NAME_ hands back
// up to CDF_PATHNAME_BYTES. A name no caller could get back whole is
// refused rather than cut.
void checkFileName(const char* name) {
    if (!name || !*name) fail(BAD_ARGUMENT);
    std::size_t characters = 0;
    for (const char* p = name; *p; ++p) {
        // UTF-8 continuation bytes have the top bits 10, so counting the other bytes counts
        // characters: the two bytes C3 A9 make one character, since A9 & C0 is 80.
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80 && ++characters > CDF_PATHNAME_LEN) fail(BAD_ARGUMENT);
        // p - name is the index of the current byte, so the longest name accepted has exactly
        // CDF_PATHNAME_BYTES bytes before its terminator.
        if (p - name >= CDF_PATHNAME_BYTES) fail(BAD_ARGUMENT);
    }
}

void openFile(const char* name, CDFid* id) {
    if (!id) fail(BAD_ARGUMENT);
    checkFileName(name);
    // The model stays in a unique_ptr until it is loaded. When load fails it is freed, the
    // caller's identifier is not written, and the CDF that was current stays so.
    auto f = std::make_unique<CdfFile>();
    // Keeps the name as the caller gave it, because CDF_NAME_ reports it; the path with ".cdf"
    // added is worked out separately.
    f->name = name;
    f->load(pathFor(name, false), lib().validate == VALIDATEFILEon);
    adopt(std::move(f), id);
}

void createFile(const char* name, CDFid* id) {
    if (!id) fail(BAD_ARGUMENT);
    checkFileName(name);
    auto f = std::make_unique<CdfFile>();
    f->name = name;
    f->path = pathFor(name, true);
    // An existing name is refused before anything is written, so creating does not replace a file.
    if (fileExists(f->path)) fail(CDF_EXISTS);
    f->copyright = kCopyright;
    f->zMode = zMODEoff;
    f->modified = true;
    // The file is written at once, and what saveNew returns is kept in opened, which doDelete
    // later compares with the file it finds at the path. The model is adopted only after this
    // succeeds.
    f->opened = f->saveNew();
    adopt(std::move(f), id);
}

void closeCurrent() {
    CdfFile& f = cur();
    // A file whose changes cannot be written stays open with them: its
    // identifier still names it (never a file opened later at the same
    // address), and closing again once the cause is gone writes them.
    if (f.modified) {
        // A file rewritten in place would change under every other model
        // that maps it: they take their records into memory first.
        for (CdfFile* other : lib().open) {
            if (other != &f && other->mapsFileAt(f.path)) other->letGoOfMapping();
        }
        f.save();
    }
    // An unmodified file comes straight here without being written. f refers to freed memory
    // afterwards.
    forget(&f);
}

// --------------------------------------------------------- values

// Reads the dimension vector the selection items carry: one entry per
// dimension of the selected variable.
std::vector<long> dimVector(va_list& ap) {
    // Here and in the functions below the argument list is passed by reference, so that each
    // va_arg moves the caller's position too; the next item is read from where this one stopped.
    const long* p = va_arg(ap, const long*);
    const Variable& v = curVar();
    // A null vector is accepted for a variable without dimensions, where the range below is empty.
    // Otherwise one long is read for each dimension, so the caller's array must be that long.
    if (!p && !v.dimSizes.empty()) fail(BAD_ARGUMENT);
    return std::vector<long>(p, p + v.dimSizes.size());
}

// A selection of values in a variable: records recStart, recStart + recInterval and so on,
// recCount of them, and the same in each dimension. Start 2, count 3 and interval 4 mean 2, 6 and
// 10. The three vectors need one entry for each dimension, which transfer tests.
struct Hyper {
    long recStart, recCount, recInterval;
    std::vector<long> indices, counts, intervals;
};

// What writing records recStart, recStart + interval, ... lastRec (count
// of them) makes in the model: the records added, those copied out of a
// borrowed run, and a run for each piece that stands alone.
uint64_t recordsWritten(const Variable& v, long recStart, long lastRec, long interval, long count, bool fileCompressed) {
    // How many of the records written lie in [a, b].
    auto hits = [&](long a, long b) -> uint64_t {
        // The range is cut to the records being written, which keeps both differences below from
        // going negative.
        a = std::max(a, recStart);
        b = std::min(b, lastRec);
        if (a > b) return 0;
        // Rounds the first step up and the last one down. Writing 2, 5, 8, 11 (start 2, interval
        // 3) with the range [4, 9] gives firstK = (4 - 2 + 2) / 3 = 1 and lastK = (9 - 2) / 3 = 2,
        // so two records, 5 and 8, lie inside.
        const long firstK = (a - recStart + interval - 1) / interval, lastK = (b - recStart) / interval;
        return lastK >= firstK ? uint64_t(lastK - firstK + 1) : 0;
    };
    uint64_t stored = 0, copied = 0, runs = 0;
    auto it = v.runs.upperBound(recStart);
    // The run before the one found may start at or before recStart and still reach into the range.
    // If it ends earlier, hits answers 0 and nothing is counted.
    if (it != v.runs.begin()) --it;
    for (; it != v.runs.end() && it->first() <= lastRec; ++it) {
        const uint64_t n = hits(it->first(), it->last());
        stored += n;
        // Records in a run the model doesn't own must be copied before they change, which breaks
        // the run up. Consecutive records are charged two more runs, scattered ones two for each
        // record: three records hit at interval 2 are charged six.
        if (!it->isOwned() && n > 0) {
            copied += n;
            runs += interval == 1 ? 2 : 2 * n;
        }
    }
    uint64_t added = 0;
    if (v.sparseRecords == NO_SPARSERECORDS) {
        // Without sparse records the gap before the write is filled too. With the last record at
        // 9, writing record 20 alone adds 11 records, 10 to 20; writing below the last record adds
        // none.
        added = uint64_t(std::max(0L, lastRec - v.maxRec()));
        runs += 1;
    } else {
        // With sparse records only those not yet stored are new. Of four records written at
        // interval 3 with one already there, three are added, and each is charged as a run of its
        // own.
        added = uint64_t(count) - stored;
        runs += interval == 1 ? 1 : added;
    }
    // Records written compressed count their bytes once more (a reader
    // expands them whole); records made grow their run by doubling.
    const uint64_t recSize = uint64_t(v.recordSize());
    const bool compressed = v.compression == GZIP_COMPRESSION || fileCompressed;
    // The factor turns the records made into what they are charged: ten new records count as 20,
    // or as 30 when the variable or the whole file is compressed.
    return recordsCost((added + copied) * (compressed ? 3 : 2), recSize, runs);
}

// Refuses a change that would take the file past the library's bound,
// counting all of it: what it takes now and what the change adds.
void checkWithinBound(const CdfFile& f, uint64_t adding) {
    // Subtracts from the limit instead of adding to the charge, so the sum can't wrap. The first
    // test keeps that subtraction from going below zero. Reaching the limit exactly is allowed.
    if (adding > kMaxModelBytes || f.charge() > kMaxModelBytes - adding) fail(BAD_MALLOC);
}

// Whether a record's values are stored as a caller lays them out whole:
// every dimension varies, or has one index.
bool storedAsLaidOut(const Variable& v) {
    if (v.recVary != VARY) return false;
    for (std::size_t d = 0; d < v.dimSizes.size(); ++d) {
        // With sizes 3 and 2 where the second doesn't vary, a record stores 3 values while a
        // caller lays out 6, so a block copy would be wrong. With sizes 3 and 1 both have 3 values
        // in the same order.
        if (v.dimVarys[d] == 0 && v.dimSizes[d] != 1) return false;
    }
    return true;
}

// Writes whole records [first, last] (numbers already checked against what
// the file's fields hold) in one copy, once judged within the library's
// bound: the records the write adds (the gaps before them too, without
// sparse records) and those it copies out of the file, each run of them
// with its bookkeeping.
CDFstatus putWholeRecords(CdfFile& f, Variable& v, long first, long last, const uint8_t* buffer) {
    // The cost depends on the runs as they are before the write, so it must be worked out before
    // putRecords alters them. A refusal here leaves records and change flag as they were.
    checkWithinBound(f, recordsWritten(v, first, last, 1, last - first + 1, f.compression == GZIP_COMPRESSION));
    v.putRecords(first, last, buffer);
    f.markChanged();
    return CDF_OK;
}

// Moves values between a caller's buffer (records slowest, then the
// dimensions in the file's majority) and the stored records.
CDFstatus transfer(CdfFile& f, Variable& v, uint8_t* buffer, const Hyper& h, bool write) {
    const std::size_t nd = v.dimSizes.size();
    // The loops below index all three vectors by dimension, so their lengths must match the
    // variable's first.
    if (h.indices.size() != nd || h.counts.size() != nd || h.intervals.size() != nd) fail(BAD_ARGUMENT);
    if (h.recStart < 0) fail(BAD_REC_NUM);
    if (h.recCount < 1) fail(BAD_REC_COUNT);
    if (h.recInterval < 1) fail(BAD_REC_INTERVAL);
    for (std::size_t d = 0; d < nd; ++d) {
        if (h.counts[d] < 1) fail(BAD_DIM_COUNT);
        if (h.intervals[d] < 1) fail(BAD_DIM_INTERVAL);
        // The last index reached must also lie inside the dimension. With size 10, index 2 and
        // count 3, an interval of 3 ends at 8 and passes, while an interval of 4 ends at 10 and is
        // refused.
        if (h.indices[d] < 0 || h.indices[d] >= v.dimSizes[d] ||
            h.indices[d] + (h.counts[d] - 1) * h.intervals[d] >= v.dimSizes[d]) {
            fail(BAD_DIM_INDEX);
        }
    }
    const long valueSize = v.valueSize();
    // A stride is the byte distance between neighbouring indices of a dimension. One that doesn't
    // vary keeps 0, so all its indices lead to the same stored value.
    std::vector<long> strides(nd, 0);
    long s = valueSize;
    const bool row = f.majority == ROW_MAJOR;
    for (std::size_t k = 0; k < nd; ++k) {
        // Goes from the fastest dimension to the slowest: the last one first for row majority, the
        // first one first for column majority. For sizes 2 and 3 with 4-byte values, the strides
        // are 12 and 4 by row, 4 and 8 by column.
        const std::size_t d = row ? nd - 1 - k : k;
        if (v.dimVarys[d] != 0) {
            strides[d] = s;
            s *= v.dimSizes[d];
        }
    }
    long lastRec = 0;
    // Finds the last record touched, for example 2 + (3 - 1) * 4 = 10. The builtins report an
    // overflow instead of letting it happen, so the record numbers worked out in the loop below
    // fit as well.
    if (__builtin_mul_overflow(h.recCount - 1, h.recInterval, &lastRec) ||
        __builtin_add_overflow(lastRec, h.recStart, &lastRec)) {
        fail(BAD_REC_NUM);
    }
    // Whole records in the order they are stored (every index, no value
    // repeated) move as one block: a write puts them all into the model
    // in one copy, a read copies a run or a gap at a time.
    bool wholeRecords = storedAsLaidOut(v) && h.recInterval == 1;
    for (std::size_t d = 0; d < nd; ++d) {
        // One dimension taken in part, or with gaps, is enough to rule out the block copy. A
        // variable without dimensions leaves the flag as it was.
        wholeRecords = wholeRecords && h.indices[d] == 0 && h.intervals[d] == 1 && h.counts[d] == v.dimSizes[d];
    }
    // A write is judged whole before its first record changes: record
    // numbers the file's fields hold, and what it would make within what
    // the library holds.
    if (write && v.recVary == VARY) {
        if (lastRec > kMaxFileNumber) fail(BAD_REC_NUM);
        // Whole-record writes leave here, with their bound tested inside putWholeRecords, so the
        // test that follows serves just the writes that go value by value.
        if (wholeRecords) return putWholeRecords(f, v, h.recStart, lastRec, buffer);
        checkWithinBound(f, recordsWritten(v, h.recStart, lastRec, h.recInterval, h.recCount,
                                           f.compression == GZIP_COMPRESSION));
        if (h.recInterval == 1) v.reserveThrough(lastRec);
    }
    // readRecords answers true when a record was not really stored. That becomes an informational
    // status, not a failure.
    if (wholeRecords && !write) return v.readRecords(h.recStart, h.recCount, buffer) ? VIRTUAL_RECORD_DATA : CDF_OK;
    CDFstatus info = CDF_OK;
    uint8_t* p = buffer;
    // Lives outside the loop, so that it lasts while `from` is being read and can serve one record
    // after another.
    RecordScratch scratch;
    std::vector<long> k(nd, 0);
    for (long r = 0; r < h.recCount; ++r) {
        const long recNum = h.recStart + r * h.recInterval;
        const uint8_t* from = nullptr;
        uint8_t* to = nullptr;
        if (write) {
            to = v.writableRecord(recNum);
        } else {
            bool isVirtual = false;
            from = v.recordBytes(recNum, scratch, &isVirtual);
            // The status is kept to the end, so one virtual record among many is enough to report
            // it. Its bytes are copied to the caller like those of the others.
            if (isVirtual) info = VIRTUAL_RECORD_DATA;
        }
        std::fill(k.begin(), k.end(), 0);
        for (;;) {
            long off = 0;
            // With sizes 2 and 3 by row and 4-byte values, index 1, 2 gives 1 * 12 + 2 * 4 = 20,
            // the last value of the 24-byte record.
            for (std::size_t d = 0; d < nd; ++d) off += (h.indices[d] + k[d] * h.intervals[d]) * strides[d];
            if (write) {
                std::memcpy(to + off, p, std::size_t(valueSize));
            } else {
                std::memcpy(p, from + off, std::size_t(valueSize));
            }
            p += valueSize;
            // Counts like an odometer: the fastest dimension steps first, and one that reaches its
            // count returns to 0 and carries to the next. When all have wrapped the record is
            // finished, and so a variable without dimensions moves exactly one value.
            std::size_t step = 0;
            for (; step < nd; ++step) {
                const std::size_t d = row ? nd - 1 - step : step;
                if (++k[d] < h.counts[d]) break;
                k[d] = 0;
            }
            if (step == nd) break;
        }
    }
    if (write) f.markChanged();
    return info;
}

Hyper selectedHyper(const CdfFile& f, const Variable& v) {
    const Selection& s = f.selection;
    Hyper h{s.recNumber, s.recCount, s.recInterval, s.dimIndices, s.dimCounts, s.dimIntervals};
    // The selection belongs to the file, not to a variable. Vectors of another length were made
    // for a different variable and give way to defaults covering the whole record; vectors of the
    // same length carry over, and transfer judges them against the new sizes.
    const std::size_t nd = v.dimSizes.size();
    if (h.indices.size() != nd) h.indices.assign(nd, 0);
    if (h.counts.size() != nd) h.counts.assign(v.dimSizes.begin(), v.dimSizes.end());
    if (h.intervals.size() != nd) h.intervals.assign(nd, 1);
    return h;
}

Hyper singleValue(const CdfFile& f, const Variable& v) {
    // Keeps the selected record number and indices but sets the counts and intervals aside, so
    // that zVAR_DATA_ moves one value whatever was selected for zVAR_HYPERDATA_.
    Hyper h = selectedHyper(f, v);
    h.recCount = 1;
    h.recInterval = 1;
    h.counts.assign(v.dimSizes.size(), 1);
    h.intervals.assign(v.dimSizes.size(), 1);
    return h;
}

Hyper wholeRecord(const Variable& v, long recNum) {
    const std::size_t nd = v.dimSizes.size();
    // Built without the file's selection, so the calls that take a record number neither depend on
    // what was selected nor change it.
    return Hyper{recNum, 1, 1, std::vector<long>(nd, 0), v.dimSizes, std::vector<long>(nd, 1)};
}

long maxZRec(const CdfFile& f) {
    // The start value is also the answer when there are no variables or none holds a record, since
    // record numbers begin at 0.
    long m = -1;
    for (const Variable& v : f.variables) m = std::max(m, v.maxRec());
    return m;
}

void setCompression(long& type, long& level, long newType, const long* parms) {
    // No parameter is read in this case, so parms may be null.
    if (newType == NO_COMPRESSION) {
        type = NO_COMPRESSION;
        level = 0;
        return;
    }
    // Methods the format knows but this library doesn't write are told apart from unknown numbers,
    // which get BAD_COMPRESSION.
    if (newType == RLE_COMPRESSION || newType == HUFF_COMPRESSION || newType == AHUFF_COMPRESSION) {
        fail(UNSUPPORTED_COMPRESSION);
    }
    if (newType != GZIP_COMPRESSION) fail(BAD_COMPRESSION);
    // The one GZIP parameter is its level, 1 to 9. It is tested before either field is assigned,
    // so a refused change leaves the old pair intact.
    if (!parms || parms[0] < 1 || parms[0] > 9) fail(BAD_COMPRESSION_PARM);
    type = GZIP_COMPRESSION;
    level = parms[0];
}

// A change of what is written compressed, kept only while the file stays
// within the library's bound: compressed records are expanded whole when
// read back.
void changeCompression(CdfFile& f, long& type, long& level, long newType, const long* parms) {
    // type and level refer to fields of the file or of one of its variables, so weighRecords sees
    // the new values. The old ones are kept because the new charge is known only after the change
    // is made.
    const long oldType = type, oldLevel = level;
    setCompression(type, level, newType, parms);
    f.weighRecords();
    if (f.charge() > kMaxModelBytes) {
        type = oldType;
        level = oldLevel;
        // Weighing again after the old values are back returns the charge to what it was. Without
        // it the file would go on being charged for a compression it doesn't have.
        f.weighRecords();
        fail(BAD_MALLOC);
    }
}

void getCompression(long type, long level, va_list& ap) {
    // All three pointers are taken whatever the type is, which keeps the argument list in step for
    // the next item. The parameter is written just for GZIP, and the percentage reported is a
    // fixed 100.
    long* t = va_arg(ap, long*);
    long* parms = va_arg(ap, long*);
    long* pct = va_arg(ap, long*);
    *t = type;
    if (type == GZIP_COMPRESSION) parms[0] = level;
    *pct = 100;
}

// The entries' charge counted afresh, after entries went with their
// attribute or variable.
void recountEntries(CdfFile& f) { f.entriesCharge = f.countEntriesCharge(); }

void renumberAfterVariableDelete(CdfFile& f, long num) {
    for (Attribute& a : f.attributes) {
        // Entries are keyed by variable number, and map keys can't be changed in place, so a new
        // map is built. With entries 0, 2 and 3 and variable 2 deleted, 0 stays, 2 is dropped and
        // 3 becomes 2.
        std::map<long, Entry> moved;
        for (auto& [k, e] : a.zEntries) {
            if (k == num) continue;
            moved.emplace(k > num ? k - 1 : k, std::move(e));
        }
        a.zEntries = std::move(moved);
    }
}

// ----------------------------------------------------- function words

void doCreate(long item, va_list& ap) {
    // The arguments of an item must be read in the order and with the types the caller passed
    // them, since nothing in the list describes them. Each case reads all of its own before the
    // first check.
    switch (item) {
        case CDF_: {
            const char* name = va_arg(ap, const char*);
            const long numDims = va_arg(ap, long);
            // The dimension sizes aren't used, but they must be taken off the list, or the
            // identifier pointer would be read from the wrong place.
            va_arg(ap, const long*);
            CDFid* id = va_arg(ap, CDFid*);
            // Dimensions given for the CDF itself would apply to rVariables, which this library
            // reports as none, so zero is the one number accepted.
            if (numDims != 0) fail(BAD_NUM_DIMS);
            createFile(name, id);
            return;
        }
        case zVAR_: {
            const char* name = va_arg(ap, const char*);
            const long dataType = va_arg(ap, long);
            const long numElems = va_arg(ap, long);
            const long numDims = va_arg(ap, long);
            const long* sizes = va_arg(ap, const long*);
            const long recVary = va_arg(ap, long);
            const long* varys = va_arg(ap, const long*);
            long* num = va_arg(ap, long*);
            CdfFile& f = cur();
            writable(f);
            Variable v;
            v.name = checkedName(name, BAD_VAR_NAME);
            // The new variable is built up as a local value and added at the end, so a check that
            // fails part way leaves the file unchanged.
            if (f.findVariable(v.name) >= 0) fail(VAR_EXISTS);
            if (dataTypeSize(dataType) == 0) fail(BAD_DATA_TYPE);
            // A text value may have several characters; for other types one value is one element.
            // The upper limit keeps to what the reader takes back.
            if (numElems < 1 || numElems > kMaxElements || (!isTextType(dataType) && numElems != 1)) fail(BAD_NUM_ELEMS);
            if (numDims < 0 || numDims > CDF_MAX_DIMS) fail(BAD_NUM_DIMS);
            v.dataType = dataType;
            v.numElems = numElems;
            for (long d = 0; d < numDims; ++d) {
                // sizes and varys are read only inside this loop, so both may be null for a
                // variable without dimensions.
                if (sizes[d] < 1 || sizes[d] > kMaxFileNumber) fail(BAD_DIM_SIZE);
                v.dimSizes.push_back(sizes[d]);
                v.dimVarys.push_back(varys[d] != 0 ? VARY : NOVARY);
            }
            v.recVary = recVary != 0 ? VARY : NOVARY;
            // The record size follows from the type, elements and dimensions, so it can be asked
            // only once they are set. A negative answer means that they give no usable size.
            if (v.recordSize() < 0) fail(BAD_DIM_SIZE);
            v.pad = defaultPad(dataType, numElems);
            // The new variable becomes the selected one, so PUT_ items later in the same call
            // apply to it. Its number is its place in the list, counted from 0.
            f.selection.variable = f.addVariable(std::move(v));
            if (num) *num = f.selection.variable;
            f.markChanged();
            return;
        }
        case ATTR_: {
            const char* name = va_arg(ap, const char*);
            const long scope = va_arg(ap, long);
            long* num = va_arg(ap, long*);
            CdfFile& f = cur();
            writable(f);
            Attribute a;
            a.name = checkedName(name, BAD_ATTR_NAME);
            if (f.findAttribute(a.name) >= 0) fail(ATTR_EXISTS);
            if (scope != GLOBAL_SCOPE && scope != VARIABLE_SCOPE) fail(BAD_SCOPE);
            a.scope = scope;
            // As with variables, the new attribute is selected at once and its number is its place
            // in the list.
            f.selection.attribute = f.addAttribute(std::move(a));
            if (num) *num = f.selection.attribute;
            f.markChanged();
            return;
        }
        default:
            fail(BAD_FNC_OR_ITEM);
    }
}

void doDelete(long item, va_list& ap) {
    CdfFile& f = cur();
    switch (item) {
        case CDF_: {
            // Only the file this identifier opened or made goes: a folder
            // or another file put at its name meanwhile stays, and so does
            // the identifier, still naming its file.
            const auto ours = [&f](const struct stat& there) {
                // Decides on the file found at the path at that moment. A folder fails the first
                // test; the comparison of identities applies when the file's identity is known.
                return S_ISREG(there.st_mode) && (!f.opened.known() || korvel::platform::isSameFile(f.opened, there));
            };
            if (korvel::platform::removeNameIf(f.path, ours, nullptr) != korvel::platform::Removal::removed)
                fail(CDF_DELETE_ERROR);
            // Reached only after the file is gone. The model is dropped with it, unsaved changes
            // included, and f must not be used again.
            forget(&f);
            return;
        }
        case zVAR_: {
            writable(f);
            // Called for its check alone: without a valid selection it fails before the number is
            // used.
            curVar();
            const long num = f.selection.variable;
            // The order matters: first the variable goes and those after it move down by one, then
            // the attribute entries follow the new numbers, and then the entries are counted as
            // they now stand.
            f.removeVariable(num);
            renumberAfterVariableDelete(f, num);
            recountEntries(f);
            // The old number would now name the next variable, so nothing is left selected and a
            // further call has to choose.
            f.selection.variable = -1;
            f.markChanged();
            return;
        }
        case ATTR_: {
            writable(f);
            curAttr();
            // The attribute's entries go with it, so their charge is counted again. The selection
            // is cleared because the attributes after it have moved down by one.
            f.removeAttribute(f.selection.attribute);
            recountEntries(f);
            f.selection.attribute = -1;
            f.markChanged();
            return;
        }
        case zVAR_RECORDS_: {
            const long first = va_arg(ap, long);
            const long last = va_arg(ap, long);
            writable(f);
            curVar().deleteRecords(first, last);
            f.markChanged();
            return;
        }
        default:
            fail(BAD_FNC_OR_ITEM);
    }
}

void doSelect(long item, va_list& ap) {
    // These two items work without a current CDF, so they come before cur(). The first is the way
    // to choose one after a close.
    switch (item) {
        case CDF_: {
            CdfFile& f = file(va_arg(ap, CDFid));
            lib().current = &f;
            return;
        }
        case CDF_STATUS_:
            // Merely remembered, for STATUS_TEXT_ to describe later; it has no effect on what
            // calls return.
            lib().selectedStatus = va_arg(ap, CDFstatus);
            return;
        default:
            break;
    }
    CdfFile& f = cur();
    Selection& s = f.selection;
    switch (item) {
        case CDF_READONLY_MODE_: {
            const long m = va_arg(ap, long);
            if (m != READONLYon && m != READONLYoff) fail(BAD_READONLY_MODE);
            // No writable() check comes before this, as otherwise a CDF put in read-only mode
            // could not be taken out of it.
            f.readOnly = m;
            return;
        }
        case CDF_zMODE_: {
            const long m = va_arg(ap, long);
            // A test by range, which relies on the three modes having consecutive values.
            if (m < zMODEoff || m > zMODEon2) fail(BAD_zMODE);
            f.zMode = m;
            return;
        }
        case CDF_CACHESIZE_:
        case STAGE_CACHESIZE_:
        case COMPRESS_CACHESIZE_:
        case zVARs_CACHESIZE_: {
            const long n = va_arg(ap, long);
            if (n < 0) fail(BAD_CACHE_SIZE);
            if (item == CDF_CACHESIZE_) f.cacheSize = n;
            if (item == STAGE_CACHESIZE_) f.stageCacheSize = n;
            if (item == COMPRESS_CACHESIZE_) f.compressCacheSize = n;
            if (item == zVARs_CACHESIZE_) {
                // Sets the variables that exist now. One created later starts with its own
                // default.
                for (Variable& v : f.variables) v.cacheSize = n;
            }
            return;
        }
        case zVAR_: {
            const long n = va_arg(ap, long);
            if (n < 0 || n >= long(f.variables.size())) fail(NO_SUCH_VAR);
            s.variable = n;
            return;
        }
        case zVAR_NAME_: {
            const char* name = va_arg(ap, const char*);
            // A null name is treated like one that isn't found.
            const long n = name ? f.findVariable(name) : -1;
            if (n < 0) fail(NO_SUCH_VAR);
            s.variable = n;
            return;
        }
        case ATTR_: {
            const long n = va_arg(ap, long);
            if (n < 0 || n >= long(f.attributes.size())) fail(NO_SUCH_ATTR);
            s.attribute = n;
            return;
        }
        case ATTR_NAME_: {
            const char* name = va_arg(ap, const char*);
            const long n = name ? f.findAttribute(name) : -1;
            if (n < 0) fail(NO_SUCH_ATTR);
            s.attribute = n;
            return;
        }
        case gENTRY_:
            s.gEntry = va_arg(ap, long);
            return;
        case zENTRY_:
            s.zEntry = va_arg(ap, long);
            return;
        case zVAR_CACHESIZE_: {
            const long n = va_arg(ap, long);
            if (n < 0) fail(BAD_CACHE_SIZE);
            curVar().cacheSize = n;
            return;
        }
        case zVAR_RESERVEPERCENT_: {
            const long n = va_arg(ap, long);
            if (n < 0) fail(BAD_ARGUMENT);
            curVar().reservePercent = n;
            return;
        }
        case zVAR_RECNUMBER_: {
            const long n = va_arg(ap, long);
            // A number past the last record is accepted, since a write may go there. transfer
            // judges it when the values move.
            if (n < 0) fail(BAD_REC_NUM);
            s.recNumber = n;
            return;
        }
        case zVAR_RECCOUNT_: {
            const long n = va_arg(ap, long);
            if (n < 1) fail(BAD_REC_COUNT);
            s.recCount = n;
            return;
        }
        case zVAR_RECINTERVAL_: {
            const long n = va_arg(ap, long);
            if (n < 1) fail(BAD_REC_INTERVAL);
            s.recInterval = n;
            return;
        }
        case zVAR_DIMINDICES_:
        case zVAR_DIMCOUNTS_:
        case zVAR_DIMINTERVALS_: {
            // Judged at once, so that a caller sizing a buffer from the
            // selection learns of a bad one before it reads.
            std::vector<long> v = dimVector(ap);
            // Each vector is tested alone, as the three items may come in any order. With size 10,
            // index 8 and count 5 both pass here, and only transfer sees that 8 + 4 reaches 12 and
            // refuses it.
            const std::vector<long>& sizes = curVar().dimSizes;
            for (std::size_t d = 0; d < v.size(); ++d) {
                if (item == zVAR_DIMINDICES_ && (v[d] < 0 || v[d] >= sizes[d])) fail(BAD_DIM_INDEX);
                if (item == zVAR_DIMCOUNTS_ && (v[d] < 1 || v[d] > sizes[d])) fail(BAD_DIM_COUNT);
                if (item == zVAR_DIMINTERVALS_ && v[d] < 1) fail(BAD_DIM_INTERVAL);
            }
            (item == zVAR_DIMINDICES_ ? s.dimIndices : item == zVAR_DIMCOUNTS_ ? s.dimCounts : s.dimIntervals) = std::move(v);
            return;
        }
        default:
            fail(BAD_FNC_OR_ITEM);
    }
}

// Reports what is selected. The variable and attribute numbers are given as they are, so a caller
// sees -1 after a deletion instead of an error, while items about a variable's own settings need a
// valid selection.
void doConfirm(long item, va_list& ap) {
    CdfFile& f = cur();
    switch (item) {
        case CDF_: *va_arg(ap, CDFid*) = &f; return;
        // The name as the caller gave it, not the path, so ".cdf" is missing here if the caller
        // left it off.
        case CDF_NAME_: copyText(va_arg(ap, char*), f.name); return;
        case CDF_READONLY_MODE_: *va_arg(ap, long*) = f.readOnly; return;
        case CDF_zMODE_: *va_arg(ap, long*) = f.zMode; return;
        case CDF_CACHESIZE_: *va_arg(ap, long*) = f.cacheSize; return;
        case STAGE_CACHESIZE_: *va_arg(ap, long*) = f.stageCacheSize; return;
        case COMPRESS_CACHESIZE_: *va_arg(ap, long*) = f.compressCacheSize; return;
        case zVAR_: *va_arg(ap, long*) = f.selection.variable; return;
        case ATTR_: *va_arg(ap, long*) = f.selection.attribute; return;
        case zVAR_CACHESIZE_: *va_arg(ap, long*) = curVar().cacheSize; return;
        case zVAR_RESERVEPERCENT_: *va_arg(ap, long*) = curVar().reservePercent; return;
        default: fail(BAD_FNC_OR_ITEM);
    }
}

// Items of GET_ that need no CDF.
bool getLibraryItem(long item, va_list& ap) {
    // Answers false for an item it doesn't know, without taking anything from the argument list,
    // so doGet can go on with the same arguments.
    switch (item) {
        case LIB_COPYRIGHT_: copyText(va_arg(ap, char*), kCopyright); return true;
        case LIB_VERSION_: *va_arg(ap, long*) = 3; return true;
        case LIB_RELEASE_: *va_arg(ap, long*) = 9; return true;
        case LIB_INCREMENT_: *va_arg(ap, long*) = 0; return true;
        case LIB_subINCREMENT_: *va_arg(ap, char*) = ' '; return true;
        case STATUS_TEXT_: {
            char* out = va_arg(ap, char*);
            // Writes up to CDF_STATUSTEXT_LEN characters and a terminator, which is the room the
            // caller's buffer must have.
            std::snprintf(out, CDF_STATUSTEXT_LEN + 1, "%s", statusText(lib().selectedStatus));
            return true;
        }
        case DATATYPE_SIZE_: {
            const long t = va_arg(ap, long);
            long* out = va_arg(ap, long*);
            if (dataTypeSize(t) == 0) fail(BAD_DATA_TYPE);
            *out = dataTypeSize(t);
            return true;
        }
        default: return false;
    }
}

void doGet(long item, va_list& ap) {
    // Three stages: items of the library, items of the CDF, items of a variable. Each asks for no
    // more than it needs, so the file's properties can be read while no variable is selected.
    if (getLibraryItem(item, ap)) return;
    CdfFile& f = cur();
    switch (item) {
        case CDF_ENCODING_: *va_arg(ap, long*) = f.encoding; return;
        case CDF_MAJORITY_: *va_arg(ap, long*) = f.majority; return;
        case CDF_FORMAT_: *va_arg(ap, long*) = f.format; return;
        case CDF_CHECKSUM_: *va_arg(ap, long*) = f.checksum; return;
        case CDF_COPYRIGHT_: copyText(va_arg(ap, char*), f.copyright.substr(0, CDF_COPYRIGHT_LEN)); return;
        // rVariables don't exist in this model: their number is 0, they have no dimensions, and
        // their last record is -1.
        case CDF_NUMrVARS_: *va_arg(ap, long*) = 0; return;
        case CDF_NUMzVARS_: *va_arg(ap, long*) = long(f.variables.size()); return;
        case CDF_NUMATTRS_: *va_arg(ap, long*) = long(f.attributes.size()); return;
        case CDF_NUMgATTRS_:
        case CDF_NUMvATTRS_: {
            const long scope = item == CDF_NUMgATTRS_ ? GLOBAL_SCOPE : VARIABLE_SCOPE;
            *va_arg(ap, long*) = long(std::count_if(f.attributes.begin(), f.attributes.end(),
                                                    [&](const Attribute& a) { return a.scope == scope; }));
            return;
        }
        case CDF_VERSION_: *va_arg(ap, long*) = f.version; return;
        case CDF_RELEASE_: *va_arg(ap, long*) = f.release; return;
        case CDF_INCREMENT_: *va_arg(ap, long*) = f.increment; return;
        case CDF_COMPRESSION_: getCompression(f.compression, f.compressionLevel, ap); return;
        case rVARs_NUMDIMS_: *va_arg(ap, long*) = 0; return;
        // Without dimensions there is nothing to write, but the pointer still has to be taken off
        // the list.
        case rVARs_DIMSIZES_: va_arg(ap, long*); return;
        case rVARs_MAXREC_: *va_arg(ap, long*) = -1; return;
        case zVARs_MAXREC_: *va_arg(ap, long*) = maxZRec(f); return;
        case ATTR_NAME_: copyText(va_arg(ap, char*), curAttr().name); return;
        case ATTR_SCOPE_: *va_arg(ap, long*) = curAttr().scope; return;
        default: break;
    }
    // From here on a selected variable is needed. An item not known at all also gets this far and
    // answers NO_VAR_SELECTED when there is none.
    Variable& v = curVar();
    switch (item) {
        case zVAR_NAME_: copyText(va_arg(ap, char*), v.name); return;
        case zVAR_DATATYPE_: *va_arg(ap, long*) = v.dataType; return;
        case zVAR_NUMELEMS_: *va_arg(ap, long*) = v.numElems; return;
        case zVAR_NUMDIMS_: *va_arg(ap, long*) = long(v.dimSizes.size()); return;
        case zVAR_DIMSIZES_: std::copy(v.dimSizes.begin(), v.dimSizes.end(), va_arg(ap, long*)); return;
        case zVAR_DIMVARYS_: std::copy(v.dimVarys.begin(), v.dimVarys.end(), va_arg(ap, long*)); return;
        case zVAR_RECVARY_: *va_arg(ap, long*) = v.recVary; return;
        case zVAR_MAXREC_: *va_arg(ap, long*) = v.maxRec(); return;
        case zVAR_NUMRECS_: *va_arg(ap, long*) = v.numRecords(); return;
        // Allocation is just a number in the model, so the records actually written may have gone
        // past it; the greater of the two counts. Allocated through 99 and written through 9 gives
        // 99 here and 100 for the number of records below.
        case zVAR_MAXallocREC_: *va_arg(ap, long*) = std::max(v.maxAllocRec, v.maxRec()); return;
        case zVAR_NUMallocRECS_: *va_arg(ap, long*) = std::max(v.maxAllocRec, v.maxRec()) + 1; return;
        case zVAR_BLOCKINGFACTOR_: *va_arg(ap, long*) = v.blockingFactor; return;
        case zVAR_SPARSERECORDS_: *va_arg(ap, long*) = v.sparseRecords; return;
        case zVAR_COMPRESSION_: getCompression(v.compression, v.compressionLevel, ap); return;
        case zVAR_PADVALUE_: {
            const Bytes pad = v.padValue();
            // Copies one whole value, so the caller's buffer must have room for the variable's
            // type and number of elements.
            std::memcpy(va_arg(ap, void*), pad.data(), pad.size());
            return;
        }
        case zVAR_DATA_: {
            auto* buffer = static_cast<uint8_t*>(va_arg(ap, void*));
            transfer(f, v, buffer, singleValue(f, v), false);
            return;
        }
        case zVAR_HYPERDATA_: {
            auto* buffer = static_cast<uint8_t*>(va_arg(ap, void*));
            transfer(f, v, buffer, selectedHyper(f, v), false);
            return;
        }
        default: fail(BAD_FNC_OR_ITEM);
    }
}

void doPut(long item, va_list& ap) {
    CdfFile& f = cur();
    // Asked once for all items, before any argument is read. Items of the CDF then mark the change
    // themselves and return; items of a variable break out to the shared mark at the end.
    writable(f);
    switch (item) {
        case CDF_MAJORITY_: {
            const long m = va_arg(ap, long);
            if (m != ROW_MAJOR && m != COLUMN_MAJOR) fail(BAD_MAJORITY);
            // Majority decides where each value lies in a record, so it is fixed once a variable
            // exists.
            if (!f.variables.empty()) fail(CANNOT_CHANGE);
            f.majority = m;
            f.markChanged();
            return;
        }
        case CDF_FORMAT_: {
            const long m = va_arg(ap, long);
            if (m == MULTI_FILE) fail(UNSUPPORTED_FORMAT);
            if (m != SINGLE_FILE) fail(BAD_FORMAT);
            // A single file is what the library writes anyway, so nothing is stored and the CDF
            // isn't marked as changed.
            return;
        }
        case CDF_ENCODING_: {
            long e = va_arg(ap, long);
            // The host is taken to be little-endian, which is what IBMPC_ENCODING stands for, and
            // the file records that concrete encoding.
            if (e == HOST_ENCODING) e = IBMPC_ENCODING;
            if (e != IBMPC_ENCODING && e != NETWORK_ENCODING) fail(UNSUPPORTED_ENCODING);
            f.encoding = e;
            f.markChanged();
            return;
        }
        case CDF_CHECKSUM_: {
            const long c = va_arg(ap, long);
            if (c != NO_CHECKSUM && c != MD5_CHECKSUM) fail(BAD_CHECKSUM);
            f.checksum = c;
            f.markChanged();
            return;
        }
        case CDF_COMPRESSION_: {
            const long t = va_arg(ap, long);
            const long* parms = va_arg(ap, const long*);
            changeCompression(f, f.compression, f.compressionLevel, t, parms);
            f.markChanged();
            return;
        }
        case ATTR_NAME_: {
            // Called for its check: the selected number is used below without another test.
            curAttr();
            const std::string n = checkedName(va_arg(ap, const char*), BAD_ATTR_NAME);
            const long other = f.findAttribute(n);
            // Finding the name on the selected attribute itself is no clash, so putting an
            // unchanged name succeeds.
            if (other >= 0 && other != f.selection.attribute) fail(ATTR_EXISTS);
            f.renameAttribute(f.selection.attribute, n);
            f.markChanged();
            return;
        }
        case ATTR_SCOPE_: {
            const long s = va_arg(ap, long);
            if (s != GLOBAL_SCOPE && s != VARIABLE_SCOPE) fail(BAD_SCOPE);
            Attribute& a = curAttr();
            // Entries lie in one of two maps, and the scope decides which one entries() gives out.
            // Changing it with entries present would put them out of reach. Putting the scope it
            // already has is accepted.
            if (s != a.scope && (!a.gEntries.empty() || !a.zEntries.empty())) fail(CANNOT_CHANGE);
            a.scope = s;
            f.markChanged();
            return;
        }
        default: break;
    }
    Variable& v = curVar();
    switch (item) {
        case zVAR_NAME_: {
            const std::string n = checkedName(va_arg(ap, const char*), BAD_VAR_NAME);
            const long other = f.findVariable(n);
            if (other >= 0 && other != f.selection.variable) fail(VAR_EXISTS);
            f.renameVariable(f.selection.variable, n);
            break;
        }
        case zVAR_PADVALUE_: {
            const auto* p = static_cast<const uint8_t*>(va_arg(ap, const void*));
            // Reads exactly one value from the caller, and with it replaces the default that was
            // set when the variable was created.
            v.pad.assign(p, p + v.valueSize());
            break;
        }
        case zVAR_INITIALRECS_: {
            const long n = va_arg(ap, long);
            // n is a count, so the last record is n - 1, and that is the number the file must be
            // able to hold.
            if (n < 1 || n - 1 > kMaxFileNumber) fail(BAD_INITIAL_RECS);
            // Initial records make sense only while there are none, which also lets the clean-up
            // below clear all the runs.
            if (!v.runs.empty()) fail(CANNOT_CHANGE);
            const bool compressed = v.compression == GZIP_COMPRESSION || f.compression == GZIP_COMPRESSION;
            // Judged before the first record is made. Without sparse records it is charged as one
            // run, with them as one for each: n = 3 is charged three.
            checkWithinBound(f, recordsCost(uint64_t(n) * (compressed ? 3 : 2), uint64_t(v.recordSize()),
                                            v.sparseRecords == NO_SPARSERECORDS ? 1 : uint64_t(n)));
            // Without sparse records the last one brings those before it,
            // in one piece; with them each is made, and all go again when
            // memory runs out part way.
            if (v.sparseRecords == NO_SPARSERECORDS) {
                v.writableRecord(n - 1);
            } else {
                try {
                    for (long r = 0; r < n; ++r) v.writableRecord(r);
                } catch (...) {
                    v.runs.clear();
                    throw;
                }
            }
            break;
        }
        case zVAR_BLOCKINGFACTOR_: {
            const long n = va_arg(ap, long);
            if (n < 0 || n > kMaxFileNumber) fail(BAD_BLOCKING_FACTOR);
            v.blockingFactor = n;
            break;
        }
        case zVAR_SPARSERECORDS_: {
            const long n = va_arg(ap, long);
            // Relies on the sparse record types having consecutive values from NO_SPARSERECORDS to
            // PREV_SPARSERECORDS.
            if (n < NO_SPARSERECORDS || n > PREV_SPARSERECORDS) fail(BAD_SPARSERECORDS);
            v.sparseRecords = n;
            break;
        }
        case zVAR_COMPRESSION_: {
            const long t = va_arg(ap, long);
            const long* parms = va_arg(ap, const long*);
            changeCompression(f, v.compression, v.compressionLevel, t, parms);
            break;
        }
        case zVAR_ALLOCATEBLOCK_: {
            const long first = va_arg(ap, long);
            const long last = va_arg(ap, long);
            if (first < 0 || last < first || last > kMaxFileNumber) fail(BAD_ALLOCATE_RECS);
            // Can raise the allocated range but not lower it, and makes no records.
            v.maxAllocRec = std::max(v.maxAllocRec, last);
            break;
        }
        case zVAR_DATA_: {
            auto* buffer = static_cast<uint8_t*>(va_arg(ap, void*));
            transfer(f, v, buffer, singleValue(f, v), true);
            break;
        }
        case zVAR_HYPERDATA_: {
            auto* buffer = static_cast<uint8_t*>(va_arg(ap, void*));
            transfer(f, v, buffer, selectedHyper(f, v), true);
            break;
        }
        default: fail(BAD_FNC_OR_ITEM);
    }
    f.markChanged();
}

void doClose(long item) {
    switch (item) {
        case CDF_: closeCurrent(); return;
        // Variables have nothing of their own to close, so this merely confirms that one is
        // selected.
        case zVAR_: curVar(); return;
        default: fail(BAD_FNC_OR_ITEM);
    }
}

// Function words and items arrive as plain longs in one list, and this range is what tells them
// apart. It needs the function words to be consecutive and the items to lie outside them.
bool isFunction(long w) { return w >= NULL_ && w <= PUT_; }

// Runs body, turning the library's own failures into a status. Anything
// else is the entry guard's (kCallFailed): an allocation refused by the
// heap has no limit to name, so an earlier refusal's text goes.
template <typename Body>
CDFstatus statusOf(Body body) {
    // fail throws StatusError from any depth, and it becomes a return value here. Body may also
    // return a number found, as the lookups by name do, which passes through unchanged.
    try {
        return body();
    } catch (const StatusError& e) {
        keepWriteRefusal(e);
        return e.status;
    } catch (const std::bad_alloc&) {
        // With the old text gone, statusText falls back to the general wording, so a limit from an
        // earlier refusal isn't given as the cause of this one.
        memoryRefusal().clear();
        throw;
    } catch (const std::length_error&) {
        memoryRefusal().clear();
        throw;
    }
}

std::map<long, Entry>& entries(CdfFile& f, int kind, long attrNum) {
    if (attrNum < 0 || attrNum >= long(f.attributes.size())) fail(NO_SUCH_ATTR);
    Attribute& a = f.attributes[std::size_t(attrNum)];
    // Kind and scope must agree: global entries for a global attribute, zEntries for one of
    // variable scope. A known kind with the other scope gets BAD_SCOPE, any other kind
    // BAD_ARGUMENT.
    if (kind == GLOBAL_ENTRY_KIND && a.scope == GLOBAL_SCOPE) return a.gEntries;
    if (kind == zVARIABLE_ENTRY_KIND && a.scope == VARIABLE_SCOPE) return a.zEntries;
    if (kind != GLOBAL_ENTRY_KIND && kind != zVARIABLE_ENTRY_KIND) fail(BAD_ARGUMENT);
    fail(BAD_SCOPE);
}

const Entry& entry(CdfFile& f, int kind, long attrNum, long entryNum) {
    auto& m = entries(f, kind, attrNum);
    auto it = m.find(entryNum);
    if (it == m.end()) fail(NO_SUCH_ENTRY);
    return it->second;
}

}  // namespace

void failOutOfMemory(uint64_t bytes) {
    const korvel::platform::MemoryRoom room = korvel::platform::memoryRoom();
    // Formatted into a fixed buffer, so composing the message needs no memory from the heap at a
    // moment when it may be short.
    char text[CDF_STATUSTEXT_LEN + 1];
    std::snprintf(text, sizeof text, "OUT_OF_MEMORY: %llu bytes needed, more than %s (%llu bytes).",
                  static_cast<unsigned long long>(bytes), room.name(), static_cast<unsigned long long>(room.bytes));
    try {
        // Storing the text may allocate and fail. The refusal still goes out with its status, just
        // without the numbers.
        memoryRefusal() = text;
    } catch (...) {
        memoryRefusal().clear();
    }
    fail(OUT_OF_MEMORY);
}

void refuseBeyondMemory(uint64_t bytes) {
    // Asked before an allocation, so that a request too large for the room is answered with a
    // status naming the limit instead of being tried.
    if (bytes > korvel::platform::memoryRoomFor((long double)bytes).bytes) failOutOfMemory(bytes);
}

// Access by number for the calls that name a variable themselves; it neither uses nor changes the
// selection. The reference lasts until the list of variables changes.
Variable& CdfFile::variable(long num) {
    if (num < 0 || num >= long(variables.size())) fail(NO_SUCH_VAR);
    return variables[std::size_t(num)];
}

Attribute& CdfFile::attribute(long num) {
    if (num < 0 || num >= long(attributes.size())) fail(NO_SUCH_ATTR);
    return attributes[std::size_t(num)];
}

long NameIndex::find(const std::string& name) const {
    // Keys are pairs of name and number in order. LONG_MIN sorts before any real number, so the
    // search lands on the first pair with this name, and of several variables with one name the
    // lowest number is found.
    const auto it = keys_.lower_bound({name, LONG_MIN});
    return it != keys_.end() && it->first == name ? it->second : -1;
}

void NameIndex::rename(const std::string& from, const std::string& to, long num) {
    // Without this the emplace would add nothing and the erase would then remove the one pair
    // there is.
    if (from == to) return;
    // The new pair goes in first, so if it can't be allocated the old name is still indexed.
    keys_.emplace(to, num);
    keys_.erase({from, num});
}

void NameIndex::remove(const std::string& name, long num) {
    keys_.erase({name, num});
    // Moving every number above it down by one keeps their order, so each
    // node goes back where it was, without an allocation.
    for (auto it = keys_.begin(); it != keys_.end();) {
        // Taken before the node is pulled out, since an extracted element no longer leads to its
        // neighbour. It is also the place to put the node back. Removing number 1 from (a,0),
        // (b,1), (c,2) leaves (a,0), (c,1).
        const auto next = std::next(it);
        if (it->second > num) {
            auto node = keys_.extract(it);
            --node.value().second;
            keys_.insert(next, std::move(node));
        }
        it = next;
    }
}

namespace {

// One of a file's variables or attributes added, renamed or removed
// together with the index of their names; `num` is a number in the list.
template <class T>
long addNamed(std::vector<T>& list, NameIndex& names, T item) {
    const long num = long(list.size());
    list.push_back(std::move(item));
    // The list and the index must name the same things. If the index can't take the name, the item
    // comes off the list again and the number is free as before.
    try {
        names.add(list.back().name, num);
    } catch (...) {
        list.pop_back();
        throw;
    }
    return num;
}

template <class T>
void renameNamed(std::vector<T>& list, NameIndex& names, long num, const std::string& newName) {
    // The copy is made before anything changes: newName may refer to the very string being
    // replaced, and a failed allocation then touches neither list nor index. The final move needs
    // no memory.
    std::string name = newName;
    names.rename(list[std::size_t(num)].name, name, num);
    list[std::size_t(num)].name = std::move(name);
}

template <class T>
void removeNamed(std::vector<T>& list, NameIndex& names, long num) {
    // The index needs the name, so it comes before the erase. Both steps lower the numbers after
    // num by one, which keeps them in agreement.
    names.remove(list[std::size_t(num)].name, num);
    list.erase(list.begin() + num);
}

}  // namespace

long CdfFile::addVariable(Variable v) {
    const long num = addNamed(variables, variableNames_, std::move(v));
    Variable& added = variables[std::size_t(num)];
    // The runs are tied to the file's tally only once the variable has its place in the list. What
    // a record is charged depends on the file's compression as well as the variable's, so that is
    // passed along.
    added.runs.tallyIn(&recordTally, added.chargedRecordBytes(compression == GZIP_COMPRESSION));
    return num;
}
long CdfFile::addAttribute(Attribute a) { return addNamed(attributes, attributeNames_, std::move(a)); }

void CdfFile::renameVariable(long num, const std::string& newName) {
    // Called for the range test: renameNamed indexes the list without one.
    variable(num);
    renameNamed(variables, variableNames_, num, newName);
}

void CdfFile::renameAttribute(long num, const std::string& newName) {
    attribute(num);
    renameNamed(attributes, attributeNames_, num, newName);
}

void CdfFile::removeVariable(long num) {
    // Tests the number in the same way. Attribute entries belonging to the variable are not
    // touched here; doDelete renumbers them afterwards.
    variable(num);
    removeNamed(variables, variableNames_, num);
}

void CdfFile::removeAttribute(long num) {
    attribute(num);
    removeNamed(attributes, attributeNames_, num);
}

void CdfFile::indexNames() {
    // Builds the index anew from the lists. Two items with the same name both get a pair, as their
    // numbers differ, and a lookup then finds the earlier one.
    variableNames_.clear();
    attributeNames_.clear();
    for (std::size_t i = 0; i < variables.size(); ++i) variableNames_.add(variables[i].name, long(i));
    for (std::size_t i = 0; i < attributes.size(); ++i) attributeNames_.add(attributes[i].name, long(i));
}

// closeCurrent reads this flag to decide whether the file has to be written.
void CdfFile::markChanged() { modified = true; }

}  // namespace cdfimpl

using namespace cdfimpl;

namespace {

// What an exception that leaves a call's body answers (common/entry_guard.h):
// memory that cannot be had, or anything unexpected.
constexpr korvel::FailureByCause<CDFstatus> kCallFailed{OUT_OF_MEMORY, CDF_INTERNAL_ERROR};

// The function words and items of one CDFlib call, in order, up to NULL_.
CDFstatus runFunctions(long requiredFnc, va_list& ap) {
    // The list reads as a function word, an item with its arguments, further items of the same
    // function, then the next function word, until NULL_. What was done before a failing item
    // stays done.
    long fn = requiredFnc;
    while (fn != NULL_) {
        if (!isFunction(fn)) fail(BAD_FNC_OR_ITEM);
        // Words and items are read as long, so a caller must pass them as long and not as int.
        long item = va_arg(ap, long);
        while (!isFunction(item)) {
            switch (fn) {
                case CREATE_: doCreate(item, ap); break;
                case OPEN_: {
                    if (item != CDF_) fail(BAD_FNC_OR_ITEM);
                    // The name is read in a statement of its own because the order in which a
                    // call's arguments are evaluated isn't fixed; with two va_arg in one call the
                    // identifier could be taken first.
                    const char* name = va_arg(ap, const char*);
                    openFile(name, va_arg(ap, CDFid*));
                    break;
                }
                case DELETE_: doDelete(item, ap); break;
                case CLOSE_: doClose(item); break;
                case SELECT_: doSelect(item, ap); break;
                case CONFIRM_: doConfirm(item, ap); break;
                case GET_: doGet(item, ap); break;
                case PUT_: doPut(item, ap); break;
                default: fail(BAD_FNC_OR_ITEM);
            }
            // The next word decides: another item continues the same function, while a function
            // word ends the inner loop and takes its place.
            item = va_arg(ap, long);
        }
        fn = item;
    }
    return CDF_OK;
}

// Takes an argument list, so it runs its own work under the guard.
CDFstatus CDFlibBody(long requiredFnc, ...) noexcept {
    va_list ap;
    va_start(ap, requiredFnc);
    // The guard turns exceptions into a status, so control comes back here and va_end runs after a
    // failure as well.
    const CDFstatus status = korvel::runGuarded<CDFstatus>(
        kCallFailed, [&] { return statusOf([&] { return runFunctions(requiredFnc, ap); }); });
    va_end(ap);
    return status;
}

CDFstatus CDFcreateCDFBody(const char* name, CDFid* id) {
    return statusOf([&] {
        createFile(name, id);
        return CDF_OK;
    });
}

CDFstatus CDFopenCDFBody(const char* name, CDFid* id) {
    return statusOf([&] {
        openFile(name, id);
        return CDF_OK;
    });
}

CDFstatus CDFcloseCDFBody(CDFid id) {
    return statusOf([&] {
        // closeCurrent works on the current CDF, so this one is selected first. After a successful
        // close no CDF is current, even if another was before the call; after a failed one this
        // CDF stays selected.
        lib().current = &file(id);
        closeCurrent();
        return CDF_OK;
    });
}

CDFstatus CDFgetStatusTextBody(CDFstatus status, char* text) {
    // Doesn't go through statusOf, so asking for a text leaves the kept refusals in place and the
    // same question can be asked again.
    std::snprintf(text, CDF_STATUSTEXT_LEN + 1, "%s", statusText(status));
    return CDF_OK;
}

long CDFgetAttrNumBody(CDFid id, const char* name) {
    return statusOf([&]() -> CDFstatus {
        // The result serves two purposes: 0 or more is the attribute's number, and a negative
        // value is the error status. Callers tell them apart by the sign.
        const long n = file(id).findAttribute(name ? name : "");
        if (n < 0) fail(NO_SUCH_ATTR);
        return n;
    });
}

long CDFgetVarNumBody(CDFid id, const char* name) {
    return statusOf([&]() -> CDFstatus {
        const long n = file(id).findVariable(name ? name : "");
        if (n < 0) fail(NO_SUCH_VAR);
        return n;
    });
}

CDFstatus CDFinquireAttrBody(CDFid id, long attrNum, char* name, long* scope, long* maxgEntry, long* maxrEntry,
                             long* maxzEntry) {
    return statusOf([&] {
        // Maps are in order of entry number, so the last key is the highest. -1 stands for no
        // entries, and rEntries, which the model doesn't have, are reported that way throughout.
        const Attribute& a = file(id).attribute(attrNum);
        copyText(name, a.name);
        *scope = a.scope;
        *maxgEntry = a.gEntries.empty() ? -1 : a.gEntries.rbegin()->first;
        *maxrEntry = -1;
        *maxzEntry = a.zEntries.empty() ? -1 : a.zEntries.rbegin()->first;
        return CDF_OK;
    });
}

CDFstatus CDFinquireAttrEntryBody(CDFid id, int kind, long attrNum, long entryNum, long* dataType, long* numElems) {
    return statusOf([&] {
        // These two answers tell a caller how large a buffer CDFgetAttrEntry needs: the number of
        // elements times the size of the type.
        const Entry& e = entry(file(id), kind, attrNum, entryNum);
        *dataType = e.dataType;
        *numElems = e.numElems;
        return CDF_OK;
    });
}

CDFstatus CDFgetAttrEntryBody(CDFid id, int kind, long attrNum, long entryNum, void* value) {
    return statusOf([&] {
        const Entry& e = entry(file(id), kind, attrNum, entryNum);
        // Copies the stored bytes and nothing more, so a text value arrives without a terminator.
        std::memcpy(value, e.value.data(), e.value.size());
        return CDF_OK;
    });
}

CDFstatus CDFputAttrEntryBody(CDFid id, int kind, long attrNum, long entryNum, long dataType, long numElems,
                              const void* value) {
    return statusOf([&] {
        CdfFile& f = file(id);
        writable(f);
        auto& m = entries(f, kind, attrNum);
        if (entryNum < 0 || entryNum > kMaxFileNumber) fail(BAD_ENTRY_NUM);
        if (dataTypeSize(dataType) == 0) fail(BAD_DATA_TYPE);
        // Unlike a variable, an entry may have several elements of any type, and their number is
        // limited by what the file's fields hold.
        if (numElems < 1 || numElems > kMaxFileNumber) fail(BAD_NUM_ELEMS);
        const auto old = m.find(entryNum);
        // An entry being overwritten gives its charge back, so replacing a value with one of the
        // same size fits even in a file that is at its limit.
        const uint64_t replaced = old == m.end() ? 0 : entryCharge(old->second);
        const uint64_t bytes = uint64_t(numElems) * uint64_t(dataTypeSize(dataType));
        // The first test makes sure the subtraction on the right can't go below zero, which in
        // unsigned numbers would turn into a huge allowance.
        if (kEntryOverhead + bytes > kMaxModelBytes || f.charge() - replaced > kMaxModelBytes - kEntryOverhead - bytes) {
            fail(BAD_MALLOC);
        }
        Entry e;
        e.dataType = dataType;
        e.numElems = numElems;
        const auto* p = static_cast<const uint8_t*>(value);
        // The value is copied into a separate entry before the map is touched, so running out of
        // memory here leaves the old entry as it was.
        e.value.assign(p, p + bytes);
        m[entryNum] = std::move(e);
        f.entriesCharge = f.entriesCharge - replaced + kEntryOverhead + bytes;
        f.markChanged();
        return CDF_OK;
    });
}

CDFstatus CDFdeleteAttrEntryBody(CDFid id, int kind, long attrNum, long entryNum) {
    return statusOf([&] {
        CdfFile& f = file(id);
        writable(f);
        auto& m = entries(f, kind, attrNum);
        const auto it = m.find(entryNum);
        if (it == m.end()) fail(NO_SUCH_ENTRY);
        // Taken off before the erase, because the size is read from the entry itself.
        f.entriesCharge -= entryCharge(it->second);
        m.erase(it);
        f.markChanged();
        return CDF_OK;
    });
}

CDFstatus CDFgetAttrMaxEntryBody(CDFid id, int kind, long attrNum, long* maxEntry) {
    return statusOf([&] {
        // The highest entry number, not the count: entries 0 and 5 give 5 here and 2 from
        // CDFgetNumAttrEntries. An attribute without entries gives -1.
        const auto& m = entries(file(id), kind, attrNum);
        *maxEntry = m.empty() ? -1 : m.rbegin()->first;
        return CDF_OK;
    });
}

CDFstatus CDFgetNumAttrEntriesBody(CDFid id, int kind, long attrNum, long* numEntries) {
    return statusOf([&] {
        *numEntries = long(entries(file(id), kind, attrNum).size());
        return CDF_OK;
    });
}

// A record a call: where the values lie as the caller lays them out, the
// record goes straight to the records' own read or write, without a
// selection made for it and walked value by value.
CDFstatus CDFgetVarRecordDataBody(CDFid id, int, long varNum, long recNum, void* buffer) {
    return statusOf([&] {
        CdfFile& f = file(id);
        Variable& v = f.variable(varNum);
        // Where the layouts differ, the values have to be spread out one by one, which transfer
        // does with a selection covering the whole record.
        if (!storedAsLaidOut(v)) return transfer(f, v, static_cast<uint8_t*>(buffer), wholeRecord(v, recNum), false);
        // transfer makes this test itself; the direct way needs its own.
        if (recNum < 0) fail(BAD_REC_NUM);
        return v.readRecords(recNum, 1, static_cast<uint8_t*>(buffer)) ? VIRTUAL_RECORD_DATA : CDF_OK;
    });
}

CDFstatus CDFputVarRecordDataBody(CDFid id, int, long varNum, long recNum, const void* buffer) {
    return statusOf([&] {
        CdfFile& f = file(id);
        writable(f);
        Variable& v = f.variable(varNum);
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        // transfer takes one buffer type for both directions. With write set it only reads from
        // the buffer, so the cast doesn't lead to the caller's constant data being changed.
        if (!storedAsLaidOut(v)) return transfer(f, v, const_cast<uint8_t*>(bytes), wholeRecord(v, recNum), true);
        // The same limits transfer sets for a write, since putWholeRecords expects numbers that
        // have already been tested.
        if (recNum < 0 || recNum > kMaxFileNumber) fail(BAD_REC_NUM);
        return putWholeRecords(f, v, recNum, recNum, bytes);
    });
}

long CDFgetValidateBody(void) { return lib().validate; }

// Any value other than VALIDATEFILEoff turns validation on. openFile reads the mode as it loads,
// so CDFs that are already open are not affected.
void CDFsetValidateBody(long mode) { lib().validate = mode == VALIDATEFILEoff ? VALIDATEFILEoff : VALIDATEFILEon; }

long korvelCdfRunLookupsBody() noexcept { return runLookups(); }

long korvelCdfRunChunksMovedBody() noexcept { return runChunksMoved(); }

long korvelCdfVariablesChargedBody() noexcept { return variablesCharged(); }

CDFstatus korvelCdfChargeBody(CDFid id, unsigned long long* kept, unsigned long long* counted) {
    return statusOf([&] {
        if (!kept || !counted) fail(BAD_ARGUMENT);
        // Gives the charge kept up to date step by step beside one counted afresh, so that a
        // caller can compare the two. The file is not changed.
        const CdfFile& f = file(id);
        *kept = f.charge();
        *counted = f.recountCharge();
        return CDF_OK;
    });
}

}  // namespace

// Every call runs under the entry guard. CDFlib takes an argument list and
// guards its own work; the validation mode answers the default when
// nothing else can be had.
KORVEL_GUARDED_ENTRY(CDFlib, CDFlibBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFcreateCDF, CDFcreateCDFBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFopenCDF, CDFopenCDFBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFcloseCDF, CDFcloseCDFBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFgetStatusText, CDFgetStatusTextBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFgetAttrNum, CDFgetAttrNumBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFgetVarNum, CDFgetVarNumBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFinquireAttr, CDFinquireAttrBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFinquireAttrEntry, CDFinquireAttrEntryBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFgetAttrEntry, CDFgetAttrEntryBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFputAttrEntry, CDFputAttrEntryBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFdeleteAttrEntry, CDFdeleteAttrEntryBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFgetAttrMaxEntry, CDFgetAttrMaxEntryBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFgetNumAttrEntries, CDFgetNumAttrEntriesBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFgetVarRecordData, CDFgetVarRecordDataBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFputVarRecordData, CDFputVarRecordDataBody, kCallFailed)
KORVEL_GUARDED_ENTRY(CDFgetValidate, CDFgetValidateBody, VALIDATEFILEon)
KORVEL_GUARDED_ENTRY(CDFsetValidate, CDFsetValidateBody, kCallFailed)
KORVEL_GUARDED_ENTRY(korvelCdfRunLookups, korvelCdfRunLookupsBody, 0L)
KORVEL_GUARDED_ENTRY(korvelCdfRunChunksMoved, korvelCdfRunChunksMovedBody, 0L)
KORVEL_GUARDED_ENTRY(korvelCdfVariablesCharged, korvelCdfVariablesChargedBody, 0L)
KORVEL_GUARDED_ENTRY(korvelCdfCharge, korvelCdfChargeBody, kCallFailed)
