#include "pathsvc.h"

#include <cstring>
#include <string>

bool pvCombinePathName(char* out, const char* folder, const char* name) {
    if (!out) return false;
    out[0] = '\0';
    if (!folder || !name) return false;
    std::string path = folder;
    if (!path.empty() && path.back() != '/' && *name) path += '/';
    path += name;
    if (path.size() >= PV_PATH_BUFFER) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}
