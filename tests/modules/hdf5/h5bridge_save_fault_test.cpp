// Files made, flushed and closed through the module's driver, under a kill
// or a failing system call at each of their calls through the write door:
// the name holds the old file or the new one, whole as h5dump reads it.
// And what the saves keep of the library's own rules: the lock a second
// writer meets, a file opened twice known as one, a file only read left
// where it stands.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "h5bridge_fixture.h"
#include "save_fault_sweep.h"

namespace h5test {
namespace {

namespace fs = std::filesystem;

// h5dump's reading of a file but for its first line, which names it; empty
// when h5dump cannot read it.
std::string h5dumpReading(const fs::path& file) {
    // The writer may hold the file open (and locked) still.
    const auto r = korvel::test::runProcess({"/usr/bin/h5dump", file.string()}, {"HDF5_USE_FILE_LOCKING=FALSE"});
    if (r.exitCode != 0) return "";
    return r.out.substr(r.out.find('\n') + 1);
}

// What a name holds, judged against the two files a save may leave: the
// same bytes as one, or else what h5dump reads of it.
struct FileJudge {
    fs::path path;
    bool oldExists = false;
    std::string oldBytes, newBytes, oldReading, newReading;

    void learnOld() {
        oldExists = fs::exists(path);
        if (!oldExists) return;
        oldBytes = korvel::test::readFile(path);
        oldReading = h5dumpReading(path);
    }
    void learnNew() {
        newBytes = korvel::test::readFile(path);
        newReading = h5dumpReading(path);
    }
    // Files judged before, by their bytes (a child starts with what its
    // parent knew).
    mutable std::map<std::string, std::string> judged;

    std::string holds() const {
        std::error_code ec;
        if (!fs::exists(path, ec)) return oldExists ? "nothing" : "old";
        const std::string now = korvel::test::readFile(path);
        if (oldExists && now == oldBytes) return "old";
        if (now == newBytes) return "new";
        if (const auto known = judged.find(now); known != judged.end()) return known->second;
        const std::string reading = h5dumpReading(path);
        std::string verdict = "another file (" + std::to_string(now.size()) + " bytes)";
        if (reading.empty()) verdict = "a file h5dump cannot read (" + std::to_string(now.size()) + " bytes)";
        else if (oldExists && reading == oldReading) verdict = "old";
        else if (reading == newReading) verdict = "new";
        judged.emplace(now, verdict);
        return verdict;
    }
};

enum class Ending { created, flushed, closed };

struct SaveCase {
    const char* label;
    bool existing;  // a file stands under the name before the save
    Ending ending;
};

class H5bridgeSaveFaults : public H5bridgeTest, public testing::WithParamInterface<SaveCase> {
protected:
    // An identifier the call returned, -1 when it failed (in a child no
    // expectation is told, so none is made here).
    double opened(const std::string& operation, std::vector<Arg> args) {
        const CallResult r = call(1, operation, std::move(args));
        return r.ok() && r.outputs[0] ? krGetScalar(r.output(0)) : -1;
    }
    bool done(const std::string& operation, std::vector<Arg> args) { return call(0, operation, std::move(args)).ok(); }

