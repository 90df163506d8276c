#pragma once
// The command-table gateway shared by the modules whose first argument names
// a command: a static table of rows (command name, handler and, where the
// module keeps them, the lowest and highest argument count), searched
// exactly and case-sensitively with the first argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error_id.h"
#include "libkr.h"

namespace korvel {

struct CommandRow;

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
    std::vector<const CommandRow*> index_;
};

// Steps 1 and 2 of every command-table gateway: at least one argument
// ("KORVEL:<module>:tooFewArguments") and a char first argument
// ("KORVEL:<module>:firstArgNotChar"); both raise and do not return.
// Returns the command name (the first argument's text).
inline std::string commandNameArgument(std::string_view moduleWord, int32_t nrhs, const krArray* prhs[]) {
    if (nrhs < 1) {
        krErrMsgIdAndTxt(errorId(moduleWord, "tooFewArguments").c_str(), "Must provide at least one input argument.");
    }
    if (!krIsChar(prhs[0])) {
        krErrMsgIdAndTxt(errorId(moduleWord, "firstArgNotChar").c_str(), "First argument must be a function string.");
    }
    // Every character counts: a NUL inside the text must not cut it down to
    // another command's name.
    char* text = krArrayToString(prhs[0]);
    std::string name = text ? std::string(text, krGetNumberOfElements(prhs[0])) : std::string();
    krFree(text);
    return name;
}

}  // namespace korvel
