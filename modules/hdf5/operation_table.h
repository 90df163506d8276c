#pragma once
// The OperationTable and its lookups.
#include <string_view>

#include "h5bridge.h"

namespace h5bridge {

// The handler whose row name is exactly the name, or null.
CommandHandler findOperation(std::string_view name);
// The same for the name's char array, without making text of it, with
// whether the operation may change a property list: any of the list
// family's but those that only read or make a new list. (The library's
// default lists are changed through their identifiers like any other.)
struct FoundOperation {
    CommandHandler handler = nullptr;
    bool mayChangeLists = false;
};
FoundOperation findOperation(const krArray* name);
// A new N-by-1 cell array of every operation name in byte order.
krArray* getOperationNames();

}  // namespace h5bridge
