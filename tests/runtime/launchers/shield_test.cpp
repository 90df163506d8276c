// start_process and start_shielded with real children: the recorder says
// what arrived (arguments, KORVEL_SHIELD, whether the range is reserved).
#include "shield.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "shield_fixtures.h"

using namespace korvel::launchers;
using namespace korvel::test;

namespace {

// The callback hands over the text first and the title second, and this struct stores them the
// other way round. The defaulted equality lets a whole vector of messages be compared in one
// check, order included.
struct Shown {
    std::string title, text;
    bool operator==(const Shown&) const = default;
};

class StartProcess : public ::testing::Test {
protected:
    // The record path is put into this process's own environment, so a started child inherits it.
    // LANG is cleared because the end of the maximum range depends on it. KORVEL_SHIELD is not
    // touched here, so a test that needs it absent beforehand has to clear it.
    void SetUp() override {
        installProgram(kRecorder, dir_ / "child.exe");
        installProgram(kOccupant, dir_ / "occupant.exe");
        ::setenv("STARTER_RECORD", record().c_str(), 1);
        ::unsetenv("LANG");
        ::unsetenv("RPKX_VERBOSE");
    }
    std::filesystem::path record() const { return dir_ / "rec"; }
    // Leaves out the suffix on purpose: start_process appends ".exe", which
    // ChildGetsExactlyTheArguments checks against the path the child reports.
    std::string program() const { return (dir_ / "child").string(); }

    // Calls start_process as a launcher's main would, with argv[0] holding the launcher's own
    // name. An empty prog selects the recorder. Messages pile up in shown_ over several calls
    // until a test clears it.
    bool start(const std::vector<std::string>& args, bool honoured, const std::string& prog = "",
               const std::vector<std::string>& env = {}) {
        std::vector<const char*> argv{"rpkx_opener.exe"};
        // The pointers borrow from args, so argv is valid only while the caller's strings live,
        // which covers this call.
        for (const auto& a : args) argv.push_back(a.c_str());
        return start_process(prog.empty() ? program() : prog, int(argv.size()), argv.data(), env, honoured,
                             [this](const std::string& text, const std::string& title) {
                                 shown_.push_back({title, text});
                             });
    }
    // Each recorder run adds one record to the same file, so two starts give two entries in the
    // order they ran.
    std::vector<Record> runs() const { return readRecords(record()); }

