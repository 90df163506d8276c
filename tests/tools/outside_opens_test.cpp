// The guard that keeps files named from outside behind platform/file.h
// (tools/check_outside_opens.py), run on a scratch source tree whose objects
// this test compiles as the build does: every way a reader hid from a
// reading of the source is found in the objects, an allowance holds only
// as many sites as it counts, and that count moves neither with inlining
// nor with the optimisation level of either preset.
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using korvel::test::ProcessResult;
using korvel::test::TempDir;

namespace {

// The optimisation of the asan preset and of the default one: what is
// inlined differs between them, the sites found must not.
const std::vector<std::string> kLevels = {"-O1", "-O2"};

struct Site {
    std::string path;
    int line;
    std::string family;
    auto operator<=>(const Site&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Site& site) {
        return out << site.path << ":" << site.line << ": " << site.family;
    }
};

// The sites a report lists, one `  path:line: function` a line.
std::set<Site> reportedSites(const std::string& report) {
    const std::regex site(R"(^  (\S+):(\d+): (\S+)$)");
    std::set<Site> sites;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, site)) sites.insert({m[1], std::stoi(m[2]), m[3]});
    }
    return sites;
}

// A source tree with its own allow file, and a build tree beside it that
// holds the tree's objects and the compile commands the check reads.
class ScratchTree {
public:
    ScratchTree() {
        fs::create_directories(root() / "tools");
        fs::create_directories(build());
    }
    fs::path root() const { return dir_ / "tree"; }
    fs::path build() const { return dir_ / "build"; }

    void write(const std::string& relative, const std::string& text) const {
        fs::create_directories((root() / relative).parent_path());
        korvel::test::writeFile(root() / relative, text);
    }
    void allow(const std::string& text) const { write("tools/outside_opens.allow", text); }

    // Compiles each source of the tree as the presets do (debug
    // information, position-independent code) at one optimisation level. With `elsewhere`, the compiler is given a copy of
    // the tree in another folder, as a compiler cache filled by another
    // checkout hands over objects whose debug information names that one.
    ::testing::AssertionResult compile(const std::vector<std::string>& sources, const std::string& level,
                                       const std::vector<std::string>& extraFlags = {},
                                       bool elsewhere = false) const {
        const fs::path compiledRoot = elsewhere ? dir_ / "other-checkout" : root();
        if (elsewhere) {
            fs::remove_all(compiledRoot);
            fs::copy(root(), compiledRoot, fs::copy_options::recursive);
        }
        std::string database = "[\n";
        for (const std::string& source : sources) {
            const std::string object = "objects/" + source + level + ".o";
            fs::create_directories((build() / object).parent_path());
            std::vector<std::string> argv = {KORVEL_TEST_CXX, "-std=c++20", "-g", level, "-fPIC", "-Wall"};
            argv.insert(argv.end(), extraFlags.begin(), extraFlags.end());
            argv.insert(argv.end(), {"-o", object, "-c", (compiledRoot / source).string()});
            const ProcessResult made = korvel::test::runProcess(argv, {}, "", build());
            if (made.exitCode != 0) return ::testing::AssertionFailure() << source << ": " << made.err;
            std::string command;
            for (const std::string& word : argv) command += (command.empty() ? "" : " ") + word;
            database += std::string(database.size() > 2 ? ",\n" : "") + "{\"directory\": \"" + build().string() +
                        "\", \"command\": \"" + command + "\", \"file\": \"" + (root() / source).string() + "\"}";
        }
        korvel::test::writeFile(build() / "compile_commands.json", database + "\n]\n");
        return ::testing::AssertionSuccess();
    }

    ProcessResult check() const {
        return korvel::test::runProcess({KORVEL_TEST_PYTHON,
                                         (korvel::test::sourceDir() / "tools/check_outside_opens.py").string(),
                                         "--source", root().string(), build().string()});
    }

private:
    TempDir dir_;
};

// Readers written the ways a search of the source line by line misses:
// how a call is written must not matter.
struct Hidden {
    const char* how;
    const char* family;
    const char* body;  // of `int reader(const char* name)`
};

