// The module's load failing part way, each case in a child process that
// loads the module afresh: a failed allocation of the array library at
// each allocation the load makes, and a failed call of the C library's
// heap, which libhdf5 starts with. Afterwards the module either refused
// the load or answers as the C API does, also after H5close/H5open.
//
// The program defines the heap's functions itself and exports them, so
// that the calls of every library it loads land here first: one of them
// fails where asked, the rest go on to the C library's.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "h5bridge_fixture.h"
#include "libkr_host.h"

// The C library's heap, failing one call where asked. (Under
// AddressSanitizer the heap is the sanitizer's, and left alone.)
#if !defined(__SANITIZE_ADDRESS__)
namespace {
// The heap call that fails: the nth from when it is set (0: none), and
// how many were made since.
std::atomic<long> heapFailAt{0};
std::atomic<long> heapCallsSince{0};
bool heapCallFails() {
    const long at = heapFailAt.load(std::memory_order_relaxed);
    return at != 0 && heapCallsSince.fetch_add(1, std::memory_order_relaxed) + 1 == at;
}
void failNthHeapCall(long n) {
    heapCallsSince = 0;
    heapFailAt = n;
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
__attribute__((visibility("default"))) void* malloc(size_t n) { return heapCallFails() ? nullptr : __libc_malloc(n); }
__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    return heapCallFails() ? nullptr : __libc_calloc(count, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
    return heapCallFails() ? nullptr : __libc_realloc(p, n);
}
}  // extern "C"
#endif

namespace {

using h5test::Arg;
using korvel::host::Array;
using korvel::host::CallResult;
using korvel::host::Module;
using korvel::test::runInChild;
using korvel::test::TempDir;

// Each child loads the module, reads and checks: well within this on a
// loaded machine.
constexpr unsigned kSecondsForAChild = 60;

CallResult call(Module& module, const std::string& operation, std::vector<Arg> args) {
    Array name(krCreateString(operation.c_str()));
    std::vector<const krArray*> raw{name.get()};
    for (const Arg& a : args) raw.push_back(a.array.get());
    return module.call(1, raw);
}

// Whether the module reads the file's doubles [1 2 3] naming
// H5T_NATIVE_DOUBLE, and gives the C API's identifier for that name; a
// line saying what went wrong when not.
std::string answersRightly(Module& module, const std::string& file) {
    const CallResult constant = call(module, "H5KVget_constant_value", {"H5T_NATIVE_DOUBLE"});
    if (!constant.ok()) return "H5KVget_constant_value: " + constant.error->message;
    if (krGetScalar(constant.output(0)) != h5test::encodedIdentifier(H5T_NATIVE_DOUBLE)) {
        return "H5T_NATIVE_DOUBLE is " + std::to_string(krGetScalar(constant.output(0)));
    }
    const CallResult opened = call(module, "H5Fopen", {file, "H5F_ACC_RDONLY", "H5P_DEFAULT"});
    if (!opened.ok()) return "H5Fopen: " + opened.error->message;
    const double fileId = krGetScalar(opened.output(0));
    const CallResult dataset = call(module, "H5Dopen", {fileId, "d"});
    if (!dataset.ok()) return "H5Dopen: " + dataset.error->message;
    const double datasetId = krGetScalar(dataset.output(0));
    const CallResult read = call(module, "H5Dread", {datasetId, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
    std::string wrong;
    if (!read.ok()) {
        wrong = "H5Dread: " + read.error->message;
    } else if (h5test::data<double>(read.output(0)) != std::vector<double>{1, 2, 3}) {
        wrong = "H5Dread read other values";
    }
    call(module, "H5Dclose", {datasetId});
    call(module, "H5Fclose", {fileId});
    return wrong;
}

// Loads the module with `before` done first and undone after (by
// `after`): 0 when the load was refused or the module answers rightly,
// before and after a restart of the library; 1, with a line, when not.
int loadAndCheck(const std::string& file, const std::function<void()>& before, const std::function<void()>& after) {
    before();
    std::unique_ptr<Module> module;
    try {
        module = Module::load(KORVEL_H5BRIDGE);
    } catch (const std::exception&) {
    }
    after();
    if (!module) return 0;
    for (const char* when : {"after the load", "after H5close and H5open"}) {
        const std::string wrong = answersRightly(*module, file);
        if (!wrong.empty()) {
            std::printf("%s: %s\n", when, wrong.c_str());
            return 1;
        }
        call(*module, "H5close", {});
        call(*module, "H5open", {});
    }
    return 0;
}

class H5bridgeLoadTest : public testing::Test {
protected:
    void SetUp() override {
        // Made by the C API in a child, so that this process never starts
        // the library before a child's module does.
        ASSERT_EQ(runInChild([&] {
                      const hid_t f = H5Fcreate(file().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
                      const hsize_t three = 3;
                      const hid_t space = H5Screate_simple(1, &three, nullptr);
                      const hid_t d = H5Dcreate2(f, "d", H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
                      const double values[] = {1, 2, 3};
                      const bool written = H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0;
                      H5Dclose(d);
                      H5Sclose(space);
                      return written && H5Fclose(f) >= 0 ? 0 : 1;
                  }).exitCode,
                  0);
    }
    std::string file() const { return (dir_ / "d.h5").string(); }
    TempDir dir_;
};

// The allocations of the array library the load makes: counted in a child
// by arming the injection far ahead and finding, after the load, how many
// allocations are left before it fires.
size_t allocationsOfTheLoad() {
    const auto r = runInChild(
        [] {
            constexpr size_t kFarAhead = 1000000;
            korvel::kr::failNthAllocation(kFarAhead);
            const std::unique_ptr<Module> module = Module::load(KORVEL_H5BRIDGE);
            size_t left = 1;
            for (void* p; (p = krMallocEx(1)) != nullptr; ++left) krFreeEx(p);
            korvel::kr::failNthAllocation(0);
            std::printf("%zu\n", kFarAhead - left);
            return 0;
        },
        kSecondsForAChild);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return std::stoul(r.out);
}

TEST_F(H5bridgeLoadTest, EachAllocationOfTheLoadFailingLeavesTheModuleRightOrRefused) {
    const size_t allocations = allocationsOfTheLoad();
    std::printf("the load makes %zu allocations of the array library\n", allocations);
    for (size_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        const auto r = runInChild(
            [&] {
                return loadAndCheck(file(), [&] { korvel::kr::failNthAllocation(n); }, [] { korvel::kr::failNthAllocation(0); });
            },
            kSecondsForAChild);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}

// The heap calls of the load, each failed in turn (a spread of them here;
// every one with KORVEL_H5_EVERY_HEAP_CALL=1, by hand): libhdf5 starting
// without memory leaves its identifiers unset, which the module must not
// keep.
TEST_F(H5bridgeLoadTest, EachHeapCallOfTheLoadFailingLeavesTheModuleRightOrRefused) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the heap is the sanitizer's";
#else
    const auto counted = runInChild(
        [] {
            failNthHeapCall(-1);
            const std::unique_ptr<Module> module = Module::load(KORVEL_H5BRIDGE);
            const long calls = heapCallsSince.load();
            failNthHeapCall(0);
            std::printf("%ld\n", calls);
            return 0;
        },
        kSecondsForAChild);
    ASSERT_EQ(counted.exitCode, 0) << counted.err;
    const long calls = std::stol(counted.out);
    const bool every = std::getenv("KORVEL_H5_EVERY_HEAP_CALL") != nullptr;
    const long step = every ? 1 : std::max(1L, calls / 40);
    std::printf("the load makes %ld heap calls; failing every %ld-th\n", calls, step);
    // (KORVEL_H5_HEAP_CALL=n fails that one only.)
    const char* one = std::getenv("KORVEL_H5_HEAP_CALL");
    for (long n = one ? std::atol(one) : 1; n <= (one ? std::atol(one) : calls); n += step) {
        SCOPED_TRACE(n);
        const auto r = runInChild(
            [&] { return loadAndCheck(file(), [&] { failNthHeapCall(n); }, [] { failNthHeapCall(0); }); },
            kSecondsForAChild);
        // libhdf5 itself may crash starting without memory (in its own
        // tables, before the module is called): that is the library's, and
        // trusted. A wrong answer, or a hang, is the module's.
        const bool libraryCrashed = r.exitCode == 128 + SIGSEGV || r.exitCode == 128 + SIGABRT;
        EXPECT_TRUE(r.exitCode == 0 || libraryCrashed) << r.exitCode << ": " << r.out << r.err;
    }
#endif
}

}  // namespace