    // A file of one dataset "d" of four doubles from `first` on.
    bool makeFile(const fs::path& path, double first) {
        const double file = opened("H5Fcreate", {path.string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
        const double space = opened("H5Screate_simple", {1.0, row({4}), none()});
        const double d = opened("H5Dcreate", {file, "d", "H5T_IEEE_F64LE", space, "H5P_DEFAULT"});
        const bool written = d >= 0 && writeValues(d, first);
        return written && done("H5Dclose", {d}) && done("H5Sclose", {space}) && done("H5Fclose", {file});
    }
    bool writeValues(double dataset, double first) {
        return done("H5Dwrite", {dataset, "H5KV_DEFAULT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT",
                                 row({first, first + 1, first + 2, first + 3})});
    }
};

// The saves swept: an open (unswept) and what follows it, kept open across
// a save that failed so that the retry ends it again, as a user would.
struct OpenFile {
    double file = -1, dataset = -1;
};

TEST_P(H5bridgeSaveFaults, LeaveTheOldFileOrTheNewWholeAtEachFault) {
    const SaveCase& c = GetParam();
    const korvel::test::SweepFolder dir;
    FileJudge judge;
    judge.path = dir / "f.h5";
    const std::string path = judge.path.string();
    OpenFile state;
    const auto prepare = [&] {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        if (c.existing) {
            ASSERT_TRUE(makeFile(judge.path, 1));
        }
    };
    const auto setUp = [&] {
        state = OpenFile{};
        if (c.ending == Ending::created) return;
        state.file = opened("H5Fopen", {path, "H5F_ACC_RDWR", "H5P_DEFAULT"});
        state.dataset = opened("H5Dopen", {state.file, "d"});
    };
    // Made anew: an empty file; an update: new values, then the flush or
    // the close that saves them.
    const auto save = [&] {
        if (c.ending == Ending::created) {
            // The file is saved as H5Fcreate ends; the close that follows
            // (swept as well) saves it again with the library's last words.
            const double file = opened("H5Fcreate", {path, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
            return file >= 0 && (done("H5Fclose", {file}) || true);
        }
        if (state.dataset < 0 || !writeValues(state.dataset, 5)) return false;
        if (c.ending == Ending::flushed) return done("H5Fflush", {state.file, "H5F_SCOPE_GLOBAL"});
        const bool closed = done("H5Dclose", {state.dataset}) && done("H5Fclose", {state.file});
        state = OpenFile{};
        return closed;
    };
    // A flush that failed is made again; a close that failed has let the
    // file go, so the whole update is made again; so it is after a write
    // that failed (the copy the first write begins could not be made),
    // the file closed first, as a user would.
    const auto retry = [&] {
        if (c.ending == Ending::flushed) return done("H5Fflush", {state.file, "H5F_SCOPE_GLOBAL"});
        if (state.dataset >= 0) done("H5Dclose", {state.dataset});
        if (state.file >= 0) done("H5Fclose", {state.file});
        setUp();
        return save();
    };
    prepare();
    judge.learnOld();
    if (c.existing) {
        EXPECT_THAT(judge.oldReading, testing::HasSubstr("1, 2, 3, 4"));
    }
    setUp();
    ASSERT_TRUE(save());
    if (c.ending == Ending::flushed) {
        ASSERT_TRUE(done("H5Dclose", {state.dataset}) && done("H5Fclose", {state.file}));
    }
    judge.learnNew();
    ASSERT_FALSE(judge.newReading.empty());
    if (c.ending == Ending::created) {
        EXPECT_THAT(judge.newReading, testing::Not(testing::HasSubstr("DATASET")));
    } else {
        EXPECT_THAT(judge.newReading, testing::HasSubstr("5, 6, 7, 8"));
    }

    korvel::test::SaveSweep sweep;
    sweep.label = c.label;
    sweep.prepare = prepare;
    sweep.setUp = setUp;
    sweep.save = save;
    sweep.retry = retry;
    sweep.holds = [&] { return judge.holds(); };
    sweep.folder = dir.path();
    sweep.errorsOf = [](const std::string& call) {
        std::vector<int> errors = korvel::test::distinctErrorsOfCall(call);
        // A copy the file system cannot make between these files is read
        // and written instead; a full disk stops it.
        if (call == "copy_file_range") errors.insert(errors.end(), {EXDEV, ENOSPC});
        return errors;
    };
    const std::size_t points = korvel::test::sweepSave(sweep);
    EXPECT_GT(points, 0u);
    std::printf("%s: %zu points\n", c.label, points);
}

std::string caseName(const testing::TestParamInfo<SaveCase>& info) {
    const SaveCase& c = info.param;
    if (c.ending == Ending::created) return c.existing ? "CreateOverAFile" : "CreateANewFile";
    return c.ending == Ending::flushed ? "WriteThenFlush" : "WriteThenClose";
}

INSTANTIATE_TEST_SUITE_P(Saves, H5bridgeSaveFaults,
                         testing::Values(SaveCase{"H5Fcreate of a new file", false, Ending::created},
                                         SaveCase{"H5Fcreate over a file (H5F_ACC_TRUNC)", true, Ending::created},
                                         SaveCase{"H5Fopen read-write, a dataset written, H5Fflush", true, Ending::flushed},
                                         SaveCase{"H5Fopen read-write, a dataset written, H5Fclose", true, Ending::closed}),
                         caseName);

}  // namespace
}  // namespace h5test
