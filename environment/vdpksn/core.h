#pragma once
// What the component path of the runtime core stand-in uses of the core:
// output, path macros, the standalone flag and the runtime mutex. Internal
// to vdpksn.dll.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entries/vdpksn_types.h"

namespace korvel::vdpksn {

// Writes the bytes to the process's standard output (stream 1) or standard
// error (stream 2), as vdpWrite does; answers the number written, -1 for
// another stream.
int32_t writeStream(int32_t stream, std::string_view text);

// Hands a text to the current print handler (stream 1) or error handler
// (stream 2); the defaults write through writeStream.
int32_t printText(int32_t stream, const char* text);
// The handlers now in force (never null).
vdpOutputHandler printHandler();
vdpOutputHandler errorHandler();

// Path macros in registration order; a macro registered again keeps its
// place and takes the new folder.
std::optional<std::string> pathMacro(const std::string& name);
std::vector<std::pair<std::string, std::string>> pathMacros();

// The runtime's standalone mode (vdpIsStandaloneMode).
bool standaloneMode();

// The runtime mutex (vdpAcquireMutex / vdpReleaseMutex) as a scoped guard.
class RuntimeLock {
public:
    RuntimeLock();
    ~RuntimeLock();
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;
};

// True once vdpksnInitialize has answered true.
bool runtimeInitialized();

}  // namespace korvel::vdpksn
