// The builtin table of libovnumfactor: 130 handler entries in their fixed
// order and a null after them, and the descriptor.
#include <cstdint>
#include <string_view>

#include "builtin_table.h"
#include "handlers.h"

namespace korvel::numfactor {

namespace {

// The ordered entry list as text; its hash is the table signature, so the
// signature changes exactly when the table's layout does.
#define KORVEL_NUMFACTOR_ENTRY_TEXT(name, entries) #name ":" #entries ";"
constexpr std::string_view kEntryList = KORVEL_NUMFACTOR_HANDLERS(KORVEL_NUMFACTOR_ENTRY_TEXT);
#undef KORVEL_NUMFACTOR_ENTRY_TEXT

constexpr std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

}  // namespace
}  // namespace korvel::numfactor

namespace {

// Expands to `entries` copies of the handler's address, the handler run
// under the builtin guard.
#define KORVEL_NUMFACTOR_REPEAT_1(f) f,
#define KORVEL_NUMFACTOR_REPEAT_2(f) f, f,
#define KORVEL_NUMFACTOR_REPEAT_3(f) f, f, f,
#define KORVEL_NUMFACTOR_REPEAT_6(f) f, f, f, f, f, f,
#define KORVEL_NUMFACTOR_REPEAT_12(f) KORVEL_NUMFACTOR_REPEAT_6(f) KORVEL_NUMFACTOR_REPEAT_6(f)
#define KORVEL_NUMFACTOR_REPEAT_13(f) KORVEL_NUMFACTOR_REPEAT_12(f) f,
#define KORVEL_NUMFACTOR_ENTRY(name, entries) \
    KORVEL_NUMFACTOR_REPEAT_##entries(&korvel::guardedBuiltin<&korvel::numfactor::name>)

BuiltinHandler numfactorHandlers[] = {KORVEL_NUMFACTOR_HANDLERS(KORVEL_NUMFACTOR_ENTRY) nullptr};

#undef KORVEL_NUMFACTOR_ENTRY
static_assert(sizeof(numfactorHandlers) / sizeof(numfactorHandlers[0]) == korvel::numfactor::kNumfactorEntryCount + 1,
              "every handler list entry has a repeat count");

}  // namespace

KORVEL_BUILTIN_TABLE(numfactor, numfactorHandlers, korvel::numfactor::fnv1a(korvel::numfactor::kEntryList))
