// The kit's message sinks and the option readers of both modules.
#include "jp2_messages.h"

#include <cstdint>

#include "libkep.h"
#include "libkr_host.h"

namespace korvel::jp2 {

namespace {
// The collected text without the line end the formatter leaves after it.
std::string takeText(std::ostringstream* stream) {
    std::string text = stream->str();
    // Empties the stream for reuse; otherwise the next warning would repeat this one's text.
    stream->str("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}
}  // namespace

void korvelErrMessage::flush(bool end_of_message) {
    stream_->flush();
    // A flush in mid-message leaves the text in the stream, so the message is issued whole at its
    // end.
    if (!end_of_message) return;
    const std::string text = takeText(stream_);
    const bool eph = ephIdentifier_ && text.find("Expected to find EPH marker following packet header.") != std::string::npos;
    // The text goes through "%s" because it may itself hold percent signs.
    kepErrMsgIdAndTxt(eph ? ephIdentifier_ : identifier_, "%s", text.c_str());
}

void korvelWarnMessage::flush(bool end_of_message) {
    stream_->flush();
    if (!end_of_message) return;
    const std::string text = takeText(stream_);
    kepWarnMsgIdAndTxt(identifier_, "%s", text.c_str());
}

// Members are built in declaration order: streams, the sinks that point to them, then the
// formatters that wrap the sinks. The kit learns of the formatters last, when the whole chain
// exists.
MessageSinks::MessageSinks(const char* errorIdentifier, const char* warningIdentifier, const char* ephIdentifier)
    : warnSink_(&warnings_, warningIdentifier),
      errSink_(&errors_, errorIdentifier, ephIdentifier),
      warnFormatter_(&warnSink_, 79),
      errFormatter_(&errSink_, 79) {
    kdu_customize_warnings(&warnFormatter_);
    kdu_customize_errors(&errFormatter_);
}

// A destructor's body runs before its members are destroyed, so the kit lets go first.
MessageSinks::~MessageSinks() {
    kdu_customize_warnings(nullptr);
    kdu_customize_errors(nullptr);
}

const krArray* optionField(const krArray* options, const char* name) {
    if (!options || !krIsStruct(options) || krGetNumberOfElements(options) < 1) return nullptr;
    // Only the first element of a structure array is read.
    const krArray* field = krGetField_730(options, 0, name);
    return field && !krIsEmpty(field) ? field : nullptr;
}

namespace {

// The view borrows the array's storage and must not outlive it; a null or non-char array gives an
// empty view.
std::u16string_view unitsOf(const krArray* a) {
    const krChar* chars = a && krIsChar(a) ? krGetChars(a) : nullptr;
    return chars ? std::u16string_view(chars, krGetNumberOfElements(a)) : std::u16string_view();
}

}  // namespace

std::string arrayText(const krArray* a) {
    const std::u16string_view units = unitsOf(a);
    // The first call, without a buffer, measures the length; the second fills the text.
    std::string text(kr::encodeUtf8(units, nullptr, SIZE_MAX), '\0');
    kr::encodeUtf8(units, text.data(), text.size());
    return text;
}

std::string fileNameText(const krArray* a, const char* identifier) {
    if (!kr::isStorableText(unitsOf(a)))
        kepErrMsgIdAndTxt(identifier, "The file name cannot hold a NUL character or an unpaired surrogate.");
    return arrayText(a);
}

std::string firstCharacters(const std::string& text, size_t count) {
    size_t end = 0;
    for (size_t characters = 0; end < text.size(); ++end) {
        // UTF-8 bytes of the form 10xxxxxx continue a character, so only the others are counted.
        // With "aéb" and a count of 2, the loop stops at "b", byte 3, and "aé" is returned.
        const bool continues = (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
        if (!continues && characters++ == count) break;
    }
    return text.substr(0, end);
}

}  // namespace korvel::jp2
