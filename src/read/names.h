// The requested names, taken from the name source and matched against archive names
// with the directory rule (or as the matching switches said where they stood), one at a
// time under -s.
#pragma once

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "run/match.h"

struct NameSource;
struct Report;

struct NameEntry {
    NameEntry* next;
    int length;
    bool found;
    char* name;    // stored right after the entry, length + 1 bytes
    long position; // place in the list, for "first match in list order"
    MatchRule rule{};             // how it matches: the directory rule unless said otherwise
    bool wildcards_said = false;  // --wildcards or --no-wildcards stood before it
};

inline constexpr int held_name_room = 100;

struct NameList {
    NameList(NameSource& from, bool one_at_a_time);
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;
    ~NameList();  // frees the entries

    NameSource& source;
    bool sorted;                          // -s: the names come one at a time, in archive order
    NameEntry* head = nullptr;            // first requested name; none = everything selected
    NameEntry* tail = nullptr;            // last requested name
    NameEntry* forgotten = nullptr;       // the list once reported
    char held_text[held_name_room + 1] = {};  // room of the one name held under -s
    NameEntry held{nullptr, 0, false, held_text, 0};
    // The first list entry of each requested name, so that selecting an archive entry costs
    // a look-up per directory level of its name rather than a walk of the whole list.
    std::unordered_map<std::string_view, NameEntry*> first_of_name;
    // Which lengths the requested names have (the last slot stands for all longer ones):
    // a directory prefix of an archive name is looked up only when some name is that long.
    std::array<bool, 257> length_requested{};
    // The names matched otherwise than by the directory rule, in list order: each is
    // tried in turn.
    std::vector<NameEntry*> patterned;
};

void names_collect(NameList& list);
// Adds a requested name; its trailing slashes go ("dir/" is "dir").
void name_add(NameList& list, const char* text, const MatchSwitches& switches = {});
bool name_selected(NameList& list, const char* archive_name);
// Reports the requested names that no entry matched, each a failure.
void names_report_missing(NameList& list, Report& report);
