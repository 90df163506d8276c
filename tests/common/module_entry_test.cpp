/*
 * Checks the guard around a module's entry, which lets nothing but the environment's own error
 * type out, and the collector that runs a series of steps and keeps the first failure until raise.
 * The two work together: a failure kept by the collector and raised inside the guard gets the
 * module's identifier like one thrown there directly.
 */
#include <gtest/gtest.h>

#include "module_entry.h"

#include <string>
#include <vector>

namespace {

const korvel::ModuleErrors kErrors{"KORVEL:probe:outOfMemory", "KORVEL:probe:internalError"};

struct Case {
    const char* label;
    void (*body)();
    const char* identifier;
    const char* message;
};

}  // namespace

TEST(ModuleEntry, OnlyTheEnvironmentsOwnErrorsLeaveAModule) {
    // The vector's size_t(-1) elements exceed its max_size, so it throws length_error without
    // trying to allocate. The matrix asks for 2^20 x 2^20 doubles of 8 bytes, 2^43 bytes in all.
    // An error already raised with an identifier keeps it and its formatted text.
    const std::vector<Case> cases{
        {"bad_alloc", [] { throw std::bad_alloc(); }, "KORVEL:probe:outOfMemory", "Out of memory."},
        {"length_error", [] { std::vector<double>(size_t(-1)); }, "KORVEL:probe:outOfMemory", "Out of memory."},
        {"runtime_error", [] { throw std::runtime_error("broken"); }, "KORVEL:probe:internalError", "broken"},
        {"not an exception", [] { throw 42; }, "KORVEL:probe:internalError", "The call failed."},
        {"raised error", [] { kepErrMsgIdAndTxt("KORVEL:probe:own", "own %d", 7); }, "KORVEL:probe:own", "own 7"},
        {"array too large for memory", [] { krCreateDoubleMatrix_730(size_t(1) << 20, size_t(1) << 20, krREAL); },
         "KORVEL:probe:outOfMemory", "Out of memory."},
    };
    for (const Case& c : cases) {
        try {
            korvel::guardModuleEntry(kErrors, c.body);
            ADD_FAILURE() << c.label << " raised nothing";
        } catch (const korvel::kr::Error& e) {
            EXPECT_EQ(e.identifier(), c.identifier) << c.label;
            EXPECT_EQ(e.message(), c.message) << c.label;
        }
    }
    bool ran = false;
    korvel::guardModuleEntry(kErrors, [&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(ModuleEntry, EveryStepRunsAndTheFirstFailureIsRaised) {
    std::vector<int> ran;
    korvel::FirstFailure failure;
    failure.attempt([&] { ran.push_back(1); });
    failure.attempt([&] {
        ran.push_back(2);
        throw std::bad_alloc();
    });
    failure.attempt([&] {
        ran.push_back(3);
        kepErrMsgIdAndTxt("KORVEL:probe:later", "later");
    });
    failure.attempt([&] { ran.push_back(4); });
    // Steps 2 and 3 record themselves before they throw, so the list shows that step 4 still ran
    // after both failures.
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_THROW(failure.raise(), std::bad_alloc);
    // Raised through the guard, it is the module's own error.
    try {
        // This is the second raise of the same failure: raising it does not use it up.
        korvel::guardModuleEntry(kErrors, [&] { failure.raise(); });
        ADD_FAILURE() << "nothing raised";
    } catch (const korvel::kr::Error& e) {
        EXPECT_EQ(e.identifier(), "KORVEL:probe:outOfMemory");
    }
    korvel::FirstFailure none;
    none.attempt([] {});
    EXPECT_NO_THROW(none.raise());
}
