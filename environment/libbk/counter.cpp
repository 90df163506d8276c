/*
 * Charges steady-clock nanoseconds to numbered bins through a stack: entering pushes a bin with
 * its start time and returns its depth as the handle, and reverting to that handle pops and
 * charges.
 */
#include <chrono>

#include "libbk.h"

namespace {
uint64_t now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
}  // namespace

bkCpuCycleCounter::bkCpuCycleCounter() = default;

bool bkCpuCycleCounter::isEnabled() const { return enabled_; }
void bkCpuCycleCounter::setEnabled(bool enabled) { enabled_ = enabled; }

int bkCpuCycleCounter::privateEnterBin(int bin) {
    if (!enabled_ || bin < 0 || bin >= kBins || depth_ >= kBins) return -1;
    stackBin_[depth_] = bin;
    stackStart_[depth_] = now();
    return depth_++;
}

void bkCpuCycleCounter::privateRevertBin(int handle) {
    // The -1 of a refused entry ends here too.
    if (handle < 0 || handle >= depth_) return;
    const uint64_t t = now();
    // Leaving a bin also leaves every bin entered inside it and not left.
    while (depth_ > handle) {
        --depth_;
        const int bin = stackBin_[depth_];
        // Nested time counts in both bins: entered at 100 and 130 and left together at 200, they
        // gain 100 and 70.
        ticks_[bin] += t - stackStart_[depth_];
        ++entries_[bin];
    }
}

uint64_t bkCpuCycleCounter::binTicks(int bin) const { return (bin >= 0 && bin < kBins) ? ticks_[bin] : 0; }
uint64_t bkCpuCycleCounter::binEntries(int bin) const { return (bin >= 0 && bin < kBins) ? entries_[bin] : 0; }
