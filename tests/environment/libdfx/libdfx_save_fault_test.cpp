// The data file's write under a kill or a failing system call at each of
// its calls through the write door: made anew with "w" (over a file and
// where there is none) and written back after "u". The name holds the old
// file or the new one, whole as the library reads it back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "entries/libdfx.h"
#include "libkr_host.h"
#include "save_fault_sweep.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Puts a 1x2 double array named `name` holding `value`, true when put.
bool putValue(dfxFile* f, const char* name, double value) {
    krArray* a = krCreateDoubleMatrix_730(1, 2, krREAL);
    krGetPr(a)[0] = value;
    krGetPr(a)[1] = -value;
    const bool put = dfxPutVariable(f, name, a) == 0;
    krDestroyArray(a);
    return put;
}

// The names and first values the library reads back, as one text.
std::string readBack(const fs::path& path) {
    dfxFile* f = dfxOpen(path.c_str(), "r");
    if (!f) return "unreadable";
    std::string text;
    for (const char* name : {"a", "b"}) {
        if (krArray* a = dfxGetVariable(f, name)) {
            text += std::string(name) + "=" + std::to_string(krGetPr(a)[0]) + " ";
            krDestroyArray(a);
        }
    }
    dfxClose(f);
    return text;
}

}  // namespace

TEST(DataFileSaveFaults, AWriteLeavesTheOldFileOrTheNewWholeAtEachFault) {
    const korvel::test::SweepFolder dir;
    const fs::path path = dir / "f.dfx";
    struct Case {
        const char* label;
        bool exists;
        const char* mode;
    };
    const Case cases[] = {{"\"w\", a new file", false, "w"}, {"\"w\" over a file", true, "w"}, {"\"u\"", true, "u"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool update = std::strcmp(c.mode, "u") == 0;
        dfxFile* opened = nullptr;
        const auto prepare = [&] {
            fs::remove_all(dir.path());
            fs::create_directories(dir.path());
            if (!c.exists) return;
            dfxFile* f = dfxOpen(path.c_str(), "w");
            ASSERT_TRUE(f && putValue(f, "a", 1.0));
            ASSERT_EQ(dfxClose(f), 0);
        };
        // "u" reads the file before the save (unswept); the save puts a
        // variable and closes, which writes the file back.
        const auto setUp = [&] { opened = update ? dfxOpen(path.c_str(), "u") : nullptr; };
        const auto save = [&] {
            dfxFile* f = opened ? opened : dfxOpen(path.c_str(), c.mode);
            opened = nullptr;
            if (!f) return false;
            if (!update) putValue(f, "a", 1.0);
            putValue(f, "b", 2.0);
            return dfxClose(f) == 0;
        };
        prepare();
        const std::string oldBytes = c.exists ? korvel::test::readFile(path) : "";
        if (c.exists) {
            EXPECT_EQ(readBack(path), "a=1.000000 ");
        }
        setUp();
        ASSERT_TRUE(save());
        const std::string newBytes = korvel::test::readFile(path);
        EXPECT_EQ(readBack(path), "a=1.000000 b=2.000000 ");
        korvel::test::SaveSweep sweep;
        sweep.label = std::string("data file, ") + c.label;
        sweep.prepare = prepare;
        sweep.setUp = setUp;
        sweep.save = save;
        sweep.holds = [&]() -> std::string {
            std::error_code ec;
            if (!fs::exists(path, ec)) return c.exists ? "nothing" : "old";
            const std::string now = korvel::test::readFile(path);
            return c.exists && now == oldBytes ? "old" : now == newBytes ? "new" : "other: " + readBack(path);
        };
        sweep.folder = dir.path();
        sweep.errorsOf = korvel::test::distinctErrorsOfCall;
        const std::size_t points = korvel::test::sweepSave(sweep);
        EXPECT_GT(points, 0u);
        std::printf("%s: %zu points\n", sweep.label.c_str(), points);
    }
}
