// The README's table of settings against a search of the sources: every
// environment variable the code reads by name has a row, and every row
// names a variable that something in the tree still reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path& source() {
    static const fs::path root = korvel::test::sourceDir();
    return root;
}

// The variable names in the first cell of each row of the README's table
// under "## Settings the package reads".
std::set<std::string> namesInTable() {
    std::istringstream readme(korvel::test::readFile(source() / "README.md"));
    const std::regex name("`([A-Z_][A-Z0-9_]*)`");
    std::set<std::string> names;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## Settings the package reads";
        if (!inSection || line.rfind("|", 0) != 0) continue;
        const std::string firstCell = line.substr(1, line.find('|', 1) - 1);
        for (std::sregex_iterator m(firstCell.begin(), firstCell.end(), name), end; m != end; ++m)
            names.insert((*m)[1]);
    }
    return names;
}

bool outsideTheTree(const fs::path& relative) {
    const std::string first = relative.begin()->string();
    return first.rfind("build", 0) == 0 || first.rfind(".", 0) == 0;
}

// Folders whose code is not the package's: build trees, version control, and
// the tests, apart from their shared support (a variable one test hands to
// its own child is that test's business).
bool notThePackage(const fs::path& relative) {
    if (outsideTheTree(relative)) return true;
    const std::string path = relative.string();
    return path.rfind("tests/", 0) == 0 && path.rfind("tests/support", 0) != 0;
}

struct Read {
    std::string name;
    std::string where;
};

// Variables read by name: C and C++ through getenv, secure_getenv and the
// platform layer's getEnv; the scripts through ${NAME:-default}.
std::vector<Read> readsInSources() {
    const std::regex call(R"(\b(?:secure_getenv|getenv|getEnv)\s*\(\s*"([A-Za-z_][A-Za-z0-9_]*)\")");
    const std::regex scriptDefault(R"(\$\{([A-Za-z_][A-Za-z0-9_]*):?-)");
    const std::set<std::string> code = {".c", ".cc", ".cpp", ".h", ".hpp"};
    std::vector<Read> reads;
    for (auto it = fs::recursive_directory_iterator(source()); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), source());
        if (notThePackage(relative)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        const std::string extension = it->path().extension().string();
        const bool isCode = code.count(extension) > 0, isScript = extension == ".sh";
        if (!isCode && !isScript) continue;
        std::istringstream text(korvel::test::readFile(it->path()));
        int lineNumber = 0;
        for (std::string line; std::getline(text, line);) {
            ++lineNumber;
            if (isCode && line.find("etenv") == std::string::npos && line.find("etEnv") == std::string::npos)
                continue;
            const std::regex& pattern = isCode ? call : scriptDefault;
            for (std::sregex_iterator m(line.begin(), line.end(), pattern), end; m != end; ++m)
                reads.push_back({(*m)[1], relative.string() + ":" + std::to_string(lineNumber)});
        }
    }
    return reads;
}

}  // namespace

TEST(SettingsTable, EveryVariableTheSourcesReadHasARow) {
    const std::set<std::string> table = namesInTable();
    ASSERT_FALSE(table.empty()) << "no settings table found in README.md";
    const std::vector<Read> reads = readsInSources();
    std::set<std::string> found;
    for (const Read& read : reads) {
        found.insert(read.name);
        EXPECT_TRUE(table.count(read.name)) << read.name << " (read at " << read.where << ") has no row in README.md";
    }
    // The search itself must see the settings it was written for, or it
    // finds nothing and the check above passes by default.
    for (const char* known : {"KORVEL_REGISTRY_FILE", "KORVEL_GPIB_SIMULATION", "RPKX_VERBOSE", "USER", "KORVEL_JOBS"})
        EXPECT_TRUE(found.count(known)) << "the search no longer sees " << known;
}

TEST(SettingsTable, EveryRowNamesAVariableStillInTheTree) {
    // A row outlives its variable when the name is nowhere in the code,
    // build files, scripts or tests (this test's own file aside).
    std::set<std::string> missing = namesInTable();
    const std::set<std::string> searched = {".c", ".cc", ".cpp", ".h", ".hpp", ".sh", ".txt", ".cmake", ".json"};
    for (auto it = fs::recursive_directory_iterator(source()); it != fs::recursive_directory_iterator() && !missing.empty();
         ++it) {
        const fs::path relative = fs::relative(it->path(), source());
        if (outsideTheTree(relative) || relative == "tests/readme") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || !searched.count(it->path().extension().string())) continue;
        const std::string text = korvel::test::readFile(it->path());
        for (auto name = missing.begin(); name != missing.end();)
            name = text.find(*name) != std::string::npos ? missing.erase(name) : std::next(name);
    }
    for (const std::string& name : missing) ADD_FAILURE() << name << " has a row in README.md but is read nowhere";
}
