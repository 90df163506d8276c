// The Java component bootstrap loaded by a JVM with System.load: the load
// succeeds and the process's PATH then starts with the bootstrap's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(JavabootInJvm, SystemLoadPutsItsFolderFirst) {
    const std::string folder = std::filesystem::path(JAVABOOT_DLL).parent_path().string();
    auto r = korvel::test::runProcess({KORVEL_JAVA_EXE, "-Xcheck:jni", "-cp", JAVABOOT_CHECK_JAR,
                                       "korvel.test.JavabootCheck", JAVABOOT_DLL, JAVABOOT_CHECK_NATIVE},
                                      {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("PATH=" + folder + ":/usr/bin:/bin\n"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("WARNING")));
}

}  // namespace
