// Extended headers ('x', 'g') as creation writes them: records "LENGTH KEYWORD=VALUE\n",
// whose LENGTH counts the whole record, its own digits included, in a header of their own
// before the entry's (or at the start of the archive), named as GNU tar names them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/host.h"

struct Archive;
struct FormatLayout;

// Adds one record to `records`. The value may hold any bytes.
void pax_record_add(std::string& records, std::string_view keyword, std::string_view value);
// Calls `take(keyword, record)` for each whole record of well-formed `records`.
template <typename Take>
void pax_records_each(std::string_view records, Take&& take) {
    while (!records.empty()) {
        std::size_t length = 0, at = 0;
        for (; at < records.size() && records[at] >= '0' && records[at] <= '9'; ++at)
            length = length * 10 + std::size_t(records[at] - '0');
        std::size_t equals = records.find('=', at);
        if (at == 0 || length > records.size() || equals >= length) return;
        take(records.substr(at + 1, equals - at - 1), records.substr(0, length));
        records.remove_prefix(length);
    }
}
// A time as the records spell it: the seconds, and a fraction without its trailing zeros
// where there is one ("1700000000.5"; before 1970 counted back: "-1.5").
std::string pax_time_text(std::int64_t seconds, long nanoseconds);
// A name that stands in for `name` in a header whose records give the real one, as GNU tar
// spells it: the name's directory ("." for none), `middle`, its last component, cut to the
// header's field ("./PaxHeaders/NAME").
std::string pax_stand_in_name(std::string_view name, std::string_view middle);

// What an extended header's name is made from: the entry's name (%d its directory, "."
// for none, %f its last component), the process (%p) and the global header's number (%n);
// %% is a '%'.
struct PaxNameParts {
    std::string_view entry;
    std::int64_t process_id = 0;
    int global_number = 0;
};
std::string pax_header_name(std::string_view pattern, const PaxNameParts& parts);

// Writes an extended header of type `typeflag` named `name` (cut to what the format's
// field holds) holding `records`, with the time `mtime` where the field holds it (else the
// nearest it holds), in the format's number forms.
void pax_header_write(Archive& archive, const FormatLayout& format, char typeflag, std::string_view name,
                      std::string_view records, std::int64_t mtime);
