#pragma once
// The CDF modules under test, loaded through the host, and the arrays and
// tools their tests use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"

namespace cdf_test {

using korvel::host::Array;
using korvel::host::CallResult;

Array text(const std::string& s);
Array num(double x);
Array row(const std::vector<double>& values);
// An array of a class and dimensions holding the values in storage order.
Array typed(krClassID cls, std::vector<std::size_t> dims, const std::vector<double>& values);
Array logicals(const std::vector<bool>& values);

std::vector<double> valuesOf(const krArray* a);
std::vector<std::size_t> dimsOf(const krArray* a);
std::string textOf(const krArray* a);
std::vector<char16_t> charsOf(const krArray* a);

// The error identifier of a failed call, "" when it succeeded.
std::string errorOf(const CallResult& r);
std::string messageOf(const CallResult& r);

#define EXPECT_OK(r) EXPECT_TRUE((r).ok()) << (r).error->identifier << ": " << (r).error->message
#define ASSERT_OK(r) ASSERT_TRUE((r).ok()) << (r).error->identifier << ": " << (r).error->message

// One module instance (cdfgate.dll or cdfquickread.dll); unloaded with the
// object. The environment's "permute" is served while one exists.
class Module {
public:
    explicit Module(const char* file);
    ~Module();
    CallResult call(const std::vector<const krArray*>& args, int nlhs = 1);
    korvel::host::Module& module() { return *module_; }
    std::unique_ptr<korvel::host::Module> release() { return std::move(module_); }

private:
    std::unique_ptr<korvel::host::Module> module_;
};

// cdfgate with its commands by name.
class Gate : public Module {
public:
    Gate() : Module("cdfgate.dll") {}
    CallResult run(const char* command, std::initializer_list<const krArray*> args, int nlhs = 1);
    // The command's first result; fails the test on error.
    Array get(const char* command, std::initializer_list<const krArray*> args);
    void ok(const char* command, std::initializer_list<const krArray*> args);
    Array create(const std::filesystem::path& p) { return get("create", {text(p.string()).get()}); }
    Array open(const std::filesystem::path& p) { return get("open", {text(p.string()).get()}); }
};

// JCDF's CdfList -data of a file, its text as UTF-8.
std::string jcdfList(const std::filesystem::path& file);

}  // namespace cdf_test
