// Our CDF library against its peers on the same files, each side's best
// of five (the peer's after its code has warmed up). Reading: opening a CDF
// of many small records (one variable of records of one byte, as the
// library writes it) and reading all of them, against JCDF reading the same
// file in a Java program run here; also opening alone, and the most memory
// each side held. Writing: one hyper-write of many doubles into a new file,
// closed, against writing the same bytes by hand. Names: making many
// variables, each given a record, and finding each by name in the file
// written, against JCDF finding them (through a map of its own). Puts:
// records of one double put one call each into a new file of one variable
// or of a thousand (a record to each in turn), closed, against writing each
// by hand with fwrite and a sync, in processor time and fresh pages,
// medians of seven alternating trials, each in a child of its own, and
// again with both sides in this one process, file after file. Virtual
// records: one hyper-read of every record of a variable whose records were
// all written, against one whose records are pad values or previous
// records of a sparse variable. Prints
// figures; never fails. Sections may be named as arguments (read, write,
// names, puts, virtual; "huge" reads all 2^31 - 1 records of a sparse
// file, 2 GiB of result, and runs only when named).
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench_children.h"
#include "cdf.h"

namespace {

namespace fs = std::filesystem;

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double best(F&& f, int trials = 5) {
    double b = 1e300;
    for (int t = 0; t < trials; ++t) {
        const double start = seconds();
        f();
        b = std::min(b, seconds() - start);
    }
    return b;
}

bool writeRecords(const std::string& path, long n) {
    fs::remove(path);
    CDFid id = nullptr;
    long num = -1;
    const long none[1] = {};
    std::vector<int8_t> values(static_cast<std::size_t>(n));
    for (long r = 0; r < n; ++r) values[std::size_t(r)] = int8_t(1 + r % 101);
    return CDFcreateCDF(path.c_str(), &id) == CDF_OK &&
           CDFlib(CREATE_, zVAR_, "bytes", CDF_INT1, 1L, 0L, none, VARY, none, &num, SELECT_, zVAR_RECNUMBER_, 0L,
                  zVAR_RECCOUNT_, n, zVAR_RECINTERVAL_, 1L, PUT_, zVAR_HYPERDATA_, values.data(), NULL_) == CDF_OK &&
           CDFcloseCDF(id) == CDF_OK;
}

// Our side: open, every record in one read, close.
long long readAll(const std::string& path, long n, bool openOnly) {
    CDFid id = nullptr;
    if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return -1;
    long long sum = 0;
    if (!openOnly) {
        std::vector<int8_t> all(static_cast<std::size_t>(n));
        CDFlib(SELECT_, zVAR_, 0L, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, n, zVAR_RECINTERVAL_, 1L, GET_, zVAR_HYPERDATA_,
               all.data(), NULL_);
        for (int8_t v : all) sum += v;
    }
    CDFcloseCDF(id);
    return sum;
}

// The peak resident size of a child running f, in MiB. This process's
// pages are claimed back after it, as its own reads are timed next.
template <class F>
double childPeakMiB(F&& f) {
    const pid_t child = fork();
    if (child == 0) {
        f();
        _exit(0);
    }
    int status = 0;
    rusage use{};
    const bool ended = child >= 0 && wait4(child, &status, 0, &use) >= 0;
    korvel::bench::claimPagesAfterCopy();
    return ended ? double(use.ru_maxrss) / 1024.0 : -1;
}

// The peak resident size of this process, in KiB, from /proc.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// What f gives (a value of plain bytes) when run in a child of its own (no
// run finds memory an earlier one left behind), or `none` when the child
// gives nothing.
template <class T, class F>
T valueFromChild(F&& f, T none) {
    static_assert(std::is_trivially_copyable_v<T>);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return none;
    const pid_t child = fork();
    if (child == 0) {
        const T value = f();
        const ssize_t written = ::write(pipeFds[1], &value, sizeof value);
        _exit(written == sizeof value ? 0 : 1);
    }
    ::close(pipeFds[1]);
    T value = none;
    const bool got = child > 0 && ::read(pipeFds[0], &value, sizeof value) == sizeof value;
    ::close(pipeFds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    return got ? value : none;
}

// A number f gives in a child of its own, or -1.
template <class F>
double fromChild(F&& f) {
    return valueFromChild<double>(std::forward<F>(f), -1.0);
}

// How much a child's peak resident size grows while it runs f, in MiB
// (its peak first set back to what it holds, as it holds its parent's pages).
template <class F>
double childGrowthMiB(F&& f) {
    return fromChild([&] {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = peakKiB();
        f();
        return double(peakKiB() - before) / 1024.0;
    });
}

// The least of `trials` times f takes, each run in a child of its own; -1
// when f fails.
template <class F>
double bestInChildren(F&& f, int trials = 3) {
    double least = 1e300;
    for (int t = 0; t < trials; ++t) {
        const double taken = fromChild([&] {
            const double start = seconds();
            return f() ? seconds() - start : -1.0;
        });
        if (taken < 0) return -1;
        least = std::min(least, taken);
    }
    return least;
}

// JCDF's best of five over the whole variable (or finding every variable
// by name, `mode` "--names"), and its peak resident size.
bool peer(const std::string& path, double& secs, double& peakMiB, const std::string& mode = "--time") {
    const std::string command = "/usr/bin/java -cp /usr/share/java/jcdf.jar " KORVEL_JCDF_RECORDS " " + mode + " 5 " +
                                path + (mode == "--time" ? " bytes" : "") + " 2>&1";
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    char line[512] = {};
    bool found = false;
    while (std::fgets(line, sizeof line, p)) found = found || std::sscanf(line, "seconds %lf", &secs) == 1;
    const int status = pclose(p);
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    peakMiB = double(after.ru_maxrss) / 1024.0;
    return found && status == 0;
}

// Our side of writing: a new file, one hyper-write of the values, closed
// (written through the library's writer and synced); `put` is the
// hyper-write alone, and with `putOnly` the file is deleted, not written.
bool writeOurs(const std::string& path, const std::vector<double>& values, double& put, bool putOnly = false) {
    fs::remove(path);
    CDFid id = nullptr;
    long num = -1;
    const long none[1] = {};
    if (CDFcreateCDF(path.c_str(), &id) != CDF_OK ||
        CDFlib(CREATE_, zVAR_, "doubles", CDF_REAL8, 1L, 0L, none, VARY, none, &num, NULL_) != CDF_OK) {
        return false;
    }
    const double start = seconds();
    const CDFstatus s = CDFlib(SELECT_, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, long(values.size()), zVAR_RECINTERVAL_, 1L,
                               PUT_, zVAR_HYPERDATA_, values.data(), NULL_);
    put = seconds() - start;
    return s == CDF_OK && (putOnly ? CDFlib(DELETE_, CDF_, NULL_) : CDFcloseCDF(id)) == CDF_OK;
}

// The same bytes written by hand: one write of the whole file and a sync.
bool writeByHand(const std::string& path, const std::vector<char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

std::string nameOf(long k) { return "variable" + std::to_string(k); }

// Our side of names: n variables made, each given a record, the file closed.
bool makeVariables(const std::string& path, long n) {
    fs::remove(path);
    CDFid id = nullptr;
    const long none[1] = {};
    if (CDFcreateCDF(path.c_str(), &id) != CDF_OK) return false;
    for (long k = 0; k < n; ++k) {
        long num = -1;
        const int32_t value = int32_t(k);
        if (CDFlib(CREATE_, zVAR_, nameOf(k).c_str(), CDF_INT4, 1L, 0L, none, VARY, none, &num, NULL_) != CDF_OK ||
            CDFputVarRecordData(id, 1, num, 0, &value) != CDF_OK) {
            return false;
        }
    }
    return CDFcloseCDF(id) == CDF_OK;
}

// The file opened and each of its n variables found by name; `lookups`
// the time of the finding alone.
bool findVariables(const std::string& path, long n, double& lookups) {
    CDFid id = nullptr;
    if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return false;
    const double start = seconds();
    long long found = 0;
    for (long k = 0; k < n; ++k) found += CDFgetVarNum(id, nameOf(k).c_str());
    lookups = seconds() - start;
    CDFcloseCDF(id);
    return found == (long long)n * (n - 1) / 2;
}

void readRows(const fs::path& dir) {
    std::printf("%-28s %12s %12s %8s %12s %10s %10s\n", "records of one byte", "ours (s)", "JCDF (s)", "ratio",
                "ours open", "ours MiB", "JCDF MiB");
    for (long n : {1'000'000L, 5'000'000L, 20'000'000L}) {
        const std::string path = (dir / ("bytes" + std::to_string(n) + ".cdf")).string();
        if (!writeRecords(path, n)) {
            std::printf("%-28ld (could not write the file)\n", n);
            continue;
        }
        const double ours = best([&] { readAll(path, n, false); });
        const double open = best([&] { readAll(path, n, true); });
        const double oursMiB = childPeakMiB([&] { readAll(path, n, false); });
        double jcdf = 0, jcdfMiB = 0;
        if (!peer(path, jcdf, jcdfMiB)) {
            std::printf("%-28ld %12.4f %12s %8s %12.6f %10.1f %10s\n", n, ours, "(failed)", "-", open, oursMiB, "-");
        } else {
            std::printf("%-28ld %12.4f %12.4f %8.3f %12.6f %10.1f %10.1f\n", n, ours, jcdf, ours / jcdf, open, oursMiB,
                        jcdfMiB);
        }
        std::fflush(stdout);
        fs::remove(path);
    }
    std::printf("ratio: our time over JCDF's for opening and reading every record (below 1: ours is faster);\n"
                "MiB: the peak resident size of the process doing it (JCDF's includes the Java VM).\n\n");
}

void writeRows(const fs::path& dir) {
    std::printf("%-28s %12s %12s %8s %12s %12s %10s\n", "doubles in one hyper-write", "ours (s)", "by hand (s)",
                "ratio", "ours put", "one copy", "put +MiB");
    for (long n : {1'000'000L, 10'000'000L}) {
        const std::string path = (dir / ("doubles" + std::to_string(n) + ".cdf")).string();
        const std::string hand = (dir / ("hand" + std::to_string(n) + ".cdf")).string();
        std::vector<double> values(static_cast<std::size_t>(n));
        for (long r = 0; r < n; ++r) values[std::size_t(r)] = double(r) * 0.25;
        double put = 0, bestPut = 1e300;
        bool ok = true;
        const double ours = best([&] {
            ok = writeOurs(path, values, put) && ok;
            bestPut = std::min(bestPut, put);
        });
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
        const double byHand = best([&] { ok = writeByHand(hand, bytes) && ok; });
        const double copied = best([&] {
            std::vector<uint8_t> copy;
            copy.reserve(values.size() * sizeof(double));
            const auto* from = reinterpret_cast<const uint8_t*>(values.data());
            copy.insert(copy.end(), from, from + values.size() * sizeof(double));
        });
        const double oursMiB = childGrowthMiB([&] { writeOurs(path, values, put, true); });
        if (!ok) {
            std::printf("%-28ld (a write failed)\n", n);
        } else {
            std::printf("%-28ld %12.4f %12.4f %8.3f %12.4f %12.4f %10.1f\n", n, ours, byHand, ours / byHand, bestPut,
                        copied, oursMiB);
        }
        std::fflush(stdout);
        fs::remove(path);
        fs::remove(hand);
    }
    std::printf("ratio: our time to write the file (create, hyper-write, close) over writing its bytes by hand,\n"
                "each synced; ours put: the hyper-write alone; one copy: copying the same bytes once into new\n"
                "memory (what the model's own copy of them costs at the least); put +MiB: how much the peak\n"
                "resident size grew during the hyper-write alone.\n\n");
}

void nameRows(const fs::path& dir) {
    std::printf("%-28s %12s %12s %12s %12s %8s %10s\n", "variables found by name", "ours make", "ours find",
                "lookups", "JCDF find", "ratio", "growth");
    double previous = 0;
    long previousN = 0;
    for (long n : {25'000L, 200'000L}) {
        const std::string path = (dir / ("names" + std::to_string(n) + ".cdf")).string();
        const double make = bestInChildren([&] { return makeVariables(path, n); });
        double lookups = 0;
        const double find = bestInChildren([&] { return findVariables(path, n, lookups); });
        lookups = 1e300;
        for (int t = 0; t < 3; ++t) {
            lookups = std::min(lookups, fromChild([&] {
                double taken = -1;
                return findVariables(path, n, taken) ? taken : -1.0;
            }));
        }
        const bool ok = make >= 0 && find >= 0 && lookups >= 0;
        double jcdf = 0, jcdfMiB = 0;
        const bool peered = peer(path, jcdf, jcdfMiB, "--names");
        char growth[32] = "-";
        if (previous > 0) std::snprintf(growth, sizeof growth, "%.1fx/%ldx", (make + find) / previous, n / previousN);
        if (!ok) {
            std::printf("%-28ld (a call failed)\n", n);
        } else if (!peered) {
            std::printf("%-28ld %12.4f %12.4f %12.4f %12s %8s %10s\n", n, make, find, lookups, "(failed)", "-", growth);
        } else {
            std::printf("%-28ld %12.4f %12.4f %12.4f %12.4f %8.3f %10s\n", n, make, find, lookups, jcdf, find / jcdf,
                        growth);
        }
        std::fflush(stdout);
        previous = make + find;
        previousN = n;
        fs::remove(path);
    }
    std::printf("make: creating the variables, a record each, and closing; find: opening the file and finding\n"
                "each variable by name; lookups: the finding alone (each the best of three children); ratio: ours\n"
                "find over JCDF's (opening, a map of the names, each found); growth: of make and find together\n"
                "against the row before, beside the growth of the names.\n");
}

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

long minorFaults() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_minflt;
}

// What one side of a puts row took: processor seconds of all of it and of
// the calls alone, and the fresh pages (minor faults) of the calls and of
// closing.
struct PutTrial {
    double all = -1, calls = 0;
    long callFaults = 0, closeFaults = 0;
};

// Our side of puts: a new file of `variables` variables, the values put a
// record a call (CDFputVarRecordData), to each variable in turn, closed.
PutTrial putEach(const std::string& path, const std::vector<double>& values, long variables) {
    fs::remove(path);
    PutTrial t;
    const double start = processorSeconds();
    CDFid id = nullptr;
    const long none[1] = {};
    if (CDFcreateCDF(path.c_str(), &id) != CDF_OK) return t;
    for (long k = 0; k < variables; ++k) {
        long num = -1;
        const std::string name = "d" + std::to_string(k);
        if (CDFlib(CREATE_, zVAR_, name.c_str(), CDF_REAL8, 1L, 0L, none, VARY, none, &num, NULL_) != CDF_OK) return t;
    }
    const double putStart = processorSeconds();
    const long faults = minorFaults();
    for (std::size_t r = 0; r < values.size(); ++r) {
        const long var = long(r % std::size_t(variables)), rec = long(r / std::size_t(variables));
        if (CDFputVarRecordData(id, 1, var, rec, &values[r]) != CDF_OK) return t;
    }
    t.calls = processorSeconds() - putStart;
    t.callFaults = minorFaults() - faults;
    const long closeFaults = minorFaults();
    if (CDFcloseCDF(id) != CDF_OK) return t;
    t.closeFaults = minorFaults() - closeFaults;
    t.all = processorSeconds() - start;
    return t;
}

// The same bytes written by hand: an fwrite of each value, then a sync.
PutTrial fwriteEach(const std::string& path, const std::vector<double>& values) {
    PutTrial t;
    const double start = processorSeconds();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return t;
    bool ok = true;
    const double writeStart = processorSeconds();
    const long faults = minorFaults();
    for (const double& v : values) ok = std::fwrite(&v, sizeof v, 1, f) == 1 && ok;
    t.calls = processorSeconds() - writeStart;
    t.callFaults = minorFaults() - faults;
    const long closeFaults = minorFaults();
    ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    t.closeFaults = minorFaults() - closeFaults;
    if (ok) t.all = processorSeconds() - start;
    return t;
}

// Each side in a child of its own, as a program writing one file (no
// trial finds pages an earlier one faulted in), or both in this one
// process one after another, as a program writing file after file does:
// what a put pays in the one that it does not in the other is memory the
// process had and gave back.
void putRows(const fs::path& dir, bool inOneProcess) {
    std::printf("%-10s %6s %9s %9s %6s %9s %9s %7s %9s %9s\n", "doubles", "vars", "CDF ms", "fwrite ms", "ratio",
                "ns a put", "ns fwrite", "put/fw", "flt/put", "flt close");
    struct Row {
        long records, variables;
    };
    const std::vector<Row> rows = inOneProcess ? std::vector<Row>{{100'000, 1}, {1'000'000, 1}, {10'000'000, 1}}
                                               : std::vector<Row>{{100'000, 1}, {1'000'000, 1}, {10'000'000, 1},
                                                                  {1'000'000, 1000}};
    for (const Row row : rows) {
        const long n = row.records;
        const std::string path = (dir / ("puts" + std::to_string(n) + ".cdf")).string();
        const std::string hand = (dir / ("fwrites" + std::to_string(n))).string();
        std::vector<double> values(static_cast<std::size_t>(n));
        for (long r = 0; r < n; ++r) values[std::size_t(r)] = double(r) * 0.25;
        const auto trial = [&](auto side) { return inOneProcess ? side() : valueFromChild(side, PutTrial{}); };
        const auto ourSide = [&] { return putEach(path, values, row.variables); };
        const auto handSide = [&] { return fwriteEach(hand, values); };
        std::vector<double> ours, byHand, ratios, puts, writes, putRatios, callFaults, closeFaults;
        // In one process a first trial of each side is not measured: the
        // library's and the C library's first use.
        bool ok = !inOneProcess || (ourSide().all > 0 && handSide().all > 0);
        for (int t = 0; t < 7; ++t) {
            const PutTrial o = trial(ourSide);
            const PutTrial h = trial(handSide);
            ok = ok && o.all > 0 && h.all > 0;
            ours.push_back(o.all);
            byHand.push_back(h.all);
            ratios.push_back(o.all / h.all);
            puts.push_back(o.calls);
            writes.push_back(h.calls);
            putRatios.push_back(o.calls / h.calls);
            callFaults.push_back(double(o.callFaults));
            closeFaults.push_back(double(o.closeFaults));
        }
        if (!ok) {
            std::printf("%-10ld %6ld (a write failed)\n", n, row.variables);
        } else {
            std::printf("%-10ld %6ld %9.2f %9.2f %6.2f %9.1f %9.1f %7.2f %9.5f %9.0f\n", n, row.variables,
                        median(ours) * 1e3, median(byHand) * 1e3, median(ratios), median(puts) / double(n) * 1e9,
                        median(writes) / double(n) * 1e9, median(putRatios), median(callFaults) / double(n),
                        median(closeFaults));
        }
        std::fflush(stdout);
        fs::remove(path);
        fs::remove(hand);
    }
    if (inOneProcess) {
        std::printf("The same with both sides in this one process, alternating, after a first trial of each.\n\n");
        return;
    }
    std::printf("CDF: create, the variables, a CDFputVarRecordData of each record (to each variable in turn),\n"
                "close (written and synced); fwrite: an fwrite of each record, fflush, fsync, fclose; processor\n"
                "time, medians of seven alternating trials, each side in a child of its own, ratio the median\n"
                "of theirs; ns a put, ns fwrite: the calls alone, per record; put/fw their ratio; flt/put, flt\n"
                "close: fresh pages (minor faults) of the puts per record and of the close (the fwrites take\n"
                "none: the kernel's pages hold them).\n\n");
}

enum class Kind { written, pad, previous };

// A variable of `n` one-byte records: all written in one hyper-write, or
// sparse with the last record alone written (the rest read as pad values),
// or the first and last (the rest read as the first, the previous record).
bool writeKind(const std::string& path, long n, Kind kind) {
    fs::remove(path);
    CDFid id = nullptr;
    long num = -1;
    const long none[1] = {};
    const int8_t pad = -5, first = 3, last = 9;
    if (CDFcreateCDF(path.c_str(), &id) != CDF_OK ||
        CDFlib(CREATE_, zVAR_, "bytes", CDF_INT1, 1L, 0L, none, VARY, none, &num, PUT_, zVAR_PADVALUE_, &pad,
               NULL_) != CDF_OK) {
        return false;
    }
    bool ok = true;
    if (kind == Kind::written) {
        std::vector<int8_t> values(static_cast<std::size_t>(n));
        for (long r = 0; r < n; ++r) values[std::size_t(r)] = int8_t(1 + r % 101);
        ok = CDFlib(SELECT_, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, n, zVAR_RECINTERVAL_, 1L, PUT_, zVAR_HYPERDATA_,
                    values.data(), NULL_) == CDF_OK;
    } else {
        ok = CDFlib(PUT_, zVAR_SPARSERECORDS_, kind == Kind::pad ? PAD_SPARSERECORDS : PREV_SPARSERECORDS, NULL_) ==
                 CDF_OK &&
             (kind == Kind::pad || CDFputVarRecordData(id, 1, num, 0, &first) == CDF_OK) &&
             CDFputVarRecordData(id, 1, num, n - 1, &last) == CDF_OK;
    }
    return CDFcloseCDF(id) == CDF_OK && ok;
}

// Opening the file, one hyper-read of its `n` records into `into`, closing:
// processor seconds, -1 when a call fails.
double hyperGetAll(const std::string& path, long n, std::vector<int8_t>& into) {
    const double start = processorSeconds();
    CDFid id = nullptr;
    if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return -1;
    const CDFstatus s = CDFlib(SELECT_, zVAR_, 0L, zVAR_RECNUMBER_, 0L, zVAR_RECCOUNT_, n, zVAR_RECINTERVAL_, 1L, GET_,
                               zVAR_HYPERDATA_, into.data(), NULL_);
    const bool closed = CDFcloseCDF(id) == CDF_OK;
    return s >= CDF_OK && closed ? processorSeconds() - start : -1;
}

void virtualRows(const fs::path& dir, const std::vector<long>& sizes, int trials) {
    std::printf("%-28s %12s %12s %12s %10s %10s\n", "one-byte records read", "written s", "pad s", "previous s",
                "pad/wr", "prev/wr");
    for (long n : sizes) {
        std::vector<int8_t> into(static_cast<std::size_t>(n));
        double seconds[3] = {};
        bool ok = true;
        for (Kind kind : {Kind::written, Kind::pad, Kind::previous}) {
            const std::string path = (dir / ("virtual" + std::to_string(int(kind)) + ".cdf")).string();
            std::vector<double> times;
            ok = ok && writeKind(path, n, kind);
            for (int t = 0; ok && t < trials; ++t) {
                times.push_back(hyperGetAll(path, n, into));
                ok = times.back() > 0;
            }
            // What was read: the last record, and the one before it.
            ok = ok && into[std::size_t(n - 1)] == (kind == Kind::written ? int8_t(1 + (n - 1) % 101) : 9) &&
                 into[std::size_t(n - 2)] ==
                     (kind == Kind::written ? int8_t(1 + (n - 2) % 101) : kind == Kind::pad ? -5 : 3);
            seconds[int(kind)] = median(times);
            fs::remove(path);
        }
        if (!ok) {
            std::printf("%-28ld (a call failed or read wrong values)\n", n);
        } else {
            std::printf("%-28ld %12.4f %12.4f %12.4f %10.2f %10.2f\n", n, seconds[0], seconds[1], seconds[2],
                        seconds[1] / seconds[0], seconds[2] / seconds[0]);
        }
        std::fflush(stdout);
    }
    std::printf("written: every record stored; pad: a sparse variable of its last record alone, the rest pad\n"
                "values; previous: of its first and last, the rest the previous record; open, one hyper-read of\n"
                "every record, close, in processor time (median of %d).\n\n",
                trials);
}

// Only the sparse file of all 2^31 - 1 records (written is 2 GiB on disk).
void hugeRow(const fs::path& dir) {
    constexpr long n = 0x7fffffffL;
    std::printf("%-28s %12s %12s\n", "2^31 - 1 one-byte records", "pad s", "previous s");
    std::vector<int8_t> into(static_cast<std::size_t>(n));
    double seconds[2] = {};
    for (Kind kind : {Kind::pad, Kind::previous}) {
        const std::string path = (dir / "huge.cdf").string();
        seconds[int(kind) - 1] = writeKind(path, n, kind) ? hyperGetAll(path, n, into) : -1;
        fs::remove(path);
    }
    std::printf("%-28ld %12.4f %12.4f\n\n", n, seconds[0], seconds[1]);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::temp_directory_path() / ("cdf_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto wanted = [&](const char* section) {
        if (argc == 1) return std::strcmp(section, "huge") != 0;
        for (int k = 1; k < argc; ++k) {
            if (std::strcmp(argv[k], section) == 0) return true;
        }
        return false;
    };
    if (wanted("read")) readRows(dir);
    if (wanted("write")) writeRows(dir);
    if (wanted("names")) nameRows(dir);
    if (wanted("puts")) putRows(dir, false);
    if (wanted("puts")) putRows(dir, true);
    if (wanted("virtual")) virtualRows(dir, {10'000'000L, 100'000'000L}, 5);
    if (wanted("huge")) hugeRow(dir);
    fs::remove_all(dir);
    return 0;
}
