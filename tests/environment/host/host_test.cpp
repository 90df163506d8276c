#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "host.h"
#include "libkep.h"
#include "failing_allocation.h"
#include "platform/library.h"
#include "test_support.h"
#include "libkr_host.h"

using namespace korvel::host;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;

namespace {

std::string str(const krArray* a) {
    char* t = krArrayToString(a);
    std::string s = t ? t : "<not char>";
    krFree(t);
    return s;
}

Array text(const char* s) { return Array(krCreateString(s)); }
Array num(double x) { return Array(krCreateDoubleScalar(x)); }

auto warning(const std::string& id, const std::string& msg) {
    return testing::AllOf(Field(&Warning::identifier, id), Field(&Warning::message, msg));
}

// The three results of "itself" handed the text "m2" and the number 4
// (each answered as it is, 4 twice): each the caller's own, none of them
// an argument, the two 4s two arrays.
void expectOwnResultsOfItself(const CallResult& r, std::initializer_list<const krArray*> arguments) {
    ASSERT_TRUE(r.ok()) << r.error->message;
    for (std::size_t i = 0; i < 3; ++i)
        for (const krArray* a : arguments) EXPECT_NE(r.output(i), a);
    EXPECT_NE(r.output(1), r.output(2));
    EXPECT_EQ(str(r.output(0)), "m2");
    EXPECT_EQ(krGetScalar(r.output(1)), 4);
    EXPECT_EQ(krGetScalar(r.output(2)), 4);
}

class ModuleTest : public testing::Test {
protected:
    void SetUp() override {
        module = Module::load(KORVEL_KEPFIXTURE);
        Host::instance().clearFunctions();
        Host::instance().takeOutput();
    }
    CallResult run(int nlhs, const std::vector<const krArray*>& args) { return module->call(nlhs, args); }
    std::unique_ptr<Module> module;
};

}  // namespace

TEST_F(ModuleTest, ResultsComeBackOwnedByTheCaller) {
    auto cmd = text("echo");
    auto a = num(4), b = text("xy");
    CallResult r = run(2, {cmd.get(), a.get(), b.get()});
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.outputs.size(), 2u);
    EXPECT_EQ(krGetScalar(r.output(0)), 4);
    EXPECT_EQ(str(r.output(1)), "xy");
    EXPECT_NE(r.output(0), a.get());
}

