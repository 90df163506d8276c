// Dataset write and read throughput through h5bridge (as the environment
// calls it, with arrays) against the HDF5 C API called directly and against
// h5py, on the same sizes and layouts, measured in one run. Prints figures
// and ratios; never fails.
#include <hdf5.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_children.h"
#include "bench_timing.h"
#if KORVEL_BENCH_COUNTS_HEAP_CALLS
#include "heap_call_count.h"
#endif
#include "host.h"
#include "identifiers.h"
#include "system_call_count.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::host::Array;

double seconds(const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Layout {
    const char* name;
    bool chunked;
};

// Chunks of 1 MB (131072 doubles) when chunked.
constexpr hsize_t kChunk = 131072;

// Memory of the kind the array library gives large arrays: mapped on 2 MiB
// boundaries with huge-page advice, and touched. The C side writes from and
// reads into such blocks, so that both sides meet the same memory: on a
// machine whose kernel faults the first copy into each small page, the
// page size alone would otherwise decide the comparison.
class LargeBlock {
public:
    explicit LargeBlock(size_t count) : bytes_((count * sizeof(double) + kAlign - 1) / kAlign * kAlign + kAlign) {
        map_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        const auto start = (reinterpret_cast<uintptr_t>(map_) + kAlign - 1) / kAlign * kAlign;
        data_ = reinterpret_cast<double*>(start);
        ::madvise(data_, bytes_ - kAlign, MADV_HUGEPAGE);
        std::fill(data_, data_ + count, 0.0);
    }
    ~LargeBlock() { ::munmap(map_, bytes_); }
    LargeBlock(const LargeBlock&) = delete;
    LargeBlock& operator=(const LargeBlock&) = delete;
    double* data() { return data_; }

private:
    static constexpr size_t kAlign = size_t{2} << 20;
    size_t bytes_;
    void* map_;
    double* data_;
};

// Times of one write and of one read.
struct Times {
    double write = 0, read = 0;
};

// Flushes the file's pages to the disk outside the timing, so that every
// write starts with no dirty pages left by the one before it.
void flushToDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A file holding "d", the n values, made with the creation list dcpl.
void writeDoubles(const std::string& path, const double* values, hsize_t n, hid_t dcpl) {
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    const hid_t dataset = H5Dcreate2(file, "d", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
    H5Dclose(dataset);
    H5Sclose(space);
    H5Fclose(file);
}

// The C API on its own. A read lands in `into` when given: memory the
// program already owns and has touched, the best case for the C side; else in
// a new block from the C allocator, whose pages the kernel must supply as
// the read fills them, as a program that allocates per read meets it.
Times directApi(const std::string& path, const double* values, hsize_t n, bool chunked, double* into) {
    Times t;
    t.write = seconds([&] {
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        if (chunked) H5Pset_chunk(dcpl, 1, &kChunk);
        writeDoubles(path, values, n, dcpl);
        H5Pclose(dcpl);
    });
    flushToDisk(path);
    t.read = seconds([&] {
        std::unique_ptr<double[]> fresh(into ? nullptr : new double[n]);
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t dataset = H5Dopen2(file, "d", H5P_DEFAULT);
        H5Dread(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, into ? into : fresh.get());
        H5Dclose(dataset);
        H5Fclose(file);
    });
    return t;
}

class Bridge {
public:
    explicit Bridge(const std::filesystem::path& module) : module_(korvel::host::Module::load(module)) {}
    // A call expected to fail passes `quiet`: its error is not printed.
    double call(const std::vector<const krArray*>& args, Array* result = nullptr, bool quiet = false) {
        korvel::host::CallResult r = module_->call(1, args);
        if (!r.ok() && !quiet) std::printf("(module error %s: %s)\n", r.error->identifier.c_str(), r.error->message.c_str());
        const double value = r.ok() && r.outputs[0] ? krGetScalar(r.outputs[0].get()) : -1;
        if (result && r.ok()) *result = std::move(r.outputs[0]);
        return value;
    }

private:
    std::unique_ptr<korvel::host::Module> module_;
};

Array text(const char* s) { return Array(krCreateString(s)); }
Array number(double x) { return Array(krCreateDoubleScalar(x)); }

Times throughModule(Bridge& h5, const std::string& path, const krArray* values, bool chunked) {
    const size_t n = krGetNumberOfElements(values);
    // A chunked layout needs a creation list: made here directly, as the
    // property-list operations belong to another family.
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (chunked) H5Pset_chunk(dcpl, 1, &kChunk);
    const double dcplCode = h5bridge::encodeHid(dcpl);
    auto a = [](const char* s) { return text(s); };
    const double write = seconds([&] {
        Array op = a("H5Fcreate"), name = text(path.c_str()), trunc = a("H5F_ACC_TRUNC"), def = a("H5P_DEFAULT");
        const double file = h5.call({op.get(), name.get(), trunc.get(), def.get(), def.get()});
        Array screate = a("H5Screate_simple"), one = number(1), dims(krCreateDoubleMatrix_730(1, 1, krREAL)),
              empty(krCreateDoubleMatrix_730(0, 0, krREAL));
        krGetPr(dims.get())[0] = double(n);
        const double space = h5.call({screate.get(), one.get(), dims.get(), empty.get()});
        Array dcreate = a("H5Dcreate"), fileId = number(file), dname = a("d"), type = a("H5T_NATIVE_DOUBLE"),
              spaceId = number(space), plist = number(dcplCode);
        const double dataset = h5.call({dcreate.get(), fileId.get(), dname.get(), type.get(), spaceId.get(), plist.get()});
        Array dwrite = a("H5Dwrite"), datasetId = number(dataset), kv = a("H5KV_DEFAULT"), all = a("H5S_ALL");
        h5.call({dwrite.get(), datasetId.get(), kv.get(), all.get(), all.get(), def.get(), values});
        Array dclose = a("H5Dclose"), sclose = a("H5Sclose"), fclose = a("H5Fclose");
        h5.call({dclose.get(), datasetId.get()});
        h5.call({sclose.get(), spaceId.get()});
        h5.call({fclose.get(), fileId.get()});
    });
    H5Pclose(dcpl);
    flushToDisk(path);
    const double read = seconds([&] {
        Array op = a("H5Fopen"), name = text(path.c_str()), rdonly = a("H5F_ACC_RDONLY"), def = a("H5P_DEFAULT");
        const double file = h5.call({op.get(), name.get(), rdonly.get(), def.get()});
        Array dopen = a("H5Dopen"), fileId = number(file), dname = a("d");
        const double dataset = h5.call({dopen.get(), fileId.get(), dname.get()});
        Array dread = a("H5Dread"), datasetId = number(dataset), type = a("H5T_NATIVE_DOUBLE"), all = a("H5S_ALL");
        Array result;
        h5.call({dread.get(), datasetId.get(), type.get(), all.get(), all.get(), def.get()}, &result);
        Array dclose = a("H5Dclose"), fclose = a("H5Fclose");
        h5.call({dclose.get(), datasetId.get()});
        h5.call({fclose.get(), fileId.get()});
    });
    return {write, read};
}

// h5py times itself (the interpreter's start is not counted).
Times throughH5py(const std::string& path, size_t n, bool chunked) {
    const std::string script =
        "import h5py, numpy as np, os, sys, time\n"
        "n = int(sys.argv[2]); data = np.arange(n, dtype='f8')\n"
        "t = time.perf_counter()\n"
        "with h5py.File(sys.argv[1], 'w') as f:\n"
        "    f.create_dataset('d', data=data, chunks=(131072,) if sys.argv[3] == '1' else None)\n"
        "w = time.perf_counter() - t\n"
        "fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd); os.close(fd)\n"
        "t = time.perf_counter()\n"
        "with h5py.File(sys.argv[1], 'r') as f:\n"
        "    back = f['d'][...]\n"
        "print(w, time.perf_counter() - t)\n";
    const std::string out =
        korvel::bench::programOutput({"/usr/bin/python3", "-c", script, path, std::to_string(n), chunked ? "1" : "0"});
    double write = -1, read = -1;
    if (std::sscanf(out.c_str(), "%lf %lf", &write, &read) != 2) return {-1, -1};
    return {write, read};
}

// Seconds of one h5py read of one element (dataset[element]), the median
// of batches after a warm-up read.
double h5pyOneElement(const std::string& path, const char* name, hsize_t element) {
    const std::string script =
        "import h5py, statistics, sys, time\n"
        "with h5py.File(sys.argv[1], 'r') as f:\n"
        "    d, i = f[sys.argv[2]], int(sys.argv[3]); d[i]\n"
        "    n = 1\n"
        "    while True:\n"
        "        t = time.perf_counter()\n"
        "        for _ in range(n): d[i]\n"
        "        if time.perf_counter() - t > 0.003: break\n"
        "        n *= 4\n"
        "    times = []\n"
        "    for _ in range(9):\n"
        "        t = time.perf_counter()\n"
        "        for _ in range(n): d[i]\n"
        "        times.append((time.perf_counter() - t) / n)\n"
        "print(statistics.median(times))\n";
    const std::string out =
        korvel::bench::programOutput({"/usr/bin/python3", "-c", script, path, name, std::to_string(element)});
    double seconds = -1;
    return std::sscanf(out.c_str(), "%lf", &seconds) == 1 ? seconds : -1;
}


double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// What one call makes of system calls once settled: counted in a traced
// copy of this process over many calls, after a few to settle; the pages
// the copy left write-protected are claimed back before anything else is
// measured.
double systemCallsPerCall(const std::function<void()>& call) {
    constexpr int kCalls = 1000;
    const long calls = korvel::test::systemCallsOf(
        [&] {
            for (int i = 0; i < 20; ++i) call();
        },
        [&] {
            for (int i = 0; i < kCalls; ++i) call();
        },
        {}, 120);
    korvel::bench::claimPagesAfterCopy();
    return calls < 0 ? -1.0 : double(calls) / kCalls;
}

// The comparison of a read's time, and the system calls it makes.
struct OneElement {
    korvel::bench::Comparison time;
    double systemCalls = -1;
};

// One element of a dataset read again and again through the module and
// through the C API, on the same dataset identifier (the module's, decoded)
// and the same dataspaces: what a caller that reads a value at a time pays
// for each call beyond the library's own work.
OneElement oneElementReads(Bridge& h5, const std::string& path, const char* name, hsize_t element) {
    Array op = text("H5Fopen"), file = text(path.c_str()), rdonly = text("H5F_ACC_RDONLY"), def = text("H5P_DEFAULT");
    const double fileId = h5.call({op.get(), file.get(), rdonly.get(), def.get()});
    Array dopen = text("H5Dopen"), fileArg = number(fileId), dname = text(name);
    const double datasetId = h5.call({dopen.get(), fileArg.get(), dname.get()});
    const hid_t dataset = h5bridge::decodeHid(datasetId);
    const hid_t fileSpace = H5Dget_space(dataset);
    const hsize_t one = 1;
    H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, &element, nullptr, &one, nullptr);
    const hid_t memorySpace = H5Screate_simple(1, &one, nullptr);
    Array dread = text("H5Dread"), datasetArg = number(datasetId), type = text("H5T_NATIVE_DOUBLE"),
          memoryArg = number(h5bridge::encodeHid(memorySpace)), fileArg2 = number(h5bridge::encodeHid(fileSpace));
    double through = 0, direct = 0;
    // The arguments listed once, as a caller holds them across its reads.
    const std::vector<const krArray*> arguments{dread.get(),     datasetArg.get(), type.get(),
                                                memoryArg.get(), fileArg2.get(),   def.get()};
    const auto read = [&] {
        Array result;
        h5.call(arguments, &result);
        through = krGetScalar(result.get());
    };
    OneElement measured;
    measured.time = korvel::bench::compare(
        read, [&] { H5Dread(dataset, H5T_NATIVE_DOUBLE, memorySpace, fileSpace, H5P_DEFAULT, &direct); }, 1.0);
    if (through != direct) std::printf("(the module read %g, the C API %g)\n", through, direct);
    measured.systemCalls = systemCallsPerCall(read);
    H5Sclose(memorySpace);
    H5Sclose(fileSpace);
    Array dclose = text("H5Dclose"), fclose = text("H5Fclose");
    h5.call({dclose.get(), datasetArg.get()});
    h5.call({fclose.get(), fileArg.get()});
    return measured;
}

// Has the C program (hdf5_bench_c_peer.c) make `path` as `command` asks,
// saying so where it could not.
void makeWithCProgram(std::vector<std::string> command, const std::string& path) {
    command.insert(command.begin(), KORVEL_BENCH_C_PEER);
    const korvel::bench::ProgramRun run = korvel::bench::runProgram(std::move(command));
    if (!run.started || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        std::printf("(the C program could not make %s)\n", path.c_str());
}

// What one call costs its process: the wall-clock seconds, the processor
// seconds (the process's own: what a machine loaded by others changes least)
// and the minor page faults; each a median over batches.
struct CallCost {
    double wall = -1, cpu = -1, faults = -1;
};

// A peer process's report of its own cost: "wall cpu faults".
CallCost peerCost(std::vector<std::string> argv) {
    const std::string out = korvel::bench::programOutput(std::move(argv));
    CallCost cost;
    if (std::sscanf(out.c_str(), "%lf %lf %lf", &cost.wall, &cost.cpu, &cost.faults) != 3) return {};
    return cost;
}

// A file holding "plain", a contiguous dataset of `sources` doubles, and
// "virtual", the same values in a virtual dataset whose every element lies
// in a source file of its own (see hdf5_bench_c_peer.c), made by the C
// program in its own process, as makeCostFile's are: a process that has
// just made two thousand files through the library pays more for the
// library's reads after.
void makeReadFiles(const std::filesystem::path& dir, const std::string& path, hsize_t sources) {
    makeWithCProgram({"readfiles", dir.string(), path, std::to_string(sources)}, path);
}

void oneElementTable(Bridge& h5, const std::filesystem::path& dir) {
    constexpr hsize_t kSources = 2000;
    const std::string path = (dir / "reads.h5").string();
    makeReadFiles(dir, path, kSources);
    std::printf("\none-element reads (%llu elements; the virtual dataset has a source file per element)\n",
                static_cast<unsigned long long>(kSources));
    std::printf("%-10s | %10s %10s %10s %10s | %6s %15s | %6s | %8s\n", "dataset", "kv us", "C us", "C own us",
                "py us", "kv/C", "range", "kv/py", "kv calls");
    constexpr hsize_t kElement = kSources / 2 + 17;
    for (const char* name : {"plain", "virtual"}) {
        const OneElement m = oneElementReads(h5, path, name, kElement);
        const korvel::bench::Comparison& c = m.time;
        const double own = peerCost({KORVEL_BENCH_C_PEER, "read", path, name, std::to_string(kElement)}).wall;
        const double py = h5pyOneElement(path, name, kElement);
        std::printf("%-10s | %10.2f %10.2f %10.2f %10.2f | %6.2f   [%5.2f-%5.2f] x%d | %6.2f | %8.3f\n", name,
                    c.builtinSeconds * 1e6, c.rawSeconds * 1e6, own * 1e6, py * 1e6, c.ratio, c.ratioLow, c.ratioHigh,
                    c.trials, py > 0 ? c.builtinSeconds / py : 0.0, m.systemCalls);
        std::fflush(stdout);
    }
    // What any call through the module costs beyond the library's work: one
    // that asks the library a number of a dataspace.
    {
        const hsize_t n = kSources;
        const hid_t space = H5Screate_simple(1, &n, nullptr);
        Array op = text("H5Sget_simple_extent_npoints"), spaceArg = number(h5bridge::encodeHid(space));
        const std::vector<const krArray*> arguments{op.get(), spaceArg.get()};
        const auto query = [&] { h5.call(arguments); };
        const korvel::bench::Comparison c =
            korvel::bench::compare(query, [&] { H5Sget_simple_extent_npoints(space); }, 1.0);
        std::printf("%-10s | %10.2f %10.2f %10s %10s | %6.2f   [%5.2f-%5.2f] x%d | %6s | %8.3f\n", "(a query)",
                    c.builtinSeconds * 1e6, c.rawSeconds * 1e6, "", "", c.ratio, c.ratioLow, c.ratioHigh, c.trials, "",
                    systemCallsPerCall(query));
        H5Sclose(space);
    }
    std::printf("(microseconds per read; kv and C are medians of alternating trials on the same dataset identifier and\n"
                " dataspaces, the module's call against the C API's H5Dread; C own is the same H5Dread in the C program's\n"
                " own process, which loads the library and nothing else; py is h5py's dataset[i] on the same file;\n"
                " kv/C and kv/py are the module's time over the peer's, goal at most 1.5; (a query) is a call that only\n"
                " asks the library the number of points of a dataspace, what every call costs through the module; kv calls\n"
                " are the system calls of one call through the module once settled, counted over 1000 calls)\n");
}

// A file holding the group "g" of `links` links and the dataset "d" of 10
// doubles with the attribute "a" (see hdf5_bench_c_peer.c), made by the C
// program in its own process: this one's heap stays as a peer's is.
void makeCostFile(const std::string& path, int links) {
    makeWithCProgram({"make", path, std::to_string(links)}, path);
}

// Serves the environment's "feval" for the listing as the function it is
// given would answer ("onLink": 0, the links counted in its opdata), with
// no look-up of its name: what is measured is what the module and the host
// add to the library's listing, not how the environment finds a function.
void serveListingCallback() {
    korvel::host::Host::instance().registerFunction("feval", [](int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
        plhs[0] = krCreateDoubleScalar(0);
        if (nlhs > 1) plhs[1] = krCreateDoubleScalar(nrhs > 3 ? krGetScalar(prhs[3]) + 1 : 0);
    });
}

herr_t countLink(hid_t, const char*, const H5L_info_t*, void* count) {
    ++*static_cast<long*>(count);
    return 0;
}

// The three settled operations of the cost table through the module, and
// the same through the C API on the module's own identifiers.
struct CostCalls {
    std::function<void()> module, direct;
};

class CostSubjects {
public:
    CostSubjects(Bridge& h5, const std::string& path) : h5_(h5), path_(text(path.c_str())) {
        fileId_ = h5.call({fopen_.get(), path_.get(), rdonly_.get(), def_.get()});
        fileArg_ = number(fileId_);
        groupId_ = h5.call({gopen_.get(), fileArg_.get(), g_.get()});
        groupArg_ = number(groupId_);
        datasetId_ = h5.call({dopen_.get(), fileArg_.get(), d_.get()});
        datasetArg_ = number(datasetId_);
        attributeId_ = h5.call({aopen_.get(), datasetArg_.get(), a_.get(), def_.get()});
        attributeArg_ = number(attributeId_);
        listArgs_ = {literate_.get(), groupArg_.get(), byName_.get(), increasing_.get(), empty_.get(),
                     onLink_.get(),   zero_.get()};
        attributeArgs_ = {aread_.get(), attributeArg_.get(), double_.get()};
        openArgs_ = {fopen_.get(), path_.get(), rdonly_.get(), def_.get()};
    }
    ~CostSubjects() {
        h5_.call({aclose_.get(), attributeArg_.get()});
        h5_.call({dclose_.get(), datasetArg_.get()});
        h5_.call({gclose_.get(), groupArg_.get()});
        h5_.call({fclose_.get(), fileArg_.get()});
    }
    CostSubjects(const CostSubjects&) = delete;
    CostSubjects& operator=(const CostSubjects&) = delete;

    // "listing", "attribute" or "open" (of the file at `path`, which
    // nothing holds open).
    CostCalls calls(const std::string& kind, const std::string& path) {
        if (kind == "listing") {
            return {[this] {
                        Array result;
                        h5_.call(listArgs_, &result);
                    },
                    [this] {
                        long count = 0;
                        hsize_t index = 0;
                        H5Literate(h5bridge::decodeHid(groupId_), H5_INDEX_NAME, H5_ITER_INC, &index, countLink,
                                   &count);
                    }};
        }
        if (kind == "attribute") {
            return {[this] {
                        Array result;
                        h5_.call(attributeArgs_, &result);
                    },
                    [this] {
                        double values[10];
                        H5Aread(h5bridge::decodeHid(attributeId_), H5T_NATIVE_DOUBLE, values);
                    }};
        }
        Array name = text(path.c_str());
        openArgs_[1] = name.get();
        openName_ = std::move(name);
        return {[this] {
                    Array file;
                    h5_.call(openArgs_, &file);
                    const std::vector<const krArray*> close{fclose_.get(), file.get()};
                    h5_.call(close);
                },
                [path] { H5Fclose(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)); }};
    }

private:
    Bridge& h5_;
    Array path_, fopen_ = text("H5Fopen"), fclose_ = text("H5Fclose"), rdonly_ = text("H5F_ACC_RDONLY"),
                 def_ = text("H5P_DEFAULT"), gopen_ = text("H5Gopen"), gclose_ = text("H5Gclose"), g_ = text("g"),
                 dopen_ = text("H5Dopen"), dclose_ = text("H5Dclose"), d_ = text("d"), aopen_ = text("H5Aopen"),
                 aclose_ = text("H5Aclose"), a_ = text("a"), aread_ = text("H5Aread"),
                 double_ = text("H5T_NATIVE_DOUBLE"), literate_ = text("H5Literate"), byName_ = text("H5_INDEX_NAME"),
                 increasing_ = text("H5_ITER_INC"), onLink_ = text("onLink"), zero_ = number(0),
                 empty_ = Array(krCreateDoubleMatrix_730(0, 0, krREAL));
    double fileId_ = -1, groupId_ = -1, datasetId_ = -1, attributeId_ = -1;
    Array fileArg_, groupArg_, datasetArg_, attributeArg_, openName_;
    std::vector<const krArray*> listArgs_, attributeArgs_, openArgs_;
};

// h5py's cost of one of the same operations through its low-level layer (a
// thin wrapper per library call, as the module is): the listing with a
// function called per link, the attribute read into an array it owns, the
// file opened and closed; medians of batches after a warm-up.
CallCost h5pyCost(const std::string& path, const std::string& small, const std::string& kind) {
    const std::string script =
        "import h5py, numpy as np, resource, statistics, sys, time\n"
        "path, small, kind = sys.argv[1], sys.argv[2], sys.argv[3]\n"
        "f = h5py.h5f.open(path.encode(), h5py.h5f.ACC_RDONLY)\n"
        "g = h5py.h5g.open(f, b'g'); d = h5py.h5d.open(f, b'd'); a = h5py.h5a.open(d, b'a')\n"
        "out = np.empty(10)\n"
        "def on_link(name): return None\n"
        "if kind == 'listing':\n"
        "    op = lambda: g.links.iterate(on_link)\n"
        "elif kind == 'attribute':\n"
        "    op = lambda: a.read(out)\n"
        "else:\n"
        "    op = lambda: h5py.h5f.open(small.encode(), h5py.h5f.ACC_RDONLY).close()\n"
        "op(); n = 1\n"
        "while True:\n"
        "    t = time.perf_counter()\n"
        "    for _ in range(n): op()\n"
        "    if time.perf_counter() - t > 0.01: break\n"
        "    n *= 4\n"
        "wall, cpu, faults = [], [], []\n"
        "for _ in range(9):\n"
        "    r = resource.getrusage(resource.RUSAGE_SELF).ru_minflt\n"
        "    t, c = time.perf_counter(), time.process_time()\n"
        "    for _ in range(n): op()\n"
        "    wall.append((time.perf_counter() - t) / n); cpu.append((time.process_time() - c) / n)\n"
        "    faults.append((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - r) / n)\n"
        "print(statistics.median(wall), statistics.median(cpu), statistics.median(faults))\n";
    return peerCost({"/usr/bin/python3", "-c", script, path, small, kind});
}

// The same through the library's own calls in a process of their own (a C
// program that loads libhdf5 and nothing else), measured as h5py's is: a
// check that the bench's process, with its heap and loaded libraries, does
// not make the library's work dearer (it did while the bench forked its
// children: see bench_children.h).
CallCost ownProcessCost(const std::string& path, const std::string& small, const std::string& kind) {
    return peerCost({KORVEL_BENCH_C_PEER, path, small, kind});
}

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The calls of `call` in a batch of at least 10 ms, found as the peers find
// theirs: by batches 4 times larger each, which also warm the call up.
int callsInABatch(const std::function<void()>& call) {
    call();
    int n = 1;
    while (n < (1 << 20)) {
        const double start = processSeconds();
        for (int i = 0; i < n; ++i) call();
        if (processSeconds() - start > 0.01) break;
        n *= 4;
    }
    return n;
}

// The processor seconds and minor page faults of one call of each of two
// ways in this process, measured as h5py's are (batches, medians), the two
// taking turns batch by batch. Each way is warmed up as the peers warm up
// theirs, so that neither meets its first calls in the batches measured.
std::pair<CallCost, CallCost> processCosts(const std::function<void()>& first, const std::function<void()>& second) {
    callsInABatch(second);
    const int n = callsInABatch(first);
    std::vector<double> cpu[2], faults[2];
    for (int batch = 0; batch < 9; ++batch) {
        for (int k = 0; k < 2; ++k) {
            const int way = (k + batch) % 2;
            const std::function<void()>& call = way == 0 ? first : second;
            const long faultsBefore = minorFaults();
            const double start = processSeconds();
            for (int i = 0; i < n; ++i) call();
            cpu[way].push_back((processSeconds() - start) / n);
            faults[way].push_back(double(minorFaults() - faultsBefore) / n);
        }
    }
    return {{-1, median(cpu[0]), median(faults[0])}, {-1, median(cpu[1]), median(faults[1])}};
}

// The library's own open and close of `small` (a file of makeCostFile's
// with no links), measured as the table measures it, in this process
// before the module is loaded or anything else is made or measured: what
// it costs in a process as fresh as the peers'.
CallCost libraryOpenFirst(const std::string& small) {
    makeCostFile(small, 0);
    const auto open = [&small] { H5Fclose(H5Fopen(small.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)); };
    return processCosts(open, open).first;
}

// Heap calls of one settled call through the module, over 100 calls (-1
// where the program does not count them).
double heapCallsPerCall(const std::function<void()>& call) {
#if KORVEL_BENCH_COUNTS_HEAP_CALLS
    if (!korvel::test::heapCallsCounted()) return -1;
    for (int i = 0; i < 5; ++i) call();
    const long before = korvel::test::heapCalls();
    for (int i = 0; i < 100; ++i) call();
    return double(korvel::test::heapCalls() - before) / 100;
#else
    (void)call;
    return -1;
#endif
}

constexpr int kCostLinks = 10000;

// `only`, when not empty, is the one operation to measure ("listing",
// "attribute" or "open"): measured after no other, in the process as the
// module's loading and the table's own setting up left it.
void costTable(Bridge& h5, const std::filesystem::path& dir, const std::string& only, const CallCost& first) {
    const std::string path = (dir / "costs.h5").string(), small = (dir / "small.h5").string();
    makeCostFile(path, kCostLinks);
    makeCostFile(small, 0);
    serveListingCallback();
    CostSubjects subjects(h5, path);
    std::printf("\nsettled operations (the listing: H5Literate over %d links, a function called per link; the\n"
                " attribute: H5Aread of 10 doubles; open: H5Fopen and H5Fclose of a small file)\n",
                kCostLinks);
    std::printf("%-10s | %10s %10s %10s | %6s %15s | %6s | %10s %10s\n", "operation", "kv us", "C us", "py us",
                "kv/C", "range", "kv/py", "kv heap", "kv sys");
    struct Row {
        const char* kind;
        CallCost module, direct, own, python;
    };
    std::vector<Row> rows;
    for (const char* kind : {"listing", "attribute", "open"}) {
        if (!only.empty() && only != kind) continue;
        const CostCalls calls = subjects.calls(kind, small);
        const korvel::bench::Comparison c = korvel::bench::compare(calls.module, calls.direct, 1.0);
        const CallCost py = h5pyCost(path, small, kind);
        std::printf("%-10s | %10.2f %10.2f %10.2f | %6.2f   [%5.2f-%5.2f] x%d | %6.2f | %10.1f %10.2f\n", kind,
                    c.builtinSeconds * 1e6, c.rawSeconds * 1e6, py.wall * 1e6, c.ratio, c.ratioLow, c.ratioHigh,
                    c.trials, py.wall > 0 ? c.builtinSeconds / py.wall : 0.0, heapCallsPerCall(calls.module),
                    systemCallsPerCall(calls.module));
        std::fflush(stdout);
        const auto [module, direct] = processCosts(calls.module, calls.direct);
        rows.push_back({kind, module, direct, ownProcessCost(path, small, kind), py});
    }
    std::printf("(microseconds per call; kv and C are medians of alternating trials on the same identifiers, C the\n"
                " library's own calls; py is h5py's low-level layer on the same file; kv/C and kv/py are the module's\n"
                " time over the peer's; kv heap and kv sys are the heap calls and system calls of one settled call\n"
                " through the module, the listing's over all its links)\n");
    std::printf("\nthe same operations' processor time and minor page faults per call, each in its own process's\n"
                " count (kv and C in this one, taking turns; C own in a C program that loads only libhdf5; py in\n"
                " h5py's), which other programs' load changes least\n");
    std::printf("%-10s | %10s %10s %10s %10s | %6s %6s %6s | %8s %8s %8s %8s\n", "operation", "kv cpu us", "C cpu us",
                "C own us", "py cpu us", "kv/C", "C/own", "kv/py", "kv flt", "C flt", "own flt", "py flt");
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (const Row& r : rows) {
        std::printf("%-10s | %10.2f %10.2f %10.2f %10.2f | %6.2f %6.2f %6.2f | %8.2f %8.2f %8.2f %8.2f\n", r.kind,
                    r.module.cpu * 1e6, r.direct.cpu * 1e6, r.own.cpu * 1e6, r.python.cpu * 1e6,
                    ratio(r.module.cpu, r.direct.cpu), ratio(r.direct.cpu, r.own.cpu), ratio(r.module.cpu, r.python.cpu),
                    r.module.faults, r.direct.faults, r.own.faults, r.python.faults);
    }
    std::printf("(medians of 9 batches; kv/C and kv/py are the module's processor time over the peer's, C/own the\n"
                " library's own calls in this process over the same in a process of their own; the peers are started\n"
                " without a copy of this process and its pages are claimed back after each traced copy, so no call\n"
                " measured here meets the page faults a fork leaves behind: its flt column would show them)\n");
    if (first.cpu > 0) {
        std::printf("(the library's own open and close in this process before the module was loaded or any file made,\n"
                    " measured so: %.2f us, %.2f faults)\n",
                    first.cpu * 1e6, first.faults);
    }
}

// What a read-write open costs now that the module's driver writes a copy
// of the file from its first write and saves it through the write door at
// the close: a file of `megabytes` (the dataset "big") with the dataset "d"
// of 10 doubles, opened for writing, "d" written whole (or nothing, for the
// open alone) and closed; through the module, through the C API on the
// same file in place, and through h5py's low-level layer. Besides the
// clock's time, the bytes the call had the kernel write (its processes'
// "wchar": the copy the kernel makes for copy_file_range counts as
// written, as do the library's own writes).
void makeSaveFile(const std::string& path, size_t megabytes) {
    const hsize_t n = hsize_t(megabytes) * 1024 * 1024 / sizeof(double);
    std::vector<double> values(n);
    for (hsize_t i = 0; i < n; ++i) values[i] = double(i);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    const hid_t big = H5Dcreate2(file, "big", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(big, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    const hsize_t ten = 10;
    const hid_t small = H5Screate_simple(1, &ten, nullptr);
    const hid_t d = H5Dcreate2(file, "d", H5T_NATIVE_DOUBLE, small, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(d);
    H5Sclose(small);
    H5Dclose(big);
    H5Sclose(space);
    H5Fclose(file);
    flushToDisk(path);
}

// The bytes this process has had the kernel write so far ("wchar").
long bytesWrittenSoFar() {
    FILE* io = std::fopen("/proc/self/io", "r");
    if (!io) return -1;
    char line[128];
    long bytes = -1;
    while (std::fgets(line, sizeof line, io)) {
        if (std::sscanf(line, "wchar: %ld", &bytes) == 1) break;
    }
    std::fclose(io);
    return bytes;
}

struct SaveCost {
    double seconds = -1;
    double bytes = -1;
};

// The median of `trials` calls of each of two ways taking turns (a call of
// each first), with the bytes one call wrote.
std::pair<SaveCost, SaveCost> saveCosts(const std::function<void()>& first, const std::function<void()>& second,
                                        int trials) {
    std::vector<double> seconds[2], bytes[2];
    for (int t = -1; t < trials; ++t) {
        for (int k = 0; k < 2; ++k) {
            const int way = (k + std::max(t, 0)) % 2;
            const long before = bytesWrittenSoFar();
            const double s = korvel::bench::timeCalls(way == 0 ? first : second, 1);
            if (t < 0) continue;
            seconds[way].push_back(s);
            bytes[way].push_back(double(bytesWrittenSoFar() - before));
        }
    }
    return {{median(seconds[0]), median(bytes[0])}, {median(seconds[1]), median(bytes[1])}};
}

SaveCost h5pySaveCost(const std::string& path, bool write, int trials) {
    const std::string script =
        "import h5py, numpy as np, statistics, sys, time\n"
        "path, write, trials = sys.argv[1].encode(), sys.argv[2] == '1', int(sys.argv[3])\n"
        "values = np.arange(10, dtype='f8')\n"
        "def wchar():\n"
        "    with open('/proc/self/io') as io:\n"
        "        return next(int(l.split()[1]) for l in io if l.startswith('wchar:'))\n"
        "def op():\n"
        "    f = h5py.h5f.open(path, h5py.h5f.ACC_RDWR)\n"
        "    if write:\n"
        "        d = h5py.h5d.open(f, b'd'); d.write(h5py.h5s.ALL, h5py.h5s.ALL, values); d.close()\n"
        "    f.close()\n"
        "op(); seconds, written = [], []\n"
        "for _ in range(trials):\n"
        "    b = wchar(); t = time.perf_counter(); op()\n"
        "    seconds.append(time.perf_counter() - t); written.append(wchar() - b)\n"
        "print(statistics.median(seconds), statistics.median(written))\n";
    const std::string out = korvel::bench::programOutput(
        {"/usr/bin/python3", "-c", script, path, write ? "1" : "0", std::to_string(trials)});
    SaveCost cost;
    if (std::sscanf(out.c_str(), "%lf %lf", &cost.seconds, &cost.bytes) != 2) return {};
    return cost;
}

void saveTable(Bridge& h5, const std::filesystem::path& dir) {
    const std::string path = (dir / "save.h5").string();
    std::printf("\nread-write open (H5Fopen with H5F_ACC_RDWR, \"d\" of 10 doubles written whole, H5Fclose; or the\n"
                " open and close alone) of a file of 1 and 100 MB\n");
    std::printf("%-12s %4s | %9s %9s %9s | %6s %6s | %12s %12s %12s\n", "operation", "MB", "kv ms", "C ms", "py ms",
                "kv/C", "kv/py", "kv bytes", "C bytes", "py bytes");
    const Array fopen = text("H5Fopen"), fclose = text("H5Fclose"), rdwr = text("H5F_ACC_RDWR"),
                def = text("H5P_DEFAULT"), dopen = text("H5Dopen"), dclose = text("H5Dclose"), dwrite = text("H5Dwrite"),
                d = text("d"), type = text("H5T_NATIVE_DOUBLE"), all = text("H5S_ALL"), name = text(path.c_str());
    Array values(krCreateDoubleMatrix_730(10, 1, krREAL));
    for (int i = 0; i < 10; ++i) krGetPr(values.get())[i] = 100 + i;
    const double ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (size_t mb : {size_t(1), size_t(100)}) {
        makeSaveFile(path, mb);
        const int trials = mb >= 100 ? 5 : 9;
        for (const bool write : {true, false}) {
            const auto module = [&] {
                Array file;
                h5.call({fopen.get(), name.get(), rdwr.get(), def.get()}, &file);
                if (write) {
                    Array dataset;
                    h5.call({dopen.get(), file.get(), d.get()}, &dataset);
                    h5.call({dwrite.get(), dataset.get(), type.get(), all.get(), all.get(), def.get(), values.get()});
                    h5.call({dclose.get(), dataset.get()});
                }
                h5.call({fclose.get(), file.get()});
            };
            const auto direct = [&] {
                const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
                if (write) {
                    const hid_t dataset = H5Dopen2(file, "d", H5P_DEFAULT);
                    H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, ten);
                    H5Dclose(dataset);
                }
                H5Fclose(file);
            };
            const auto [kv, c] = saveCosts(module, direct, trials);
            const SaveCost py = h5pySaveCost(path, write, trials);
            std::printf("%-12s %4zu | %9.3f %9.3f %9.3f | %6.2f %6.2f | %12.0f %12.0f %12.0f\n",
                        write ? "write, close" : "open, close", mb, kv.seconds * 1e3, c.seconds * 1e3,
                        py.seconds * 1e3, c.seconds > 0 ? kv.seconds / c.seconds : 0.0,
                        py.seconds > 0 ? kv.seconds / py.seconds : 0.0, kv.bytes, c.bytes, py.bytes);
            std::fflush(stdout);
        }
    }
    std::filesystem::remove(path);
    std::printf("(milliseconds per open, medians of alternating trials; kv bytes, C bytes and py bytes are what one\n"
                " open had the kernel write, the copy the module's driver makes at the first write counted; the\n"
                " module's close saves through the write door, the copy and its folder synced, the C API and h5py\n"
                " write in place and sync nothing)\n");
}

// A plug-in folder of `files` entries: a third named as no plug-in is, a
// third named as plug-ins but not libraries (the loader refuses them), a
// third libraries that are no plug-ins (loaded and let go).
void makePluginFolder(const std::filesystem::path& folder, int files) {
    std::filesystem::create_directories(folder);
    const std::string junk(512, 'x');
    for (int i = 0; i < files; ++i) {
        const std::string number = std::to_string(i);
        switch (i % 3) {
        case 0: {
            std::FILE* f = std::fopen((folder / ("notes" + number + ".txt")).c_str(), "w");
            if (f) std::fputs("not a plug-in", f), std::fclose(f);
            break;
        }
        case 1: {
            std::FILE* f = std::fopen((folder / ("libbroken" + number + ".so")).c_str(), "w");
            if (f) std::fwrite(junk.data(), 1, junk.size(), f), std::fclose(f);
            break;
        }
        default:
            std::filesystem::copy_file(KORVEL_BENCH_NOT_A_PLUGIN, folder / ("libother" + number + ".so"));
        }
    }
}

// A filter no plug-in of the folders provides.
constexpr H5Z_filter_t kAbsentFilter = 32999;

size_t passThrough(unsigned, size_t, const unsigned[], size_t bytes, size_t*, void**) { return bytes; }

// A file holding "d", a chunked dataset stored through kAbsentFilter (made
// with a filter of that number registered for the time).
void makeAbsentFilterFile(const std::string& path) {
    const H5Z_class2_t filter = {H5Z_CLASS_T_VERS, kAbsentFilter, 1, 1, "absent", nullptr, nullptr, passThrough};
    H5Zregister(&filter);
    const hsize_t two = 2;
    const double values[4] = {1, 2, 3, 4};
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, &two);
    H5Pset_filter(dcpl, kAbsentFilter, H5Z_FLAG_MANDATORY, 0, nullptr);
    writeDoubles(path, values, 4, dcpl);
    H5Pclose(dcpl);
    H5Zunregister(kAbsentFilter);
}

// What a plug-in folder of 0, 100 and 1000 files costs: through the
// module, the first call after the library starts, the first read of data
// stored through a filter no plug-in provides (the folder then read, the
// read refused) and such a read again; through the C API with the
// library's own loading (the module's is off meanwhile), the library's
// start and its search for the same filter, made on demand at every call
// that misses it. Each trial has a folder of new files (the module tries
// a file once in a process).
void pluginTable(Bridge& h5, const std::filesystem::path& dir) {
    std::printf("\nplug-in folders (ms; a third of the files named as no plug-in, a third named as plug-ins but no\n"
                " libraries, a third libraries that are no plug-ins; medians of 3 trials, each on new files)\n");
    std::printf("%6s | %10s %12s %10s | %10s %12s\n", "files", "kv start", "kv want", "kv again", "C start",
                "C want");
    const std::string path = (dir / "absent.h5").string();
    makeAbsentFilterFile(path);
    Array close = text("H5close"), version = text("H5get_libversion"), fopen = text("H5Fopen"),
          name = text(path.c_str()), rdonly = text("H5F_ACC_RDONLY"), def = text("H5P_DEFAULT"),
          dopen = text("H5Dopen"), d = text("d"), dread = text("H5Dread"), type = text("H5T_NATIVE_DOUBLE"),
          all = text("H5S_ALL"), fclose = text("H5Fclose");
    int folderNumber = 0;
    for (int files : {0, 100, 1000}) {
        std::vector<double> kvStart, kvWant, kvAgain, cStart, cWant;
        for (int trial = 0; trial < 3; ++trial) {
            const std::filesystem::path folder = dir / ("plugins" + std::to_string(folderNumber++));
            makePluginFolder(folder, files);
            ::setenv("HDF5_PLUGIN_PATH", folder.c_str(), 1);
            // The module: a call after the library started anew, then wants.
            h5.call({close.get()});
            kvStart.push_back(seconds([&] { h5.call({version.get()}); }));
            const Array file = number(h5.call({fopen.get(), name.get(), rdonly.get(), def.get()}));
            const Array dataset = number(h5.call({dopen.get(), file.get(), d.get()}));
            const std::vector<const krArray*> read{dread.get(), dataset.get(), type.get(), all.get(), all.get(),
                                                   def.get()};
            kvWant.push_back(seconds([&] { h5.call(read, nullptr, true); }));
            kvAgain.push_back(seconds([&] { h5.call(read, nullptr, true); }));
            h5.call({fclose.get(), file.get()});
            // The C API with the library's own on-demand loading, on the
            // same folder's files (which it has not loaded: it lets go of
            // what is no plug-in of the filter it looks for).
            H5close();
            cStart.push_back(seconds([] { H5open(); }));
            unsigned loading = 0;
            H5PLget_loading_state(&loading);
            H5PLset_loading_state(H5PL_ALL_PLUGIN);
            cWant.push_back(seconds([] { H5Zfilter_avail(kAbsentFilter); }));
            H5PLset_loading_state(loading);
            H5Eclear2(H5E_DEFAULT);
            std::filesystem::remove_all(folder);
        }
        std::printf("%6d | %10.3f %12.3f %10.3f | %10.3f %12.3f\n", files, median(kvStart) * 1e3,
                    median(kvWant) * 1e3, median(kvAgain) * 1e3, median(cStart) * 1e3, median(cWant) * 1e3);
        std::fflush(stdout);
    }
    ::unsetenv("HDF5_PLUGIN_PATH");
    h5.call({close.get()});
    std::printf("(kv start: the first call through the module after the library started, what every caller pays;\n"
                " kv want: the first read of data stored through a filter no plug-in provides, which reads the folder;\n"
                " kv again: the same read once more; C start: the library's start; C want: the library's search for that\n"
                " filter, made at every call that misses it)\n");
}

// The work of `calls` settled calls of one kind, for an instruction
// counter: run under callgrind with --toggle-collect=*profiledCalls*, the
// instructions counted over the calls made is the cost of one. Kept out of
// line so that the counter can find it.
[[gnu::noinline]] void profiledCalls(const std::function<void()>& call, long calls) {
    for (long i = 0; i < calls; ++i) call();
}

// "profile KIND N": N settled calls of one kind made after a few to settle,
// and nothing else timed: one-element reads of the plain dataset ("read"),
// bare queries ("query"), or an operation of the cost table ("listing",
// "attribute", "open"; with "-c" after it, the same through the C API).
int profile(Bridge& h5, const std::filesystem::path& dir, const std::string& kind, long calls) {
    constexpr hsize_t kElements = 2000, kElement = kElements / 2 + 17;
    const std::string path = (dir / "profile.h5").string();
    {
        const hid_t space = H5Screate_simple(1, &kElements, nullptr);
        std::vector<double> values(kElements);
        for (hsize_t i = 0; i < kElements; ++i) values[i] = double(i);
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t plain = H5Dcreate2(file, "plain", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dwrite(plain, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        H5Dclose(plain);
        H5Fclose(file);
        H5Sclose(space);
    }
    Array op = text("H5Fopen"), file = text(path.c_str()), rdonly = text("H5F_ACC_RDONLY"), def = text("H5P_DEFAULT");
    const double fileId = h5.call({op.get(), file.get(), rdonly.get(), def.get()});
    Array dopen = text("H5Dopen"), fileArg = number(fileId), dname = text("plain");
    const double datasetId = h5.call({dopen.get(), fileArg.get(), dname.get()});
    const hid_t fileSpace = H5Dget_space(h5bridge::decodeHid(datasetId));
    const hsize_t one = 1;
    H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, &kElement, nullptr, &one, nullptr);
    const hid_t memorySpace = H5Screate_simple(1, &one, nullptr);
    Array dread = text("H5Dread"), datasetArg = number(datasetId), type = text("H5T_NATIVE_DOUBLE"),
          memoryArg = number(h5bridge::encodeHid(memorySpace)), fileSpaceArg = number(h5bridge::encodeHid(fileSpace));
    Array npoints = text("H5Sget_simple_extent_npoints");
    const std::vector<const krArray*> readArguments{dread.get(),     datasetArg.get(),   type.get(),
                                                    memoryArg.get(), fileSpaceArg.get(), def.get()};
    const std::vector<const krArray*> queryArguments{npoints.get(), fileSpaceArg.get()};
    std::function<void()> call;
    std::unique_ptr<CostSubjects> subjects;
    const std::string costPath = (dir / "costs.h5").string(), small = (dir / "small.h5").string();
    const bool direct = kind.size() > 2 && kind.compare(kind.size() - 2, 2, "-c") == 0;
    const std::string costKind = direct ? kind.substr(0, kind.size() - 2) : kind;
    if (costKind == "listing" || costKind == "attribute" || costKind == "open") {
        makeCostFile(costPath, kCostLinks);
        makeCostFile(small, 0);
        serveListingCallback();
        subjects = std::make_unique<CostSubjects>(h5, costPath);
        const CostCalls calls = subjects->calls(costKind, small);
        call = direct ? calls.direct : calls.module;
    } else if (kind == "read") {
        call = [&] {
            Array result;
            h5.call(readArguments, &result);
        };
    } else if (kind == "query") {
        call = [&] { h5.call(queryArguments); };
    } else {
        std::fprintf(stderr, "profile: read, query, listing, attribute or open, not %s\n", kind.c_str());
        return 2;
    }
    for (int i = 0; i < 20; ++i) call();
    profiledCalls(call, calls);
    subjects.reset();
    H5Sclose(memorySpace);
    H5Sclose(fileSpace);
    Array dclose = text("H5Dclose"), fclose = text("H5Fclose");
    h5.call({dclose.get(), datasetArg.get()});
    h5.call({fclose.get(), fileArg.get()});
    return 0;
}

// The module measured: the build's own, or the one KORVEL_BENCH_MODULE
// names (another build's copy, so that two builds are measured in turn on
// the same machine's load).
std::filesystem::path measuredModule() {
    const char* other = std::getenv("KORVEL_BENCH_MODULE");
    if (other && other[0] == '/') return other;
    return std::filesystem::path(KORVEL_BENCH_STAGE) / "bin/win32/h5bridge.dll";
}

}  // namespace

// An argument, if given, is the one size to run, in MB; "reads" runs only
// the one-element reads, "costs" only the settled operations' table (and
// "costs KIND" only its row of that operation),
// "plugins" only the plug-in folders' table; "saves" only the read-write
// opens' table;
// "profile KIND N" makes N calls of one kind for an instruction counter.
int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "profile") {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("h5bench." + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        int status = 2;
        {
            Bridge h5(measuredModule());
            status = profile(h5, dir, argv[2], std::strtol(argv[3], nullptr, 10));
        }
        std::filesystem::remove_all(dir);
        return status;
    }
    std::vector<size_t> megabytes = {8, 128, 1024};
    const bool onlyReads = argc > 1 && std::string(argv[1]) == "reads";
    const bool onlyCosts = argc > 1 && std::string(argv[1]) == "costs";
    const bool onlyPlugins = argc > 1 && std::string(argv[1]) == "plugins";
    const bool onlySaves = argc > 1 && std::string(argv[1]) == "saves";
    if (onlyReads || onlyCosts || onlyPlugins || onlySaves) megabytes.clear();
    if (onlyCosts && argc > 2 && std::string(argv[2]) != "listing" && std::string(argv[2]) != "attribute" &&
        std::string(argv[2]) != "open") {
        std::fprintf(stderr, "costs: listing, attribute or open, not %s\n", argv[2]);
        return 2;
    }
    if (argc > 1 && !onlyReads && !onlyCosts && !onlyPlugins && !onlySaves) {
        char* end = nullptr;
        const long mb = std::strtol(argv[1], &end, 10);
        if (*end != '\0' || mb < 1 || mb > 65536) {
            std::fprintf(stderr, "usage: %s [size in MB, 1 to 65536 | reads | costs [KIND] | plugins | saves | profile KIND N]\n", argv[0]);
            return 2;
        }
        megabytes = {static_cast<size_t>(mb)};
    }
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("h5bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const bool all = !onlyReads && !onlyCosts && !onlyPlugins && !onlySaves;
    const CallCost openFirst =
        (all || onlyCosts) && (argc < 3 || std::string(argv[2]) == "open") ? libraryOpenFirst((dir / "small.h5").string())
                                                                           : CallCost{};
    Bridge h5(measuredModule());

    if (megabytes.size() > 0) {
        std::printf("%-11s %5s | %7s %7s %7s | %7s %7s %7s %7s | %6s %6s %6s | %6s %6s\n", "layout", "MB", "C w",
                    "kv w", "py w", "C r", "C r new", "kv r", "py r", "kv/C w", "kv/C r", "r new", "/py w", "/py r");
    }
    for (const Layout layout : {Layout{"contiguous", false}, Layout{"chunked", true}}) {
        for (size_t mb : megabytes) {
            const size_t n = mb * 1024 * 1024 / sizeof(double);
            LargeBlock values(n), owned(n);
            for (size_t i = 0; i < n; ++i) values.data()[i] = double(i);
            Array array(krCreateDoubleMatrix_730(n, 1, krREAL));
            std::copy(values.data(), values.data() + n, krGetPr(array.get()));
            const std::string path = (dir / "bench.h5").string();
            // The ways take turns, each trial in another order, so that none
            // meets a warmer cache than the others; a warm-up round first.
            const int trials = mb >= 1024 ? 5 : 9;
            std::vector<double> cw, cr, crNew, kw, kr, pw, pr;
            for (int t = -1; t < trials; ++t) {
                for (int k = 0; k < 4; ++k) {
                    switch ((k + std::max(t, 0)) % 4) {
                    case 0: {
                        const Times m = directApi(path, values.data(), n, layout.chunked, owned.data());
                        if (t >= 0) cw.push_back(m.write), cr.push_back(m.read);
                        break;
                    }
                    case 1: {
                        const Times m = directApi(path, values.data(), n, layout.chunked, nullptr);
                        if (t >= 0) cw.push_back(m.write), crNew.push_back(m.read);
                        break;
                    }
                    case 2: {
                        const Times m = throughModule(h5, path, array.get(), layout.chunked);
                        if (t >= 0) kw.push_back(m.write), kr.push_back(m.read);
                        break;
                    }
                    default: {
                        const Times m = throughH5py(path, n, layout.chunked);
                        if (t >= 0 && m.write > 0) pw.push_back(m.write), pr.push_back(m.read);
                    }
                    }
                }
            }
            auto rate = [mb](double s) { return s > 0 ? double(mb) / s : 0.0; };
            const double c_w = median(cw), c_r = median(cr), c_rn = median(crNew), k_w = median(kw), k_r = median(kr),
                         p_w = median(pw), p_r = median(pr);
            std::printf("%-11s %5zu | %7.0f %7.0f %7.0f | %7.0f %7.0f %7.0f %7.0f | %6.2f %6.2f %6.2f | %6.2f %6.2f\n",
                        layout.name, mb, rate(c_w), rate(k_w), rate(p_w), rate(c_r), rate(c_rn), rate(k_r), rate(p_r),
                        c_w / k_w, c_r / k_r, c_rn / k_r, p_w > 0 ? p_w / k_w : 0.0, p_r > 0 ? p_r / k_r : 0.0);
            std::fflush(stdout);
            std::filesystem::remove(path);
        }
    }
    if (megabytes.size() > 0) {
        std::printf(
            "(throughput in MB/s, medians of alternating trials; kv = through h5bridge with arrays; C = the HDF5 C\n"
            " API directly, reading into memory it owns (C r) or into a new block per read (C r new); ratios are\n"
            " kv throughput over the peer's, so above 1 the module is faster)\n");
    }
    if (all || onlyReads) oneElementTable(h5, dir);
    if (all || onlyCosts) costTable(h5, dir, onlyCosts && argc > 2 ? argv[2] : "", openFirst);
    if (all || onlySaves) saveTable(h5, dir);
    if (all || onlyPlugins) pluginTable(h5, dir);
    std::filesystem::remove_all(dir);
    return 0;
}