const Hidden kHiddenReaders[] = {
    {"a line beginning with *", "fopen",
     "    FILE* file = nullptr;\n"
     "    FILE** out = &file;\n"
     "    *out = std::fopen(name, \"rb\");\n"
     "    return file != nullptr;\n"},
    {"a line beginning with /*", "fopen",
     "    /* the reader */ FILE* file = std::fopen(name, \"rb\");\n"
     "    return file != nullptr;\n"},
    {"open with its flags as a number", "open", "    return open(name, 0);\n"},
    {"open with its flags in a named constant", "open", "    return ::open(name, kReadFlags);\n"},
    {"a wide stream", "std::fstream",
     "    std::wifstream in(name);\n"
     "    return in.good();\n"},
    {"a stream buffer's open", "std::fstream",
     "    std::filebuf buffer;\n"
     "    return buffer.open(name, std::ios::in) != nullptr;\n"},
    {"a stream opened by a method call", "std::fstream",
     "    std::ifstream in;\n"
     "    in.open(name);\n"
     "    return in.good();\n"},
    {"TIFFOpenExt", "TIFFOpen", "    return TIFFOpenExt(name, \"r\", nullptr) != nullptr;\n"},
    {"png_image_begin_read_from_file", "png_image_begin_read_from_file",
     "    png_image image{};\n"
     "    image.version = PNG_IMAGE_VERSION;\n"
     "    return png_image_begin_read_from_file(&image, name);\n"},
    {"a call whose ( is on the next line", "fopen",
     "    return std::fopen\n"
     "        (name, \"rb\") != nullptr;\n"},
    {"a call after a '\"' character", "fopen",
     "    const char quote = '\"'; FILE* file = std::fopen(name, \"rb\");\n"
     "    return file != nullptr && quote != 0;\n"},
    {"openat by its system call number", "syscall",
     "    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, name, O_RDONLY));\n"},
    {"a folder listed through std::filesystem", "opendir",
     "    return std::filesystem::directory_iterator(name) != std::filesystem::directory_iterator();\n"},
};

// Text that names an open without making one: none of it is a site.
const char* const kDecoys =
    "// fopen(name, \"rb\") and std::ifstream in(name) in a comment\n"
    "struct Box {\n"
    "    bool open(const char* name) { return name != nullptr; }\n"
    "};\n"
    "int decoy(const char* name) {\n"
    "    Box box;\n"
    "    const char* text = \"std::fopen(name, \\\"rb\\\")\";\n"
    "    return box.open(name) && text != nullptr;\n"
    "}\n";

// The reader source made of the table, and the first and last line of
// each case's function in it.
std::string hiddenReadersSource(std::vector<std::pair<int, int>>& spans) {
    std::string text =
        "#include <fcntl.h>\n#include <png.h>\n#include <sys/syscall.h>\n#include <tiffio.h>\n"
        "#include <unistd.h>\n#include <cstdio>\n#include <filesystem>\n#include <fstream>\n"
        "constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;\n";
    text += kDecoys;
    int line = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    int index = 0;
    for (const Hidden& hidden : kHiddenReaders) {
        text += "int reader" + std::to_string(index++) + "(const char* name) {\n";
        const std::string body = hidden.body;
        const int lines = static_cast<int>(std::count(body.begin(), body.end(), '\n'));
        // From the function's first line: a body the same as an earlier
        // one's may be folded into a call of it, whose inlined copy GCC
        // places at the first line.
        spans.emplace_back(line + 1, line + 1 + lines);
        text += body + "}\n";
        line += lines + 2;
    }
    return text;
}

TEST(OutsideOpensGuard, FindsEachReaderHoweverItIsWritten) {
    ScratchTree tree;
    std::vector<std::pair<int, int>> spans;
    tree.write("modules/reader.cpp", hiddenReadersSource(spans));
    tree.allow("");
    for (const std::string& level : kLevels) {
        SCOPED_TRACE(level);
        ASSERT_TRUE(tree.compile({"modules/reader.cpp"}, level));
        const ProcessResult checked = tree.check();
        EXPECT_EQ(checked.exitCode, 1) << checked.out << checked.err;
        const std::set<Site> sites = reportedSites(checked.out);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            std::vector<Site> inCase;
            for (const Site& site : sites)
                if (site.line >= spans[i].first && site.line <= spans[i].second) inCase.push_back(site);
            ASSERT_EQ(inCase.size(), 1u) << kHiddenReaders[i].how << "\n" << checked.out;
            EXPECT_EQ(inCase[0].path, "modules/reader.cpp") << kHiddenReaders[i].how;
            EXPECT_EQ(inCase[0].family, kHiddenReaders[i].family) << kHiddenReaders[i].how;
        }
        // The decoys, the includes and the constant make no site.
        EXPECT_EQ(sites.size(), spans.size()) << checked.out;
    }
}

