// Records never written, as a reader sees them: the pad value, or the last
// record stored before them for previous sparse records (pad before the
// first and past the last), whichever way they are read (many in one call,
// one record a call, a value at a time), from records the library holds or
// borrows from a file in either byte order, and as the peer reads them from
// the file saved. What they cost: a read of whole records walks its runs
// and gaps from one look-up, a gap filled at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cdf.h"
#include "cdf_counts.h"
#include "failing_allocation.h"
#include "jcdf_records.h"
#include "test_support.h"

using namespace korvel::test::cdf;
using korvel::test::runInChild;
using korvel::test::TempDir;

namespace {

using Record = std::vector<uint8_t>;

// One variable, its records written one range a call.
struct VirtualCase {
    const char* what;
    long dataType;
    long numElems;
    std::vector<long> dims;  // all varying
    Record pad;              // one value; empty: the data type's default
    long sparse;
    std::vector<std::pair<long, long>> writes;
    long readLast;  // records 0..readLast are read
};

long typeSize(long dataType) {
    switch (dataType) {
        case CDF_INT2: return 2;
        case CDF_INT4: return 4;
        case CDF_EPOCH: case CDF_REAL8: return 8;
        default: return 1;
    }
}

long recordValues(const VirtualCase& c) {
    long n = 1;
    for (long d : c.dims) n *= d;
    return n;
}

long recordBytes(const VirtualCase& c) { return recordValues(c) * c.numElems * typeSize(c.dataType); }

// Record r as written: each value its own, distinct from every pad.
Record writtenRecord(const VirtualCase& c, long r) {
    Record rec(std::size_t(recordBytes(c)));
    const long values = recordValues(c) * c.numElems;
    for (long k = 0; k < values; ++k) {
        uint8_t* at = rec.data() + k * typeSize(c.dataType);
        switch (c.dataType) {
            case CDF_INT2: { const int16_t v = int16_t(100 * r + k); std::memcpy(at, &v, 2); break; }
            case CDF_INT4: { const int32_t v = int32_t(1000 * r + k); std::memcpy(at, &v, 4); break; }
            case CDF_EPOCH: { const double v = 1e3 * double(r) + double(k) + 0.5; std::memcpy(at, &v, 8); break; }
            default: *at = uint8_t('a' + (r + k) % 26); break;
        }
    }
    return rec;
}

// The data type's own pad value, as the library documents it.
Record defaultPad(long dataType) {
    switch (dataType) {
        case CDF_INT2: { const int16_t v = -32767; return Record(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 2); }
        case CDF_INT4: { const int32_t v = -2147483647; return Record(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4); }
        case CDF_EPOCH: return Record(8, 0);
        default: return Record(1, ' ');
    }
}

// A record of pad values: the case's, or the data type's for each element.
Record padRecord(const VirtualCase& c) {
    Record one = c.pad;
    if (one.empty()) {
        for (long k = 0; k < c.numElems; ++k) {
            const Record single = defaultPad(c.dataType);
            one.insert(one.end(), single.begin(), single.end());
        }
    }
    Record rec;
    while (long(rec.size()) < recordBytes(c)) rec.insert(rec.end(), one.begin(), one.end());
    return rec;
}

// The records stored: those written and, without sparse records, the pad
// records a write past the end puts before it.
std::map<long, Record> storedRecords(const VirtualCase& c) {
    std::map<long, Record> stored;
    for (const auto& [first, last] : c.writes) {
        const long maxRec = stored.empty() ? -1 : stored.rbegin()->first;
        for (long r = maxRec + 1; c.sparse == NO_SPARSERECORDS && r < first; ++r) stored[r] = padRecord(c);
        for (long r = first; r <= last; ++r) stored[r] = writtenRecord(c, r);
    }
    return stored;
}

// What record r reads as, worked out from the records stored alone.
struct Expected {
    Record record;
    bool isVirtual;
};
Expected expectedRecord(const VirtualCase& c, const std::map<long, Record>& stored, long r) {
    const auto it = stored.find(r);
    if (it != stored.end()) return {it->second, false};
    const long maxRec = stored.empty() ? -1 : stored.rbegin()->first;
    if (c.sparse == PREV_SPARSERECORDS && r <= maxRec) {
        const auto before = stored.lower_bound(r);
        if (before != stored.begin()) return {std::prev(before)->second, true};
    }
    return {padRecord(c), true};
}

Record padOf(const char* text) { return Record(text, text + std::strlen(text)); }
Record int4(int32_t v) { return Record(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4); }
Record int2(int16_t v) { return Record(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 2); }

// Gaps at the start, in the middle (between runs, one of them records
// written one after another in separate calls), and past the end; records
// of several values; texts and epochs with their own pads and the default.
const VirtualCase kCases[] = {
    {"pad", CDF_INT4, 1, {}, int4(-7), PAD_SPARSERECORDS, {{5, 7}, {20, 20}, {21, 22}, {40, 40}}, 45},
    {"previous", CDF_INT4, 1, {}, int4(-7), PREV_SPARSERECORDS, {{5, 7}, {20, 20}, {21, 22}, {40, 40}}, 45},
    {"previous, default pad", CDF_INT4, 1, {}, {}, PREV_SPARSERECORDS, {{3, 3}, {9, 11}}, 14},
    {"no sparse records, read past the end", CDF_INT4, 1, {}, int4(-7), NO_SPARSERECORDS, {{0, 9}}, 14},
    {"no sparse records, a gap padded on writing", CDF_INT4, 1, {}, int4(-7), NO_SPARSERECORDS, {{0, 2}, {6, 7}}, 9},
    {"several values, previous", CDF_INT2, 1, {3}, int2(-2), PREV_SPARSERECORDS, {{2, 2}, {6, 7}}, 10},
    {"several values, pad", CDF_INT2, 1, {2, 2}, {}, PAD_SPARSERECORDS, {{1, 1}, {4, 4}}, 6},
    {"text, pad", CDF_CHAR, 4, {2}, padOf("pad!"), PAD_SPARSERECORDS, {{1, 1}, {4, 4}}, 6},
    {"text, previous, default pad", CDF_CHAR, 3, {}, {}, PREV_SPARSERECORDS, {{2, 3}, {7, 7}}, 9},
    {"epochs, pad", CDF_EPOCH, 1, {}, {}, PAD_SPARSERECORDS, {{0, 0}, {3, 4}}, 7},
    {"epochs, previous", CDF_EPOCH, 1, {2}, {}, PREV_SPARSERECORDS, {{1, 1}, {3, 4}}, 7},
};

// A new file holding the case's variable, written one range a call, open.
CDFid writeCase(const std::string& path, const VirtualCase& c, long encoding) {
    std::filesystem::remove(path);
    CDFid id = nullptr;
    EXPECT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    EXPECT_EQ(CDFlib(PUT_, CDF_ENCODING_, encoding, NULL_), CDF_OK);
    const std::vector<long> varys(c.dims.size(), VARY);
    long num = -1;
    EXPECT_EQ(CDFlib(CREATE_, zVAR_, "v", c.dataType, c.numElems, long(c.dims.size()), c.dims.data(), VARY, varys.data(),
                     &num, PUT_, zVAR_SPARSERECORDS_, c.sparse, NULL_),
              CDF_OK);
    if (!c.pad.empty()) {
        EXPECT_EQ(CDFlib(PUT_, zVAR_PADVALUE_, c.pad.data(), NULL_), CDF_OK);
    }
    const std::vector<long> zeros(c.dims.size(), 0), ones(c.dims.size(), 1);
    for (const auto& [first, last] : c.writes) {
        Record values;
        for (long r = first; r <= last; ++r) {
            const Record rec = writtenRecord(c, r);
            values.insert(values.end(), rec.begin(), rec.end());
        }
        EXPECT_EQ(CDFlib(SELECT_, zVAR_, num, zVAR_RECNUMBER_, first, zVAR_RECCOUNT_, last - first + 1,
                         zVAR_RECINTERVAL_, 1L, zVAR_DIMINDICES_, zeros.data(), zVAR_DIMCOUNTS_, c.dims.data(),
                         zVAR_DIMINTERVALS_, ones.data(), PUT_, zVAR_HYPERDATA_, values.data(), NULL_),
                  CDF_OK);
    }
    return id;
}

// Reads records [first, last] of variable 0 in one call.
CDFstatus hyperRead(const VirtualCase& c, long first, long last, Record& out) {
    out.assign(std::size_t((last - first + 1) * recordBytes(c)), 0xEE);
    const std::vector<long> zeros(c.dims.size(), 0), ones(c.dims.size(), 1);
    return CDFlib(SELECT_, zVAR_, 0L, zVAR_RECNUMBER_, first, zVAR_RECCOUNT_, last - first + 1, zVAR_RECINTERVAL_, 1L,
                  zVAR_DIMINDICES_, zeros.data(), zVAR_DIMCOUNTS_, c.dims.data(), zVAR_DIMINTERVALS_, ones.data(),
                  GET_, zVAR_HYPERDATA_, out.data(), NULL_);
}

// Every way of reading the open file's variable agrees with what the
// records written make of it.
void expectReadsAsWritten(CDFid id, const VirtualCase& c) {
    const std::map<long, Record> stored = storedRecords(c);
    const long size = recordBytes(c);
    ASSERT_EQ(CDFlib(SELECT_, CDF_, id, NULL_), CDF_OK);
    // Every range of records in one call: starting and ending in gaps,
    // in runs, one record, all of them (CDFlib tells no virtual record
    // apart; the record a call does, below).
    for (long first = 0; first <= c.readLast; ++first) {
        for (long last = first; last <= c.readLast; ++last) {
            Record got;
            ASSERT_EQ(hyperRead(c, first, last, got), CDF_OK);
            for (long r = first; r <= last; ++r) {
                ASSERT_EQ(Record(got.begin() + (r - first) * size, got.begin() + (r - first + 1) * size),
                          expectedRecord(c, stored, r).record)
                    << "record " << r << " of [" << first << ", " << last << "]";
            }
        }
    }
    // One record a call, and its first and last value alone (a read of
    // part of a record).
    const long valueBytes = c.numElems * typeSize(c.dataType);
    for (long r = 0; r <= c.readLast; ++r) {
        const Expected e = expectedRecord(c, stored, r);
        Record got(std::size_t(size), 0xEE);
        EXPECT_EQ(CDFgetVarRecordData(id, 1, 0, r, got.data()), e.isVirtual ? VIRTUAL_RECORD_DATA : CDF_OK);
        EXPECT_EQ(got, e.record) << "record " << r;
        std::vector<long> at(c.dims.size(), 0);
        for (bool lastValue : {false, true}) {
            if (lastValue) {
                for (std::size_t d = 0; d < c.dims.size(); ++d) at[d] = c.dims[d] - 1;
            }
            Record value(std::size_t(valueBytes), 0xEE);
            EXPECT_EQ(CDFlib(SELECT_, zVAR_RECNUMBER_, r, zVAR_DIMINDICES_, at.data(), GET_, zVAR_DATA_, value.data(),
                             NULL_),
                      CDF_OK);
            const long offset = lastValue ? size - valueBytes : 0;
            EXPECT_EQ(value, Record(e.record.begin() + offset, e.record.begin() + offset + valueBytes))
                << "record " << r << (lastValue ? ", last value" : ", first value");
        }
    }
}

}  // namespace