TEST_F(ModuleTest, RaisedErrorReclaimsTemporariesAndResults) {
    auto cmd = text("raise");
    auto arg = num(1);
    const std::size_t arrays = korvel::kr::liveArrayCount(), blocks = korvel::kr::liveBlockCount();
    CallResult r = run(1, {cmd.get(), arg.get()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->identifier, "KORVEL:kepfixture:raised");
    EXPECT_EQ(r.error->message, "Raised after 3 temporaries of double.");
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
    EXPECT_EQ(korvel::kr::liveBlockCount(), blocks);
    EXPECT_THROW(r.output(0), HostError);
}

TEST_F(ModuleTest, WarningsAndPrintedOutputAreCollectedPerCall) {
    auto warn = text("warn"), print = text("print"), percent = text("100%s %d");
    CallResult r = run(1, {warn.get()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(krGetScalar(r.output(0)), 7);
    EXPECT_THAT(r.warnings, ElementsAre(warning("KORVEL:kepfixture:warned", "Value 2.5 is odd."),
                                        warning("", "A plain warning.")));

    CallResult p = run(0, {print.get(), percent.get()});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.printed, "printed: 100%s %d\n");
    EXPECT_TRUE(p.warnings.empty());
    EXPECT_EQ(Host::instance().takeOutput(), "");
}

TEST_F(ModuleTest, GatewayChecksAndCommandLookup) {
    auto number = num(1), upper = text("Echo"), blank = text("echo "), print = text("print");
    struct Case {
        std::vector<const krArray*> args;
        const char* identifier;
    } cases[] = {
        {{}, "KORVEL:kepfixture:tooFewArguments"},
        {{number.get()}, "KORVEL:kepfixture:firstArgNotChar"},
        {{upper.get()}, "KORVEL:kepfixture:invalidCommand"},
        {{blank.get()}, "KORVEL:kepfixture:invalidCommand"},
        {{print.get(), number.get(), number.get()}, "KORVEL:kepfixture:badArgumentCount"},
    };
    for (const auto& c : cases) {
        CallResult r = run(1, c.args);
        ASSERT_FALSE(r.ok()) << c.identifier;
        EXPECT_EQ(r.error->identifier, c.identifier);
    }
}

TEST_F(ModuleTest, ExitHookRunsOnClearAndOnUnload) {
    auto hook = text("hook");
    ASSERT_TRUE(run(1, {hook.get()}).ok());
    EXPECT_TRUE(module->hasExitHook());
    CallResult cleared = module->clear();
    EXPECT_EQ(cleared.printed, "exit hook 1\n");
    EXPECT_THAT(cleared.warnings, ElementsAre(warning("KORVEL:kepfixture:closing", "Closing 1 handle.")));
    EXPECT_FALSE(module->hasExitHook());

    CallResult again = run(1, {hook.get()});
    EXPECT_EQ(krGetScalar(again.output(0)), 1);  // the module stayed loaded
    module.reset();
    EXPECT_EQ(Host::instance().takeOutput(), "exit hook 2\n");

    // Loaded afresh, the module starts from its initial state.
    module = Module::load(KORVEL_KEPFIXTURE);
    EXPECT_EQ(krGetScalar(run(1, {hook.get()}).output(0)), 0);
}

// A module that answers its arguments themselves, the last one twice,
// hands back results its caller owns: each reads what was answered, and
// the caller drops them and still holds its arguments.
TEST_F(ModuleTest, ResultsThatAreArgumentsAreTheCallersOwn) {
    auto itself = text("itself"), name = text("m2"), four = num(4);
    const std::size_t arrays = korvel::kr::liveArrayCount();
    {
        expectOwnResultsOfItself(run(3, {itself.get(), name.get(), four.get()}), {itself.get(), name.get(), four.get()});
    }
    EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
    EXPECT_EQ(str(name.get()), "m2");
}

TEST_F(ModuleTest, CallsByNameFromTheRegistry) {
    Host::instance().registerFunction("twice", [](int, krArray* plhs[], int nrhs, krArray* prhs[]) {
        if (nrhs != 1) korvel::kr::raise("KORVEL:twice:args", "One argument.");
        plhs[0] = krCreateDoubleScalar(2 * krGetScalar(prhs[0]));
    });
    auto call = text("call"), calltrap = text("calltrap"), trapflag = text("trapflag");
    auto twice = text("twice"), missing = text("nosuch"), three = num(3);

    CallResult r = run(1, {call.get(), twice.get(), three.get()});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(krGetScalar(r.output(0)), 6);

    // Untrapped, the error of the called function ends the module's call.
    CallResult u = run(1, {call.get(), missing.get()});
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error->identifier, "KORVEL:UndefinedFunction");
    EXPECT_EQ(u.error->message, "Undefined function or variable 'nosuch'.");
    CallResult w = run(1, {call.get(), twice.get()});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error->identifier, "KORVEL:twice:args");

    // Trapped, the module gets an exception and its report through getReport.
    const std::size_t arrays = korvel::kr::liveArrayCount();
    CallResult t = run(1, {calltrap.get(), twice.get()});
    ASSERT_TRUE(t.ok()) << t.error->message;
    EXPECT_EQ(str(t.output(0)), "One argument.");
    CallResult t2 = run(1, {calltrap.get(), twice.get(), three.get()});
    EXPECT_EQ(krGetScalar(t2.output(0)), 6);

    // With the trap flag a failing call answers a status instead.
    EXPECT_EQ(krGetScalar(run(1, {trapflag.get(), missing.get()}).output(0)), 1);
    EXPECT_EQ(krGetScalar(run(1, {trapflag.get(), twice.get(), three.get()}).output(0)), 0);

    t = CallResult{};
    t2 = CallResult{};
    EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
}

