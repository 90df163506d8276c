#pragma once
// Checked conversion of a double argument to a narrower number: a value
// outside the target's range is refused before it is truncated, never
// wrapped.
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace korvel {

// A double converts to T when it lies strictly between lowest - 1 and
// highest + 1 (truncation toward zero; NaN never converts); floats take any
// magnitude up to the largest finite float.
template <typename T>
std::optional<T> checkedConvert(double x) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::fabs(x) > static_cast<double>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(x);
    } else {
        constexpr double below = static_cast<double>(std::numeric_limits<T>::lowest()) - 1.0;
        constexpr double above = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        if (!(x > below && x < above)) return std::nullopt;
        return static_cast<T>(x);
    }
}

}  // namespace korvel
