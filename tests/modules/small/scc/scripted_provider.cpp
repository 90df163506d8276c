// A source-control provider driven by the test: every function logs its call
// and answers the result the test set for it (0 unless set). Built once whole
// and once without SccQueryInfo, a provider the bridge must refuse.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "korvel_export.h"
#include "scc_api.h"

namespace {

// Keys come in two kinds: a function name, whose value that function returns, and a plain word
// that some function looks up itself, namely "capabilities" or "status0", "status1" and so on for
// the files of SccQueryInfo.
std::map<std::string, std::int32_t> g_numbers;
std::map<std::string, std::string> g_texts;
// Holds one line per call, in call order, until the reset. Its address also serves as the context
// that SccInitialize hands out, so the object has to outlive the calls.
std::string g_log;

// Uses find rather than operator[], so asking for a key that was not set yields 0 without adding
// it to the map.
std::int32_t number(const std::string& key) {
    auto it = g_numbers.find(key);
    return it == g_numbers.end() ? 0 : it->second;
}

// A null pointer shows up as "(null)" in the log and so stays distinct from an empty string.
// Building a std::string straight from null would be undefined.
std::string text(const char* s) { return s ? s : "(null)"; }

// Joins the names with commas and no escaping: "a" and "b" give "a,b". With a count of 0 the array
// is not read, so it may be null then.
std::string fileText(std::int32_t count, const char** files) {
    std::string out;
    for (std::int32_t i = 0; i < count; ++i) out += (i ? "," : "") + text(files[i]);
    return out;
}

// The function name is both the first word of the log line and the key of the result, so a test
// sets a result under the name it later finds in the log. The line is written whatever the result
// is, so calls answered with an error are logged too. An empty line leaves no trailing space.
std::int32_t answer(const std::string& function, const std::string& line) {
    g_log += function + (line.empty() ? "" : " " + line) + "\n";
    return number(function);
}

// N must be the full size of the buffer, terminator included: snprintf cuts longer text to N - 1
// characters and still terminates it. An unset key gives an empty string.
template <std::size_t N>
void fill(char* buffer, const std::string& key) {
    std::snprintf(buffer, N, "%s", g_texts[key].c_str());
}

}  // namespace