// A module names a function by a C string: the name the thread found last
// serves it only when it is the whole of that name (not a name with a NUL
// inside, whose text up to the NUL it is, nor one it is the start of), and
// a module calling the name found last does not search the registry.
TEST_F(ModuleTest, CallsByNameFromAModuleMatchTheWholeNameFoundLast) {
    Host& host = Host::instance();
    const auto answering = [](double value) {
        return [value](int, krArray* plhs[], int, krArray*[]) { plhs[0] = krCreateDoubleScalar(value); };
    };
    const std::string withNul("f\0x", 3);
    host.registerFunction("f", answering(1));
    host.registerFunction(withNul, answering(2));
    host.registerFunction("fx", answering(3));
    const auto direct = [&](std::string_view name) {
        krArray* out[1] = {nullptr};
        host.callByName(name, 1, out, 0, nullptr);
        Array held(out[0]);
        return krGetScalar(held.get());
    };
    auto call = text("call"), f = text("f"), fx = text("fx");
    const auto fromModule = [&](const Array& name) {
        CallResult r = run(1, {call.get(), name.get()});
        return r.ok() ? krGetScalar(r.output(0)) : -1;
    };
    EXPECT_EQ(direct(withNul), 2);
    EXPECT_EQ(fromModule(f), 1);
    EXPECT_EQ(direct(withNul), 2);
    EXPECT_EQ(fromModule(fx), 3);
    EXPECT_EQ(fromModule(f), 1);
    EXPECT_EQ(fromModule(fx), 3);
    const std::size_t before = Host::registryLookups();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fromModule(fx), 3);
    EXPECT_EQ(Host::registryLookups() - before, 0u) << "searches in 5 calls of the name found last";
}

// A thread's first calls take room for their scopes; a trapped call that
// cannot have it, or any other memory the array library wants for it,
// answers the out-of-memory error as its status (the module reports it
// here), never an exception through the module's frames, and the host's own
// call does the same.
TEST_F(ModuleTest, ATrappedCallWithoutMemoryAnswersItsStatus) {
    Host::instance().registerFunction("twice", [](int, krArray* plhs[], int, krArray* prhs[]) {
        plhs[0] = krCreateDoubleScalar(2 * krGetScalar(prhs[0]));
    });
    const auto library = korvel::platform::moduleFileName(reinterpret_cast<const void*>(&krCreateDoubleScalar));
    ASSERT_TRUE(library);
    auto calltrap = text("calltrap"), twice = text("twice"), three = num(3);
    const std::string outOfMemory = "Out of memory: the array is too large or memory is exhausted.";
    const korvel::test::TempDir trappedAt;
    using korvel::test::AllocationOutcome;
    korvel::test::expectEveryFailingAllocationHandled(
        [&](std::size_t n) {
            AllocationOutcome outcome = AllocationOutcome::wrong;
            // A thread of its own: no scope of it has been made before.
            std::thread([&] {
                auto echo = text("echo");
                // The thread's outermost scope settled first: the walk's
                // first failure is then the trapped call's own scope.
                if (!run(1, {echo.get(), three.get()}).ok()) return;
                std::optional<CallResult> r;
                bool failed = false;
                {
                    korvel::test::FailingAllocation failing(*library, n);
                    r = run(1, {calltrap.get(), twice.get(), three.get()});
                    failed = failing.failed();
                }
                if (r->error) {
                    std::printf("%s: %s", r->error->identifier.c_str(), r->error->message.c_str());
                    outcome = failed && r->error->identifier == "KORVEL:outOfMemory" ? AllocationOutcome::failedAsOwnError
                                                                                    : AllocationOutcome::wrong;
                    return;
                }
                const std::string answer = krIsChar(r->output(0)) ? str(r->output(0)) : "";
                std::printf("answered '%s'", answer.c_str());
                if (!failed) {
                    outcome = krGetScalar(r->output(0)) == 6 ? AllocationOutcome::completed : AllocationOutcome::wrong;
                } else {
                    outcome = answer == outOfMemory ? AllocationOutcome::failedAsOwnError : AllocationOutcome::wrong;
                    // (Each attempt is a child of its own: the parent reads what they found.)
                    if (answer == outOfMemory) korvel::test::writeFile(trappedAt / std::to_string(n), "");
                }
            }).join();
            return outcome;
        },
        "a trapped call on a new thread");
    // The trapped call's own scope failed in one attempt and answered its
    // status; an exception through the module's frames ends in the host's
    // error instead.
    EXPECT_FALSE(std::filesystem::is_empty(trappedAt.path()));
}

