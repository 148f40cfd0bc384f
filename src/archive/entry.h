// One archive entry as the reading side sees it: everything its header and the meta
// entries before it (long names, extended headers) say about it, owned, so that names
// of any length and 64-bit numbers outlive the block the header came in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A stretch of a sparse file's data: `length` bytes that belong at `offset`.
struct SparseChunk {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// What the extended header of an entry says of its attributes beside its data: kept only
// where extraction restores them.
struct EntryAttributes {
    std::vector<std::pair<std::string, std::string>> xattrs;  // name and value of each extended attribute
    std::optional<std::string> acl_access, acl_default;       // the ACLs in text form
    std::optional<std::string> selinux;                       // an SELinux label
    bool any() const { return !xattrs.empty() || acl_access || acl_default || selinux; }
    void clear() {
        xattrs.clear();
        acl_access.reset();
        acl_default.reset();
        selinux.reset();
    }
};

struct Entry {
    std::string name;          // full name, any length
    std::string link_name;     // target of a hard or symbolic link
    char typeflag = '\0';
    bool is_ustar = false;     // "ustar  " magic: owner names and device numbers hold
    std::uint32_t mode = 0;    // the mode field as stored (permissions and the high bits)
    std::int64_t uid = 0;
    std::int64_t gid = 0;
    std::string uname;         // owner and group names, empty when the archive has none
    std::string gname;
    // Whether the listing shows those names: those of either ustar magic and of extended
    // headers are shown; a POSIX ustar header's own on DOS only restore owners.
    bool uname_shown = false;
    bool gname_shown = false;
    std::int64_t size = 0;     // data bytes that follow in the archive (0 for links, ...)
    std::int64_t real_size = 0; // the file's own size: larger than `size` for a sparse file
    std::int64_t mtime = 0;    // seconds since 1970-01-01 00:00 UTC, negative before
    long mtime_nanoseconds = 0; // and the nanoseconds after them, where a pax record gives them
    std::int64_t devmajor = 0;
    std::int64_t devminor = 0;
    bool sparse = false;       // the data is the stretches of `sparse_map`
    bool sparse_map_bad = false; // the map could not be read; the data is only passed
    std::vector<SparseChunk> sparse_map;
    std::int64_t record = 0;   // record number of the entry's own header
    EntryAttributes attributes;
};
