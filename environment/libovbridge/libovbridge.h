#pragma once
// Stand-in of the environment's bridge library (libovbridge.dll): the
// interpreter's command loop of a worker process.
#include "korvel_export.h"

// Runs the command loop and gives its result. The stand-in has no
// interpreter: it answers at once with the number in
// KORVEL_STANDIN_MNPARSER_RESULT (0 when unset).
KORVEL_API int mnParser(void);