    TempDir dir_;
    std::vector<Shown> shown_;
};

TEST_F(StartProcess, ChildGetsExactlyTheArguments) {
    // A quote inside, a backslash at the end, blanks and an empty argument
    // would all split or merge if the child re-parsed the quoted text.
    const std::vector<std::string> args{"a.rpkx", "say \"hi\"", "dir\\", "two words", "", "x"};
    ::setenv("RPKX_VERBOSE", "", 1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start(args, true));
    const std::string out = testing::internal::GetCapturedStdout();
    auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    // Seven is the program name plus the six arguments; the recorder counts like argc. The loop
    // below therefore compares args[0] with arg1.
    EXPECT_EQ(r[0]["argc"], "7");
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(r[0]["arg" + std::to_string(i + 1)], args[i]) << i;
    EXPECT_EQ(r[0]["program"], program() + ".exe");
    // The trace still shows the command line as it is built, quotes unescaped.
    EXPECT_NE(out.find("Launch process:\"" + program() + ".exe\" \"a.rpkx\" \"say \"hi\"\" \"dir\\\" \"two words\" \"\" \"x\" \n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(shown_.empty());
}

TEST_F(StartProcess, ShieldOptionsSetLevelAndRange) {
    struct Case {
        std::vector<std::string> args;
        // Written as level and range start, both decimal: "3,268435456" is maximum (3) with
        // 0x10000000, and 1342177280 is 0x50000000.
        std::string handOver;  // KORVEL_SHIELD in the child
        std::string reserved;
        std::vector<Shown> shown;
    };
    // With none, the default start is still handed over but nothing is reserved. Words are
    // case-sensitive: "Maximum" matches no level, so level 1 is used with a warning and the start
    // still succeeds. The option may stand before or after the file.
    const Case cases[] = {
        {{"a.rpkx", "-shield", "none", "x"}, "0,1342177280", "no", {}},
        {{"a.rpkx", "-shield", "minimum"}, "1,1342177280", "yes", {}},
        {{"-shield", "medium", "a.rpkx"}, "2,1342177280", "yes", {}},
        {{"a.rpkx", "-shield", "maximum"}, "3,268435456", "yes", {}},
        {{"a.rpkx", "-shield", "Maximum"},
         "1,1342177280",
         "yes",
         {{"Warning", "You specified wrong shield argument, default minimum is used"}}},
        // maximum sets the range, a later word only the level
        {{"a.rpkx", "-shield", "maximum", "-shield", "medium"}, "2,268435456", "yes", {}},
    };
    for (const auto& c : cases) {
        // The previous case leaves its record, its messages and its KORVEL_SHIELD behind. Without
        // this reset the record count would be wrong and an old value could pass for a new one.
        std::filesystem::remove(record());
        shown_.clear();
        ::unsetenv("KORVEL_SHIELD");
        ASSERT_TRUE(start(c.args, true));
        auto r = runs();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["KORVEL_SHIELD"], c.handOver) << c.args[2];
        EXPECT_EQ(r[0]["reserved"], c.reserved) << c.args[2];
        // The option and its word must be taken out of the child's arguments. "argc" is skipped
        // because it shares the "arg" prefix but holds a count.
        for (const auto& [k, v] : r[0])
            if (k.rfind("arg", 0) == 0 && k != "argc") {
                EXPECT_NE(v, "-shield");
                EXPECT_NE(v, "medium");
            }
        EXPECT_EQ(shown_, c.shown);
        // The value stays in the starter's own environment after the child.
        EXPECT_STREQ(std::getenv("KORVEL_SHIELD"), c.handOver.c_str());
    }
}

// Two ways to have no shield handling: honoured without the option, and the option present but not
// honoured. In both, a value set beforehand must reach the child unchanged.
TEST_F(StartProcess, WithoutShieldTheValueIsLeftAlone) {
    ::setenv("KORVEL_SHIELD", "keep", 1);
    ASSERT_TRUE(start({"a.rpkx", "x"}, true));
    // Not honoured: the option and its word are arguments like any other.
    ASSERT_TRUE(start({"a.rpkx", "-shield", "none"}, false));
    auto r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["KORVEL_SHIELD"], "keep");
    EXPECT_EQ(r[1]["KORVEL_SHIELD"], "keep");
    EXPECT_EQ(r[1]["arg2"], "-shield");
    EXPECT_EQ(r[1]["arg3"], "none");
}

TEST_F(StartProcess, FailuresShowTheirMessages) {
    // An option without its word fails before any child starts, so the record stays empty. The
    // second call fails on a program that does not exist, and both messages are then compared in
    // call order.
    EXPECT_FALSE(start({"a.rpkx", "-shield"}, true));
    EXPECT_FALSE(start({"a.rpkx"}, true, (dir_ / "nothing").string()));
    EXPECT_EQ(shown_, (std::vector<Shown>{{"Error", "Missing memory shielding level"},
                                            {"Error", " rpkxrun application does not exist."}}));
    EXPECT_TRUE(runs().empty());
}

// The child must be ended before its own code runs, hence the search for its output. Unlike a
// successful start, this failure removes KORVEL_SHIELD from the starter's environment.
TEST_F(StartProcess, FailedReservationEndsTheChild) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(start({"a.rpkx", "-shield", "medium"}, true, (dir_ / "occupant").string()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("occupant ran"), std::string::npos);
    EXPECT_EQ(shown_, (std::vector<Shown>{{"Error", "Memory shielding failed."}}));
    EXPECT_EQ(std::getenv("KORVEL_SHIELD"), nullptr);
}

TEST_F(StartProcess, EnvironmentEntriesReachTheChild) {
    ASSERT_TRUE(start({"a.rpkx"}, false, "", {"PATH=/first:/second", "RPKX_VERSION_SEARCH_DISABLE=TRUE"}));
    auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["PATH"], "/first:/second");
    EXPECT_EQ(r[0]["RPKX_VERSION_SEARCH_DISABLE"], "TRUE");
}