extern "C" {

KORVEL_EXPORT void sccscriptSet(const char* key, std::int32_t value) { g_numbers[key] = value; }
KORVEL_EXPORT void sccscriptSetText(const char* key, const char* value) { g_texts[key] = value; }
// The pointer leads into g_log itself. A later logged call or a reset may move or change the text,
// so a caller that needs it longer has to copy it first.
KORVEL_EXPORT const char* sccscriptLog() { return g_log.c_str(); }
KORVEL_EXPORT void sccscriptReset() {
    g_numbers.clear();
    g_texts.clear();
    g_log.clear();
}

// The output parameters are filled before the result is looked up, so the caller receives them
// even when the test has set an error for this call. None of the pointers is checked for null.
KORVEL_EXPORT std::int32_t SccInitialize(void** context, korvel::scc::SccWindow, const char* caller,
                                         char* providerName, std::int32_t* capabilities, char* auxPathLabel,
                                         std::int32_t* checkoutCommentLength, std::int32_t* commentLength) {
    *context = &g_log;
    *capabilities = number("capabilities");
    std::snprintf(providerName, korvel::scc::kProviderNameBytes, "Scripted");
    std::snprintf(auxPathLabel, korvel::scc::kProjectTextBytes, "Server");
    *checkoutCommentLength = *commentLength = 100;
    return answer("SccInitialize", "caller=" + text(caller));
}
KORVEL_EXPORT std::int32_t SccUninitialize(void*) { return answer("SccUninitialize", ""); }
KORVEL_EXPORT std::int32_t SccOpenProject(void*, korvel::scc::SccWindow window, char* user, char* projectName,
                                          const char* localPath, char* auxPath, const char* comment, void*,
                                          std::int32_t flags) {
    // The window is logged as 1 or 0, since its address would differ from run to run and could not
    // be compared with a fixed text.
    return answer("SccOpenProject", "window=" + std::to_string(window != nullptr) + " user=" + text(user) +
                                        " project=" + text(projectName) + " folder=" + text(localPath) +
                                        " aux=" + text(auxPath) + " comment=" + text(comment) +
                                        " flags=" + std::to_string(flags));
}
KORVEL_EXPORT std::int32_t SccCloseProject(void*) { return answer("SccCloseProject", ""); }
KORVEL_EXPORT std::int32_t SccGetProjPath(void*, korvel::scc::SccWindow, char* user, char* projectName,
                                          char* localPath, char* auxPath, std::int32_t allowChangePath,
                                          std::int32_t* isNew) {
    // Project and aux path are overwritten whatever the result; user and localPath are only read
    // for the log.
    fill<korvel::scc::kProjectTextBytes>(projectName, "project");
    fill<korvel::scc::kProjectTextBytes>(auxPath, "aux");
    *isNew = 0;
    return answer("SccGetProjPath", "user=" + text(user) + " folder=" + text(localPath) +
                                        " change=" + std::to_string(allowChangePath));
}
KORVEL_EXPORT std::int32_t SccRunScc(void*, korvel::scc::SccWindow, std::int32_t count, const char** files) {
    // Logs only whether an array was passed, not its names, so a null array is fine with any
    // count.
    return answer("SccRunScc", "count=" + std::to_string(count) + " files=" + std::to_string(files != nullptr));
}
KORVEL_EXPORT std::int32_t SccAdd(void*, korvel::scc::SccWindow, std::int32_t count, const char** files,
                                  const char* comment, std::int32_t* options, void*) {
    std::string words;
    // Here options is an array with one entry per file, not the single value that the other file
    // commands take, so it must hold at least count elements. Entries 0 and 1 are logged as "0,1".
    for (std::int32_t i = 0; i < count; ++i) words += (i ? "," : "") + std::to_string(options[i]);
    return answer("SccAdd", "files=" + fileText(count, files) + " comment=" + text(comment) + " options=" + words);
}
// #name turns the macro argument into the string used for both log and result, so the exported
// symbol and its key cannot drift apart.
#define KORVEL_SCRIPTED_COMMENTED(name)                                                                       \
    KORVEL_EXPORT std::int32_t name(void*, korvel::scc::SccWindow, std::int32_t count, const char** files,     \
                                    const char* comment, std::int32_t options, void*) {                        \
        return answer(#name, "files=" + fileText(count, files) + " comment=" + text(comment) +                \
                                 " options=" + std::to_string(options));                                      \
    }
KORVEL_SCRIPTED_COMMENTED(SccCheckout)
KORVEL_SCRIPTED_COMMENTED(SccCheckin)
KORVEL_SCRIPTED_COMMENTED(SccRemove)
#undef KORVEL_SCRIPTED_COMMENTED
#define KORVEL_SCRIPTED_PLAIN(name)                                                                           \
    KORVEL_EXPORT std::int32_t name(void*, korvel::scc::SccWindow, std::int32_t count, const char** files,     \
                                    std::int32_t options, void*) {                                             \
        return answer(#name, "files=" + fileText(count, files) + " options=" + std::to_string(options));       \
    }
KORVEL_SCRIPTED_PLAIN(SccGet)
KORVEL_SCRIPTED_PLAIN(SccUncheckout)
KORVEL_SCRIPTED_PLAIN(SccHistory)
#undef KORVEL_SCRIPTED_PLAIN
KORVEL_EXPORT std::int32_t SccDiff(void*, korvel::scc::SccWindow, const char* file, std::int32_t flags, void*) {
    // The quick comparison and the shown differences answer separately.
    const std::string function = flags == korvel::scc::kDiffShow ? "SccDiffShow" : "SccDiff";
    // The key is chosen by exact equality: flags that combine kDiffShow with another bit are
    // logged and answered as "SccDiff".
    return answer(function, "file=" + text(file) + " flags=" + std::to_string(flags));
}
KORVEL_EXPORT std::int32_t SccProperties(void*, korvel::scc::SccWindow, const char* file) {
    return answer("SccProperties", "file=" + text(file));
}
#ifndef SCCSCRIPT_WITHOUT_QUERYINFO
KORVEL_EXPORT std::int32_t SccQueryInfo(void*, std::int32_t count, const char** files, std::int32_t* status) {
    // The status key is the position in this call, not the file name: the second file gets
    // "status1" whichever file it is, and 0 if that key is unset.
    for (std::int32_t i = 0; i < count; ++i) status[i] = number("status" + std::to_string(i));
    return answer("SccQueryInfo", "files=" + fileText(count, files));
}
#endif

}  // extern "C"
