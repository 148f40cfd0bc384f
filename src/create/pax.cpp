// Extended headers of creation.
#include "create/pax.h"

#include <algorithm>
#include <cstring>

#include "archive/buffer.h"
#include "archive/header.h"
#include "create/header_formats.h"
#include "create/headers.h"

namespace {

std::size_t digits_of(std::size_t value) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The directory and the last component of a name, its trailing slashes dropped.
void name_split(std::string_view name, std::string_view& directory, std::string_view& last) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    std::size_t slash = name.rfind('/');
    directory = slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash);
    last = slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A number in a field in the format's form: octal as the old layout spells it, or with
// leading zeros.
template <std::size_t N>
void field_put(const FormatLayout& format, std::int64_t value, char (&field)[N]) {
    if (format.numbers == NumberForm::blank_padded)
        number_encode(value, field);
    else
        octal_field_encode(value, field);
}

}  // namespace

std::string pax_stand_in_name(std::string_view name, std::string_view middle) {
    std::string_view directory, last;
    name_split(name, directory, last);
    std::string text(directory);
    text += '/';
    text += middle;
    text += '/';
    text += last;
    // Readers go by the records, not by this name: it is cut to the field.
    if (text.size() >= sizeof(HeaderRecord::name)) text.resize(sizeof(HeaderRecord::name) - 1);
    return text;
}

std::string pax_header_name(std::string_view pattern, const PaxNameParts& parts) {
    std::string_view directory, last;
    name_split(parts.entry, directory, last);
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (pattern[i] != '%' || !std::strchr("dfpn%", next) || next == '\0') {
            text += pattern[i];
            continue;
        }
        ++i;
        switch (next) {
        case 'd': text += directory; break;
        case 'f': text += last; break;
        case 'p': text += std::to_string(parts.process_id); break;
        case 'n': text += std::to_string(parts.global_number); break;
        default: text += '%'; break;
        }
    }
    return text;
}

void pax_record_add(std::string& records, std::string_view keyword, std::string_view value) {
    std::size_t body = keyword.size() + value.size() + 3;  // the blank, '=' and the newline
    std::size_t length = body + digits_of(body);
    if (digits_of(length) != digits_of(body)) ++length;  // its own digits took one more
    records += std::to_string(length);
    records += ' ';
    records += keyword;
    records += '=';
    records += value;
    records += '\n';
}

std::string pax_time_text(std::int64_t seconds, long nanoseconds) {
    if (nanoseconds == 0) return std::to_string(seconds);
    // -1.5 s is the second -2 and half a second after it.
    bool negative = seconds < 0;
    std::string text = negative ? "-" + std::to_string(-(seconds + 1)) : std::to_string(seconds);
    std::string fraction = std::to_string(1000000000L + (negative ? 1000000000L - nanoseconds : nanoseconds)).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return text + "." + fraction;
}

void pax_header_write(Archive& archive, const FormatLayout& format, char typeflag, std::string_view name,
                      std::string_view records, std::int64_t mtime) {
    auto* header = reinterpret_cast<HeaderRecord*>(record_next(archive));
    std::memset(header, 0, sizeof *header);
    std::memcpy(header->name, name.data(), std::min(name.size(), format.long_name_part));
    field_put(format, 0644, header->mode);
    field_put(format, 0, header->uid);
    field_put(format, 0, header->gid);
    field_put(format, std::int64_t(records.size()), header->size);  // within what octal holds (meta entries are small)
    // The entry's own time, or the nearest the field holds; the records keep the exact one.
    constexpr std::int64_t latest = (std::int64_t(1) << 33) - 1;
    field_put(format, std::clamp<std::int64_t>(mtime, 0, latest), header->mtime);
    header->typeflag = typeflag;
    std::memcpy(header->magic, posix_magic, sizeof posix_magic);
    header_seal(archive, header, format.numbers == NumberForm::zero_padded);
    data_records_write(archive, records, std::int64_t(records.size()));
}
