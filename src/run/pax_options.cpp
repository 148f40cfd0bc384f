// The items of --pax-option.
#include "run/pax_options.h"

#include "run/match.h"

namespace {

PaxOptionFault item_read(std::string_view item, PaxOptions& into, TimeStamp (*date_read)(const char*),
                         std::string& what) {
    // The first '=' divides the item, so a value may hold more of them. An item with none, or with
    // nothing before it, is handed back whole in `what`.
    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        what.assign(item);
        return PaxOptionFault::unknown_keyword;
    }
    // "comment:=x" is a record for each entry and "comment=x" a global one; the ':' is no part of
    // the keyword.
    bool per_entry = item[equals - 1] == ':';
    std::string keyword(item.substr(0, per_entry ? equals - 1 : equals));
    std::string value(item.substr(equals + 1));
    // The date is stored as `date_read` returns it, and no fault is reported from here.
    auto date = [&](std::optional<TimeStamp>& field) {
        field = date_read(value.c_str());
        return PaxOptionFault::none;
    };
    // These keywords are settings only with a plain '='. With ":=" they pass on to the records
    // like any other keyword.
    if (!per_entry) {
        if (keyword == "delete") {
            into.deleted.push_back(value);
            return PaxOptionFault::none;
        }
        if (keyword == "exthdr.name") {
            into.header_name = value;
            return PaxOptionFault::none;
        }
        if (keyword == "globexthdr.name") {
            into.global_name = value;
            return PaxOptionFault::none;
        }
        if (keyword == "exthdr.mtime") return date(into.header_mtime);
        if (keyword == "globexthdr.mtime") return date(into.global_mtime);
    }
    // The records of sparse files say where the data lies: no value of the user's may.
    if (keyword.starts_with("GNU.sparse.")) {
        what = keyword;
        return PaxOptionFault::not_overridable;
    }
    (per_entry ? into.entry_records : into.global_records).emplace_back(std::move(keyword), std::move(value));
    return PaxOptionFault::none;
}

}  // namespace

// Items add to what `into` already holds, so several texts can be read into it one after another.
// Reading stops at the first fault, with the items before it already stored.
PaxOptionFault pax_options_read(std::string_view text, PaxOptions& into, TimeStamp (*date_read)(const char*),
                                std::string& what) {
    into.given = true;
    for (std::size_t start = 0;;) {
        std::size_t comma = text.find(',', start);
        // Every comma ends an item, so a value cannot hold one: "delete=a,b" is read as "delete=a"
        // and "b", and "b" is refused for lack of '='. Empty items are passed over.
        std::string_view item = text.substr(start, comma - start);
        if (!item.empty())
            if (PaxOptionFault fault = item_read(item, into, date_read, what); fault != PaxOptionFault::none)
                return fault;
        if (comma == std::string_view::npos) return PaxOptionFault::none;
        start = comma + 1;
    }
}

bool pax_keyword_deleted(const PaxOptions& options, std::string_view keyword) {
    if (options.deleted.empty()) return false;
    // A pattern must match the whole keyword: "*time" takes "atime" and "mtime", while "time"
    // takes neither.
    constexpr MatchRule keyword_rule{.wildcards = true, .anchored = true, .ignore_case = false, .match_slash = true,
                                     .leading_dir = false};
    // rule_matches takes NUL-terminated strings, which a string_view does not promise, so the
    // keyword is copied once for all patterns.
    std::string text(keyword);
    for (const std::string& pattern : options.deleted)
        if (rule_matches(keyword_rule, pattern.c_str(), text.c_str())) return true;
    return false;
}
