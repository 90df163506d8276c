#pragma once
// Checked conversion of a double argument to a narrower number: a value
// outside the target's range is refused before it is truncated, never
// wrapped.
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace korvel {

// A double converts to T when its value truncated toward zero lies in T's
// range (NaN never converts); floats take any magnitude up to the largest
// finite float. The bounds are compared after truncation because lowest - 1
// is not a double for 64-bit types: it would round to lowest and refuse it.
template <typename T>
std::optional<T> checkedConvert(double x) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::fabs(x) > static_cast<double>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(x);
    } else {
        // lowest is a power of two (or zero) and max + 1 one too, so both are
        // exact doubles whatever the width of T.
        constexpr double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
        constexpr double above = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        const double whole = std::trunc(x);
        if (!(whole >= lowest && whole < above)) return std::nullopt;
        return static_cast<T>(whole);
    }
}

}  // namespace korvel
