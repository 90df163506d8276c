// How our CDF library's calls scale with what a file holds: variables and
// attributes found by name through an index that renames and deletes keep
// right, and records written many at a time put into the model in one copy
// whatever runs they land on.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cdf.h"
#include "cdf_counts.h"
#include "cdf_file_bytes.h"
#include "failing_allocation.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace korvel::test::cdf;
using korvel::test::AllocationOutcome;
using korvel::test::runInChild;
using korvel::test::TempDir;

namespace {

// Names of one length sharing a long start: a comparison of two of them
// compares their bytes.
std::string longName(long k) {
    char number[16];
    std::snprintf(number, sizeof number, "%06ld", k);
    return std::string(40, 'n') + number;
}

// The comparisons of bytes made while counting: the library compares names
// as std::string does, through memcmp, which this program puts itself in
// front of for the library.
std::atomic<bool> countingComparisons{false};
std::atomic<long> comparisons{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int memcmp(const void* a, const void* b, std::size_t n) {
    using Memcmp = int (*)(const void*, const void*, std::size_t);
    static const auto next = reinterpret_cast<Memcmp>(dlsym(RTLD_NEXT, "memcmp"));
    if (countingComparisons.load(std::memory_order_relaxed)) comparisons.fetch_add(1, std::memory_order_relaxed);
    return next(a, b, n);
}

namespace {

// The comparisons of names made in a new file by making `n` variables,
// each given a record, and `n` attributes, then finding each by name
// through the standard interface and the selection.
long makeAndFind(const std::string& path, long n) {
    CDFid id = nullptr;
    EXPECT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    std::vector<std::string> names;
    for (long k = 0; k < n; ++k) names.push_back(longName(k));
    comparisons = 0;
    countingComparisons = true;
    const long none[1] = {};
    for (long k = 0; k < n; ++k) {
        long num = -1, attr = -1;
        const int32_t value = int32_t(k);
        EXPECT_EQ(CDFlib(CREATE_, zVAR_, names[std::size_t(k)].c_str(), CDF_INT4, 1L, 0L, none, VARY, none, &num,
                         CREATE_, ATTR_, names[std::size_t(k)].c_str(), GLOBAL_SCOPE, &attr, NULL_),
                  CDF_OK);
        EXPECT_EQ(CDFputVarRecordData(id, 1, num, 0, &value), CDF_OK);
    }
    for (long k = 0; k < n; ++k) {
        const char* name = names[std::size_t(k)].c_str();
        long selected = -1;
        EXPECT_EQ(CDFgetVarNum(id, name), k);
        EXPECT_EQ(CDFgetAttrNum(id, name), k);
        EXPECT_EQ(CDFlib(SELECT_, zVAR_NAME_, name, ATTR_NAME_, name, CONFIRM_, zVAR_, &selected, NULL_), CDF_OK);
        EXPECT_EQ(selected, k);
    }
    countingComparisons = false;
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, DELETE_, CDF_, NULL_), CDF_OK);
    return comparisons;
}

}  // namespace

// Each name costs a lookup in an ordered index, not a scan of every name:
// eight times the names take near eight times the comparisons (a scan
// would take sixty-four times).
TEST(CdfScale, NamesAreFoundWithoutAScanOfEveryName) {
    TempDir dir;
    const std::string path = (dir / "names.cdf").string();
    constexpr long kNames = 500;
    const long small = makeAndFind(path, kNames), large = makeAndFind(path, 8 * kNames);
    ASSERT_GT(small, kNames) << "no comparison was counted";
    const double growth = double(large) / double(small);
    EXPECT_LT(growth, 16) << "eight times the names took " << growth << " times the comparisons (" << small << ", "
                          << large << ")";
}

namespace {

long varNum(CDFid id, const char* name) { return CDFgetVarNum(id, name); }
long attrNum(CDFid id, const char* name) { return CDFgetAttrNum(id, name); }

}  // namespace