// Records held by the library as written, then borrowed from the file
// saved in either byte order (big endian: turned as read, a previous
// record too), then with one record changed amid the borrowed ones.
TEST(CdfVirtualRecords, ReadAsPadOrThePreviousRecordWhicheverWayTheyAreRead) {
    TempDir dir;
    const std::string path = (dir / "virtual.cdf").string();
    for (const VirtualCase& c : kCases) {
        for (long encoding : {IBMPC_ENCODING, NETWORK_ENCODING}) {
            SCOPED_TRACE(std::string(c.what) + (encoding == NETWORK_ENCODING ? ", big endian" : ""));
            CDFid id = writeCase(path, c, encoding);
            expectReadsAsWritten(id, c);
            ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
            ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
            expectReadsAsWritten(id, c);
            // A record rewritten as it was: owned, amid borrowed runs.
            const long changed = c.writes.back().first;
            const Record same = writtenRecord(c, changed);
            ASSERT_EQ(CDFputVarRecordData(id, 1, 0, changed, same.data()), CDF_OK);
            expectReadsAsWritten(id, c);
            ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
        }
    }
}

// The peer reads the saved file's records as this library does: stored
// records, pad values, and before the first stored record of previous
// sparse records the pad value. (A previous record amid the file JCDF 1.2.4
// reads from just past the block that holds it, the offset after its last
// record, so it is not the peer's to judge.)
TEST(CdfVirtualRecords, ThePeerReadsThemAlike) {
    TempDir dir;
    std::vector<const char*> what;
    std::vector<PeerRead> reads;
    std::vector<std::string> expected;
    for (const VirtualCase& c : kCases) {
        const std::map<long, Record> stored = storedRecords(c);
        const bool gaps = long(stored.size()) <= stored.rbegin()->first;
        if ((c.dataType != CDF_INT4 && c.dataType != CDF_INT2) || !gaps) continue;
        SCOPED_TRACE(c.what);
        const std::string path = (dir / ("peer" + std::to_string(reads.size()) + ".cdf")).string();
        ASSERT_EQ(CDFcloseCDF(writeCase(path, c, IBMPC_ENCODING)), CDF_OK);
        const long maxRec = stored.rbegin()->first;
        std::vector<long> records;
        std::string hashes;
        for (long r = 0; r <= maxRec; ++r) {
            const Expected e = expectedRecord(c, stored, r);
            if (c.sparse == PREV_SPARSERECORDS && e.isVirtual && r > stored.begin()->first) continue;
            const Record rec = e.record;
            std::vector<int64_t> values;
            for (std::size_t at = 0; at < rec.size(); at += std::size_t(typeSize(c.dataType))) {
                if (c.dataType == CDF_INT4) {
                    int32_t v;
                    std::memcpy(&v, rec.data() + at, 4);
                    values.push_back(v);
                } else {
                    int16_t v;
                    std::memcpy(&v, rec.data() + at, 2);
                    values.push_back(v);
                }
            }
            records.push_back(r);
            hashes += "hash " + std::to_string(valuesHash(values)) + "\n";
        }
        what.push_back(c.what);
        reads.push_back({path, records, "v"});
        expected.push_back("records " + std::to_string(maxRec + 1) + "\n" + hashes);
    }
    // The peer reads every file in one run of it.
    const std::vector<std::string> read = jcdfRecordsOfEach(reads);
    for (std::size_t k = 0; k < reads.size(); ++k) {
        SCOPED_TRACE(what[k]);
        EXPECT_EQ(read[k], expected[k]);
    }
}

