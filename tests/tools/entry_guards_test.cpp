// The entry guard (common/entry_guard.h) and its check over the built
// exports (tools/check_entry_guards.py): a guarded entry turns any
// exception into its failure result and passes every argument and result
// untouched otherwise; the check finds an export defined otherwise in a
// library compiled as the build compiles, and an allowance no export uses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "entry_guard.h"
#include "test_support.h"

namespace fs = std::filesystem;
using korvel::test::ProcessResult;
using korvel::test::TempDir;

namespace {

double scaled(double x, const int* factor, long shift) {
    if (shift < 0) throw std::bad_alloc();
    if (shift == 0) throw std::runtime_error("not ours to say");
    if (shift == 1) throw 42;
    return x * *factor + double(shift);
}

}  // namespace

KORVEL_GUARDED_ENTRY(korvelGuardedScaled, scaled, -1.0)
extern "C" double korvelGuardedScaled(double, const int*, long);

namespace {

// Every exception is the entry's failure, memory told apart by errno; what
// passes returns exactly (a double and a pointer through the jump).
TEST(EntryGuard, AnyExceptionIsTheEntrysFailureAndEverythingElsePasses) {
    const int factor = 3;
    struct Case {
        long shift;
        double result;
        int error;
    } cases[] = {{-1, -1.0, ENOMEM}, {0, -1.0, ECANCELED}, {1, -1.0, ECANCELED}, {5, 0.25 * 3 + 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        errno = 0;
        EXPECT_EQ(korvelGuardedScaled(0.25, &factor, c.shift), c.result);
        EXPECT_EQ(errno, c.error);
    }
}

// An HRESULT-style entry tells memory (a failed allocation, or a size no
// container can hold) from any other exception by its result; a body with
// an argument list guards itself and the export jumps to it with every
// argument in place.
int coded(int kind) {
    if (kind == 0) throw std::bad_alloc();
    if (kind == 1) throw std::length_error("too long");
    if (kind == 2) throw std::runtime_error("other");
    return kind;
}

int summed(int count, ...) noexcept {
    va_list values;
    va_start(values, count);
    const int sum = korvel::runGuarded<int>(-1, [&] {
        int total = 0;
        for (int i = 0; i < count; ++i) total += va_arg(values, int);
        if (total < 0) throw std::runtime_error("negative");
        return total;
    });
    va_end(values);
    return sum;
}

}  // namespace

KORVEL_GUARDED_ENTRY(korvelGuardedCoded, coded, (korvel::FailureByCause<int>{-14, -99}))
extern "C" int korvelGuardedCoded(int);
KORVEL_GUARDED_ENTRY(korvelGuardedSummed, summed, 0)
extern "C" int korvelGuardedSummed(int, ...);

namespace {

TEST(EntryGuard, FailuresByCauseAndBodiesWithAnArgumentList) {
    struct Case {
        int kind, result, error;
    } cases[] = {{0, -14, ENOMEM}, {1, -14, ENOMEM}, {2, -99, ECANCELED}, {7, 7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        errno = 0;
        EXPECT_EQ(korvelGuardedCoded(c.kind), c.result);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(korvelGuardedSummed(3, 1, 20, 300), 321);
    errno = 0;
    EXPECT_EQ(korvelGuardedSummed(2, 1, -5), -1);
    EXPECT_EQ(errno, ECANCELED);
}

// A runtime installation of scratch libraries compiled as the build
// compiles, and the allow file the check reads beside it.
class ScratchInstall {
public:
    ScratchInstall() {
        fs::create_directories(dir_ / "tree/tools");
        fs::create_directories(dir_ / "build/root/bin/win32");
        allow("");
    }
    void allow(const std::string& text) const { korvel::test::writeFile(dir_ / "tree/tools/entry_guards.allow", text); }

    ::testing::AssertionResult library(const std::string& name, const std::string& source, const std::string& level) {
        const fs::path file = dir_ / (name + ".cpp");
        korvel::test::writeFile(file, source);
        const ProcessResult made = korvel::test::runProcess(
            {KORVEL_TEST_CXX, "-std=c++20", level, "-fPIC", "-shared", "-fvisibility=hidden",
             "-I" + (korvel::test::sourceDir() / "common").string(), "-o",
             (dir_ / "build/root/bin/win32" / (name + ".dll")).string(), file.string()});
        if (made.exitCode != 0) return ::testing::AssertionFailure() << name << ": " << made.err;
        return ::testing::AssertionSuccess();
    }

    ProcessResult check() const {
        return korvel::test::runProcess({KORVEL_TEST_PYTHON,
                                         (korvel::test::sourceDir() / "tools/check_entry_guards.py").string(),
                                         "--source", (dir_ / "tree").string(), (dir_ / "build").string()});
    }

private:
    TempDir dir_;
};

const char* const kGuarded = R"(#include "entry_guard.h"
#include <vector>
namespace {
int count(int n) { return int(std::vector<char>(std::size_t(n)).size()); }
}
KORVEL_GUARDED_ENTRY(guardedCount, count, -1)
)";

const char* const kPlain = R"(#include "korvel_export.h"
#include <vector>
KORVEL_API int plainCount(int n) { return int(std::vector<char>(std::size_t(n)).size()); }
)";

// An export defined through the guard passes; one written as a plain
// exported function fails, named with its library, at either optimisation
// level; an allowance lets it pass, and one that no export uses fails.
TEST(EntryGuard, TheCheckFindsAnExportDefinedOtherwise) {
    for (const std::string level : {"-O1", "-O2"}) {
        SCOPED_TRACE(level);
        ScratchInstall install;
        ASSERT_TRUE(install.library("marked", kGuarded, level));
        ProcessResult r = install.check();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

        ASSERT_TRUE(install.library("plain", kPlain, level));
        r = install.check();
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "plain.dll: plainCount is exported but not defined through the entry guard\n");

        install.allow("plain.dll  plainCount  # written so on purpose for this test\n");
        r = install.check();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

        install.allow("plain.dll  plainCount  # as above\nother.dll  *  # no such library\n");
        r = install.check();
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("tools/entry_guards.allow:2: 'other.dll *' allows no export of this build"), std::string::npos)
            << r.out;
    }
}

}  // namespace
