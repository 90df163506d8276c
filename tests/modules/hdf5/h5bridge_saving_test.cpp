// A file refused for a cause a user can remedy: the module's message keeps
// the library's description between its quotes and names the cause after
// it (a full disk, a read-only file system, a file another program holds).
#include <gmock/gmock.h>

#include "failure_places.h"
#include "h5bridge_fixture.h"

namespace h5test {
namespace {

namespace fs = std::filesystem;

class H5bridgeSaving : public H5bridgeTest {
protected:
    // The failure's message of a call, or nothing where it succeeded.
    std::string refusalOf(const std::string& operation, std::vector<Arg> args) {
        const CallResult r = call(1, operation, std::move(args));
        if (!r.ok()) return r.error->message;
        call(0, "H5Fclose", {Arg(krGetScalar(r.output(0)))});
        return "";
    }
};

TEST_F(H5bridgeSaving, RefusalsNameTheirCause) {
    using korvel::test::FailurePlace;
    const auto makeOld = [this](const fs::path& name) {
        call(0, "H5Fclose", {value("H5Fcreate", {name.string(), "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"})});
    };
    // A file beside the old one: the old one's pages would hold it.
    const auto createAnew = [this](const fs::path& name) {
        return refusalOf("H5Fcreate", {(name.parent_path() / "new.h5").string(), "H5F_ACC_TRUNC", "H5P_DEFAULT",
                                       "H5P_DEFAULT"});
    };
    const auto openToWrite = [this](const fs::path& name) {
        return refusalOf("H5Fopen", {name.string(), "H5F_ACC_RDWR", "H5P_DEFAULT"});
    };
    const struct {
        const char* label;
        FailurePlace place;
        std::function<std::string(const fs::path&)> save;
    } cases[] = {
        {"a full disk", FailurePlace::fullDisk, createAnew},
        {"a read-only file system", FailurePlace::readOnly, openToWrite},
        {"a file held by another program", FailurePlace::lockedElsewhere, openToWrite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto saved = korvel::test::saveAt(c.place, makeOld, c.save, "held.h5");
        if (!saved.notMade.empty()) GTEST_SKIP() << c.label << " could not be made: " << saved.notMade;
        EXPECT_THAT(saved.refusal, testing::MatchesRegex("The HDF5 library encountered an error:  \"[^\"]+\"\\. .*"));
        EXPECT_THAT(saved.refusal, testing::EndsWith(korvel::test::causeTextAt(c.place)));
    }
}

}  // namespace
}  // namespace h5test
