// The source of requested names, shared by creation and reading: the names of the
// command line, the lines of the names files of -T ("-" is standard input), and the
// directories of -C between them, in the order the command line gives them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "run/match.h"

// One word of the command line that the name source takes, in its place among the names.
struct NameItem {
    enum class Kind : std::uint8_t { name, directory, names_file };
    Kind kind = Kind::name;
    char* text = nullptr;         // the name, the directory of -C, or the file of -T
    bool null_separated = false;  // a names file of --null: NUL ends each name, taken as it is
    MatchSwitches switches{};     // the matching switches said before it: how its names match
};

struct NameSource {
    std::span<const NameItem> items;
    std::size_t next_item = 0;          // the first item not yet passed
    bool enter_directories = false;     // creation: each -C takes effect where it stands
    std::vector<int> directories;       // a handle for each -C, opened in order at the start
    std::size_t directories_passed = 0;
    std::vector<std::FILE*> files;      // each names file, opened at the start
    std::size_t files_passed = 0;
    const NameItem* reading = nullptr;  // the names file being read, none between them
    std::FILE* file = nullptr;          // and its stream
    char line[101] = {};                // one line of a names file
    bool line_goes_on = false;          // the last name was a piece of a longer line
    std::string whole_name;             // a name of --null, of any length
    MatchSwitches switches;             // those of the item the name given last came from

    NameSource() = default;
    NameSource(const NameSource&) = delete;
    NameSource& operator=(const NameSource&) = delete;
    ~NameSource();                      // closes the names files and the directories
};

// Where the names of a creation were looked up: from `record` on, the entries written are
// of names seen from the directory of `handle` (none: the place before's), stored without
// `prefix` (what would lead out of the directory they are extracted in: leading '/',
// '../'), until the next place. -W reads them back from the same directories.
struct NamePlace {
    std::int64_t record = 0;
    int handle = -1;
    std::string prefix;
};
struct NamePlaces {
    std::vector<NamePlace> list;
    bool transformed = false;  // some name or link target was stored as --transform made it
    NamePlaces() = default;
    NamePlaces(const NamePlaces&) = delete;
    NamePlaces& operator=(const NamePlaces&) = delete;
    ~NamePlaces();  // closes the handles
};

// Opens every names file (standard input for "-") where kofer was started; one that
// cannot be opened ends the program with exit code 2. The items must outlive the source.
void name_source_open(NameSource& source, std::span<const NameItem> items);
// Opens the directories of -C, each from the one before (a relative one after -C /a is
// below /a). Creation (`where_they_stand`) then enters each where it stands among the
// names, and checks here that each can be entered; reading enters the last one for the
// whole run. One that cannot be opened or entered ends the program with exit code 2.
void name_source_directories(NameSource& source, bool where_they_stand);
char* name_source_next(NameSource& source);   // next requested name, or none
// Whether a name may come after the one given last (a names file being read may hold more).
inline bool name_source_may_go_on(const NameSource& source) {
    return source.file != nullptr || source.next_item < source.items.size();
}
void names_close(NameSource& source);
