// The desktop's Java-native libraries in a real JVM: the data-file lister
// over a fixture file, the worker controls seen from outside the process,
// and the system queries against the system's own tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "entries/libdfx.h"
#include "data_file_fixture.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using korvel::test::runProcess;
using namespace std::string_literals;

struct ArrayDeleter {
    void operator()(krArray* a) const { krDestroyArray(a); }
};
using Array = std::unique_ptr<krArray, ArrayDeleter>;

korvel::test::ProcessResult runCheck(const std::string& library, std::vector<std::string> args,
                                     const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {KORVEL_JAVA_EXE, "-Xcheck:jni", "-cp", DESKTOP_CHECK_JAR, "DesktopNativesCheck",
                                     library};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = runProcess(argv, env);
    EXPECT_THAT(result.out + result.err, ::testing::Not(HasSubstr("WARNING"))) << result.err;
    return result;
}


krArray* numbers(krClassID cls, std::vector<std::size_t> dims, std::vector<double> values, bool complex = false) {
    krArray* a = krCreateNumericArray_730(dims.size(), dims.data(), cls, complex ? krCOMPLEX : krREAL);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (cls == krDOUBLE_CLASS) krGetPr(a)[i] = values[i];
        if (cls == krINT8_CLASS) static_cast<int8_t*>(krGetData(a))[i] = static_cast<int8_t>(values[i]);
    }
    return a;
}

