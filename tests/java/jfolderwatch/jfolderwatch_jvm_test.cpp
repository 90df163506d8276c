// The Java bridge driven by a Java program in a real JVM with -Xcheck:jni.
#include <sched.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "test_support.h"

using testing::HasSubstr;
using testing::Not;

namespace {

korvel::test::ProcessResult runCheck(const std::string& scenario, const std::filesystem::path& folder,
                                     const std::vector<std::string>& arguments = {},
                                     const std::vector<std::string>& javaOptions = {},
                                     const std::vector<std::string>& launcher = {}) {
    // A JVM that does not end (a monitor thread keeping it alive) is ended
    // here; 137 then tells it apart from a scenario's own failure.
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", std::to_string(korvel::test::kHangSeconds)};
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.insert(argv.end(), {KORVEL_JAVA_EXE, "-Xcheck:jni"});
    argv.insert(argv.end(), javaOptions.begin(), javaOptions.end());
    argv.insert(argv.end(), {"-cp", FOLDERWATCH_CHECK_JAR, "korvel.test.FolderWatchCheck", JFOLDERWATCH_DLL, scenario});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return korvel::test::runProcess(argv, {}, "", folder);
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

// The listener may come from any class loader: the monitor thread, which no
// Java code started, finds its methods through the listener object itself,
// not by a class name its own (system) loader would resolve to another
// class or none.
TEST(JfolderwatchInJvm, ListenerOfAClassLoaderOfItsOwnReceivesChanges) {
    korvel::test::TempDir dir;
    auto r = runCheck("isolated", dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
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
    auto r = runCheck("exit", dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("leaving with the monitor running\n"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("WARNING")));
}

// A name on disk may be any bytes. What is not UTF-8 reaches Java as U+FFFD
// per maximal subpart, as Java reads such names itself, and the rest of the
// name is kept: no bytes taken for a character they do not make, none lost.
TEST(JfolderwatchInJvm, NamesThatAreNotUtf8ReachJavaWithReplacementCharacters) {
    korvel::test::TempDir dir;
    std::filesystem::create_directory(dir / "src");
    std::filesystem::create_directory(dir / "watched");
    const struct {
        const char* name;
        const char* codePoints;
    } cases[] = {
        {"\xF0" "abc", "fffd 61 62 63"},             // a 4-byte lead without its continuation bytes
        {"\xFFz", "fffd 7a"},                        // a byte never in UTF-8
        {"\xED\xA0\x80s", "fffd fffd fffd 73"},       // an encoded surrogate
        {"e\xCC", "65 fffd"},                        // cut at the end
        {"\xF0\x9F\x98\x80ok", "1f600 6f 6b"},        // whole, beyond the basic plane
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        korvel::test::writeFile(dir / "src" / c.name, "x");
        expected.push_back(c.codePoints);
    }
    std::sort(expected.begin(), expected.end());
    std::string lines;
    for (const auto& e : expected) lines += e + "\n";
    auto r = runCheck("moved", dir / "watched", {(dir / "src").string(), std::to_string(std::size(cases))});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "handle true\n" + lines);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("WARNING")));
}

// A change the monitor thread cannot hand to Java (the Java heap full, so
// that the thread cannot even be attached) is not lost in silence: once
// Java can be reached again, the listener is told it is disconnected.
TEST(JfolderwatchInJvm, AChangeJavaCouldNotTakeIsToldAsADisconnection) {
    korvel::test::TempDir dir;
    auto r = runCheck("heapfull", dir.path(), {}, {"-Xmx32m", "-XX:+UseSerialGC"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, testing::AnyOf(HasSubstr("delivered\n"), HasSubstr("told\n"))) << r.err;
}

// The watched folder removed while the Java heap is full, before the monitor
// thread ever called Java: the thread cannot be attached to tell the loss
// then, and tells it once the heap is free again, rather than never.
TEST(JfolderwatchInJvm, ALossJavaCouldNotTakeAtOnceIsToldOnceItCan) {
    korvel::test::TempDir dir;
    std::filesystem::create_directory(dir / "watched");
    auto r = runCheck("heapfull-lost", dir / "watched", {}, {"-Xmx32m", "-XX:+UseSerialGC"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "removed true\ntold\n") << r.err;
}

// Every change comes on one Java thread, the monitor thread attached once
// for its life (not a new Java thread object for each change), and an
// exception the listener throws is its own: the changes after it arrive.
TEST(JfolderwatchInJvm, ChangesArriveOnOneJavaThreadPastAListenerThatThrows) {
    korvel::test::TempDir dir;
    auto r = runCheck("threads", dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "got all\nthreads 1\nno disconnection\n");
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("WARNING")));
}

// A second monitor disposed of while the monitor thread stands in the first
// one's listener, at a change both were to be told: the thread had not come
// to the second listener yet, so it gets no call once its dispose has
// returned.
TEST(JfolderwatchInJvm, NoCallTheMonitorThreadHadNotComeToBeginsAfterDispose) {
    korvel::test::TempDir dir;
    auto r = runCheck("late", dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "late 0\n");
    EXPECT_THAT(r.err, Not(HasSubstr("WARNING")));
}

// A monitor disposed of while its own listener holds the monitor thread at
// the first change of a run (a folder moved in, with its files): the call
// in progress ends, and the rest of that run is not handed to it.
TEST(JfolderwatchInJvm, NoCallOfARunInProgressBeginsAfterItsDisposeReturns) {
    korvel::test::TempDir dir;
    auto r = runCheck("late-in-run", dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "late 0\n");
    EXPECT_THAT(r.err, Not(HasSubstr("WARNING")));
}

// Monitors made and disposed of round after round while a file keeps
// changing, the JVM on one core (where the monitor thread is often preempted
// between looking at the dispose flag and calling the listener) and on all:
// once a dispose returned, at most the one call the monitor thread was
// already making may begin, before it tells the monitor kept throughout
// anything it had not begun to tell. The late calls are printed. Where a
// dispose meets the monitor thread before its look or in a call, the two
// tests above hold it there; the rounds are for the few instructions
// between the look and the call, which no listener can hold: a dispose
// lands there about once in 5 000 rounds, so these find a fault there in
// some runs, not each, and the held tests carry the rest.
TEST(JfolderwatchInJvm, AfterDisposeAtMostTheCallInProgressBegins) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    const struct {
        const char* name;
        std::vector<std::string> prefix;
        const char* rounds;
    } regimes[] = {{"one core", {"/usr/bin/taskset", "-c", std::to_string(first)}, "2000"},
                   {"every core", {}, "500"}};
    for (const auto& regime : regimes) {
        SCOPED_TRACE(regime.name);
        korvel::test::TempDir dir;
        auto r = runCheck("late-rounds", dir.path(), {regime.rounds}, {}, regime.prefix);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        std::printf("%s: %s", regime.name, r.out.c_str());
        EXPECT_THAT(r.out, testing::MatchesRegex(std::string("rounds ") + regime.rounds +
                                                 " late [0-9]+ twice 0 out-of-order 0\n"));
        EXPECT_THAT(r.err, Not(HasSubstr("WARNING")));
    }
}

// The last monitor disposed of by a thread holding a lock that its listener,
// on the monitor thread, waits for: dispose waits for no thread, so it
// returns, and the listener goes on once the lock is let go.
TEST(JfolderwatchInJvm, TheLastDisposeFromAThreadTheListenerWaitsForReturns) {
    korvel::test::TempDir dir;
    auto r = runCheck("dispose-waits", dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "dispose returned\nlistener went on\n");
    EXPECT_THAT(r.err, Not(HasSubstr("WARNING")));
}
