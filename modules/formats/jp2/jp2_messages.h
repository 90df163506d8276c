#pragma once
// What the JPEG 2000 writer and reader share: the kit's message sinks that
// turn its errors and warnings into the environment's, installed for one
// gateway call, and the reading of option fields.
#include <sstream>
#include <string>

#include "jp2kit.h"
#include "libkep.h"

namespace korvel::jp2 {

// Collects an error's text and raises it; the identifier is the special one
// when the text tells of a missing EPH marker.
class korvelErrMessage : public kdu_message {
public:
    korvelErrMessage(std::ostringstream* stream, const char* identifier, const char* ephIdentifier = nullptr)
        : stream_(stream), identifier_(identifier), ephIdentifier_(ephIdentifier) {}
    void put_text(const char* text) override { *stream_ << text; }
    void flush(bool end_of_message) override;

private:
    std::ostringstream* stream_;
    const char* identifier_;
    const char* ephIdentifier_;
};

// Issues each warning and goes on.
class korvelWarnMessage : public kdu_message {
public:
    korvelWarnMessage(std::ostringstream* stream, const char* identifier) : stream_(stream), identifier_(identifier) {}
    void put_text(const char* text) override { *stream_ << text; }
    void flush(bool end_of_message) override;

private:
    std::ostringstream* stream_;
    const char* identifier_;
};

// The sinks of one gateway call, wrapped in line formatters and installed
// as the kit's; removed again when the call ends so the kit never keeps a
// sink that is gone.
class MessageSinks {
public:
    MessageSinks(const char* errorIdentifier, const char* warningIdentifier, const char* ephIdentifier = nullptr);
    ~MessageSinks();
    MessageSinks(const MessageSinks&) = delete;
    MessageSinks& operator=(const MessageSinks&) = delete;

private:
    std::ostringstream warnings_, errors_;
    korvelWarnMessage warnSink_;
    korvelErrMessage errSink_;
    kdu_message_formatter warnFormatter_, errFormatter_;
};

// An option field: null when the options are not a structure, or the field
// is absent or empty.
const krArray* optionField(const krArray* options, const char* name);
// A char array as UTF-8 text, every character of it: a NUL stays in the
// text, so an option word holding one matches no word.
std::string arrayText(const krArray* a);
// The file name a char argument gives; a name holding U+0000 (which would
// end it early and name another file) or an unpaired surrogate (which has
// no UTF-8) raises `identifier` before anything is opened.
std::string fileNameText(const krArray* a, const char* identifier);
// The first `count` characters of a UTF-8 text, each whole.
std::string firstCharacters(const std::string& text, size_t count);

}  // namespace korvel::jp2
