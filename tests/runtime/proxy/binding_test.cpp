// Loading and binding the runtime core libraries: a missing entry point, a
// missing library and the retry, the trace of the loads and the
// floating-point masking of the loading thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy_test_support.h"

namespace korvel::test::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The binding position of a row, counted over the three tables.
size_t rowIndex(const std::string& name) {
    size_t i = 0;
    for (const char* def : {"libkr.def", "libdfx.def", "vdpksn.def"})
        for (const auto& row : tableRows(def)) {
            if (row.name == name) return i;
            ++i;
        }
    return i;
}

std::vector<std::string> without(const std::vector<std::string>& all, const std::string& prefix) {
    std::vector<std::string> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const std::string& l) { return l.rfind(prefix, 0) != 0; });
    return out;
}

std::vector<std::string> only(const std::vector<std::string>& all, const std::string& prefix) {
    std::vector<std::string> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return out;
}

fs::path slotProbe(const fs::path& root) {
    copyInto(probes() / "proxy_slot_probe.exe", root / "runtime/win32");
    return root / "runtime/win32/proxy_slot_probe.exe";
}

TEST(Binding, MissingEntryPointStopsAtItsRow) {
    TempDir t;
    install(t / "inst", true, probes() / "vdpksn_lacking.dll");
    auto r = runProcess({slotProbe(t / "inst").string(), "init", "forward"}, {"VDPKSNRT_VERBOSE"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_THAT(out[0], StartsWith("My Own Exception: Fatal error finding symbol vdpGetID in " +
                                   (t / "inst/bin/win32/vdpksn.dll").string() + " Error: "));
    EXPECT_EQ(out[1], "initialize=0");
    // Everything before the row bound, the row and everything after null.
    EXPECT_EQ(out[2], "rows=446 bound=" + std::to_string(rowIndex("vdpGetID")) + " first_null=vdpGetID bound_after=0");
    // The array library is bound, the mutex entries only in part (release
    // comes before the failing row, acquire after it): forwarders still
    // answer, and nothing is released that was not taken.
    ASSERT_LT(rowIndex("vdpReleaseMutex"), rowIndex("vdpGetID"));
    ASSERT_GT(rowIndex("vdpAcquireMutex"), rowIndex("vdpGetID"));
    ASSERT_LT(rowIndex("vdpGetInf"), rowIndex("vdpGetID"));
    EXPECT_EQ(out[3], "eps=2.22045e-16 inf=inf");
}

TEST(Binding, MissingArrayLibraryBindsNothing) {
    TempDir t;
    install(t / "inst", true);
    fs::remove(t / "inst/bin/win32/libkr.dll");
    auto r = runProcess({slotProbe(t / "inst").string(), "init"}, {"VDPKSNRT_VERBOSE=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string lib = (t / "inst/bin/win32/libkr.dll").string();
    auto out = without(lines(r.out), "Loading ");
    ASSERT_EQ(out.size(), 9u) << r.out;  // six folder lines first
    EXPECT_THAT(out[6], StartsWith("My Own Exception: Fatal error loading library " + lib + " Error: "));
    EXPECT_THAT(out[6], HasSubstr("libkr.dll"));
    EXPECT_EQ(out[7], "initialize=0");
    EXPECT_EQ(out[8], "rows=446 bound=0 first_null=krGetIr_700 bound_after=0");
    EXPECT_THAT(only(lines(r.out), "Loading "), ElementsAre("Loading " + lib));
}

TEST(Binding, RetryAfterMissingLibraryCompletesWithoutLoadingTwice) {
    TempDir t;
    install(t / "inst", true);
    const fs::path bin = t / "inst/bin/win32";
    fs::remove(bin / "vdpksn.dll");
    auto r = runProcess({slotProbe(t / "inst").string(), "init", "copy", (stageBin() / "vdpksn.dll").string(),
                         (bin / "vdpksn.dll").string(), "init", "loaded", "libkr.dll", "loaded", "vdpksn.dll"},
                        {"VDPKSNRT_VERBOSE=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto all = lines(r.out);
    const std::string dir = bin.string() + "/";
    EXPECT_THAT(only(all, "Loading "),
                ElementsAre("Loading " + dir + "libkr.dll", "Loading " + dir + "libdfx.dll",
                            "Loading " + dir + "vdpksn.dll", "Loading " + dir + "libkr.dll",
                            "Loading " + dir + "libdfx.dll", "Loading " + dir + "vdpksn.dll"));
    auto out = without(all, "Loading ");
    ASSERT_EQ(out.size(), 13u) << r.out;
    EXPECT_THAT(out[6], StartsWith("My Own Exception: Fatal error loading library " + dir + "vdpksn.dll Error: "));
    EXPECT_EQ(out[7], "initialize=0");
    EXPECT_EQ(out[8], "rows=446 bound=152 first_null=array_ref_number_of_nonzeros bound_after=0");
    EXPECT_EQ(out[9], "initialize=1");
    EXPECT_EQ(out[10], "rows=446 bound=446 first_null=none bound_after=0");
    EXPECT_EQ(out[11], "loaded libkr.dll=1");
    EXPECT_EQ(out[12], "loaded vdpksn.dll=1");
}

TEST(Binding, LoadingMasksFloatingPointExceptions) {
    TempDir t;
    install(t / "inst", true);
    auto r = runProcess({(t / "inst/runtime/win32/proxy_linked_probe.exe").string(), "fpu"}, {"VDPKSNRT_VERBOSE"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Division by zero, invalid and overflow were unmasked before.
    EXPECT_THAT(lines(r.out), ElementsAre("main", "before sse=0x32 x87=0x32", "initialize=1",
                                          "after sse=0x3f x87=0x3f"));
}

}  // namespace
}  // namespace korvel::test::proxy
