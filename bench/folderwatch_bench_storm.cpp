// Storms of changes against the current-folder monitor, seed after seed:
// workers make random changes in the watched tree at once (creates,
// appends, renames within the tree, out of it and into it, exchanges of
// folders and of a folder with a file, folders removed whole, moves out and
// back), a listener keeps a file browser's view, and once the monitor has
// read everything the view is compared with the disk (the storm is the one
// of the monitor's test, tests/desktop/folderwatch/folder_storm.h).
//
//   folderwatch_bench_storm [runs [workers [operations [first seed [regime]]]]]
//                                               (500, 4, 1000, 1, plain)
//
// The regime: "plain" (in this process, as whoever runs it), "closed" (a
// plain user, user 65534 when run as root, whose workers also close
// folders with modes 000, 0100, 0300 and 0500 and open them again) or
// "mounts" (bind, recursive bind and tmpfs mounts made and removed inside
// the tree; root); those two run each storm in a child process, and say
// why when they cannot run here.
//
// Prints each run that differs and the count of runs that lost anything
// (an entry on disk missing from the view, or one gone from the disk still
// in it) without being told that the watch was lost; 0 is expected. Runs
// whose watch was told lost (inotify's queue overflowed) are counted apart.
// It never fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "folder_storm.h"

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
    const int workers = argc > 2 ? std::atoi(argv[2]) : 4;
    const int operations = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int first = argc > 4 ? std::atoi(argv[4]) : 1;
    const char* named = argc > 5 ? argv[5] : "plain";
    folderstorm::Regime regime = folderstorm::Regime::plain;
    if (std::strcmp(named, "closed") == 0) {
        regime = folderstorm::Regime::closedFolders;
    } else if (std::strcmp(named, "mounts") == 0) {
        regime = folderstorm::Regime::mounts;
    } else if (std::strcmp(named, "plain") != 0) {
        std::printf("regimes: plain, closed, mounts\n");
        return 0;
    }
    std::printf("%d storms of %d workers x %d operations, %s\n", runs, workers, operations,
                folderstorm::regimeName(regime));
    std::fflush(stdout);
    int silentLosses = 0, toldLost = 0, unsettled = 0;
    std::size_t told = 0;
    for (int seed = first; seed < first + runs; ++seed) {
        char pattern[] = "/tmp/folderwatch-storm-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::printf("no temporary folder\n");
            return 0;
        }
        std::string cannot;
        const auto limit = std::chrono::seconds(600);
        const auto outcome =
            regime == folderstorm::Regime::plain
                ? folderstorm::storm(pattern, static_cast<unsigned>(seed), workers, operations, limit)
                : folderstorm::stormInChild(pattern, static_cast<unsigned>(seed), workers, operations, limit, regime,
                                            cannot);
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        if (!cannot.empty()) {
            std::printf("the %s storms cannot run here: %s\n", folderstorm::regimeName(regime), cannot.c_str());
            return 0;
        }
        told += outcome.told;
        if (outcome.lost) {
            ++toldLost;
            std::printf("seed %d: the watch was told lost\n", seed);
        } else if (!outcome.settled) {
            ++unsettled;
            std::printf("seed %d: the monitor did not read everything in time %s\n", seed, outcome.example.c_str());
        } else if (!outcome.good()) {
            ++silentLosses;
            std::printf("seed %d: %zu missing, %zu stale (%s); told of it or above it:", seed, outcome.missing,
                        outcome.stale, outcome.example.c_str());
            for (const std::string& told : outcome.toldAboutExample) std::printf(" %s", told.c_str());
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    std::printf("\nruns %d, changes told %zu\n", runs, told);
    std::printf("runs that lost anything: %d\n", silentLosses);
    std::printf("runs told that the watch was lost: %d\n", toldLost);
    std::printf("runs that did not settle: %d\n", unsettled);
    if (silentLosses + toldLost + unsettled > 0) {
        std::printf("replay one: folderwatch_bench_storm 1 %d %d <seed> %s\n", workers, operations, named);
    }
    return 0;
}
