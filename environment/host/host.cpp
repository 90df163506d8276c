#include "host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <span>

#include "libkep_host.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "thread_shelf.h"

namespace korvel::host {

namespace kr = korvel::kr;

void ArrayDeleter::operator()(krArray* a) const noexcept { krDestroyArray(a); }

Array charArray(const std::u16string& units) {
    const std::size_t dims[2] = {1, units.size()};
    Array a(krCreateCharArray_730(2, dims));
    std::copy(units.begin(), units.end(), krGetChars(a.get()));
    return a;
}

namespace detail {

namespace {

// Spare result lists of one thread, each room for a few results.
constexpr std::size_t kResultListBytes = 8 * sizeof(Array);
void freeResultList(void* memory) noexcept { ::operator delete(memory); }
using SpareResultLists = ThreadShelf<void, 4, freeResultList>;

}  // namespace

void* takeResultListMemory(std::size_t bytes) {
    if (bytes > kResultListBytes) return ::operator new(bytes);
    void* memory = SpareResultLists::take();
    return memory ? memory : ::operator new(kResultListBytes);
}

void giveResultListMemory(void* memory, std::size_t bytes) noexcept {
    if (bytes > kResultListBytes || !SpareResultLists::keep(memory)) ::operator delete(memory);
}

}  // namespace detail

krArray* CallResult::output(std::size_t i) const {
    if (i >= outputs.size() || !outputs[i]) {
        throw HostError("the call left no result in slot " + std::to_string(i) +
                        (error ? " (it raised " + error->identifier + ": " + error->message + ")" : ""));
    }
    return outputs[i].get();
}

struct Host::State {
    std::mutex registryMutex;
    // Each function is held by a pointer the caller shares while it runs,
    // so that a function replaced or removed meanwhile (by itself, or by
    // another thread) ends its call first.
    std::map<std::string, std::shared_ptr<const Function>, std::less<>> registry;
    // Counts the registry's changes (from 1): a thread's last look-up holds
    // while it is unchanged.
    std::atomic<std::uint64_t> registryVersion{1};
    // Innermost capture last; text printed outside every call goes to loose.
    std::vector<std::string*> captures;
    std::string loose;
    // Modules being called, innermost last, and every loaded module.
    std::vector<Module*> calling;
    std::vector<Module*> loaded;
    int trapFlagOutsideModules = 0;

    void print(const char* text, std::size_t length) {
        std::string& sink = captures.empty() ? loose : *captures.back();
        sink.append(text, length);
    }

    // The module an exit hook belongs to: the one being called, else the
    // loaded module whose file holds the function's code.
    Module* ownerOf(void (*fn)(void)) {
        if (!calling.empty()) return calling.back();
        auto file = platform::moduleFileName(reinterpret_cast<const void*>(fn));
        if (!file) return nullptr;
        for (Module* m : loaded) {
            if (platform::fullPath(m->path().string()) == file) return m;
        }
        return nullptr;
    }
};

namespace {

// The array library's out-of-memory error (numbered message 18), as it
// raises it.
RaisedError outOfMemory() {
    try {
        krErrMsg(18);
    } catch (const kr::Error& e) {
        return {e.identifier(), e.message()};
    }
}

// The error a call ended with, from inside the handler that caught it:
// the environment's raised error as it is, memory the environment's own
// code could not have as the array library's out-of-memory error, and
// anything else as the host's internal error.
[[gnu::cold]] RaisedError failureBeingHandled() {
    try {
        throw;
    } catch (const kr::Error& e) {
        return {e.identifier(), e.message()};
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const std::exception& e) {
        return {"KORVEL:host:internalError", e.what()};
    } catch (...) {
        return {"KORVEL:host:internalError", "An exception of unknown type ended the call."};
    }
}

}  // namespace

namespace {
struct LastFound;
}  // namespace

struct HostAccess {
    static Host::State& state() { return *Host::instance().state_; }
    static Host::State* hookState;
    static std::atomic<std::size_t> lookups;
    static int hookPrint(void*, const char* text, size_t length);
    static void hookAtExit(void*, void (*fn)(void));
    static int hookTrapFlag(void*, int value);
    static int hookCall(void*, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* name, int trap,
                        krArray** exception);
    static krArray* hookCallTrapped(void*, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* name);
    // The trapped call both hooks make: 0, or 1 with *exception (when asked
    // for) a new exception array.
    static int callTrapped(int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* name,
                           krArray** exception);
    struct TrappedFrame;
    struct Running;
    // The function a name serves now, beside what the thread found last.
    static const Function* find(LastFound& found, std::string_view name);
    static const Function* find(LastFound& found, const char* name);
    static const Function* search(LastFound& found, std::string_view name);
    // A call by a module's name for the function (a C string, null read as
    // empty): what callByName does, without measuring the name first.
    static void callNamed(const char* name, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]);
    static void setExitHook(Module* m, void (*fn)(void)) { m->exitHook_ = fn; }
    static int& trapFlag(Module* m) { return m->trapFlag_; }
};

