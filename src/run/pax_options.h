// --pax-option: what creation's extended headers hold and how they are named, given as
// KEYWORD=VALUE items separated by commas, as GNU tar takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A time given for headers: seconds and the nanoseconds after them.
struct TimeStamp {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};

struct PaxOptions {
    std::vector<std::string> deleted;  // delete=PATTERN: the keywords (shell patterns) no header holds
    // exthdr.name and globexthdr.name: the names of the headers, where %d is the entry's
    // directory, %f its last component, %p the process number, %n the number of the global
    // header (from 1) and %% a '%'.
    std::string header_name = "%d/PaxHeaders/%f";
    std::string global_name;           // the default: $TMPDIR (else /tmp) then "/GlobalHead.%n"
    std::optional<TimeStamp> header_mtime, global_mtime;  // exthdr.mtime, globexthdr.mtime
    std::vector<std::pair<std::string, std::string>> global_records;  // KEYWORD=VALUE: in a global header first
    std::vector<std::pair<std::string, std::string>> entry_records;   // KEYWORD:=VALUE: in every entry's header
    bool given = false;
};

// What an item of --pax-option asks for that cannot be had.
enum class PaxOptionFault : std::uint8_t { none, unknown_keyword, not_overridable };

// Reads the items of one --pax-option into `into`; a date (of exthdr.mtime and
// globexthdr.mtime) by `date_read`, which deals with text that is no date itself. At a
// fault, `what` is the keyword at fault.
PaxOptionFault pax_options_read(std::string_view text, PaxOptions& into, TimeStamp (*date_read)(const char*),
                                std::string& what);

// Whether a keyword is to be left out of the headers (delete=).
bool pax_keyword_deleted(const PaxOptions& options, std::string_view keyword);
