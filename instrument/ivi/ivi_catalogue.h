#pragma once
// The interface types that one description reads: each is read when a way
// first reaches it and kept, unchanged, for every later way.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ivi_com.h"

namespace korvel::ivi {

class TypeCatalogue {
public:
    TypeCatalogue();
    TypeCatalogue(const TypeCatalogue&) = delete;
    TypeCatalogue& operator=(const TypeCatalogue&) = delete;

    // The catalogue's number for an interface type, known by its name. A
    // type whose attributes cannot be read is the one blank type without
    // members; none when its name cannot be read.
    std::optional<std::size_t> idOf(ole::ITypeInfo* info);
    // The type, read the first time it is asked for.
    std::shared_ptr<const InterfaceType> read(std::size_t id);
    // How many types the catalogue knows (read or not).
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        ComRef<ole::ITypeInfo> info;  // null for the blank type
        std::shared_ptr<const InterfaceType> type;  // null until read
    };
    std::vector<Entry> entries_;
    std::map<std::string, std::size_t> byName_;
    TypeReading reading_;
};

}  // namespace korvel::ivi
