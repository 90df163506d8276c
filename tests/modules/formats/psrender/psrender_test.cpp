// The Ghostscript runner on the real interpreter library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>

#include "argument_guard.h"
#include "host.h"
#include "test_support.h"

using korvel::host::Array;
using korvel::host::CallResult;
using korvel::host::Module;
using korvel::test::runProcess;
using korvel::test::writeFile;
using testing::HasSubstr;
using testing::Not;

namespace {

Array text(const std::string& s) { return Array(krCreateString(s.c_str())); }
Array num(double x) { return Array(krCreateDoubleScalar(x)); }

std::string str(const krArray* a) {
    char* t = krArrayToString(a);
    std::string s = t ? t : "<not char>";
    krFree(t);
    return s;
}

class PsRenderTest : public testing::Test {
protected:
    void SetUp() override { module = Module::load(korvel::test::stageBin() / "psrender.dll"); }

    // Writes the job and an argument file that runs it in batch mode.
    std::string job(const std::string& name, const std::string& postscript,
                    const std::string& options = "-sDEVICE=nullpage") {
        writeFile(dir / (name + ".ps"), postscript);
        writeFile(dir / (name + ".args"), "-dBATCH -dNOPAUSE -q " + options + " " + (dir / (name + ".ps")).string());
        return "@" + (dir / (name + ".args")).string();
    }
    CallResult run(const std::string& reference, const std::string& extra = "-dQUIET", int nlhs = 2) {
        Array a = text(reference), b = text(extra);
        return module->call(nlhs, {a.get(), b.get()});
    }
    static double status(const CallResult& r) { return krGetScalar(r.output(0)); }

    std::unique_ptr<Module> module;
    korvel::test::TempDir dir;
};

}  // namespace

TEST_F(PsRenderTest, ArgumentsAreCheckedInOrder) {
    Array at = text("@args"), plain = text("args"), extra = text("-q"), zero = num(0), pair(krCreateDoubleMatrix_730(1, 2, krREAL));
    Array twoRows(krCreateCharMatrixFromStrings_730(2, std::array<const char*, 2>{"@a", "@b"}.data()));
    struct Case {
        std::vector<const krArray*> args;
        int nlhs;
        const char* id;
    };
    const Case cases[] = {
        {{at.get()}, 1, "KORVEL:ghostscript:invalidNumberOfInputs"},
        {{at.get(), extra.get(), zero.get(), zero.get()}, 1, "KORVEL:ghostscript:invalidNumberOfInputs"},
        {{at.get(), extra.get()}, 3, "KORVEL:ghostscript:invalidNumberOfOutputs"},
        {{at.get(), extra.get(), pair.get()}, 1, "KORVEL:ghostscript:invalidThirdArgument"},
        {{at.get(), extra.get(), extra.get()}, 1, "KORVEL:ghostscript:invalidThirdArgument"},
        {{at.get(), zero.get()}, 1, "KORVEL:ghostscript:invalidInputType"},
        {{twoRows.get(), extra.get()}, 1, "KORVEL:ghostscript:invalidInputs"},
        {{plain.get(), extra.get(), zero.get()}, 1, "KORVEL:ghostscript:invalidFirstCharacter"},
    };
    for (const Case& c : cases) {
        CallResult r = module->call(c.nlhs, c.args);
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error->identifier, c.id);
    }
    CallResult r = module->call(1, {plain.get(), extra.get()});
    EXPECT_EQ(r.error->message, "First input MUST start with an '@' character");
}

