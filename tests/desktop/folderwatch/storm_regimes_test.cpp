// The storm of the monitor's test where its plain storm does not look: a
// plain user whose folders are closed (000, 0100, 0300, 0500) and opened
// again while the storm goes on, and mounts (bind, recursive bind, tmpfs)
// made and removed inside the tree, in a mount namespace of the storm's
// own (root; skipped with the reason elsewhere). Once the monitor has read
// everything, the file browser's view is the disk's tree. A few seeds of
// each here; bench/folderwatch_bench_storm runs many.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "folder_storm.h"
#include "test_support.h"

namespace {

class StormRegimeTest : public testing::TestWithParam<folderstorm::Regime> {};

std::string replay(folderstorm::Regime regime, unsigned seed) {
    return std::string("replay: folderwatch_bench_storm 1 4 500 ") + std::to_string(seed) + " " +
           (regime == folderstorm::Regime::mounts ? "mounts" : "closed");
}

}  // namespace

TEST_P(StormRegimeTest, AFileBrowsersViewFollowsTheStorm) {
    const folderstorm::Regime regime = GetParam();
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + replay(regime, seed));
        korvel::test::TempDir top;
        std::string cannot;
        const auto outcome =
            folderstorm::stormInChild(top.path().string(), seed, 4, 500, korvel::test::hangLimit(), regime, cannot);
        if (!cannot.empty()) GTEST_SKIP() << cannot;
        std::string told;
        for (const std::string& path : outcome.toldAboutExample) told += " " + path;
        EXPECT_TRUE(outcome.settled) << outcome.example;
        EXPECT_FALSE(outcome.lost);
        EXPECT_EQ(outcome.missing, 0u) << outcome.example << "; told of it or above it:" << told;
        EXPECT_EQ(outcome.stale, 0u) << outcome.example << "; told of it or above it:" << told;
        std::printf("%s, seed %u: %zu changes told\n", folderstorm::regimeName(regime), seed, outcome.told);
    }
}

INSTANTIATE_TEST_SUITE_P(Regimes, StormRegimeTest,
                         testing::Values(folderstorm::Regime::closedFolders, folderstorm::Regime::mounts),
                         [](const testing::TestParamInfo<folderstorm::Regime>& info) {
                             return info.param == folderstorm::Regime::mounts ? std::string("Mounts")
                                                                              : std::string("ClosedFolders");
                         });