TEST(DataFileLister, ListsEveryPreviewRule) {
    korvel::test::TempDir dir;
    const auto path = dir / "fixture.dfx";
    const std::string text128(128, 'a'), text129 = std::string(128, 'b') + "c";
    const std::string withLineFeed = "first line\nsecond";
    {
        dfxFile* w = dfxOpen(path.string().c_str(), "w");
        ASSERT_NE(w, nullptr);
        auto put = [w](const char* name, krArray* a) {
            Array owned(a);
            ASSERT_EQ(dfxPutVariable(w, name, owned.get()), 0) << name;
        };
        put("e", krCreateDoubleMatrix_730(0, 0, krREAL));
        put("t", krCreateString(""));
        put("lf", krCreateLogicalScalar(false));
        put("lt", krCreateLogicalScalar(true));
        put("s128", krCreateString(text128.c_str()));
        put("s129", krCreateString(text129.c_str()));
        put("nl", krCreateString(withLineFeed.c_str()));
        put("v", numbers(krDOUBLE_CLASS, {1, 3}, {1, 2, 3}));
        put("i", numbers(krINT8_CLASS, {2, 2}, {1, 3, 2, 4}));
        put("cplx", numbers(krDOUBLE_CLASS, {1, 2}, {0.5, -1}, true));
        put("big", numbers(krDOUBLE_CLASS, {1, 11}, {}));
        put("cube", numbers(krDOUBLE_CLASS, {2, 2, 2}, {}));
        const char* rows[] = {"abc", "def"};
        put("m", krCreateCharMatrixFromStrings_730(2, rows));
        ASSERT_EQ(dfxClose(w), 0);
    }
    korvel::test::writeFile(path, korvel::test::readFile(path) + korvel::test::dataFileHeaderRecord("c0", krCELL_CLASS, {0, 0}) +
                                      korvel::test::dataFileHeaderRecord("st", krSTRUCT_CLASS, {1, 1}) +
                                      korvel::test::dataFileHeaderRecord("c4", krCELL_CLASS, {2, 1, 3, 2}) +
                                      korvel::test::dataFileHeaderRecord("fh", krFUNCTION_CLASS, {1, 1}));
    const auto r = runCheck(JDATAFILE_DLL, {"list", path.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string expected = "e|double|[ ]\n"
                                 "t|char|''\n"
                                 "lf|logical|false\n"
                                 "lt|logical|true\n"
                                 "s128|char|'" + text128 + "'\n"
                                 "s129|char|'" + text129.substr(0, 128) +
                                 "...<Preview truncated at 128 characters>\n"
                                 "nl|char|<1x17 char>\n"
                                 "v|double|[1 2 3]\n"
                                 "i|int8|[1 3 2 4]\n"
                                 "cplx|double|[0.5 -1]\n"
                                 "big|double|<1x11 double>\n"
                                 "cube|double|<2x2x2 double>\n"
                                 "m|char|<2x3 char>\n"
                                 "c0|cell|<0x0 cell>\n"
                                 "st|struct|<1x1 struct>\n"
                                 "c4|cell|<4-D cell>\n"
                                 "fh|function_handle|\n"
                                 "end formatter=3 close=0\n"
                                 "zero handle: null 1 0\n";
    EXPECT_EQ(r.out, expected);

    const auto thrown = runCheck(JDATAFILE_DLL, {"throwing", path.string()});
    EXPECT_EQ(thrown.out, "listed e t lf lt s128 s129 nl\ncaught formatter failed\nnext i\n");
}

TEST(DataFileLister, MissingAndDamagedFilesGiveNoHandle) {
    korvel::test::TempDir dir;
    const auto good = dir / "good.dfx";
    {
        dfxFile* w = dfxOpen(good.string().c_str(), "w");
        Array d(krCreateDoubleMatrix_730(3, 3, krREAL));
        dfxPutVariable(w, "d", d.get());
        ASSERT_EQ(dfxClose(w), 0);
    }
    const std::string bytes = korvel::test::readFile(good);
    const struct {
        const char* name;
        std::string content;
    } cases[] = {{"truncated", bytes.substr(0, bytes.size() - 5)},
                 {"not a data file", "hello world\n"},
                 {"bad class", bytes.substr(0, 8) + korvel::test::dataFileHeaderRecord("x", static_cast<krClassID>(99), {1, 1})}};
    for (const auto& c : cases) {
        const auto p = dir / "bad.dfx";
        korvel::test::writeFile(p, c.content);
        const auto r = runCheck(JDATAFILE_DLL, {"open", p.string()});
        EXPECT_EQ(r.out, "no handle\n") << c.name << r.err;
    }
    EXPECT_EQ(runCheck(JDATAFILE_DLL, {"open", (dir / "missing.dfx").string()}).out, "no handle\n");
}

// Text stored through the array library comes back to Java character for
// character: previews, and names, in the local code page (UTF-8).
TEST(DataFileLister, PreviewsTextBeyondAsciiExactly) {
    korvel::test::TempDir dir;
    const auto path = dir / "text.dfx";
    const std::string grosse = "Gr\xC3\xB6\xC3\x9F" "e", grin = "\xF0\x9F\x98\x80", umlaut = "\xC3\xB6";
    const std::string pairAtCut = std::string(127, 'a') + grin + "b";  // the pair is characters 128 and 129
    std::string umlauts129;
    for (int i = 0; i < 129; ++i) umlauts129 += umlaut;
    {
        dfxFile* w = dfxOpen(path.string().c_str(), "w");
        ASSERT_NE(w, nullptr);
        for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
                 {grosse, grosse}, {"grin", grin}, {"mixed", "x\xE2\x82\xAC" + grin + grosse},
                 {"pairAtCut", pairAtCut}, {"umlauts129", umlauts129}}) {
            Array a(krCreateString(text.c_str()));
            ASSERT_EQ(dfxPutVariable(w, name.c_str(), a.get()), 0) << name;
        }
        ASSERT_EQ(dfxClose(w), 0);
    }
    std::string umlauts128;
    for (int i = 0; i < 128; ++i) umlauts128 += umlaut;
    const auto r = runCheck(JDATAFILE_DLL, {"list", path.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, grosse + "|char|'" + grosse + "'\n"
                     "grin|char|'" + grin + "'\n"
                     "mixed|char|'x\xE2\x82\xAC" + grin + grosse + "'\n"
                     "pairAtCut|char|'" + std::string(127, 'a') + "...<Preview truncated at 128 characters>\n"
                     "umlauts129|char|'" + umlauts128 + "...<Preview truncated at 128 characters>\n"
                     "end formatter=0 close=0\n"
                     "zero handle: null 1 0\n");
}

// Text of the file reaches Java whole: a NUL inside a text is shown, not
// taken for its end; a lone surrogate, which has no UTF-8, shows as U+FFFD,
// as do a name's malformed bytes. A path holding a NUL names no file and
// is refused, rather than taken for the path before it.
TEST(DataFileLister, TextThatIsNoPlainCTextReachesJavaWhole) {
    korvel::test::TempDir dir;
    const auto path = dir / "odd.dfx";
    {
        dfxFile* w = dfxOpen(path.string().c_str(), "w");
        ASSERT_NE(w, nullptr);
        const std::vector<std::pair<const char*, std::u16string>> texts = {
            {"nul", std::u16string(u"a\0b", 3)}, {"lone", u"x\xD800y"}, {"tailnul", std::u16string(u"ab\0", 3)}};
        for (const auto& [name, text] : texts) {
            const std::size_t dims[] = {1, text.size()};
            Array a(krCreateCharArray_730(2, dims));
            std::copy(text.begin(), text.end(), krGetChars(a.get()));
            ASSERT_EQ(dfxPutVariable(w, name, a.get()), 0) << name;
        }
        ASSERT_EQ(dfxClose(w), 0);
    }
    korvel::test::writeFile(path, korvel::test::readFile(path) +
                                      korvel::test::dataFileHeaderRecord("bad\xFF\xC3", krCELL_CLASS, {1, 1}));
    const auto r = runCheck(JDATAFILE_DLL, {"list", path.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "nul|char|'a\0b'\n"s + "lone|char|'x\xEF\xBF\xBDy'\n" + "tailnul|char|'ab\0'\n"s +
                         "bad\xEF\xBF\xBD\xEF\xBF\xBD|cell|<1x1 cell>\n"
                         "end formatter=0 close=0\n"
                         "zero handle: null 1 0\n");
    EXPECT_EQ(runCheck(JDATAFILE_DLL, {"open", path.string()}).out, "handle\n");
    EXPECT_EQ(runCheck(JDATAFILE_DLL, {"opennul", path.string()}).out, "no handle\n");
    // Nor is a path whose characters the default charset cannot hold taken
    // for the one getBytes makes of it ('?' for a lone surrogate).
    std::filesystem::copy_file(path, dir / "?.dfx");
    EXPECT_EQ(runCheck(JDATAFILE_DLL, {"openlone", dir.path().string()}).out, "no handle\n");
    std::filesystem::copy_file(path, dir / "\xC3\xA9\xF0\x9F\x98\x80.dfx");
    EXPECT_EQ(runCheck(JDATAFILE_DLL, {"open", (dir / "\xC3\xA9\xF0\x9F\x98\x80.dfx").string()}).out, "handle\n");
}

// What is not a regular data file of a bounded size is refused at once, as
// a missing file is: a pipe without a writer, an endless device, a file
// beyond the bound (a valid one: its data is a hole).
TEST(DataFileLister, RefusesPipesDevicesAndOversizedFilesWithoutWaiting) {
    korvel::test::TempDir dir;
    const auto fifo = dir / "pipe.dfx";
    ASSERT_EQ(::mkfifo(fifo.string().c_str(), 0600), 0);
    const auto oversized = dir / "oversized.dfx";
    const std::uint64_t elements = (std::uint64_t{2} << 30) / sizeof(double) + 1;
    korvel::test::writeFile(oversized, "KVDFX01\n" + korvel::test::dataFileHeaderRecord("big", krDOUBLE_CLASS, {1, elements}));
    std::filesystem::resize_file(oversized, std::filesystem::file_size(oversized) + elements * sizeof(double));

    for (const std::string& path : {fifo.string(), std::string("/dev/zero"), oversized.string()}) {
        // Should the open block after all, a writer comes after a while, so
        // the test fails instead of hanging.
        std::mutex m;
        std::condition_variable done;
        bool finished = false, rescued = false;
        std::thread rescuer([&] {
            std::unique_lock lock(m);
            if (done.wait_for(lock, korvel::test::hangLimit(), [&] { return finished; })) return;
            rescued = true;
            ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK));
        });
        const auto r = runCheck(JDATAFILE_DLL, {"open", path});
        {
            std::lock_guard lock(m);
            finished = true;
        }
        done.notify_one();
        rescuer.join();
        EXPECT_FALSE(rescued) << path << " blocked the open";
        EXPECT_EQ(r.out, "no handle\n") << path << r.err;
    }
}

