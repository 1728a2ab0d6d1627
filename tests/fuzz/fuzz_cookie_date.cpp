// The cookie date parser. Input: the date text. A date it reads must read
// back the same when written in the three standard forms.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "url/cookie.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    int64_t seconds = quarvel::ParseCookieDate(text);
    // Years 1970 to 9999: what the written forms below can carry.
    if (seconds < 0 || seconds > 253402300799) return 0;
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    Check(gmtime_r(&t, &parts) != nullptr);
    char buffer[128];
    snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
             kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    Check(quarvel::ParseCookieDate(buffer) == seconds);
    snprintf(buffer, sizeof buffer, "%s %s %2d %02d:%02d:%02d %04d", kDays[parts.tm_wday], kMonths[parts.tm_mon],
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, parts.tm_year + 1900);
    Check(quarvel::ParseCookieDate(buffer) == seconds);
    int year = parts.tm_year + 1900;
    if (year < 2070) {  // two-digit years cover 1970 to 2069
        snprintf(buffer, sizeof buffer, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                 kMonths[parts.tm_mon], year % 100, parts.tm_hour, parts.tm_min, parts.tm_sec);
        Check(quarvel::ParseCookieDate(buffer) == seconds);
    }
    return 0;
}