class StartShielded : public StartProcess {
protected:
    // The hooks capture this fixture, so they must not be used after the test ends. Reports are
    // kept in order together with the flag that says whether a message box was asked for.
    ShieldHooks hooks() {
        ShieldHooks h;
        h.report = [this](std::uint32_t id, bool box) { reports_.push_back({id, box}); };
        h.restoreDialog = [this] { ++restores_; };
        return h;
    }
    std::vector<std::pair<std::uint32_t, bool>> reports_;
    int restores_ = 0;
};

TEST_F(StartShielded, LevelNoneHandsOverAndReservesNothing) {
    ShieldOptions o;
    o.level = none;
    o.base = 0;
    // Here the command line is one ready-made text, so the caller supplies the ".exe" and any
    // quotes itself. A start of 0 is handed over as it is, not replaced by the default.
    o.commandLine = program() + ".exe two words ";
    start_shielded(o, hooks());
    auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["KORVEL_SHIELD"], "0,0");
    EXPECT_EQ(r[0]["reserved"], "no");
    // The user's text is passed on as it stands: a blank splits.
    EXPECT_EQ(r[0]["arg1"], "two");
    EXPECT_EQ(r[0]["arg2"], "words");
    EXPECT_TRUE(reports_.empty());
}

TEST_F(StartShielded, ReservesTheRequestedRange) {
    ShieldOptions o;
    o.level = maximum;
    o.base = 0x10000000;
    o.end = 0x77000000;
    // Quotes in the text keep "quoted arg" together as one argument, where the unquoted blank in
    // the test above splits. The end of the range is not part of the hand-over value.
    o.commandLine = "\"" + program() + ".exe\" \"quoted arg\"";
    start_shielded(o, hooks());
    auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["KORVEL_SHIELD"], "3,268435456");
    EXPECT_EQ(r[0]["reserved"], "yes");
    EXPECT_EQ(r[0]["arg1"], "quoted arg");
}

// The same options go through two different failures: the process cannot be created, then its
// range cannot be reserved. Only the second clears KORVEL_SHIELD and sets the caller's level to
// none, so start_shielded changes the options it is given. Each failure restores the dialog once,
// which makes two.
TEST_F(StartShielded, FailuresReportAndRestoreTheDialog) {
    ShieldOptions o;
    o.level = minimum;
    o.base = 0x50000000;
    o.end = 0x70000000;
    o.dialog = 1;
    o.messageBox = 1;
    o.commandLine = (dir_ / "missing.exe").string();
    start_shielded(o, hooks());
    // Creation failure leaves the hand-over value set.
    EXPECT_STREQ(std::getenv("KORVEL_SHIELD"), "1,1342177280");

    o.commandLine = (dir_ / "occupant.exe").string();
    o.messageBox = 0;
    testing::internal::CaptureStdout();
    start_shielded(o, hooks());
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("occupant ran"), std::string::npos);
    EXPECT_EQ(o.level, none);
    EXPECT_EQ(std::getenv("KORVEL_SHIELD"), nullptr);
    EXPECT_EQ(reports_, (std::vector<std::pair<std::uint32_t, bool>>{{STARTER_ERR_LAUNCH_PROC, true},
                                                                      {STARTER_ERR_RESERVE_MEM, false}}));
    EXPECT_EQ(restores_, 2);
}

TEST(ShieldLevel, WordsAndHandOver) {
    EXPECT_EQ(shieldLevelFromWord("none"), none);
    EXPECT_EQ(shieldLevelFromWord("maximum"), maximum);
    EXPECT_FALSE(shieldLevelFromWord("MINIMUM"));
    EXPECT_FALSE(shieldLevelFromWord(""));
    EXPECT_EQ(shieldHandOver(minimum, 0x50000000), "1,1342177280");
    EXPECT_EQ(shieldHandOver(medium, 0x7FFFFFFF), "2,2147483647");
    ::setenv("LANG", "en_US.UTF-8", 1);
    // The end is worked out from LANG on each call and not cached, since two calls in one test
    // give different results. LANG stays set afterwards, so a test that relies on the maximum end
    // must set or clear it first.
    EXPECT_EQ(shieldMaximumEnd(), 0x78000000u);
    ::setenv("LANG", "ja_JP.UTF-8", 1);
    EXPECT_EQ(shieldMaximumEnd(), 0x77000000u);
}

}  // namespace
