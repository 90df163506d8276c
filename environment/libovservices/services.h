#pragma once
// Stand-in of the environment's services library (libovservices.dll): the
// thread and processor counts, whether Java is there, the runtime's
// architecture folder, and file status.
#include <cstdint>

#include "korvel_export.h"

namespace services::threading {
// Processors the system has online.
KORVEL_EXPORT int getNumProcessors();
}  // namespace services::threading

// Threads the environment computes with: KORVEL_COMPUTATIONAL_THREADS when
// it is set to a number, else the processor count.
KORVEL_API int getNumComputationalThreads(void);

// Whether the environment runs with its Java virtual machine, Swing and its
// own Java toolkit: all true unless KORVEL_JAVA_AVAILABLE is "0".
KORVEL_API bool svJavaUseJVM(void);
KORVEL_API bool svJavaUseSwing(void);
KORVEL_API bool svJavaUseOVT(void);

// The runtime's binary folder for this platform: the folder this library was
// loaded from, without a trailing separator.
KORVEL_API const char* svGetBinArchDir(void);

typedef struct ioFileStatus {
    int64_t size;         // bytes
    int64_t modified;     // seconds since 1 January 1970
    int32_t isDirectory;  // 1 for a folder
} ioFileStatus;

// 0 when the path exists (and fills the record), otherwise the system error
// number.
KORVEL_API int ioGetFileStatus(const char* path, ioFileStatus* status);
