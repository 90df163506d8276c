#include "operation_table.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace h5bridge {

namespace {

#define H5BRIDGE_OPERATION(name) CommandRow{#name, op_##name},
const CommandRow kOperationRows[] = {
#include "operations.def"
};
#undef H5BRIDGE_OPERATION

constexpr std::size_t kOperationCount = sizeof(kOperationRows) / sizeof(kOperationRows[0]);

const korvel::CommandTable& operationTable() {
    static const korvel::CommandTable table{kOperationRows};
    return table;
}

// Each row's name in the characters of a char array, by row: the name found
// last is compared with a call's name as one block of memory.
const std::vector<std::u16string>& rowNamesAsCharacters() {
    static const std::vector<std::u16string> names = [] {
        std::vector<std::u16string> out;
        out.reserve(kOperationCount);
        for (const CommandRow& row : kOperationRows) out.emplace_back(row.name, row.name + std::strlen(row.name));
        return out;
    }();
    return names;
}

// By row, whether the operation may change a property list. A new
// operation of the family counts as one that may unless it is named as a
// reader here.
const std::vector<bool>& rowsChangingLists() {
    static const std::vector<bool> changing = [] {
        constexpr std::string_view kReaders[] = {"H5Pget",   "H5Pequal",  "H5Pexist",           "H5Pisa_class",
                                                 "H5Pcreate", "H5Pcopy",  "H5Pfill_value_defined", "H5Pall_filters_avail",
                                                 "H5Piterate"};
        std::vector<bool> out;
        out.reserve(kOperationCount);
        for (const CommandRow& row : kOperationRows) {
            const std::string_view name = row.name;
            bool reader = false;
            for (std::string_view r : kReaders) reader = reader || name.starts_with(r);
            out.push_back(name.starts_with("H5P") && !reader);
        }
        return out;
    }();
    return changing;
}

// Built while the module loads, before its first call.
[[maybe_unused]] const bool kTableBuilt = (operationTable(), rowNamesAsCharacters(), rowsChangingLists(), true);

// The row found last: a program calls one operation many times in a row,
// and comparing its name again costs less than copying and hashing it.
// Every character is compared and the lengths must agree, so a longer or
// shorter name, or one with a NUL or a non-ASCII character (no row name
// has either), never matches it.
std::atomic<std::size_t> lastFound{kOperationCount};

}  // namespace

CommandHandler findOperation(std::string_view name) {
    const CommandRow* row = operationTable().find(name);
    return row ? row->handler : nullptr;
}

FoundOperation findOperation(const krArray* name) {
    std::size_t index = lastFound.load(std::memory_order_relaxed);
    const bool lastMatches = index < kOperationCount && [&] {
        const std::u16string& lastName = rowNamesAsCharacters()[index];
        return krGetNumberOfElements(name) == lastName.size() &&
               std::memcmp(krGetChars(name), lastName.data(), lastName.size() * sizeof(krChar)) == 0;
    }();
    if (!lastMatches) {
        const CommandRow* row = operationTable().find(name);
        if (!row) return {};
        index = static_cast<std::size_t>(row - kOperationRows);
        lastFound.store(index, std::memory_order_relaxed);
    }
    return {kOperationRows[index].handler, rowsChangingLists()[index]};
}

krArray* getOperationNames() {
    const std::vector<std::string_view> names = operationTable().names();
    krArray* cell = krCreateCellMatrix_730(names.size(), 1);
    for (size_t i = 0; i < names.size(); ++i) {
        krSetCell_730(cell, i, krCreateStringFromNChars_730(names[i].data(), names[i].size()));
    }
    return cell;
}

}  // namespace h5bridge
