// The installed libraries export exactly the names their tables give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "proxy_test_support.h"

namespace korvel::test::proxy {
namespace {

std::vector<TableRow> table(const char* def) { return tableRows(def); }

std::set<std::string> exported(const fs::path& lib) {
    auto r = runProcess({KORVEL_PROXY_TEST_NM, "-D", "--defined-only", lib.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> names;
    for (const auto& l : lines(r.out)) {
        // nm puts the symbol name last on the line, so the text after the last space is the name.
        auto space = l.rfind(' ');
        if (space != std::string::npos) names.insert(l.substr(space + 1));
    }
    return names;
}

std::set<std::string> names(const std::vector<TableRow>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.name);
    return out;
}

TEST(Exports, TablesHoldTheBindingRows) {
    EXPECT_EQ(table("libkr.def").size(), 141u);
    EXPECT_EQ(table("libdfx.def").size(), 11u);
    EXPECT_EQ(table("vdpksn.def").size(), 294u);
    // A set drops repeated names, so 294 here too means that no name occurs twice in the table.
    EXPECT_EQ(names(table("vdpksn.def")).size(), 294u);
}

TEST(Exports, ProxyExportsItsForwardersAndEntryPoints) {
    std::set<std::string> want = {
        "vdpFeval_proxy", "vdpKvrFeval_proxy", "vdpKvrVFeval_proxy", "vdpFevalIsLoaded", "vdpKvrVFevalIsLoaded",
        "vdpksnInitialize_proxy", "vdpInitializeApplication_proxy", "vdpDisplayStartMessage_proxy",
        "vdpksnrtPrintMessage",
        // The entry points with C++ names, as their types encode them.
        "_Z20init_proxy_librariesv", "_Z18libkr_init_libraryv", "_Z19libdfx_init_libraryv",
        "_Z24libovvdpksn_init_libraryv", "_Z26vdpksnrtGetSentinelLibNameB5cxx11v", "_Z19vdpksnrtIsLibLoadedPKc"};
    // The suffix depends on the row's family: one containing _INTERNAL gives name +
    // "Internal_proxy", any other gives name + "_proxy".
    for (const char* def : {"libkr.def", "libdfx.def", "vdpksn.def"})
        for (const auto& r : table(def))
            want.insert(r.name + (r.family.find("_INTERNAL") != std::string::npos ? "Internal_proxy" : "_proxy"));
    // 141 + 11 + 294 table rows plus the 15 names listed above make 461; two equal names would
    // shrink the set.
    ASSERT_EQ(want.size(), 461u);
    EXPECT_EQ(exported(stageRuntime() / "vdpksnrt713.dll"), want);
}

TEST(Exports, RuntimeLibrariesExportTheirTables) {
    // The core's table, and the one entry point the cache-folder module links.
    auto core = names(table("vdpksn.def"));
    core.insert("vdpGetComponentCacheDir");
    EXPECT_EQ(exported(stageBin() / "vdpksn.dll"), core);
    EXPECT_EQ(exported(stageBin() / "libdfx.dll"), names(table("libdfx.def")));
    auto kr = exported(stageBin() / "libkr.dll");
    // Checked in one direction, so further exports of libkr.dll do not fail the test.
    for (const auto& n : names(table("libkr.def"))) EXPECT_TRUE(kr.count(n)) << n;
}

}  // namespace
}  // namespace korvel::test::proxy