TEST_F(PsRenderTest, JobRendersAPngThatPngcheckAccepts) {
    const auto out = dir / "page.png";
    const std::string ref = job("page", "0 0 1 setrgbcolor 10 10 50 50 rectfill (rendered) print showpage\n",
                                "-sDEVICE=png16m -r20 -sOutputFile=" + out.string());
    Array a = text(ref), b = text("-dQUIET"), debugOff = num(0);
    CallResult r = module->call(2, {a.get(), b.get(), debugOff.get()});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(status(r), 0);
    EXPECT_EQ(str(r.output(1)), "rendered");
    auto check = runProcess({"/usr/bin/pngcheck", out.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_THAT(check.out, HasSubstr("OK"));
}

TEST_F(PsRenderTest, FailingJobReturnsItsErrorTextAndNextRunStartsClean) {
    CallResult failed = run(job("bad", "(before) print nosuchoperator\n"));
    ASSERT_TRUE(failed.ok()) << failed.error->message;
    EXPECT_EQ(status(failed), -1);
    const std::string message = str(failed.output(1));
    EXPECT_THAT(message, HasSubstr("Failed to convert to output format; Ghostscript status: "));
    EXPECT_THAT(message, HasSubstr("before"));
    EXPECT_THAT(message, HasSubstr("undefined"));

    CallResult second = run(job("good", "(second run) print\n"));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(status(second), 0);
    EXPECT_EQ(str(second.output(1)), "second run");

    // A job that quits is a normal end; one result is enough.
    CallResult quit = run(job("quit", "(gone) print quit (never) print\n"), "-dQUIET", 1);
    ASSERT_TRUE(quit.ok());
    EXPECT_EQ(status(quit), 0);
    EXPECT_EQ(quit.outputs.size(), 1u);
}

TEST_F(PsRenderTest, CaptureKeepsTheFirst2047Characters) {
    CallResult r = run(job("long", "0 1 299 { pop (0123456789) print } for\n"));
    ASSERT_TRUE(r.ok());
    const std::string message = str(r.output(1));
    EXPECT_EQ(message.size(), 2047u);
    EXPECT_EQ(message.substr(0, 20), "01234567890123456789");
}

TEST_F(PsRenderTest, JobRunsSandboxedAndCannotLiftTheSandboxOrOpenAPipe) {
    // The sandbox holds: a job may not read a file outside the folders the
    // interpreter permits (its own resources and the temporary folder).
    CallResult sandboxed = run(job("peek", "(/etc/passwd) (r) file 100 string readstring pop print\n"));
    ASSERT_TRUE(sandboxed.ok());
    EXPECT_EQ(status(sandboxed), -1);
    EXPECT_THAT(str(sandboxed.output(1)), HasSubstr("invalidfileaccess"));
    EXPECT_THAT(str(sandboxed.output(1)), Not(HasSubstr("root:")));

    const auto witness = dir / "witness";
    const std::string pipeTo = "touch " + witness.string();
    writeFile(dir / "nested.args", "-dNOSAFER");
    const std::pair<std::string, std::string> refused[] = {
        {job("nosafer", "(x) print\n", "-sDEVICE=nullpage " "-dNOSAFER"), "-dQUIET"},
        {job("delay", "(x) print\n", "-sDEVICE=nullpage " "-dDELAYSAFER"), "-dQUIET"},
        {job("permit", "(x) print\n", "-sDEVICE=nullpage " "--permit-file-read=/"), "-dQUIET"},
        {job("pipe", "(x) print\n", "-sDEVICE=png16m -sOutputFile=%pipe%" + pipeTo), "-dQUIET"},
        {job("bar", "(x) print\n", "-sDEVICE=png16m \"-sOutputFile=|" + pipeTo + "\""), "-dQUIET"},
        {job("o", "(x) print\n", "-sDEVICE=png16m -o |" + pipeTo), "-dQUIET"},
        {job("nested", "(x) print\n", "-sDEVICE=nullpage @" + (dir / "nested.args").string()), "-dQUIET"},
        {job("extra", "(x) print\n"), "-sOutputFile=|" + pipeTo},
        {job("extraoff", "(x) print\n"), "-dSAFER=false"},
    };
    for (const auto& [reference, extra] : refused) {
        SCOPED_TRACE(reference + " " + extra);
        CallResult r = run(reference, extra);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->identifier, "KORVEL:ghostscript:unsafeArgument");
    }
    EXPECT_FALSE(std::filesystem::exists(witness));
}

TEST_F(PsRenderTest, JobThatReadsStandardInputIsAnErrorAndLeavesNoInstanceBehind) {
    writeFile(dir / "stdin.args", "-dBATCH -dNOPAUSE -q -sDEVICE=nullpage -");
    CallResult r = run("@" + (dir / "stdin.args").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->identifier, "KORVEL:ghostscript:issueWithInterpreter");
    EXPECT_EQ(r.error->message, "Problem with Ghostscript interpreter; stdin should not be called.");

    CallResult next = run(job("after", "(after) print\n"));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(status(next), 0);
    EXPECT_EQ(str(next.output(1)), "after");
}

TEST_F(PsRenderTest, DebugPrintsTheRevisionAndTheInterpretersHelp) {
    Array a = text(job("debug", "(dbg) print\n")), b = text("-dQUIET"), on = num(1);
    CallResult r = module->call(2, {a.get(), b.get(), on.get()});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(status(r), 0);
    EXPECT_THAT(r.printed, HasSubstr("Found Ghostscript revision 10.00\n"));
    EXPECT_THAT(r.printed, HasSubstr("Ghostscript information\n"));
    EXPECT_THAT(r.printed, HasSubstr("Usage"));
}

TEST(PsRenderRevision, OlderThan854IsRefusedWithItsNumber) {
    using korvel::psrender::revisionProblem;
    EXPECT_EQ(revisionProblem(853), "GS version 853 is too old.");
    EXPECT_EQ(revisionProblem(854), std::nullopt);
    EXPECT_EQ(revisionProblem(10000), std::nullopt);
}

namespace {

Array chars(const std::u16string& units) { return korvel::host::charArray(units); }

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Runs the call in a child with a time limit; the child exits 0 when the
// call ended with the identifier, 1 otherwise (printing what it got).
int endsWith(const std::function<CallResult()>& call, const std::string& identifier) {
    auto r = korvel::test::runInChild([&] {
        CallResult result = call();
        if (result.ok()) {
            std::printf("no error; status %g", krGetScalar(result.output(0)));
            return 1;
        }
        std::printf("%s: %s", result.error->identifier.c_str(), result.error->message.c_str());
        return result.error->identifier == identifier ? 0 : 1;
    });
    if (r.exitCode != 0) ADD_FAILURE() << "exit " << r.exitCode << ": " << r.out << r.err;
    return r.exitCode;
}

}  // namespace

// The interpreter opens its argument file by name: a pipe nobody writes
// would block it, /dev/zero would be read until memory ran out, a file
// that keeps growing would be chased. Each is refused at once, with the
// runner's own error.
TEST_F(PsRenderTest, ArgumentFilesThatAreNoRegularFileOrKeepGrowingAreRefused) {
    auto names = korvel::test::hostileNames(dir);
    korvel::test::GrowingFile growing(dir / "growing.args", "-dBATCH -dNOPAUSE -q -sDEVICE=nullpage ");
    names.push_back({"growing file", growing.path().string()});
    const std::string job = this->job("plain", "(x) print\n");
    for (const auto& hostile : names) {
        SCOPED_TRACE(hostile.label);
        endsWith([&] { return run("@" + hostile.path); }, "KORVEL:ghostscript:badArgumentFile");
        // Named by the further argument or from inside the argument file.
        endsWith([&] { return run(job, "@" + hostile.path); }, "KORVEL:ghostscript:badArgumentFile");
        writeFile(dir / "outer.args", "-q @" + hostile.path);
        endsWith([&] { return run("@" + (dir / "outer.args").string()); }, "KORVEL:ghostscript:badArgumentFile");
    }
}

// The jobs the interpreter runs and the output it writes are opened by
// name too: a job must be a regular file, an output no pipe or socket.
TEST_F(PsRenderTest, JobsAndOutputsTheInterpreterWouldWaitOnAreRefused) {
    for (const auto& hostile : korvel::test::hostileNames(dir)) {
        SCOPED_TRACE(hostile.label);
        writeFile(dir / "job.args", "-dBATCH -dNOPAUSE -q -sDEVICE=nullpage " + hostile.path);
        endsWith([&] { return run("@" + (dir / "job.args").string()); }, "KORVEL:ghostscript:badInputFile");
        writeFile(dir / "f.args", "-dBATCH -dNOPAUSE -q -sDEVICE=nullpage -f" + hostile.path);
        endsWith([&] { return run("@" + (dir / "f.args").string()); }, "KORVEL:ghostscript:badInputFile");
        writeFile(dir / "bare.args", "-dBATCH -dNOPAUSE -q -sDEVICE=nullpage");
        endsWith([&] { return run("@" + (dir / "bare.args").string(), hostile.path); },
                 "KORVEL:ghostscript:badInputFile");
    }
    const std::string fifo = (dir / "hostile-pipe").string();
    for (const std::string& options : {"-sDEVICE=png16m -sOutputFile=" + fifo, "-sDEVICE=png16m -o " + fifo,
                                       "-sDEVICE=png16m -o" + fifo}) {
        SCOPED_TRACE(options);
        const std::string reference = job("out", "showpage\n", options);
        endsWith([&] { return run(reference); }, "KORVEL:ghostscript:badOutputFile");
    }
    const std::string reference = job("extraout", "showpage\n", "-sDEVICE=png16m");
    endsWith([&] { return run(reference, "-sOutputFile=" + fifo); }, "KORVEL:ghostscript:badOutputFile");

    // PostScript after -c is no file name, nor is a job that is not there.
    writeFile(dir / "code.args", "-dBATCH -dNOPAUSE -q -sDEVICE=nullpage -c (code) print");
    CallResult code = run("@" + (dir / "code.args").string());
    ASSERT_TRUE(code.ok()) << code.error->message;
    EXPECT_EQ(str(code.output(1)), "code");
    writeFile(dir / "missing.args", "-dBATCH -dNOPAUSE -q -sDEVICE=nullpage " + (dir / "missing.ps").string());
    CallResult missing = run("@" + (dir / "missing.args").string());
    ASSERT_TRUE(missing.ok()) << missing.error->message;
    EXPECT_EQ(status(missing), -1);
}

// Argument files together hold at most a mebibyte, so a huge one costs
// neither memory nor time.
TEST_F(PsRenderTest, ArgumentFilesAreBoundedInSizeAndMemory) {
    const std::string options = "-dBATCH -dNOPAUSE -q -sDEVICE=nullpage ";
    const std::string ps = (dir / "bounded.ps").string();
    writeFile(ps, "(within) print\n");
    const std::size_t limit = std::size_t{1} << 20;
    std::string atLimit = options + ps + " ";
    atLimit.resize(limit, ' ');
    writeFile(dir / "limit.args", atLimit);
    CallResult within = run("@" + (dir / "limit.args").string());
    ASSERT_TRUE(within.ok()) << within.error->message;
    EXPECT_EQ(str(within.output(1)), "within");

    writeFile(dir / "over.args", atLimit + " ");
    EXPECT_EQ(endsWith([&] { return run("@" + (dir / "over.args").string()); }, "KORVEL:ghostscript:badArgumentFile"), 0);
    // Together: two files of 600 KiB.
    writeFile(dir / "half.args", std::string(600 << 10, ' '));
    writeFile(dir / "both.args", options + "@" + (dir / "half.args").string() + " @" + (dir / "half.args").string());
    EXPECT_EQ(endsWith([&] { return run("@" + (dir / "both.args").string()); }, "KORVEL:ghostscript:badArgumentFile"), 0);

    // A sparse file of 256 MiB: refused without reading it.
    const auto huge = dir / "huge.args";
    writeFile(huge, options);
    std::filesystem::resize_file(huge, std::uintmax_t{256} << 20);
    auto r = korvel::test::runInChild([&] {
        const long before = korvel::test::peakResidentBytes();
        CallResult result = run("@" + huge.string());
        const long grown = korvel::test::peakResidentBytes() - before;
        std::printf("grew %ld bytes", grown);
        const bool refused = !result.ok() && result.error->identifier == "KORVEL:ghostscript:badArgumentFile";
        return refused && grown < (16L << 20) ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Arguments reach the interpreter whole or not at all: a NUL would end one
// early (hiding what follows it), an unpaired surrogate has no UTF-8.
TEST_F(PsRenderTest, ArgumentsThatWouldBeCutAreRefused) {
    const std::string reference = job("whole", "(whole) print\n");
    Array good = text(reference), quiet = text("-dQUIET");
    const std::u16string cases[][2] = {
        {widen(reference) + std::u16string(u"\0x", 2), u"-dQUIET"},
        {widen(reference), std::u16string(u"-dQUIET\0-dNOSAFER", 17)},
        {widen(reference), u"-dQUIET" + std::u16string(1, char16_t(0xD800))},
    };
    for (const auto& c : cases) {
        Array a = chars(c[0]), b = chars(c[1]);
        CallResult r = module->call(2, {a.get(), b.get()});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->identifier, "KORVEL:ghostscript:unableToConvert");
        EXPECT_EQ(r.error->message, "Could not convert inputs to strings.");
    }
    CallResult r = module->call(2, {good.get(), quiet.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(str(r.output(1)), "whole");
}

// The interpreter's output comes back as written: a NUL inside it does not
// end the message, and a character the 2047-byte capture cut in two is
// left out rather than turned into a replacement character.
TEST_F(PsRenderTest, CapturedOutputKeepsNulsAndWholeCharacters) {
    CallResult nul = run(job("nul", "(a\\000b) print\n"));
    ASSERT_TRUE(nul.ok());
    ASSERT_EQ(krGetNumberOfElements(nul.output(1)), 3u);
    EXPECT_EQ(std::u16string(krGetChars(nul.output(1)), 3), std::u16string(u"a\0b", 3));

    CallResult cut = run(job("cut", "0 1 2045 { pop (x) print } for (\\303\\251) print\n"));
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(str(cut.output(1)), std::string(2046, 'x'));
}

// Beyond the names its arguments give, the interpreter opens files named
// by its options, page-number templates filled in, files found in its
// search paths and files a job opens itself: it asks the runner before
// each, so none it would wait on is opened, and the call ends with the
// runner's error instead of blocking.
TEST_F(PsRenderTest, EveryFileTheInterpreterOpensByNameIsCheckedAsItOpensIt) {
    const std::string fifo = (dir / "page1").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto lib = dir / "lib";
    std::filesystem::create_directory(lib);
    for (const char* name : {"gs_init.ps", "Fontmap", "Fontmap.GS"}) ASSERT_EQ(::mkfifo((lib / name).c_str(), 0600), 0);
    const std::string page = (dir / "page%d").string(), png = "-sDEVICE=png16m -r10 ";
    struct Case {
        const char* label;
        std::string options, postscript, identifier;
    };
    const Case cases[] = {
        {"page template", png + "-sOutputFile=" + page, "showpage\n", "badOutputFile"},
        {"page template after -o", png + "-o " + page, "showpage\n", "badOutputFile"},
        {"standard output redirected", "-sDEVICE=nullpage -sstdout=" + fifo, "(x) print\n", "badOutputFile"},
        {"colour profile", png + "-sOutputFile=" + (dir / "p.png").string() + " -sDefaultRGBProfile=" + fifo,
         "showpage\n", "badInputFile"},
        {"output profile", png + "-sOutputFile=" + (dir / "q.png").string() + " -sOutputICCProfile=/dev/zero",
         "showpage\n", "badInputFile"},
        {"font map", "-sDEVICE=nullpage -sFONTMAP=" + fifo, "(x) print\n", "badInputFile"},
        {"search path", "-sDEVICE=nullpage -I" + lib.string(), "(x) print\n", "badInputFile"},
        {"font path", "-sDEVICE=nullpage -sFONTPATH=" + lib.string(), "/NoSuchFont findfont pop\n", "badInputFile"},
        {"job reads", "-sDEVICE=nullpage", "(" + fifo + ") (r) file pop\n", "badInputFile"},
        {"job runs", "-sDEVICE=nullpage", "(" + fifo + ") run\n", "badInputFile"},
        {"job writes", "-sDEVICE=nullpage", "(" + fifo + ") (w) file pop\n", "badOutputFile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string reference = job("opens", c.postscript, c.options);
        endsWith([&] { return run(reference); }, "KORVEL:ghostscript:" + c.identifier);
    }

    // Regular files are opened as before: a page template fills in pages.
    const std::string pages = job("pages", "showpage showpage\n", png + "-sOutputFile=" + (dir / "out%d.png").string());
    CallResult r = run(pages);
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(status(r), 0);
    for (const char* name : {"out1.png", "out2.png"}) {
        auto check = runProcess({"/usr/bin/pngcheck", (dir / name).string()});
        EXPECT_EQ(check.exitCode, 0) << name << check.out << check.err;
    }
    // A device that takes what is written stays a place to write to.
    CallResult discarded = run(job("null", "showpage (shown) print\n", png + "-sOutputFile=/dev/null"));
    ASSERT_TRUE(discarded.ok()) << discarded.error->message;
    EXPECT_EQ(status(discarded), 0);
    EXPECT_EQ(str(discarded.output(1)), "shown");
}

// The interpreter takes arguments from the environment's GS_OPTIONS too,
// ahead of those it is given: they are held to the same rules.
TEST_F(PsRenderTest, OptionsFromTheEnvironmentCannotLiftTheSandboxOrNameAPipe) {
    const auto witness = dir / "witness";
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string peek = job("peek", "(/etc/passwd) (r) file 20 string readstring pop print\n");
    const std::pair<std::string, std::string> cases[] = {
        {"-dNOSAFER", "unsafeArgument"},
        {"-q --permit-file-read=/", "unsafeArgument"},
        {"\"-sOutputFile=|touch " + witness.string() + "\"", "unsafeArgument"},
        {"@" + fifo, "badArgumentFile"},
    };
    for (const auto& [options, identifier] : cases) {
        SCOPED_TRACE(options);
        endsWith([&] {
            ::setenv("GS_OPTIONS", options.c_str(), 1);
            return run(peek);
        }, "KORVEL:ghostscript:" + identifier);
    }
    EXPECT_FALSE(std::filesystem::exists(witness));
    auto quiet = korvel::test::runInChild([&] {
        ::setenv("GS_OPTIONS", "-dQUIET", 1);
        CallResult r = run(job("quiet", "(fine) print\n"));
        return r.ok() && str(r.output(1)) == "fine" ? 0 : 1;
    });
    EXPECT_EQ(quiet.exitCode, 0) << quiet.out << quiet.err;
}
