#include "zelutil.h"

#include "platform/library.h"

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
    const std::string& path = libraryPath.str();
    // A path is taken whole: cut at a NUL it would name another file. The
    // platform's loader hands only a regular file to the system loader,
    // which would wait for ever on a pipe.
    if (path.find('\0') != std::string::npos) {
        throw ZLException("zelutil:pluginLoader:loadFailed", "A library path cannot hold a NUL character.");
    }
    library_ = korvel::platform::loadLibrary(path);
    if (!library_) throw ZLException("zelutil:pluginLoader:loadFailed", korvel::platform::lastLoaderError());
    symbol_ = korvel::platform::findSymbol(library_, symbolName.str());
    if (!symbol_) {
        korvel::platform::unloadLibrary(library_);
        library_ = nullptr;
        throw ZLException("zelutil:pluginLoader:symbolMissing",
                          "The library " + libraryPath.str() + " has no " + symbolName.str() + ".");
    }
}

PluginLoader::~PluginLoader() {
    if (library_) korvel::platform::unloadLibrary(library_);
}
