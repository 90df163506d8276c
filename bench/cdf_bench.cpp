// Opening a CDF of many small records (one variable of records of one
// byte, as the library writes it) and reading all of them, through our
// library against JCDF reading the same file in a Java program run here:
// each side's best of five, the peer's after its code has warmed up. Also
// opening alone, and the most memory each side held. Prints figures; never
// fails.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// The peak resident size of a child running f, in MiB.
template <class F>
double childPeakMiB(F&& f) {
    const pid_t child = fork();
    if (child == 0) {
        f();
        _exit(0);
    }
    int status = 0;
    rusage use{};
    if (child < 0 || wait4(child, &status, 0, &use) < 0) return -1;
    return double(use.ru_maxrss) / 1024.0;
}

// JCDF's best of five over the whole variable, and its peak resident size.
bool peer(const std::string& path, double& secs, double& peakMiB) {
    const std::string command = "/usr/bin/java -cp /usr/share/java/jcdf.jar " KORVEL_JCDF_RECORDS " --time 5 " + path +
                                " bytes 2>&1";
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

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("cdf_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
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
                "MiB: the peak resident size of the process doing it (JCDF's includes the Java VM).\n");
    fs::remove_all(dir);
    return 0;
}
