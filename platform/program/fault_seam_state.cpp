// The write door's fault seam keeps one state for the whole process, and
// this is it: compiled into programs only, and exported by them, so that
// every library and module a test program loads (each with its own copy
// of the platform layer) finds this one by name. Libraries define none, so
// no copy of a library can stand in front of it.
#include "platform/file.h"

extern "C" {
__attribute__((visibility("default"))) korvel::platform::SystemCallFault korvelSystemCallFault = nullptr;
}
