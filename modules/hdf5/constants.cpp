#include "constants.h"

#include <hdf5.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "arguments.h"
#include "command_table.h"
#include "h5bridge.h"
#include "identifiers.h"
#include "numeric.h"

namespace h5bridge {
namespace {

struct ConstantRow {
    const char* name;
    int64_t value;
    // How a library row's identifier is read (null for the other rows).
    hid_t (*readIdentifier)();
};

// Identifiers are stored as the gateway encodes them; the encoding of an
// identifier is an integer below 2^51, exact in both int64 and double. A
// read that failed (the library could not start) stores a negative value.
int64_t libraryIdentifier(hid_t id) { return static_cast<int64_t>(encodeHid(id)); }

int64_t accessFlag(int64_t value) {
    H5check();
    return value;
}

#define H5BRIDGE_VALUE_fixed(v) int64_t(v)
#define H5BRIDGE_VALUE_flag(v) accessFlag(v)
#define H5BRIDGE_VALUE_library(v) libraryIdentifier(v)
#define H5BRIDGE_READ_fixed(v) nullptr
#define H5BRIDGE_READ_flag(v) nullptr
#define H5BRIDGE_READ_library(v) +[]() -> hid_t { return v; }
#define H5BRIDGE_CONSTANT(name, kind, value) ConstantRow{name, H5BRIDGE_VALUE_##kind(value), H5BRIDGE_READ_##kind(value)},

// The rows, built in table order when the module is loaded (the library
// rows start the library and register the six file drivers), and what is
// looked up in them. A library row whose reading failed (the library did
// not start, for want of memory or otherwise) is read again at the next
// lookup, and the lookups are made anew from the rows, until every one has
// been read: a failure at load never leaves a wrong value for the rest of
// the process.
class ConstantTable {
public:
    static ConstantTable& instance() {
        static ConstantTable table;
        table.settle();
        return table;
    }
    bool settled() const { return settled_; }
    // A repeated name keeps its first row.
    const std::map<std::string, int64_t, std::less<>>& byName() const { return byName_; }
    // The same names hashed (looked up on every read and write that names
    // its memory type).
    const std::unordered_map<std::string_view, int64_t>& hashed() const { return hashed_; }
    const std::unordered_set<hid_t>& predefinedTypes() const { return predefinedTypes_; }

private:
    ConstantTable()
        : rows_{
#include "constants.def"
          } {
    }

    void settle() {
        if (settled_) return;
        bool everyRowRead = true;
        for (ConstantRow& row : rows_) {
            if (row.readIdentifier && row.value < 0) row.value = libraryIdentifier(row.readIdentifier());
            everyRowRead = everyRowRead && !(row.readIdentifier && row.value < 0);
        }
        byName_.clear();
        hashed_.clear();
        predefinedTypes_.clear();
        for (const ConstantRow& row : rows_) {
            byName_.emplace(row.name, row.value);
            if (row.readIdentifier && row.value >= 0 && std::string_view(row.name).starts_with("H5T_")) {
                predefinedTypes_.insert(decodeHid(static_cast<double>(row.value)));
            }
        }
        hashed_.insert(byName_.begin(), byName_.end());
        settled_ = everyRowRead;
    }

    std::vector<ConstantRow> rows_;
    std::map<std::string, int64_t, std::less<>> byName_;
    std::unordered_map<std::string_view, int64_t> hashed_;
    std::unordered_set<hid_t> predefinedTypes_;
    bool settled_ = false;
};

#undef H5BRIDGE_CONSTANT

struct EnumRow {
    const char* name;
    int32_t value;
};

class EnumTable {
public:
    explicit EnumTable(std::initializer_list<EnumRow> rows) {
        for (const EnumRow& r : rows) byName_.emplace(r.name, r.value);
    }
    int32_t count() const { return static_cast<int32_t>(byName_.size()); }
    const int32_t* find(std::string_view name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, int32_t, std::less<>> byName_;
};

#define H5BRIDGE_ENUM(type, ...) EnumTable({__VA_ARGS__}),
const std::vector<EnumTable>& enumTables() {
    static const std::vector<EnumTable> tables = {
#include "enums.def"
    };
    return tables;
}
#undef H5BRIDGE_ENUM

// Everything is built while the module loads, before its first call.
[[maybe_unused]] const bool kTablesBuilt = (ConstantTable::instance(), enumTables(), true);

std::string enumId(const char* condition) { return korvel::errorId(kModuleWord, "hdf5_enum_get_value", condition); }

}  // namespace

double get_constant_value(const std::string& name) {
    const auto& map = ConstantTable::instance().byName();
    auto it = map.find(name);
    if (it == map.end()) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, "get_constant_value").c_str(), "Value (%s) not found in library.",
                         name.c_str());
    }
    return static_cast<double>(it->second);
}

bool isPredefinedDatatype(hid_t id) { return ConstantTable::instance().predefinedTypes().count(id) > 0; }

double get_constant_value(const krArray* name) {
    const ConstantTable& table = ConstantTable::instance();
    // The name found last, in the array's characters, compared as one block
    // before anything is converted or hashed: a caller reading in a loop
    // names the same type at every call. No name of the map holds a NUL or
    // a character beyond ASCII, so only the same characters match it. Kept
    // only from a table whose every row was read.
    static std::u16string lastName;
    static double lastValue = 0;
    if (!lastName.empty() && holdsCharacters(name, lastName)) return lastValue;
    char room[64];
    if (const std::optional<std::string_view> text = korvel::asciiCharacters(name, room)) {
        const auto found = table.hashed().find(*text);
        if (found != table.hashed().end()) {
            if (table.settled()) lastName.assign(found->first.begin(), found->first.end());
            lastValue = static_cast<double>(found->second);
            return lastValue;
        }
    }
    return get_constant_value(unpackName(name));
}

std::vector<std::string_view> constantNames() {
    std::vector<std::string_view> names;
    for (const auto& entry : ConstantTable::instance().byName()) names.emplace_back(entry.first);
    return names;
}

int32_t hdf5_enum_get_value(EnumType type, const krArray* argument) {
    const EnumTable& table = enumTables()[static_cast<size_t>(type)];
    if (krIsChar(argument)) {
        const std::string text = unpackName(argument);
        if (const int32_t* value = table.find(text)) return *value;
        krErrMsgIdAndTxt(enumId("badStringInput").c_str(), "Unable to match \"%s\" to any allowed string inputs.",
                         text.c_str());
    }
    const bool realScalar = (krIsLogical(argument) || krIsNumeric(argument)) && !krIsComplex(argument) &&
                            !krIsSparse(argument) && krGetNumberOfElements(argument) == 1;
    if (!realScalar) {
        krErrMsgIdAndTxt(enumId("badInput").c_str(),
                         "Invalid input type provided. Only string and numeric scalars are allowed.");
    }
    const int32_t v = saturatingCast<int32_t>(krGetScalar(argument));
    if (v < 0 || v >= table.count()) {
        krErrMsgIdAndTxt(enumId("badNumericInput").c_str(),
                         "Invalid input value (%d) specified. Valid values are whole numbers less than %d.", v,
                         table.count());
    }
    return v;
}

}  // namespace h5bridge
