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
    bool libraryIdentifier;
};

// Identifiers are stored as the gateway encodes them; the encoding of an
// identifier is an integer below 2^51, exact in both int64 and double.
int64_t libraryIdentifier(hid_t id) { return static_cast<int64_t>(encodeHid(id)); }

int64_t accessFlag(int64_t value) {
    H5check();
    return value;
}

#define H5BRIDGE_VALUE_fixed(v) int64_t(v)
#define H5BRIDGE_VALUE_flag(v) accessFlag(v)
#define H5BRIDGE_VALUE_library(v) libraryIdentifier(v)
#define H5BRIDGE_IDENTIFIER_fixed false
#define H5BRIDGE_IDENTIFIER_flag false
#define H5BRIDGE_IDENTIFIER_library true
#define H5BRIDGE_CONSTANT(name, kind, value) ConstantRow{name, H5BRIDGE_VALUE_##kind(value), H5BRIDGE_IDENTIFIER_##kind},

// Built in table order when the module is loaded: the library rows start
// the library and register the six file drivers.
const std::vector<ConstantRow>& constantRows() {
    static const std::vector<ConstantRow> rows = {
#include "constants.def"
    };
    return rows;
}

#undef H5BRIDGE_CONSTANT

// A repeated name keeps its first row.
const std::map<std::string, int64_t, std::less<>>& constantMap() {
    static const std::map<std::string, int64_t, std::less<>> map = [] {
        std::map<std::string, int64_t, std::less<>> m;
        for (const ConstantRow& row : constantRows()) m.emplace(row.name, row.value);
        return m;
    }();
    return map;
}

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
[[maybe_unused]] const bool kTablesBuilt = (constantMap(), enumTables(), isPredefinedDatatype(0), true);

std::string enumId(const char* condition) { return korvel::errorId(kModuleWord, "hdf5_enum_get_value", condition); }

}  // namespace

double get_constant_value(const std::string& name) {
    const auto& map = constantMap();
    auto it = map.find(name);
    if (it == map.end()) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, "get_constant_value").c_str(), "Value (%s) not found in library.",
                         name.c_str());
    }
    return static_cast<double>(it->second);
}

bool isPredefinedDatatype(hid_t id) {
    static const std::unordered_set<hid_t> types = [] {
        std::unordered_set<hid_t> set;
        for (const ConstantRow& row : constantRows()) {
            if (row.libraryIdentifier && std::string_view(row.name).starts_with("H5T_")) {
                set.insert(decodeHid(static_cast<double>(row.value)));
            }
        }
        return set;
    }();
    return types.count(id) > 0;
}

double get_constant_value(const krArray* name) {
    // The names of the map, hashed: looked up on every read and write that
    // names its memory type.
    static const std::unordered_map<std::string_view, int64_t> byName(constantMap().begin(), constantMap().end());
    // The name found last, in the array's characters, compared as one block
    // before anything is converted or hashed: a caller reading in a loop
    // names the same type at every call. No name of the map holds a NUL or
    // a character beyond ASCII, so only the same characters match it.
    static std::u16string lastName;
    static double lastValue = 0;
    if (!lastName.empty() && holdsCharacters(name, lastName)) return lastValue;
    char room[64];
    if (const std::optional<std::string_view> text = korvel::asciiCharacters(name, room)) {
        const auto found = byName.find(*text);
        if (found != byName.end()) {
            lastName.assign(found->first.begin(), found->first.end());
            lastValue = static_cast<double>(found->second);
            return lastValue;
        }
    }
    return get_constant_value(unpackName(name));
}

std::vector<std::string_view> constantNames() {
    std::vector<std::string_view> names;
    for (const auto& entry : constantMap()) names.emplace_back(entry.first);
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
