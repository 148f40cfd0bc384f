// The requested names: the list they are gathered in from their source, and matching.
#include "read/names.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "archive/message.h"
#include "host/host.h"
#include "run/match.h"
#include "run/name_source.h"
#include "run/state.h"

namespace {

bool some_name_has_length(const NameList& list, std::size_t length) {
    // Lengths from 256 up share the last slot: a name of 300 bytes sets slot 256, so true there
    // only permits a look-up.
    return list.length_requested[std::min(length, list.length_requested.size() - 1)];
}

bool entry_matches(const NameEntry& entry, const char* archive_name) {
    if (!rule_is_plain(entry.rule)) return rule_matches(entry.rule, entry.name, archive_name);
    if (entry.name[0] != archive_name[0]) return false;
    // Compare within the archive name's length only, never past its NUL.
    int length = entry.length;
    if (std::strncmp(entry.name, archive_name, std::size_t(length)) != 0) return false;
    char next = archive_name[length];
    return next == '\0' || next == '/';
}

void free_entries(NameList& list, NameEntry* entry) {
    // `held` is a member of the list, not a malloc block, so the walk must stop there.
    while (entry && entry != &list.held) {
        NameEntry* next = entry->next;
        std::free(entry);
        entry = next;
    }
}

// The entry a walk of the list from its head would match first: the earliest of the
// entries named like the archive name itself or like one of its directory prefixes.
[[gnu::always_inline]] inline NameEntry* first_match(const NameList& list, std::string_view archive_name) {
    NameEntry* best = nullptr;
    auto consider = [&](std::string_view candidate) {
        if (!some_name_has_length(list, candidate.size())) return;
        auto it = list.first_of_name.find(candidate);
        if (it != list.first_of_name.end() && (!best || it->second->position < best->position)) best = it->second;
    };
    consider(archive_name);
    for (std::size_t i = 1; i < archive_name.size(); ++i)
        if (archive_name[i] == '/') consider(archive_name.substr(0, i));
    return best;
}

// The same where some names are matched by pattern: those are tried in list order, up
// to the one the directory rule found.
NameEntry* first_match_patterned(const NameList& list, const char* archive_name) {
    NameEntry* best = first_match(list, archive_name);
    for (NameEntry* entry : list.patterned) {
        if (best && entry->position > best->position) break;
        if (rule_matches(entry->rule, entry->name, archive_name)) return entry;
    }
    return best;
}

// A requested name without its trailing slashes; a name of slashes alone keeps one.
std::size_t requested_length(const char* text) {
    std::size_t length = std::strlen(text);
    while (length > 1 && text[length - 1] == '/') --length;
    return length;
}

}  // namespace

void name_add(NameList& list, const char* text, const MatchSwitches& switches) {
    std::size_t length = requested_length(text);
    void* room = std::malloc(sizeof(NameEntry) + length + 1);
    if (!room) out_of_core();
    // The rule is worked out only for a name that needs more than the directory rule.
    bool plain = switches_plain(switches);
    auto* entry = new (room) NameEntry{nullptr, int(length), false, nullptr, 0,
                                       plain ? MatchRule{} : requested_rule(switches), switches.wildcards >= 0};
    entry->name = reinterpret_cast<char*>(entry + 1);
    std::memcpy(entry->name, text, length);
    entry->name[length] = '\0';
    entry->position = list.tail ? list.tail->position + 1 : 0;
    if (plain) {
        list.first_of_name.emplace(std::string_view(entry->name, length), entry);
        list.length_requested[std::min(length, list.length_requested.size() - 1)] = true;
    } else {
        list.patterned.push_back(entry);
    }
    if (list.tail)
        list.tail->next = entry;
    else
        list.head = entry;
    list.tail = entry;
}

void names_collect(NameList& list) {
    if (!list.sorted) {
        while (const char* name = name_source_next(list.source)) name_add(list, name, list.source.switches);
        return;
    }
    const char* name = name_source_next(list.source);
    if (!name) return;
    std::size_t length = requested_length(name);
    if (length > held_name_room) {
        std::string room;
        host_diag("Argument name too long: %s\n", host_shown(name, room));
        length = held_name_room;
    }
    std::memcpy(list.held.name, name, length);
    list.held.name[length] = '\0';
    list.held.length = int(length);
    list.held.rule = requested_rule(list.source.switches);
    list.held.wildcards_said = list.source.switches.wildcards >= 0;
    list.held.found = false;
    list.held.next = nullptr;
    list.head = list.tail = &list.held;
}

bool name_selected(NameList& list, const char* archive_name) {
    while (true) {
        if (!list.head) return true;
        if (!list.sorted) {
            NameEntry* entry = list.patterned.empty() ? first_match(list, archive_name)
                                                      : first_match_patterned(list, archive_name);
            if (!entry) return false;
            entry->found = true;
            return true;
        }
        for (NameEntry* entry = list.head; entry; entry = entry->next) {
            if (entry_matches(*entry, archive_name)) {
                entry->found = true;
                return true;
            }
        }
        if (!list.sorted || !list.held.found) return false;
        names_collect(list);
        if (list.held.found) return false;
    }
}

void names_report_missing(NameList& list, Report& report) {
    for (NameEntry* entry = list.head; entry; entry = entry->next) {
        if (entry->found) continue;
        std::string room;
        if (!entry->rule.wildcards && !entry->wildcards_said && has_wildcards(entry->name))
            host_diag("kofer: Pattern matching characters used in file names\n"
                      "kofer: Use --wildcards to enable pattern matching, or --no-wildcards to suppress this warning\n");
        host_diag("kofer: %s not found in the archive\n", host_shown(entry->name, room));
        note_failure(report);
    }
    // Entries live for the whole run: the list is forgotten, not freed.
    list.forgotten = list.head == &list.held ? nullptr : list.head;
    list.head = list.tail = nullptr;
    if (list.sorted) {
        while (const char* name = name_source_next(list.source)) {
            std::string room;
            host_diag("kofer: %s not found in archive\n", host_shown(name, room));
            note_failure(report);
        }
    }
}

NameList::NameList(NameSource& from, bool one_at_a_time) : source(from), sorted(one_at_a_time) {}

NameList::~NameList() {
    free_entries(*this, head);
    free_entries(*this, forgotten);
}