namespace {

const std::filesystem::path libraryFile() { return korvel::test::stageBin() / "libcdf.dll"; }

}  // namespace

// A gap costs what a run costs: a read of every record of a variable of
// many runs and gaps of a thousand records makes one look-up for the whole
// read and no allocation for each gap (a record at a time made three
// look-ups and a pad record for each missing record); a read of part of
// each record makes one look-up a record, its pad record made once.
TEST(CdfVirtualRecords, AGapCostsWhatARunCosts) {
    TempDir dir;
    const std::string path = (dir / "gaps.cdf").string();
    constexpr long kRuns = 200, kGap = 1000;
    constexpr std::size_t kMostAllocations = 12;  // the call's own (its selection copied, the pad record), whatever the gaps
    for (long sparse : {PAD_SPARSERECORDS, PREV_SPARSERECORDS}) {
        SCOPED_TRACE(sparse == PAD_SPARSERECORDS ? "pad" : "previous");
        const auto child = runInChild([&] {
            std::filesystem::remove(path);
            CDFid id = nullptr;
            long num = -1;
            const long two[1] = {2}, vary[1] = {VARY};
            if (CDFcreateCDF(path.c_str(), &id) != CDF_OK ||
                CDFlib(CREATE_, zVAR_, "v", CDF_INT4, 1L, 1L, two, VARY, vary, &num, PUT_, zVAR_SPARSERECORDS_, sparse,
                       NULL_) != CDF_OK) {
                return 2;
            }
            // Runs of two records, a gap of kGap after each, and the first
            // record a gap too.
            for (long k = 0; k < kRuns; ++k) {
                const int32_t rec[4] = {int32_t(k), int32_t(k), int32_t(k), int32_t(k)};
                const long first = 1 + k * (kGap + 2);
                if (CDFlib(SELECT_, zVAR_RECNUMBER_, first, zVAR_RECCOUNT_, 2L, PUT_, zVAR_HYPERDATA_, rec, NULL_) !=
                    CDF_OK) {
                    return 3;
                }
            }
            const long records = kRuns * (kGap + 2);
            std::vector<int32_t> all(std::size_t(records) * 2);
            const long before = korvelCdfRunLookups();
            CDFstatus s = CDF_OK;
            bool tooMany = false, tooManyForParts = false;
            {
                korvel::test::FailingAllocation failing(libraryFile(), kMostAllocations + 1);
                s = CDFlib(SELECT_, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, records, GET_, zVAR_HYPERDATA_, all.data(),
                           NULL_);
                tooMany = failing.failed();
            }
            const long whole = korvelCdfRunLookups() - before;
            // One value of each record: a record at a time.
            std::vector<int32_t> firsts(static_cast<std::size_t>(records));
            const long none[1] = {0}, one[1] = {1};
            const long partBefore = korvelCdfRunLookups();
            {
                korvel::test::FailingAllocation failing(libraryFile(), kMostAllocations + 1);
                s = CDFlib(SELECT_, zVAR_DIMINDICES_, none, zVAR_DIMCOUNTS_, one, zVAR_DIMINTERVALS_, one, GET_,
                           zVAR_HYPERDATA_, firsts.data(), NULL_) == CDF_OK
                        ? s
                        : CDF_INTERNAL_ERROR;
                tooManyForParts = failing.failed();
            }
            const long part = korvelCdfRunLookups() - partBefore;
            std::printf("status %ld, look-ups %ld for the whole records, %ld for a value of each of %ld, more than %zu "
                        "allocations for either: %d, %d",
                        long(s), whole, part, records, kMostAllocations, int(tooMany), int(tooManyForParts));
            if (s != CDF_OK || whole > 1 || part > records || tooMany || tooManyForParts) return 1;
            // What was read: pad (the default) or the run before.
            for (long r = 0; r < records; ++r) {
                const long k = (r - 1) / (kGap + 2), inRun = (r - 1) % (kGap + 2);
                const int32_t want = r == 0 || (inRun >= 2 && sparse == PAD_SPARSERECORDS) ? -2147483647
                                     : inRun >= 2 && k == kRuns - 1                       ? -2147483647
                                                                                          : int32_t(k);
                if (all[std::size_t(2 * r)] != want || all[std::size_t(2 * r + 1)] != want ||
                    firsts[std::size_t(r)] != want) {
                    std::printf(", record %ld read %d, not %d", r, all[std::size_t(2 * r)], want);
                    return 4;
                }
            }
            return CDFlib(DELETE_, CDF_, NULL_) == CDF_OK ? 0 : 5;
        });
        EXPECT_EQ(child.exitCode, 0) << child.out;
    }
}
