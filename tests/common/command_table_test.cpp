/*
 * Checks how a command table finds rows by name and bounds their argument counts, and how a
 * gateway call's first argument becomes a command name. The lookups compare the pointer from find
 * with addresses in one shared constant array, so the table has to hand out the caller's own rows,
 * not copies. Expected errors are flattened into one string of identifier and message, so a single
 * comparison covers both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_table.h"
#include "libkr_host.h"

using korvel::CommandRow;
using korvel::CommandTable;

namespace {

const CommandRow* lastRow = nullptr;
void handler(int32_t, krArray*[], int32_t, const krArray*[], const CommandRow* row) { lastRow = row; }

// The cases refer to rows by index, and the size and name list are spelled out, so a change here
// has to be carried into them. A bound left out sets no limit: "Open" takes 0 or 99 arguments,
// "readTag" refuses 1 but takes 50.
const CommandRow rows[] = {
    {"open", handler, 1, 2},  {"Open", handler},          {"close", handler, 1, 1}, {"readTag", handler, 2},
    {"read", handler, korvel::kNoArgBound, 3}, {"", handler},
};

std::string identifierOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const korvel::kr::Error& e) {
        return e.identifier() + " | " + e.message();
    }
    return "no error";
}

}  // namespace

TEST(CommandTable, LookupIsExactAndCaseSensitive) {
    const CommandTable table(rows);
    EXPECT_EQ(table.size(), 6u);
    struct Case {
        const char* name;
        const CommandRow* row;
    } cases[] = {
        {"open", &rows[0]}, {"Open", &rows[1]}, {"OPEN", nullptr},   {"ope", nullptr},     {"open ", nullptr},
        {" open", nullptr}, {"read", &rows[4]}, {"readTag", &rows[3]}, {"readTa", nullptr}, {"", &rows[5]},
    };
    for (const auto& c : cases) EXPECT_EQ(table.find(c.name), c.row) << '"' << c.name << '"';
    // A name with an embedded NUL is not a prefix match.
    EXPECT_EQ(table.find(std::string_view("open\0x", 6)), nullptr);
    // Ordered by byte value, not by row: the empty name first, then "Open", as 'O' (79) sorts
    // before 'c' (99).
    EXPECT_THAT(table.names(), testing::ElementsAre("", "Open", "close", "open", "read", "readTag"));
}

TEST(CommandTable, ArgumentCountBounds) {
    struct Case {
        const CommandRow& row;
        int32_t nrhs;
        bool ok;
    } cases[] = {
        {rows[0], 0, false}, {rows[0], 1, true}, {rows[0], 2, true},  {rows[0], 3, false},
        {rows[1], 0, true},  {rows[1], 99, true}, {rows[3], 1, false}, {rows[3], 50, true},
        {rows[4], 0, true},  {rows[4], 4, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.row.acceptsArgCount(c.nrhs), c.ok) << c.row.name << " " << c.nrhs;
}

TEST(CommandTable, GatewayChecksOfTheFirstArgument) {
    krArray* name = krCreateString("open");
    krArray* number = krCreateDoubleScalar(1);
    const krArray* withName[] = {name};
    const krArray* withNumber[] = {number};
    // The array holds a valid name, but the count of 0 has to decide.
    EXPECT_EQ(identifierOf([&] { korvel::commandNameArgument("tiffgate", 0, withName); }),
              "KORVEL:tiffgate:tooFewArguments | Must provide at least one input argument.");
    EXPECT_EQ(identifierOf([&] { korvel::commandNameArgument("tiffgate", 1, withNumber); }),
              "KORVEL:tiffgate:firstArgNotChar | First argument must be a function string.");
    EXPECT_EQ(korvel::commandNameArgument("tiffgate", 1, withName), "open");
    // The length counts the embedded NUL, 4 + 1 + 4 = 9, and the name must come back whole, not
    // cut to "open".
    krArray* padded = krCreateStringFromNChars_730("open\0more", 9);
    const krArray* withPadded[] = {padded};
    EXPECT_EQ(korvel::commandNameArgument("tiffgate", 1, withPadded), std::string("open\0more", 9));
    krDestroyArray(padded);
    krDestroyArray(name);
    krDestroyArray(number);
    EXPECT_EQ(korvel::errorId("h5bridge", "H5Dopen", "badInputArgumentCount"),
              "KORVEL:h5bridge:H5Dopen:badInputArgumentCount");
    EXPECT_EQ(korvel::errorId("h5bridge", std::string("invalidOperation")), "KORVEL:h5bridge:invalidOperation");
}
