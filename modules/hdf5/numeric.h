#pragma once
// The one place where a double becomes an integer without a range check of
// the caller's own: NaN gives 0, values beyond the target's range give its
// nearest bound, everything else is truncated toward zero.
#include <cmath>
#include <concepts>
#include <limits>

namespace h5bridge {

template <std::integral T>
T saturatingCast(double x) {
    if (std::isnan(x)) return T{0};
    // Both bounds are powers of two (or zero), so they are exact doubles.
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double aboveHighest = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (x <= lowest) return std::numeric_limits<T>::min();
    if (x >= aboveHighest) return std::numeric_limits<T>::max();
    return static_cast<T>(std::trunc(x));
}

}  // namespace h5bridge
