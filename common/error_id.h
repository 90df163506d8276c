#pragma once
// Error identifiers are colon-separated words: "KORVEL", the module or
// builtin word, then one or two words for the operation and the condition
// ("KORVEL:h5bridge:H5Dopen:badInputArgumentCount").
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view kErrorIdProduct = "KORVEL";

// "KORVEL:" + the words joined by ':'.
template <typename... Words>
std::string errorId(std::string_view module, const Words&... words) {
    std::string id(kErrorIdProduct);
    id += ':';
    id += module;
    ((id += ':', id += std::string_view(words)), ...);
    return id;
}

}  // namespace korvel
