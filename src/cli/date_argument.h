// Dates as the command line gives them (-N, --newer, --after-date, --newer-mtime): the
// common forms that GNU tar takes, read into seconds since 1970.
#pragma once

#include <cstdint>

enum class DateReading : std::uint8_t {
    read,
    malformed,        // none of the accepted forms
    file_unreadable,  // a name of a file whose status could not be had (errno set)
};

// The accepted forms: "@SECONDS" (a fraction allowed); "YYYY-MM-DD", then optionally " HH:MM"
// or "THH:MM", with ":SS" and a fraction of a second, then optionally a zone ("Z", "UTC",
// "GMT", "+HH", "+HHMM", "+HH:MM", alone or after a blank); without a zone the time is
// local. A text that begins with '/' or '.' is a file name: its modification time is the
// date. Fractions of a second are dropped, toward the past. And dates counted from now, as
// GNU tar reads them: "now", "today", "yesterday", "tomorrow", and items of a count
// ([+|-]N, "last", "next" or none) and a unit (year, month, fortnight, week, day, hour,
// minute or min, second or sec, with or without an s), each turned back by an "ago"
// after it: "2 days ago", "1 day 2 hours ago", "last week".
DateReading date_argument_read(const char* text, std::int64_t& seconds);
// The same to the nanosecond: the second at or before the date, and the nanoseconds after
// it (digits of a fraction beyond the ninth are dropped, toward the past).
DateReading date_argument_read(const char* text, std::int64_t& seconds, long& nanoseconds);
