#pragma once
// crtgate.exe, the prerequisite starter: runs the probe crtprobe.exe from its
// own folder and, unless the probe confirms the runtime library, runs the
// redistributable's installer vcredist_x86.exe from there quietly and waits
// for it. It reads no arguments and reports through its exit code only.
//
// It runs before the C++ runtime library may be present, so it is written in
// the C subset and links nothing but the C library.
#include <stdbool.h>

#include "korvel_export.h"

// Exported build stamps.
KORVEL_API const char* const crtgate_version;
KORVEL_API const char* const crtgate_build_date;

#ifdef __cplusplus
extern "C" {
#endif

// The program's folder, without a trailing separator (empty for the root);
// null when the program's path is unknown or too long to hold. Found at the
// first call and kept.
const char* own_folder(void);
// Whether the probe ran, ended within 2000 ms and answered 0.
bool probe_runtime(void);
// Whether the installer started and ended (whatever its exit code).
bool install_runtime(void);
// 1 when the probe confirmed the runtime or the installer ran to its end,
// else 0.
int crtgate_main(void);

#ifdef __cplusplus
}
#endif
