// Meta entries: GNU long names ('L', 'K') and extended headers ('x', 'X' for the next
// entry, 'g' for all later ones) are taken with the entry they describe and never
// handed on themselves. What they say goes into the owned Entry over the header's own
// fields.
#include "read/meta.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "archive/attribute_keys.h"
#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/message.h"
#include "read/skip.h"
#include "read/sparse.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

// Beyond these a meta entry is taken for damage rather than held in memory.
constexpr std::int64_t long_name_limit = std::int64_t(1) << 20;
constexpr std::int64_t extended_header_limit = std::int64_t(8) << 20;

void pending_clear(EntryReader& r) {
    if (!r.pending) return;
    r.pending = false;
    r.local_records = Overrides{};
    r.long_name.reset();
    r.long_link.reset();
    r.sparse_notes = SparseNotes{};
    r.described_damaged = false;
}

bool is_meta_type(char type) {
    switch (type) {
    case 'L': case 'K': case 'x': case 'X': case 'g': case 'A': return true;
    default: return false;
    }
}

// Takes `size` bytes of entry data into meta_data. False when the archive ends first.
bool data_take(EntryReader& r, std::int64_t size) {
    r.meta_data.clear();
    r.meta_data.reserve(std::size_t(size));
    while (size > 0) {
        char* record = record_next(r.archive);
        if (!record) return false;
        std::int64_t chunk = std::min<std::int64_t>(block_limit(r.archive) - record, size);
        r.meta_data.append(record, std::size_t(chunk));
        record_release(r.archive, record + chunk - 1);
        size -= chunk;
    }
    return true;
}

// A name is a C string wherever it is used, so it ends at its first NUL.
std::string text_up_to_nul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// A decimal number of an extended record, whole, within 64 bits.
bool decimal_value(std::string_view text, std::int64_t& value) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t whole = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || whole > (std::uint64_t(INT64_MAX) - unsigned(c - '0')) / 10) return false;
        whole = whole * 10 + unsigned(c - '0');
    }
    value = negative ? -std::int64_t(whole) : std::int64_t(whole);
    return true;
}

// A record of the entry's attributes: true when it is one. False in `usable` when it
// cannot be read (an attribute without a name).
bool attribute_record(std::string_view keyword, std::string_view value, EntryAttributes& into, bool& usable) {
    usable = true;
    if (keyword.starts_with(xattr_keyword_prefix)) {
        std::string name;
        usable = xattr_name(keyword.substr(xattr_keyword_prefix.size()), name);
        if (usable) into.xattrs.emplace_back(std::move(name), value);
    } else if (keyword == acl_access_keyword) {
        into.acl_access.emplace(value);
    } else if (keyword == acl_default_keyword) {
        into.acl_default.emplace(value);
    } else if (keyword == selinux_keyword) {
        into.selinux.emplace(text_up_to_nul(value));
    } else {
        return false;
    }
    return true;
}

// A time of an extended record, "[-]SECONDS[.FRACTION]", as the second at or before it and
// the nanoseconds after that second: -1.5 is -2 s and 500000000 ns. Digits of the fraction
// beyond nanoseconds are cut toward the earlier time too.
bool time_value(std::string_view text, std::int64_t& seconds, long& nanoseconds) {
    std::size_t dot = text.find('.');
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (!decimal_value(text.substr(0, dot), seconds)) return false;
    long digits = 0;
    bool beyond = false;  // a digit past the ninth that is not zero
    for (std::size_t i = 0; i < fraction.size(); ++i) {
        if (fraction[i] < '0' || fraction[i] > '9') return false;
        if (i < 9) digits = digits * 10 + (fraction[i] - '0');
        else beyond |= fraction[i] != '0';
    }
    for (std::size_t i = fraction.size(); i < 9; ++i) digits *= 10;
    nanoseconds = digits;
    if (text.empty() || text[0] != '-' || (digits == 0 && !beyond)) return true;
    // Negative: the fraction counts back from the second, and the earlier second is taken.
    long back = digits + (beyond ? 1 : 0);
    seconds -= 1;
    nanoseconds = 1000000000L - back;
    return true;
}

