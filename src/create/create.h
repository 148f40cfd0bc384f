// Creation (-c): archiving files and whole directory trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive/header.h"
#include "host/host.h"

struct Archive;
struct NamePlaces;
struct NameSource;
struct Options;
struct Removals;
struct Report;

// Creates the archive from the requested names (-c); with `places`, notes where the names
// were looked up, and with `removals` (--remove-files) what went in whole, for the caller to
// remove once the archive is (under -W) verified.
void create_archive(const Options& options, NameSource& names, Report& report, NamePlaces* places = nullptr,
                    Removals* removals = nullptr);

// What -u compares with: the modification time of the last copy of each name the archive
// holds, keyed by archived_name.
struct ArchivedNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using ArchivedTimes = std::unordered_map<std::string, std::int64_t, ArchivedNameHash, std::equal_to<>>;
// A name as -u looks it up: without trailing slashes.
std::string_view archived_name(std::string_view name);
// Archives the requested names into an archive open for writing, writes its end mark and
// closes it. With `archived` (-u) a name the archive holds is left out unless it is newer
// than its last copy there; a directory it holds is entered but not archived again.
void entries_write(Archive& archive, const Options& options, NameSource& names, Report& report,
                   const ArchivedTimes* archived, NamePlaces* places, Removals* removals);
// The status of a root directory or a bare drive name, whose own status call failed.
FileStatus root_status(const char* name);

// A name in the archive's form, in place: on a host where '\\' separates, it becomes '/';
// on a case-blind host A-Z become a-z. Every other byte stays, and on a POSIX host the
// name is kept exactly as it is spelt.
void name_normalise(char* name);
// Whether a name whose status call failed is taken for a root: "/", ".", "c:", "c:/", and
// where '\' separates "\" and "c:\".
bool root_shape(const char* name);
// The directory's name with its trailing slashes replaced by exactly one: its length.
int working_name_make(const char* name, std::string& working);
