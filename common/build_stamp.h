#pragma once
// Build stamps: a deliverable that carries them exports two constant texts
// named after it, <name>_build_date (the compiler's date form, "Jan 18 2010")
// and <name>_version (the one version text of the build).
#include "korvel_export.h"

// The version text every stamped deliverable of this build carries.
#define KORVEL_BUILD_VERSION "7.10.0.374"

// Defines <name>_build_date and <name>_version, e.g.
//   KORVEL_BUILD_STAMP(jsysinfo, "Jan 18 2010")
#define KORVEL_BUILD_STAMP(name, dateText)                                       \
    KORVEL_API const char* const name##_build_date = dateText;                  \
    KORVEL_API const char* const name##_version = KORVEL_BUILD_VERSION

#ifdef __cplusplus
#include <cstdint>

namespace korvel::build_stamp {

// Seconds since 1 January 1970 (UTC) of a compiler date and time text
// ("Jan 18 2010", "13:45:07"); 0 when a text is not in that form.
constexpr std::int64_t epochSeconds(const char* date, const char* time) {
    constexpr const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int month = -1;
    for (int m = 0; m < 12; ++m) {
        if (date[0] == months[3 * m] && date[1] == months[3 * m + 1] && date[2] == months[3 * m + 2]) {
            month = m + 1;
        }
    }
    auto digit = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : (c == ' ' ? 0 : -1); };
    const int d1 = digit(date[4]), d2 = digit(date[5]);
    int y = 0;
    for (int i = 7; i < 11; ++i) {
        if (digit(date[i]) < 0) return 0;
        y = 10 * y + digit(date[i]);
    }
    const int hh = digit(time[0]) * 10 + digit(time[1]);
    const int mm = digit(time[3]) * 10 + digit(time[4]);
    const int ss = digit(time[6]) * 10 + digit(time[7]);
    if (month < 0 || d1 < 0 || d2 < 0) return 0;
    const int day = d1 * 10 + d2;
    // Days from civil date (proleptic Gregorian).
    const int yy = y - (month <= 2 ? 1 : 0);
    const int era = yy / 400;
    const int yoe = yy - era * 400;
    const int mp = (month + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace korvel::build_stamp

// The time this translation unit was compiled, as a build stamp.
#define KORVEL_BUILD_EPOCH (::korvel::build_stamp::epochSeconds(__DATE__, __TIME__))
#endif
