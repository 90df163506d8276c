// What a file takes of our CDF library's one memory bound, as the library
// keeps it while the file changes: always what a count of every variable
// and attribute entry gives, and read by each change's check without a walk
// of the variables. And what closing a file costs in fresh pages.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cdf.h"
#include "cdf_counts.h"
#include "jcdf_records.h"
#include "test_support.h"

namespace fs = std::filesystem;
using korvel::test::runInChild;
using korvel::test::TempDir;

namespace {

// The kept charge and a full recount; the file's own status when it has none.
struct Charges {
    CDFstatus status;
    unsigned long long kept = 0, counted = 0;
};

Charges charges(CDFid id) {
    Charges c{};
    c.status = korvelCdfCharge(id, &c.kept, &c.counted);
    return c;
}

// Every kind of change the sequence makes; each must have succeeded at
// least once for the sequence to have shown anything about it.
enum Op {
    putOne,
    putWhole,
    putPart,
    putStrided,
    deleteRecords,
    initialRecords,
    addVariable,
    deleteVariable,
    renameVariable,
    variableCompression,
    fileCompression,
    sparseRecords,
    addAttribute,
    deleteAttribute,
    renameAttribute,
    putEntry,
    deleteEntry,
    reopen,
    letGoOfMapping,
    kOps
};

const char* const kOpNames[kOps] = {
    "put one record",    "put whole records", "put part of records", "put every other record", "delete records",
    "initial records",   "add a variable",    "delete a variable",   "rename a variable",      "variable compression",
    "file compression",  "sparse records",    "add an attribute",    "delete an attribute",    "rename an attribute",
    "put an entry",      "delete an entry",   "close and reopen",    "another identifier's close",
};

// A variable's shape: type, elements, dimensions and which vary.
struct Shape {
    long type, elems;
    std::vector<long> sizes, varys;
    long recVary;
};

const Shape kShapes[] = {
    {CDF_REAL8, 1, {}, {}, VARY},
    {CDF_INT2, 1, {3, 2}, {VARY, NOVARY}, VARY},
    {CDF_CHAR, 5, {}, {}, VARY},
    {CDF_INT4, 1, {4}, {VARY}, VARY},
    {CDF_UINT1, 1, {}, {}, NOVARY},
};

// A random sequence of every change that alters what the library counts,
// over a file of several shapes of variable, the kept charge compared with
// a recount after each change, whether the change was made or refused.
class ChargeSequence {
public:
    ChargeSequence(std::string path, unsigned seed, long encoding)
        : path_(std::move(path)), random_(seed), buffer_(1 << 20) {
        for (std::size_t k = 0; k < buffer_.size(); ++k) buffer_[k] = uint8_t(k * 7 + seed);
        EXPECT_EQ(CDFcreateCDF(path_.c_str(), &id_), CDF_OK);
        EXPECT_EQ(CDFlib(SELECT_, CDF_, id_, PUT_, CDF_ENCODING_, encoding, NULL_), CDF_OK);
        for (const Shape& s : kShapes) makeVariable(s);
        for (int k = 0; k < 3; ++k) makeAttribute(k % 2 ? VARIABLE_SCOPE : GLOBAL_SCOPE);
    }
    ~ChargeSequence() {
        if (id_) CDFlib(SELECT_, CDF_, id_, DELETE_, CDF_, NULL_);
    }

