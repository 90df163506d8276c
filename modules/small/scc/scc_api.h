#pragma once
// The source-control provider interface as the bridge calls it: the provider
// library's functions, their arguments and the codes they answer. Every
// function answers a 32-bit code: 0 is success, a negative code an error (its
// text: sccbridge), a positive code information (2 cancelled, 5 not changed,
// 6 the file differs).
//
// KORVEL_SCC_FUNCTIONS(X) calls X(name, parameter list) once per function the
// bridge calls; a provider lacking any of them is not loaded.
#include <cstddef>
#include <cstdint>

namespace korvel::scc {

using SccWindow = void*;  // the window the provider may put its dialogs on

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kCancelled = 2;
constexpr std::int32_t kNotChanged = 5;
constexpr std::int32_t kFileDiffers = 6;
constexpr std::int32_t kKeepCheckedOut = 0x1000;
constexpr std::int32_t kDiffQuickCompare = 0x20;
constexpr std::int32_t kDiffShow = 4;
constexpr std::int32_t kOpenProjectSilent = 2;
constexpr std::int32_t kInvalidProjectSyntax = -23;
constexpr std::int32_t kInvalidFilePath = -24;
constexpr std::int32_t kInvalidFileName = -27;

// Text buffers the provider fills.
constexpr std::size_t kProviderNameBytes = 32;
constexpr std::size_t kProjectTextBytes = 304;

}  // namespace korvel::scc

#define KORVEL_SCC_FUNCTIONS(X)                                                                                   \
    X(SccInitialize, (void** context, korvel::scc::SccWindow window, const char* caller, char* providerName,       \
                      std::int32_t* capabilities, char* auxPathLabel, std::int32_t* checkoutCommentLength,         \
                      std::int32_t* commentLength))                                                                \
    X(SccUninitialize, (void* context))                                                                            \
    X(SccOpenProject, (void* context, korvel::scc::SccWindow window, char* user, char* projectName,                \
                       const char* localPath, char* auxPath, const char* comment, void* textOut, std::int32_t flags)) \
    X(SccCloseProject, (void* context))                                                                            \
    X(SccGetProjPath, (void* context, korvel::scc::SccWindow window, char* user, char* projectName,                \
                       char* localPath, char* auxPath, std::int32_t allowChangePath, std::int32_t* isNew))         \
    X(SccRunScc, (void* context, korvel::scc::SccWindow window, std::int32_t count, const char** files))          \
    X(SccAdd, (void* context, korvel::scc::SccWindow window, std::int32_t count, const char** files,               \
               const char* comment, std::int32_t* options, void* moreOptions))                                     \
    X(SccCheckout, (void* context, korvel::scc::SccWindow window, std::int32_t count, const char** files,          \
                    const char* comment, std::int32_t options, void* moreOptions))                                 \
    X(SccCheckin, (void* context, korvel::scc::SccWindow window, std::int32_t count, const char** files,           \
                   const char* comment, std::int32_t options, void* moreOptions))                                  \
    X(SccGet, (void* context, korvel::scc::SccWindow window, std::int32_t count, const char** files,               \
               std::int32_t options, void* moreOptions))                                                           \
    X(SccUncheckout, (void* context, korvel::scc::SccWindow window, std::int32_t count, const char** files,        \
                      std::int32_t options, void* moreOptions))                                                    \
    X(SccRemove, (void* context, korvel::scc::SccWindow window, std::int32_t count, const char** files,            \
                  const char* comment, std::int32_t options, void* moreOptions))                                   \
    X(SccDiff, (void* context, korvel::scc::SccWindow window, const char* file, std::int32_t flags,                \
                void* moreOptions))                                                                                \
    X(SccHistory, (void* context, korvel::scc::SccWindow window, std::int32_t count, const char** files,           \
                   std::int32_t options, void* moreOptions))                                                       \
    X(SccProperties, (void* context, korvel::scc::SccWindow window, const char* file))                            \
    X(SccQueryInfo, (void* context, std::int32_t count, const char** files, std::int32_t* status))