Host::State* HostAccess::hookState = nullptr;
std::atomic<std::size_t> HostAccess::lookups{0};

int HostAccess::hookPrint(void*, const char* text, size_t length) {
    hookState->print(text, length);
    return static_cast<int>(length);
}

void HostAccess::hookAtExit(void*, void (*fn)(void)) {
    if (Module* m = hookState->ownerOf(fn)) setExitHook(m, fn);
}

int HostAccess::hookTrapFlag(void*, int value) {
    int& flag = hookState->calling.empty() ? hookState->trapFlagOutsideModules : trapFlag(hookState->calling.back());
    if (value >= 0) flag = value;
    return flag;
}

namespace {

// Calls whose results were compared one by one (a test seam).
std::atomic<std::size_t> comparedOneByOne{0};

// A function may answer one of its arguments, or one array in two result
// slots; the caller owns each result and drops it when done, and still
// holds its arguments. Such a result becomes a copy sharing the data, so
// that every array has one owner (a listing drops its name and the opdata
// the function answered, and writes the name again for the next link).
[[gnu::noinline]] void answerOwnResultsOneByOne(int slots, krArray* plhs[], int nrhs, const krArray* const* prhs) {
    comparedOneByOne.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < slots; ++i) {
        krArray* const result = plhs[i];
        if (!result) continue;
        const bool held = std::find(prhs, prhs + nrhs, result) != prhs + nrhs || std::find(plhs, plhs + i, result) != plhs + i;
        if (held) plhs[i] = krCreateSharedDataCopy(result);
    }
}

inline void answerOwnResults(int nlhs, krArray* plhs[], int nrhs, const krArray* const* prhs) {
    const int slots = std::max(nlhs, 1);
    // Most calls answer one or two arrays of their own making: each
    // argument is then looked at once, beside both results. (Else, or
    // where an empty slot meets a null argument, each slot is compared one
    // by one.)
    if (slots <= 2) {
        const krArray* const first = plhs[0];
        const krArray* const second = slots == 2 ? plhs[1] : nullptr;
        if (!first && !second) return;
        if (first == second) return answerOwnResultsOneByOne(slots, plhs, nrhs, prhs);
        for (const krArray* const* a = prhs; a != prhs + nrhs; ++a) {
            if (*a == first || *a == second) return answerOwnResultsOneByOne(slots, plhs, nrhs, prhs);
        }
        return;
    }
    answerOwnResultsOneByOne(slots, plhs, nrhs, prhs);
}

// getReport(exception, "basic"): the exception's message.
void getReport(int, krArray* plhs[], int nrhs, krArray* prhs[]) {
    if (nrhs < 1 || !krIsStruct(prhs[0])) {
        kr::raise("KORVEL:getReport:invalidInput", "The first argument must be an exception.");
    }
    krArray* message = krGetField_730(prhs[0], 0, "message");
    char* text = message ? krArrayToString(message) : nullptr;
    plhs[0] = krCreateString(text ? text : "");
    krFree(text);
}

// The right-hand side list a handler takes: the arguments, writable as its
// signature has them, and a null after the last.
std::vector<krArray*> handlerArguments(const std::vector<const krArray*>& args) {
    std::vector<krArray*> prhs(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), prhs.begin(), [](const krArray* a) { return const_cast<krArray*>(a); });
    return prhs;
}

}  // namespace

