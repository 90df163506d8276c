// javaboot.dll, the Java component bootstrap: a library without exports.
// When a process loads it, its own folder goes in front of the process's
// PATH so that native libraries lying next to it are found.
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/library.h"

namespace {

enum class Reason { ProcessAttach, ProcessDetach };

// The library's entry point; it never refuses the load.
bool DllMain(const void* module, Reason reason) {
    if (reason != Reason::ProcessAttach) return true;
    const std::optional<std::string> self = korvel::platform::moduleFileName(module);
    if (!self) return true;
    const std::string::size_type slash = self->rfind('/');
    const std::string folder = slash == std::string::npos ? *self : self->substr(0, slash);
    // An empty entry in a PATH list names the current folder here, so an
    // empty PATH gets the folder alone rather than a trailing separator.
    const std::string path = korvel::platform::pathVariable();
    korvel::platform::setEnv("PATH", path.empty() ? folder : folder + ":" + path);
    return true;
}

// The loader's callbacks: any address inside the library names it.
__attribute__((constructor)) void onLoad() {
    try {
        DllMain(reinterpret_cast<const void*>(&onLoad), Reason::ProcessAttach);
    } catch (...) {
        // Out of memory while building the text: PATH stays as it was.
    }
}

__attribute__((destructor)) void onUnload() { DllMain(reinterpret_cast<const void*>(&onLoad), Reason::ProcessDetach); }

}  // namespace
