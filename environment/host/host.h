#pragma once
// The host a test or tool uses to run what the environment would load: a
// builtin library (its handler table) or an extension module (kepFunction).
// Calls are made with arrays; a raised error comes back as (identifier,
// message); warnings and printed output are collected per call; exit hooks
// run when a module is unloaded; calls by name (kepCallKorvel and the
// function dispatcher) are served from a registry the test fills.
//
// Each call runs inside an array-library call scope: temporaries of a call
// that ends in an error are reclaimed, and results it left in its slots are
// destroyed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "builtin_table.h"
#include "libkep.h"
#include "libkr.h"
#include "libkr_host.h"

namespace korvel::host {

// Owns one array; destroys it with krDestroyArray.
struct ArrayDeleter {
    void operator()(krArray* a) const noexcept;
};
using Array = std::unique_ptr<krArray, ArrayDeleter>;

// A one-row char array of exactly these UTF-16 units, NULs and unpaired
// surrogates among them (which no UTF-8 text can carry in): what a test
// hands a module to see how it takes text that does not fit.
Array charArray(const std::u16string& units);

// Loading failures and misuse of the host (not errors of a called function).
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RaisedError {
    std::string identifier;
    std::string message;
};

// (identifier, message); the identifier is empty for a warning without one.
using Warning = korvel::kr::Warning;

namespace detail {
// Memory for a list of a call's results: a list of a few comes from the
// thread's spares, and goes back to them when the result is let go.
void* takeResultListMemory(std::size_t bytes);
void giveResultListMemory(void* memory, std::size_t bytes) noexcept;
}  // namespace detail

// The allocator of a call's result list: a call through the host then makes
// no heap call of its own once the thread has made one before (benchmarks
// and counting tests measure calls through the host).
template <class T>
struct ResultListAllocator {
    using value_type = T;
    ResultListAllocator() = default;
    template <class U>
    ResultListAllocator(const ResultListAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(detail::takeResultListMemory(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { detail::giveResultListMemory(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const ResultListAllocator<U>&) const noexcept {
        return true;
    }
};
using ResultList = std::vector<Array, ResultListAllocator<Array>>;

// What one call gave back.
struct CallResult {
    ResultList outputs;                  // the filled result slots (null where a slot was left empty)
    std::optional<RaisedError> error;    // set when the call raised; outputs are then empty
    std::vector<Warning> warnings;       // warnings issued during the call, in order
    std::string printed;                 // text printed through kepPrintf during the call

    bool ok() const { return !error.has_value(); }
    // The output at i; a HostError when it is absent.
    krArray* output(std::size_t i) const;
};

// An environment function served by name. It raises errors through the
// array library like any builtin.
using Function = std::function<void(int nlhs, krArray* plhs[], int nrhs, krArray* prhs[])>;

// The registry of functions by name and the collector of printed output.
// One per process; its hooks are installed in libkep on first use. The
// name "getReport" is served from the start: getReport(exception, "basic")
// gives the exception's message text.
class Host {
public:
    static Host& instance();

    void registerFunction(const std::string& name, Function fn);
    void unregisterFunction(const std::string& name);
    bool hasFunction(const std::string& name) const;
    // Removes every registered function except "getReport".
    void clearFunctions();

    // Calls a registered function as the environment would (results are new
    // arrays owned by the caller). Throws the array library's exception with
    // "KORVEL:UndefinedFunction" when the name is not registered.
    void callByName(std::string_view name, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]);
    // A call by name inside a call scope, with the result collected as for
    // a module call.
    CallResult call(const std::string& name, int nlhs, const std::vector<const krArray*>& args);

    // How often a call by name searched the registry (a test seam): a
    // thread calling the name it called last, the registry unchanged since,
    // finds it without a search.
    static std::size_t registryLookups();
    // How often a call's results were compared with its arguments and each
    // other one by one (a test seam): a call answering one or two arrays
    // of its own making, apart from every argument, is told so without.
    static std::size_t resultListsComparedOneByOne();

    // Output printed outside a module call (kepPrintf at load, hooks run at
    // unload); taking it clears it.
    std::string takeOutput();

    // An exception array as kepCallKorvelWithTrap gives it (a 1-by-1
    // structure with the fields "identifier" and "message").
    static krArray* makeException(const RaisedError& e);

    struct State;  // the host's own bookkeeping (host.cpp)

private:
    Host();
    std::shared_ptr<State> state_;
    friend struct HostAccess;
};

struct HostAccess;

// An extension module, loaded by path. Unloading (destruction) runs the
// exit hook the module registered with kepAtExit, then unloads it.
class Module {
public:
    static std::unique_ptr<Module> load(const std::filesystem::path& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // kepFunction with nlhs results wanted and the arguments (owned by the
    // caller, never changed). At least one result slot is passed.
    CallResult call(int nlhs, const std::vector<const krArray*>& args);
    // Runs the exit hook (when one is registered) and forgets it, as when
    // the environment clears the module; gives what the hook printed and
    // warned (and its error, should it raise one).
    CallResult clear();
    bool hasExitHook() const;
    const std::filesystem::path& path() const { return path_; }

private:
    Module() = default;
    std::filesystem::path path_;
    void* handle_ = nullptr;
    kepGatewayFunction gateway_ = nullptr;
    void (*exitHook_)(void) = nullptr;
    int trapFlag_ = 0;
    friend struct HostAccess;
};

// A builtin library, loaded by path; its short name is the file name
// without extension unless given. Loading calls KVInitialize_<name> when
// the library exports it; unloading calls KVTerminate_<name>.
class BuiltinLibrary {
public:
    static std::unique_ptr<BuiltinLibrary> load(const std::filesystem::path& path, const std::string& shortName = "");
    ~BuiltinLibrary();
    BuiltinLibrary(const BuiltinLibrary&) = delete;
    BuiltinLibrary& operator=(const BuiltinLibrary&) = delete;

    const std::string& shortName() const { return shortName_; }
    const BuiltinTableDescriptor& descriptor() const { return *descriptor_; }
    BuiltinHandler* handlers() const { return handlers_; }
    std::size_t size() const { return descriptor_->count; }
    BuiltinHandler handler(std::size_t i) const;
    // An export of the library by name, or null.
    void* symbol(const std::string& name) const;

    // Handler i with nlhs results wanted and the arguments.
    CallResult call(std::size_t i, int nlhs, const std::vector<const krArray*>& args);

private:
    BuiltinLibrary() = default;
    std::string shortName_;
    void* handle_ = nullptr;
    BuiltinHandler* handlers_ = nullptr;
    const BuiltinTableDescriptor* descriptor_ = nullptr;
};

struct HostAccess;

// Runs any call the way the host runs a module call: a call scope, the
// raised error caught, warnings and printed output collected, results
// destroyed on error. fn receives the result slots (at least one).
CallResult runCall(int nlhs, const std::function<void(krArray** plhs)>& fn);

}  // namespace korvel::host
