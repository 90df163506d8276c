#pragma once
// The command-table gateway shared by the modules whose first argument names
// a command: a static table of rows (command name, handler and, where the
// module keeps them, the lowest and highest argument count), searched
// exactly and case-sensitively with the first argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error_id.h"
#include "libkr.h"

namespace korvel {

struct CommandRow;

// A char array's characters as text in `room`, where they are all ASCII
// and no NUL and fit it; none otherwise. Names a module looks up (commands,
// constants) are such text, so an array that has none matches no name: it
// is looked up without making text of it.
template <std::size_t N>
std::optional<std::string_view> asciiCharacters(const krArray* a, char (&room)[N]) {
    const std::size_t count = krGetNumberOfElements(a);
    if (count > N) return std::nullopt;
    const krChar* characters = krGetChars(a);
    for (std::size_t i = 0; i < count; ++i) {
        if (characters[i] == 0 || characters[i] > 0x7f) return std::nullopt;
        room[i] = static_cast<char>(characters[i]);
    }
    return std::string_view(room, count);
}

// Results wanted, result slots, the arguments after the command name (count
// may be 0) and the matched row (null where a module passes none).
using CommandHandler = void (*)(int32_t nlhs, krArray* plhs[], int32_t nrhs, const krArray* prhs[],
                                const CommandRow* row);

inline constexpr int32_t kNoArgBound = -1;

struct CommandRow {
    const char* name;
    CommandHandler handler;
    int32_t minArgs = kNoArgBound;  // lowest number of arguments after the name
    int32_t maxArgs = kNoArgBound;  // highest number of arguments after the name

    // True when the row keeps no bounds or nrhs lies within them.
    bool acceptsArgCount(int32_t nrhs) const {
        return (minArgs == kNoArgBound || nrhs >= minArgs) && (maxArgs == kNoArgBound || nrhs <= maxArgs);
    }
};

// Built once from a module's static rows; lookups compare the whole text
// byte for byte (no case folding, no prefix match, no trimming).
class CommandTable {
public:
    explicit CommandTable(std::span<const CommandRow> rows) {
        index_.reserve(rows.size());
        for (const CommandRow& r : rows) index_.push_back(&r);
        std::sort(index_.begin(), index_.end(), [](const CommandRow* a, const CommandRow* b) {
            return std::string_view(a->name) < std::string_view(b->name);
        });
        byName_.reserve(rows.size());
        for (const CommandRow& r : rows) byName_.emplace(r.name, &r);
    }

    // The row named by a char array, without making text of it (see
    // asciiCharacters): a module's gateway looks every call's command up so.
    const CommandRow* find(const krArray* name) const {
        char room[kLongestLookedUp];
        const std::optional<std::string_view> text = asciiCharacters(name, room);
        if (!text) return nullptr;
        const auto found = byName_.find(*text);
        return found == byName_.end() ? nullptr : found->second;
    }

    const CommandRow* find(std::string_view name) const {
        auto it = std::lower_bound(index_.begin(), index_.end(), name,
                                   [](const CommandRow* r, std::string_view n) { return std::string_view(r->name) < n; });
        if (it != index_.end() && std::string_view((*it)->name) == name) return *it;
        return nullptr;
    }

    // Every command name in byte order.
    std::vector<std::string_view> names() const {
        std::vector<std::string_view> out;
        out.reserve(index_.size());
        for (const CommandRow* r : index_) out.emplace_back(r->name);
        return out;
    }

    std::size_t size() const { return index_.size(); }

private:
    static constexpr std::size_t kLongestLookedUp = 128;
    std::vector<const CommandRow*> index_;
    std::unordered_map<std::string_view, const CommandRow*> byName_;
};

// Steps 1 and 2 of every command-table gateway: at least one argument
// ("KORVEL:<module>:tooFewArguments") and a char first argument
// ("KORVEL:<module>:firstArgNotChar"); both raise and do not return.
// Returns the command name (the first argument's text).
// checkCommandArgument makes the two checks alone, for a module that looks
// the name up without making text of it first; commandNameText is the text.
inline void checkCommandArgument(std::string_view moduleWord, int32_t nrhs, const krArray* prhs[]) {
    if (nrhs < 1) {
        krErrMsgIdAndTxt(errorId(moduleWord, "tooFewArguments").c_str(), "Must provide at least one input argument.");
    }
    if (!krIsChar(prhs[0])) {
        krErrMsgIdAndTxt(errorId(moduleWord, "firstArgNotChar").c_str(), "First argument must be a function string.");
    }
}

inline std::string commandNameText(const krArray* name) {
    // Every character counts: a NUL inside the text must not cut it down to
    // another command's name.
    char* text = krArrayToString(name);
    std::string result = text ? std::string(text, krGetNumberOfElements(name)) : std::string();
    krFree(text);
    return result;
}

inline std::string commandNameArgument(std::string_view moduleWord, int32_t nrhs, const krArray* prhs[]) {
    checkCommandArgument(moduleWord, nrhs, prhs);
    return commandNameText(prhs[0]);
}

}  // namespace korvel
