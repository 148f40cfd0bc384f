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

std::string_view match_name(const DirStream* stream) {
    return {host_find_name(stream->find_record), host_find_name_length(stream->find_record)};
}

// The next name the thread reading ahead has read; false at the directory's end.
bool listed_next(DirStream* stream, AheadEntry& entry, std::string_view& name) {
    while (!stream->stretch || stream->stretch_next == stream->stretch->entries.size()) {
        stream->stretch = list_ahead_next(*stream->list);
        stream->stretch_next = 0;
        if (!stream->stretch) return false;
    }
    const ListedName& listed = stream->stretch->entries[stream->stretch_next++];
    name = std::string_view(stream->stretch->names.data() + listed.offset, listed.length);
    entry = {listed.inode, 0, listed.length, listed.type};
    return true;
}

// The next match of the search, kept among the entries read ahead; false at its end.
bool read_ahead(DirStream* stream) {
    if (stream->searched) return false;
    std::string_view name;
    AheadEntry entry{};
    if (stream->list) {
        if (!listed_next(stream, entry, name)) {
            stream->searched = true;
            return false;
        }
    } else {
        // The first match came with find-first; each later one takes one find-next.
        if (stream->started && host_find_next(stream->find_record) != 0) {
            stream->searched = true;
            return false;
        }
        stream->started = true;
        name = match_name(stream);
        entry = {host_find_inode(stream->find_record), 0, std::uint16_t(name.size()), host_find_type(stream->find_record)};
    }
    // What has been handed out goes, once it is most of what is kept.
    if (stream->next > 256 && stream->next * 2 > stream->ahead.size()) {
        std::size_t from = stream->next == stream->ahead.size() ? stream->ahead_names.size() : stream->ahead[stream->next].offset;
        stream->ahead.erase(stream->ahead.begin(), stream->ahead.begin() + std::ptrdiff_t(stream->next));
        stream->ahead_names.erase(0, from);
        for (AheadEntry& kept : stream->ahead) kept.offset -= from;
        stream->next = 0;
    }
    entry.offset = stream->ahead_names.size();
    stream->ahead.push_back(entry);
    stream->ahead_names.append(name);
    return true;
}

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

DirEntry* dir_read(DirStream* stream) {
    if (stream->next == stream->ahead.size() && stream->list && !read_ahead(stream)) return nullptr;
    if (stream->next == stream->ahead.size()) {
        // Nothing read ahead: the search's own match is handed out, as it stands.
        if (stream->searched || (stream->started && host_find_next(stream->find_record) != 0)) {
            stream->searched = true;
            return nullptr;
        }
        stream->started = true;
        return entry_take(stream, match_name(stream), host_find_type(stream->find_record));
    }
    const AheadEntry& next = stream->ahead[stream->next++];
    std::string_view name(stream->ahead_names.data() + next.offset, next.length);
    // Looked up relative to the directory as the match it was when it was read.
    host_find_select(stream->find_record, name, next.type);
    return entry_take(stream, name, next.type);
}

const AheadEntry* dir_peek(DirStream* stream, std::size_t index, std::string_view& name) {
    while (stream->ahead.size() - stream->next <= index)
        if (!read_ahead(stream)) return nullptr;
    const AheadEntry& entry = stream->ahead[stream->next + index];
    name = std::string_view(stream->ahead_names.data() + entry.offset, entry.length);
    return &entry;
}

void dir_list_ahead(DirStream* stream) {
    std::string_view name;
    // The match of find-first is taken first: the thread reads on from there.
    if (stream->list || !dir_peek(stream, 0, name) || stream->searched) return;
    stream->list = list_ahead_start(stream->find_record);
}

void dir_sort(DirStream* stream, DirOrder order) {
    if (order == DirOrder::none) return;
    while (read_ahead(stream)) {
    }
    const std::string& names = stream->ahead_names;
    auto name_of = [&](const AheadEntry& e) { return std::string_view(names.data() + e.offset, e.length); };
    auto first = stream->ahead.begin() + std::ptrdiff_t(stream->next);
    if (order == DirOrder::name)
        std::sort(first, stream->ahead.end(), [&](const AheadEntry& a, const AheadEntry& b) { return name_of(a) < name_of(b); });
    else
        std::sort(first, stream->ahead.end(), [](const AheadEntry& a, const AheadEntry& b) { return a.inode < b.inode; });
}

void dir_close(DirStream* stream) {
    if (!stream) return;
    if (stream->list) list_ahead_stop(*stream->list);
    host_find_close(stream->find_record);
    delete stream;
}
