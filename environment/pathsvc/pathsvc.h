#pragma once
// Stand-in of the environment's search-path helpers (pathsvc.dll).
#include <stddef.h>

#include "korvel_export.h"

// Room a path buffer handed to these helpers must have.
#define PV_PATH_BUFFER 4096

// Joins folder and file name with one '/' into out (PV_PATH_BUFFER bytes).
// A join that would not fit leaves out empty and answers false.
KORVEL_API bool pvCombinePathName(char* out, const char* folder, const char* name);

// The index of the dot that begins the extension of the path's file name
// (the last dot of its last component, not its first character), or -2 when
// the name has no extension.
KORVEL_API int pvFindFileExt(const char* path);
