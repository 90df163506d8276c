// Time values: EPOCH (milliseconds), EPOCH16 (seconds and picoseconds), both
// counted from 0000-01-01 on the proleptic Gregorian calendar without leap
// seconds, and TT2000 (nanoseconds of Terrestrial Time from J2000, leap
// seconds counted through the table below).
#include <cmath>
#include <cstdint>
#include <limits>

#include "cdf.h"
#include "entry_guard.h"

namespace {

constexpr int64_t kDaysTo1970 = 719528;  // 0000-01-01 to 1970-01-01
constexpr double kMsPerDay = 86400000.0;
// Year 10000 begins after 25 cycles of 146097 days, or 315569520000000 ms, and this is one less.
// It is below 2^53, so a double holds each whole millisecond up to it exactly.
constexpr double kMaxEpoch = 315569519999999.0;  // 9999-12-31T23:59:59.999

// Days from 1970-01-01 to a proleptic Gregorian date (year 0 exists).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March here, so January and February belong to the year before and a
    // leap day comes last in its year. 2000-01-01 becomes year 1999, with 306 days gone.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is moved down first to get a floor.
    // January of year 0 has y = -1, which gives era -1 and yoe 399 rather than era 0 and yoe -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Months run from March = 0 to February = 11, and (153 * month + 2) / 5 is the days before
    // each: 0, 31, 61 and so on.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the days from 0000-03-01 to 1970-01-01, 60 fewer than kDaysTo1970. For 2000-01-01
    // the sum is 4 * 146097 + 146037 - 719468 = 10957, the value of kJ2000Days.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, through the same 400-year eras and March-based years; it takes
// days before 1970 as negative numbers.
void civilFromDays(int64_t z, long* y, long* m, long* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The three corrections take the leap days out before dividing by 365. On the last day of an
    // era, doe 146096, they give 145999 / 365 = 399; without the last one the result would be 400,
    // a year outside the era.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Turns the day of the year back into a March-based month: day 306 gives 1532 / 153 = 10,
    // which is January, and the year then goes up by one for January and February.
    const int64_t mp = (5 * doy + 2) / 153;
    *d = long(doy - (153 * mp + 2) / 5 + 1);
    *m = long(mp < 10 ? mp + 3 : mp - 9);
    *y = long(yoe + era * 400 + (*m <= 2));
}

bool leapYear(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

long daysInMonth(long y, long m) {
    static const long days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs m from 1 to 12, as it indexes the table directly.
    return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

bool validDate(long y, long m, long d) {
    // The month is tested before daysInMonth is called, so the order of these conditions keeps its
    // table index in range.
    return y >= 0 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= daysInMonth(y, m);
}

// Second 60 is refused: EPOCH and EPOCH16 count no leap seconds. The TT2000 conversion has its own
// check, which accepts it.
bool validTime(long h, long mi, long s) { return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59; }

bool inRange(long v, long hi) { return v >= 0 && v <= hi; }

// --------------------------------------------------------------- TT2000

struct LeapRow {
    // A row holds from the start of its day until the next row's day. The table must stay in
    // ascending date order, since its readers walk it from the end and stop at the first row that
    // has begun.
    int year, month, day;
    double deltaAt, mjdBase, drift;  // deltaAt + (MJD - mjdBase) * drift seconds
};

// TAI - UTC from 1960; the rows before 1972 drift with the day.
const LeapRow kLeapSeconds[] = {
    {1960, 1, 1, 1.4178180, 37300, 0.001296},  {1961, 1, 1, 1.4228180, 37300, 0.001296},
    {1961, 8, 1, 1.3728180, 37300, 0.001296},  {1962, 1, 1, 1.8458580, 37665, 0.0011232},
    {1963, 11, 1, 1.9458580, 37665, 0.0011232}, {1964, 1, 1, 3.2401300, 38761, 0.001296},
    {1964, 4, 1, 3.3401300, 38761, 0.001296},  {1964, 9, 1, 3.4401300, 38761, 0.001296},
    {1965, 1, 1, 3.5401300, 38761, 0.001296},  {1965, 3, 1, 3.6401300, 38761, 0.001296},
    {1965, 7, 1, 3.7401300, 38761, 0.001296},  {1965, 9, 1, 3.8401300, 38761, 0.001296},
    {1966, 1, 1, 4.3131700, 39126, 0.002592},  {1968, 2, 1, 4.2131700, 39126, 0.002592},
    {1972, 1, 1, 10, 0, 0}, {1972, 7, 1, 11, 0, 0}, {1973, 1, 1, 12, 0, 0}, {1974, 1, 1, 13, 0, 0},
    {1975, 1, 1, 14, 0, 0}, {1976, 1, 1, 15, 0, 0}, {1977, 1, 1, 16, 0, 0}, {1978, 1, 1, 17, 0, 0},
    {1979, 1, 1, 18, 0, 0}, {1980, 1, 1, 19, 0, 0}, {1981, 7, 1, 20, 0, 0}, {1982, 7, 1, 21, 0, 0},
    {1983, 7, 1, 22, 0, 0}, {1985, 7, 1, 23, 0, 0}, {1988, 1, 1, 24, 0, 0}, {1990, 1, 1, 25, 0, 0},
    {1991, 1, 1, 26, 0, 0}, {1992, 7, 1, 27, 0, 0}, {1993, 7, 1, 28, 0, 0}, {1994, 7, 1, 29, 0, 0},
    {1996, 1, 1, 30, 0, 0}, {1997, 7, 1, 31, 0, 0}, {1999, 1, 1, 32, 0, 0}, {2006, 1, 1, 33, 0, 0},
    {2009, 1, 1, 34, 0, 0}, {2012, 7, 1, 35, 0, 0}, {2015, 7, 1, 36, 0, 0}, {2017, 1, 1, 37, 0, 0},
};
constexpr int kLeapRows = int(sizeof kLeapSeconds / sizeof kLeapSeconds[0]);
constexpr int64_t kJ2000Days = 10957;  // 1970-01-01 to 2000-01-01
constexpr int64_t kMjd1970 = 40587;
constexpr int64_t kNs = 1000000000;
constexpr int64_t kTtOffsetNs = 32184000000LL;  // TT - TAI
constexpr int64_t kTtFill = std::numeric_limits<int64_t>::min();

int64_t rowDays(const LeapRow& r) { return daysFromCivil(r.year, r.month, r.day); }

// TAI - UTC in nanoseconds on a day (days from 1970), by the table.
int64_t deltaAtNs(int64_t days) {
    for (int i = kLeapRows - 1; i >= 0; --i) {
        if (days >= rowDays(kLeapSeconds[i])) {
            const LeapRow& r = kLeapSeconds[i];
            // For 1960-01-01 the MJD is 36934, so the offset is 1.417818 - 366 * 0.001296 =
            // 0.943482 s. Rows from 1972 have no drift and give whole seconds.
            const double s = r.deltaAt + (double(days + kMjd1970) - r.mjdBase) * r.drift;
            return int64_t(std::llround(s * 1e9));
        }
    }
    // Days before the first row, 1960-01-01, take an offset of zero.
    return 0;
}

// UTC nanoseconds from J2000 noon counting no leap seconds.
int64_t utcNs(int64_t days, int64_t secondsOfDay, int64_t subNs) {
    // The 43200 moves the origin from midnight to noon: day 10957 at second 43200 gives 0. With
    // the offset of 32 s and TT - TAI added, that moment is TT2000 64184000000.
    return ((days - kJ2000Days) * 86400 - 43200 + secondsOfDay) * kNs + subNs;
}

double computeEPOCHBody(long year, long month, long day, long hour, long minute, long second, long msec) {
    // Everything is checked before any arithmetic, so the milliseconds of the day stay below
    // 86400000.
    if (!validDate(year, month, day) || !validTime(hour, minute, second) || !inRange(msec, 999)) {
        return ILLEGAL_EPOCH_VALUE;
    }
    const int64_t days = daysFromCivil(year, month, day) + kDaysTo1970;
    return double(days) * kMsPerDay + double((hour * 3600 + minute * 60 + second) * 1000 + msec);
}

void EPOCHbreakdownBody(double epoch, long* year, long* month, long* day, long* hour, long* minute, long* second,
                        long* msec) {
    // Written as a negated comparison so that a NaN is caught along with negative values. The
    // zeros given back can't be mistaken for a date, as no real date has month 0.
    if (!(epoch >= 0.0) || epoch > kMaxEpoch) {
        *year = *month = *day = *hour = *minute = *second = *msec = 0;
        return;
    }
    // A fraction of a millisecond is dropped, not rounded, so a time never moves into the next
    // second or day.
    const int64_t ms = int64_t(std::floor(epoch));
    const int64_t days = ms / int64_t(kMsPerDay);
    int64_t rest = ms % int64_t(kMsPerDay);
    civilFromDays(days - kDaysTo1970, year, month, day);
    *msec = long(rest % 1000);
    rest /= 1000;
    *second = long(rest % 60);
    *minute = long(rest / 60 % 60);
    *hour = long(rest / 3600);
}

// Returns 0.0 on success with the seconds in epoch[0] and the picoseconds within that second in
// epoch[1]. On an illegal part epoch is left untouched.
double computeEPOCH16Body(long year, long month, long day, long hour, long minute, long second, long msec, long usec,
                          long nsec, long psec, double epoch[2]) {
    if (!validDate(year, month, day) || !validTime(hour, minute, second) || !inRange(msec, 999) ||
        !inRange(usec, 999) || !inRange(nsec, 999) || !inRange(psec, 999)) {
        return ILLEGAL_EPOCH_VALUE;
    }
    const int64_t days = daysFromCivil(year, month, day) + kDaysTo1970;
    epoch[0] = double(days * 86400 + hour * 3600 + minute * 60 + second);
    epoch[1] = double(((int64_t(msec) * 1000 + usec) * 1000 + nsec) * 1000 + psec);
    return 0.0;
}

void EPOCH16breakdownBody(const double epoch[2], long* year, long* month, long* day, long* hour, long* minute,
                          long* second, long* msec, long* usec, long* nsec, long* psec) {
    // The second limit is kMaxEpoch in seconds, so 9999-12-31T23:59:59 still passes. The
    // picoseconds must stay below one full second, or the millisecond part would exceed 999.
    if (!(epoch[0] >= 0.0) || epoch[0] > kMaxEpoch / 1000.0 || !(epoch[1] >= 0.0) || epoch[1] >= 1e12) {
        *year = *month = *day = *hour = *minute = *second = *msec = *usec = *nsec = *psec = 0;
        return;
    }
    const int64_t secs = int64_t(epoch[0]);
    civilFromDays(secs / 86400 - kDaysTo1970, year, month, day);
    const int64_t rest = secs % 86400;
    *hour = long(rest / 3600);
    *minute = long(rest / 60 % 60);
    *second = long(rest % 60);
    int64_t ps = int64_t(epoch[1]);
    *psec = long(ps % 1000);
    ps /= 1000;
    *nsec = long(ps % 1000);
    ps /= 1000;
    *usec = long(ps % 1000);
    *msec = long(ps / 1000);
}

long long CDF_TT2000_from_UTC_partsBody(double year, double month, double day, double hour, double minute,
                                        double second, double msec, double usec, double nsec) {
    // Each part judged before it is converted: a NaN passes no comparison,
    // and one beyond a long's range has no conversion.
    auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
    // The years 1708 to 2291 are those that lie whole within the int64 nanoseconds around J2000,
    // so the sum below can't overflow. Fractions of a part are cut off by the conversions to
    // integers.
    if (!within(year, 1708, 2291) || !within(month, 1, 12) || !within(day, 1, 31) || !within(hour, 0, 23) ||
        !within(minute, 0, 59) || !within(second, 0, 60) || !within(msec, 0, 999) || !within(usec, 0, 999) ||
        !within(nsec, 0, 999)) {
        return kTtFill;
    }
    const long y = long(year), mo = long(month), d = long(day);
    // The range test above lets day 31 through for every month; this refuses dates such as 31
    // April.
    if (!validDate(y, mo, d)) return kTtFill;
    const int64_t days = daysFromCivil(y, mo, d);
    const int64_t sub = int64_t(msec) * 1000000 + int64_t(usec) * 1000 + int64_t(nsec);
    // 23:59:60 gives 86400, the length of a plain day, yet the offset is still taken for the day
    // that is ending. So 2016-12-31T23:59:60 uses 36 s and comes one second before
    // 2017-01-01T00:00:00, which uses 37 s.
    const int64_t sod = int64_t(hour) * 3600 + int64_t(minute) * 60 + int64_t(second);
    return utcNs(days, sod, sub) + deltaAtNs(days) + kTtOffsetNs;
}

void CDF_TT2000_to_UTC_partsBody(long long tt2000, double* year, double* month, double* day, double* hour,
                                 double* minute, double* second, double* msec, double* usec, double* nsec) {
    long y = 0, mo = 1, d = 1;
    auto setAll = [&](long yy, long mm, long dd, long h, long mi, long s, long ms, long us, long ns) {
        *year = yy; *month = mm; *day = dd; *hour = h; *minute = mi; *second = s; *msec = ms; *usec = us; *nsec = ns;
    };
    // The two lowest values are markers, not times, and break down to dates far outside what an
    // int64 of nanoseconds can reach. The second one is also the pad value defaultPad gives for
    // CDF_TIME_TT2000.
    if (tt2000 == kTtFill) return setAll(9999, 12, 31, 23, 59, 59, 999, 999, 999);
    if (tt2000 == kTtFill + 1) return setAll(0, 1, 1, 0, 0, 0, 0, 0, 0);
    // Every int64 is a time (1707 to 2292); the offsets taken from one near
    // either end leave that range, so they are worked in 128 bits.
    const __int128 tai = __int128(tt2000) - kTtOffsetNs;
    __int128 u = 0;
    bool leapSecond = false, found = false;
    // From 1972 the offset changes by whole seconds at the rows' starts; the
    // second before a row that adds one is 23:59:60 under the old offset.
    for (int i = kLeapRows - 1; i >= 0 && kLeapSeconds[i].year >= 1972; --i) {
        const int64_t days = rowDays(kLeapSeconds[i]);
        // Row starts are compared in TAI, each under its own new offset, so the first match from
        // the newest row down is the one in force.
        if (tai < utcNs(days, 0, 0) + deltaAtNs(days)) continue;
        found = true;
        u = tai - deltaAtNs(days);
        if (i + 1 < kLeapRows) {
            const int64_t nextDays = rowDays(kLeapSeconds[i + 1]);
            if (tai >= utcNs(nextDays, 0, 0) + deltaAtNs(nextDays) - kNs) {
                leapSecond = true;
                // Taking a second off keeps the calendar on the old day at 23:59:59; the final
                // setAll adds it back to the seconds field to show 60. Without this the leap
                // second would read as 00:00:00 of the next day.
                u -= kNs;
            }
        }
        break;
    }
    if (!found) {
        // Before 1972 the offset drifts with the day: settle it by iteration.
        int64_t days = kJ2000Days;
        // The offset depends on the UTC day and the day on the offset, so each pass works one out
        // from the other. The first guess uses the 32 s of J2000, which is at most one day off,
        // and later passes correct it.
        for (int i = 0; i < 4; ++i) {
            const __int128 guess = tai - deltaAtNs(days);
            days = kJ2000Days + int64_t(std::floor((double(guess) / double(kNs) + 43200.0) / 86400.0));
        }
        u = tai - deltaAtNs(days);
    }
    // Undoes the shift in utcNs: noon back to midnight, then 2000 back to 1970.
    const __int128 total = u + 43200 * kNs + kJ2000Days * 86400 * kNs;  // ns since 1970 (no leaps)
    int64_t days = int64_t(total / (86400 * kNs));
    int64_t rest = int64_t(total % (86400 * kNs));
    // Division truncates toward zero, so times before 1970 leave a negative rest. One nanosecond
    // before 1970 gives day 0 and rest -1, which becomes day -1 and rest 86399999999999.
    if (rest < 0) {
        rest += 86400 * kNs;
        --days;
    }
    civilFromDays(days, &y, &mo, &d);
    const int64_t sod = rest / kNs, sub = rest % kNs;
    setAll(y, mo, d, long(sod / 3600), long(sod / 60 % 60), long(sod % 60) + (leapSecond ? 1 : 0),
           long(sub / 1000000), long(sub / 1000 % 1000), long(sub % 1000));
}

// Must match the date of the last row of kLeapSeconds, and kLeapSecondLastUpdated in
// cdf_format.cpp, which is written into saved files. A new row means changing all three.
constexpr long kNewestLeapSecond = 20170101;  // YYYYMMDD

long CDFgetLeapSecondLastUpdatedBody(void) { return kNewestLeapSecond; }

}  // namespace

// Each entry runs under the guard (common/entry_guard.h), so nothing that
// ever throws in here reaches a C caller: the computations answer their
// illegal value, the breakdowns simply return.
KORVEL_GUARDED_ENTRY(computeEPOCH, computeEPOCHBody, ILLEGAL_EPOCH_VALUE)
KORVEL_GUARDED_ENTRY(EPOCHbreakdown, EPOCHbreakdownBody, 0)
KORVEL_GUARDED_ENTRY(computeEPOCH16, computeEPOCH16Body, ILLEGAL_EPOCH_VALUE)
KORVEL_GUARDED_ENTRY(EPOCH16breakdown, EPOCH16breakdownBody, 0)
KORVEL_GUARDED_ENTRY(CDF_TT2000_from_UTC_parts, CDF_TT2000_from_UTC_partsBody, kTtFill)
KORVEL_GUARDED_ENTRY(CDF_TT2000_to_UTC_parts, CDF_TT2000_to_UTC_partsBody, 0)
KORVEL_GUARDED_ENTRY(CDFgetLeapSecondLastUpdated, CDFgetLeapSecondLastUpdatedBody, kNewestLeapSecond)
