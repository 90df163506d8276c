// The Java component bootstrap loaded into a program: its folder goes in
// front of PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using korvel::test::runProcess;

struct PathCase {
    const char* what;
    const char* pathChange;  // a runProcess change: "PATH" removes it
    const char* tail;        // what follows the folder
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.what; }

class JavabootPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(JavabootPath, LoadPutsItsFolderFirst) {
    korvel::test::TempDir temp;
    const fs::path folder = temp / "Java Boot" / "Lib";
    fs::create_directories(folder);
    fs::copy_file(JAVABOOT_DLL, folder / "javaboot.dll");

    auto r = runProcess({JAVABOOT_HOST, (folder / "javaboot.dll").string()}, {GetParam().pathChange});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "PATH=" + folder.string() + GetParam().tail + "\n");
}

// An empty PATH gets the folder alone: an empty list entry would name the
// current folder.
INSTANTIATE_TEST_SUITE_P(Paths, JavabootPath,
                         ::testing::Values(PathCase{"Unset", "PATH", ""}, PathCase{"Empty", "PATH=", ""},
                                           PathCase{"Set", "PATH=/usr/bin:/bin", ":/usr/bin:/bin"}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(Javaboot, ExportsNothing) {
    auto symbols = runProcess({KORVEL_TEST_NM, "-D", "--defined-only", JAVABOOT_DLL});
    ASSERT_EQ(symbols.exitCode, 0) << symbols.err;
    EXPECT_EQ(symbols.out, "");
}

}  // namespace
