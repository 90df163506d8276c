#pragma once
// Handles of an outside library (a TIFF*, a CDF id) cross to the environment
// as small identifiers: 64-bit pointers do not fit the 32-bit slots the
// interfaces were designed for. Identifiers count up from 1 and are never
// given out twice while the module is loaded, so a closed file's identifier
// can never reach another file.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace korvel {

template <typename Handle>
class HandleTable {
public:
    using Id = uint32_t;

    // Records an open handle and returns its new identifier; std::nullopt
    // once every 32-bit identifier has been used.
    std::optional<Id> add(Handle handle) {
        if (next_ == 0) return std::nullopt;
        const Id id = next_++;
        open_.emplace(id, handle);
        return id;
    }

    // The handle of an identifier that is open, or std::nullopt.
    std::optional<Handle> find(Id id) const {
        auto it = open_.find(id);
        if (it == open_.end()) return std::nullopt;
        return it->second;
    }

    bool contains(Id id) const { return open_.count(id) != 0; }

    // Forgets an identifier (its number stays used).
    void remove(Id id) { open_.erase(id); }

    // The open (identifier, handle) of the lowest identifier, forgotten;
    // std::nullopt when none is open. It allocates nothing, so a module can
    // close everything left open one by one even when memory has run out.
    std::optional<std::pair<Id, Handle>> takeFirst() {
        if (open_.empty()) return std::nullopt;
        auto node = open_.extract(open_.begin());
        return std::pair<Id, Handle>(node.key(), node.mapped());
    }

    std::size_t size() const { return open_.size(); }

private:
    std::map<Id, Handle> open_;
    Id next_ = 1;
};

}  // namespace korvel
