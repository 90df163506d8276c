// The lapack module answers the version of the installed LAPACK, as that
// library's own ilaver reports it.
#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "libkr.h"
#include "test_support.h"

extern "C" void ilaver_(int* major, int* minor, int* patch);

namespace {

using korvel::host::CallResult;
using korvel::host::Module;

// The zeroed buffer reads as empty text should the call write nothing.
std::string textOf(const krArray* a) {
    char buffer[128] = {};
    krGetString_730(a, buffer, sizeof buffer);
    return buffer;
}

TEST(LapackModule, AnswersTheInstalledVersionEvenWithNoResultAsked) {
    auto module = Module::load(korvel::test::stageBin() / "lapack.dll");
    int major = 0, minor = 0, patch = 0;
    ilaver_(&major, &minor, &patch);
    const std::string expected = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // Output 0 is read even when nlhs is 0, so the module must build its answer whether or not a
    // result is asked for.
    for (int nlhs : {0, 1}) {
        CallResult r = module->call(nlhs, {});
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(textOf(r.output(0)), expected);
    }
}

TEST(LapackModule, CountsAreCheckedResultsFirst) {
    auto module = Module::load(korvel::test::stageBin() / "lapack.dll");
    krArray* one = krCreateDoubleScalar(1);
    CallResult tooMany = module->call(1, {one});
    // This call breaks both limits, with two results and one argument; getting the outputs error
    // shows which count is tested first.
    CallResult both = module->call(2, {one});
    // Freed before the assertions, because a failing ASSERT returns from the test at once and
    // would skip it.
    krDestroyArray(one);
    ASSERT_FALSE(tooMany.ok());
    EXPECT_EQ(tooMany.error->identifier, "KORVEL:tooManyInputs");
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error->identifier, "KORVEL:tooManyOutputs");
}

}  // namespace
