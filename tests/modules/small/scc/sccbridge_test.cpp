// The source-control module through the host: providers found through the
// registry stand-in, the stub provider end to end, a scripted provider for
// results, texts and options, and the exit hook.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "failing_allocation.h"
#include "host.h"
#include "libkr_host.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "test_support.h"

using namespace korvel::host;
using korvel::test::TempDir;
using korvel::test::writeFile;
namespace pf = korvel::platform;

namespace {

// The identifier errorOf checks on a failed call, so that the tests need to compare messages
// alone. Running out of memory in the exit hook has an identifier of its own, which the last test
// compares directly.
const char* const kErrorId = "KORVEL:sccbridge:RevisionControlError";

// Copies the converted text before freeing the buffer. A null array, or one krArrayToString cannot
// convert, gives "<not text>", so a wrong type shows up as a failed comparison instead of a null
// dereference. The copy ends at the first NUL.
std::string str(const krArray* a) {
    char* t = a ? krArrayToString(a) : nullptr;
    std::string s = t ? t : "<not text>";
    krFree(t);
    return s;
}

// An argument of a call: arrays shared so that argument lists can be written
// as brace lists.
struct Arg {
    // Not explicit, so that text(...) or num(...) can stand directly in an argument list.
    // Ownership passes from the Array to the shared pointer, which needs ArrayDeleter because its
    // default would be a plain delete.
    Arg(Array&& a) : array(a.release(), ArrayDeleter{}) {}
    const krArray* get() const { return array.get(); }
    std::shared_ptr<krArray> array;
};

Array text(const std::string& s) { return Array(krCreateString(s.c_str())); }
Array num(double x) { return Array(krCreateDoubleScalar(x)); }
// Builds a 1-by-n row. The cell takes over each string put into it, so nothing is freed here; an
// empty list gives a 1-by-0 cell.
Array cell(const std::vector<std::string>& items) {
    Array c(krCreateCellMatrix_730(1, items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) krSetCell_730(c.get(), i, krCreateString(items[i].c_str()));
    return c;
}

// Takes the units with their count, so a NUL or a lone surrogate can reach the module. text()
// cannot do that, as it passes a C string that ends at the first NUL.
Array chars(const std::u16string& units) { return korvel::host::charArray(units); }

// The scripted provider, reached directly to set its answers and read its log.
struct Scripted {
    // Opening a library that is already loaded yields the same instance, so answers set here are
    // the ones the module gets. This handle stays open, which keeps the log readable after the
    // module has let the provider go. It is also why the checks for unloading use the other
    // providers.
    void* handle = ::dlopen(SCCSCRIPT_DLL, RTLD_NOW);
    // Keys are mostly provider function names, whose result is then v, but also "capabilities" and
    // "status0", "status1" for the status words by file position. The cast must match the exported
    // function's signature, since dlsym gives an untyped pointer.
    void set(const std::string& key, std::int32_t v) const {
        reinterpret_cast<void (*)(const char*, std::int32_t)>(::dlsym(handle, "sccscriptSet"))(key.c_str(), v);
    }
    void setText(const std::string& key, const std::string& v) const {
        reinterpret_cast<void (*)(const char*, const char*)>(::dlsym(handle, "sccscriptSetText"))(key.c_str(),
                                                                                                   v.c_str());
    }
    std::string log() const { return reinterpret_cast<const char* (*)()>(::dlsym(handle, "sccscriptLog"))(); }
    // Needed in SetUp because the library stays loaded between tests, and its answers and log with
    // it.
    void reset() const { reinterpret_cast<void (*)()>(::dlsym(handle, "sccscriptReset"))(); }
};

// What showSccDialog answers, and a record of how the module called it. The inputs are replaced at
// each call while the count goes on growing.
struct Dialog {
    bool goAhead = true;
    std::string comment;  // empty: no field
    bool keep = false;
    std::vector<std::string> inputs;  // what the module handed over, as texts
    int calls = 0;
};

// Surrounds the module with host functions that read the fixture's members at the moment of the
// call. A test can therefore change provider, saved or dialog between two commands and the next
// command sees the new value. What the module did is then read from the results, the printed text,
// the warnings, the saved map, the dialog record and the scripted provider's log.
class SccBridge : public testing::Test {
protected:
    // Runs once for the suite, and the library is left open. It reads KORVEL_JAVA_AVAILABLE at
    // each question, so a test can switch Java off later without loading it again.
    static void SetUpTestSuite() {
        // The module finds the services library by its file name.
        ASSERT_NE(::dlopen(SCC_SERVICES_DLL, RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
    }

    // Java availability and the user name are set afresh here because some tests change them and
    // TearDown does not restore them.
    void SetUp() override {
        ::unsetenv("KORVEL_JAVA_AVAILABLE");
        ::setenv("USER", "tester", 1);
        writeFile(dir / "a.kvs", "a");
        writeFile(dir / "b.kvs", "b");
        // Each name in the first section leads to a key path, and the section with that path holds
        // the library's file. Backslashes are doubled in the values but single in the section
        // headings, so the C++ literals carry four and two. The ALL_SYSTEMS check depends on the
        // number and order of the names.
        writeFile(dir / "registry.txt",
                  "[HKLM\\Software\\SourceCodeControlProvider\\InstalledSCCProviders]\n"
                  "\"Probe\"=\"Software\\\\Korvel\\\\Probe\"\n"
                  "\"Scripted\"=\"Software\\\\Korvel\\\\Scripted\"\n"
                  "\"Partial\"=\"Software\\\\Korvel\\\\Partial\"\n"
                  "[HKLM\\Software\\Korvel\\Probe]\n\"SCCServerPath\"=\"" SCCPROBE_DLL "\"\n"
                  "[HKLM\\Software\\Korvel\\Scripted]\n\"SCCServerPath\"=\"" SCCSCRIPT_DLL "\"\n"
                  "[HKLM\\Software\\Korvel\\Partial]\n\"SCCServerPath\"=\"" SCCPARTIAL_DLL "\"\n");
        ::setenv("KORVEL_REGISTRY_FILE", (dir / "registry.txt").c_str(), 1);
        script.reset();

        Host& host = Host::instance();
        host.clearFunctions();
        // Gives the current provider name whatever is asked. Capturing this rather than a copy
        // lets a test switch providers halfway.
        host.registerFunction("cmopts", [this](int, krArray* plhs[], int, krArray*[]) {
            plhs[0] = krCreateString(provider.c_str());
        });
        // Accepts just the call form the registry lookup should use: three inputs, with the root
        // spelled out. Anything else, or a missing value, raises an error, so a provider name
        // absent from the registry text makes the lookup fail.
        host.registerFunction("winqueryreg", [](int, krArray* plhs[], int nrhs, krArray* prhs[]) {
            if (nrhs != 3 || str(prhs[0]) != "HKEY_LOCAL_MACHINE") korvel::kr::raise("test:winqueryreg", "bad call");
            auto v = pf::Registry::load().value(pf::RegistryRoot::LocalMachine, str(prhs[1]), str(prhs[2]));
            if (!v) korvel::kr::raise("test:winqueryreg", "no such value");
            plhs[0] = krCreateString(v->c_str());
        });
        host.registerFunction("getsccprj", [this](int, krArray* plhs[], int, krArray* prhs[]) {
            auto it = saved.find(str(prhs[0]));
            // Whole texts, NULs included.
            const std::pair<std::string, std::string> none;
            // A folder with nothing saved gives two empty texts. The empty pair is a named local
            // so that the bound references stay valid until both outputs are made.
            const auto& [name, aux] = it == saved.end() ? none : it->second;
            plhs[0] = krCreateStringFromNChars_730(name.data(), name.size());
            plhs[1] = krCreateStringFromNChars_730(aux.data(), aux.size());
        });
        // Stores by folder, in the form getsccprj reads back, so a project registered by one
        // command is found by later ones.
        host.registerFunction("savesccprj", [this](int, krArray*[], int, krArray* prhs[]) {
            saved[str(prhs[0])] = {str(prhs[1]), str(prhs[2])};
        });
        // Records the inputs as one flat list: the file names, then the command, the third input
        // as a number, and last the count of inputs. With one file and three inputs the list has
        // four entries, and its last is "3".
        host.registerFunction("showSccDialog", [this](int, krArray* plhs[], int nrhs, krArray* prhs[]) {
            ++dialog.calls;
            dialog.inputs.clear();
            for (std::size_t i = 0; i < krGetNumberOfElements(prhs[0]); ++i)
                dialog.inputs.push_back(str(krGetCell_730(prhs[0], i)));
            dialog.inputs.push_back(str(prhs[1]));
            dialog.inputs.push_back(std::to_string(krGetScalar(prhs[2])));
            dialog.inputs.push_back(std::to_string(nrhs));
            plhs[0] = krCreateLogicalScalar(dialog.goAhead);
            // The Comment field is left out entirely when the dialog has no comment, so the
            // structure has either one or two fields. The field must be declared here before
            // krSetField_730 can fill it.
            std::vector<const char*> fields;
            if (!dialog.comment.empty()) fields.push_back("Comment");
            fields.push_back("KeepCheckout");
            plhs[1] = krCreateStructMatrix_730(1, 1, int(fields.size()), fields.data());
            if (!dialog.comment.empty()) krSetField_730(plhs[1], 0, "Comment", krCreateString(dialog.comment.c_str()));
            krSetField_730(plhs[1], 0, "KeepCheckout", krCreateLogicalScalar(dialog.keep));
        });
        module = Module::load(SCCBRIDGE_DLL);
    }

    // The module goes first, while the host functions it may call still exist. They are cleared
    // next because they hold a pointer to this fixture, which is about to be destroyed, whereas
    // the host lives on.
    void TearDown() override {
        module.reset();
        Host::instance().clearFunctions();
        ::unsetenv("KORVEL_REGISTRY_FILE");
    }

    // The module gets borrowed pointers, so args must outlive the call. A brace list written at
    // the call site does, since temporaries last to the end of the full expression.
    CallResult run(int nlhs, const std::vector<Arg>& args) {
        std::vector<const krArray*> raw;
        for (const auto& a : args) raw.push_back(a.get());
        return module->call(nlhs, raw);
    }
    // A call that must succeed; its first result as a logical (false when none).
    bool outcome(const std::vector<Arg>& args) {
        // A failed call is recorded by EXPECT_TRUE and also gives false. A test that expects false
        // therefore still fails when the command raised an error. The message, which reads
        // r.error, is evaluated just in that case.
        CallResult r = run(1, args);
        EXPECT_TRUE(r.ok()) << str(args[0].get()) << ": " << r.error->message;
        return r.ok() && r.outputs.size() > 0 && r.outputs[0] && krIsLogicalScalarTrue(r.output(0));
    }
    // A call that succeeds gives "<no error>", which matches no expected message, so the
    // comparison in the test fails and shows why.
    std::string errorOf(const std::vector<Arg>& args) {
        CallResult r = run(1, args);
        if (r.ok()) return "<no error>";
        EXPECT_EQ(r.error->identifier, kErrorId);
        return r.error->message;
    }
    std::string file(const char* name) const { return (dir / name).string(); }

    TempDir dir;
    std::string provider = "Probe";
    // From folder to project name and auxiliary path, as getsccprj and savesccprj exchange them.
    std::map<std::string, std::pair<std::string, std::string>> saved;
    Dialog dialog;
    Scripted script;
    std::unique_ptr<Module> module;
};

TEST(SccProbe, EveryProviderExportSucceeds) {
    // Opened outside the fixture and closed again at the end. A handle left open would keep the
    // library loaded and break the later checks that the module has unloaded it.
    void* probe = ::dlopen(SCCPROBE_DLL, RTLD_NOW);
    ASSERT_NE(probe, nullptr) << ::dlerror();
    const char* const names[] = {
        "SccAdd", "SccAddFromScc", "SccCheckin", "SccCheckout", "SccCloseProject", "SccDiff", "SccGet",
        "SccGetCommandOptions", "SccGetEvents", "SccGetProjPath", "SccHistory", "SccInitialize", "SccOpenProject",
        "SccPopulateList", "SccProperties", "SccQueryInfo", "SccRemove", "SccRename", "SccRunScc", "SccSetOption",
        "SccUncheckout", "SccUninitialize"};
    // The ASSERT stops at a missing export before the null pointer could be called. kepFunction is
    // looked up below but not called.
    for (const char* name : names) {
        void* entry = ::dlsym(probe, name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(reinterpret_cast<std::int32_t (*)()>(entry)(), 0) << name;
    }
    EXPECT_NE(::dlsym(probe, "kepFunction"), nullptr);
    ::dlclose(probe);
}

// Runs through the commands with one loaded provider whose functions all answer 0, from listing
// the systems to the exit hook. Lower-case command words are mixed in, as the module takes either
// case.
TEST_F(SccBridge, TheStubProviderServesEveryCommand) {
    CallResult r = run(1, {text("ALL_SYSTEMS")});
    ASSERT_TRUE(r.ok()) << r.error->message;
    // The names come as a 3-by-1 cell in the order of the registry text, so Probe is at index 0
    // and Partial at index 2.
    ASSERT_EQ(krGetNumberOfElements(r.output(0)), 3u);
    EXPECT_EQ(krGetM(r.output(0)), 3u);
    EXPECT_EQ(str(krGetCell_730(r.output(0), 0)), "Probe");
    EXPECT_EQ(str(krGetCell_730(r.output(0), 2)), "Partial");

    r = run(1, {text("capability")});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(krGetScalar(r.output(0)), 0);
    EXPECT_TRUE(pf::isLibraryLoaded("sccprobe.dll"));

    // The stub chooses a project without a name: the placeholders are saved.
    EXPECT_FALSE(outcome({text("REGISTER"), text(dir.path().string()), num(0)}));
    ASSERT_EQ(saved.count(dir.path().string()), 1u);
    EXPECT_EQ(saved[dir.path().string()], std::make_pair(std::string("##no_project_name##"), std::string("##no_path##")));

    r = run(1, {text("status"), cell({file("a.kvs"), file("b.kvs")}), num(0)});
    ASSERT_TRUE(r.ok()) << r.error->message;
    // The type and the width are asserted before the data is read as 32-bit words; with another
    // type or fewer files the reads below would run past the data or misread it. Two files give
    // one word each.
    ASSERT_TRUE(krIsUint32(r.output(0)));
    ASSERT_EQ(krGetN(r.output(0)), 2u);
    EXPECT_EQ(static_cast<std::uint32_t*>(krGetData(r.output(0)))[0], 0u);
    EXPECT_EQ(static_cast<std::uint32_t*>(krGetData(r.output(0)))[1], 0u);

    for (const char* command : {"ADD", "CHECKOUT", "CHECKIN", "GET", "UNCHECKOUT"})
        EXPECT_TRUE(outcome({text(command), text(file("a.kvs")), num(0), text("Quiet"), num(1)})) << command;
    // The same answer of 0 gives false for these commands. The next test shows the other side: 5
    // from SccHistory or SccProperties and 6 from SccDiff give true.
    for (const char* command : {"REMOVE", "ISDIFF", "HISTORY", "PROPERTIES"})
        EXPECT_FALSE(outcome({text(command), text(file("a.kvs")), num(0), text("Quiet"), num(1)})) << command;
    // An answer of 0 from the comparison means no difference, so there is nothing to show and the
    // command ends in an error, where ISDIFF just gives false.
    EXPECT_EQ(errorOf({text("SHOWDIFF"), text(file("a.kvs")), num(0)}),
              "The file is identical to latest version under source control.");
    EXPECT_TRUE(run(0, {text("RUNSCC"), num(0)}).ok());

    // Clearing the module runs its exit hook, which lets the provider go.
    CallResult cleared = module->clear();
    EXPECT_TRUE(cleared.ok());
    EXPECT_FALSE(pf::isLibraryLoaded("sccprobe.dll"));
}

TEST_F(SccBridge, ProviderResultsBecomeOutcomesOrTheirTexts) {
    provider = "Scripted";
    saved[dir.path().string()] = {"proj", "aux"};
    // One command with one scripted answer. When error is set the call must fail with that text
    // and expected is not looked at.
    struct Case {
        const char* command;
        const char* function;
        std::int32_t result;
        const char* error;  // null: the call succeeds with `expected`
        bool expected;
    };
    // Negative answers mostly become errors with a text, and -30 gives "Unknown error". A negative
    // SccDiff is different: ISDIFF with -3 and SHOWDIFF with -2 end in false without an error.
    // Positive answers count as success, as 7 does for UNCHECKOUT, while HISTORY tells 5 (true)
    // from 0 (false).
    const Case cases[] = {
        {"CHECKOUT", "SccCheckout", -5, "File is already checked out.", false},
        {"CHECKIN", "SccCheckin", -29, "Could not connect to source control server.", false},
        {"GET", "SccGet", -30, "Unknown error", false},
        {"UNCHECKOUT", "SccUncheckout", 7, nullptr, true},
        {"HISTORY", "SccHistory", 5, nullptr, true},
        {"HISTORY", "SccHistory", 0, nullptr, false},
        {"PROPERTIES", "SccProperties", 5, nullptr, true},
        {"ISDIFF", "SccDiff", 6, nullptr, true},
        {"ISDIFF", "SccDiff", -3, nullptr, false},
        {"SHOWDIFF", "SccDiff", -2, nullptr, false},
        {"SHOWDIFF", "SccDiffShow", -7, "File(s) are exclusively checked out by someone else.", false},
    };
    script.set("SccDiff", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.result));
        script.set(c.function, c.result);
        // SHOWDIFF compares before it shows. Without a reported difference, here 6, it would stop
        // with the "identical" error and not reach the showing call whose result this row tests.
        if (std::string(c.function) == "SccDiffShow") script.set("SccDiff", 6);
        // Quiet with 1 keeps the dialog out, so the outcome depends on the provider's answer
        // alone.
        const std::vector<Arg> args = [&] {
            std::vector<Arg> a;
            a.push_back(text(c.command));
            a.push_back(text(file("a.kvs")));
            a.push_back(num(0));
            a.push_back(text("Quiet"));
            a.push_back(num(1));
            return a;
        }();
        if (c.error) {
            EXPECT_EQ(errorOf(args), c.error);
        } else {
            EXPECT_EQ(outcome(args), c.expected);
        }
        // Both answers go back to 0 for the next row. SccDiff needs its own reset because the
        // SccDiffShow row changed it as well.
        script.set(c.function, 0);
        script.set("SccDiff", 0);
    }
    // The project was opened once, from the saved information, as the user.
    const std::string log = script.log();
    EXPECT_NE(log.find("SccInitialize caller=KORVEL\n"), std::string::npos) << log;
    const std::string open = "SccOpenProject window=1 user=tester project=proj folder=" + dir.path().string() +
                             " aux=aux comment= flags=2\n";
    // The first and last positions agree when the line occurs once, but also when it is absent, as
    // both are then npos. The check after this one rules out the second case.
    EXPECT_EQ(log.find(open), log.rfind(open)) << log;
    EXPECT_NE(log.find(open), std::string::npos) << log;
    EXPECT_NE(log.find("SccDiffShow file=" + file("a.kvs") + " flags=4\n"), std::string::npos) << log;

    // Status words and their names in the verbose output.
    script.set("status0", 3);
    // The words come back in file order, status0 for a.kvs and status1 for b.kvs. In the printed
    // names 3 is split into its bits 1 and 2, giving two names joined by a comma, while 0x1000 is
    // a single bit and gives one.
    script.set("status1", 0x1000);
    EXPECT_TRUE(run(0, {text("VERBOSE_ON")}).ok());
    CallResult r = run(1, {text("STATUS"), cell({file("a.kvs"), file("b.kvs")}), num(0)});
    ASSERT_TRUE(r.ok()) << r.error->message;
    auto* words = static_cast<std::uint32_t*>(krGetData(r.output(0)));
    EXPECT_EQ(words[0], 3u);
    EXPECT_EQ(words[1], 0x1000u);
    EXPECT_NE(r.printed.find("  " + file("a.kvs") + "  :  SCC_STATUS_CONTROLLED, SCC_STATUS_CHECKEDOUT\n"),
              std::string::npos)
        << r.printed;
    EXPECT_NE(r.printed.find("  " + file("b.kvs") + "  :  SCC_STATUS_OUTBYUSER\n"), std::string::npos);
    // Verbose mode is still on when this command arrives, so its name is echoed before the mode
    // ends. The second call finds it off and prints the confirmation alone.
    r = run(0, {text("VERBOSE_OFF")});
    EXPECT_EQ(r.printed, "sccbridge: VERBOSE_OFF\nsccbridge: Verbose mode off\n");
    r = run(0, {text("VERBOSE_OFF")});  // printed whatever the flag was
    EXPECT_EQ(r.printed, "sccbridge: Verbose mode off\n");
}

TEST_F(SccBridge, OptionWordsAndTheDialogDecideCommentAndKeepFlag) {
    provider = "Scripted";
    saved[dir.path().string()] = {"proj", ""};
    // The value comes back later as the dialog's third input, "7.000000", which shows that the
    // module passes the provider's capabilities on.
    script.set("capabilities", 7);
    // Quiet mode: the options go to the provider as given.
    EXPECT_TRUE(outcome({text("ADD"), cell({file("a.kvs"), file("b.kvs")}), num(0), text("quiet"), num(1),
                         text("KEEPCHECKOUT"), num(1), text("Comment"), text("why")}));
    // The word "Quite" works like "Quiet", and option names match in any case. No comment is given
    // here, so the provider's log shows "(null)" rather than an empty text.
    EXPECT_TRUE(outcome({text("CHECKIN"), text(file("a.kvs")), num(0), text("Quite"), num(1), text("KeepCheckOut"),
                         num(1)}));
    EXPECT_EQ(dialog.calls, 0);
    std::string log = script.log();
    // The keep flag arrives as 4096, and ADD passes one option for each file, hence two values for
    // two files.
    EXPECT_NE(log.find("SccAdd files=" + file("a.kvs") + "," + file("b.kvs") + " comment=why options=4096,4096\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SccCheckin files=" + file("a.kvs") + " comment=(null) options=4096\n"), std::string::npos);

    // Prompt mode: a given comment is dropped with a warning; the dialog
    // supplies comment and flag.
    dialog.comment = "from dialog";
    dialog.keep = true;
    // Without Quiet the command asks the dialog. Both the comment and the keep flag sent to the
    // provider must then be the dialog's: "from dialog" in place of "given", and 4096 although the
    // caller gave no flag.
    CallResult r = run(1, {text("checkin"), text(file("b.kvs")), num(0), text("Comment"), text("given")});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_TRUE(krIsLogicalScalarTrue(r.output(0)));
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message, "Comments and KeepCheckout flags ignored in prompt mode.");
    // The dialog gets the command word as the caller typed it, in lower case. The final "3" is the
    // number of inputs when no frame is given.
    EXPECT_EQ(dialog.inputs, (std::vector<std::string>{file("b.kvs"), "checkin", "7.000000", "3"}));
    EXPECT_NE(script.log().find("SccCheckin files=" + file("b.kvs") + " comment=from dialog options=4096\n"),
              std::string::npos)
        << script.log();

    // A frame goes to the dialog as its fourth input; a cancelled dialog
    // ends the command without a provider call.
    dialog.goAhead = false;
    // The log keeps growing, so the search below starts at its present end and sees just what the
    // cancelled command added.
    const std::size_t before = script.log().size();
    EXPECT_FALSE(outcome({text("CHECKOUT"), text(file("a.kvs")), num(0), text("Frame"), num(42)}));
    EXPECT_EQ(dialog.inputs.back(), "4");
    EXPECT_EQ(script.log().find("SccCheckout", before), std::string::npos);
}

// Texts from the caller must appear in messages character for character. "%s%n" would be altered,
// or read arguments that do not exist, if it were ever used as a format.
TEST_F(SccBridge, UserTextsStayTextInWarningsAndErrors) {
    provider = "Scripted";
    saved[dir.path().string()] = {"proj", "aux"};
    struct Case {
        std::vector<std::string> options;  // after command, file and window; "#n" is the number n
        std::string warning;
    };
    // Inputs are counted from the command, so after command, file and window the first option is
    // input 4. None of these mistakes stops the command: GET still succeeds and just warns. More
    // warnings may follow, so the loop looks at the first.
    const Case cases[] = {
        {{"#5", "#1"}, "Input 4 is not a valid option name"},
        {{"Quiet"}, "No value supplied with option \"Quiet\"."},
        {{"%s%n", "#1"}, "Invalid argument %s%n"},
        {{"Comment", "#1"}, "Invalid argument Comment"},
    };
    for (const auto& c : cases) {
        std::vector<Arg> args;
        args.push_back(text("GET"));
        args.push_back(text(file("a.kvs")));
        args.push_back(num(0));
        // "#5" becomes the number 5 and any other entry a text, which lets a row put a number
        // where an option name belongs.
        for (const auto& o : c.options) args.push_back(o[0] == '#' ? num(std::stod(o.substr(1))) : text(o));
        CallResult r = run(1, args);
        ASSERT_TRUE(r.ok()) << c.warning << ": " << r.error->message;
        ASSERT_FALSE(r.warnings.empty()) << c.warning;
        EXPECT_EQ(r.warnings[0].message, c.warning);
        EXPECT_EQ(r.warnings[0].identifier, "");
    }
    // An unknown command with otherwise valid inputs is a warning and a false result, not an
    // error.
    CallResult r = run(1, {text("%s%n"), text(file("a.kvs")), num(0), text("Quiet"), num(1)});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(krIsLogicalScalarTrue(r.output(0)));
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message, "Not a valid command: %s%n");

    // Takes any number of arrays and moves each into the list; args() with none stands for a call
    // without inputs.
    auto args = [](auto... parts) {
        std::vector<Arg> v;
        (v.push_back(std::move(parts)), ...);
        return v;
    };
    const std::string longPath = "/" + std::string(300, 'p');
    // Each row breaks one input, roughly from the first to the third. A number in second place is
    // read as the window, which is why REGISTER with 0 complains about a missing folder and not
    // about a wrong type.
    const std::pair<std::vector<Arg>, std::string> errors[] = {
        {args(), "Invalid command, try help sccbridge.kvs."},
        {args(num(1)), "Invalid command specified to perform a version control action."},
        {args(text("%s%n")), "No files specified for version control command %s%n"},
        {args(text("ADD"), Array(krCreateLogicalScalar(true))),
         "Invalid data type for the second argument. Must be a cell array or a window handle."},
        {args(text("ADD"), text(file("a.kvs")), text("w")),
         "Invalid data type for the third argument. Must be a window handle."},
        {args(text("STATUS"), text(file("a.kvs"))), "Invalid or empty Window handle specified."},
        {args(text("REGISTER"), num(0)), "No directory name supplied"},
        // A path beyond the system's path buffer is refused, not cut.
        {args(text("GET"), text(longPath), num(0)), "Invalid or unusable file path."},
    };
    for (const auto& [call, message] : errors) EXPECT_EQ(errorOf(call), message);
}

// A text the provider would end at a NUL, or get without a lone surrogate,
// or find cut to its buffer would name another file, library or project:
// it is refused before the provider is asked anything, never cut.
TEST_F(SccBridge, TextsTheProviderCannotTakeWholeAreRefused) {
    provider = "Scripted";
    const std::string folder = dir.path().string();
    const std::string aPath = file("a.kvs");
    // Widens byte by byte, which is right as long as the path is plain ASCII.
    const std::u16string aFile(aPath.begin(), aPath.end());
    const std::string badName = "Invalid file name syntax.";
    const std::string untakeable =
        "A text for the source control provider holds a NUL character or a lone surrogate, which it cannot take.";
    auto args = [](auto... parts) {
        std::vector<Arg> v;
        (v.push_back(std::move(parts)), ...);
        return v;
    };
    auto checkout = [&](Array files, std::vector<Arg> more = {}) {
        std::vector<Arg> v = args(text("CHECKOUT"), std::move(files), num(0), text("Quiet"), num(1));
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // Saved project name, saved auxiliary path, the call, the error (empty:
    // the project opens with the saved name whole).
    const std::string name303 = std::string(301, 'p') + "\xC3\xA9";  // the last character ends at the limit
    // The last character takes two bytes in UTF-8, so 301 + 2 = 303 bytes fit and 302 + 2 = 304 do
    // not. Cutting the longer name at 303 bytes would also split that character in half.
    const std::string name304 = std::string(302, 'p') + "\xC3\xA9";
    // The literals with a NUL are given with their length, as they would otherwise end there:
    // "ok", the NUL and "hidden" make 2 + 1 + 6 = 9 units.
    const struct {
        const char* label;
        std::string name, aux;
        std::vector<Arg> call;
        std::string error;
    } cases[] = {
        {"file with a NUL", "proj", "aux", checkout(chars(aFile + std::u16string(u"\0.bak", 5))), badName},
        {"files the provider can take", "proj", "aux", checkout(cell({file("b.kvs")})), ""},
        {"file in a cell with a lone surrogate", "proj", "aux", [&] {
             Array c(krCreateCellMatrix_730(1, 2));
             krSetCell_730(c.get(), 0, krCreateString(file("b.kvs").c_str()));
             // The unpaired surrogate sits in the second file, after one the provider could take,
             // so the whole call must be refused and not just part of the list. release() hands
             // the array over to the cell.
             krSetCell_730(c.get(), 1, chars(aFile + u"\xD800").release());
             return checkout(std::move(c));
         }(), badName},
        {"command with a NUL", "proj", "aux",
         args(chars(std::u16string(u"CHECKOUT\0x", 10)), text(file("a.kvs")), num(0)),
         "Invalid command specified to perform a version control action."},
        {"comment with a NUL", "proj", "aux",
         checkout(text(file("a.kvs")), args(text("Comment"), chars(std::u16string(u"ok\0hidden", 9)))), untakeable},
        {"library path with a NUL", "proj", "aux", args(text("SET_DLL"), chars(std::u16string(u"/lib\0x.dll", 10))),
         badName},
        {"saved name of 303 bytes", name303, "aux", checkout(text(file("a.kvs"))), ""},
        {"saved name of 304 bytes", name304, "aux", checkout(text(file("a.kvs"))), "Invalid project syntax."},
        {"saved name with a NUL", std::string("pro\0j", 5), "aux", checkout(text(file("a.kvs"))), untakeable},
        {"saved auxiliary path of 304 bytes", "proj", std::string(304, 'a'), checkout(text(file("a.kvs"))),
         "Invalid or unusable file path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        saved[folder] = {c.name, c.aux};
        // Drops the provider together with its open project; otherwise the next command would go
        // on using that project and not read the name just saved. The log is cleared afterwards,
        // so that it holds just this row's calls.
        run(0, {text("UNLOAD")});
        script.reset();
        if (c.error.empty()) {
            EXPECT_TRUE(run(1, c.call).ok());
            // The space after the name proves that it arrived whole, since a shortened one would
            // not match.
            EXPECT_NE(script.log().find(" project=" + c.name + " "), std::string::npos) << script.log();
        } else {
            EXPECT_EQ(errorOf(c.call), c.error);
            // Neither opening the project nor checking out may appear: the refusal comes before
            // the provider sees any part of the text.
            EXPECT_EQ(script.log().find("SccOpenProject"), std::string::npos) << script.log();
            EXPECT_EQ(script.log().find("SccCheckout"), std::string::npos) << script.log();
        }
    }
}

TEST_F(SccBridge, ProvidersThatCannotServeAreRefused) {
    // A provider lacking a function the bridge calls is not loaded.
    provider = "Partial";
    // The failure to load is told in detail in the verbose output alone, while the error itself is
    // general. The mode is switched off again below because the SET_DLL checks compare the whole
    // printed text, which would otherwise start with the echoed command.
    EXPECT_TRUE(run(0, {text("VERBOSE_ON")}).ok());
    CallResult r = run(1, {text("CAPABILITY")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message, "Failed to load Source code control provider");
    EXPECT_NE(r.printed.find("Failed to load library \"" SCCPARTIAL_DLL "\"\n"), std::string::npos) << r.printed;
    EXPECT_FALSE(pf::isLibraryLoaded("sccpartial.dll"));
    EXPECT_TRUE(run(0, {text("VERBOSE_OFF")}).ok());

    provider = "none";
    EXPECT_EQ(errorOf({text("CAPABILITY")}),
              "No source control system is configured. Select a source control system from preferences.");
    // The registry has no such name, so the lookup raises its own error; the caller must get the
    // module's message instead.
    provider = "Unknown";
    EXPECT_EQ(errorOf({text("CAPABILITY")}), "Source control provider is not present or not installed properly.");

    // A provider that fails to start is let go; the next call tries again.
    provider = "Scripted";
    script.set("SccInitialize", -1);
    EXPECT_EQ(errorOf({text("CAPABILITY")}), "Unable to initialize the source control provider.");
    script.set("SccInitialize", 0);
    script.set("capabilities", 9);
    r = run(1, {text("CAPABILITY")});
    ASSERT_TRUE(r.ok()) << r.error->message;
    // The value 9 comes from the provider itself, so it shows that the second start really took
    // place after the failed one.
    EXPECT_EQ(krGetScalar(r.output(0)), 9);

    // An explicit library path wins over the configured provider until cleared.
    provider = "None";
    r = run(0, {text("SET_DLL"), text(SCCPROBE_DLL)});
    EXPECT_EQ(r.printed, "sccbridge: Using DLL \"" SCCPROBE_DLL "\"\n");
    // SET_DLL ends the scripted provider that was running, before another command loads the new
    // library.
    EXPECT_NE(script.log().find("SccUninitialize"), std::string::npos);
    EXPECT_TRUE(run(1, {text("CAPABILITY")}).ok());
    EXPECT_TRUE(pf::isLibraryLoaded("sccprobe.dll"));
    // SET_DLL without a path goes back to the configured provider. That is "None" here, so the
    // next command must fail again; "None" and "none" are treated alike.
    r = run(0, {text("SET_DLL")});
    EXPECT_EQ(r.printed, "sccbridge: Clearing Debug DLL name\n");
    EXPECT_EQ(errorOf({text("CAPABILITY")}),
              "No source control system is configured. Select a source control system from preferences.");

    // Without Java nothing runs.
    ::setenv("KORVEL_JAVA_AVAILABLE", "0", 1);
    // Listing the systems loads no provider, yet it is refused too, so the Java check comes ahead
    // of the individual commands.
    EXPECT_EQ(errorOf({text("ALL_SYSTEMS")}), "Could not perform the requested operation. Java not available.");
}

TEST_F(SccBridge, ExplicitLibrariesThatAreNoFilesAreRefusedAtOnce) {
    // A pipe would keep the loader waiting for a writer; a device and a
    // folder are no libraries either. Each runs apart with a time limit, so
    // that a load that waits fails the test.
    ASSERT_EQ(::mkfifo(file("pipe.dll").c_str(), 0600), 0);
    for (const std::string& path : {file("pipe.dll"), std::string("/dev/zero"), dir.path().string()}) {
        const auto r = korvel::test::runInChild([&] {
            run(0, {text("VERBOSE_ON")});
            run(0, {text("SET_DLL"), text(path)});
            const CallResult c = run(1, {text("CAPABILITY")});
            // The child hands its findings back as text: the outcome on the first line, then what
            // the module printed. The parent checks the first by position 0 and searches the rest.
            std::printf("%s\n%s", c.ok() ? "loaded" : c.error->message.c_str(), c.printed.c_str());
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << path << r.err;
        EXPECT_EQ(r.out.rfind("Failed to load Source code control provider\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Failed to load library \"" + path + "\"\n"), std::string::npos) << r.out;
    }
    // The same way, a library file is loaded.
    EXPECT_TRUE(run(0, {text("SET_DLL"), text(SCCPROBE_DLL)}).ok());
    // Shows that the refusals above come from the kind of file and not from SET_DLL itself.
    EXPECT_TRUE(run(1, {text("CAPABILITY")}).ok());
}

TEST_F(SccBridge, TheExitHookClosesUninitialisesAndUnloads) {
    provider = "Scripted";
    // 31 characters is the longest user name passed on. With one more the project is opened with
    // an empty user, not with a shortened name that could belong to someone else.
    const std::string user31(31, 'u');
    ::setenv("USER", (user31 + "x").c_str(), 1);  // 32 characters: no user name
    EXPECT_TRUE(outcome({text("GET"), text(file("a.kvs")), num(0), text("Quiet"), num(1)}));
    EXPECT_NE(script.log().find("SccOpenProject window=1 user= project="), std::string::npos) << script.log();
    CallResult cleared = module->clear();
    EXPECT_TRUE(cleared.ok());
    const std::string log = script.log();
    // The log must end with these calls in this order: the project is closed while the provider is
    // still initialised.
    EXPECT_EQ(log.substr(log.size() - std::string("SccCloseProject\nSccUninitialize\n").size()),
              "SccCloseProject\nSccUninitialize\n")
        << log;

    ::setenv("USER", user31.c_str(), 1);
    script.reset();
    // The same module object works again after clear(). The log was emptied just before, so the
    // SccInitialize found below is a new start.
    EXPECT_TRUE(outcome({text("GET"), text(file("a.kvs")), num(0), text("Quiet"), num(1)}));
    EXPECT_NE(script.log().find("SccInitialize caller=KORVEL"), std::string::npos);
    EXPECT_NE(script.log().find("user=" + user31 + " project="), std::string::npos) << script.log();
}

// The provider is let go when the module goes, whichever allocation of the
// exit hook fails (each in a child of its own, the nth of them failing; the
// verbose lines make the hook allocate): the failure is the module's own
// error, and the provider is unloaded all the same.
TEST_F(SccBridge, TheExitHookLetsTheProviderGoWhereverMemoryRunsOut) {
    using korvel::test::AllocationOutcome;
    korvel::test::expectEveryFailingAllocationHandled(
        [&](std::size_t n) {
            // The provider has to be loaded first, or the hook would have nothing to let go. A
            // failure in this preparation counts as wrong, since it says nothing about the hook.
            if (!run(1, {text("CAPABILITY")}).ok() || !run(0, {text("VERBOSE_ON")}).ok()) return AllocationOutcome::wrong;
            if (!pf::isLibraryLoaded("sccprobe.dll")) return AllocationOutcome::wrong;
            CallResult r;
            bool failed = false;
            {
                // The failure is limited to clear(): the object ends with this block, so the
                // checks and the printing after it can allocate normally. The flag is read while
                // the object still exists.
                korvel::test::FailingAllocation failing(module->path(), n);
                r = module->clear();
                failed = failing.failed();
            }
            const bool unloaded = !pf::isLibraryLoaded("sccprobe.dll");
            std::printf("%s%s", r.ok() ? "" : r.error->identifier.c_str(), unloaded ? "" : " provider still loaded");
            // When no allocation failed, n lies beyond the last one the hook makes, and the hook
            // must have run without error.
            if (!failed) return r.ok() && unloaded ? AllocationOutcome::completed : AllocationOutcome::wrong;
            // After a failure the provider must be gone in either case. The hook may have coped
            // and succeeded, or it may report the module's out-of-memory error; another identifier
            // is wrong.
            return unloaded && (r.ok() || r.error->identifier == "KORVEL:sccbridge:outOfMemory") ? AllocationOutcome::failedAsOwnError
                                                                                                : AllocationOutcome::wrong;
        },
        "the exit hook", 2000);
}

}  // namespace