TEST(Host, CallByNameDirectlyAndGetReport) {
    Host& host = Host::instance();
    host.clearFunctions();
    EXPECT_TRUE(host.hasFunction("getReport"));
    CallResult r = host.call("nosuch", 1, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->identifier, "KORVEL:UndefinedFunction");

    Array ex(Host::makeException({"KORVEL:x:y", "Broken 50%."}));
    auto basic = text("basic");
    CallResult rep = host.call("getReport", 1, {ex.get(), basic.get()});
    ASSERT_TRUE(rep.ok());
    EXPECT_EQ(str(rep.output(0)), "Broken 50%.");
}

// A thread calling the name it called last finds the function without
// searching the registry, and yet always calls what the registry holds
// now: a function registered again under the name (by this thread or
// another), one taken away, another name between; a function that
// replaces itself while it runs finishes its call with what it holds,
// also after calling another by name (a use after its end is what the
// sanitizer's build would see).
TEST(Host, CallsByNameFollowTheRegistryWithoutSearchingItAgain) {
    Host& host = Host::instance();
    host.clearFunctions();
    const auto answering = [](double value) {
        return [value](int, krArray* plhs[], int, krArray*[]) { plhs[0] = krCreateDoubleScalar(value); };
    };
    const auto callOf = [&](const char* name) {
        krArray* out[1] = {nullptr};
        host.callByName(name, 1, out, 0, nullptr);
        Array held(out[0]);
        return krGetScalar(held.get());
    };
    host.registerFunction("f", answering(1));
    host.registerFunction("g", answering(7));
    EXPECT_EQ(callOf("f"), 1);
    const std::size_t before = Host::registryLookups();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(callOf("f"), 1);
    EXPECT_EQ(Host::registryLookups() - before, 0u) << "searches in 10 calls of the name found last";

    host.registerFunction("f", answering(2));
    EXPECT_EQ(callOf("f"), 2);
    std::thread([&] { host.registerFunction("f", answering(3)); }).join();
    EXPECT_EQ(callOf("f"), 3);
    EXPECT_EQ(callOf("g"), 7);
    EXPECT_EQ(callOf("f"), 3);
    host.unregisterFunction("f");
    EXPECT_THROW(callOf("f"), korvel::kr::Error);
    host.registerFunction("f", answering(4));
    EXPECT_EQ(callOf("f"), 4);

    // What the replaced function holds stays its own until it returns.
    const std::vector<double> held{5, 6};
    host.registerFunction("f", [&host, held, answering](int, krArray* plhs[], int, krArray*[]) {
        host.registerFunction("f", answering(8));
        plhs[0] = krCreateDoubleScalar(held[0] + held[1]);
    });
    EXPECT_EQ(callOf("f"), 11);
    EXPECT_EQ(callOf("f"), 8);
    // Also when it calls another by name before it reads what it holds, so
    // that the thread has found another since.
    host.registerFunction("f", [&host, held, answering](int, krArray* plhs[], int, krArray*[]) {
        host.registerFunction("f", answering(9));
        krArray* out[1] = {nullptr};
        host.callByName("g", 1, out, 0, nullptr);
        Array g(out[0]);
        plhs[0] = krCreateDoubleScalar(held[0] + held[1] + krGetScalar(g.get()));
    });
    EXPECT_EQ(callOf("f"), 18);
    EXPECT_EQ(callOf("f"), 9);
    host.clearFunctions();
    EXPECT_THROW(callOf("f"), korvel::kr::Error);
}

