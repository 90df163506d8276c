// The component cache folder, for the module that reports it.
#include <string>

#include "component.h"
#include "entries/vdpksn.h"

const char* vdpGetComponentCacheDir(void) {
    // Kept per thread: the text stays valid for the caller while the
    // environment may change between calls.
    thread_local std::string folder;
    folder = korvel::vdpksn::componentCacheRoot().string();
    return folder.c_str();
}
