// The memory-shielding launcher: option parsing, its messages, the dialog
// driven by a script, and the program with real children.
#include "shieldlaunch.h"
#include "shieldlaunch_messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "shield_fixtures.h"

using namespace korvel::launchers;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

const std::string kShieldlaunch = SHIELDLAUNCH_EXE;

// What one parse_options call leaves behind: its return value, the options it filled in and the
// text it printed.
struct Parsed {
    bool result;
    ShieldOptions request;
    std::string out;
};

// Runs the parser on fresh options, so the defaults in the table are those of ShieldOptions and
// the parser. Message boxes are switched off to send messages to standard output, where they can
// be captured. errno is zeroed because a report adds the system's error text when errno is set.
Parsed parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"shieldlaunch.exe"};
    for (const auto& a : args) argv.push_back(a.c_str());
    Parsed p;
    p.request.messageBox = 0;
    errno = 0;
    testing::internal::CaptureStdout();
    p.result = parse_options(int(argv.size()), argv.data(), p.request);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

// Checks the options after failed parses too, since words handled before the error have already
// taken effect. LANG is cleared so that the maximum range ends at 0x78000000.
TEST(ParseOptions, Table) {
    ::unsetenv("LANG");
    struct Case {
        std::vector<std::string> args;
        bool result;
        ShieldLevel level;
        std::uint32_t base, end;
        bool dialog;
        std::string commandLine;
        std::string out;
    };
    const std::string help = shieldlaunchMessage(STARTER_HELP);
    // Words are joined with a blank after each and no quotes, so "a b" and "c" become "prog a b c
    // " and the first boundary is lost. A later level changes the level but keeps the range:
    // maximum followed by none leaves 0x10000000 to 0x78000000. "-shield none" without a program
    // fails with the level already at none, while -gui needs no program at all.
    const Case cases[] = {
        {{"prog", "a b", "c"}, true, minimum, 0x50000000, 0x70000000, false, "prog a b c ", ""},
        {{"-shield", "none", "prog"}, true, none, 0x50000000, 0x70000000, false, "prog ", ""},
        {{"-shield", "medium", "prog"}, true, medium, 0x50000000, 0x70000000, false, "prog ", ""},
        {{"prog", "-shield", "maximum"}, true, maximum, 0x10000000, 0x78000000, false, "prog ", ""},
        {{"-shield", "maximum", "-shield", "none", "prog"}, true, none, 0x10000000, 0x78000000, false, "prog ", ""},
        {{"-shield", "Medium", "prog"}, true, minimum, 0x50000000, 0x70000000, false, "prog ",
         "Warning: Unrecognized shield 'Medium' . Default to 'minimum'.\n"},
        {{"-gui"}, true, minimum, 0x50000000, 0x70000000, true, "", ""},
        {{"prog", "-h"}, false, minimum, 0x50000000, 0x70000000, false, "", help},
        {{"-?"}, false, minimum, 0x50000000, 0x70000000, false, "", help},
        {{"-shield"}, false, minimum, 0x50000000, 0x70000000, false, "",
         "Error: Missing argument specification for '-shield' argument.\n"},
        {{"-shield", "none"}, false, none, 0x50000000, 0x70000000, false, "", "Error: Missing main execution program.\n"},
        {{}, false, minimum, 0x50000000, 0x70000000, false, "", "Error: Missing main execution program.\n"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        // The row without arguments needs its own label, because c.args[0] would read past the end
        // of an empty vector.
        const std::string label = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(p.result, c.result) << label;
        EXPECT_EQ(p.out, c.out) << label;
        EXPECT_EQ(p.request.level, c.level) << label;
        EXPECT_EQ(p.request.base, c.base) << label;
        EXPECT_EQ(p.request.end, c.end) << label;
        EXPECT_EQ(p.request.dialog != 0, c.dialog) << label;
        EXPECT_EQ(p.request.messageBox != 0, c.dialog) << label;  // -gui sets both
        // After a failed parse the command line is not part of what the table promises, so it is
        // compared on success only.
        if (c.result) {
            EXPECT_EQ(p.request.commandLine, c.commandLine) << label;
        }
    }
}

// A user's word must be inserted as plain text. Were it taken as a printf format, %s and %x would
// read arguments that do not exist and %n would write through one.
TEST(ReportMessage, ArgumentIsTextNotFormat) {
    errno = 0;
    testing::internal::CaptureStdout();
    report_message(STARTER_WARNING_SHIELD_LEVEL, false, std::string("%n%s%x"));
    report_message(STARTER_WARNING_SHIELD_LEVEL, false, std::string(5000, 'w'));
    // The report reads errno, so it is set directly before the call. ENOENT is 2 on Linux, which
    // gives the "Error ID:2" line.
    errno = ENOENT;
    report_message(STARTER_ERR_LAUNCH_PROC, false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string first = "Warning: Unrecognized shield '%n%s%x' . Default to 'minimum'.\n";
    ASSERT_EQ(out.substr(0, first.size()), first);
    // Bounded to the 4096-byte buffer of the original.
    const std::string second = out.substr(first.size(), 4095);
    // The text before the word is 30 characters long, so 4065 of the 5000 letters fit into 4095
    // characters plus the terminator. The closing quote and the line end are cut off as well,
    // which is why the next message follows without a break.
    EXPECT_EQ(second, "Warning: Unrecognized shield '" + std::string(4095 - 30, 'w'));
    EXPECT_EQ(out.substr(first.size() + 4095),
              "Error: Launch application process failed.\nError ID:2 No such file or directory\n");
}

// The text is read as hexadecimal, with or without the 0x prefix in either case. Values above the
// largest signed 32-bit number stop there, so 0x80000000 becomes 0x7FFFFFFF. A minus sign is
// accepted, and -1 stored as unsigned is 0xFFFFFFFF. Text without digits gives 0.
TEST(ParseRangeText, SignedHexClamped) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"0x50000000", 0x50000000}, {"10000000", 0x10000000}, {"0X7fffffff", 0x7FFFFFFF},
        {"0x80000000", 0x7FFFFFFF}, {"0xFFFFFFFFFFFF", 0x7FFFFFFF}, {"", 0},
        {"zz", 0},                  {"-1", 0xFFFFFFFF},
    };
    for (auto [text, value] : cases) EXPECT_EQ(parseRangeText(text), value) << text;
}

