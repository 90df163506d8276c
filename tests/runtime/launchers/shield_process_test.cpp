// The platform process layer: command-line splitting, starts, held starts
// with reservations in a real child, exec failures, terminate, handles.
#include "platform/locale.h"
#include "platform/process.h"
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shield_fixtures.h"

namespace pf = korvel::platform;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

// Drives the platform layer in three parts: processes, the default language and the registry. The
// process tests start real children, among them the recorder, which writes what it saw to the file
// named in STARTER_RECORD; readRecords reads that file once the child has been waited for.
// Variables must therefore be set before start, and reservations made in a held child before
// resume. The locale and registry tests work within this process, steered in part by LANG and
// KORVEL_REGISTRY_FILE, while the split test compares a table of lines with their expected
// arguments.
struct SplitCase {
    const char* line;
    std::vector<std::string> args;
};

TEST(SplitCommandLine, WindowsRules) {
    // The rows are C++ literals, so one level of escaping comes off first. The 2n+1 row then holds
    // three backslashes before the quote: n is 1, giving one backslash and a literal quote. With
    // four backslashes n is 2, and the quote opens a group that keeps b and c together. In the
    // last row the backslash is plain and the quote closes the group; by the argument rules it
    // would be a literal quote and the group would run to the end.
    const SplitCase cases[] = {
        {"", {}},
        {"prog a b", {"prog", "a", "b"}},
        {"prog \t a   b  ", {"prog", "a", "b"}},
        {"\"/opt/my dir/x.exe\" a", {"/opt/my dir/x.exe", "a"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog a\\b", {"prog", "a\\b"}},                       // backslashes without a quote are plain
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},                // 2n+1 backslashes: n and a literal quote
        {"prog a\\\\\\\\\"b c\" d", {"prog", "a\\\\b c", "d"}},  // 2n backslashes: n, the quote groups
        {"prog \"a\\\\\"", {"prog", "a\\"}},                    // a quoted argument ending in a backslash
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},                  // "" inside a group is a quote
        {"prog \"ab\\\"c\"", {"prog", "ab\"c"}},
        {"prog x\"y z\"w", {"prog", "xy zw"}},
        {"\"a\\\"b c", {"a\\b", "c"}},                          // the program name knows no backslash rule
    };
    for (const auto& c : cases) EXPECT_EQ(pf::splitCommandLine(c.line), c.args) << "line: " << c.line;
}

