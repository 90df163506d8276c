// Process-wide message sinks and the line formatter.
#include <algorithm>
#include <atomic>

#include "kit_internal.h"

namespace {
std::atomic<kdu_message*> errorSink{nullptr};
std::atomic<kdu_message*> warningSink{nullptr};
}  // namespace

kdu_dims kdu_dims::intersection(const kdu_dims& other) const {
    kdu_dims r;
    r.pos.x = std::max(pos.x, other.pos.x);
    r.pos.y = std::max(pos.y, other.pos.y);
    // The far edges in 64 bits: a region may reach past the largest coordinate.
    const auto extent = [](int start, int p1, int s1, int p2, int s2) {
        return int(std::max<kdu_long>(std::min(kdu_long(p1) + s1, kdu_long(p2) + s2) - start, 0));
    };
    r.size.x = extent(r.pos.x, pos.x, size.x, other.pos.x, other.size.x);
    r.size.y = extent(r.pos.y, pos.y, size.y, other.pos.y, other.size.y);
    return r;
}

kdu_message::~kdu_message() = default;
void kdu_message::flush(bool) {}

kdu_message_formatter::kdu_message_formatter(kdu_message* output, int max_line)
    : output_(output), maxLine_(max_line > 8 ? max_line : 8) {}

void kdu_message_formatter::put_text(const char* text) {
    pending_ += text;
    emitLine(false);
}

namespace {
// Whether a byte continues a UTF-8 character begun before it.
bool continuesCharacter(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
}  // namespace

// Sends every complete line; a line longer than the width breaks at its last
// blank before the width (or, when it has none, at the last character that
// begins before the width: text is UTF-8, and a character is never split).
void kdu_message_formatter::emitLine(bool all) {
    for (;;) {
        const size_t newline = pending_.find('\n');
        size_t cut = std::string::npos, skip = 0;
        if (newline != std::string::npos && newline <= size_t(maxLine_)) {
            cut = newline;
            skip = 1;
        } else if (pending_.size() > size_t(maxLine_)) {
            const size_t blank = pending_.rfind(' ', maxLine_);
            cut = (blank == std::string::npos || blank == 0) ? size_t(maxLine_) : blank;
            skip = blank == cut ? 1 : 0;
            size_t start = cut;
            while (start > 0 && cut - start < 3 && continuesCharacter(pending_[start])) --start;
            if (start > 0 && !continuesCharacter(pending_[start])) cut = start;
        } else if (all && !pending_.empty()) {
            cut = pending_.size();
        }
        if (cut == std::string::npos) return;
        const std::string line = pending_.substr(0, cut) + "\n";
        pending_.erase(0, cut + skip);
        if (output_) output_->put_text(line.c_str());
    }
}

void kdu_message_formatter::flush(bool end_of_message) {
    if (end_of_message) emitLine(true);
    if (output_) output_->flush(end_of_message);
}

void kdu_customize_errors(kdu_message* sink) { errorSink = sink; }
void kdu_customize_warnings(kdu_message* sink) { warningSink = sink; }

namespace jp2kit {

void raiseError(const std::string& text) {
    if (kdu_message* sink = errorSink.load()) {
        sink->put_text(text.c_str());
        sink->flush(true);
    }
    throw kdu_exception(text);
}

void issueWarning(const std::string& text) {
    if (kdu_message* sink = warningSink.load()) {
        sink->put_text(text.c_str());
        sink->flush(true);
    }
}

void OpjMessages::attach(opj_codec_t* codec) {
    opj_set_error_handler(codec, &OpjMessages::onError, this);
    opj_set_warning_handler(codec, &OpjMessages::onWarning, this);
    opj_set_info_handler(codec, nullptr, nullptr);
}

// Runs inside OpenJPEG: only appends, never throws.
void OpjMessages::onError(const char* text, void* self) {
    try {
        static_cast<OpjMessages*>(self)->errors_ += text;
    } catch (...) {
    }
}

void OpjMessages::onWarning(const char* text, void* self) {
    try {
        static_cast<OpjMessages*>(self)->warnings_ += text;
    } catch (...) {
    }
}

void OpjMessages::deliver(bool failed, const char* fallback) {
    std::string warnings, errors;
    warnings.swap(warnings_);
    errors.swap(errors_);
    while (!warnings.empty() && warnings.back() == '\n') warnings.pop_back();
    while (!errors.empty() && errors.back() == '\n') errors.pop_back();
    if (!warnings.empty()) issueWarning(warnings);
    if (failed || !errors.empty()) raiseError(errors.empty() ? std::string(fallback) : errors);
}

}  // namespace jp2kit
