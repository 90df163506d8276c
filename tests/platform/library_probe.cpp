// library_probe <name>: loads the library by name through the platform
// layer and prints "<id> <path>" of the copy it got, or "none: <reason>".
#include <cstdio>

#include "platform/library.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* h = korvel::platform::loadLibrary(argv[1]);
    if (!h) {
        std::printf("none: %s\n", korvel::platform::lastLoaderError().c_str());
        return 1;
    }
    auto id = reinterpret_cast<int (*)()>(korvel::platform::findSymbol(h, "plantedId"));
    auto path = korvel::platform::moduleFileName(reinterpret_cast<const void*>(id));
    std::printf("%d %s\n", id ? id() : -1, path ? path->c_str() : "?");
    korvel::platform::unloadLibrary(h);
    return 0;
}
