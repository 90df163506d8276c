// The process-wide settings of the sparse solvers and their exchange
// functions. A new value outside its range (NaN included) is ignored, so a
// negative number leaves a setting as it is.
#include <climits>
#include <cmath>

#include "sparse_core.h"
#include "sparse_services.h"

namespace korvel::numfactor {

int spumoni = 0;
SparseSolverSettingsRecord SparseSolverSettings;
MinimumDegreeSettingsRecord MinimumDegreeSettings;

int sparseQrUsesSuiteSparse() { return SparseSolverSettings.useSuiteSparseQR; }

namespace {

// One exchanged value: where it lives and the range a new value must lie in.
struct SettingSlot {
    int* integer;        // stored truncated toward zero, or
    double* real;        // stored as given
    int* alsoInteger;    // a switch that follows the stored integer
    double low;
    double high;

    double current() const { return integer ? static_cast<double>(*integer) : *real; }
    void offer(double v) const {
        if (!(v >= low && v <= high)) return;  // NaN fails both tests
        if (real) {
            *real = v;
            return;
        }
        // Beyond the integer range the largest integer stands in (an
        // addend or period that large keeps every column eligible).
        const double whole = std::trunc(v);
        *integer = whole >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(whole);
        if (alsoInteger) *alsoInteger = *integer;
    }
};

constexpr double kNoLimit = HUGE_VAL;

template <std::size_t N>
double* exchange(const SettingSlot (&slots)[N], double* block, const double* newValues) {
    for (std::size_t i = 0; i < N; ++i) block[i] = slots[i].current();
    if (newValues)
        for (std::size_t i = 0; i < N; ++i) slots[i].offer(newValues[i]);
    return block;
}

}  // namespace

double* exchangeSparseSolverSettings(const double* newValues) {
    SparseSolverSettingsRecord& s = SparseSolverSettings;
    const SettingSlot slots[] = {
        {&s.reorderOwnPaths, nullptr, nullptr, 0, kNoLimit},
        {&s.reorderLibraries, nullptr, nullptr, 0, kNoLimit},
        {nullptr, &s.umfpackPivotTolerance, nullptr, 0, 1},
        {nullptr, &s.bandDensity, nullptr, 0, 1},
        {&s.useUmfpack, nullptr, nullptr, 0, kNoLimit},
        {nullptr, &s.umfpackSymmetricPivotTolerance, nullptr, 0, 1},
        {nullptr, &s.ma57PivotTolerance, nullptr, 0, 0.5},
        {&s.useCholmod, nullptr, nullptr, 0, kNoLimit},
        {&s.useMa57, nullptr, nullptr, 0, kNoLimit},
        {&s.useSuiteSparseQR, nullptr, nullptr, 0, kNoLimit},
    };
    return exchange(slots, static_cast<double*>(krMalloc(10 * sizeof(double))), newValues);
}

double* exchangeMinimumDegreeSettings(const double* newValues) {
    MinimumDegreeSettingsRecord& s = MinimumDegreeSettings;
    const SettingSlot slots[] = {
        {nullptr, &s.thresholdMultiplier, nullptr, 1, kNoLimit},
        {&s.thresholdAddend, nullptr, nullptr, 0, kNoLimit},
        {&s.exactDegrees, nullptr, nullptr, 0, kNoLimit},
        {&s.amalgamationPeriod, nullptr, &s.amalgamationSwitch, 0, kNoLimit},
        {&s.rowReductionPeriod, nullptr, &s.rowReductionSwitch, 0, kNoLimit},
        {nullptr, &s.denseRowFraction, nullptr, 0, kNoLimit},
    };
    return exchange(slots, static_cast<double*>(krCalloc(6, sizeof(double))), newValues);
}

}  // namespace korvel::numfactor