    // Runs `steps` changes; false at the first one after which the kept
    // charge differs from the recount.
    bool run(int steps) {
        for (int step = 0; step < steps; ++step) {
            const Op op = Op(pick(kOps));
            const bool made = apply(op);
            if (made) ++made_[op];
            const Charges c = charges(id_);
            if (c.status != CDF_OK || c.kept != c.counted) {
                ADD_FAILURE() << "after step " << step << " (" << kOpNames[op] << ", " << (made ? "made" : "refused")
                              << "): kept " << c.kept << ", counted " << c.counted << ", status " << c.status;
                return false;
            }
        }
        return true;
    }
    int made(Op op) const { return made_.count(op) ? made_.at(op) : 0; }

private:
    long pick(long n) { return long(random_() % uint64_t(n)); }
    long variables() {
        long n = 0;
        CDFlib(SELECT_, CDF_, id_, GET_, CDF_NUMzVARS_, &n, NULL_);
        return n;
    }
    long attributes() {
        long n = 0;
        CDFlib(SELECT_, CDF_, id_, GET_, CDF_NUMATTRS_, &n, NULL_);
        return n;
    }
    // Mostly near the records written, at times far past them.
    long record() { return pick(8) == 0 ? 20'000 + pick(50'000) : pick(600); }

    bool makeVariable(const Shape& s) {
        long num = -1;
        const std::string name = "v" + std::to_string(named_++);
        return CDFlib(SELECT_, CDF_, id_, CREATE_, zVAR_, name.c_str(), s.type, s.elems, long(s.sizes.size()),
                      s.sizes.data(), s.recVary, s.varys.data(), &num, NULL_) == CDF_OK;
    }
    bool makeAttribute(long scope) {
        long num = -1;
        const std::string name = "a" + std::to_string(named_++);
        return CDFlib(SELECT_, CDF_, id_, CREATE_, ATTR_, name.c_str(), scope, &num, NULL_) == CDF_OK;
    }
    // Records [first, first + count), every `interval`-th, of the whole
    // record or of its first value only.
    bool hyperPut(long var, long first, long count, long interval, bool whole) {
        long dims = 0;
        long sizes[CDF_MAX_DIMS] = {};
        CDFlib(SELECT_, CDF_, id_, zVAR_, var, GET_, zVAR_NUMDIMS_, &dims, zVAR_DIMSIZES_, sizes, NULL_);
        const std::vector<long> zeros(std::size_t(dims) + 1, 0), ones(std::size_t(dims) + 1, 1);
        return CDFlib(SELECT_, CDF_, id_, zVAR_, var, zVAR_RECNUMBER_, first, zVAR_RECCOUNT_, count, zVAR_RECINTERVAL_,
                      interval, zVAR_DIMINDICES_, zeros.data(), zVAR_DIMCOUNTS_, whole ? sizes : ones.data(),
                      zVAR_DIMINTERVALS_, ones.data(), PUT_, zVAR_HYPERDATA_, buffer_.data(), NULL_) == CDF_OK;
    }

