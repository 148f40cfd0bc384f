// Directory enumeration for creation: one entry at a time, names as the host gives them
// (in lower case on a case-blind host). Several streams may be open at once, one per
// directory level being archived.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "create/listahead.h"
#include "host/host.h"

struct FileStatus;
struct FindRecord;
struct EntryFound;

struct DirEntry {
    std::uint16_t name_length = 0;
    std::uint16_t type = 0;           // its type bits as the directory gives them, 0 when it does not say
    char name[256] = {};              // the entry's name (A-Z turned into a-z on a case-blind host)
};

// The order a directory's entries are archived in (--sort): as the directory gives them,
// by name (bytes compared as unsigned, as GNU tar's --sort=name does), or by serial number
// (which reads many file systems' files in the order they lie on the disk).
enum class DirOrder : std::uint8_t { none, name, inode };

// An entry read from the directory before dir_read hands it out: its name in the stream's
// `ahead_names`.
struct AheadEntry {
    std::uint64_t inode;
    std::size_t offset;
    std::uint16_t length;
    std::uint16_t type;
};

struct DirStream {
    FindRecord* find_record = nullptr;  // the host's search, which owns its state
    DirEntry entry;                     // what dir_read hands out
    bool started = false;               // the match of find-first has been taken from the search
    bool searched = false;              // the search has given its last match
    // The entries read ahead of dir_read, from `next` on, in the order it hands them out: the
    // one place that order is decided (under --sort, every entry, put in order at once).
    std::vector<AheadEntry> ahead;
    std::string ahead_names;
    std::size_t next = 0;
    // What a pool working ahead of the walk found of the entry handed out last; none when it
    // did not look.
    EntryFound* found = nullptr;
    // A large directory's names, read ahead in a thread of their own (dir_list_ahead); the
    // stretch of them being taken into `ahead`, and how far.
    std::unique_ptr<ListAhead> list;
    const ListedStretch* stretch = nullptr;
    std::size_t stretch_next = 0;
};

// The search of a stream, in which look-ups of the entry it is at go relative to its
// directory; none for no stream (a name given by the user).
inline const FindRecord* dir_search(const DirStream* stream) { return stream ? stream->find_record : nullptr; }

// Opens the directory `path`; `in` is the stream whose entry it is (opened then relative to
// that stream's directory), none for a directory the user named. A symbolic link at the name
// is followed only when `follow` (else ENOTDIR); `opened` is the status of the directory
// opened.
DirStream* dir_open(const DirStream* in, const char* path, bool follow, FileStatus& opened);  // none with errno set (or untouched)
DirEntry* dir_read(DirStream* stream);  // next entry, or none at the end
// The entry `index` places after the next one dir_read hands out (0: that one), read from
// the directory as far as needed, with its name; none past the directory's end.
const AheadEntry* dir_peek(DirStream* stream, std::size_t index, std::string_view& name);
// Reads the rest of the directory at once and makes dir_read hand its entries out in
// `order` (nothing changes for DirOrder::none).
void dir_sort(DirStream* stream, DirOrder order);
// Has the rest of the directory's names read ahead in a thread of their own (nothing
// changes when none can be started).
void dir_list_ahead(DirStream* stream);
void dir_close(DirStream* stream);
// Whether the directory holds an entry of this name; with a `signature`, a regular file
// that begins with it.
inline bool dir_holds(const DirStream* stream, const char* name, std::string_view signature = {}) {
    return host_search_holds(stream->find_record, name, signature);
}
