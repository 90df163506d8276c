#include "libovbridge.h"

#include <cstdlib>

int mnParser(void) {
    const char* result = std::getenv("KORVEL_STANDIN_MNPARSER_RESULT");
    return result ? std::atoi(result) : 0;
}
