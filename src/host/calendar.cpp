// Times told in UTC (the listing's --utc).
#include <ctime>

#include "host/host.h"

bool host_utc_time(std::int64_t seconds, std::tm& out) {
    std::time_t t = static_cast<std::time_t>(seconds);
    if (gmtime_r(&t, &out)) return true;
    out = std::tm{};
    return false;
}