// One record's keyword and value into the overrides. False when its value is unusable.
// `attributes` takes the records of attributes, when they are kept.
bool record_apply(std::string_view keyword, std::string_view value, Overrides& into, SparseNotes* sparse,
                  bool attributes) {
    // An empty value takes the keyword back (the header's own field holds again).
    auto text = [&](std::optional<std::string>& field) {
        if (value.empty()) field.reset(); else field = text_up_to_nul(value);
        return true;
    };
    auto number = [&](std::optional<std::int64_t>& field) {
        if (value.empty()) { field.reset(); return true; }
        std::int64_t parsed = 0;
        if (!decimal_value(value, parsed) || parsed < 0) return false;
        field = parsed;
        return true;
    };
    auto time = [&](std::optional<std::int64_t>& field, long& nanoseconds) {
        if (value.empty()) { field.reset(); return true; }
        std::int64_t seconds = 0;
        if (!time_value(value, seconds, nanoseconds)) return false;
        field = seconds;
        return true;
    };
    if (keyword == "path") return text(into.path);
    if (keyword == "linkpath") return text(into.linkpath);
    if (keyword == "uname") return text(into.uname);
    if (keyword == "gname") return text(into.gname);
    if (keyword == "size") return number(into.size) && into.size.value_or(0) <= largest_entry_size;
    if (keyword == "mtime") return time(into.mtime, into.mtime_nanoseconds);
    if (keyword == "uid") return number(into.uid);
    if (keyword == "gid") return number(into.gid);
    if (sparse && sparse_keyword(keyword, value, *sparse)) return !sparse->bad;
    if (bool usable = true; attributes && attribute_record(keyword, value, into.attributes, usable)) return usable;
    return true;  // keywords of no concern here are ignored
}

// The records of an extended header: "LENGTH KEYWORD=VALUE\n", LENGTH counting the whole
// record. False at the first malformed one; those before it hold, the rest is ignored.
// `sparse` takes the sparse records (none for a global header), and with `attributes` the
// records of attributes are taken too.
bool records_parse(std::string_view data, Overrides& into, SparseNotes* sparse, bool attributes) {
    while (!data.empty()) {
        if (data.find_first_not_of('\0') == std::string_view::npos) return true;  // padding
        std::size_t digits = 0;
        std::uint64_t length = 0;
        while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9' && length <= data.size()) {
            length = length * 10 + std::uint64_t(data[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits >= data.size() || data[digits] != ' ' || length > data.size() ||
            length < digits + 2 || data[length - 1] != '\n')
            return false;
        std::string_view record = data.substr(digits + 1, length - digits - 2);
        std::size_t equals = record.find('=');
        if (equals == std::string_view::npos || equals == 0) return false;
        if (!record_apply(record.substr(0, equals), record.substr(equals + 1), into, sparse, attributes)) return false;
        data.remove_prefix(length);
    }
    return true;
}

void malformed_report(EntryReader& r) {
    diagnostic_prefix(r.archive);
    std::fputs("Malformed extended header; the rest of it is ignored\n", stderr);
    note_failure(r.report);
}

// Takes one meta entry whose header has been decoded and released. False when the
// archive ended inside its data.
bool meta_take(EntryReader& r, const Entry& meta) {
    r.pending = true;
    bool is_name = meta.typeflag == 'L' || meta.typeflag == 'K';
    std::int64_t limit = is_name ? long_name_limit : extended_header_limit;
    if (meta.size > limit || meta.typeflag == 'A') {
        // Too large to be what it claims (or of no use here): passed. The entry it
        // describes cannot be read as it was meant, so it is passed as damaged too.
        std::int64_t records = records_for(meta.size);
        if (meta.typeflag != 'A') r.described_damaged = true;
        return records_skip(r.archive, records) == records;
    }
    if (!data_take(r, meta.size)) return false;
    switch (meta.typeflag) {
    case 'L': r.long_name = text_up_to_nul(r.meta_data); break;
    case 'K': r.long_link = text_up_to_nul(r.meta_data); break;
    case 'g':
        r.global_seen = true;
        if (!records_parse(r.meta_data, r.global_records, nullptr, false)) malformed_report(r);
        break;
    default:
        if (!records_parse(r.meta_data, r.local_records, &r.sparse_notes, r.keep_attributes)) malformed_report(r);
        break;
    }
    return true;
}

void overrides_apply(const Overrides& records, Entry& entry) {
    if (records.path) entry.name = *records.path;
    if (records.linkpath) entry.link_name = *records.linkpath;
    if (records.uname) {
        entry.uname = *records.uname;
        entry.uname_shown = true;
    }
    if (records.gname) {
        entry.gname = *records.gname;
        entry.gname_shown = true;
    }
    if (records.size) entry.size = *records.size;
    if (records.mtime) {
        entry.mtime = *records.mtime;
        entry.mtime_nanoseconds = records.mtime_nanoseconds;
    }
    if (records.uid) entry.uid = *records.uid;
    if (records.gid) entry.gid = *records.gid;
}

// Everything the meta entries said, over the header's own fields.
void meta_apply(EntryReader& r, Entry& entry) {
    if (r.global_seen) overrides_apply(r.global_records, entry);
    if (r.pending) {
        if (r.long_name) entry.name = *r.long_name;
        if (r.long_link) entry.link_name = *r.long_link;
        overrides_apply(r.local_records, entry);
        entry.attributes = std::move(r.local_records.attributes);
    }
    if (entry_carries_no_data(entry)) entry.size = 0;
    entry.real_size = entry.size;
}

// Passes the data of an entry that cannot be handed on; an archive that ends inside it
// is met by the next fetch.
void entry_pass(EntryReader& r, const Entry& entry) {
    std::int64_t records = records_for(entry.size);
    if (records_skip(r.archive, records) < records) r.ended_inside = true;
}

// An entry found damaged once its records have been passed.
Fetched fetch_damaged(EntryReader& r) {
    pending_clear(r);
    r.used_end = current_record_number(r.archive);
    return Fetched::damaged;
}

}  // namespace