    bool apply(Op op) {
        const long nv = variables(), na = attributes();
        const long var = nv ? pick(nv) : -1, attr = na ? pick(na) : -1;
        const long gzip[1] = {long(1 + pick(9))};
        switch (op) {
            case putOne:
                return var >= 0 && CDFputVarRecordData(id_, 1, var, record(), buffer_.data()) == CDF_OK;
            case putWhole:
                return var >= 0 && hyperPut(var, record(), 1 + pick(300), 1, true);
            case putPart:
                return var >= 0 && hyperPut(var, record(), 1 + pick(40), 1, false);
            case putStrided:
                return var >= 0 && hyperPut(var, record(), 1 + pick(40), 2 + pick(3), true);
            case deleteRecords: {
                const long first = record();
                return var >= 0 && CDFlib(SELECT_, CDF_, id_, zVAR_, var, DELETE_, zVAR_RECORDS_, first,
                                          first + pick(200), NULL_) == CDF_OK;
            }
            case initialRecords:
                return var >= 0 &&
                       CDFlib(SELECT_, CDF_, id_, zVAR_, var, PUT_, zVAR_INITIALRECS_, 1 + pick(100), NULL_) == CDF_OK;
            case addVariable:
                return makeVariable(kShapes[pick(long(std::size(kShapes)))]);
            case deleteVariable:
                return var >= 0 && nv > 2 && CDFlib(SELECT_, CDF_, id_, zVAR_, var, DELETE_, zVAR_, NULL_) == CDF_OK;
            case renameVariable: {
                const std::string name = "r" + std::to_string(named_++);
                return var >= 0 &&
                       CDFlib(SELECT_, CDF_, id_, zVAR_, var, PUT_, zVAR_NAME_, name.c_str(), NULL_) == CDF_OK;
            }
            case variableCompression:
                return var >= 0 && CDFlib(SELECT_, CDF_, id_, zVAR_, var, PUT_, zVAR_COMPRESSION_,
                                          pick(2) ? GZIP_COMPRESSION : NO_COMPRESSION, gzip, NULL_) == CDF_OK;
            case fileCompression:
                return CDFlib(SELECT_, CDF_, id_, PUT_, CDF_COMPRESSION_, pick(3) ? NO_COMPRESSION : GZIP_COMPRESSION,
                              gzip, NULL_) == CDF_OK;
            case sparseRecords:
                return var >= 0 &&
                       CDFlib(SELECT_, CDF_, id_, zVAR_, var, PUT_, zVAR_SPARSERECORDS_, pick(3), NULL_) == CDF_OK;
            case addAttribute:
                return makeAttribute(pick(2) ? VARIABLE_SCOPE : GLOBAL_SCOPE);
            case deleteAttribute:
                return attr >= 0 && CDFlib(SELECT_, CDF_, id_, ATTR_, attr, DELETE_, ATTR_, NULL_) == CDF_OK;
            case renameAttribute: {
                const std::string name = "q" + std::to_string(named_++);
                return attr >= 0 &&
                       CDFlib(SELECT_, CDF_, id_, ATTR_, attr, PUT_, ATTR_NAME_, name.c_str(), NULL_) == CDF_OK;
            }
            case putEntry: {
                long scope = 0;
                if (attr < 0 || CDFlib(SELECT_, CDF_, id_, ATTR_, attr, GET_, ATTR_SCOPE_, &scope, NULL_) != CDF_OK) {
                    return false;
                }
                const int kind = scope == GLOBAL_SCOPE ? GLOBAL_ENTRY_KIND : zVARIABLE_ENTRY_KIND;
                const long entry = scope == GLOBAL_SCOPE ? pick(6) : std::max(var, 0L);
                return CDFputAttrEntry(id_, kind, attr, entry, pick(2) ? CDF_CHAR : CDF_REAL8, 1 + pick(500),
                                       buffer_.data()) == CDF_OK;
            }
            case deleteEntry: {
                long scope = 0;
                if (attr < 0 || CDFlib(SELECT_, CDF_, id_, ATTR_, attr, GET_, ATTR_SCOPE_, &scope, NULL_) != CDF_OK) {
                    return false;
                }
                const int kind = scope == GLOBAL_SCOPE ? GLOBAL_ENTRY_KIND : zVARIABLE_ENTRY_KIND;
                return CDFdeleteAttrEntry(id_, kind, attr, scope == GLOBAL_SCOPE ? pick(6) : std::max(var, 0L)) ==
                       CDF_OK;
            }
            case reopen:
                // Records read back are borrowed from the file, compressed
                // ones expanded, until a write copies them out.
                if (pick(4) != 0 || CDFcloseCDF(id_) != CDF_OK) return false;
                id_ = nullptr;
                return CDFopenCDF(path_.c_str(), &id_) == CDF_OK;
            case letGoOfMapping: {
                // A second identifier of the file, changed and closed: the
                // first copies what it borrows from the file it maps.
                if (pick(4) != 0 || CDFcloseCDF(id_) != CDF_OK) return false;
                id_ = nullptr;
                CDFid other = nullptr;
                if (CDFopenCDF(path_.c_str(), &id_) != CDF_OK || CDFopenCDF(path_.c_str(), &other) != CDF_OK) {
                    return false;
                }
                const bool saved = CDFputVarRecordData(other, 1, 0, 0, buffer_.data()) == CDF_OK &&
                                   CDFcloseCDF(other) == CDF_OK;
                const Charges c = charges(id_);
                if (c.kept != c.counted) {
                    ADD_FAILURE() << "after another identifier's save: kept " << c.kept << ", counted " << c.counted;
                }
                // The file is another one now: this identifier, unchanged,
                // closes without a save and opens what was saved.
                if (CDFcloseCDF(id_) != CDF_OK) return false;
                id_ = nullptr;
                return CDFopenCDF(path_.c_str(), &id_) == CDF_OK && saved && c.kept == c.counted;
            }
            default:
                return false;
        }
    }