// A writer allowed in its file: the reader added beside it is one site more
// than the allowance counts, and the report shows both.
const char* const kWriterAndReader =
    "#include <cstdio>\n"
    "FILE* save(const char* name) { return std::fopen(name, \"wb\"); }\n"
    "FILE* peek(const char* name) { return std::fopen(name, \"rb\"); }\n";

TEST(OutsideOpensGuard, AnAllowedFileWithOneOpenMoreFails) {
    ScratchTree tree;
    tree.write("modules/writer.cpp", kWriterAndReader);
    ASSERT_TRUE(tree.compile({"modules/writer.cpp"}, "-O2"));

    tree.allow("modules/writer.cpp  fopen  1  # the saved file, written only\n");
    const ProcessResult oneAllowed = tree.check();
    EXPECT_EQ(oneAllowed.exitCode, 1) << oneAllowed.out;
    EXPECT_NE(oneAllowed.out.find("modules/writer.cpp: fopen at 2 sites, 1 allowed"), std::string::npos)
        << oneAllowed.out;
    EXPECT_EQ(reportedSites(oneAllowed.out),
              (std::set<Site>{{"modules/writer.cpp", 2, "fopen"}, {"modules/writer.cpp", 3, "fopen"}}));

    tree.allow("modules/writer.cpp  fopen  2  # the saved file, and one peeked at\n");
    const ProcessResult bothAllowed = tree.check();
    EXPECT_EQ(bothAllowed.exitCode, 0) << bothAllowed.out;

    // An allowance of another function does not stand for this one.
    tree.allow("modules/writer.cpp  open  1  # not this function\n");
    const ProcessResult otherFunction = tree.check();
    EXPECT_EQ(otherFunction.exitCode, 1);
    EXPECT_NE(otherFunction.out.find("modules/writer.cpp: fopen at 2 sites, none allowed"), std::string::npos)
        << otherFunction.out;
}

// A site is the line that makes the call: a helper inlined twice, a header
// inlined into two files and a stream whose constructor is inlined down to
// its buffer's open (or, with no inlining at all, called) each count once,
// so one allow file holds for both presets and for any inlining; the door
// and a folder allowed whole pass as they are.
TEST(OutsideOpensGuard, CountsLinesNotInlinedCopies) {
    ScratchTree tree;
    tree.write("platform/file.cpp",
               "#include <fcntl.h>\nint openChecked(const char* name) { return ::open(name, O_RDONLY); }\n");
    tree.write("modules/helper.h",
               "#include <cstdio>\ninline FILE* openForWriting(const char* name) { return std::fopen(name, \"wb\"); }\n");
    tree.write("modules/first.cpp",
               "#include \"helper.h\"\nbool first(const char* name) { return openForWriting(name) != nullptr; }\n");
    tree.write("modules/second.cpp",
               "#include \"helper.h\"\nbool second(const char* name) { return openForWriting(name) != nullptr; }\n");
    tree.write("modules/writers.cpp",
               "#include <cstdio>\n#include <fstream>\n#include <string>\n"
               "static FILE* make(const char* name) { return std::fopen(name, \"wb\"); }\n"
               "bool both(const char* a, const char* b) { return make(a) != nullptr && make(b) != nullptr; }\n"
               "bool save(const std::string& name) { std::ofstream out(name); return out.good(); }\n");
    tree.write("tests/fixture.cpp",
               "#include <cstdio>\nbool made(const char* name) { return std::fopen(name, \"rb\") != nullptr; }\n");
    tree.allow(
        "platform/file.cpp  *  *  # the door\n"
        "tests/**  *  *  # tests read what they made\n"
        "modules/helper.h  fopen  1  # a writer\n"
        "modules/writers.cpp  fopen  1  # a writer\n"
        "modules/writers.cpp  std::fstream  1  # a writer\n");
    for (const char* level : {"-O0", "-O1", "-O2"}) {
        SCOPED_TRACE(level);
        ASSERT_TRUE(tree.compile(
            {"platform/file.cpp", "modules/first.cpp", "modules/second.cpp", "modules/writers.cpp", "tests/fixture.cpp"},
            level));
        const ProcessResult checked = tree.check();
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    }
}

