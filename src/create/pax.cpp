// Extended headers of creation.
#include "create/pax.h"

#include <cstring>

#include "archive/buffer.h"
#include "archive/header.h"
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

}  // namespace

std::string pax_stand_in_name(std::string_view name, std::string_view middle) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    std::size_t slash = name.rfind('/');
    std::string text(slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash));
    text += '/';
    text += middle;
    text += '/';
    text += slash == std::string_view::npos ? name : name.substr(slash + 1);
    // Readers go by the records, not by this name: it is cut to the field.
    if (text.size() >= sizeof(HeaderRecord::name)) text.resize(sizeof(HeaderRecord::name) - 1);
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

void pax_header_write(Archive& archive, std::string_view name, std::string_view records, const FileStatus& status) {
    auto* header = reinterpret_cast<HeaderRecord*>(record_next(archive));
    std::memset(header, 0, sizeof *header);
    std::string text = pax_stand_in_name(name, "PaxHeaders");
    std::memcpy(header->name, text.data(), text.size());
    octal_encode(0644, 8, header->mode);
    octal_encode(0, 8, header->uid);
    octal_encode(0, 8, header->gid);
    number_encode(std::int64_t(records.size()), header->size);
    // The entry's own time where the field holds it; the records keep the exact one.
    if (!number_encode(status.mtime, header->mtime) || status.mtime < 0) number_encode(0, header->mtime);
    header->typeflag = 'x';
    std::memcpy(header->magic, posix_magic, sizeof posix_magic);
    header_seal(archive, header);
    data_records_write(archive, records, std::int64_t(records.size()));
}
