#include "operation_table.h"

#include <atomic>
#include <cstring>
#include <string>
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

// Built while the module loads, before its first call.
[[maybe_unused]] const bool kTableBuilt = (operationTable(), rowNamesAsCharacters(), true);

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

CommandHandler findOperation(const krArray* name) {
    const std::size_t last = lastFound.load(std::memory_order_relaxed);
    if (last < kOperationCount) {
        const std::u16string& lastName = rowNamesAsCharacters()[last];
        if (krGetNumberOfElements(name) == lastName.size() &&
            std::memcmp(krGetChars(name), lastName.data(), lastName.size() * sizeof(krChar)) == 0) {
            return kOperationRows[last].handler;
        }
    }
    const CommandRow* row = operationTable().find(name);
    if (!row) return nullptr;
    lastFound.store(static_cast<std::size_t>(row - kOperationRows), std::memory_order_relaxed);
    return row->handler;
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