    std::string path_;
    std::mt19937_64 random_;
    std::vector<uint8_t> buffer_;
    CDFid id_ = nullptr;
    long named_ = 0;
    std::map<Op, int> made_;
};

}  // namespace

// The charge every change is judged by is kept as the file changes; after
// every change of every kind (records put, whole, in part, strided, over
// records borrowed from the file or expanded from it, deleted; variables
// and attributes made, renamed and deleted; entries put over and deleted;
// compression of a variable and of the file switched; the file read back;
// another identifier's save copying out what the file's model borrowed),
// made or refused, it is what counting the file afresh gives.
TEST(CdfCharge, TheKeptChargeIsARecountAfterEveryKindOfChange) {
    TempDir dir;
    struct Case {
        unsigned seed;
        long encoding;
    } cases[] = {{1, IBMPC_ENCODING}, {2, NETWORK_ENCODING}, {3, IBMPC_ENCODING}};
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        ChargeSequence sequence((dir / ("charge" + std::to_string(c.seed) + ".cdf")).string(), c.seed, c.encoding);
        ASSERT_TRUE(sequence.run(700));
        for (int op = 0; op < kOps; ++op) EXPECT_GT(sequence.made(Op(op)), 0) << kOpNames[op];
    }
}

// A change's check of the bound walks none of the file's variables: the
// work of a record put, a hyper-write or an entry put is the same in a file
// of one variable and of two thousand (each walked every variable, so that
// a file written a record at a time into each of many variables cost their
// number squared).
TEST(CdfCharge, AChangeIsCheckedWithoutAWalkOfTheVariables) {
    TempDir dir;
    struct Change {
        const char* what;
        std::function<CDFstatus(CDFid, long var, long rec)> make;
    } changes[] = {
        {"record put", [](CDFid id, long var, long rec) {
             const double value = double(rec);
             return CDFputVarRecordData(id, 1, var, rec, &value);
         }},
        {"hyper-write", [](CDFid id, long var, long rec) {
             const double values[3] = {1, 2, 3};
             return CDFlib(SELECT_, CDF_, id, zVAR_, var, zVAR_RECNUMBER_, rec * 3, zVAR_RECCOUNT_, 3L,
                           zVAR_RECINTERVAL_, 1L, PUT_, zVAR_HYPERDATA_, values, NULL_);
         }},
        {"entry put", [](CDFid id, long var, long) {
             const double value = 1;
             return CDFputAttrEntry(id, zVARIABLE_ENTRY_KIND, 0, var, CDF_REAL8, 1, &value);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        std::map<long, long> walked;
        std::map<long, double> lookUpsPerChange;
        for (long variables : {1L, 2000L}) {
            const std::string path = (dir / (std::to_string(variables) + ".cdf")).string();
            CDFid id = nullptr;
            ASSERT_EQ(CDFcreateCDF(path.c_str(), &id), CDF_OK);
            long attr = -1;
            ASSERT_EQ(CDFlib(CREATE_, ATTR_, "units", VARIABLE_SCOPE, &attr, NULL_), CDF_OK);
            const long none[1] = {};
            for (long k = 0; k < variables; ++k) {
                long num = -1;
                const std::string name = "d" + std::to_string(k);
                ASSERT_EQ(CDFlib(CREATE_, zVAR_, name.c_str(), CDF_REAL8, 1L, 0L, none, VARY, none, &num, NULL_), CDF_OK);
            }
            // Each variable a record at a time, in turn, as a file of many
            // variables is written.
            constexpr long kRounds = 3;
            const long charged = korvelCdfVariablesCharged(), lookUps = korvelCdfRunLookups();
            for (long rec = 0; rec < kRounds; ++rec) {
                for (long var = 0; var < variables; ++var) ASSERT_EQ(change.make(id, var, rec), CDF_OK);
            }
            walked[variables] = korvelCdfVariablesCharged() - charged;
            lookUpsPerChange[variables] = double(korvelCdfRunLookups() - lookUps) / double(kRounds * variables);
            const Charges c = charges(id);
            EXPECT_EQ(c.kept, c.counted);
            ASSERT_EQ(CDFlib(SELECT_, CDF_, id, DELETE_, CDF_, NULL_), CDF_OK);
        }
        // Every variable walked at each change would be 3 and 12 million.
        EXPECT_EQ(walked[1], 0);
        EXPECT_EQ(walked[2000], 0);
        EXPECT_EQ(lookUpsPerChange[2000], lookUpsPerChange[1]);
    }
}

namespace {

long minorFaults() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_minflt;
}

std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Closing writes records from where the model holds them: a file of 2.4 MB
// of records takes a few fresh pages to close, not a page for every 4 KiB
// of them in a buffer they were copied into first (plus the buffer's
// growth). The same records held in one run (written straight to the file;
// grown past 2 MiB a record at a time, so moved from small pages into huge
// ones on the way) and in runs of a record or two (gathered a piece at a
// time), in either
// byte order (reversed a piece at a time), make the same file, which the
// peer reads.
TEST(CdfCharge, ClosingWritesRecordsFromWhereTheyLie) {
    TempDir dir;
    constexpr long kRecords = 300'000;
    constexpr long kPages = kRecords * 8 / 4096;
    std::vector<double> values(kRecords);
    for (long r = 0; r < kRecords; ++r) values[std::size_t(r)] = double(r % 1000 - 500);
    for (long encoding : {IBMPC_ENCODING, NETWORK_ENCODING}) {
        SCOPED_TRACE("encoding " + std::to_string(encoding));
        std::vector<uint8_t> files[2];
        for (int apart = 0; apart < 2; ++apart) {
            const std::string path = (dir / ("f" + std::to_string(encoding) + std::to_string(apart) + ".cdf")).string();
            const auto child = runInChild([&] {
                CDFid id = nullptr;
                const long none[1] = {};
                long var = -1;
                if (CDFcreateCDF(path.c_str(), &id) != CDF_OK ||
                    CDFlib(PUT_, CDF_ENCODING_, encoding, CREATE_, zVAR_, "d", CDF_REAL8, 1L, 0L, none, VARY, none,
                           &var, PUT_, zVAR_SPARSERECORDS_, PAD_SPARSERECORDS, NULL_) != CDF_OK) {
                    return 2;
                }
                // Put one after another they grow one run; from the last
                // down in groups of 64, each stands apart from the one after.
                for (long k = 0; k < kRecords; ++k) {
                    const long r = apart ? k - k % 64 + std::min(63L, kRecords - 1 - (k - k % 64)) - k % 64 : k;
                    if (CDFputVarRecordData(id, 1, var, r, &values[std::size_t(r)]) != CDF_OK) return 3;
                }
                const long before = minorFaults();
                if (CDFcloseCDF(id) != CDF_OK) return 4;
                const long faults = minorFaults() - before;
                std::printf("%ld fresh pages to close, %ld pages of records", faults, kPages);
                // Records gathered or reversed take one piece of 1 MiB; the
                // sanitizer's shadow of the records read takes an eighth of
                // their pages more, of the piece an eighth of its own.
                return faults <= (encoding == NETWORK_ENCODING || apart ? 256 + kPages / 2 : kPages / 4) ? 0 : 1;
            });
            EXPECT_EQ(child.exitCode, 0) << child.out;
            files[apart] = bytesOf(path);
            if (!apart) {
                EXPECT_EQ(korvel::test::cdf::jcdfRecords(path, {}, "d"),
                          "records " + std::to_string(kRecords) + "\nhash " +
                              std::to_string(korvel::test::cdf::valuesHash(values)) + "\n");
            }
        }
        EXPECT_GT(files[0].size(), std::size_t(kRecords * 8));
        EXPECT_TRUE(files[0] == files[1]);
    }
}

// A program writing file after file puts each file's records in pages the
// one before faulted: the room a closed file's run let go is kept for the
// next run, which grows in it (10^5 doubles put a call each took 196 fresh
// pages, and each file after it as many). Files of other lengths between
// them, one outgrowing the room kept and one within it, read back as
// written while open and from the file, their charge what a recount gives;
// the peer reads the last.
TEST(CdfCharge, AFileWrittenAfterAnotherPutsItsRecordsInPagesFaultedBefore) {
    TempDir dir;
    constexpr long kRecords = 100'000;
    // A quarter of the records' pages: the sanitizer's heap puts the run's
    // first 128 KiB (on the heap, below a mapping's size) in fresh pages
    // at each doubling, where the C library's reuses what it freed.
    constexpr long kMostFaults = kRecords * 8 / 4096 / 4;
    const std::string path = (dir / "next.cdf").string();
    struct File {
        long records;
        bool counted;  // its puts' fresh pages
    } files[] = {{kRecords, false}, {kRecords, true}, {3 * kRecords, false}, {kRecords / 3, false}, {kRecords, true}};
    const auto valueOf = [](long file, long r) { return double((r + 7 * file) % 1000 - 500); };
    const auto child = runInChild([&] {
        for (long f = 0; f < long(std::size(files)); ++f) {
            const long n = files[f].records;
            fs::remove(path);
            CDFid id = nullptr;
            const long none[1] = {};
            long var = -1;
            if (CDFcreateCDF(path.c_str(), &id) != CDF_OK ||
                CDFlib(CREATE_, zVAR_, "d", CDF_REAL8, 1L, 0L, none, VARY, none, &var, NULL_) != CDF_OK) {
                return 2;
            }
            const long before = minorFaults();
            for (long r = 0; r < n; ++r) {
                const double value = valueOf(f, r);
                if (CDFputVarRecordData(id, 1, var, r, &value) != CDF_OK) return 3;
            }
            const long faults = minorFaults() - before;
            std::printf("file %ld: %ld puts, %ld fresh pages; ", f, n, faults);
            if (files[f].counted && faults > kMostFaults) return 1;
            const Charges c = charges(id);
            if (c.status != CDF_OK || c.kept != c.counted) return 4;
            for (int reopened = 0; reopened < 2; ++reopened) {
                for (long r = 0; r < n; ++r) {
                    double value = 0;
                    if (CDFgetVarRecordData(id, 1, var, r, &value) != CDF_OK || value != valueOf(f, r)) return 5;
                }
                if (CDFcloseCDF(id) != CDF_OK || (!reopened && CDFopenCDF(path.c_str(), &id) != CDF_OK)) return 6;
            }
        }
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out;
    const long last = long(std::size(files)) - 1;
    std::vector<double> values(std::size_t(files[last].records));
    for (long r = 0; r < files[last].records; ++r) values[std::size_t(r)] = valueOf(last, r);
    EXPECT_EQ(korvel::test::cdf::jcdfRecords(path, {}, "d"), "records " + std::to_string(values.size()) + "\nhash " +
                                                                  std::to_string(korvel::test::cdf::valuesHash(values)) +
                                                                  "\n");
}
