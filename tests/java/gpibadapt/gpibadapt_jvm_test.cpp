// The GPIB adaptor in a real JVM, once without a board and once over a
// simulated board with three instruments.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace {

constexpr char kInstruments[] = R"(device 5
  answer "*IDN?" "SIM,DMM,5\n"
  answer "HELLO?" "hello"
  answer "BIN?" "\x01\x00\x00\x00\x02\x00\x00\x00\x04\x03\x02\x01\xff\xff\xff\xff"
  status 0xC1
device 6
  no-eoi
  answer "LINES?" "ab\ncd"
device 7
  ist 1
)";

korvel::test::ProcessResult runCheck(const std::string& scenario, const std::string& simulation) {
    const std::vector<std::string> env = {
        simulation.empty() ? "KORVEL_GPIB_SIMULATION" : "KORVEL_GPIB_SIMULATION=" + simulation};
    return korvel::test::runProcess({KORVEL_JAVA_EXE, "-Xcheck:jni", "-cp", GPIB_CHECK_JAR, "GpibAdaptorCheck",
                                     GPIBADAPT_DLL, scenario},
                                    env);
}

TEST(GpibAdaptorJvm, WithoutBoard) {
    const auto result = runCheck("absent", "");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("gpibadapt checks passed"), std::string::npos) << result.out;
    EXPECT_EQ((result.out + result.err).find("WARNING"), std::string::npos) << result.out << result.err;
}

TEST(GpibAdaptorJvm, OverSimulatedInstruments) {
    korvel::test::TempDir dir;
    const auto simulation = dir.path() / "instruments.txt";
    std::ofstream(simulation) << kInstruments;
    const auto result = runCheck("simulated", simulation.string());
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("gpibadapt checks passed"), std::string::npos) << result.out;
    EXPECT_EQ((result.out + result.err).find("WARNING"), std::string::npos) << result.out << result.err;
}

// Replies that are not plain ASCII: a character beyond the basic plane,
// Latin-1 accents, a zero byte, and byte sequences that are not UTF-8.
constexpr char kTextReplies[] = R"(device 3
  answer "*IDN?" "ID\x00\xf0\x9f\x98\x80"
  answer "PLANE1?" "\xf0\x9f\x98\x80!"
  answer "ACCENT?" "caf\xc3\xa9"
  answer "LATIN1?" "caf\xe9"
  answer "NUL?" "A\x00B"
  answer "SURROGATE?" "\xed\xa0\x80"
  answer "OVERLONG?" "\xc0\x80"
  answer "BEYOND?" "\xf4\x90\x80\x80"
  answer "CUT?" "x\xe2\x82"
)";

TEST(GpibAdaptorJvm, InstrumentTextReachesJavaWhole) {
    korvel::test::TempDir dir;
    const auto simulation = dir.path() / "instruments.txt";
    std::ofstream(simulation) << kTextReplies;
    const auto result = runCheck("text", simulation.string());
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("gpibadapt checks passed"), std::string::npos) << result.out;
    EXPECT_EQ((result.out + result.err).find("WARNING"), std::string::npos) << result.out << result.err;
}

// The count of a read is what Java allows, up to 2 GiB; what the adaptor
// holds follows what arrives.
TEST(GpibAdaptorJvm, ALargeReadCountHoldsOnlyWhatArrives) {
    korvel::test::TempDir dir;
    const auto simulation = dir.path() / "instruments.txt";
    std::ofstream(simulation) << kInstruments;
    // Without -Xcheck:jni, whose checked critical arrays are copies of their own.
    const auto result = korvel::test::runProcess({KORVEL_JAVA_EXE, "-Xmx768m", "-XX:+UseSerialGC",
                                                  "-cp", GPIB_CHECK_JAR, "GpibAdaptorCheck", GPIBADAPT_DLL,
                                                  "largeCounts"},
                                                 {"KORVEL_GPIB_SIMULATION=" + simulation.string()});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("gpibadapt checks passed"), std::string::npos) << result.out;
}

// A failed allocation of the adaptor's own reaches Java as OutOfMemoryError
// instead of ending the virtual machine: the JVM runs with a small heap
// under an address-space cap that leaves no room for a 2 GiB read buffer.
TEST(GpibAdaptorJvm, AFailedAllocationIsJavasOutOfMemoryError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space cap does not mix with AddressSanitizer";
#endif
    korvel::test::TempDir dir;
    const auto simulation = dir.path() / "instruments.txt";
    std::ofstream(simulation) << kInstruments;
    const auto result = korvel::test::runProcess(
        {"/usr/bin/prlimit", "--as=1073741824", KORVEL_JAVA_EXE, "-Xcheck:jni", "-Xmx64m", "-XX:+UseSerialGC",
         "-XX:ReservedCodeCacheSize=32m", "-XX:CompressedClassSpaceSize=64m", "-XX:MaxMetaspaceSize=64m", "-cp",
         GPIB_CHECK_JAR, "GpibAdaptorCheck", GPIBADAPT_DLL, "outOfMemory"},
        {"KORVEL_GPIB_SIMULATION=" + simulation.string()});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("gpibadapt checks passed"), std::string::npos) << result.out << result.err;
}

}  // namespace
