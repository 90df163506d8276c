#include "zelutil.h"

#include <dlfcn.h>

ZLString::ZLString() = default;
ZLString::ZLString(const char* text) : text_(text ? text : "") {}
ZLString::ZLString(const std::string& text) : text_(text) {}
ZLString::ZLString(const ZLString& other) = default;
ZLString& ZLString::operator=(const ZLString& other) = default;
ZLString::~ZLString() = default;

ZLException::ZLException(const ZLString& identifier, const ZLString& message)
    : identifier_(identifier), message_(message) {}
ZLException::ZLException(const ZLException& other) = default;
ZLException& ZLException::operator=(const ZLException& other) = default;
ZLException::~ZLException() = default;

PluginLoader::PluginLoader(const ZLString& libraryPath, const ZLString& symbolName) {
    library_ = dlopen(libraryPath.getTerminatedBuffer(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        const char* why = dlerror();
        throw ZLException("zelutil:pluginLoader:loadFailed", why ? why : libraryPath.getTerminatedBuffer());
    }
    dlerror();
    symbol_ = dlsym(library_, symbolName.getTerminatedBuffer());
    if (!symbol_) {
        dlclose(library_);
        library_ = nullptr;
        throw ZLException("zelutil:pluginLoader:symbolMissing",
                          "The library " + libraryPath.str() + " has no " + symbolName.str() + ".");
    }
}

PluginLoader::~PluginLoader() {
    if (library_) dlclose(library_);
}
