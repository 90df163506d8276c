#pragma once
// Data-file fixtures: a header record of a class whose data the data-file
// format does not keep (name, flags, class, dimensions, as the file stores
// them), to append to a file written through the library.
#include <cstdint>
#include <string>
#include <vector>

#include "libkr.h"

namespace korvel::test {

inline std::string dataFileHeaderRecord(const std::string& name, krClassID cls, std::vector<std::uint64_t> dims) {
    std::string r;
    auto le = [&r](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) r.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    le(name.size(), 4);
    r += name;
    le(0, 1);
    le(static_cast<std::uint64_t>(cls), 1);
    le(dims.size(), 2);
    for (auto d : dims) le(d, 8);
    return r;
}

}  // namespace korvel::test
