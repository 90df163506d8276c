#pragma once
// What the dynamic loader has in the process: the modules in load order,
// the file behind a library handle, and whether a library came in with the
// program at start (rather than by a later load).
#include <string>
#include <vector>

namespace korvel::platform {

// Full file names of the modules of the process, in the loader's order (the
// program first); at most `limit` of them. Modules without a file name (the
// kernel's helper) are left out.
std::vector<std::string> loadedModulePaths(std::size_t limit = 1024);

// The full file name of the library behind a handle of loadLibrary...; ""
// when the handle is null or unknown.
std::string libraryFileName(void* handle);

// True when the module holding `address` is the program itself or one of
// the libraries the program needs at start, directly or through another
// such library: it is being loaded before the program's main runs.
bool isStartupModule(const void* address);

}  // namespace korvel::platform
