// The message catalogue: programs register their primary table (English
// texts) and a language table per translation; a message is looked up by its
// 32-bit id, whose upper 16 bits name the table's facility. The translation
// is used when LANG names its language; its texts are in the language's
// code page and are given out in LANG's code set.
#include <iconv.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "entry_guard.h"
#include "libbk.h"
#include "platform/env.h"

struct bkContext {
    int kind;
};

namespace {

// The code page of each language's texts.
struct LanguageInfo {
    const char* tag;
    const char* codePage;
};
constexpr LanguageInfo kLanguages[] = {{"ja", "CP932"}};

// Bounds on what a table may claim; a larger count is taken as a damaged record.
constexpr int32_t kMaxMessages = 65536;

struct Translation {
    std::string tag;
    const language_message_table* table;
    std::map<int32_t, std::string> converted;  // texts in the output code set, made on first use
};

struct Registered {
    const primary_message_table* table;
    std::vector<Translation> translations;
};

std::mutex mutex;
std::vector<Registered> tables;  // the last registration of a facility wins

bkContext memoryContext{0};
bkContext errorContext{1};
bkContext messageContext{2};

// The number of usable ids: count, cut at the first -1.
int32_t idCount(const int32_t* ids, int32_t count) {
    if (!ids || count < 0 || count > kMaxMessages) return 0;
    int32_t n = 0;
    while (n < count && ids[n] != -1) ++n;
    return n;
}

int32_t indexOf(const int32_t* ids, int32_t count, int32_t id) {
    const int32_t n = idCount(ids, count);
    for (int32_t i = 0; i < n; ++i) {
        if (ids[i] == id) return i;
    }
    return -1;
}

Registered* findFacility(int32_t facility) {
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        if (it->table->facility == facility) return &*it;
    }
    return nullptr;
}

// The language LANG asks for ("ja_JP.UTF-8" gives "ja"), or "" for English.
std::string currentLanguage() {
    const std::string lang = korvel::platform::getEnv("LANG").value_or("");
    for (const auto& l : kLanguages) {
        if (lang.rfind(l.tag, 0) == 0) return l.tag;
    }
    return {};
}

// LANG's code set ("ja_JP.UTF-8" gives "UTF-8"); UTF-8 when it names none.
std::string outputCodeSet() {
    const std::string lang = korvel::platform::getEnv("LANG").value_or("");
    const std::size_t dot = lang.find('.');
    if (dot == std::string::npos) return "UTF-8";
    std::string set = lang.substr(dot + 1);
    const std::size_t at = set.find('@');
    if (at != std::string::npos) set.resize(at);
    return set.empty() ? "UTF-8" : set;
}

std::string convert(const char* text, const char* from, const std::string& to) {
    iconv_t cd = ::iconv_open(to.c_str(), from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string in(text), out;
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char buf[256];
    while (inLeft > 0) {
        char* outPtr = buf;
        size_t outLeft = sizeof buf;
        const size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buf, static_cast<size_t>(outPtr - buf));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // An invalid byte: show a question mark and go on after it.
            out.push_back('?');
            ++inPtr;
            --inLeft;
        }
    }
    ::iconv_close(cd);
    return out;
}

// The text of a message in the current language; null when the id is unknown.
const char* lookup(int32_t id) {
    Registered* reg = findFacility(static_cast<int32_t>(static_cast<uint32_t>(id) >> 16));
    if (!reg) return nullptr;
    const primary_message_table* t = reg->table;
    const int32_t index = indexOf(t->ids, t->count, id);
    if (index < 0 || !t->texts) return nullptr;
    const std::string language = currentLanguage();
    if (!language.empty()) {
        for (Translation& tr : reg->translations) {
            if (tr.tag != language) continue;
            const language_message_table* lt = tr.table;
            const int32_t* const* ids = lt->ids;
            const char* const* const* texts = lt->texts;
            const int32_t count = lt->count ? *lt->count : 0;
            if (!ids || !*ids || !texts || !*texts) break;
            const int32_t li = indexOf(*ids, count, id);
            if (li < 0 || !(*texts)[li]) break;
            auto it = tr.converted.find(id);
            if (it == tr.converted.end()) {
                const char* codePage = "CP932";
                for (const auto& l : kLanguages) {
                    if (tr.tag == l.tag) codePage = l.codePage;
                }
                it = tr.converted.emplace(id, convert((*texts)[li], codePage, outputCodeSet())).first;
            }
            return it->second.c_str();
        }
    }
    return t->texts[index] ? t->texts[index] : "";
}