// A name changed without opening it is a site of its own function, found
// through what the library's header inlined; it fails the check without an
// allowance and passes with one. Members and algorithms that only share a
// name with such a call are none.
struct Change {
    const char* family;
    const char* body;  // of `int change(const char* name)`, on one line
};

const Change kChanges[] = {
    {"unlink", "return ::unlink(name);"},
    {"unlinkat", "return ::unlinkat(AT_FDCWD, name, 0);"},
    {"rename", "return std::rename(name, \"kept\");"},
    {"renameat", "return ::renameat2(AT_FDCWD, name, AT_FDCWD, \"kept\", RENAME_NOREPLACE);"},
    {"truncate", "return ::truncate(name, 0);"},
    {"std::filesystem::remove", "std::error_code ec; return fs::remove(name, ec);"},
    {"std::filesystem::remove", "return static_cast<int>(fs::remove_all(name));"},
    {"std::filesystem::rename", "fs::rename(name, \"kept\"); return 0;"},
    {"std::filesystem::resize_file", "fs::resize_file(name, 0); return 0;"},
    {"std::filesystem::create_directory", "return fs::create_directories(name);"},
    // Inline in the header, down to the overload taking options.
    {"std::filesystem::copy", "return fs::copy_file(name, \"kept\");"},
};

TEST(OutsideOpensGuard, CountsEachChangeOfANameByItsFunction) {
    std::string text =
        "#include <fcntl.h>\n#include <unistd.h>\n#include <algorithm>\n#include <cstdio>\n"
        "#include <filesystem>\n#include <system_error>\n#include <vector>\n"
        "namespace fs = std::filesystem;\n"
        "struct List { int unlink(int) { return 0; } int remove(int) { return 1; } };\n"
        "long decoy(std::vector<int>& v, fs::path& p) {\n"
        "    List list; p.remove_filename();\n"
        "    return list.unlink(1) + list.remove(2) + (std::remove(v.begin(), v.end(), 0) - v.begin());\n"
        "}\n";
    std::set<Site> expected;
    std::map<std::string, int> counts;
    for (const Change& change : kChanges) {
        const int line = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
        text += "int change" + std::to_string(line) + "(const char* name) { " + change.body + " }\n";
        expected.insert({"modules/changes.cpp", line, change.family});
        ++counts[change.family];
    }
    std::string allowed;
    for (const auto& [family, count] : counts)
        allowed += "modules/changes.cpp  " + family + "  " + std::to_string(count) + "  # names of our own\n";

    ScratchTree tree;
    tree.write("modules/changes.cpp", text);
    for (const std::string& level : kLevels) {
        SCOPED_TRACE(level);
        ASSERT_TRUE(tree.compile({"modules/changes.cpp"}, level));
        tree.allow("");
        const ProcessResult refused = tree.check();
        EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
        EXPECT_EQ(reportedSites(refused.out), expected) << refused.out;
        tree.allow(allowed);
        const ProcessResult passed = tree.check();
        EXPECT_EQ(passed.exitCode, 0) << passed.out << passed.err;
    }
}

// An open whose address is kept in data, to be called through a table, is
// no call the debug information places on a line: it is still a site, of
// the file compiled.
TEST(OutsideOpensGuard, CountsAnOpenKeptInData) {
    ScratchTree tree;
    tree.write("modules/table.cpp",
               "#include <cstdio>\n"
               "FILE* (*volatile opener)(const char*, const char*) = std::fopen;\n"
               "bool viaTable(const char* name) { return opener(name, \"rb\") != nullptr; }\n");
    tree.allow("");
    ASSERT_TRUE(tree.compile({"modules/table.cpp"}, "-O2"));
    const ProcessResult checked = tree.check();
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_EQ(reportedSites(checked.out), (std::set<Site>{{"modules/table.cpp", 0, "fopen"}})) << checked.out;
}

