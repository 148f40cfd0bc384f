// Dates of the command line. No packaged library reads GNU's date forms (its own parser
// lives inside its programs, and this compiler's standard library has no chrono::parse),
// so the forms are a short table for the C library's strptime, and the zone, the dates
// counted from now and the checks are ours.
#include "cli/date_argument.h"

#include <cstring>
#include <ctime>
#include <string_view>

#include "host/host.h"

namespace {

// Longest first: strptime takes the first form that fits the beginning of the text.
struct DateForm {
    const char* format;
    bool has_seconds;  // a fraction may follow
};
constexpr DateForm date_forms[] = {
    {"%Y-%m-%d %H:%M:%S", true}, {"%Y-%m-%dT%H:%M:%S", true}, {"%Y-%m-%d %H:%M", false},
    {"%Y-%m-%dT%H:%M", false},   {"%Y-%m-%d", false},
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    std::int64_t of_era = year - era * 400;
    std::int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    std::int64_t of_era_days = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    return era * 146097 + of_era_days - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

constexpr int days_in_month(int year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Whole digits, at most 18 of them; the text after them in `rest`.
bool digits_read(std::string_view& rest, std::int64_t& value) {
    constexpr std::size_t most = 18;
    std::size_t n = 0;
    value = 0;
    while (n < rest.size() && n < most && is_digit(rest[n])) value = value * 10 + (rest[n++] - '0');
    rest.remove_prefix(n);
    return n > 0;
}

// The digits of a fraction of a second, as nanoseconds (digits beyond the ninth dropped);
// `beyond` tells whether a dropped one was not zero. False when there are none.
bool fraction_read(std::string_view& rest, long& nanoseconds, bool& beyond) {
    std::size_t n = 0;
    nanoseconds = 0;
    beyond = false;
    for (; n < rest.size() && is_digit(rest[n]); ++n) {
        if (n < 9) nanoseconds = nanoseconds * 10 + (rest[n] - '0');
        else beyond |= rest[n] != '0';
    }
    for (std::size_t i = n; i < 9; ++i) nanoseconds *= 10;
    rest.remove_prefix(n);
    return n > 0;
}

bool epoch_read(std::string_view rest, std::int64_t& seconds, long& nanoseconds) {
    bool negative = !rest.empty() && rest[0] == '-';
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
    std::int64_t whole = 0;
    if (!digits_read(rest, whole) || (!rest.empty() && is_digit(rest[0]))) return false;
    long fraction = 0;
    bool beyond = false;
    if (!rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
        rest.remove_prefix(1);
        if (!fraction_read(rest, fraction, beyond)) return false;
    }
    if (!rest.empty()) return false;
    seconds = whole;
    nanoseconds = fraction;
    // Before 1970 the fraction counts back from the second, toward the past.
    if (negative && (fraction != 0 || beyond)) {
        long back = fraction + (beyond ? 1 : 0);
        seconds = -whole - 1;
        nanoseconds = 1000000000L - back;
    } else if (negative) {
        seconds = -whole;
    }
    return true;
}

// A zone after the time: none (local), "Z", "UTC", "GMT", or an offset from UTC.
bool zone_read(std::string_view rest, bool& local, std::int64_t& offset) {
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    local = rest.empty();
    offset = 0;
    if (local || rest == "Z" || rest == "UTC" || rest == "GMT") return true;
    if (rest[0] != '+' && rest[0] != '-') return false;
    int sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    std::int64_t hours = 0, minutes = 0;
    std::string_view hours_text = rest.substr(0, 2);
    if (hours_text.size() != 2 || !digits_read(hours_text, hours) || !hours_text.empty()) return false;
    rest.remove_prefix(2);
    if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
    if (!rest.empty()) {
        std::string_view minutes_text = rest;
        if (rest.size() != 2 || !digits_read(minutes_text, minutes) || !minutes_text.empty()) return false;
    }
    if (hours > 23 || minutes > 59) return false;
    offset = sign * (hours * 3600 + minutes * 60);
    return true;
}

// The fields strptime gave, checked: strptime takes a 31st of any month, and seconds to 61.
bool fields_valid(const std::tm& fields) {
    int year = fields.tm_year + 1900, month = fields.tm_mon + 1;
    return month >= 1 && month <= 12 && fields.tm_mday >= 1 && fields.tm_mday <= days_in_month(year, month) &&
           fields.tm_hour <= 23 && fields.tm_min <= 59 && fields.tm_sec <= 59;
}

bool calendar_read(const char* text, std::int64_t& seconds, long& nanoseconds) {
    for (const DateForm& form : date_forms) {
        std::tm fields{};
        const char* end = ::strptime(text, form.format, &fields);
        if (!end || !fields_valid(fields)) continue;
        std::string_view rest = end;
        nanoseconds = 0;
        if (form.has_seconds && !rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
            rest.remove_prefix(1);
            bool ignored;
            if (!fraction_read(rest, nanoseconds, ignored)) continue;
        }
        bool local = false;
        std::int64_t offset = 0;
        if (!zone_read(rest, local, offset)) continue;
        if (local) return host_local_seconds(fields, seconds);
        std::int64_t days = days_from_civil(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
        seconds = days * 86400 + fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec - offset;
        return true;
    }
    return false;
}

// A relative date, as GNU tar's "2 days ago": items of a count and a unit, each turned
// back by an "ago" after it, or the words of a day; counted from now, the calendar's
// units on the local calendar (a day across a change of summer time is still a day).
struct Displacement {
    std::int64_t years = 0, months = 0, days = 0, seconds = 0;
};

struct RelativeUnit {
    std::string_view name;
    std::int64_t Displacement::*field;
    std::int64_t size;
};
constexpr RelativeUnit relative_units[] = {
    {"year", &Displacement::years, 1},          {"month", &Displacement::months, 1},
    {"fortnight", &Displacement::days, 14},     {"week", &Displacement::days, 7},
    {"day", &Displacement::days, 1},            {"hour", &Displacement::seconds, 3600},
    {"minute", &Displacement::seconds, 60},     {"min", &Displacement::seconds, 60},
    {"second", &Displacement::seconds, 1},      {"sec", &Displacement::seconds, 1},
};

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The next word of letters, lower-cased; blanks before it are passed.
std::string word_take(std::string_view& rest) {
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    std::string word;
    while (!rest.empty() && ((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z')) {
        word += lower(rest[0]);
        rest.remove_prefix(1);
    }
    return word;
}

const RelativeUnit* unit_named(std::string_view word) {
    for (const RelativeUnit& unit : relative_units)
        if (word == unit.name || (word.size() == unit.name.size() + 1 && word.starts_with(unit.name) && word.back() == 's'))
            return &unit;
    return nullptr;
}

// One item: "now", "today", "yesterday", "tomorrow", or [+|-]N UNIT, "last UNIT", "next
// UNIT", "UNIT", each UNIT item with "ago" after it if it counts back.
bool relative_item(std::string_view& rest, Displacement& moved) {
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    std::int64_t count = 1;
    bool counted = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-' || is_digit(rest[0]))) {
        int sign = rest[0] == '-' ? -1 : 1;
        if (!is_digit(rest[0])) rest.remove_prefix(1);
        if (!digits_read(rest, count) || (!rest.empty() && is_digit(rest[0]))) return false;
        count *= sign;
        counted = true;
    }
    std::string word = word_take(rest);
    if (!counted) {
        if (word == "now" || word == "today") return true;
        if (word == "yesterday" || word == "tomorrow") {
            moved.days += word == "yesterday" ? -1 : 1;
            return true;
        }
        if (word == "last" || word == "next") {
            count = word == "last" ? -1 : 1;
            word = word_take(rest);
        }
    }
    const RelativeUnit* unit = unit_named(word);
    if (!unit) return false;
    std::string_view after = rest;
    if (word_take(after) == "ago") {
        rest = after;
        count = -count;
    }
    // Far beyond any calendar's reach, and so beyond any overflow.
    constexpr std::int64_t most = 100000000;
    if (count > most || count < -most) return false;
    moved.*unit->field += count * unit->size;
    return moved.*unit->field <= most * 14 && moved.*unit->field >= -most * 14;
}

bool relative_read(std::string_view rest, std::int64_t& seconds) {
    Displacement moved;
    do {
        if (!relative_item(rest, moved)) return false;
        while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    } while (!rest.empty());
    std::tm fields{};
    if (!host_local_time(host_time_now(), fields)) return false;
    fields.tm_year += int(moved.years);
    fields.tm_mon += int(moved.months);
    fields.tm_mday += int(moved.days);
    if (!host_local_seconds(fields, seconds)) return false;
    seconds += moved.seconds;
    return true;
}

}  // namespace

DateReading date_argument_read(const char* text, std::int64_t& seconds, long& nanoseconds) {
    nanoseconds = 0;
    if (text[0] == '/' || text[0] == '.') {
        FileStatus status;
        if (host_status_followed(nullptr, text, status) != 0) return DateReading::file_unreadable;
        seconds = status.mtime;
        nanoseconds = status.mtime_nanoseconds;
        return DateReading::read;
    }
    if (text[0] == '@') return epoch_read(text + 1, seconds, nanoseconds) ? DateReading::read : DateReading::malformed;
    // strptime passes over blanks; a date begins with its year.
    if (is_digit(text[0]) && calendar_read(text, seconds, nanoseconds)) return DateReading::read;
    return relative_read(text, seconds) ? DateReading::read : DateReading::malformed;
}

DateReading date_argument_read(const char* text, std::int64_t& seconds) {
    long nanoseconds = 0;
    return date_argument_read(text, seconds, nanoseconds);
}