// The index follows every change of name and number: renames, deletes
// (the numbers after move down), names made again, a file read back, and
// a file that holds one name twice (the lower number is the one found).
TEST(CdfScale, TheNameIndexFollowsRenamesAndDeletes) {
    TempDir dir;
    const std::string path = (dir / "renamed.cdf").string();
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    const long none[1] = {};
    for (const char* name : {"a", "b", "c", "d"}) {
        long num = -1, attr = -1;
        ASSERT_EQ(CDFlib(CREATE_, zVAR_, name, CDF_INT1, 1L, 0L, none, VARY, none, &num, CREATE_, ATTR_, name,
                         VARIABLE_SCOPE, &attr, NULL_),
                  CDF_OK);
    }
    ASSERT_EQ(CDFlib(SELECT_, zVAR_, 1L, PUT_, zVAR_NAME_, "x", SELECT_, ATTR_, 1L, PUT_, ATTR_NAME_, "x", NULL_), CDF_OK);
    EXPECT_EQ(varNum(id, "b"), NO_SUCH_VAR);
    EXPECT_EQ(attrNum(id, "b"), NO_SUCH_ATTR);
    EXPECT_EQ(varNum(id, "x"), 1);
    // A name given again to its own variable, and one another has.
    EXPECT_EQ(CDFlib(SELECT_, zVAR_, 1L, PUT_, zVAR_NAME_, "x", NULL_), CDF_OK);
    EXPECT_EQ(CDFlib(SELECT_, zVAR_, 2L, PUT_, zVAR_NAME_, "d", NULL_), VAR_EXISTS);
    EXPECT_EQ(CDFlib(SELECT_, ATTR_, 2L, PUT_, ATTR_NAME_, "d", NULL_), ATTR_EXISTS);
    long made = -1;
    ASSERT_EQ(CDFlib(CREATE_, zVAR_, "b", CDF_INT1, 1L, 0L, none, VARY, none, &made, NULL_), CDF_OK);
    EXPECT_EQ(made, 4);
    ASSERT_EQ(CDFlib(SELECT_, zVAR_, 0L, DELETE_, zVAR_, SELECT_, ATTR_, 0L, DELETE_, ATTR_, NULL_), CDF_OK);
    long repeated = -1;
    EXPECT_EQ(CDFlib(CREATE_, zVAR_, "c", CDF_INT1, 1L, 0L, none, VARY, none, &repeated, NULL_), VAR_EXISTS);
    const auto expectNumbers = [&](CDFid file) {
        EXPECT_EQ(varNum(file, "a"), NO_SUCH_VAR);
        EXPECT_EQ(varNum(file, "x"), 0);
        EXPECT_EQ(varNum(file, "c"), 1);
        EXPECT_EQ(varNum(file, "d"), 2);
        EXPECT_EQ(varNum(file, "b"), 3);
        EXPECT_EQ(attrNum(file, "a"), NO_SUCH_ATTR);
        EXPECT_EQ(attrNum(file, "x"), 0);
        EXPECT_EQ(attrNum(file, "d"), 2);
    };
    expectNumbers(id);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    expectNumbers(id);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);

    // A file that holds one name twice (the second variable's name, one
    // byte like the first's, changed in its bytes): the lower number is
    // found, and once that variable goes, the other under its new number.
    auto bytes = readBytes(path);
    const std::vector<uint64_t> vdrs = variableDescriptors(bytes.data());
    ASSERT_EQ(vdrs.size(), 4u);
    ASSERT_EQ(bytes[vdrs[2] + 84], 'd');
    bytes[vdrs[2] + 84] = 'c';
    writeBytes(path, bytes);
    ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    EXPECT_EQ(varNum(id, "c"), 1);
    EXPECT_EQ(varNum(id, "d"), NO_SUCH_VAR);
    ASSERT_EQ(CDFlib(SELECT_, zVAR_, 1L, DELETE_, zVAR_, NULL_), CDF_OK);
    EXPECT_EQ(varNum(id, "c"), 1);
    EXPECT_EQ(varNum(id, "b"), 2);
    ASSERT_EQ(CDFlib(SELECT_, zVAR_, 1L, PUT_, zVAR_NAME_, "e", NULL_), CDF_OK);
    EXPECT_EQ(varNum(id, "c"), NO_SUCH_VAR);
    EXPECT_EQ(varNum(id, "e"), 1);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
}

namespace {

// Whole records [first, first + count) of a scalar variable in one call.
CDFstatus hyperPut(CDFid id, long var, long first, long count, const void* values) {
    return CDFlib(SELECT_, CDF_, id, zVAR_, var, zVAR_RECNUMBER_, first, zVAR_RECCOUNT_, count, zVAR_RECINTERVAL_, 1L,
                  PUT_, zVAR_HYPERDATA_, values, NULL_);
}

const std::filesystem::path libraryFile() { return korvel::test::stageBin() / "libcdf.dll"; }

}  // namespace