TEST(Process, ExitCodeOfARealChild) {
    auto child = pf::Process::start({"/bin/sh", "-c", "exit 7"}, {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(child->exitCode(), 7);
}

TEST(Process, BareNameIsSearchedOnAbsolutePathEntriesOnly) {
    TempDir dir;
    installProgram(kRecorder, dir / "fixture_prog.exe");
    std::string error;
    // A relative entry (the current folder) is no place to look.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ::setenv("PATH", ".", 1);
    // The program does lie in the current folder, so the refusal comes from the relative entry
    // being passed over and not from a missing file.
    EXPECT_FALSE(pf::Process::start({"fixture_prog"}, {}, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // On an absolute entry the name is found, also without its ".exe".
    ::setenv("PATH", dir.path().c_str(), 1);
    ::setenv("STARTER_RECORD", (dir / "rec").c_str(), 1);
    auto child = pf::Process::start({"fixture_prog", "x"}, {}, &error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(child->wait());
    auto runs = readRecords(dir / "rec");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["program"], (dir / "fixture_prog.exe").string());
    EXPECT_EQ(runs[0]["arg1"], "x");
}

TEST(Process, ExecFailuresReachTheStarter) {
    TempDir dir;
    writeFile(dir / "plain.txt", "not a program");
    ::chmod((dir / "plain.txt").c_str(), 0755);  // executable but no image
    std::string error;
    EXPECT_FALSE(pf::Process::start({(dir / "missing.exe").string()}, {}, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    error.clear();
    // The failure must come back from start even for a held child, so a caller does not have to
    // resume to learn of it.
    EXPECT_FALSE(pf::Process::start({(dir / "plain.txt").string()}, {.suspended = true}, &error));
    EXPECT_NE(error.find("Exec format error"), std::string::npos) << error;
    EXPECT_FALSE(pf::Process::start({}, {}, &error));
}

TEST(Process, HeldChildRunsOnlyAfterResume) {
    TempDir dir;
    const auto marker = dir / "ran";
    // The argument after the script text becomes $0, so the marker's path reaches the shell
    // without being quoted into the script.
    auto child = pf::Process::start({"/bin/sh", "-c", "echo yes > \"$0\"", marker.string()}, {.suspended = true});
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->held());
    // Stopped at its first instruction: it cannot have written anything.
    EXPECT_FALSE(std::filesystem::exists(marker));
    ASSERT_TRUE(child->resume());
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(child->exitCode(), 0);
    EXPECT_EQ(readFile(marker), "yes\n");
}

// The recorder, held, with a reservation made in it; its record says whether
// the range starting at the KORVEL_SHIELD base is mapped with no access.
Record runRecorderWithReservation(std::uint64_t base, std::uint64_t end, bool* reserved) {
    TempDir dir;
    ::setenv("STARTER_RECORD", (dir / "rec").c_str(), 1);
    ::setenv("KORVEL_SHIELD", ("1," + std::to_string(base)).c_str(), 1);
    // The order counts: the child is given its environment when it starts, and the range has to be
    // in place before the recorder runs and looks at it.
    auto child = pf::Process::start({kRecorder}, {.suspended = true});
    // Leaves *reserved as the caller set it. The callers begin with the opposite of what they
    // expect, so a failed start fails the test.
    if (!child) return {};
    *reserved = child->reserve(base, end);
    child->resume();
    child->wait();
    auto runs = readRecords(dir / "rec");
    return runs.empty() ? Record{} : runs[0];
}

TEST(Process, ReservationIsMadeInTheHeldChild) {
    // The last range ends at 0x7FFF0000, the highest end accepted here; one more is refused in the
    // next test.
    for (auto [base, end] : {std::pair<std::uint64_t, std::uint64_t>{0x50000000, 0x70000000},
                             {0x10000000, 0x78000000},
                             {0x10000000, 0x7FFF0000}}) {
        bool reserved = false;
        Record r = runRecorderWithReservation(base, end, &reserved);
        EXPECT_TRUE(reserved) << std::hex << base << "-" << end;
        EXPECT_EQ(r["reserved"], "yes") << std::hex << base << "-" << end;
    }
}

TEST(Process, RangesKeepTheir32BitMeaning) {
    // Empty, wrapping and ending above the 32-bit user space: all refused,
    // and the child still runs normally after.
    for (auto [base, end] : {std::pair<std::uint64_t, std::uint64_t>{0x70000000, 0x50000000},
                             {0x50000000, 0x50000000},
                             {0x10000000, 0x7FFF0001},
                             {0x7FFFFFFF, 0x70000000}}) {
        bool reserved = true;
        Record r = runRecorderWithReservation(base, end, &reserved);
        EXPECT_FALSE(reserved) << std::hex << base << "-" << end;
        EXPECT_EQ(r["reserved"], "no");
        EXPECT_EQ(r["argc"], "1");
    }
}

TEST(Process, OccupiedRangeIsNeverReplaced) {
    // The occupant's own image lies at 0x60000000.
    auto child = pf::Process::start({kOccupant}, {.suspended = true});
    ASSERT_TRUE(child);
    std::string error;
    // The range runs across the image at 0x60000000. The recorder accepts the same bounds, so the
    // refusal is due to what already lies there.
    EXPECT_FALSE(child->reserve(0x50000000, 0x70000000, &error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    // A range beside the image is still free, and the image survived: the
    // occupant runs to its end when let go.
    EXPECT_TRUE(child->reserve(0x10000000, 0x20000000));
    ASSERT_TRUE(child->resume());
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(child->exitCode(), 0);

    // A second reservation over the first fails too.
    TempDir dir;
    auto again = pf::Process::start({kRecorder}, {.suspended = true});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->reserve(0x50000000, 0x70000000));
    // Lies wholly inside the first reservation, which must count as occupied just like an image.
    EXPECT_FALSE(again->reserve(0x60000000, 0x61000000));
    again->resume();
    again->wait();
}

TEST(Process, TerminateEndsAHeldChildWithTheGivenCode) {
    TempDir dir;
    ::setenv("STARTER_RECORD", (dir / "rec").c_str(), 1);
    auto child = pf::Process::start({kRecorder}, {.suspended = true});
    ASSERT_TRUE(child);
    // 0xFFFFFFFF read as a signed 32-bit number is -1. A POSIX exit status passes eight bits
    // through wait, so the given code has to be kept on this side.
    ASSERT_TRUE(child->terminate(0xFFFFFFFFu));
    EXPECT_EQ(child->exitCode(), -1);
    EXPECT_FALSE(child->resume());
    EXPECT_TRUE(readRecords(dir / "rec").empty());  // it never ran
}

TEST(Process, HandlesPassOnOnlyWhenInherited) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // inheritable: no close-on-exec
    ::setenv("STARTER_RECORD", (dir / "rec").c_str(), 1);
    for (bool inherit : {true, false}) {
        // The first pass starts unheld and inherits, the second is held and does not, so both ways
        // of starting are covered.
        auto child = pf::Process::start({kRecorder}, {.suspended = !inherit, .inheritHandles = inherit});
        ASSERT_TRUE(child);
        child->resume();
        child->wait();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    auto runs = readRecords(dir / "rec");
    // Both children add to one record file in the order of the loop, so the inheriting run comes
    // first.
    ASSERT_EQ(runs.size(), 2u);
    // The comma ends the number, so 4 is not found in 41.
    const std::string mine = std::to_string(fds[1]) + ",";
    EXPECT_NE(runs[0]["fds"].find(mine), std::string::npos) << runs[0]["fds"];
    EXPECT_EQ(runs[1]["fds"], "");
}

TEST(Process, ExecutablePathIsTheRunningFile) {
    auto self = pf::executablePath();
    ASSERT_TRUE(self);
    // Ties the test to its own program name; renaming the build target means changing this text.
    EXPECT_EQ(std::filesystem::path(*self).filename(), "shield_process_test");
}

TEST(Locale, DefaultUiLanguageFromLang) {
    // The encoding after the dot and the modifier after @ play no part, but the country does:
    // en_US gives 0x0409, en_GB 0x0809. An empty, C or POSIX setting counts as en_US, while an
    // unknown language answers 0.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"", 0x0409},         {"C", 0x0409},          {"C.UTF-8", 0x0409},   {"POSIX", 0x0409},
        {"en_US.UTF-8", 0x0409}, {"en_GB.UTF-8", 0x0809}, {"de_DE.UTF-8", 0x0407}, {"ja_JP.eucJP", 0x0411},
        {"fr_FR@euro", 0x040C}, {"xx_YY", 0},
    };
    for (auto [lang, id] : cases) EXPECT_EQ(pf::languageIdFromLocale(lang), id) << lang;
    ::unsetenv("LANG");
    EXPECT_EQ(pf::defaultUiLanguage(), 0x0409);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(pf::defaultUiLanguage(), 0x0407);
}

TEST(Registry, KeysValuesAndTheFile) {
    std::string diag;
    // HKCR is accepted for HKEY_CLASSES_ROOT, blanks may stand around the equals sign, and a
    // doubled backslash in a quoted value reads back as one.
    auto reg = pf::Registry::parse(
        "; association\n"
        "[HKEY_CLASSES_ROOT\\.rpkx]\n"
        "@=\"KorvelArchive\"\n"
        "[HKCR\\KorvelArchive\\shell\\open\\command]\n"
        "@=\"\\\"/opt/k/bin/win32/rpkx_opener.exe\\\" \\\"%1\\\"\"\n"
        "\"Extra\" = \"a\\\\b\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Vendor]\n"
        "no equals sign\n",
        &diag);
    EXPECT_EQ(reg.value(pf::RegistryRoot::ClassesRoot, ".rpkx"), "KorvelArchive");
    // Key and value names are found whatever their case; the value comes back with its escaped
    // quotes undone.
    EXPECT_EQ(reg.value(pf::RegistryRoot::ClassesRoot, "korvelarchive\\Shell\\open\\COMMAND"),
              "\"/opt/k/bin/win32/rpkx_opener.exe\" \"%1\"");
    EXPECT_EQ(reg.value(pf::RegistryRoot::ClassesRoot, "KorvelArchive\\shell\\open\\command", "extra"), "a\\b");
    // The text names just the deepest key; the keys above it come into being with it.
    EXPECT_TRUE(reg.keyExists(pf::RegistryRoot::ClassesRoot, "KorvelArchive\\shell"));
    EXPECT_EQ(reg.subkeys(pf::RegistryRoot::ClassesRoot, "KorvelArchive"), std::vector<std::string>{"shell"});
    EXPECT_EQ(reg.valueNames(pf::RegistryRoot::ClassesRoot, "KorvelArchive\\shell\\open\\command"),
              (std::vector<std::string>{"", "Extra"}));
    EXPECT_FALSE(reg.value(pf::RegistryRoot::ClassesRoot, "KorvelArchive"));  // a key without a default value
    EXPECT_FALSE(reg.keyExists(pf::RegistryRoot::CurrentUser, ".rpkx"));
    EXPECT_NE(diag.find("line 8"), std::string::npos) << diag;

    TempDir dir;
    writeFile(dir / "reg.txt", "[HKCR\\.rpkx]\n@=\"T\"\n");
    ::setenv("KORVEL_REGISTRY_FILE", (dir / "reg.txt").c_str(), 1);
    EXPECT_EQ(pf::Registry::load().value(pf::RegistryRoot::ClassesRoot, ".rpkx"), "T");
    ::unsetenv("KORVEL_REGISTRY_FILE");
    // load looks at the variable afresh, so dropping it drops the key: nothing of the earlier load
    // is kept.
    EXPECT_FALSE(pf::Registry::load().keyExists(pf::RegistryRoot::ClassesRoot, ".rpkx"));
}

TEST(Registry, WhatCannotBeTakenDoesNotExist) {
    using Limits = pf::Registry;
    auto key = [](size_t depth) {
        std::string path = "top";
        // The name top counts as the first level, so the loop starts at 1 and key(3) adds two more
        // levels.
        for (size_t i = 1; i < depth; ++i) path += "\\k";
        return path;
    };
    std::string diag;
    auto reg = pf::Registry::parse("[HKCR\\" + key(Limits::kMaxKeyDepth) + "]\n@=\"deep enough\"\n" +
                                       "[HKCR\\" + key(Limits::kMaxKeyDepth + 1) + "x]\n@=\"too deep\"\n" +
                                       "[HKCR\\v]\n\"fits\"=\"" + std::string(Limits::kMaxValueBytes - 1, 'v') +
                                       "\"\n\"over\"=\"short\"\n\"over\"=\"" + std::string(Limits::kMaxValueBytes, 'v') +
                                       "\"\n",
                                   &diag);
    // The key one level too deep has this one as its parent. Its value must vanish with it and not
    // overwrite the one here.
    EXPECT_EQ(reg.value(pf::RegistryRoot::ClassesRoot, key(Limits::kMaxKeyDepth)), "deep enough");
    EXPECT_FALSE(reg.keyExists(pf::RegistryRoot::ClassesRoot, key(Limits::kMaxKeyDepth + 1) + "x"));
    EXPECT_EQ(reg.value(pf::RegistryRoot::ClassesRoot, "v", "fits")->size(), Limits::kMaxValueBytes - 1);
    // A value of the limit's own length is already too long; one byte less fits. The refused line
    // also removes the earlier short value, so a reader does not get an outdated one.
    EXPECT_FALSE(reg.value(pf::RegistryRoot::ClassesRoot, "v", "over"));
    EXPECT_EQ(reg.valueNames(pf::RegistryRoot::ClassesRoot, "v"), std::vector<std::string>{"fits"});
    EXPECT_NE(diag.find("deeper"), std::string::npos) << diag;

    // An overlong section line takes its values with it; they never land in
    // the key above.
    reg = pf::Registry::parse("[HKCR\\a]\n@=\"a\"\n[HKCR\\a\\" + std::string(Limits::kMaxLineBytes, 'b') +
                              "]\n@=\"b\"\n\"n\"=\"b\"\n");
    EXPECT_EQ(reg.value(pf::RegistryRoot::ClassesRoot, "a"), "a");
    EXPECT_FALSE(reg.value(pf::RegistryRoot::ClassesRoot, "a", "n"));
    EXPECT_EQ(reg.subkeys(pf::RegistryRoot::ClassesRoot, "a"), std::vector<std::string>{});

    // Only a regular file within the size limit is read, and nothing waits
    // on a pipe without a writer.
    TempDir dir;
    const std::string association = "[HKCR\\.rpkx]\n@=\"T\"\n";
    // The padding is a comment, so size alone decides. This file exceeds the limit by the length
    // of the association; the next is exactly at the limit and is read.
    writeFile(dir / "big.reg", association + std::string(Limits::kMaxFileBytes, ';'));
    writeFile(dir / "small.reg", association + std::string(Limits::kMaxFileBytes - association.size(), ';'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A blocking open of the fifo would hang and /dev/zero has no end, so the kind of file must be
    // settled before its contents are read.
    for (const fs::path& file : {dir / "big.reg", dir / "fifo", fs::path("/dev/zero"), dir.path()}) {
        ::setenv("KORVEL_REGISTRY_FILE", file.c_str(), 1);
        diag.clear();
        EXPECT_FALSE(pf::Registry::load(&diag).keyExists(pf::RegistryRoot::ClassesRoot, ".rpkx")) << file;
        EXPECT_NE(diag.find(file.string()), std::string::npos) << diag;
    }
    ::setenv("KORVEL_REGISTRY_FILE", (dir / "small.reg").c_str(), 1);
    EXPECT_EQ(pf::Registry::load().value(pf::RegistryRoot::ClassesRoot, ".rpkx"), "T");
    ::unsetenv("KORVEL_REGISTRY_FILE");
}

}  // namespace
