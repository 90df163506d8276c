// Every save of our CDF library under a kill or a failing system call at
// each of its calls through the write door: making a file, saving it by
// rename and in place, and deleting it. The name then holds the old file or
// the new one, whole as the library and JCDF read it. A save refused for a
// cause a user can remedy names it in the status's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cdf.h"
#include "cdf_file_bytes.h"
#include "cdf_records_in.h"
#include "failure_places.h"
#include "save_fault_sweep.h"
#include "test_support.h"

namespace fs = std::filesystem;
using korvel::test::cdf::readBytes;
using korvel::test::cdf::recordsIn;

namespace {

// A file of one double variable of `records` records of two values.
bool writeCdf(const std::string& path, long records) {
    CDFid id = nullptr;
    if (CDFcreateCDF(path.c_str(), &id) != CDF_OK) return false;
    const long sizes[1] = {2}, varys[1] = {VARY};
    long num = -1;
    if (CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "v", CDF_REAL8, 1L, 1L, sizes, VARY, varys, &num, NULL_) != CDF_OK) return false;
    for (long r = 0; r < records; ++r) {
        const double record[2] = {double(r), double(-r)};
        if (CDFputVarRecordData(id, 1, num, r, record) != CDF_OK) return false;
    }
    return CDFcloseCDF(id) == CDF_OK;
}

// JCDF's reading of the variable: its records and a hash of them.
std::string jcdfReading(const std::string& path) {
    const auto p = korvel::test::runProcess({"/usr/bin/java", "-cp", "/usr/share/java/jcdf.jar",
                                             (korvel::test::sourceDir() / "tests/environment/cdf/JcdfRecords.java").string(),
                                             path, "v"});
    EXPECT_EQ(p.exitCode, 0) << p.err;
    return p.out;
}

// The save of one case, after the file is opened (unswept): a change and
// the close that writes it, or the delete. The identifier stays open after
// a close or delete that failed, and the retry closes or deletes it again,
// as a user would. A new file is made whole: created, given its variable,
// closed (the file the create makes at once, whole but without the
// variable, counts as none).
struct CdfSave {
    std::string path;
    CDFid id = nullptr;
    bool deleting = false;
    bool making = false;

    void open() {
        id = nullptr;
        if (!making && CDFopenCDF(path.c_str(), &id) != CDF_OK) id = nullptr;
    }
    bool save() {
        if (deleting && !id) {
            // A next delete once the file is gone: made again first (which
            // gives back a file a stopped delete had taken aside).
            if (!fs::exists(path)) writeCdf(path, 2);
            open();
            if (!id) return false;
        }
        if (making) {
            // After a crash the file the create made is there: it is
            // opened and finished instead, as a user would.
            if (CDFcreateCDF(path.c_str(), &id) != CDF_OK && CDFopenCDF(path.c_str(), &id) != CDF_OK) return id = nullptr, false;
            const long sizes[1] = {2}, varys[1] = {VARY};
            long num = -1;
            if (CDFgetVarNum(id, "v") < 0) {
                CDFlib(SELECT_, CDF_, id, CREATE_, zVAR_, "v", CDF_REAL8, 1L, 1L, sizes, VARY, varys, &num, NULL_);
            } else {
                const double record[2] = {7.0, -7.0};
                CDFputVarRecordData(id, 1, 0, 0, record);
            }
        } else if (!id) {
            return false;
        } else if (!deleting) {
            const double record[2] = {7.0, -7.0};
            CDFputVarRecordData(id, 1, 0, 2, record);
        }
        return finish();
    }
    bool finish() {
        const CDFstatus status = deleting ? CDFlib(SELECT_, CDF_, id, DELETE_, CDF_, NULL_) : CDFcloseCDF(id);
        if (status != CDF_OK) return false;
        id = nullptr;
        return true;
    }
    bool retry() { return id ? finish() : save(); }
};

}  // namespace

// The saves swept, each its own test so that they run side by side.
struct CdfCase {
    const char* label;
    bool exists, twoNames, deleting, making;
};
class CdfSaveFaults : public testing::TestWithParam<CdfCase> {};

