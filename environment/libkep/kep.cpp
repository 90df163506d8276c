// The extension interface. Errors raise the array library's exception
// (korvel::kr::Error) and warnings go to its warning log, so a host sees one
// kind of error and one log whichever library a module called. Printing,
// exit hooks and calls by name are served by the host's hooks.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "libkep.h"
#include "libkep_host.h"
#include "libkr_host.h"

namespace {

// Formats messages and routes calls either to the hooks a host has installed or to built-in
// fallbacks. kepHostInstall fills the shared hook table and picks the target of trapped calls; the
// other entry points read that state on each use, so the host should install before modules call
// in. Printf-style text is expanded here first, then raised, logged or printed. Calls by name go
// out with a trap flag that decides whether a failure comes back as a status or is raised.
kepHostInterface hooks{};
bool hooksInstalled = false;
int processTrapFlag = 0;

constexpr const char* kUndefinedFunction = "KORVEL:UndefinedFunction";

// Formats in two passes: the first only measures, the second writes. The first pass uses up its
// argument list, hence the copy. A null format, an empty result and a formatting error all give an
// empty string. For "%d" with 42, n is 2 and the second pass gets 3 bytes, the last for the
// terminator.
std::string vformat(const char* format, va_list args) {
    if (!format) return {};
    va_list copy;
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
#pragma GCC diagnostic pop
    return text;
}

std::string undefinedText(const char* name) {
    return std::string("Undefined function or variable '") + (name ? name : "") + "'.";
}

krArray* exceptionArray(const std::string& identifier, const std::string& message) {
    const char* fields[] = {"identifier", "message"};
    krArray* e = krCreateStructMatrix_730(1, 1, 2, fields);
    krSetField_730(e, 0, "identifier", krCreateString(identifier.c_str()));
    krSetField_730(e, 0, "message", krCreateString(message.c_str()));
    return e;
}

// A trapped call through the host's general hook, or without a host.
krArray* callTrappedThroughCall(void*, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* functionName) {
    // With no host to ask, the failure is returned as an exception array rather than raised, since
    // a trapped call reports through its result.
    if (!hooksInstalled || !hooks.call) return exceptionArray(kUndefinedFunction, undefinedText(functionName));
    krArray* exception = nullptr;
    // Null means success to the caller, so a failure for which the host gave no exception gets a
    // generic one below.
    if (hooks.call(hooks.context, nlhs, plhs, nrhs, prhs, functionName, 1, &exception) == 0) return nullptr;
    return exception ? exception : exceptionArray("KORVEL:kepCallKorvelWithTrap:failed", "The call failed.");
}

// Who serves a trapped call, read once a call: the host's own hook when it
// has one, so that the passage through here is a jump.
krArray* (*callTrapped)(void*, int, krArray**, int, krArray**, const char*) = callTrappedThroughCall;
void* callTrappedContext = nullptr;

int currentTrapFlag() {
    // The -1 asks for the flag without changing it; kepSetTrapFlag passes only 0 or 1.
    if (hooksInstalled && hooks.trapFlag) return hooks.trapFlag(hooks.context, -1);
    return processTrapFlag;
}

}  // namespace

void kepHostInstall(const kepHostInterface* newHooks) {
    if (newHooks) {
        // The table is copied, so the caller's struct may go away, but what its context points to
        // must outlive the installation.
        hooks = *newHooks;
        hooksInstalled = true;
    } else {
        hooks = kepHostInterface{};
        hooksInstalled = false;
    }
    // Runs after both branches, so removing the host also restores the fallback and clears the
    // context.
    callTrapped = hooks.callTrapped ? hooks.callTrapped : callTrappedThroughCall;
    callTrappedContext = hooks.context;
}

void kepErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    korvel::kr::raise(identifier ? identifier : "", text);
}

void kepWarnMsgIdAndTxt(const char* identifier, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    korvel::kr::recordWarning(identifier ? identifier : "", text);
}

void kepWarnMsgTxt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    korvel::kr::recordWarning("", text);
}

int kepPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    // The length goes along because "%c" can put a zero byte inside the text.
    if (hooksInstalled && hooks.print) return hooks.print(hooks.context, text.data(), text.size());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return static_cast<int>(text.size());
}

int kepAtExit(void (*exitFunction)(void)) {
    if (hooksInstalled && hooks.atExit && exitFunction) hooks.atExit(hooks.context, exitFunction);
    return 0;
}

int kepCallKorvel(int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* functionName) {
    // Read before the host check, because without a host it decides between returning 1 and
    // raising.
    const int trap = currentTrapFlag() ? 1 : 0;
    if (!hooksInstalled || !hooks.call) {
        if (trap) return 1;
        korvel::kr::raise(kUndefinedFunction, undefinedText(functionName));
    }
    return hooks.call(hooks.context, nlhs, plhs, nrhs, prhs, functionName, trap, nullptr);
}

krArray* kepCallKorvelWithTrap(int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* functionName) {
    return callTrapped(callTrappedContext, nlhs, plhs, nrhs, prhs, functionName);
}

void kepSetTrapFlag(int trapFlag) {
    if (hooksInstalled && hooks.trapFlag) {
        hooks.trapFlag(hooks.context, trapFlag ? 1 : 0);
    } else {
        // Kept apart from the host's flag: a value set here is not handed over when a host with
        // its own flag is installed later.
        processTrapFlag = trapFlag ? 1 : 0;
    }
}