// A function may answer an argument itself, or one array in two result
// slots: the caller then holds a result of its own in each slot, reading
// what was answered, and drops every result and still holds its
// arguments (a double drop is what the sanitizer's build would see).
TEST(Host, ResultsThatAreArgumentsOrAnsweredTwiceAreTheCallersOwn) {
    Host& host = Host::instance();
    host.clearFunctions();
    host.registerFunction("echo", [](int, krArray* plhs[], int, krArray* prhs[]) {
        plhs[0] = prhs[1];
        plhs[1] = krCreateDoubleScalar(9);
        plhs[2] = plhs[1];
        plhs[3] = prhs[0];
    });
    const std::size_t arrays = korvel::kr::liveArrayCount();
    {
        auto name = text("m2"), opdata = num(4);
        krArray* args[2] = {name.get(), opdata.get()};
        krArray* out[4] = {nullptr, nullptr, nullptr, nullptr};
        host.callByName("echo", 4, out, 2, args);
        std::vector<Array> results(out, out + 4);
        for (const Array& r : results)
            for (krArray* a : args) EXPECT_NE(r.get(), a);
        EXPECT_NE(out[1], out[2]);
        EXPECT_EQ(krGetScalar(out[0]), 4);
        EXPECT_EQ(krGetScalar(out[1]), 9);
        EXPECT_EQ(krGetScalar(out[2]), 9);
        EXPECT_EQ(str(out[3]), "m2");
        // The same through a host's call, whose results the caller's call owns.
        CallResult r = host.call("echo", 4, {name.get(), opdata.get()});
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(krGetScalar(r.output(0)), 4);
        EXPECT_EQ(krGetScalar(r.output(2)), 9);
        EXPECT_EQ(str(r.output(3)), "m2");
    }
    EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
    host.clearFunctions();
}

// The same for every way one or two results can meet the arguments (the
// common case, told apart at one look per argument): each slot answers
// nothing, an argument, or an array of its own making, the same one in
// both slots among them. Only a call where some result is an argument or
// answered twice (or an empty slot meets a null argument) compares its
// results one by one, which a counter shows.
TEST(Host, OneOrTwoResultsAreTheCallersOwnWhateverTheyAnswer) {
    Host& host = Host::instance();
    host.clearFunctions();
    constexpr int kNothing = -1, kMade = 10;  // else the argument at that index
    struct Case {
        int nlhs;
        std::vector<int> answers;  // per slot
        bool nullArgument;
        bool comparedOneByOne;
    } cases[] = {
        {1, {kMade}, false, false},           {2, {kMade, kMade + 1}, false, false},
        {2, {kMade, kNothing}, false, false}, {2, {kNothing, kMade}, false, false},
        {0, {kMade}, false, false},           {1, {0}, false, true},
        {1, {2}, false, true},                {2, {kMade, 1}, false, true},
        {2, {2, kMade}, false, true},         {2, {1, 1}, false, true},
        {2, {kMade, kMade}, false, true},     {2, {kNothing, kNothing}, true, false},
        {2, {kMade, kNothing}, true, true},   {2, {0, 2}, true, true},
    };
    const std::vector<double> values{3, 5, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "nlhs " << c.nlhs << ", answers " << testing::PrintToString(c.answers)
                                        << (c.nullArgument ? ", a null argument" : ""));
        host.registerFunction("answer", [&c](int, krArray* plhs[], int, krArray* prhs[]) {
            krArray* made = nullptr;
            for (std::size_t i = 0; i < c.answers.size(); ++i) {
                const int a = c.answers[i];
                if (a == kNothing) continue;
                if (a < kMade) {
                    plhs[i] = prhs[a];
                } else {
                    // The first made array again for kMade, a new one for each other.
                    plhs[i] = a == kMade && made ? made : krCreateDoubleScalar(100 + a);
                    if (a == kMade) made = plhs[i];
                }
            }
        });
        const std::size_t arrays = korvel::kr::liveArrayCount();
        {
            Array a0 = num(values[0]), a1 = num(values[1]), a2 = num(values[2]);
            krArray* args[4] = {a0.get(), a1.get(), a2.get(), nullptr};
            const int nrhs = c.nullArgument ? 4 : 3;
            if (c.nullArgument) std::swap(args[1], args[3]);  // a null among them, not last
            krArray* out[2] = {nullptr, nullptr};
            const std::size_t before = Host::resultListsComparedOneByOne();
            host.callByName("answer", c.nlhs, out, nrhs, args);
            EXPECT_EQ(Host::resultListsComparedOneByOne() - before, c.comparedOneByOne ? 1u : 0u);
            std::vector<Array> results(out, out + 2);
            for (std::size_t i = 0; i < c.answers.size(); ++i) {
                const int answer = c.answers[i];
                if (answer == kNothing) {
                    EXPECT_EQ(out[i], nullptr);
                    continue;
                }
                ASSERT_NE(out[i], nullptr);
                for (krArray* arg : args) EXPECT_NE(out[i], arg);
                EXPECT_EQ(krGetScalar(out[i]), answer < kMade ? krGetScalar(args[answer]) : 100 + answer);
            }
            if (out[0]) {
                EXPECT_NE(out[0], out[1]);
            }
        }
        EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
    }
    host.clearFunctions();
}

