#include "platform/memory.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <limits>

namespace korvel::platform {

std::size_t machineMemoryBytes() {
    static const std::size_t total = [] {
        struct sysinfo info {};
        if (sysinfo(&info) != 0) return std::numeric_limits<std::size_t>::max();
        const unsigned __int128 bytes =
            (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * std::max<unsigned>(info.mem_unit, 1);
        return bytes > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                               : static_cast<std::size_t>(bytes);
    }();
    return total;
}

}  // namespace korvel::platform
