// Owner and group names for the headers, looked up once per id.
#include "create/owner_names.h"

#include "host/host.h"

namespace {

std::string_view name_of(NamesById& names, std::int64_t id, bool (*look_up)(std::int64_t, std::string&)) {
    if (names.last_name && id == names.last_id) return *names.last_name;
    auto [at, added] = names.known.try_emplace(id);
    if (added && !look_up(id, at->second)) at->second.clear();
    names.last_id = id;
    names.last_name = &at->second;
    return at->second;
}

}  // namespace

std::string_view user_name_of(OwnerNames& names, std::int64_t id) { return name_of(names.users, id, host_user_name); }

std::string_view group_name_of(OwnerNames& names, std::int64_t id) { return name_of(names.groups, id, host_group_name); }
