// Directory enumeration over the host's directory search. The search stays open until
// dir_close, because the entry it is at is looked up relative to it (the stream passed to
// the host with the entry's name) while that entry is archived.
#include "create/dirstream.h"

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

DirEntry* dir_read(DirStream* stream) {
    // The first match came with find-first; each later entry takes one find-next.
    if (stream->started && host_find_next(stream->find_record) != 0) return nullptr;
    DirEntry& entry = stream->entry;
    std::string_view name(host_find_name(stream->find_record), host_find_name_length(stream->find_record));
    if (name.size() >= sizeof entry.name) name = name.substr(0, sizeof entry.name - 1);
    for (std::size_t i = 0; i < name.size(); ++i)
        entry.name[i] = host_naming.case_blind ? ascii_lower(name[i]) : name[i];
    entry.name[name.size()] = '\0';
    entry.name_length = static_cast<std::uint16_t>(name.size());
    entry.type = host_find_type(stream->find_record);
    stream->started = true;
    return &entry;
}

void dir_close(DirStream* stream) {
    if (!stream) return;
    host_find_close(stream->find_record);
    delete stream;
}
