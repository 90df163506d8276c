#pragma once
// Stand-in of the environment's support library (zelutil.dll): its string
// class, its exception and its plug-in loader.
#include <exception>
#include <string>

#include "korvel_export.h"

// Text of the support library: NUL-terminated narrow text kept as a
// standard string, which users may also read directly.
class KORVEL_EXPORT ZLString {
public:
    ZLString();
    ZLString(const char* text);  // null counts as ""
    ZLString(const std::string& text);
    ZLString(const ZLString& other);
    ZLString& operator=(const ZLString& other);
    ~ZLString();

    const char* getTerminatedBuffer() const { return text_.c_str(); }
    const std::string& str() const { return text_; }
    bool operator==(const ZLString& other) const { return text_ == other.text_; }

private:
    std::string text_;
};

// An error with an identifier and a message, copied when thrown.
class KORVEL_EXPORT ZLException : public std::exception {
public:
    ZLException(const ZLString& identifier, const ZLString& message);
    ZLException(const ZLException& other);
    ZLException& operator=(const ZLException& other);
    ~ZLException() override;

    const ZLString& getIdentifier() const { return identifier_; }
    const ZLString& getMessage() const { return message_; }
    const char* what() const noexcept override { return message_.getTerminatedBuffer(); }

protected:
    void setMessage(const ZLString& message) { message_ = message; }

private:
    ZLString identifier_;
    ZLString message_;
};

// Loads a library and resolves one symbol of it; the destructor unloads the
// library. Throws ZLException ("zelutil:pluginLoader:loadFailed" or
// "zelutil:pluginLoader:symbolMissing", with the loader's text) when either
// step fails.
class KORVEL_EXPORT PluginLoader {
public:
    PluginLoader(const ZLString& libraryPath, const ZLString& symbolName);
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    void* getSymbol() const { return symbol_; }

private:
    void* library_ = nullptr;
    void* symbol_ = nullptr;
};
