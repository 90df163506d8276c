// The prerequisite starter run as a program, in a folder of its own with
// fixture programs under the probe's and the installer's names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using korvel::test::readFile;
using korvel::test::runProcess;
using korvel::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture's log as name=value pairs.
std::map<std::string, std::string> readLog(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::string text = readFile(file), line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// The starter copied into a folder whose name has capitals and a blank, so
// a folder that were lower-cased or split would miss the fixtures.
class GateFolder {
public:
    GateFolder() : folder_(temp_.path() / "Gate Folder") {
        fs::create_directories(folder_);
        fs::copy_file(CRTGATE_EXE, folder_ / "crtgate.exe");
    }
    const fs::path& folder() const { return folder_; }
    void add(const std::string& name) { fs::copy_file(CRTGATE_FIXTURE, folder_ / name); }
    // A file under the name that cannot be run.
    void addPlainFile(const std::string& name) { korvel::test::writeFile(folder_ / name, "not a program\n"); }
    int run(const std::vector<std::string>& env) {
        return runProcess({(folder_ / "crtgate.exe").string()}, env).exitCode;
    }
    std::optional<std::map<std::string, std::string>> log(const std::string& name) const {
        fs::path file = folder_ / (name + ".log");
        if (!fs::exists(file)) return std::nullopt;
        return readLog(file);
    }

private:
    TempDir temp_;
    fs::path folder_;
};

enum class Fixture { Missing, Program, PlainFile };

struct GateCase {
    const char* what;
    Fixture probe;
    const char* probeExit;
    Fixture installer;
    const char* installerExit;
    int expectedExit;
    bool installerRuns;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.what; }

class CrtgateExit : public ::testing::TestWithParam<GateCase> {};

TEST_P(CrtgateExit, ExitCodeFollowsProbeAndInstaller) {
    const GateCase& c = GetParam();
    GateFolder gate;
    auto place = [&](Fixture f, const char* name) {
        if (f == Fixture::Program) gate.add(name);
        if (f == Fixture::PlainFile) gate.addPlainFile(name);
    };
    place(c.probe, "crtprobe.exe");
    place(c.installer, "vcredist_x86.exe");

    EXPECT_EQ(gate.run({std::string("CRTGATE_PROBE=") + c.probeExit,
                        std::string("CRTGATE_INSTALLER=") + c.installerExit}),
              c.expectedExit);

    const std::string folder = gate.folder().string();
    if (c.probe == Fixture::Program) {
        auto probe = gate.log("crtprobe.exe");
        ASSERT_TRUE(probe) << "the probe did not run";
        // No arguments, the own folder as current folder, no console and
        // nothing inherited beyond the standard descriptors.
        EXPECT_EQ((*probe)["argc"], "1");
        EXPECT_EQ((*probe)["cwd"], folder);
        EXPECT_EQ((*probe)["stdout"], "/dev/null");
        EXPECT_EQ((*probe)["fds"], "");
    }
    auto installer = gate.log("vcredist_x86.exe");
    ASSERT_EQ(installer.has_value(), c.installerRuns);
    if (installer) {
        EXPECT_EQ((*installer)["argc"], "2");
        EXPECT_EQ((*installer)["arg1"], "/C:msiexec /i vcredist.msi /qn");
        EXPECT_EQ((*installer)["cwd"], folder);
        EXPECT_EQ((*installer)["fds"], "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Situations, CrtgateExit,
    ::testing::Values(
        GateCase{"ProbeConfirms", Fixture::Program, "0", Fixture::Program, "0", 1, false},
        GateCase{"ProbeConfirmsWithoutInstaller", Fixture::Program, "0", Fixture::Missing, "0", 1, false},
        GateCase{"ProbeFails", Fixture::Program, "1", Fixture::Program, "0", 1, true},
        GateCase{"NoProbe", Fixture::Missing, "0", Fixture::Program, "0", 1, true},
        GateCase{"ProbeCannotRun", Fixture::PlainFile, "0", Fixture::Program, "0", 1, true},
        GateCase{"InstallerFailsItself", Fixture::Program, "1", Fixture::Program, "3", 1, true},
        GateCase{"InstallerMissing", Fixture::Program, "1", Fixture::Missing, "0", 0, false},
        GateCase{"NothingThere", Fixture::Missing, "0", Fixture::Missing, "0", 0, false},
        GateCase{"InstallerCannotRun", Fixture::Missing, "0", Fixture::PlainFile, "0", 0, false}),
    [](const auto& info) { return std::string(info.param.what); });

// A probe that does not end within 2000 ms counts as a failure: the
// installer runs while the probe is left running.
TEST(Crtgate, SlowProbeIsLeftRunningWhileTheInstallerRuns) {
    // Orphans of the starter come to this process, so the probe left
    // running can be looked at and ended here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    GateFolder gate;
    gate.add("crtprobe.exe");
    gate.add("vcredist_x86.exe");
    EXPECT_EQ(gate.run({"CRTGATE_PROBE=hang", "CRTGATE_INSTALLER=0"}), 1);
    EXPECT_TRUE(gate.log("vcredist_x86.exe"));

    auto probe = gate.log("crtprobe.exe");
    ASSERT_TRUE(probe);
    const pid_t pid = static_cast<pid_t>(std::stol((*probe)["pid"]));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the probe should still run";
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Exit codes stay readable when the starter's parent ignored SIGCHLD (an
// ignored signal survives exec, and the system then reaps children at once).
TEST(Crtgate, ReadsExitCodesUnderAnIgnoredChildSignal) {
    GateFolder gate;
    gate.add("crtprobe.exe");
    gate.add("vcredist_x86.exe");
    const std::string gateExe = (gate.folder() / "crtgate.exe").string();
    for (const char* probe : {"0", "1"}) {
        auto r = runProcess({"/bin/bash", "-c", "trap '' CHLD; exec \"$0\"", gateExe},
                            {std::string("CRTGATE_PROBE=") + probe, "CRTGATE_INSTALLER=0"});
        EXPECT_EQ(r.exitCode, 1) << "probe exit " << probe << r.err;
    }
}

TEST(Crtgate, ExportsItsStampsAndNeedsNoCxxRuntime) {
    auto symbols = runProcess({KORVEL_TEST_NM, "-D", "--defined-only", CRTGATE_EXE});
    ASSERT_EQ(symbols.exitCode, 0) << symbols.err;
    EXPECT_THAT(symbols.out, HasSubstr(" crtgate_version\n"));
    EXPECT_THAT(symbols.out, HasSubstr(" crtgate_build_date\n"));

    auto dynamic = runProcess({KORVEL_TEST_READELF, "-d", CRTGATE_EXE});
    ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
    EXPECT_THAT(dynamic.out, HasSubstr("libc.so"));
    EXPECT_THAT(dynamic.out, Not(HasSubstr("libstdc++")));

    const std::string image = readFile(CRTGATE_EXE);
    EXPECT_THAT(image, HasSubstr(std::string("7.10.0.374", 11)));
    EXPECT_THAT(image, HasSubstr(std::string("Jan 18 2010", 12)));
}

}  // namespace