// Objects out of a compiler cache that another checkout filled name that
// checkout's files; the sites are still this tree's.
TEST(OutsideOpensGuard, NamesSitesInThisTreeForObjectsCompiledElsewhere) {
    ScratchTree tree;
    tree.write("modules/writer.cpp", kWriterAndReader);
    tree.allow("modules/writer.cpp  fopen  1  # the saved file, written only\n");
    ASSERT_TRUE(tree.compile({"modules/writer.cpp"}, "-O2", {}, true));
    const ProcessResult checked = tree.check();
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_EQ(reportedSites(checked.out),
              (std::set<Site>{{"modules/writer.cpp", 2, "fopen"}, {"modules/writer.cpp", 3, "fopen"}}))
        << checked.out;
}

TEST(OutsideOpensGuard, RefusesAllowancesItCannotHoldToAccount) {
    const struct {
        const char* allow;
        const char* refusal;
    } cases[] = {
        {"modules/writer.cpp  fopen  2\n", "needs its reason"},
        {"modules/writer.cpp  fopen  2  #\n", "needs its reason"},
        {"modules/writer.cpp  fpoen  2  # misspelt\n", "fpoen is none of the functions"},
        {"modules/writer.cpp  fopen  2  # one\nmodules/writer.cpp  fopen  2  # twice\n", "allowed already"},
        {"modules/writer.cpp  fopen  *  # any number\n", "are counted"},
        {"modules/**  fopen  2  # a folder counted\n", "are counted"},
        {"modules/writer.cpp  fopen  0  # none\n", "positive number"},
        {"modules/writer.cpp  fopen  # no number\n", "an allowance is"},
        {"modules/w*.cpp  fopen  2  # a pattern\n", "a path is a file"},
        {"modules/gone.cpp  fopen  1  # removed since\n", "no file of the source tree"},
        {"modules/writer.cpp  fopen  3  # one too many\n", "allows 3 sites, 2 found: lower the number"},
        {"modules/writer.cpp  fopen  2  # both\nmodules/writer.cpp  open  1  # none\n",
         "allows 1 site, 0 found: remove the allowance"},
    };
    ScratchTree tree;
    tree.write("modules/writer.cpp", kWriterAndReader);
    ASSERT_TRUE(tree.compile({"modules/writer.cpp"}, "-O2"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allow);
        tree.allow(c.allow);
        const ProcessResult checked = tree.check();
        EXPECT_EQ(checked.exitCode, 1) << checked.out;
        EXPECT_NE(checked.out.find(c.refusal), std::string::npos) << checked.out << checked.err;
    }
}

// A build tree whose calls cannot be seen is a failure, never a pass.
TEST(OutsideOpensGuard, RefusesObjectsItCannotLookInto) {
    ScratchTree tree;
    tree.write("modules/writer.cpp", kWriterAndReader);
    tree.allow("modules/writer.cpp  fopen  2  # the saved file, and one peeked at\n");

    ASSERT_TRUE(tree.compile({"modules/writer.cpp"}, "-O2", {"-flto"}));
    ProcessResult checked = tree.check();
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_NE(checked.out.find("link-time optimisation"), std::string::npos) << checked.out << checked.err;

    ASSERT_TRUE(tree.compile({"modules/writer.cpp"}, "-O2", {"-g0"}));
    checked = tree.check();
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_NE(checked.out.find("no line is known for the call of fopen"), std::string::npos)
        << checked.out << checked.err;

    ASSERT_TRUE(tree.compile({"modules/writer.cpp"}, "-O2"));
    fs::remove_all(tree.build() / "objects");
    checked = tree.check();
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_NE(checked.out.find("not built"), std::string::npos) << checked.out << checked.err;

    fs::remove(tree.build() / "compile_commands.json");
    checked = tree.check();
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_NE(checked.out.find("compile_commands.json is missing"), std::string::npos) << checked.out << checked.err;
}

}  // namespace
