#pragma once
// The OperationTable and its lookups.
#include <string_view>

#include "h5bridge.h"

namespace h5bridge {

// The handler whose row name is exactly the name, or null.
CommandHandler findOperation(std::string_view name);
// The same for the name's char array, without making text of it.
CommandHandler findOperation(const krArray* name);
// A new N-by-1 cell array of every operation name in byte order.
krArray* getOperationNames();

}  // namespace h5bridge