Host::Host() : state_(std::make_shared<State>()) {
    HostAccess::hookState = state_.get();
    state_->registry["getReport"] = std::make_shared<const Function>(getReport);
    kepHostInterface hooks{};
    hooks.context = state_.get();
    hooks.print = HostAccess::hookPrint;
    hooks.atExit = HostAccess::hookAtExit;
    hooks.call = HostAccess::hookCall;
    hooks.trapFlag = HostAccess::hookTrapFlag;
    hooks.callTrapped = HostAccess::hookCallTrapped;
    kepHostInstall(&hooks);
}

Host& Host::instance() {
    // Never destroyed: modules unloaded at process end may still print.
    static Host* host = new Host();
    return *host;
}

void Host::registerFunction(const std::string& name, Function fn) {
    auto held = std::make_shared<const Function>(std::move(fn));
    std::lock_guard lock(state_->registryMutex);
    state_->registry[name] = std::move(held);
    ++state_->registryVersion;
}

void Host::unregisterFunction(const std::string& name) {
    std::lock_guard lock(state_->registryMutex);
    if (auto it = state_->registry.find(name); it != state_->registry.end()) state_->registry.erase(it);
    ++state_->registryVersion;
}

bool Host::hasFunction(const std::string& name) const {
    std::lock_guard lock(state_->registryMutex);
    return state_->registry.count(name) != 0;
}

void Host::clearFunctions() {
    auto report = std::make_shared<const Function>(getReport);
    std::lock_guard lock(state_->registryMutex);
    state_->registry.clear();
    state_->registry["getReport"] = std::move(report);
    ++state_->registryVersion;
}

std::size_t Host::registryLookups() { return HostAccess::lookups.load(std::memory_order_relaxed); }

std::size_t Host::resultListsComparedOneByOne() { return comparedOneByOne.load(std::memory_order_relaxed); }

// A module calls back by the same name again and again (a listing once per
// link): the thread's last look-up is used again while the registry has
// not changed since, without the registry's lock or a search. The thread
// holds what it found last; a function it lets go of while a call of one
// it found runs on it (a nested call by another name, a function that
// registers itself again) is held until its calls there have returned, so
// a function replaced while it runs ends its call first, and a call costs
// no count of references.
namespace {
struct LastFound {
    std::uint64_t version = 0;
    std::string name;
    bool plainName = false;  // no NUL inside: a C string can match it
    std::shared_ptr<const Function> fn;
    int running = 0;  // calls of functions found here running on the thread
    std::vector<std::shared_ptr<const Function>> letGo;
};
thread_local LastFound last;
}  // namespace

struct HostAccess::Running {
    explicit Running(LastFound& found) noexcept : found(found) { ++found.running; }
    ~Running() {
        if (--found.running == 0 && !found.letGo.empty()) found.letGo.clear();
    }
    LastFound& found;
};

const Function* HostAccess::find(LastFound& found, std::string_view name) {
    if (found.version == hookState->registryVersion.load(std::memory_order_acquire) && found.name == name) {
        return found.fn.get();
    }
    return search(found, name);
}

// A module's name is compared as the C string it is, and measured only
// when the registry is searched.
[[gnu::always_inline]] inline const Function* HostAccess::find(LastFound& found, const char* name) {
    if (found.version == hookState->registryVersion.load(std::memory_order_acquire) && found.plainName &&
        std::strcmp(found.name.c_str(), name) == 0) {
        return found.fn.get();
    }
    return search(found, name);
}

const Function* HostAccess::search(LastFound& found, std::string_view name) {
    Host::State& state = *hookState;
    lookups.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const Function> fn;
    std::uint64_t foundIn = 0;
    {
        std::lock_guard lock(state.registryMutex);
        auto it = state.registry.find(name);
        if (it != state.registry.end()) fn = it->second;
        foundIn = state.registryVersion.load(std::memory_order_relaxed);
    }
    // (What was not found is looked up again: it may be registered next.)
    if (!fn) return nullptr;
    if (found.running > 0 && found.fn) found.letGo.push_back(std::move(found.fn));
    found.name.assign(name);
    found.plainName = name.find('\0') == std::string_view::npos;
    found.fn = std::move(fn);
    found.version = foundIn;
    return found.fn.get();
}

