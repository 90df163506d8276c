#pragma once
// Shared libraries: loading by path or by name with the Windows search
// order, symbol lookup, the already-loaded check, the module holding an
// address, and the last loader error text.
#include <optional>
#include <string>

namespace korvel::platform {

using LibraryHandle = void*;

// Where a library name is looked for, in order: the running program's
// folder, then each PATH entry. Empty and relative PATH entries are skipped
// (they would make the result depend on the current folder). A name that
// contains '/' is a path and is not searched. Nothing when not found.
std::optional<std::string> findLibrary(const std::string& name);

// Loads the library at a path (resolving its own dependencies at once).
// Null on failure; lastLoaderError() then says why. A path that names
// anything but a regular file (a pipe, a device, a folder) is refused before
// the loader sees it. The dependencies the library names are found and
// opened by the system loader itself.
LibraryHandle loadLibraryByPath(const std::string& path);
// A path (with '/') is loaded as it stands; a bare name through findLibrary.
LibraryHandle loadLibrary(const std::string& nameOrPath);
// The address of an export, or null (lastLoaderError() then says why).
void* findSymbol(LibraryHandle handle, const std::string& name);
// Drops one reference; false for a null handle or when the loader refuses.
bool unloadLibrary(LibraryHandle handle);

// Whether a library with this file name (the last path component, compared
// exactly) is loaded in the process; its full path when it is.
bool isLibraryLoaded(const std::string& fileName);
std::optional<std::string> loadedLibraryPath(const std::string& fileName);

// The full path of the library or program whose code or data holds the
// address; nothing when no loaded module holds it.
std::optional<std::string> moduleFileName(const void* address);

// The text of the calling thread's last failure of this file's functions
// ("" when none failed yet).
std::string lastLoaderError();

}  // namespace korvel::platform
