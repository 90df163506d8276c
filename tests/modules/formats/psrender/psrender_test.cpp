// The Ghostscript runner on the real interpreter library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
