#pragma once
// The TIFF module under test, loaded through the host, and the arrays and
// files its tests pass around.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"

namespace tiffgate_test {

using korvel::host::Array;
using korvel::host::CallResult;

Array text(const std::string& s);
Array num(double x);
Array row(const std::vector<double>& values);
// rows-by-columns double matrix from a column-major list.
Array matrix(std::size_t rows, std::size_t columns, const std::vector<double>& columnMajor);
Array uint64Of(std::vector<uint64_t> values);
Array bytes(const std::vector<uint8_t>& values);

// An n-by-m(-by-p) array of the class whose element (i, j, k) is
// patternValue(cls, i, j, k); p = 0 makes it 2-D.
Array patternImage(krClassID cls, std::size_t n, std::size_t m, std::size_t p);
// The value the tests put at (i, j, k) for a class; the oracle scripts
// compute the same (see patternPython).
double patternValue(krClassID cls, std::size_t i, std::size_t j, std::size_t k);
// numpy code of a function pattern(dtype, shape) giving the same values for
// an array of shape (rows, columns[, samples]).
std::string patternPython();

// Element (i, j, k) of a numeric or logical array as a double.
double elementAt(const krArray* a, std::size_t i, std::size_t j, std::size_t k = 0);
std::vector<double> valuesOf(const krArray* a);
std::string textOf(const krArray* a);

// One module instance; unloaded (its exit hook run) with the object.
class Gate {
public:
    Gate();
    CallResult call(int nlhs, std::initializer_list<const krArray*> args);
    CallResult call(const char* command, std::initializer_list<const krArray*> args, int nlhs = 1);
    // open(path, mode) -> id array (fails the test on error).
    Array open(const std::filesystem::path& path, const char* mode);
    void close(const krArray* id);
    // setField with a double value, or any value array; fails the test on error.
    void set(const krArray* id, double tag, double value);
    void set(const krArray* id, double tag, const krArray* value);
    CallResult get(const krArray* id, double tag);
    korvel::host::Module& module() { return *module_; }
    std::unique_ptr<korvel::host::Module> release() { return std::move(module_); }

private:
    std::unique_ptr<korvel::host::Module> module_;
};

// The error identifier of a failed call, "" when it succeeded.
std::string errorOf(const CallResult& r);

#define EXPECT_OK(r) EXPECT_TRUE((r).ok()) << (r).error->identifier << ": " << (r).error->message
#define ASSERT_OK(r) ASSERT_TRUE((r).ok()) << (r).error->identifier << ": " << (r).error->message

// Runs a libtiff tool; its standard output and error together.
std::string runTool(const std::vector<std::string>& argv);
// Runs an oracle script; its standard output (the test fails on a non-zero exit).
std::string oracle(const std::string& script);

}  // namespace tiffgate_test

namespace tiffgate_test {
// The n-by-m(-by-p) block of the pattern whose first element is image
// element (r0, c0, k0); p = 0 makes it 2-D.
Array patternBlock(krClassID cls, std::size_t r0, std::size_t c0, std::size_t k0, std::size_t n, std::size_t m,
                   std::size_t p);
}  // namespace tiffgate_test