namespace {

// Runs the function a name serves and makes its results the caller's own
// (the thread's record reached once for the call).
template <class Name>
[[gnu::always_inline]] inline void callByNameOn(LastFound& found, Name name, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
    const Function* const fn = HostAccess::find(found, name);
    if (!fn) kr::raise("KORVEL:UndefinedFunction", "Undefined function or variable '" + std::string(name) + "'.");
    {
        const HostAccess::Running running(found);
        (*fn)(nlhs, plhs, nrhs, prhs);
    }
    answerOwnResults(nlhs, plhs, nrhs, prhs);
}

}  // namespace

void Host::callByName(std::string_view name, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
    callByNameOn(last, name, nlhs, plhs, nrhs, prhs);
}

[[gnu::always_inline]] inline void HostAccess::callNamed(const char* name, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
    callByNameOn(last, name ? name : "", nlhs, plhs, nrhs, prhs);
}

// What a trapped call keeps to answer a failure: the caller's slots as
// they were (on the stack for a few, on the heap for more).
struct HostAccess::TrappedFrame {
    // (The room is left as it is until the slots are kept.)
    TrappedFrame(krArray** plhs, int slots, krArray** exception) : plhs(plhs), slots(slots), exception(exception) {}
    krArray** const plhs;
    const int slots;
    krArray** const exception;
    krArray** saved = nullptr;  // null until the slots are kept
    static constexpr int kRoom = 8;
    krArray* room[kRoom];
    std::unique_ptr<krArray*[]> more;

    void save() {
        if (slots <= 2) {
            // (By hand: a copy of a length known only now is a call of memcpy.)
            room[0] = plhs[0];
            if (slots == 2) room[1] = plhs[1];
            saved = room;
            return;
        }
        if (slots > kRoom) more.reset(new krArray*[static_cast<size_t>(slots)]);
        krArray** const into = more ? more.get() : room;
        std::copy(plhs, plhs + slots, into);
        saved = into;
    }

    // From inside the handler of the failure: what the call made goes back
    // (the results it left among it), the slots are as they were (not
    // saved: nothing was called), and the caller is told.
    [[gnu::cold, gnu::noinline]] int failed(kr::CallScope* scope) {
        const RaisedError failure = failureBeingHandled();
        if (scope) scope->reclaim();
        if (saved) std::copy(saved, saved + slots, plhs);
        if (exception) *exception = Host::makeException(failure);
        return 1;
    }
};

// (Inlined into both hooks: a module's trapped call back, once per member
// it lists, makes one call of the host's before the function's.)
[[gnu::always_inline]] inline int HostAccess::callTrapped(int nlhs, krArray* plhs[], int nrhs, krArray* prhs[],
                                                         const char* name, krArray** exception) {
    // The caller's slots, kept to give back on a failure: on the stack for
    // the few a call back from a module asks for (a listing makes one per
    // link), on the heap only for more.
    const int slots = std::max(nlhs, 1);
    TrappedFrame frame(plhs, slots, exception);
    // The scope and the room for many slots are memory too: a trapped call
    // that cannot have them answers its status like any other failure,
    // never an exception through the module's frames.
    try {
        frame.save();
        // The results need no keeping: the scope reclaims only on a
        // failure, and at its end hands every array it recorded to the
        // enclosing call, which now holds them.
        kr::CallScope scope;
        try {
            callNamed(name, nlhs, plhs, nrhs, prhs);
        } catch (...) {
            return frame.failed(&scope);
        }
    } catch (...) {
        return frame.failed(nullptr);
    }
    return 0;
}

// A call by name from a module. Untrapped, a failure propagates as the
// raised exception. Trapped, it runs in a scope of its own: a failure
// reclaims what the call made, restores the caller's slots and answers 1.
int HostAccess::hookCall(void*, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* name, int trap,
                         krArray** exception) {
    if (!trap) {
        callNamed(name, nlhs, plhs, nrhs, prhs);
        return 0;
    }
    return callTrapped(nlhs, plhs, nrhs, prhs, name, exception);
}

// kepCallKorvelWithTrap passes here directly: null, or the exception.
krArray* HostAccess::hookCallTrapped(void*, int nlhs, krArray* plhs[], int nrhs, krArray* prhs[], const char* name) {
    krArray* exception = nullptr;
    callTrapped(nlhs, plhs, nrhs, prhs, name, &exception);
    return exception;
}

