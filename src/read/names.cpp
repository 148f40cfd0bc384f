// The requested names: the list they are gathered in from their source, and matching.
#include "read/names.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "archive/message.h"
#include "host/host.h"
#include "run/name_source.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

struct NameEntry {
    NameEntry* next;
    int length;
    bool found;
    char* name;    // stored right after the entry, length + 1 bytes
    long position; // place in the list, for "first match in list order"
};

constexpr int held_name_room = 100;

NameEntry* name_list_head = nullptr;  // first requested name; none = everything selected
NameEntry* name_list_tail = nullptr;  // last requested name
NameEntry* forgotten_list = nullptr;  // the list once reported: its entries live for the run
char held_text[held_name_room + 1];   // room of the one name held under -s
NameEntry held_name{nullptr, 0, false, held_text, 0};
// The first list entry of each requested name, so that selecting an archive entry costs
// a look-up per directory level of its name rather than a walk of the whole list.
std::unordered_map<std::string_view, NameEntry*> first_of_name;
// Which lengths the requested names have (the last slot stands for all longer ones):
// a directory prefix of an archive name is looked up only when some name is that long.
std::array<bool, 257> length_requested{};

bool some_name_has_length(std::size_t length) {
    return length_requested[std::min(length, length_requested.size() - 1)];
}

bool entry_matches(const NameEntry& entry, const char* archive_name) {
    if (entry.name[0] != archive_name[0]) return false;
    // Compare within the archive name's length only, never past its NUL.
    int length = entry.length;
    if (std::strncmp(entry.name, archive_name, std::size_t(length)) != 0) return false;
    char next = archive_name[length];
    return next == '\0' || next == '/';
}

void free_entries(NameEntry* entry) {
    while (entry && entry != &held_name) {
        NameEntry* next = entry->next;
        std::free(entry);
        entry = next;
    }
}

// Empties the list and frees its entries (the held name is static).
void release_list() {
    free_entries(name_list_head);
    free_entries(forgotten_list);
    name_list_head = name_list_tail = forgotten_list = nullptr;
    first_of_name.clear();
    length_requested.fill(false);
}

// The entry a walk of the list from its head would match first: the earliest of the
// entries named like the archive name itself or like one of its directory prefixes.
NameEntry* first_match(std::string_view archive_name) {
    NameEntry* best = nullptr;
    auto consider = [&](std::string_view candidate) {
        if (!some_name_has_length(candidate.size())) return;
        auto it = first_of_name.find(candidate);
        if (it != first_of_name.end() && (!best || it->second->position < best->position)) best = it->second;
    };
    consider(archive_name);
    for (std::size_t i = 1; i < archive_name.size(); ++i)
        if (archive_name[i] == '/') consider(archive_name.substr(0, i));
    return best;
}

}  // namespace

void name_add(const char* text) {
    std::size_t length = std::strlen(text);
    auto* entry = static_cast<NameEntry*>(std::malloc(sizeof(NameEntry) + length + 1));
    if (!entry) out_of_core();
    entry->next = nullptr;
    entry->length = int(length);
    entry->found = false;
    entry->name = reinterpret_cast<char*>(entry + 1);
    std::memcpy(entry->name, text, length + 1);
    entry->position = name_list_tail ? name_list_tail->position + 1 : 0;
    first_of_name.emplace(std::string_view(entry->name, length), entry);
    length_requested[std::min(length, length_requested.size() - 1)] = true;
    if (name_list_tail)
        name_list_tail->next = entry;
    else
        name_list_head = entry;
    name_list_tail = entry;
}

void names_collect() {
    if (!options.opt_sorted_names) {
        while (const char* name = name_source_next()) name_add(name);
        return;
    }
    const char* name = name_source_next();
    if (!name) return;
    std::size_t length = std::strlen(name);
    if (length > held_name_room) {
        std::string room;
        host_diag("Argument name too long: %s\n", host_shown(name, room));
        length = held_name_room;
    }
    std::memcpy(held_name.name, name, length);
    held_name.name[length] = '\0';
    held_name.length = int(length);
    held_name.found = false;
    held_name.next = nullptr;
    name_list_head = name_list_tail = &held_name;
}

int name_selected(const char* archive_name) {
    while (true) {
        if (!name_list_head) return 1;
        if (!options.opt_sorted_names) {
            NameEntry* entry = first_match(archive_name);
            if (!entry) return 0;
            entry->found = true;
            return 1;
        }
        for (NameEntry* entry = name_list_head; entry; entry = entry->next) {
            if (entry_matches(*entry, archive_name)) {
                entry->found = true;
                return 1;
            }
        }
        if (!options.opt_sorted_names || !held_name.found) return 0;
        names_collect();
        if (held_name.found) return 0;
    }
}

void names_report_missing(Report& report) {
    for (NameEntry* entry = name_list_head; entry; entry = entry->next) {
        if (entry->found) continue;
        std::string room;
        host_diag("kofer: %s not found in the archive\n", host_shown(entry->name, room));
        note_failure(report);
    }
    // Entries live for the whole run: the list is forgotten, not freed.
    forgotten_list = name_list_head == &held_name ? nullptr : name_list_head;
    name_list_head = name_list_tail = nullptr;
    if (options.opt_sorted_names) {
        while (const char* name = name_source_next()) {
            std::string room;
            host_diag("kofer: %s not found in archive\n", host_shown(name, room));
            note_failure(report);
        }
    }
}

void names_reset() {
    name_source_reset();
    release_list();
    held_name = NameEntry{nullptr, 0, false, held_text, 0};
}
