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
    const std::vector<Case> cases{
        {"bad_alloc", [] { throw std::bad_alloc(); }, "KORVEL:probe:outOfMemory", "Out of memory."},
        {"length_error", [] { std::vector<double>(size_t(-1)); }, "KORVEL:probe:outOfMemory", "Out of memory."},
        {"runtime_error", [] { throw std::runtime_error("broken"); }, "KORVEL:probe:internalError", "broken"},
        {"not an exception", [] { throw 42; }, "KORVEL:probe:internalError", "The call failed."},
        {"raised error", [] { kepErrMsgIdAndTxt("KORVEL:probe:own", "own %d", 7); }, "KORVEL:probe:own", "own 7"},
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
