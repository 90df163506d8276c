#include "operation_table.h"

#include <vector>

namespace h5bridge {

namespace {

#define H5BRIDGE_OPERATION(name) CommandRow{#name, op_##name},
const CommandRow kOperationRows[] = {
#include "operations.def"
};
#undef H5BRIDGE_OPERATION

const korvel::CommandTable& operationTable() {
    static const korvel::CommandTable table{kOperationRows};
    return table;
}

// Built while the module loads, before its first call.
[[maybe_unused]] const bool kTableBuilt = (operationTable(), true);

}  // namespace

CommandHandler findOperation(std::string_view name) {
    const CommandRow* row = operationTable().find(name);
    return row ? row->handler : nullptr;
}

CommandHandler findOperation(const krArray* name) {
    const CommandRow* row = operationTable().find(name);
    return row ? row->handler : nullptr;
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