// A data file whose variable memory cannot hold: the data-file library's
// failed allocation reaches Java as OutOfMemoryError, not as a missing file
// and not as a crash of the virtual machine, which runs with a small heap
// under an address-space cap below the variable's 1.5 GiB.
TEST(DataFileLister, AFailedAllocationIsJavasOutOfMemoryError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space cap does not mix with AddressSanitizer";
#endif
    korvel::test::TempDir dir;
    const auto large = dir / "large.dfx";
    const std::uint64_t elements = (std::uint64_t{3} << 29) / sizeof(double);
    korvel::test::writeFile(large, "KVDFX01\n" + korvel::test::dataFileHeaderRecord("big", krDOUBLE_CLASS, {1, elements}));
    std::filesystem::resize_file(large, std::filesystem::file_size(large) + elements * sizeof(double));
    const auto r = runProcess({"/usr/bin/prlimit", "--as=1073741824", KORVEL_JAVA_EXE, "-Xcheck:jni", "-Xmx64m",
                               "-XX:+UseSerialGC", "-XX:ReservedCodeCacheSize=32m",
                               "-XX:CompressedClassSpaceSize=64m", "-XX:MaxMetaspaceSize=64m", "-cp",
                               DESKTOP_CHECK_JAR, "DesktopNativesCheck", JDATAFILE_DLL, "open", large.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "OutOfMemoryError Out of memory.\n") << r.err;
}

TEST(WorkerControl, ExitCodesSeenFromOutside) {
    auto term = runCheck(JWORKERCTL_DLL, {"worker", "sigterm"});
    EXPECT_EQ(term.exitCode, 43);
    EXPECT_EQ(term.out, "before Worker restarting...\n");
    auto kill = runCheck(JWORKERCTL_DLL, {"worker", "sigkill"});
    EXPECT_EQ(kill.exitCode, 44);
    EXPECT_EQ(kill.out, "");
}

TEST(WorkerControl, EnvironmentPrintingAndCommandLoop) {
    auto env = runCheck(JWORKERCTL_DLL, {"worker", "getenv", "KORVEL_T_SET", "KORVEL_T_EMPTY", "KORVEL_T_UNSET"},
                        {"KORVEL_T_SET=a b", "KORVEL_T_EMPTY=", "KORVEL_T_UNSET"});
    EXPECT_EQ(env.out, "KORVEL_T_SET=[a b]\nKORVEL_T_EMPTY=[]\nKORVEL_T_UNSET=<null>\nnull name=null\n");
    auto print = runCheck(JWORKERCTL_DLL, {"worker", "print"});
    EXPECT_EQ(print.out, "100% %s%n done\n");
    EXPECT_EQ(print.err, "to stderr %d\n");
    auto parser = runCheck(JWORKERCTL_DLL, {"worker", "mnparser"}, {"KORVEL_STANDIN_MNPARSER_RESULT=7"});
    EXPECT_EQ(parser.out, "mnParser=7\n");
}

// Text crosses between Java and the process as the process's UTF-8, not as
// the modified UTF-8 of the Java Native Interface: a character beyond the
// basic plane is its four bytes both ways, a NUL printed is a NUL, a lone
// surrogate (which has no UTF-8) is printed as U+FFFD, malformed bytes in a
// value reach Java as U+FFFD, and a name holding a NUL, '=' or an unpaired
// surrogate, which no variable has, finds none rather than a variable named
// by its start (or the tail of another's value, or U+FFFD in its place).
TEST(WorkerControl, TextCrossesAsUtf8) {
    auto env = runCheck(JWORKERCTL_DLL, {"worker", "codepoints", "KORVEL_T_SET", "KORVEL_T_WIDE", "KORVEL_T_EMOJI"},
                        {"KORVEL_T_SET=ok=x=y", "KORVEL_T_WIDE=\xF0\x9F\x98\x80\xFFx\xE2\x82",
                         "KORVEL_T_\xF0\x9F\x98\x80=yes", "KORVEL_T_SET\xEF\xBF\xBD=replaced"});
    EXPECT_EQ(env.out, "6f 6b 3d 78 3d 79\n1f600 fffd 78 fffd\n79 65 73\nwith nul=null\nwith equals=null\n"
                       "with lone surrogate=null\n");
    auto print = runCheck(JWORKERCTL_DLL, {"worker", "printtext"});
    EXPECT_EQ(print.out, "\xF0\x9F\x98\x80|a\0b|\xEF\xBF\xBD|end\n"s);
    EXPECT_EQ(print.err, "\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(SystemQueries, MatchTheSystemTools) {
    const std::vector<std::string> locale = {"LC_ALL=C.UTF-8"};
    const auto charmap = runProcess({"/usr/bin/locale", "charmap"}, locale);
    const auto processors = runProcess({"/usr/bin/getconf", "_NPROCESSORS_ONLN"});
    const auto r = runCheck(JSYSINFO_DLL, {"sysinfo"}, locale);
    EXPECT_EQ(r.out, "encoding=" + charmap.out + "processors=" + processors.out);
    const auto plain = runCheck(JSYSINFO_DLL, {"sysinfo"}, {"LC_ALL=C"});
    EXPECT_THAT(plain.out, HasSubstr("encoding=" + runProcess({"/usr/bin/locale", "charmap"}, {"LC_ALL=C"}).out));
}

}  // namespace
