/*
 * Formats an exception message of any length by measuring it first and then writing it into a
 * buffer of that size.
 */
#include "zelkep.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

std::string formatted(const char* format, va_list args) {
    // Measuring consumes an argument list, so it works on a copy and leaves args for the second
    // pass.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return format;
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    return text.data();
}

}  // namespace

ZLGeneralException::ZLGeneralException(const char* identifier, const char* format, ...)
    : ZLException(identifier, "") {
    va_list args;
    va_start(args, format);
    setMessage(formatted(format, args));
    va_end(args);
}

ZLGeneralException::ZLGeneralException(const ZLGeneralException& other) = default;
ZLGeneralException::~ZLGeneralException() = default;
