// Extended attributes and POSIX ACLs of the objects kofer archives and makes. An attribute
// is read and set through the object's own handle, or by its name with the last component
// never followed, so that no symbolic link can lead them to another object. ACLs travel as
// the system keeps them, in the attributes system.posix_acl_access and _default: their
// values are converted here from and to the text form that tars store.
#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/xattr.h>
#include <vector>

namespace {

// The path through which a place is reached by the path calls, and whether they follow
// its last component (an O_PATH handle's /proc name, which leads to the object itself, or
// a name under -h).
struct PlacePath {
    std::string text;
    bool follow = false;
};

PlacePath place_path(const AttributePlace& place) {
    if (place.path_handle) return {HandleName(place.handle).text, true};
    if (place.at == AT_FDCWD) return {place.name, place.follow};
    return {std::string(HandleName(place.at).text) + "/" + place.name, place.follow};
}

// Calls `call(room, size)` into `into` until it fits: a first try in the room `into` has,
// then as much as the system says it needs. Gives the length, or -1 with errno.
template <typename Call>
ssize_t sized_read(std::string& into, Call call) {
    if (into.size() < 256) into.resize(256);
    for (;;) {
        ssize_t n = call(into.data(), into.size());
        if (n >= 0) return n;
        if (errno != ERANGE) return -1;
        ssize_t wanted = call(nullptr, 0);
        if (wanted < 0) return -1;
        into.resize(std::size_t(wanted) + 1);
    }
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

int host_attribute_names(const AttributePlace& place, std::string& names) {
    ssize_t n;
    if (place.handle >= 0 && !place.path_handle) {
        n = sized_read(names, [&](char* room, std::size_t size) { return ::flistxattr(place.handle, room, size); });
    } else {
        PlacePath path = place_path(place);
        n = sized_read(names, [&](char* room, std::size_t size) {
            return path.follow ? ::listxattr(path.text.c_str(), room, size) : ::llistxattr(path.text.c_str(), room, size);
        });
    }
    if (n < 0 && unsupported(errno)) n = 0;
    if (n < 0) return -1;
    names.resize(std::size_t(n));
    return 0;
}

int host_attribute_get(const AttributePlace& place, const char* name, std::string& value) {
    ssize_t n;
    if (place.handle >= 0 && !place.path_handle) {
        n = sized_read(value, [&](char* room, std::size_t size) { return ::fgetxattr(place.handle, name, room, size); });
    } else {
        PlacePath path = place_path(place);
        n = sized_read(value, [&](char* room, std::size_t size) {
            return path.follow ? ::getxattr(path.text.c_str(), name, room, size)
                               : ::lgetxattr(path.text.c_str(), name, room, size);
        });
    }
    if (n < 0) return -1;
    value.resize(std::size_t(n));
    return 0;
}

int host_attribute_set(const AttributePlace& place, const char* name, std::string_view value) {
    if (place.handle >= 0 && !place.path_handle) return ::fsetxattr(place.handle, name, value.data(), value.size(), 0);
    PlacePath path = place_path(place);
    return path.follow ? ::setxattr(path.text.c_str(), name, value.data(), value.size(), 0)
                       : ::lsetxattr(path.text.c_str(), name, value.data(), value.size(), 0);
}

// ---- ACLs ----

namespace {

// The system's form of an ACL attribute: a version word, then for each entry its tag and
// permissions (16 bits each) and its id (32 bits), all little-endian, sorted by tag and id.
constexpr std::uint32_t acl_version = 2;
constexpr std::uint16_t tag_user_obj = 0x01, tag_user = 0x02, tag_group_obj = 0x04, tag_group = 0x08,
                        tag_mask = 0x10, tag_other = 0x20;
constexpr std::uint32_t no_id = 0xFFFFFFFF;
constexpr std::size_t entry_bytes = 8;

struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = no_id;
};

std::uint32_t little(std::string_view bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | std::uint8_t(bytes[at + std::size_t(i)]);
    return value;
}

void put_little(std::string& out, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(char(value >> (8 * i) & 0xFF));
}

const char* tag_word(std::uint16_t tag) {
    switch (tag) {
    case tag_user_obj: case tag_user: return "user";
    case tag_group_obj: case tag_group: return "group";
    case tag_mask: return "mask";
    case tag_other: return "other";
    default: return nullptr;
    }
}

void perm_text(std::uint16_t perm, std::string& text) {
    text += perm & 4 ? 'r' : '-';
    text += perm & 2 ? 'w' : '-';
    text += perm & 1 ? 'x' : '-';
}

std::string_view trimmed(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

std::vector<std::string_view> fields_of(std::string_view entry) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        std::size_t colon = entry.find(':', start);
        fields.push_back(trimmed(entry.substr(start, colon == std::string_view::npos ? colon : colon - start)));
        if (colon == std::string_view::npos) return fields;
        start = colon + 1;
    }
}

bool number_of(std::string_view text, std::uint32_t& value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::uint64_t parsed = 0;
    for (char c : text) parsed = parsed * 10 + std::uint64_t(c - '0');
    if (parsed >= no_id) return false;
    value = std::uint32_t(parsed);
    return true;
}

bool perm_of(std::string_view text, std::uint16_t& perm) {
    if (text.empty() || text.size() > 3) return false;
    perm = 0;
    for (char c : text) {
        if (c == 'r') perm |= 4;
        else if (c == 'w') perm |= 2;
        else if (c == 'x') perm |= 1;
        else if (c != '-') return false;
    }
    return true;
}

// The id a qualifier names: a number, a name this system has, or else the id of the
// fourth field that bsdtar writes beside the name.
bool id_of(std::string_view qualifier, std::string_view fallback, bool user, std::uint32_t& id, std::string& reason) {
    if (number_of(qualifier, id)) return true;
    std::string name(qualifier);
    std::int64_t found = 0;
    if ((user ? host_user_named(name.c_str(), found) : host_group_named(name.c_str(), found)) && found >= 0 &&
        found < std::int64_t(no_id)) {
        id = std::uint32_t(found);
        return true;
    }
    if (number_of(fallback, id)) return true;
    reason = std::string(user ? "unknown user " : "unknown group ") + name;
    return false;
}

// One entry of the text: "[default:]TAG:QUALIFIER:PERMS[:ID]".
bool entry_of(std::string_view text, AclEntry& entry, std::string& reason) {
    std::vector<std::string_view> fields = fields_of(text);
    if (fields.size() > 1 && (fields[0] == "default" || fields[0] == "d")) fields.erase(fields.begin());
    std::string_view tag = fields[0];
    bool user = tag == "user" || tag == "u", group = tag == "group" || tag == "g";
    bool mask = tag == "mask" || tag == "m", other = tag == "other" || tag == "o";
    reason = "bad entry '" + std::string(text) + "'";
    if (user || group) {
        if (fields.size() != 3 && fields.size() != 4) return false;
        if (!perm_of(fields[2], entry.perm)) return false;
        if (fields[1].empty()) {
            entry.tag = user ? tag_user_obj : tag_group_obj;
            return true;
        }
        entry.tag = user ? tag_user : tag_group;
        return id_of(fields[1], fields.size() == 4 ? fields[3] : std::string_view(), user, entry.id, reason);
    }
    if (!mask && !other) return false;
    entry.tag = mask ? tag_mask : tag_other;
    // "mask::rwx", and "mask:rwx" as some writers spell it.
    if (fields.size() == 2) return perm_of(fields[1], entry.perm);
    return (fields.size() == 3 || fields.size() == 4) && fields[1].empty() && perm_of(fields[2], entry.perm);
}

// A whole ACL: one owner, owning group and other entry, each named id once; the mask,
// should the text lack it where named entries need one, is the union of the group class.
bool acl_complete(std::vector<AclEntry>& entries, std::string& reason) {
    std::sort(entries.begin(), entries.end(),
              [](const AclEntry& a, const AclEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
    int objects = 0, masks = 0, named = 0;
    std::uint16_t group_class = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const AclEntry& e = entries[i];
        if (i > 0 && entries[i - 1].tag == e.tag && entries[i - 1].id == e.id) {
            reason = "an entry given twice";
            return false;
        }
        if (e.tag == tag_user_obj || e.tag == tag_group_obj || e.tag == tag_other) ++objects;
        if (e.tag == tag_mask) ++masks;
        if (e.tag == tag_user || e.tag == tag_group) ++named;
        if (e.tag == tag_user || e.tag == tag_group || e.tag == tag_group_obj) group_class |= e.perm;
    }
    if (objects != 3) {
        reason = "no owner, group or other entry";
        return false;
    }
    if (named > 0 && masks == 0) {
        AclEntry computed{tag_mask, group_class, no_id};
        entries.insert(std::find_if(entries.begin(), entries.end(), [](const AclEntry& e) { return e.tag == tag_other; }),
                       computed);
    }
    return true;
}

}  // namespace

bool host_acl_text(std::string_view value, std::string& text) {
    text.clear();
    if (value.size() < 4 || (value.size() - 4) % entry_bytes != 0 || little(value, 0, 4) != acl_version) return false;
    std::string name;
    for (std::size_t at = 4; at < value.size(); at += entry_bytes) {
        auto tag = std::uint16_t(little(value, at, 2));
        auto perm = std::uint16_t(little(value, at + 2, 2));
        std::uint32_t id = little(value, at + 4, 4);
        const char* word = tag_word(tag);
        if (!word) return false;
        text += word;
        text += ':';
        if (tag == tag_user || tag == tag_group) {
            bool known = tag == tag_user ? host_user_name(id, name) : host_group_name(id, name);
            text += known ? name : std::to_string(id);
        }
        text += ':';
        perm_text(perm, text);
        text += '\n';
    }
    return true;
}

bool host_acl_value(std::string_view text, std::string& value, std::string& reason) {
    std::vector<AclEntry> entries;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find_first_of(",\n", start), text.size());
        std::string_view entry = text.substr(start, end - start);
        entry = trimmed(entry.substr(0, entry.find('#')));
        start = end + 1;
        if (entry.empty()) continue;
        AclEntry parsed;
        if (!entry_of(entry, parsed, reason)) return false;
        entries.push_back(parsed);
    }
    if (!acl_complete(entries, reason)) return false;
    value.clear();
    put_little(value, acl_version, 4);
    for (const AclEntry& e : entries) {
        put_little(value, e.tag, 2);
        put_little(value, e.perm, 2);
        put_little(value, e.id, 4);
    }
    return true;
}
