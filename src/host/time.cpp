// Time: now, local time with the zone settled once, and the local-time text.
#include "host/host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

const char* const weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void zone_settle() {
    static bool zone_settled = false;
    if (!zone_settled) {
        tzset();
        zone_settled = true;
    }
}

}  // namespace

std::int64_t host_time_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t host_process_id() { return static_cast<std::int64_t>(::getpid()); }

bool host_local_time(std::int64_t seconds, std::tm& out) {
    zone_settle();
    std::time_t t = static_cast<std::time_t>(seconds);
    if (localtime_r(&t, &out)) return true;
    out = std::tm{};
    return false;
}

bool host_local_seconds(const std::tm& local, std::int64_t& seconds) {
    zone_settle();
    std::tm fields = local;
    fields.tm_isdst = -1;  // the zone's rule for that day, summer time or not
    errno = 0;
    std::time_t t = std::mktime(&fields);
    // -1 is also one second before 1970; only errno tells the two apart.
    if (t == std::time_t(-1) && errno != 0) return false;
    seconds = std::int64_t(t);
    return true;
}

bool host_time_text(std::int64_t seconds, TimeText& text) {
    std::tm tm;
    if (!host_local_time(seconds, tm)) return false;
    // The year as wide as it is: 36812 is no 3681.
    std::snprintf(text.text, sizeof text.text, "%s %s %02d %02d:%02d:%02d %04lld\n",
                  weekday_names[(tm.tm_wday % 7 + 7) % 7], month_names[(tm.tm_mon % 12 + 12) % 12], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(tm.tm_year) + 1900);
    return true;
}