// The dialog with the launch replaced by a recorder of requests.
struct DialogRun {
    // Copies taken at the moment of each launch, so later edits in the dialog cannot change what
    // an earlier run is compared with.
    std::vector<ShieldOptions> launched;
    std::vector<korvel::dialog::WindowState> stateDuringLaunch;
};

TEST(StarterDialog, ScriptDrivesLevelsRangesAndRun) {
    ::unsetenv("LANG");
    DialogRun run;
    // The launch callback is passed to the dialog's constructor, before the dialog's address can
    // be taken. It captures this pointer by reference, and the pointer must be set before DoModal,
    // because the script's first run click already uses it.
    CstarterDlg* self = nullptr;
    CstarterDlg dlg([&](ShieldOptions& o, const ShieldHooks&) {
        run.launched.push_back(o);
        run.stateDuringLaunch.push_back(self->windowState());
    });
    self = &dlg;
    // In this script 1004 is the level list, 1005 the range start, 1007 the program, 1008 its
    // options, 1009 the run button and 1011 the browse button. The "file" and "cancel" lines
    // answer the browse clicks before them. The bogus line is passed over and does not end the
    // script, so the last click still launches.
    korvel::dialog::ScriptEvents events(
        "# None empties and disables the range\n"
        "select 1004 0\n"
        "text 1005 0x12345678\n"  // a disabled field takes no typing
        "text 1007 /opt/app.exe\n"
        "click 1009\n"
        "select 1004 3\n"
        "text 1005 0x80000000\n"
        "text 1008 -a \"b c\"\n"
        "click 1009\n"
        "select 1004 2\n"
        "click 1011\n"
        "file sub/../tool.exe\n"
        "click 1011\n"
        "cancel\n"
        "bogus line\n"
        "click 1009\n");
    // The script holds no close event; running out of lines ends the dialog as a cancel.
    EXPECT_EQ(dlg.DoModal(events), korvel::dialog::IDCANCEL);

    ASSERT_EQ(run.launched.size(), 3u);
    EXPECT_EQ(run.launched[0].level, none);
    // Selecting None zeroes both ends and disables the fields, so the 0x12345678 typed afterwards
    // is dropped and 0 is launched.
    EXPECT_EQ(run.launched[0].base, 0u);
    EXPECT_EQ(run.launched[0].end, 0u);
    EXPECT_EQ(run.launched[0].commandLine, "/opt/app.exe ");  // empty options: path and one blank
    EXPECT_EQ(run.launched[0].dialog, 1);
    EXPECT_EQ(run.launched[0].messageBox, 1);

    EXPECT_EQ(run.launched[1].level, maximum);
    EXPECT_EQ(run.launched[1].base, 0x7FFFFFFFu);  // clamped
    EXPECT_EQ(run.launched[1].end, 0x78000000u);
    // With options present, a single blank joins the path and the options text, whose quotes are
    // kept. No blank is added at the end, unlike the first run with empty options.
    EXPECT_EQ(run.launched[1].commandLine, "/opt/app.exe -a \"b c\"");

    // Medium restores the default range; the browse put in a full path, the
    // cancelled browse changed nothing.
    EXPECT_EQ(run.launched[2].level, medium);
    EXPECT_EQ(run.launched[2].base, 0x50000000u);
    EXPECT_EQ(run.launched[2].end, 0x70000000u);
    // The chosen name "sub/../tool.exe" is made absolute against the current folder and its dot
    // parts are resolved. The options typed for the second run are still in their field, so they
    // are used again.
    EXPECT_EQ(run.launched[2].commandLine, (fs::current_path() / "tool.exe").string() + " -a \"b c\"");

    // The window is minimized before the launch callback runs. The callback here ignores its
    // hooks, so the return to normal after a launch does not depend on restoreDialog being called.
    for (auto s : run.stateDuringLaunch) EXPECT_EQ(s, korvel::dialog::WindowState::Minimized);
    EXPECT_EQ(dlg.windowState(), korvel::dialog::WindowState::Normal);
    EXPECT_EQ(dlg.GetWindowText(), "Shieldlaunch Starter");
    EXPECT_EQ(dlg.GetDlgItem(IDC_RUN)->GetWindowText(), "Run");
    EXPECT_EQ(dlg.GetDlgItem(IDC_LABEL_APP)->GetWindowText(), "User application name:");
}

