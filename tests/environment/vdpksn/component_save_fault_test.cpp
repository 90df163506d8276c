// The component's payload, extracted into its cache folder, under a kill or
// a failing system call at each call through the write door: where there
// is none, over an earlier payload, and over a link left under its name
// (which goes, as a rename over it would take it). The name holds the old
// payload or the new one, whole. An extraction refused for a cause a user
// can remedy names it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "entries/vdpksn.h"
#include "component_archive.h"
#include "failure_places.h"
#include "save_fault_sweep.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

int32_t quiet(const char*) { return 0; }

// What the component's error handler was told last.
std::string& toldError() {
    static std::string told;
    return told;
}
int32_t keepError(const char* text) {
    toldError() = text;
    return 0;
}

}  // namespace

TEST(ComponentSaveFaults, ThePayloadIsTheOldOrTheNewWholeAtEachFault) {
    const korvel::test::SweepFolder cache;
    korvel::test::TempDir archives;
    const fs::path archive = archives / "a.rpkx", folder = cache / "app-1", payload = folder / "payload";
    const std::string newPayload = "print started\n";
    korvel::test::writeFile(archive, korvel::test::archiveBytes(newPayload, "app-1"));
    ::setenv("KORVEL_COMPONENT_CACHE", cache.path().c_str(), 1);
    ASSERT_TRUE(vdpInitializeApplication(0, 0));
    enum class Before { none, payload, link };
    for (const Before before : {Before::none, Before::payload, Before::link}) {
        const std::string label = before == Before::none      ? "a payload extracted anew"
                                  : before == Before::payload ? "a payload over an earlier one"
                                                              : "a payload over a link left under its name";
        SCOPED_TRACE(label);
        korvel::test::SaveSweep sweep;
        sweep.label = label;
        sweep.prepare = [&] {
            fs::remove_all(folder);
            if (before == Before::none) return;
            fs::create_directories(folder);
            if (before == Before::payload) korvel::test::writeFile(payload, "an earlier payload\n");
            if (before == Before::link) fs::create_symlink(archive, payload);
        };
        sweep.save = [&] {
            vdpInstanceHandle instance = nullptr;
            if (!vdpInitializeComponentInstanceNonEmbedded(&instance, archive.c_str(), 0, &quiet, &quiet)) return false;
            vdpTerminateInstance(&instance);
            return true;
        };
        // A link is no payload: its name standing empty counts as it.
        sweep.holds = [&]() -> std::string {
            std::error_code ec;
            const auto status = fs::symlink_status(payload, ec);
            if (!fs::exists(status)) return before == Before::payload ? "nothing" : "old";
            if (fs::is_symlink(status)) return before == Before::link ? "old" : "a link";
            const std::string now = korvel::test::readFile(payload);
            return now == newPayload ? "new" : before == Before::payload && now == "an earlier payload\n" ? "old" : "other: " + now;
        };
        sweep.folder = folder;
        sweep.errorsOf = korvel::test::distinctErrorsOfCall;
        const std::size_t points = korvel::test::sweepSave(sweep);
        EXPECT_GT(points, 0u);
        std::printf("%s: %zu points\n", label.c_str(), points);
    }
    vdpTerminateApplication();
    ::unsetenv("KORVEL_COMPONENT_CACHE");
}

// A payload that cannot be extracted into its cache folder for a full
// disk or a read-only file system: the instance is
// refused, and the text names the folder and the cause.
TEST(ComponentSaving, RefusalsNameTheirCause) {
    using korvel::test::FailurePlace;
    korvel::test::TempDir archives;
    const fs::path archive = archives / "a.rpkx";
    korvel::test::writeFile(archive, korvel::test::archiveBytes("print started\n", "app-1"));
    // The cache is the folder of the place, the user's own (a fresh mount
    // is open to all); the payload's own folder is made there before the
    // place is, as an earlier run made it.
    const auto makeOld = [](const fs::path& name) {
        fs::permissions(name.parent_path(), fs::perms::owner_all);
        fs::create_directories(name.parent_path() / "app-1");
    };
    const auto extract = [&archive](const fs::path& name) -> std::string {
        ::setenv("KORVEL_COMPONENT_CACHE", name.parent_path().c_str(), 1);
        if (!vdpInitializeApplication(0, 0)) return "the application could not start";
        toldError().clear();
        vdpInstanceHandle instance = nullptr;
        const bool made = vdpInitializeComponentInstanceNonEmbedded(&instance, archive.c_str(), 0, &keepError, &quiet);
        if (made) vdpTerminateInstance(&instance);
        vdpTerminateApplication();
        return made ? "" : toldError();
    };
    const struct {
        const char* label;
        FailurePlace place;
    } cases[] = {
        {"a full disk", FailurePlace::fullDisk},
        {"a read-only file system", FailurePlace::readOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto saved = korvel::test::saveAt(c.place, makeOld, extract, "unused");
        if (!saved.notMade.empty()) GTEST_SKIP() << c.label << " could not be made: " << saved.notMade;
        EXPECT_THAT(saved.refusal, testing::StartsWith("Cannot extract the component to "));
        EXPECT_THAT(saved.refusal, testing::HasSubstr("app-1"));
        EXPECT_THAT(saved.refusal, testing::EndsWith(std::string(korvel::test::causeTextAt(c.place)) + "\n"));
    }
}
