// The Java bridge driven by a Java program in a real JVM with -Xcheck:jni.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

using testing::HasSubstr;
using testing::Not;

namespace {

korvel::test::ProcessResult runCheck(const std::string& scenario, const std::filesystem::path& folder) {
    return korvel::test::runProcess({KORVEL_JAVA_EXE, "-Xcheck:jni", "-cp", FOLDERWATCH_CHECK_JAR,
                                     "korvel.test.FolderWatchCheck", JFOLDERWATCH_DLL, scenario},
                                    {}, "", folder);
}

}  // namespace

TEST(JfolderwatchInJvm, JavaListenerReceivesAFileForAChangeTheProgramMakes) {
    korvel::test::TempDir dir;
    auto r = runCheck("change", dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("handle true\n"));
    EXPECT_THAT(r.out, HasSubstr("got true\n"));
    EXPECT_THAT(r.out, HasSubstr("no disconnection\ndone\n"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("WARNING")));
}

TEST(JfolderwatchInJvm, JavaListenerReceivesWhatFoldersMadeInOneGoHold) {
    korvel::test::TempDir dir;
    auto r = runCheck("nested", dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("got every nested change\n"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("WARNING")));
}

TEST(JfolderwatchInJvm, MissingCurrentFolderIsReportedToJavaInsideCreate) {
    korvel::test::TempDir dir;
    std::filesystem::create_directory(dir / "gone");
    auto r = runCheck("gone", dir / "gone");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("told at once\n"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("WARNING")));
}

TEST(JfolderwatchInJvm, ProgramExitsPromptlyWithAMonitorRunning) {
    korvel::test::TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    auto r = runCheck("exit", dir.path());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("leaving with the monitor running\n"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("WARNING")));
    EXPECT_LT(seconds, 20.0);
}