TEST(StarterDialog, InitialStateAndLevelList) {
    CstarterDlg dlg([](ShieldOptions&, const ShieldHooks&) {});
    // Going to None and back to Minimum shows that leaving None enables the range fields again and
    // refills both with the default range.
    korvel::dialog::ScriptEvents events("select 1004 0\nselect 1004 1\n");
    dlg.DoModal(events);
    auto* list = dlg.comboBox(IDC_LEVEL);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 4);
    EXPECT_EQ(list->GetLBText(0), "None");  // insertion order: position = level
    EXPECT_EQ(list->GetLBText(3), "Maximum");
    EXPECT_EQ(list->GetCurSel(), 1);
    EXPECT_TRUE(dlg.GetDlgItem(IDC_RANGE_START)->IsWindowEnabled());
    EXPECT_EQ(dlg.GetDlgItem(IDC_RANGE_START)->GetWindowText(), "0x50000000");
    EXPECT_EQ(dlg.GetDlgItem(IDC_RANGE_END)->GetWindowText(), "0x70000000");
}

TEST(DialogScript, LineParsing) {
    using korvel::dialog::EventKind;
    std::string error;
    // Exactly one blank after the control number is the separator. Three stand there, so two stay
    // in front of the text, and the trailing blank is kept as well.
    auto e = korvel::dialog::ScriptEvents::parseLine("text 1008   two  blanks ", &error);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, EventKind::Text);
    EXPECT_EQ(e->control, 1008);
    EXPECT_EQ(e->text, "  two  blanks ");
    // A comment line and a malformed line both yield no event. Only the error text tells them
    // apart, so it has to stay empty here.
    EXPECT_FALSE(korvel::dialog::ScriptEvents::parseLine("  # comment", &error));
    EXPECT_TRUE(error.empty());
    // The four cases are a missing value, a control that is not a number, an unknown verb and a
    // selection that is not a number. The error is cleared each time so that an earlier message
    // cannot satisfy the check.
    for (const char* bad : {"select 1004", "click x", "jump 3", "select 1004 one"}) {
        error.clear();
        EXPECT_FALSE(korvel::dialog::ScriptEvents::parseLine(bad, &error));
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// --------------------------------------------------------------- the program

class ShieldlaunchProgram : public ::testing::Test {
protected:
    // The launcher is placed in bin/win32 of an install tree because it puts its own folder in
    // front of the child's PATH. The recorder and the occupant lie outside that tree and are
    // started by full path.
    void SetUp() override {
        makeInstall(root_);
        installProgram(kShieldlaunch, root_ / "bin" / "win32" / "shieldlaunch.exe");
        installProgram(kRecorder, dir_ / "child.exe");
        installProgram(kOccupant, dir_ / "occupant.exe");
    }
    // A bare name such as LANG removes that variable for the child, so the tester's own language
    // or shield value cannot leak in. A later entry overrides an earlier one with the same name.
    std::vector<std::string> env() const {
        return {"STARTER_RECORD=" + (dir_ / "rec").string(), "PATH=/usr/bin", "LANG", "KORVEL_SHIELD"};
    }
    // setsid starts the program in a new session without a controlling terminal, which makes it
    // report through message boxes, seen here on standard error. With -w it waits and passes on
    // the exit code.
    ProcessResult windowed(std::vector<std::string> args, const std::string& in = "") {
        args.insert(args.begin(), {"/usr/bin/setsid", "-w", (root_ / "bin" / "win32" / "shieldlaunch.exe").string()});
        return runProcess(args, env(), in);
    }
    TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialized in the order of
    // their declaration.
    fs::path root_ = dir_ / "inst";
};

TEST_F(ShieldlaunchProgram, CommandLineModeStartsTheProgram) {
    auto r = windowed({"-shield", "medium", (dir_ / "child.exe").string(), "a", "b c"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "recorder ran\n");
    auto rec = readRecords(dir_ / "rec");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["KORVEL_SHIELD"], "2,1342177280");
    EXPECT_EQ(rec[0]["reserved"], "yes");
    EXPECT_EQ(rec[0]["argc"], "4");  // "b c" was passed on without quotes
    EXPECT_EQ(rec[0]["PATH"], (root_ / "bin" / "win32").string() + ":/usr/bin");
    EXPECT_EQ(rec[0]["fds"], "");  // handles are not inherited

    // Without PATH the child gets the folder alone, no empty entry (the
    // current folder) after it.
    std::vector<std::string> noPath = env();
    // Comes after the "PATH=/usr/bin" entry from env() and cancels it.
    noPath.push_back("PATH");
    r = runProcess({"/usr/bin/setsid", "-w", (root_ / "bin" / "win32" / "shieldlaunch.exe").string(),
                    (dir_ / "child.exe").string()},
                   noPath);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    rec = readRecords(dir_ / "rec");
    // The recorder has added to the file of the first run, so the new record is the one at index
    // 1.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[1]["PATH"], (root_ / "bin" / "win32").string());
}

TEST_F(ShieldlaunchProgram, MessagesGoToBoxesOrTheConsole) {
    auto r = windowed({(dir_ / "child.exe").string(), "-h"});
    // A result of 0 from rfind with start position 0 means that the text begins with this message.
    // The help option stands after the program here and still prevents the start.
    EXPECT_EQ(r.err.rfind("MessageBox[Error]: start memory shielding for standalone application. \n", 0), 0u) << r.err;
    EXPECT_TRUE(readRecords(dir_ / "rec").empty());

    r = windowed({"-shield", "none", (dir_ / "missing.exe").string()});
    EXPECT_EQ(r.err, "MessageBox[Error]: Error: Launch application process failed.\nError ID:2 No such file or directory\n");

    const std::string cmd = "'" + (root_ / "bin" / "win32" / "shieldlaunch.exe").string() + "' -shield";
    // script runs the command on a pseudo-terminal and throws its transcript away. With a terminal
    // present the message is written there, so it arrives in r.out and no box appears. The single
    // quotes keep the path whole for the shell that script uses.
    r = runProcess({"/usr/bin/script", "-qec", cmd, "/dev/null"}, env());
    EXPECT_NE(r.out.find("Error: Missing argument specification for '-shield' argument."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MessageBox"), std::string::npos);
}

TEST_F(ShieldlaunchProgram, AProgramThatCannotStartIsReportedWithTheSystemsReason) {
    // A folder and a file without execute permission exist: the report
    // carries why the start failed, not "No such file or directory".
    writeFile(dir_ / "plain.exe", "#!/bin/sh\necho ran\n");
    // On Linux even root cannot execute a file that has no execute bit at all, so the expected
    // EACCES does not depend on who runs the test.
    fs::permissions(dir_ / "plain.exe", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir_ / "folder.exe");
    // The temporary folder itself is the third case, a folder without the ".exe" ending. Each
    // program is tried with and without a reservation, and both must give the same report because
    // the start fails first.
    for (const fs::path& program : {dir_ / "folder.exe", dir_ / "plain.exe", dir_.path()}) {
        for (const char* level : {"none", "minimum"}) {
            auto r = windowed({"-shield", level, program.string()});
            EXPECT_EQ(r.err, "MessageBox[Error]: Error: Launch application process failed.\nError ID:" +
                                 std::to_string(EACCES) + " " + std::strerror(EACCES) + "\n")
                << program << " " << level;
            // The plain file is a valid shell script, so "ran" would appear here if it were handed
            // to a shell after the failed start.
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(ShieldlaunchProgram, OccupiedRangeFailsAndDisablesTheShield) {
    // No option is given, so the default level, minimum, applies and a reservation is attempted.
    // That alone is enough to make this program fail.
    auto r = windowed({(dir_ / "occupant.exe").string()});
    EXPECT_EQ(r.out.find("occupant ran"), std::string::npos);
    EXPECT_EQ(r.err.rfind("MessageBox[Error]: Error: Unable to reserve shield memory - disabling shield. \n", 0), 0u)
        << r.err;
}

TEST_F(ShieldlaunchProgram, DialogRunsThroughAScript) {
    // The first run uses maximum and must succeed; the second uses the occupant at minimum and
    // must fail. The dump comes after the failure, so it shows the state that the failed run left
    // behind.
    const std::string script = "select 1004 3\n"
                               "text 1007 " + (dir_ / "child.exe").string() + "\n"
                               "text 1008 one two\n"
                               "click 1009\n"
                               "text 1007 " + (dir_ / "occupant.exe").string() + "\n"
                               "select 1004 1\n"
                               "text 1007 " + (dir_ / "occupant.exe").string() + "\n"
                               "click 1009\n"
                               "dump\n"
                               "close\n";
    auto r = windowed({"-gui"}, script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto rec = readRecords(dir_ / "rec");
    // Just the first run leaves a record. The exit code above is 0 all the same, because a failed
    // run does not end the dialog or change its result.
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["KORVEL_SHIELD"], "3,268435456");
    EXPECT_EQ(rec[0]["reserved"], "yes");
    EXPECT_EQ(rec[0]["arg1"], "one");
    EXPECT_EQ(rec[0]["arg2"], "two");
    // The failed second run reports in a box and the dialog stays, restored.
    EXPECT_EQ(r.err.rfind("MessageBox[Error]: Error: Unable to reserve shield memory - disabling shield. \n", 0), 0u)
        << r.err;
    EXPECT_NE(r.out.find("dialog 102 caption=Shieldlaunch Starter state=normal\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("control 1007 edit enabled=1 text=" + (dir_ / "occupant.exe").string() + "\n"),
              std::string::npos);
}

// The user's words reach the messages as text: on a terminal their escape
// sequences are shown, not obeyed, in the console and in message boxes.
TEST_F(ShieldlaunchProgram, ArgumentsInMessagesCannotDriveTheTerminal) {
    const std::string program = (root_ / "bin" / "win32" / "shieldlaunch.exe").string();
    // On many terminals this sequence changes the window title. It names no level, so it is quoted
    // in the warning, the default level is used and the child still starts, which explains the
    // exit code of 0.
    const std::string word = "\x1b]0;title\x07";
    auto r = runProcess({"/usr/bin/script", "-qec",
                         "'" + program + "' -shield '" + word + "' '" + (dir_ / "child.exe").string() + "'", "/dev/null"},
                        env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
    // The two control bytes must appear as visible text, a backslash followed by x and two hex
    // digits, so the user still sees what was typed.
    EXPECT_NE(r.out.find("\\x1b]0;title\\x07"), std::string::npos) << r.out;
}

// The dialog's events come from standard input: a stream without line ends
// (here /dev/zero) ends the script with a message, in bounded memory and
// at once, instead of being gathered as one line until memory runs out.
TEST_F(ShieldlaunchProgram, AnEndlessScriptLineEndsTheDialog) {
    const std::string program = (root_ / "bin" / "win32" / "shieldlaunch.exe").string();
#if defined(__SANITIZE_ADDRESS__)
    const std::string limit = "";  // the sanitizer's shadow memory rules an address-space cap out
#else
    // ulimit -v counts in KiB, so this caps the address space at 1 GiB. The 1048576 in the
    // expected message is in bytes, a line limit of 1 MiB, so the cap leaves ample room for one
    // full line.
    const std::string limit = "ulimit -v 1048576 && ";
#endif
    // The program path is passed after the -c text and becomes $0, so it needs no escaping inside
    // the command. If the dialog hung, timeout would end it after kHangSeconds and kill it five
    // seconds later, and the exit code would no longer be 0.
    auto r = runProcess({"/usr/bin/timeout", "-k", "5", std::to_string(korvel::test::kHangSeconds), "/bin/sh", "-c",
                         limit + "exec /usr/bin/setsid -w \"$0\" -gui </dev/zero", program},
                        env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("a script line longer than 1048576 bytes ends the script"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
}

TEST(ShieldlaunchStaged, CatalogueComesFromTheUtilityLibrary) {
    // Next to the staged program lies the utility library, which serves the
    // texts in the user's language.
    const fs::path staged = stageBin();
    if (!fs::exists(staged / "libbk.dll")) GTEST_SKIP() << "libbk.dll is not staged in this build";
    auto r = runProcess({"/usr/bin/setsid", "-w", (staged / "shieldlaunch.exe").string(), "-shield"},
                        {"LANG=ja_JP.UTF-8"});
    // The expected text is spelled out as UTF-8 bytes, so the check does not depend on the
    // encoding of the source. Only the message is translated; the box title stays "Error" in both
    // languages.
    EXPECT_EQ(r.err, "MessageBox[Error]: \xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc: '-shield' "
                     "\xe5\xbc\x95\xe6\x95\xb0\xe3\x81\xae\xe3\x83\xac\xe3\x83\x99\xe3\x83\xab\xe3\x81\x8c"
                     "\xe6\x8c\x87\xe5\xae\x9a\xe3\x81\x95\xe3\x82\x8c\xe3\x81\xa6\xe3\x81\x84\xe3\x81\xbe"
                     "\xe3\x81\x9b\xe3\x82\x93\xe3\x80\x82\n");
    // The same program with LANG=C must fall back to English, which shows that the language is
    // chosen at run time from the environment.
    r = runProcess({"/usr/bin/setsid", "-w", (staged / "shieldlaunch.exe").string(), "-shield"}, {"LANG=C"});
    EXPECT_EQ(r.err, "MessageBox[Error]: Error: Missing argument specification for '-shield' argument.\n");
}

}  // namespace
