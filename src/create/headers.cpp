// Header records of creation: the old layout, or the GNU forms for what it cannot hold.
#include "create/headers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/message.h"
#include "create/pax.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

constexpr std::size_t name_room = sizeof(HeaderRecord::name);  // a name must leave its last byte a NUL
constexpr char gnu_magic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

bool is_special(char typeflag) { return typeflag == '3' || typeflag == '4' || typeflag == '6'; }

HeaderRecord* record_cleared(Archive& archive) {
    auto* header = reinterpret_cast<HeaderRecord*>(record_next(archive));
    std::memset(header, 0, sizeof *header);
    return header;
}

// A long-name entry ('L' for the name, 'K' for the link name): a header, then the text
// with its NUL in as many records as it takes.
void long_name_write(Archive& archive, char typeflag, std::string_view text) {
    HeaderRecord* header = record_cleared(archive);
    std::memcpy(header->name, "././@LongLink", sizeof "././@LongLink" - 1);
    octal_encode(0644, 8, header->mode);
    octal_encode(0, 8, header->uid);
    octal_encode(0, 8, header->gid);
    octal_encode(std::int64_t(text.size()) + 1, 13, header->size);
    octal_encode(0, 13, header->mtime);
    header->typeflag = typeflag;
    std::memcpy(header->magic, gnu_magic, sizeof gnu_magic);
    header_seal(archive, header);
    data_records_write(archive, text, std::int64_t(text.size()) + 1);
}

// Fills the slots of an old sparse map from `map`; gives how many it took.
template <std::size_t N>
std::size_t slots_fill(char (&slots)[N][2][12], std::span<const SparseChunk> map) {
    std::size_t count = std::min(N, map.size());
    for (std::size_t i = 0; i < count; ++i) {
        number_encode(map[i].offset, slots[i][0]);
        number_encode(map[i].length, slots[i][1]);
    }
    return count;
}

// The old GNU sparse header keeps the first four stretches and the real size past the
// ustar fields; the rest of the map follows it in extension records of 21 stretches each.
std::span<const SparseChunk> sparse_header_fill(HeaderRecord* header, const EntryHeader& entry) {
    GnuSparseHeader sparse;
    std::memcpy(&sparse, header, sizeof sparse);
    std::span<const SparseChunk> rest = entry.sparse_map.subspan(slots_fill(sparse.sparse, entry.sparse_map));
    number_encode(entry.real_size, sparse.realsize);
    sparse.isextended = rest.empty() ? '\0' : '\1';
    std::memcpy(header, &sparse, sizeof sparse);
    return rest;
}

void sparse_extensions_write(Archive& archive, std::span<const SparseChunk> rest) {
    while (!rest.empty()) {
        GnuSparseExtension extension{};
        rest = rest.subspan(slots_fill(extension.sparse, rest));
        extension.isextended = rest.empty() ? '\0' : '\1';
        char* record = record_next(archive);
        std::memcpy(record, &extension, sizeof extension);
        record_release(archive, record);
    }
}

}  // namespace

void data_records_write(Archive& archive, std::string_view bytes, std::int64_t size) {
    std::int64_t done = 0;
    while (done < size) {
        char* start = record_next(archive);
        std::int64_t amount = std::min<std::int64_t>(block_limit(archive) - start, size - done);
        auto copied = std::size_t(std::clamp<std::int64_t>(std::int64_t(bytes.size()) - done, 0, amount));
        std::memcpy(start, bytes.data() + done, copied);
        auto used = std::size_t(records_for(amount)) * record_size;
        std::memset(start + copied, 0, used - copied);
        record_release(archive, start + used - 1);
        done += amount;
    }
}

bool header_write(Archive& archive, Report& report, const EntryHeader& entry, const FileStatus& status,
                  const HeaderLayout& layout) {
    if (entry.name.size() >= long_name_limit || entry.link_name.size() >= long_name_limit) {
        std::string room, whole(entry.name.size() >= long_name_limit ? entry.name : entry.link_name);
        diagnostic_prefix(archive);
        std::fprintf(stderr, "%s: name too long\n", host_shown(whole.c_str(), room));
        note_failure(report);
        return false;
    }
    if (!entry.extended.empty())
        pax_header_write(archive, entry.real_name.empty() ? entry.name : entry.real_name, entry.extended, status);
    bool long_name = entry.name.size() >= name_room;
    bool long_link = entry.link_name.size() >= name_room;
    if (long_link) long_name_write(archive, 'K', entry.link_name);
    if (long_name) long_name_write(archive, 'L', entry.name);
    HeaderRecord* header = record_cleared(archive);
    // A long name's own field holds as much of it as leaves a NUL, for readers that know
    // no long names.
    std::memcpy(header->name, entry.name.data(), std::min(entry.name.size(), name_room - 1));
    if (!entry.link_name.empty())
        std::memcpy(header->linkname, entry.link_name.data(), std::min(entry.link_name.size(), name_room - 1));
    header->typeflag = entry.typeflag;
    bool fits = number_encode(status.mode & 07777, header->mode);
    fits &= number_encode(status.uid, header->uid);
    fits &= number_encode(status.gid, header->gid);
    fits &= number_encode(entry.size, header->size);
    fits &= number_encode(status.mtime, header->mtime);
    if (is_special(entry.typeflag)) {
        number_encode(entry.typeflag == '6' ? 0 : status.rdev_major, header->devmajor);
        number_encode(entry.typeflag == '6' ? 0 : status.rdev_minor, header->devminor);
    }
    bool sparse = entry.typeflag == 'S';
    std::span<const SparseChunk> rest;
    if (sparse) rest = sparse_header_fill(header, entry);
    // In the v7 layout what the old layout holds is written in it, byte for byte as it
    // always was: the magic marks only the headers that need the newer fields or forms.
    bool gnu = layout.format == HeaderFormat::gnu;
    if (entry.posix)
        std::memcpy(header->magic, posix_magic, sizeof posix_magic);
    else if (gnu || !fits || long_name || long_link || sparse || is_special(entry.typeflag))
        std::memcpy(header->magic, gnu_magic, sizeof gnu_magic);
    if (gnu) {
        // An owner without a name leaves the field empty (and its view may hold no bytes at all).
        if (!layout.uname.empty())
            std::memcpy(header->uname, layout.uname.data(), std::min(layout.uname.size(), sizeof header->uname));
        if (!layout.gname.empty())
            std::memcpy(header->gname, layout.gname.data(), std::min(layout.gname.size(), sizeof header->gname));
    }
    header_seal(archive, header);
    sparse_extensions_write(archive, rest);
    return true;
}
