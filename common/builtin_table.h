#pragma once
// Records a builtin library hands its host: the handler array, the table
// descriptor, and the undecorated entry points named after the library's
// short name (QueryKVFcns_<name>, QueryKVFcnTable_<name>, KVInitialize_<name>,
// KVTerminate_<name>).
#include <stdint.h>

#include "build_stamp.h"
#include "korvel_export.h"
#include "libkr.h"

#ifdef __cplusplus
extern "C" {
#endif

// A builtin: results wanted, result slots (slot 0 exists even when nlhs is
// 0), argument count, arguments (owned by the host, never changed).
typedef void (*BuiltinHandler)(int nlhs, krArray** plhs, int nrhs, krArray** prhs);

// The first word carries an address, so it is pointer-sized on this
// platform; the other five stay the 32-bit data the host reads.
typedef struct BuiltinTableDescriptor {
    BuiltinHandler* handlers;  // the handler array, ending with a null entry
    uint32_t signature;        // fixed per library when it is built
    uint32_t buildStamp;       // build time, seconds since 1 January 1970
    uint32_t reserved0;        // 0
    uint32_t count;            // number of handlers (the null entry not counted)
    uint32_t reserved1;        // 0
} BuiltinTableDescriptor;

typedef BuiltinHandler* (*QueryKVFcnsFunction)(void);
typedef BuiltinTableDescriptor* (*QueryKVFcnTableFunction)(void);
typedef void (*KVModuleEntryFunction)(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "entry_guard.h"

// The builtin-library entry points, undecorated and named after the
// library's short name, each defined through the entry guard
// (common/entry_guard.h).
//
// Defines QueryKVFcns_<shortName> and QueryKVFcnTable_<shortName> over a
// static handler array that ends with a null entry; they answer null after
// an exception inside, which answering a static table cannot raise:
//   static BuiltinHandler handlers[] = {kfA, kfB, nullptr};
//   KORVEL_BUILTIN_TABLE(numfactor, handlers, 0x4E46u)
#define KORVEL_BUILTIN_TABLE(shortName, handlerArray, tableSignature)                          \
    static BuiltinHandler* korvelQueryKVFcns(void) { return handlerArray; }                       \
    static BuiltinTableDescriptor* korvelQueryKVFcnTable(void) {                                  \
        static BuiltinTableDescriptor descriptor = {                                            \
            handlerArray, (uint32_t)(tableSignature), (uint32_t)KORVEL_BUILD_EPOCH, 0u,          \
            (uint32_t)(sizeof(handlerArray) / sizeof((handlerArray)[0]) - 1u), 0u};             \
        return &descriptor;                                                                     \
    }                                                                                           \
    KORVEL_GUARDED_ENTRY(QueryKVFcns_##shortName, korvelQueryKVFcns, nullptr)                    \
    KORVEL_GUARDED_ENTRY(QueryKVFcnTable_##shortName, korvelQueryKVFcnTable, nullptr)            \
    KORVEL_API BuiltinHandler* QueryKVFcns_##shortName(void);                                   \
    KORVEL_API BuiltinTableDescriptor* QueryKVFcnTable_##shortName(void);

// Defines KVInitialize_<shortName> or KVTerminate_<shortName>, whose body
// follows as a function's would; it runs under guardBuiltinEntry (below),
// so only the environment's raised error leaves it:
//   KORVEL_BUILTIN_ENTRY(KVInitialize_, netclrload) { ... }
#define KORVEL_BUILTIN_ENTRY(entry, shortName)                                                  \
    static void korvel##entry##Body(void);                                                      \
    KORVEL_THUNK(entry##shortName, (::korvel::GuardedBuiltinEntry<&korvel##entry##Body>::call))  \
    KORVEL_ENTRY_MARK("guarded", entry##shortName)                                              \
    static void korvel##entry##Body(void)
#endif

#ifdef __cplusplus
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "libkr_host.h"

namespace korvel {

// Runs a builtin library's entry (a handler, its initialisation or
// termination) so that nothing but the environment's own raised errors
// leaves it: memory that runs out is the array library's out-of-memory
// error (numbered message 18), any other exception of ours
// "KORVEL:builtin:internalError".
template <class Body>
void guardBuiltinEntry(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const kr::Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        krErrMsg(18);
    } catch (const std::length_error&) {
        krErrMsg(18);
    } catch (const std::exception& e) {
        krErrMsgIdAndTxt("KORVEL:builtin:internalError", "%s", e.what());
    } catch (...) {
        krErrMsgIdAndTxt("KORVEL:builtin:internalError", "The call failed.");
    }
}

// A library's initialisation or termination as its export jumps to it.
template <void (*Body)(void)>
struct GuardedBuiltinEntry {
    static void call(void) { guardBuiltinEntry(Body); }
};

// A handler as a builtin table holds it: run under guardBuiltinEntry.
template <BuiltinHandler handler>
void guardedBuiltin(int nlhs, krArray** plhs, int nrhs, krArray** prhs) {
    guardBuiltinEntry([&] { handler(nlhs, plhs, nrhs, prhs); });
}

// The argument-count test every builtin makes first, in this order: too
// many results (numbered message 3), too many arguments (1), too few
// arguments (2). Each raise ends the call, so only the first failure shows.
inline void checkArgCounts(int32_t nlhs, int32_t maxResults, int32_t nrhs, int32_t minArgs,
                           int32_t maxArgs) {
    if (nlhs > maxResults) krErrMsg(3);
    if (nrhs > maxArgs) krErrMsg(1);
    if (nrhs < minArgs) krErrMsg(2);
}

}  // namespace korvel
#endif
