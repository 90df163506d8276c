#pragma once
// The runtime proxy vdpksnrt713.dll: what a component, launcher or
// registration library links instead of the runtime itself.
//
// At load the proxy finds the runtime's folders and puts the runtime library
// folder in front of PATH. vdpksnInitialize_proxy loads libkr.dll,
// libdfx.dll and vdpksn.dll from that folder, binds their entry points and
// starts the runtime. Every bound entry point <name> has a forwarder
// <name>_proxy with the entry point's own arguments and result; most of them
// hold the runtime mutex for the call.
#include <stdarg.h>

#include "korvel_export.h"
#include "entries/vdpksn_types.h"
#include "libkr.h"

// ------------------------------------------------------------- forwarders
#define KORVEL_LIBKR_ENTRY(name, family, unbound) KORVEL_EXTERN_C decltype(::name) name##_proxy;
#include "entries/libkr.def"

#define KORVEL_LIBDFX_ENTRY(name, family, unbound, result, params) KORVEL_EXTERN_C result name##_proxy params;
#include "entries/libdfx.def"

#define KORVEL_PROXY_NAME_RUNTIME(name) name##_proxy
#define KORVEL_PROXY_NAME_SUPPORT(name) name##_proxy
#define KORVEL_PROXY_NAME_UNLOCKED(name) name##_proxy
#define KORVEL_PROXY_NAME_OWN(name) name##_proxy
#define KORVEL_PROXY_NAME_UNLOCKED_INTERNAL(name) name##Internal_proxy
#define KORVEL_PROXY_NAME_LOCKED_INTERNAL(name) name##Internal_proxy
#define KORVEL_VDPKSN_ENTRY(name, family, unbound, result, params) \
    KORVEL_EXTERN_C result KORVEL_PROXY_NAME_##family(name) params;
#include "entries/vdpksn.def"

// Evaluation gated on the runtime's standalone mode: with a null first
// argument, or outside standalone mode, they report runtime message 0x3C0007
// with the second argument and answer false.
KORVEL_EXTERN_C bool vdpFeval_proxy(void* ksn, const char* name, int32_t nlhs, krArray** plhs, int32_t nrhs,
                                    krArray** prhs);
KORVEL_EXTERN_C bool vdpKvrVFeval_proxy(void* ksn, const char* name, int32_t nlhs, krArray** plhs, int32_t nrhs,
                                        va_list args);
// The arguments after the fifth are the nrhs argument arrays.
KORVEL_EXTERN_C bool vdpKvrFeval_proxy(void* ksn, const char* name, int32_t nlhs, krArray** plhs, int32_t nrhs,
                                       ...);
// 1 when the entry point is bound, else 0.
KORVEL_EXTERN_C int32_t vdpFevalIsLoaded(void);
KORVEL_EXTERN_C int32_t vdpKvrVFevalIsLoaded(void);

// --------------------------------------------------------- initialisation
// Binds the runtime (once per process), registers the six path macros and
// initialises the runtime; false (with a message on standard output) when a
// library or entry point is missing, the runtime refuses, or the proxy's load
// was refused.
KORVEL_EXTERN_C bool vdpksnInitialize_proxy(void);
// vdpksnInitialize_proxy, then the runtime's vdpInitializeApplication.
KORVEL_EXTERN_C bool vdpInitializeApplication_proxy(int32_t arg1, int32_t arg2);
// The start banner: mode 0 prints it on every call and calls the callback;
// mode 1 prints it once per process and calls the callback every time; any
// other mode prints it once and never calls the callback.
KORVEL_EXTERN_C void vdpDisplayStartMessage_proxy(int32_t mode, void (*callback)(void*), void* user);
// Prints the text as it stands (never as a format), through the utility
// library's printing when that library is loaded, else on standard output.
KORVEL_EXTERN_C int32_t vdpksnrtPrintMessage(const char* text);

#ifdef __cplusplus
#include <string>
// Loading and binding, in the order libkr, libdfx, vdpksn; each throws the
// proxy's exception on a missing library or entry point.
KORVEL_EXPORT void init_proxy_libraries();
KORVEL_EXPORT void libkr_init_library();
KORVEL_EXPORT void libdfx_init_library();
KORVEL_EXPORT void libovvdpksn_init_library();
// "ksn.dll": the library whose presence marks a loaded runtime.
KORVEL_EXPORT std::string vdpksnrtGetSentinelLibName();
// Whether the full file name of a module of the process contains the text.
KORVEL_EXPORT bool vdpksnrtIsLibLoaded(const char* text);
#endif