// Ten million doubles in one hyper-write go into the model in one copy:
// a few allocations (not some for each record, nor a run doubling as it
// fills) and the records' bytes once in memory.
TEST(CdfScale, AHyperWriteCopiesItsRecordsOnce) {
    TempDir dir;
    const std::string path = (dir / "bulk.cdf").string();
    constexpr long kRecords = 10'000'000;
    constexpr long kBytes = kRecords * 8;
    constexpr std::size_t kMostAllocations = 8;
    const auto child = runInChild([&] {
        CDFid id = nullptr;
        const long none[1] = {};
        long var = -1;
        if (CDFcreateCDF(path.c_str(), &id) != CDF_OK ||
            CDFlib(CREATE_, zVAR_, "d", CDF_REAL8, 1L, 0L, none, VARY, none, &var, NULL_) != CDF_OK) {
            return 2;
        }
        std::vector<double> values(kRecords);
        for (long r = 0; r < kRecords; ++r) values[std::size_t(r)] = double(r) * 0.5;
        const long before = korvel::test::peakResidentBytes();
        CDFstatus s = CDF_OK;
        bool tooMany = false;
        {
            korvel::test::FailingAllocation failing(libraryFile(), kMostAllocations + 1);
            s = hyperPut(id, var, 0, kRecords, values.data());
            tooMany = failing.failed();
        }
        const long grown = korvel::test::peakResidentBytes() - before;
        std::printf("status %ld, more than %zu allocations: %d, grew by %ld bytes", long(s), kMostAllocations,
                    int(tooMany), grown);
        if (tooMany || s != CDF_OK) return 1;
        if (grown > kBytes + kBytes / 4 + (16L << 20)) return 3;
        std::vector<double> back(kRecords);
        if (CDFlib(SELECT_, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, kRecords, GET_, zVAR_HYPERDATA_, back.data(), NULL_) !=
                CDF_OK ||
            back != values) {
            return 4;
        }
        return CDFlib(DELETE_, CDF_, NULL_) == CDF_OK ? 0 : 5;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
}

// Records put one call each cost what the record needs: put one after
// another, each goes into the run it follows with no look-up of the runs
// and no allocation but the run's doubling (a list of runs was made and
// freed, and the runs searched three times, for every put); put over
// records stored amid many runs, at most two look-ups and no allocation.
TEST(CdfScale, RecordsPutOneAtATimeCostNoLookUpOrAllocationOfTheirOwn) {
    TempDir dir;
    const std::string path = (dir / "puts.cdf").string();
    constexpr long kRecords = 100'000;
    struct Case {
        const char* what;
        long sparse;
        long step;        // records first written to every step-th record in one call each
        long mostLookUps;  // of all the puts that follow, one to every record written
        std::size_t mostAllocations;
    } cases[] = {
        {"one after another", NO_SPARSERECORDS, 0, 0, 40},
        {"one after another, sparse records", PAD_SPARSERECORDS, 0, 0, 40},
        {"over records amid many runs", PAD_SPARSERECORDS, 2, 2 * kRecords / 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto child = runInChild([&] {
            CDFid id = nullptr;
            const long none[1] = {};
            long var = -1;
            if (CDFcreateCDF(path.c_str(), &id) != CDF_OK ||
                CDFlib(CREATE_, zVAR_, "d", CDF_REAL8, 1L, 0L, none, VARY, none, &var, PUT_, zVAR_SPARSERECORDS_,
                       c.sparse, NULL_) != CDF_OK) {
                return 2;
            }
            std::vector<long> puts;
            for (long r = 0; r < kRecords; r += std::max(c.step, 1L)) puts.push_back(r);
            for (long r : c.step ? puts : std::vector<long>{}) {
                const double value = -1;
                if (CDFputVarRecordData(id, 1, var, r, &value) != CDF_OK) return 3;
            }
            const long before = korvelCdfRunLookups();
            bool tooMany = false;
            {
                korvel::test::FailingAllocation failing(libraryFile(), c.mostAllocations + 1);
                for (long r : puts) {
                    const double value = double(r) * 0.5;
                    if (CDFputVarRecordData(id, 1, var, r, &value) != CDF_OK) return 4;
                }
                tooMany = failing.failed();
            }
            const long lookUps = korvelCdfRunLookups() - before;
            std::printf("%zu puts: %ld look-ups, more than %zu allocations: %d", puts.size(), lookUps,
                        c.mostAllocations, int(tooMany));
            if (lookUps > c.mostLookUps || tooMany) return 1;
            for (long r : puts) {
                double value = 0;
                if (CDFgetVarRecordData(id, 1, var, r, &value) != CDF_OK || value != double(r) * 0.5) return 5;
            }
            return CDFlib(DELETE_, CDF_, NULL_) == CDF_OK ? 0 : 6;
        });
        EXPECT_EQ(child.exitCode, 0) << child.out;
    }
}

namespace {

// The chunks of runs moved to new room while a variable's runs grow to
// `runs` of one record each: put one call each (every other record, with
// sparse records), and then read from the file saved (a block each).
struct ChunksMoved {
    long putting = 0, opening = 0;
};

ChunksMoved chunksMovedGrowingTo(const std::string& path, long runs) {
    ChunksMoved moved;
    CDFid id = nullptr;
    const long none[1] = {};
    long var = -1;
    EXPECT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    EXPECT_EQ(CDFlib(CREATE_, zVAR_, "d", CDF_REAL8, 1L, 0L, none, VARY, none, &var, PUT_, zVAR_SPARSERECORDS_,
                     PAD_SPARSERECORDS, NULL_),
              CDF_OK);
    long before = korvelCdfRunChunksMoved();
    for (long k = 0; k < runs; ++k) {
        const double value = double(k);
        EXPECT_EQ(CDFputVarRecordData(id, 1, var, 2 * k, &value), CDF_OK);
    }
    moved.putting = korvelCdfRunChunksMoved() - before;
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
    before = korvelCdfRunChunksMoved();
    EXPECT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    moved.opening = korvelCdfRunChunksMoved() - before;
    // Read back at both ends and amid them, each record where it was put.
    for (long k : {0L, runs / 2, runs - 1}) {
        double value = -1;
        EXPECT_EQ(CDFgetVarRecordData(id, 1, var, 2 * k, &value), CDF_OK);
        EXPECT_EQ(value, double(k));
    }
    EXPECT_EQ(CDFlib(SELECT_, CDF_, id, DELETE_, CDF_, NULL_), CDF_OK);
    return moved;
}

}  // namespace

// A list of runs grows by whole chunks of runs, and the list of chunks
// grows by doubling: eight times the runs move near eight times the chunks
// (room of the exact size at every split moved them all each time, sixty-
// four times as many), whether the runs come from puts or from a file's
// blocks.
TEST(CdfScale, AListOfRunsGrowsInLinearWork) {
    TempDir dir;
    const std::string path = (dir / "runs.cdf").string();
    constexpr long kRuns = 32768;
    const ChunksMoved small = chunksMovedGrowingTo(path, kRuns), large = chunksMovedGrowingTo(path, 8 * kRuns);
    for (const auto& [what, few, many] : {std::tuple{"putting", small.putting, large.putting},
                                          std::tuple{"opening", small.opening, large.opening}}) {
        SCOPED_TRACE(what);
        ASSERT_GT(few, 0) << "no chunk was counted moving";
        const double growth = double(many) / double(few);
        EXPECT_LT(growth, 16) << "eight times the runs moved " << growth << " times the chunks (" << few << ", "
                              << many << ")";
    }
}

namespace {

constexpr int32_t kPad = -7;

// A variable "v" of int32 records as the test expects it: records stored,
// by number (without sparse records, those of a gap are the pad value).
struct Expected {
    long sparse = NO_SPARSERECORDS;
    std::map<long, int32_t> stored;

    long maxRec() const { return stored.empty() ? -1 : stored.rbegin()->first; }
    void write(long first, long last, int32_t base) {
        if (sparse == NO_SPARSERECORDS) {
            for (long r = maxRec() + 1; r < first; ++r) stored[r] = kPad;
        }
        for (long r = first; r <= last; ++r) stored[r] = base + int32_t(r);
    }
};

// The file's variable read back record by record, and past its end,
// matches what is expected; so do its record counts.
bool readsAsExpected(CDFid id, const Expected& e) {
    long maxRec = -2, numRecs = -1;
    CDFlib(SELECT_, CDF_, id, zVAR_, 0L, GET_, zVAR_MAXREC_, &maxRec, zVAR_NUMRECS_, &numRecs, NULL_);
    bool same = maxRec == e.maxRec() && numRecs == long(e.stored.size());
    for (long r = 0; r <= e.maxRec() + 2; ++r) {
        int32_t value = 0;
        const CDFstatus s = CDFgetVarRecordData(id, 1, 0, r, &value);
        const auto it = e.stored.find(r);
        same = same && s >= CDF_OK && value == (it == e.stored.end() ? kPad : it->second);
    }
    return same;
}

// The file every case starts from: "v" with records 0..29 in blocks of ten
// (without sparse records), or 0..9 and 20..29 (with), each its number.
Expected writeBase(const std::string& path, long sparse) {
    fs::remove(path);
    Expected e{sparse, {}};
    CDFid id = nullptr;
    const long none[1] = {};
    long var = -1;
    EXPECT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
    EXPECT_EQ(CDFlib(CREATE_, zVAR_, "v", CDF_INT4, 1L, 0L, none, VARY, none, &var, PUT_, zVAR_PADVALUE_, &kPad,
                     zVAR_SPARSERECORDS_, sparse, zVAR_BLOCKINGFACTOR_, 10L, NULL_),
              CDF_OK);
    std::vector<int32_t> values(30);
    for (int32_t r = 0; r < 30; ++r) values[std::size_t(r)] = r;
    for (const auto& [first, last] : std::vector<std::pair<long, long>>{{0, 9}, {20, 29}, {10, 19}}) {
        if (sparse != NO_SPARSERECORDS && first == 10) continue;
        EXPECT_EQ(hyperPut(id, var, first, last - first + 1, values.data() + first), CDF_OK);
        e.write(first, last, 0);
    }
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
    return e;
}

struct WriteCase {
    const char* what;
    std::vector<long> singles;                  // records written one a call first, each 500 + its number
    std::vector<std::pair<long, long>> writes;  // then each range in one hyper-write
};

const WriteCase kWriteCases[] = {
    {"into one block", {}, {{3, 3}}},
    {"exactly a block", {}, {{10, 19}}},
    {"across blocks and a changed record", {12}, {{5, 14}}},
    {"over a changed record alone", {12}, {{12, 12}}},
    {"after a changed record, past the end", {12}, {{13, 40}}},
    {"every record", {12, 15}, {{0, 29}}},
    {"past the end", {}, {{25, 34}}},
    {"after a gap past the end", {}, {{35, 37}}},
    {"one after another", {}, {{30, 39}, {40, 49}, {45, 60}}},
    {"over a gap", {15}, {{8, 22}}},
};

// Opens the base file, makes the case's changes, and gives what the file
// should then read as; `last` leaves the last hyper-write to the caller.
Expected applyCase(const std::string& path, long sparse, const WriteCase& c, CDFid& id, bool last) {
    Expected e = writeBase(path, sparse);
    EXPECT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
    for (long r : c.singles) {
        const int32_t value = 500 + int32_t(r);
        EXPECT_EQ(CDFputVarRecordData(id, 1, 0, r, &value), CDF_OK);
        e.write(r, r, 500);
    }
    for (std::size_t k = 0; k + (last ? 0 : 1) < c.writes.size(); ++k) {
        const auto [first, lastRec] = c.writes[k];
        const int32_t base = 1000 * int32_t(k + 1);
        std::vector<int32_t> values;
        for (long r = first; r <= lastRec; ++r) values.push_back(base + int32_t(r));
        EXPECT_EQ(hyperPut(id, 0, first, lastRec - first + 1, values.data()), CDF_OK);
        e.write(first, lastRec, base);
    }
    return e;
}

}  // namespace

// Whole records written over records of the file (kept where they lie),
// over records changed before, into gaps and past the end read back as
// written, before and after the file is saved.
TEST(CdfScale, HyperWritesOverStoredRecordsReadBackAsWritten) {
    TempDir dir;
    const std::string path = (dir / "over.cdf").string();
    for (long sparse : {NO_SPARSERECORDS, PAD_SPARSERECORDS}) {
        for (const WriteCase& c : kWriteCases) {
            SCOPED_TRACE(std::string(c.what) + (sparse == NO_SPARSERECORDS ? "" : ", sparse records"));
            CDFid id = nullptr;
            const Expected e = applyCase(path, sparse, c, id, true);
            EXPECT_TRUE(readsAsExpected(id, e));
            ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
            ASSERT_EQ(CDFopenCDF(path.c_str(), &id), CDF_OK);
            EXPECT_TRUE(readsAsExpected(id, e));
            ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
        }
    }
}

// Memory that runs out at any allocation of such a write leaves the
// variable as it was.
TEST(CdfScale, AHyperWriteThatRunsOutOfMemoryChangesNothing) {
    TempDir dir;
    const std::string path = (dir / "failing.cdf").string();
    for (long sparse : {NO_SPARSERECORDS, PAD_SPARSERECORDS}) {
        for (const WriteCase& c : kWriteCases) {
            const std::string what = std::string(c.what) + (sparse == NO_SPARSERECORDS ? "" : ", sparse records");
            korvel::test::expectEveryFailingAllocationHandled(
                [&](std::size_t n) {
                    CDFid id = nullptr;
                    Expected before = applyCase(path, sparse, c, id, false);
                    Expected after = before;
                    const auto [first, last] = c.writes.back();
                    const int32_t base = 1000 * int32_t(c.writes.size());
                    std::vector<int32_t> values;
                    for (long r = first; r <= last; ++r) values.push_back(base + int32_t(r));
                    after.write(first, last, base);
                    CDFstatus s = CDF_OK;
                    bool failed = false;
                    {
                        korvel::test::FailingAllocation failing(libraryFile(), n);
                        s = hyperPut(id, 0, first, last - first + 1, values.data());
                        failed = failing.failed();
                    }
                    if (!failed) return s == CDF_OK && readsAsExpected(id, after) ? AllocationOutcome::completed
                                                                                 : AllocationOutcome::wrong;
                    return s == OUT_OF_MEMORY && readsAsExpected(id, before) ? AllocationOutcome::failedAsOwnError
                                                                          : AllocationOutcome::wrong;
                },
                what);
        }
    }
}

// Each call is defined through the entry guard: memory the heap refuses
// inside one is its OUT_OF_MEMORY status with errno ENOMEM, told as memory
// that ran out (no limit was known to name), and the caller goes on. Each
// case runs in a child of its own with the library's first allocation
// failing.
TEST(CdfEntries, MemoryTheHeapRefusesInsideACallIsItsOutOfMemoryStatus) {
    TempDir dir;
    const std::string existing = (dir.path() / "existing").string();
    const std::string fresh = (dir.path() / "a file name past any short string's room").string();
    auto refusedAsMemory = [](CDFstatus s) {
        char text[CDF_STATUSTEXT_LEN + 1] = "";
        return s == OUT_OF_MEMORY && CDFgetStatusText(s, text) == CDF_OK &&
               std::string(text) == "OUT_OF_MEMORY: Memory ran out.";
    };
    CDFid id = nullptr;
    ASSERT_EQ(CDFcreateCDF(existing.c_str(), &id), CDF_OK);
    ASSERT_EQ(CDFcloseCDF(id), CDF_OK);
    struct Case {
        const char* call;
        std::function<bool()> refused;
    } cases[] = {
        {"CDFcreateCDF",
         [&] {
             CDFid id = nullptr;
             return refusedAsMemory(CDFcreateCDF(fresh.c_str(), &id));
         }},
        {"CDFlib",
         [&] {
             CDFid id = nullptr;
             long dims[1] = {0};
             return refusedAsMemory(CDFlib(CREATE_, CDF_, fresh.c_str(), 0L, dims, &id, NULL_));
         }},
        {"CDFopenCDF",
         [&] {
             CDFid id = nullptr;
             return refusedAsMemory(CDFopenCDF(existing.c_str(), &id));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const auto r = korvel::test::runWithFirstAllocationFailing(libraryFile(), c.refused);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // Unfailed, the same calls succeed.
    ASSERT_EQ(CDFopenCDF(existing.c_str(), &id), CDF_OK);
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
    ASSERT_EQ(CDFcreateCDF(fresh.c_str(), &id), CDF_OK);
    EXPECT_EQ(CDFcloseCDF(id), CDF_OK);
}
