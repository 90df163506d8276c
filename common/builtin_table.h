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

// The one export mark for the four builtin-library entry points: entry word
// followed by the short name, undecorated, e.g.
//   KORVEL_BUILTIN_EXPORT(void, KVInitialize_, netclrload)(void) { ... }
#define KORVEL_BUILTIN_EXPORT(type, entry, shortName) KORVEL_API type entry##shortName

// Defines QueryKVFcns_<shortName> and QueryKVFcnTable_<shortName> over a
// static handler array that ends with a null entry:
//   static BuiltinHandler handlers[] = {kfA, kfB, nullptr};
//   KORVEL_BUILTIN_TABLE(numfactor, handlers, 0x4E46u)
#define KORVEL_BUILTIN_TABLE(shortName, handlerArray, tableSignature)                          \
    KORVEL_BUILTIN_EXPORT(BuiltinHandler*, QueryKVFcns_, shortName)(void) {                     \
        return handlerArray;                                                                    \
    }                                                                                           \
    KORVEL_BUILTIN_EXPORT(BuiltinTableDescriptor*, QueryKVFcnTable_, shortName)(void) {         \
        static BuiltinTableDescriptor descriptor = {                                            \
            handlerArray, (uint32_t)(tableSignature), (uint32_t)KORVEL_BUILD_EPOCH, 0u,          \
            (uint32_t)(sizeof(handlerArray) / sizeof((handlerArray)[0]) - 1u), 0u};             \
        return &descriptor;                                                                     \
    }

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