// A trapped call by name that fails after filling its result slots gives
// the caller back its slots as they were, whether it asked for none, the
// one or two kept by hand, a few or more than the host keeps on the stack,
// and takes back every array the function made (its results among them);
// the caller's own arrays in the slots are untouched. The environment's
// raised error, a foreign exception and memory that ran out each come back
// as the exception; a call that succeeds leaves its results in the slots.
TEST(Host, ATrappedCallThatFailsGivesBackTheCallersSlotsAndWhatItMade) {
    Host& host = Host::instance();
    host.clearFunctions();
    enum class Ends { answering, raising, throwing, outOfMemory };
    Ends ends = Ends::answering;
    host.registerFunction("fill", [&ends](int nlhs, krArray* plhs[], int, krArray*[]) {
        for (int i = 0; i < std::max(nlhs, 1); ++i) plhs[i] = krCreateDoubleScalar(100 + i);
        switch (ends) {
        case Ends::answering:
            return;
        case Ends::raising:
            korvel::kr::raise("test:fill", "refused after filling");
        case Ends::throwing:
            throw std::runtime_error("broke down after filling");
        case Ends::outOfMemory:
            throw std::bad_alloc();
        }
    });
    const struct {
        Ends ends;
        const char* identifier;  // of the exception; null: the call succeeds
        const char* message;
    } endings[] = {
        {Ends::answering, nullptr, nullptr},
        {Ends::raising, "test:fill", "refused after filling"},
        {Ends::throwing, "KORVEL:host:internalError", "broke down after filling"},
        {Ends::outOfMemory, "KORVEL:outOfMemory", "Out of memory: the array is too large or memory is exhausted."},
    };
    for (const auto& e : endings) {
        for (const int nlhs : {0, 1, 2, 3, 8, 9, 12}) {
            SCOPED_TRACE(testing::Message() << (e.identifier ? e.identifier : "answering") << ", nlhs " << nlhs);
            ends = e.ends;
            const int slots = std::max(nlhs, 1);
            const std::size_t arrays = korvel::kr::liveArrayCount();
            // Inside a call, as a module's trapped calls are.
            const CallResult r = runCall(0, [&](krArray**) {
                std::vector<Array> own;
                std::vector<krArray*> out;
                for (int i = 0; i < slots; ++i) {
                    own.push_back(num(-1 - i));
                    out.push_back(own.back().get());
                }
                Array argument = num(7);
                krArray* args[1] = {argument.get()};
                Array exception(kepCallKorvelWithTrap(nlhs, out.data(), 1, args, "fill"));
                if (!e.identifier) {
                    ASSERT_EQ(exception, nullptr);
                    for (int i = 0; i < slots; ++i) {
                        Array result(out[i]);
                        EXPECT_EQ(krGetScalar(result.get()), 100 + i) << "slot " << i;
                    }
                    return;
                }
                ASSERT_NE(exception, nullptr);
                EXPECT_EQ(str(krGetField_730(exception.get(), 0, "identifier")), e.identifier);
                EXPECT_EQ(str(krGetField_730(exception.get(), 0, "message")), e.message);
                for (int i = 0; i < slots; ++i) {
                    EXPECT_EQ(out[i], own[i].get()) << "slot " << i;
                    EXPECT_EQ(krGetScalar(own[i].get()), -1 - i) << "slot " << i;
                }
            });
            ASSERT_TRUE(r.ok()) << r.error->message;
            EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
        }
    }
    host.clearFunctions();
}

