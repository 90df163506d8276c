/*
 * Takes mnParser's result afresh from the environment on each call.
 */
#include "entry_guard.h"
#include "libovbridge.h"

#include <cstdlib>

namespace {

int mnParserBody(void) {
    const char* result = std::getenv("KORVEL_STANDIN_MNPARSER_RESULT");
    // Text such as "abc" gives 0 too.
    return result ? std::atoi(result) : 0;
}

}  // namespace

KORVEL_GUARDED_ENTRY(mnParser, mnParserBody, 0)