Fetched entry_fetch(EntryReader& r, Entry& entry) {
    Archive& archive = r.archive;
    // What the handler of the last entry left of its data.
    data_skip(archive, r.data_end - current_record_number(archive));
    r.data_end = 0;
    bool begun = false;  // a meta entry of this entry's own has been taken
    for (;;) {
        if (!begun) r.entry_start = current_record_number(archive);
        HeaderRecord* header = nullptr;
        Fetched status = header_fetch(archive, header);
        if (status == Fetched::zero) r.zero_record = header;
        if (status != Fetched::valid) {
            // A meta entry with nothing valid after it describes nothing.
            pending_clear(r);
            if (status == Fetched::damaged) {
                record_release(archive, reinterpret_cast<char*>(header));
                r.used_end = current_record_number(archive);
            }
            return status;
        }
        entry.record = current_record_number(archive);
        bool numbers = header_decode(*header, entry, r.posix_owner_names);
        // The old sparse header keeps its map past offset 345, read once it is released.
        if (numbers && entry.typeflag == 'S') r.sparse_header = *header;
        record_release(archive, reinterpret_cast<char*>(header));
        if (!numbers) {
            // A damaged header whose size is known takes its data with it, so that none
            // of it is read as headers; without a size the records after it are
            // candidate headers, as after any damage.
            if (!entry_carries_no_data(entry)) entry_pass(r, entry);
            return fetch_damaged(r);
        }
        if (is_meta_type(entry.typeflag)) {
            if (!meta_take(r, entry)) {
                r.ended_inside = true;
                return fetch_damaged(r);
            }
            begun = begun || entry.typeflag != 'g';
            continue;
        }
        meta_apply(r, entry);
        if (r.described_damaged) {
            entry_pass(r, entry);
            return fetch_damaged(r);
        }
        if (sparse_wanted(entry, r.sparse_notes) && !sparse_complete(archive, entry, r.sparse_header, r.sparse_notes)) {
            r.ended_inside = true;
            return fetch_damaged(r);
        }
        pending_clear(r);
        r.data_end = current_record_number(archive) + records_for(entry.size);
        r.used_end = r.data_end;
        return Fetched::valid;
    }
}

void zero_record_release(EntryReader& r) {
    if (r.zero_record) record_release(r.archive, reinterpret_cast<char*>(r.zero_record));
    r.zero_record = nullptr;
}