TEST(BuiltinHost, TableDescriptorAndEntryFunctions) {
    const std::time_t before = std::time(nullptr);
    auto lib = BuiltinLibrary::load(KORVEL_BIFIXTURE);
    EXPECT_EQ(lib->shortName(), "bifixture");
    const BuiltinTableDescriptor& d = lib->descriptor();
    EXPECT_EQ(d.handlers, lib->handlers());
    EXPECT_EQ(d.signature, 0xB1F1u);
    EXPECT_EQ(d.count, 3u);
    EXPECT_EQ(d.reserved0, 0u);
    EXPECT_EQ(d.reserved1, 0u);
    EXPECT_GT(d.buildStamp, 1600000000u);  // built in this era
    EXPECT_LE(static_cast<std::time_t>(d.buildStamp), before + 86400);
    EXPECT_EQ(lib->handlers()[3], nullptr);

    auto initialised = reinterpret_cast<int (*)()>(lib->symbol("bifixtureInitialised"));
    ASSERT_TRUE(initialised);
    EXPECT_EQ(initialised(), 1);
    Host::instance().takeOutput();
    lib.reset();
    EXPECT_EQ(Host::instance().takeOutput(), "terminated after 1\n");
}

TEST(BuiltinHost, HandlersRaiseWarnAndCheckCountsInOrder) {
    auto lib = BuiltinLibrary::load(KORVEL_BIFIXTURE);
    auto one = num(1), two = num(2), neg = num(-3), nan = num(std::numeric_limits<double>::quiet_NaN());

    CallResult sum = lib->call(0, 1, {one.get(), two.get()});
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(krGetScalar(sum.output(0)), 3);

    // Too many results (3) is tested before too many (1) and too few (2) arguments.
    struct Case {
        int nlhs;
        std::vector<const krArray*> args;
        int number;
    } cases[] = {
        {2, {one.get(), one.get(), one.get()}, 3},
        {2, {}, 3},
        {1, {one.get(), one.get(), one.get()}, 1},
        {0, {}, 2},
    };
    for (const auto& c : cases) {
        CallResult r = lib->call(0, c.nlhs, c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->identifier, krErrorIdentifier(c.number)) << c.nlhs << " " << c.args.size();
        EXPECT_EQ(r.error->message, krErrorMessage(c.number));
    }

    CallResult w = lib->call(1, 1, {neg.get()});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(krGetScalar(w.output(0)), 3);
    EXPECT_THAT(w.warnings, ElementsAre(warning("KORVEL:bifixture:negative", "Input -3 is negative.")));

    CallResult e = lib->call(1, 1, {nan.get()});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error->identifier, "KORVEL:bifixture:nan");
    EXPECT_THROW(lib->call(3, 1, {}), HostError);
}

// A handler that answers its arguments themselves, the last one twice,
// hands back results its caller owns, as a module's do (a double drop, or
// an argument dropped under its owner, is what the sanitizer's build would
// see).
TEST(BuiltinHost, ResultsThatAreArgumentsAreTheCallersOwn) {
    auto lib = BuiltinLibrary::load(KORVEL_BIFIXTURE);
    auto name = text("m2"), four = num(4);
    const std::size_t arrays = korvel::kr::liveArrayCount();
    {
        expectOwnResultsOfItself(lib->call(2, 3, {name.get(), four.get()}), {name.get(), four.get()});
    }
    EXPECT_EQ(korvel::kr::liveArrayCount(), arrays);
    EXPECT_EQ(str(name.get()), "m2");
    EXPECT_EQ(krGetScalar(four.get()), 4);
}

TEST(BuiltinHost, LoadingFailuresAreHostErrors) {
    EXPECT_THROW(BuiltinLibrary::load("/nonexistent/lib.dll"), HostError);
    EXPECT_THROW(BuiltinLibrary::load(KORVEL_BIFIXTURE, "othername"), HostError);
    EXPECT_THROW(Module::load(KORVEL_BIFIXTURE), HostError);  // no kepFunction
    EXPECT_THROW(Module::load("/nonexistent/module.dll"), HostError);
}

TEST(BuiltinHost, UnloadingFromExitHandlersIsClean) {
    // Under the sanitizers a use of freed or destroyed state during the
    // unloading makes the child fail with a report on standard error.
    const auto r = korvel::test::runProcess({KORVEL_HOST_EXIT_PROBE, KORVEL_BIFIXTURE, KORVEL_KEPFIXTURE});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("terminated after 1\n"));
    EXPECT_THAT(r.out, HasSubstr("exit hook 1\n"));
    EXPECT_THAT(r.out, HasSubstr("missing symbol absent, error text present\n"));
}
