#pragma once
// The guard around an extension module's entry: nothing but the
// environment's own raised errors leaves a module. A host sees an
// allocation that failed as the module's "Out of memory." error and any
// other C++ exception of ours as the module's error, never as a foreign
// exception it cannot name. Memory that runs out is one refusal with one
// name, whether our code or the array library asked for it: the array
// library's own out-of-memory error leaves as the module's.
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "entry_guard.h"
#include "libkep.h"
#include "libkr_host.h"

namespace korvel {

// The identifiers a module raises a failure of its own code with.
struct ModuleErrors {
    const char* outOfMemory;  // raised with "Out of memory."
    const char* internal;     // raised with the exception's text
};

inline constexpr const char* arrayLibraryOutOfMemory = "KORVEL:outOfMemory";

template <class Body>
void guardModuleEntry(const ModuleErrors& errors, Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const kr::Error& e) {
        if (e.identifier() == arrayLibraryOutOfMemory) kepErrMsgIdAndTxt(errors.outOfMemory, "Out of memory.");
        throw;
    } catch (const std::bad_alloc&) {
        kepErrMsgIdAndTxt(errors.outOfMemory, "Out of memory.");
    } catch (const std::length_error&) {
        // A size past what a container can hold is memory that cannot be had.
        kepErrMsgIdAndTxt(errors.outOfMemory, "Out of memory.");
    } catch (const std::exception& e) {
        kepErrMsgIdAndTxt(errors.internal, "%s", e.what());
    } catch (...) {
        kepErrMsgIdAndTxt(errors.internal, "The call failed.");
    }
}

// A module's gateway under the guard: the exported kepFunction is a jump
// to it (common/entry_guard.h), marked for the entry guard's check.
using ModuleGateway = void (*)(int, krArray*[], int, const krArray*[]);
template <ModuleGateway Body, const ModuleErrors* Errors>
struct GuardedModuleEntry {
    static void call(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
        guardModuleEntry(*Errors, [&] { Body(nlhs, plhs, nrhs, prhs); });
    }
};

// Steps that must all be tried however many fail, as closing every file a
// module still holds when it goes: attempt() runs each, keeping the first
// failure, and raise() throws it once all have run.
class FirstFailure {
public:
    template <class Step>
    void attempt(Step&& step) noexcept {
        try {
            std::forward<Step>(step)();
        } catch (...) {
            if (!first_) first_ = std::current_exception();
        }
    }
    void raise() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::exception_ptr first_;
};

}  // namespace korvel

// Defines a module's gateway, whose body follows as a function's would:
//
//   constexpr korvel::ModuleErrors kEntryErrors{"KORVEL:mod:outOfMemory", "KORVEL:mod:internalError"};
//   KORVEL_MODULE_ENTRY(kEntryErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) { ... }
#define KORVEL_MODULE_ENTRY(errors)                                                                   \
    static void korvelModuleGateway(int, krArray*[], int, const krArray*[]);                         \
    KORVEL_THUNK(kepFunction, (::korvel::GuardedModuleEntry<&korvelModuleGateway, &errors>::call))   \
    KORVEL_ENTRY_MARK("guarded", kepFunction)                                                         \
    static void korvelModuleGateway
