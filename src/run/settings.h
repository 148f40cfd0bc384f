// The settings of one run: what the command line asked for. Filled once by the option
// parser, then passed by reference to the operation.
#pragma once

#include <cstdint>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "archive/codec.h"
#include "archive/header.h"
#include "create/dirstream.h"
#include "host/host.h"
#include "run/match.h"
#include "run/mode_changes.h"
#include "run/pax_options.h"
#include "run/transform.h"

// What extraction does with a name that is taken already (-k and GNU's old-file options;
// the last one given counts).
enum class OldFiles : std::uint8_t {
    replace,       // the default, and -U: what is there is removed and made anew
    keep,          // -k: kept, and said ("File exists")
    skip,          // --skip-old-files: kept silently (said under -v)
    keep_newer,    // --keep-newer-files: kept when at least as new as the entry
    overwrite,     // --overwrite: an existing regular file is written over in place
};

// A checkpoint's action (--checkpoint-action).
struct CheckpointAction {
    enum class Kind : std::uint8_t { echo, dot, bell, ttyout, sleep, exec, totals } kind = Kind::echo;
    std::string text;   // echo=TEXT, ttyout=TEXT, exec=COMMAND; empty for the plain echo
    long seconds = 0;   // sleep=N
};

struct RunWatch;

// An option given in a yes and a no form (the last one given counts), or neither.
enum class Choice : std::uint8_t { unset, yes, no };

// A cut-off that no time is before.
inline constexpr std::int64_t no_cut_off = INT64_MIN;

// An exclusion pattern with the rule it is matched by, set where it stood.
struct ExcludePattern {
    std::string text;
    MatchRule rule;
};

// An --exclude-from file, whose patterns get the rule in force where it stood.
struct ExcludeFile {
    const char* name;
    MatchRule rule;
};

// What a tag file in a directory leaves out: the rest of the directory's contents (the
// tag itself stays), all of its contents, or the directory with everything in it.
enum class TagScope : std::uint8_t { contents, under, all };
struct ExcludeTag {
    std::string file;         // the tag's name: --exclude-tag=FILE, CACHEDIR.TAG for caches
    TagScope scope;
    bool cache_signature;     // a cache tag counts only when it begins with its signature
};

// --owner=NAME[:ID] or --group: the owner every entry gets. Its number where one is known
// (the one given, or the one this system has for the name), else each file's own; the
// name to write ("" for none: the number stands alone).
struct OwnerChoice {
    bool given = false;
    bool id_given = false;
    std::int64_t id = 0;
    std::string name;
};