CallResult Host::call(const std::string& name, int nlhs, const std::vector<const krArray*>& args) {
    std::vector<krArray*> prhs = handlerArguments(args);
    return runCall(nlhs, [&](krArray** plhs) {
        callByName(name, nlhs, plhs, static_cast<int>(args.size()), prhs.data());
    });
}

std::string Host::takeOutput() {
    std::string out;
    out.swap(state_->loose);
    return out;
}

krArray* Host::makeException(const RaisedError& e) {
    const char* fields[] = {"identifier", "message"};
    krArray* a = krCreateStructMatrix_730(1, 1, 2, fields);
    krSetField_730(a, 0, "identifier", krCreateString(e.identifier.c_str()));
    krSetField_730(a, 0, "message", krCreateString(e.message.c_str()));
    return a;
}

CallResult runCall(int nlhs, const std::function<void(krArray** plhs)>& fn) {
    Host::State& state = HostAccess::state();
    CallResult result;
    const std::size_t slots = static_cast<std::size_t>(std::max(nlhs, 1));
    constexpr std::size_t kFewSlots = 8;
    std::array<krArray*, kFewSlots> fewSlots{};
    std::vector<krArray*> manySlots(slots > kFewSlots ? slots : 0, nullptr);
    const std::span<krArray*> plhs(slots > kFewSlots ? manySlots.data() : fewSlots.data(), slots);
    const std::size_t warningsBefore = kr::warningCount();
    state.captures.push_back(&result.printed);
    {
        // A scope the thread cannot have room for is the call's failure,
        // reported as the array library's out-of-memory error.
        std::optional<kr::CallScope> scope;
        try {
            scope.emplace();
            fn(plhs.data());
            // Nothing kept (a lock per result): reclaiming only follows a
            // failure, and one here, the results' list not made, is best
            // answered by reclaiming the results too, none being handed out.
            result.outputs.reserve(plhs.size());
            for (krArray* a : plhs) result.outputs.emplace_back(a);
        } catch (...) {
            result.error = failureBeingHandled();
        }
        // What a failed call made, the results it left in its slots among
        // them, goes back now.
        if (result.error && scope) scope->reclaim();
    }
    state.captures.pop_back();
    result.warnings = kr::warningsSince(warningsBefore);
    return result;
}

// ------------------------------------------------------------------ Module

std::unique_ptr<Module> Module::load(const std::filesystem::path& path) {
    Host::State& state = HostAccess::state();
    std::unique_ptr<Module> m(new Module());
    m->path_ = path;
    m->handle_ = platform::loadLibraryByPath(path.string());
    if (!m->handle_) throw HostError("cannot load module " + path.string() + ": " + platform::lastLoaderError());
    m->gateway_ = reinterpret_cast<kepGatewayFunction>(platform::findSymbol(m->handle_, "kepFunction"));
    if (!m->gateway_) {
        platform::unloadLibrary(m->handle_);
        m->handle_ = nullptr;
        throw HostError(path.string() + " exports no kepFunction");
    }
    state.loaded.push_back(m.get());
    return m;
}

Module::~Module() {
    if (!handle_) return;
    Host::State& state = HostAccess::state();
    CallResult r = clear();
    state.loose += r.printed;
    if (r.error) state.loose += "Error in exit hook: " + r.error->identifier + ": " + r.error->message + "\n";
    std::erase(state.loaded, this);
    platform::unloadLibrary(handle_);
}

CallResult Module::call(int nlhs, const std::vector<const krArray*>& args) {
    Host::State& state = HostAccess::state();
    // The arguments with a null after the last, on the stack for the usual
    // few: the host's own handling of a call is kept small, as benchmarks
    // measure calls through it.
    constexpr std::size_t kFewArguments = 16;
    std::array<const krArray*, kFewArguments + 1> few;
    std::vector<const krArray*> many;
    const krArray** prhs = few.data();
    if (args.size() <= kFewArguments) {
        *std::copy(args.begin(), args.end(), few.begin()) = nullptr;
    } else {
        many.assign(args.begin(), args.end());
        many.push_back(nullptr);
        prhs = many.data();
    }
    struct Frame {
        kepGatewayFunction gateway;
        int nlhs, nrhs;
        const krArray** prhs;
    } frame{gateway_, nlhs, static_cast<int>(args.size()), prhs};
    state.calling.push_back(this);
    // (One pointer captured: the function object needs no memory of its own.)
    CallResult r = runCall(nlhs, [f = &frame](krArray** plhs) {
        f->gateway(f->nlhs, plhs, f->nrhs, f->prhs);
        answerOwnResults(f->nlhs, plhs, f->nrhs, f->prhs);
    });
    state.calling.pop_back();
    return r;
}