bool knownLanguage(const char* tag) {
    if (!tag) return false;
    for (const auto& l : kLanguages) {
        if (std::strcmp(tag, l.tag) == 0) return true;
    }
    return false;
}

// The entries below are defined through the entry guard (common/entry_guard.h):
// an exception is each one's failure (1 for the table calls, null for a
// context, the empty text for a message); bk_error, which takes an argument
// list, guards itself.
bkContext* bkGetMemoryContextBody(void) { return &memoryContext; }
bkContext* bkGetErrorContextBody(int32_t) { return &errorContext; }
bkContext* bkGetMessageContextBody(int32_t) { return &messageContext; }

int bk_mem_add_primary_message_tableBody(bkContext*, const primary_message_table* table) {
    if (!table || !table->ids || !table->texts || table->count < 0 || table->count > kMaxMessages) return 1;
    std::lock_guard lock(mutex);
    for (const Registered& r : tables) {
        if (r.table == table) return 0;  // already registered
    }
    tables.push_back({table, {}});
    return 0;
}

int bk_mem_add_languageBody(bkContext*, const char* language, const language_message_table* table) {
    if (!knownLanguage(language) || !table || !table->record || !table->ids || !table->texts || !table->count)
        return 1;
    std::lock_guard lock(mutex);
    Registered* reg = findFacility(table->record->facility);
    if (!reg) return 1;
    for (Translation& tr : reg->translations) {
        if (tr.tag == language) {
            tr.table = table;
            tr.converted.clear();
            table->record->state = 0;
            return 0;
        }
    }
    reg->translations.push_back({language, table, {}});
    table->record->state = 0;
    return 0;
}

int bk_mem_remove_primary_message_tableBody(bkContext*, const primary_message_table* table) {
    std::lock_guard lock(mutex);
    for (auto it = tables.begin(); it != tables.end(); ++it) {
        if (it->table == table) {
            for (Translation& tr : it->translations) tr.table->record->state = -1;
            tables.erase(it);
            return 0;
        }
    }
    return 1;
}

const char* bk_get_messageBody(bkContext*, int32_t id) {
    std::lock_guard lock(mutex);
    const char* text = lookup(id);
    return text ? text : "";
}

const char* noMessage() { return ""; }

void bk_errorBody(bkContext*, int32_t id, ...) noexcept {
    va_list args;
    va_start(args, id);
    korvel::runGuarded<int>(0, [&] {
        std::string text;
        bool found = false;
        {
            std::lock_guard lock(mutex);
            if (const char* t = lookup(id)) {
                text = t;
                found = true;
            }
        }
        std::fflush(stdout);
        if (!found) {
            std::fprintf(stderr, "Message 0x%X is not in the catalogue.\n", static_cast<unsigned>(id));
            std::fflush(stderr);
            return 0;
        }
        // The catalogue's texts are the registering program's own formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::vfprintf(stderr, text.c_str(), args);
#pragma GCC diagnostic pop
        std::fflush(stderr);
        return 0;
    });
    va_end(args);
}

}  // namespace

KORVEL_GUARDED_ENTRY(bkGetMemoryContext, bkGetMemoryContextBody, static_cast<bkContext*>(nullptr))
KORVEL_GUARDED_ENTRY(bkGetErrorContext, bkGetErrorContextBody, static_cast<bkContext*>(nullptr))
KORVEL_GUARDED_ENTRY(bkGetMessageContext, bkGetMessageContextBody, static_cast<bkContext*>(nullptr))
KORVEL_GUARDED_ENTRY(bk_mem_add_primary_message_table, bk_mem_add_primary_message_tableBody, 1)
KORVEL_GUARDED_ENTRY(bk_mem_add_language, bk_mem_add_languageBody, 1)
KORVEL_GUARDED_ENTRY(bk_mem_remove_primary_message_table, bk_mem_remove_primary_message_tableBody, 1)
KORVEL_GUARDED_ENTRY(bk_get_message, bk_get_messageBody, &noMessage)
KORVEL_GUARDED_ENTRY(bk_error, bk_errorBody, 0)
