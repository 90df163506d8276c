// Reads datasets of a file through the module the way the environment does
// (open the file read-only, then for each dataset: open it, ask its memory
// type, read it whole, close what was opened), in a process of its own: a
// damaged file must end a read with the module's error and leave a process
// that goes on reading and exits cleanly. --split opens FILE as a split
// file (members FILE-m.h5 and FILE-r.h5).
//
//   h5bridge_damaged_reader [--address-space=BYTES] [--split] MODULE FILE DATASET...
//
// Prints one line per dataset, "read: <elements>" or "error: <identifier>:
// <message>", and exits with 0.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"

using korvel::host::Array;
using korvel::host::CallResult;
using korvel::host::Module;

namespace {

Array text(const char* s) { return Array(krCreateString(s)); }

CallResult call(Module& module, const char* operation, const std::vector<const krArray*>& args) {
    Array name = text(operation);
    std::vector<const krArray*> all{name.get()};
    all.insert(all.end(), args.begin(), args.end());
    return module.call(1, all);
}

// The result of a call that worked, or null after printing its error.
Array succeeded(CallResult r) {
    if (r.ok()) return std::move(r.outputs[0]);
    std::printf("error: %s: %s\n", r.error->identifier.c_str(), r.error->message.c_str());
    return nullptr;
}

void readDataset(Module& module, const krArray* file, const char* datasetName) {
    Array defaults = text("H5P_DEFAULT"), all = text("H5S_ALL"), name = text(datasetName);
    Array dataset = succeeded(call(module, "H5Dopen", {file, name.get(), defaults.get()}));
    if (!dataset) return;
    if (Array type = succeeded(call(module, "H5KVget_mem_datatype", {dataset.get()}))) {
        Array data = succeeded(call(module, "H5Dread", {dataset.get(), type.get(), all.get(), all.get(), defaults.get()}));
        if (data) std::printf("read: %zu\n", krGetNumberOfElements(data.get()));
        call(module, "H5Tclose", {type.get()});
    }
    call(module, "H5Dclose", {dataset.get()});
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const char* limitOption = "--address-space=";
    if (argc > first && std::strncmp(argv[first], limitOption, std::strlen(limitOption)) == 0) {
        const rlim_t limit = std::strtoull(argv[first] + std::strlen(limitOption), nullptr, 10);
        const rlimit r{limit, limit};
        if (setrlimit(RLIMIT_AS, &r) != 0) {
            std::perror("setrlimit");
            return 2;
        }
        ++first;
    }
    const bool split = argc > first && std::strcmp(argv[first], "--split") == 0;
    if (split) ++first;
    if (argc - first < 3) {
        std::fprintf(stderr, "usage: %s [--address-space=BYTES] [--split] MODULE FILE DATASET...\n", argv[0]);
        return 2;
    }
    // A line reaches the parent even if the process dies after it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The environment's legal field names, which the module asks for.
    korvel::host::Host::instance().registerFunction(
        "genvarname", [](int, krArray* plhs[], int, krArray* prhs[]) { plhs[0] = krDuplicateArray(prhs[0]); });
    auto module = Module::load(argv[first]);
    Array rdonly = text("H5F_ACC_RDONLY"), defaults = text("H5P_DEFAULT"), fileName = text(argv[first + 1]);
    Array access = split ? succeeded(call(*module, "H5Pcreate", {text("H5P_FILE_ACCESS").get()})) : nullptr;
    if (access) {
        Array meta = text("-m.h5"), raw = text("-r.h5");
        call(*module, "H5Pset_fapl_split", {access.get(), meta.get(), defaults.get(), raw.get(), defaults.get()});
    }
    if (Array file = succeeded(
            call(*module, "H5Fopen", {fileName.get(), rdonly.get(), access ? access.get() : defaults.get()}))) {
        for (int i = first + 2; i < argc; ++i) readDataset(*module, file.get(), argv[i]);
        call(*module, "H5Fclose", {file.get()});
    }
    if (access) call(*module, "H5Pclose", {access.get()});
    module.reset();
    return 0;
}