CallResult Module::clear() {
    void (*hook)(void) = exitHook_;
    exitHook_ = nullptr;
    if (!hook) return {};
    Host::State& state = HostAccess::state();
    state.calling.push_back(this);
    CallResult r = runCall(0, [&](krArray**) { hook(); });
    state.calling.pop_back();
    // A hook registers nothing for later: the module is being cleared.
    exitHook_ = nullptr;
    return r;
}

bool Module::hasExitHook() const { return exitHook_ != nullptr; }

// ---------------------------------------------------------- BuiltinLibrary

std::unique_ptr<BuiltinLibrary> BuiltinLibrary::load(const std::filesystem::path& path, const std::string& shortName) {
    Host::instance();
    std::unique_ptr<BuiltinLibrary> lib(new BuiltinLibrary());
    lib->shortName_ = shortName.empty() ? path.stem().string() : shortName;
    lib->handle_ = platform::loadLibraryByPath(path.string());
    if (!lib->handle_) throw HostError("cannot load " + path.string() + ": " + platform::lastLoaderError());
    auto fail = [&](const std::string& why) {
        platform::unloadLibrary(lib->handle_);
        lib->handle_ = nullptr;
        throw HostError(path.string() + ": " + why);
    };
    auto queryFcns = reinterpret_cast<QueryKVFcnsFunction>(lib->symbol("QueryKVFcns_" + lib->shortName_));
    auto queryTable = reinterpret_cast<QueryKVFcnTableFunction>(lib->symbol("QueryKVFcnTable_" + lib->shortName_));
    if (!queryFcns || !queryTable) fail("no builtin table for the short name " + lib->shortName_);
    lib->handlers_ = queryFcns();
    lib->descriptor_ = queryTable();
    if (!lib->handlers_ || !lib->descriptor_) fail("the builtin table queries answer null");
    if (lib->descriptor_->handlers != lib->handlers_) fail("the descriptor names another handler array");
    const std::uint32_t n = lib->descriptor_->count;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!lib->handlers_[i]) fail("handler " + std::to_string(i) + " of " + std::to_string(n) + " is null");
    }
    if (lib->handlers_[n]) fail("the handler array does not end after its count");
    if (auto init = reinterpret_cast<KVModuleEntryFunction>(lib->symbol("KVInitialize_" + lib->shortName_))) {
        CallResult r = runCall(0, [&](krArray**) { init(); });
        HostAccess::state().loose += r.printed;
        if (!r.ok()) fail("initialisation raised " + r.error->identifier + ": " + r.error->message);
    }
    return lib;
}

BuiltinLibrary::~BuiltinLibrary() {
    if (!handle_) return;
    if (auto term = reinterpret_cast<KVModuleEntryFunction>(symbol("KVTerminate_" + shortName_))) {
        CallResult r = runCall(0, [&](krArray**) { term(); });
        HostAccess::state().loose += r.printed;
    }
    platform::unloadLibrary(handle_);
}

BuiltinHandler BuiltinLibrary::handler(std::size_t i) const {
    if (i >= size()) throw HostError("no handler " + std::to_string(i) + " in " + shortName_);
    return handlers_[i];
}

void* BuiltinLibrary::symbol(const std::string& name) const {
    return handle_ ? platform::findSymbol(handle_, name) : nullptr;
}

CallResult BuiltinLibrary::call(std::size_t i, int nlhs, const std::vector<const krArray*>& args) {
    BuiltinHandler h = handler(i);
    std::vector<krArray*> prhs = handlerArguments(args);
    return runCall(nlhs, [&](krArray** plhs) {
        h(nlhs, plhs, static_cast<int>(args.size()), prhs.data());
        answerOwnResults(nlhs, plhs, static_cast<int>(args.size()), prhs.data());
    });
}

}  // namespace korvel::host
