#pragma once
// Stand-in of the environment's search-path helpers (pathsvc.dll).
#include <stddef.h>

#include "korvel_export.h"

// Room a path buffer handed to these helpers must have.
#define PV_PATH_BUFFER 4096

// Joins folder and file name with one '/' into out (PV_PATH_BUFFER bytes).
// A join that would not fit leaves out empty and answers false.
KORVEL_API bool pvCombinePathName(char* out, const char* folder, const char* name);
