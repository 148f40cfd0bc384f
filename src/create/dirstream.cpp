// Directory enumeration over the host's directory search. The search stays open until
// dir_close, because the entry it is at is looked up relative to it (the stream passed to
// the host with the entry's name) while that entry is archived.
#include "create/dirstream.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "host/host.h"

namespace {

// The directory with one trailing '/' removed, then "/*.*": dir and dir/ give dir/*.*,
// a lone slash gives /*.*, c: gives c:/*.*.
bool make_pattern(std::string_view path, std::string& pattern) {
    if (path.back() == '/') path.remove_suffix(1);
    try {
        pattern.assign(path);
        pattern += "/*.*";
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

DirStream* dir_open(const DirStream* in, const char* path, bool follow, FileStatus& opened) {
    if (!path || !*path) return nullptr;
    auto* stream = new (std::nothrow) DirStream;
    if (!stream) return nullptr;
    std::string pattern;
    if (!make_pattern(path, pattern)) {
        delete stream;
        return nullptr;
    }
    stream->find_record = host_find_first(dir_search(in), pattern.c_str(), follow, opened);
    if (!stream->find_record) {
        delete stream;  // errno stays as the failed search set it
        return nullptr;
    }
    return stream;
}

namespace {

// The entry of the current match, as dir_read hands it out.
DirEntry* entry_take(DirStream* stream, std::string_view name, std::uint16_t type) {
    DirEntry& entry = stream->entry;
    if (name.size() >= sizeof entry.name) name = name.substr(0, sizeof entry.name - 1);
    for (std::size_t i = 0; i < name.size(); ++i)
        entry.name[i] = host_naming.case_blind ? ascii_lower(name[i]) : name[i];
    entry.name[name.size()] = '\0';
    entry.name_length = static_cast<std::uint16_t>(name.size());
    entry.type = type;
    return &entry;
}

std::string_view match_name(const DirStream* stream) {
    return {host_find_name(stream->find_record), host_find_name_length(stream->find_record)};
}

}  // namespace

DirEntry* dir_read(DirStream* stream) {
    if (stream->sorted) {
        if (stream->next == stream->order.size()) return nullptr;
        const SortedEntry& next = stream->order[stream->next++];
        std::string_view name(stream->names.data() + next.offset, next.length);
        // Looked up relative to the directory as the match it was when it was read.
        host_find_select(stream->find_record, name, next.type);
        return entry_take(stream, name, next.type);
    }
    // The first match came with find-first; each later entry takes one find-next.
    if (stream->started && host_find_next(stream->find_record) != 0) return nullptr;
    stream->started = true;
    return entry_take(stream, match_name(stream), host_find_type(stream->find_record));
}

void dir_sort(DirStream* stream, DirOrder order) {
    if (order == DirOrder::none || stream->sorted) return;
    for (bool more = !stream->started; more || host_find_next(stream->find_record) == 0; more = false) {
        std::string_view name = match_name(stream);
        stream->order.push_back({host_find_inode(stream->find_record), stream->names.size(),
                                 std::uint16_t(name.size()), host_find_type(stream->find_record)});
        stream->names.append(name);
    }
    stream->started = stream->sorted = true;
    const std::string& names = stream->names;
    auto name_of = [&](const SortedEntry& e) { return std::string_view(names.data() + e.offset, e.length); };
    if (order == DirOrder::name)
        std::sort(stream->order.begin(), stream->order.end(),
                  [&](const SortedEntry& a, const SortedEntry& b) { return name_of(a) < name_of(b); });
    else
        std::sort(stream->order.begin(), stream->order.end(),
                  [](const SortedEntry& a, const SortedEntry& b) { return a.inode < b.inode; });
}

void dir_close(DirStream* stream) {
    if (!stream) return;
    host_find_close(stream->find_record);
    delete stream;
}
