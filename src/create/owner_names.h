// The owner and group names that headers carry, each asked of the system once per run:
// a tree's files have few owners, and a look-up reads the user database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

struct NamesById {
    std::unordered_map<std::int64_t, std::string> known;  // "" for an id the system has no name for
    std::int64_t last_id = -1;                            // the id asked last, and its name
    const std::string* last_name = nullptr;
};

struct OwnerNames {
    NamesById users, groups;
};

// The name of the owner or group `id`, or "" when the system has none (the number then
// stands alone). The header writer leaves out a name longer than its field, rather than
// cut it: a cut name could be another user's elsewhere.
std::string_view user_name_of(OwnerNames& names, std::int64_t id);
std::string_view group_name_of(OwnerNames& names, std::int64_t id);
