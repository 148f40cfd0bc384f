// Owners: who the process is, and the user and group databases.
#include "host/host.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

// A database entry is read into `room`, of the size the system suggests, larger on
// ERANGE; the record's texts point into it.
template <typename Record, typename Key, typename Lookup>
bool look_up(Key key, Lookup lookup, Record& record, std::vector<char>& room) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    room.resize(std::size_t(suggested > 0 ? suggested : 1024));
    for (;;) {
        Record* found = nullptr;
        int error = lookup(key, &record, room.data(), room.size(), &found);
        if (error == ERANGE && room.size() < (std::size_t(1) << 20)) {
            room.resize(room.size() * 2);
            continue;
        }
        return error == 0 && found != nullptr;
    }
}

}  // namespace

bool host_superuser() {
    static const bool superuser = ::geteuid() == 0;
    return superuser;
}

// kofer never changes who it is, so each is asked once.
std::int64_t host_own_user() {
    static const std::int64_t user = std::int64_t(::geteuid());
    return user;
}

std::int64_t host_own_group() {
    static const std::int64_t group = std::int64_t(::getegid());
    return group;
}

bool host_user_named(const char* name, std::int64_t& id) {
    passwd record;
    std::vector<char> room;
    if (!look_up(name, ::getpwnam_r, record, room)) return false;
    id = std::int64_t(record.pw_uid);
    return true;
}

bool host_group_named(const char* name, std::int64_t& id) {
    group record;
    std::vector<char> room;
    if (!look_up(name, ::getgrnam_r, record, room)) return false;
    id = std::int64_t(record.gr_gid);
    return true;
}

bool host_user_name(std::int64_t id, std::string& name) {
    passwd record;
    std::vector<char> room;
    if (id < 0 || id > std::int64_t(uid_t(-1)) || !look_up(uid_t(id), ::getpwuid_r, record, room)) return false;
    name = record.pw_name;
    return true;
}

bool host_group_name(std::int64_t id, std::string& name) {
    group record;
    std::vector<char> room;
    if (id < 0 || id > std::int64_t(gid_t(-1)) || !look_up(gid_t(id), ::getgrgid_r, record, room)) return false;
    name = record.gr_name;
    return true;
}
