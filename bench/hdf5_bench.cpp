// Dataset write and read throughput through h5bridge (as the environment
// calls it, with arrays) against the HDF5 C API called directly and against
// h5py, on the same sizes and layouts, measured in one run. Prints figures
// and ratios; never fails.
#include <hdf5.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host.h"
#include "identifiers.h"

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

std::pair<double, double> directApi(const std::string& path, const std::vector<double>& values, bool chunked) {
    const hsize_t n = values.size();
    const double write = seconds([&] {
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t space = H5Screate_simple(1, &n, nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        if (chunked) H5Pset_chunk(dcpl, 1, &kChunk);
        const hid_t dataset = H5Dcreate2(file, "d", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        H5Dclose(dataset);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(file);
    });
    // The result is a new array each time, as the module's is.
    const double read = seconds([&] {
        std::vector<double> back(values.size());
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t dataset = H5Dopen2(file, "d", H5P_DEFAULT);
        H5Dread(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data());
        H5Dclose(dataset);
        H5Fclose(file);
    });
    return {write, read};
}

class Bridge {
public:
    explicit Bridge(const std::filesystem::path& module) : module_(korvel::host::Module::load(module)) {}
    double call(const std::vector<const krArray*>& args, Array* result = nullptr) {
        korvel::host::CallResult r = module_->call(1, args);
        if (!r.ok()) std::printf("(module error %s: %s)\n", r.error->identifier.c_str(), r.error->message.c_str());
        const double value = r.ok() && r.outputs[0] ? krGetScalar(r.outputs[0].get()) : -1;
        if (result && r.ok()) *result = std::move(r.outputs[0]);
        return value;
    }

private:
    std::unique_ptr<korvel::host::Module> module_;
};

Array text(const char* s) { return Array(krCreateString(s)); }
Array number(double x) { return Array(krCreateDoubleScalar(x)); }

std::pair<double, double> throughModule(Bridge& h5, const std::string& path, const krArray* values, bool chunked) {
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
std::pair<double, double> throughH5py(const std::string& path, size_t n, bool chunked) {
    const std::string script =
        "import h5py, numpy as np, sys, time\n"
        "n = int(sys.argv[2]); data = np.arange(n, dtype='f8')\n"
        "t = time.perf_counter()\n"
        "with h5py.File(sys.argv[1], 'w') as f:\n"
        "    f.create_dataset('d', data=data, chunks=(131072,) if sys.argv[3] == '1' else None)\n"
        "w = time.perf_counter() - t; t = time.perf_counter()\n"
        "with h5py.File(sys.argv[1], 'r') as f:\n"
        "    back = f['d'][...]\n"
        "print(w, time.perf_counter() - t)\n";
    // Started without a shell: the script and the path are arguments.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, path, std::to_string(n), chunked ? "1" : "0"};
    int pipes[2];
    if (pipe(pipes) != 0) return {-1, -1};
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipes[1], 1);
        close(pipes[0]);
        std::vector<char*> args;
        for (std::string& s : argv) args.push_back(s.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipes[1]);
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(pipes[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    double write = -1, read = -1;
    if (std::sscanf(out.c_str(), "%lf %lf", &write, &read) != 2) return {-1, -1};
    return {write, read};
}

}  // namespace

int main(int argc, char** argv) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("h5bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    Bridge h5(std::filesystem::path(KORVEL_BENCH_STAGE) / "bin/win32/h5bridge.dll");
    std::vector<size_t> megabytes = {8, 128, 1024};
    if (argc > 1) megabytes = {static_cast<size_t>(std::atoi(argv[1]))};

    std::printf("%-11s %6s | %9s %9s %9s | %9s %9s %9s | %8s %8s %8s %8s\n", "layout", "MB", "C write", "kv write",
                "py write", "C read", "kv read", "py read", "kv/C w", "kv/C r", "kv/py w", "kv/py r");
    for (const Layout layout : {Layout{"contiguous", false}, Layout{"chunked", true}}) {
        for (size_t mb : megabytes) {
            const size_t n = mb * 1024 * 1024 / sizeof(double);
            std::vector<double> values(n);
            for (size_t i = 0; i < n; ++i) values[i] = double(i);
            Array array(krCreateDoubleMatrix_730(n, 1, krREAL));
            std::copy(values.begin(), values.end(), krGetPr(array.get()));
            const std::string path = (dir / "bench.h5").string();
            // The best of five runs (one for the largest size), the three
            // ways taking turns so that none meets a warmer cache than
            // the others.
            const int runs = mb >= 1024 ? 1 : 5;
            std::pair<double, double> c{1e300, 1e300}, kv = c, py = c;
            auto keepBest = [](std::pair<double, double>& best, std::pair<double, double> m) {
                best = {std::min(best.first, m.first), std::min(best.second, m.second)};
            };
            for (int r = 0; r < runs; ++r) {
                keepBest(c, directApi(path, values, layout.chunked));
                keepBest(kv, throughModule(h5, path, array.get(), layout.chunked));
                keepBest(py, throughH5py(path, n, layout.chunked));
            }
            auto rate = [mb](double s) { return s > 0 ? double(mb) / s : 0.0; };
            std::printf("%-11s %6zu | %9.0f %9.0f %9.0f | %9.0f %9.0f %9.0f | %8.2f %8.2f %8.2f %8.2f\n", layout.name, mb,
                        rate(c.first), rate(kv.first), rate(py.first), rate(c.second), rate(kv.second), rate(py.second),
                        rate(kv.first) / rate(c.first), rate(kv.second) / rate(c.second),
                        py.first > 0 ? rate(kv.first) / rate(py.first) : 0.0,
                        py.second > 0 ? rate(kv.second) / rate(py.second) : 0.0);
            std::fflush(stdout);
            std::filesystem::remove(path);
        }
    }
    std::printf("(throughput in MB/s; kv = through h5bridge with arrays, C = the HDF5 C API directly)\n");
    std::filesystem::remove_all(dir);
    return 0;
}