struct Options {
    std::int64_t newer_than = no_cut_off;  // -a N, -N DATE, --newer-mtime DATE: creation leaves out what is older
    bool newer_by_ctime = false;      // -N: a status change after the cut-off counts as newer too
    int blocking_factor = 20;         // -b N
    std::uint8_t opt_reblock = 0;     // -B
    std::uint8_t opt_create = 0;      // -c
    std::uint8_t opt_compare = 0;     // -d: compare the archive with the files
    std::uint8_t opt_append = 0;      // -r
    std::uint8_t opt_update = 0;      // -u
    std::uint8_t opt_concatenate = 0; // -A
    std::uint8_t opt_delete = 0;      // --delete
    std::uint8_t opt_verify = 0;      // -W: read the archive back after writing it
    std::uint8_t opt_show_records = 0; // -D
    char* archive_name = nullptr;     // -f F, TAPE, or "/dev/rmt0"; the digit rule edits it
    bool archive_named = false;       // by -f or TAPE, not the default
    std::uint8_t opt_follow = 0;      // -h: creation follows symbolic links
    std::uint8_t opt_ignore_zeros = 0; // -i
    std::uint8_t opt_keep = 0;        // -k
    std::uint8_t opt_no_mtime = 0;    // -m
    std::uint8_t opt_old_format = 0;  // -o
    Choice same_permissions = Choice::unset;  // -p, --no-same-permissions
    Choice same_owner = Choice::unset;        // --same-owner, --no-same-owner
    std::uint16_t opt_dos_names = 0;  // -q
    std::uint8_t opt_sorted_names = 0; // -s
    std::uint8_t opt_list = 0;        // -t
    std::uint8_t opt_verbose = 0;     // -v
    std::uint8_t opt_extract = 0;     // -x
    std::uint8_t opt_chunked = 0;     // -X
    Compression compression = Compression::none;  // -z, -j, -J, --zstd, --lzma, --lzip, --lzop, --lz4, -Z
    std::optional<int> compression_level;  // --options=compression-level=N
    Compression level_format = Compression::none;  // the FORMAT of --options=FORMAT:compression-level=N
    std::uint8_t opt_manual = 0;      // -M: the manual page instead of an operation
    std::uint8_t opt_help = 0;        // --help: the usage text on standard output
    std::uint8_t opt_version = 0;     // --version
    std::uint8_t opt_to_stdout = 0;   // -O: extracted data to standard output
    int strip_components = 0;         // --strip-components=N: leading name parts dropped on extraction
    std::uint8_t opt_sparse = 0;      // -S: creation stores the holes of sparse files as holes
    std::uint8_t opt_xattrs = 0;      // --xattrs: extended attributes stored and restored
    std::vector<std::string> xattrs_include;  // --xattrs-include=PATTERN: the attributes taken
    std::vector<std::string> xattrs_exclude;  // --xattrs-exclude=PATTERN: the attributes left out
    std::uint8_t opt_acls = 0;        // --acls: access and default ACLs stored and restored
    std::uint8_t opt_selinux = 0;     // --selinux: SELinux labels stored and restored
    HeaderFormat header_format = HeaderFormat::v7;  // --format=NAME, else the host's default (see options_parse)
    bool format_given = false;        // by --format
    std::uint8_t opt_numeric_owner = 0; // --numeric-owner: owners by number only
    // What creation's headers say of each file in place of its own (for archives that are
    // the same bytes whoever makes them from the same files, whenever).
    DirOrder sort_order = DirOrder::none;  // --sort: the order of each directory's entries
    std::optional<TimeStamp> mtime;        // --mtime=DATE: every entry's modification time
    std::uint8_t opt_clamp_mtime = 0;      // --clamp-mtime: only the entries modified later than it
    OwnerChoice owner, group;              // --owner, --group
    std::vector<ModeChange> mode_changes;  // --mode: chmod's changes of the permission bits
    PaxOptions pax;                        // --pax-option: the extended headers of --format=pax
    OldFiles old_files = OldFiles::replace;  // -k, -U, --skip-old-files, --keep-newer-files, --overwrite
    bool totals = false;              // --totals: bytes and rate at the end
    int totals_signal = 0;            // --totals=SIGNAL: and whenever that signal comes
    std::int64_t checkpoint = 0;      // --checkpoint[=N]: every N blocks; 0 none
    std::vector<CheckpointAction> checkpoint_actions;  // --checkpoint-action, in order
    bool auto_compress = false;       // --auto-compress: the compression the archive's suffix names
    const char* compress_program = nullptr;  // -I PROG: the archive through PROG (PROG -d reading)
    bool remove_files = false;        // --remove-files: what was archived is removed at the end
    const char* to_command = nullptr; // --to-command=CMD: each file's data into CMD
    const char* index_file = nullptr; // --index-file=FILE: the listing and -v lines into FILE
    bool full_time = false;           // --full-time: the listing's times in full
    bool utc = false;                 // --utc: the listing's times in UTC
    HostQuoting quoting = HostQuoting::kofer;  // --quoting-style=STYLE
    bool progress = false;            // --progress: a line of progress on a terminal's standard error
    RunWatch* watch = nullptr;        // set by the driver: what counts the archive's blocks
    std::uint8_t opt_one_file_system = 0; // --one-file-system: creation stays on each named directory's file system
    std::vector<ExcludePattern> exclude_patterns;  // --exclude, --exclude-vcs, and the lines of --exclude-from files
    std::vector<ExcludeFile> exclude_files;     // --exclude-from=FILE, read by the driver
    std::vector<ExcludeTag> exclude_tags;       // --exclude-tag*, --exclude-caches*: looked for in each directory
    MatchSwitches matching;                     // --wildcards, --anchored, --no-recursion ... as said so far
    std::uint8_t opt_absolute_names = 0;        // -P: names kept absolute and with "..", on creation and extraction
    Transforms transforms;                      // --transform: the s commands, in order
    std::uint8_t opt_show_transformed = 0;      // --show-transformed-names
    // Switches said after the last name of a creation, which act on none: reported.
    std::vector<std::string> positional_unapplied;
};

// Whether extraction gives the archived permission bits exactly (the file-creation mask
// lifted, set-user-ID and set-group-ID bits kept), and the archived owners: each root's
// default, another user's when not asked for.
bool same_permissions(const Options& options);
bool same_owner(const Options& options);

struct ArchiveSettings;
// What the archive buffer is told of these settings.
ArchiveSettings archive_settings(const Options& options);