TEST_P(CdfSaveFaults, LeaveTheOldFileOrTheNewWholeAtEachFault) {
    const korvel::test::SweepFolder dir;
    const std::string path = (dir / "f.cdf").string(), second = (dir / "second.cdf").string();
    {
        const CdfCase& c = GetParam();
        CdfSave state{path, nullptr, c.deleting, c.making};
        const auto prepare = [&] {
            fs::remove_all(dir.path());
            fs::create_directories(dir.path());
            if (c.exists) {
                ASSERT_TRUE(writeCdf(path, 2));
            }
            if (c.twoNames) fs::create_hard_link(path, second);
        };
        // The two files a fault may leave: before and after a save with
        // none, judged once by the library and by JCDF.
        prepare();
        const std::vector<uint8_t> oldBytes = c.exists ? readBytes(path) : std::vector<uint8_t>{};
        if (c.exists) {
            EXPECT_EQ(recordsIn(path), 2);
            EXPECT_NE(jcdfReading(path).find("records 2"), std::string::npos);
        }
        state.open();
        ASSERT_TRUE(state.save());
        const std::vector<uint8_t> newBytes = c.deleting ? std::vector<uint8_t>{} : readBytes(path);
        if (!c.deleting) {
            EXPECT_EQ(recordsIn(path), c.making ? 0 : 3);
            EXPECT_NE(jcdfReading(path).find(c.making ? "records 0" : "records 3"), std::string::npos);
        }
        korvel::test::SaveSweep sweep;
        sweep.label = c.label;
        sweep.prepare = prepare;
        sweep.setUp = [&] { state.open(); };
        sweep.save = [&] { return state.save(); };
        sweep.retry = [&] { return state.retry(); };
        // A file made is judged by what the library reads.
        sweep.holds = [&]() -> std::string {
            std::error_code ec;
            const bool there = fs::exists(path, ec);
            if (c.twoNames && there && !fs::equivalent(path, second, ec)) return "split from its second name";
            if (!there) return c.exists ? (c.deleting ? "new" : "nothing") : "old";
            const auto now = readBytes(path);
            if (c.making) {
                CDFid id = nullptr;
                if (CDFopenCDF(path.c_str(), &id) != CDF_OK) return "unreadable";
                const bool made = CDFgetVarNum(id, "v") == 0;
                CDFcloseCDF(id);
                return made ? "new" : "old";
            }
            if (c.exists && now == oldBytes) return "old";
            if (!c.deleting && now == newBytes) return "new";
            return "other (" + std::to_string(now.size()) + " bytes, " + std::to_string(recordsIn(path)) + " records)";
        };
        sweep.folder = dir.path();
        sweep.errorsOf = korvel::test::distinctErrorsOfCall;
        // A copy in place that fails or is stopped once it began leaves the
        // file part old, part new (docs/limitations.md).
        if (c.twoNames) sweep.mayLeavePart = [](const std::string& call) { return call == "ftruncate" || call == "fsync"; };
        const std::size_t points = korvel::test::sweepSave(sweep);
        EXPECT_GT(points, 0u);
        std::printf("%s: %zu points\n", c.label, points);
    }
}

std::string caseName(const testing::TestParamInfo<CdfCase>& info) {
    const CdfCase& c = info.param;
    return c.making ? "NewFile" : c.deleting ? "Delete" : c.twoNames ? "InPlace" : "ByRename";
}

INSTANTIATE_TEST_SUITE_P(Saves, CdfSaveFaults,
                         testing::Values(CdfCase{"a new file", false, false, false, true},
                                         CdfCase{"a file saved by rename", true, false, false, false},
                                         CdfCase{"a file saved in place (two names)", true, true, false, false},
                                         CdfCase{"a file deleted", true, false, true, false}),
                         caseName);

// A close or a create refused for a full disk or a read-only file system:
// the status is the library's, and its text names the cause after the
// library's own words. (A file another program holds locked is waited
// for, never refused; the door's test shows a used-up quota named as a
// full disk is.)
TEST(CdfSaving, RefusalsNameTheirCause) {
    using korvel::test::FailurePlace;
    // A change and the close that writes it, or a file made anew beside the
    // old one; the status's text where it was refused.
    const auto refusalOf = [](CDFstatus status) -> std::string {
        if (status == CDF_OK) return "";
        char text[CDF_STATUSTEXT_LEN + 1] = {};
        CDFgetStatusText(status, text);
        return text;
    };
    const auto closeChanged = [&](const fs::path& name) {
        CDFid id = nullptr;
        if (const CDFstatus opened = CDFopenCDF(name.c_str(), &id); opened != CDF_OK) return refusalOf(opened);
        const double record[2] = {7.0, -7.0};
        CDFputVarRecordData(id, 1, 0, 2, record);
        return refusalOf(CDFcloseCDF(id));
    };
    const auto create = [&](const fs::path& name) {
        CDFid id = nullptr;
        const CDFstatus made = CDFcreateCDF((name.parent_path() / "made.cdf").c_str(), &id);
        if (made == CDF_OK) CDFcloseCDF(id);
        return refusalOf(made);
    };
    const std::string written = "CDF_WRITE_ERROR: The file could not be written. ";
    const std::string created = "CDF_CREATE_ERROR: The file could not be created. ";
    const struct {
        const char* label;
        FailurePlace place;
        std::function<std::string(const fs::path&)> save;
        std::string text;
    } cases[] = {
        {"a close on a full disk", FailurePlace::fullDisk, closeChanged, written},
        {"a create on a full disk", FailurePlace::fullDisk, create, created},
        {"a close on a read-only file system", FailurePlace::readOnly, closeChanged, written},
        {"a create on a read-only file system", FailurePlace::readOnly, create, created},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto saved = korvel::test::saveAt(c.place, [](const fs::path& name) { writeCdf(name.string(), 2); }, c.save,
                                                "held.cdf");
        if (!saved.notMade.empty()) GTEST_SKIP() << c.label << " could not be made: " << saved.notMade;
        EXPECT_EQ(saved.refusal, c.text + korvel::test::causeTextAt(c.place));
    }
}
