// Host services: what kofer takes from the operating system. On DOS these were the
// DOS calls; here they are POSIX calls with DOS's habits kept where the rest of the
// program depends on them (the device word, the drive number).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

// Status of one file. The widths are those the POSIX host needs: sizes and times
// beyond 32 bits, and the file system's own serial numbers.
struct FileStatus {
    dev_t dev = 0;         // device number
    ino_t ino = 0;         // file serial number
    std::uint16_t mode = 0; // type bits under 0xF000, permissions under 07777
    nlink_t nlink = 0;     // link count
    std::int64_t uid = 0;  // owner, as the system numbers it (never negative)
    std::int64_t gid = 0;  // group
    std::uint32_t rdev = 0; // device number of a device node (the drive of a DOS root)
    std::uint32_t rdev_major = 0; // the same in the system's major and minor numbers
    std::uint32_t rdev_minor = 0;
    std::int64_t size = 0; // byte count
    std::int64_t allocated = 0; // bytes the file system has given it: less than `size` where it has holes
    std::int64_t atime = 0; // seconds since 1970-01-01 00:00 UTC
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    long atime_nanoseconds = 0; // and the nanoseconds after each second (0 where the host keeps none)
    long mtime_nanoseconds = 0;
    long ctime_nanoseconds = 0;
};

// File type bits as the rest of the program knows them.
inline constexpr std::uint16_t type_mask = 0xF000;
inline constexpr std::uint16_t type_regular = 0x8000;
inline constexpr std::uint16_t type_directory = 0x4000;
inline constexpr std::uint16_t type_char_device = 0x2000;
inline constexpr std::uint16_t type_block_device = 0x3000;
inline constexpr std::uint16_t type_fifo = 0x1000;
inline constexpr std::uint16_t type_symlink = 0xA000;
inline constexpr std::uint16_t type_socket = 0xC000;

// How the host's file system spells names. DOS's is case-blind (it keeps and compares
// names in one case, so the program lower-cases what it is given and what it finds),
// takes '\' for a separator as well as '/', and a name that begins with a drive letter
// and ':' is absolute. A POSIX host's names are case-sensitive and '/' is their only
// separator: every other byte, ':' and '\' among them, is part of a name, and names are
// used exactly as they are spelt.
struct HostNaming {
    bool case_blind;
    bool backslash_separates;
    bool drive_prefixes;  // names may begin with a drive, "c:"
};
inline constexpr HostNaming host_naming{.case_blind = false, .backslash_separates = false, .drive_prefixes = false};

// Whether the host's files have owners with names, which its tars carry in every header
// under the "ustar  " magic (some of them refuse a header without it) and list from POSIX
// ustar headers too. DOS has no owners, and DOS tars read the old layout: there the old
// layout stays the default, and a POSIX header's owners are listed as numbers.
inline constexpr bool host_owner_names = true;
// Whether the host's owner numbers go beyond 16 bits and its modes have set-user-ID,
// set-group-ID and sticky bits, which listings show as ls -l does. DOS had neither: its
// listing shows 16-bit numbers as signed ones, and nine permission letters.
inline constexpr bool host_unix_modes = true;

// ASCII letters in lower case; every other byte as it is. DOS names ignore case.
inline constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- The process (process.cpp) ----

inline constexpr const char* program_name = "kofer";  // the label of diagnostics

// Exit codes of the program.
inline constexpr int exit_success = 0;
inline constexpr int exit_usage = 1;        // usage errors, and memory exhausted
inline constexpr int exit_differ = 1;       // compared with the files, some entries differ (-d, -W)
inline constexpr int exit_names_file = 2;   // the names file cannot be opened or read
inline constexpr int exit_directory = 2;    // the directory of -C cannot be entered
inline constexpr int exit_no_archive = 2;   // creation on the default tape name, with no device there
inline constexpr int exit_terminal = 2;     // the archive would be the terminal of a standard stream
inline constexpr int exit_format = 2;       // --format names no layout kofer writes
inline constexpr int exit_refused = 2;      // an operation on an archive refused before it changed anything
inline constexpr int exit_archive = 3;      // archive I/O, the hand-off, the buffer's consistency stop
inline constexpr int exit_some_failed = 4;  // completed, but some files or entries failed

// Memory ran out: "Out of core" on standard error and exit_usage. Every allocation that
// fails, or throws, ends here.
[[noreturn]] void out_of_core();

// Ends the program: flushes the streams and exits with the code. Every fatal path
// goes through here. A test or fuzz driver may install a hook that is called first
// (it may throw to unwind instead of exiting).
[[noreturn]] void host_exit(int code);
using HostExitHook = void (*)(int code);
void host_set_exit_hook(HostExitHook hook);

// The cores the process may run on (its affinity), at least 1.
unsigned host_usable_cores();
// Makes the calling thread one that works in the background of the thread that gives it
// work: woken, it does not take that thread's core from it (SCHED_BATCH).
void host_thread_behind();
// Work that a run ended on the spot still does before it ends, once, told the exit code:
// extraction lets the files being written finish and says what is still to be said of them
// and, stopped by a failure of the archive (exit_archive), sets the bits and times it has
// kept for later, as the tree it made is whole. None (null) when there is nothing to do. The
// work may not end the program.
using HostStopWork = void (*)(void* context, int code);
void host_set_stop_work(HostStopWork work, void* context);

// The cores the process may run on (its affinity), at least 1.
unsigned host_usable_cores();
// The files the process may hold open at once (its soft limit), or a large number where there
// is none.
long host_open_files_most();

// Standard output fully buffered unless it is a terminal (then line-buffered).
void host_setup_streams();

// Diagnostics: standard output is flushed first so both streams keep the order of events.
void host_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The host's error report: text (shown as host_shown shows it), ": ", strerror(errno),
// newline, on standard error.
void host_error_report(const char* text);
// A name as it is printed, so that a name from an archive or the disk can neither move the
// cursor nor forge a line, and every name shown stands for one name only: the C0 control
// characters and DEL as backslash escapes (C's letter where it has one, as \n and \t, else
// three octal digits, as \033), a backslash doubled (\\), and of the bytes from 0x80 up
// those of the characters that the locale of names (host_names_locale) prints as they are,
// every other one in octal (all of them in the C locale; a C1 control, a byte that begins no
// character, in a UTF-8 one). Gives `name` itself when it needs no escape (one scan), else
// `room` filled with the escaped text. The name itself, as used on disk, is unchanged.
// `name` ends at a NUL just past it, as a C string's or a std::string's does.
const char* host_shown(std::string_view name, std::string& room);
// Settles the locale whose characters names are shown in: `name` as setlocale takes it, ""
// for the one the environment names (LC_ALL, LC_CTYPE, LANG), which is what names are
// shown in unless this is called; one the system lacks is the C locale.
void host_names_locale(const char* name);
// The length of the character at the start of `rest` (a byte of 0x80 or above first) when
// the locale of names prints it as it is, else 0: the rule host_shown and every quoting
// style take for such bytes.
std::size_t host_printable_length(std::string_view rest);
// GNU tar's quoting styles (--quoting-style), and kofer's own escapes (the default, GNU
// tar's escape style).
enum class HostQuoting : std::uint8_t { kofer, literal, shell, shell_always, c, c_maybe, escape, locale, clocale };
// Every name shown from now on is quoted in `style`.
void host_quoting_style(HostQuoting style);
HostQuoting host_quoting();
// The name in the style chosen: `name` itself when it needs nothing, else `room` filled.
const char* host_quoted(std::string_view name, std::string& room);
// Start-up, before anything is opened: descriptors 0, 1 and 2 made valid (on /dev/null
// when closed), so that no file the program opens becomes a standard stream; SIGXFSZ
// ignored, so that a write past a file-size limit fails with EFBIG and is reported.
void host_start();

// Runs a program found along PATH, as execvp finds one (an empty entry or "." is the
// current directory; PATH unset is /bin:/usr/bin), as NAME, NAME.COM or NAME.EXE, with
// two arguments, no shell. Exit status, or -1 when it could not start.
int host_run_program(const char* name, const char* argument1, const char* argument2);

// ---- Programs run by the shell (children.cpp) ----

// Starts `sh -c COMMAND` with `input` as its standard input and `output` as its standard
// output (-1: kofer's own), its environment kofer's with the strings of `environment`
// ("NAME=VALUE") added. The child's id, or -1 with errno.
pid_t host_shell_start(const char* command, int input, int output, const std::vector<std::string>& environment = {});
// Waits for the child to end: 0 with its status as waitpid gives it, or -1 with errno.
int host_child_wait(pid_t child, int& status);
// True for a child that exited with 0; otherwise says how it ended, after "kofer: LABEL: "
// ("Child returned status N", "Child died with signal N") and gives false.
bool host_child_report(const char* label, int status);
// A write to a pipe whose reader has gone fails with EPIPE from now on, instead of ending
// kofer by SIGPIPE: a program run beside kofer may stop reading before the end.
void host_broken_pipes_reported();

// The bytes an archive of the tree at `path` (looked up from the directory handle `at`)
// takes, about: a header for each name and the records of each file's data. Symbolic links
// are not followed; the walk ends early once `stop` is set.
std::int64_t host_tree_bytes(int at, const char* path, const std::atomic<bool>& stop);

// Looked up from a directory handle (host_open_directory), not following a last link: the
// status, and the removal of a file or an empty directory. 0, or -1 with errno.
int host_status_in(int directory, const char* path, FileStatus& status);
int host_remove_in(int directory, const char* path, bool is_directory);
// Makes what was written to the file of `handle` safe on its disk (nothing to do for a pipe).
int host_sync(int handle);

// The working directory: changed to `path` (0, or -1 with errno), and its absolute name
// (false with errno when it cannot be told).
int host_change_directory(const char* path);
bool host_current_directory(std::string& path);
// A handle of the directory `path`, looked up from the directory of the handle `at` (-1:
// the working directory), that host_enter_directory can make the working directory; the
// directory need not be readable. -1 with errno.
int host_open_directory(int at, const char* path);
int host_enter_directory(int handle);  // 0, or -1 with errno

// ---- Existing names and directory search (names.cpp) ----

// Names are looked up exactly as given. `in` is the directory search the name is in, when
// it is the entry that search is at: the look-up is then of that entry, relative to the
// search's open directory (one component for the system to resolve, however deep the
// directory), and `path`, the name as the program spells it, is not resolved. None (null)
// for every other name, a name the user gave among them: `path` is looked up as it stands.
struct FindRecord;
int host_status(const FindRecord* in, const char* path, FileStatus& status);  // the name itself, a link not followed; 0, or -1 with errno
int host_status_followed(const FindRecord* in, const char* path, FileStatus& status);  // what a link leads to
int host_read_link(const FindRecord* in, const char* path, std::string& target);  // a symbolic link's target; 0, or -1 with errno
int host_open_read(const FindRecord* in, const char* path);  // handle, or -1 with errno
// Opens the file at `path` to read its data as it is at the moment of opening: a symbolic
// link at the name is not followed unless `follow` (ELOOP), a FIFO put there is not waited
// on, and `opened` is the status of what was opened, for the caller to hold against what it
// expects to find there. A handle, or -1 with errno.
int host_open_file(const FindRecord* in, const char* path, bool follow, FileStatus& opened);

// The same look-ups of an entry `name` of a directory being searched, from any thread: in
// the directory of `directory`, a search's own handle (host_search_handle), which stays
// open until the search is closed. The last component is never followed.
int host_search_handle(const FindRecord* search);
int host_status_entry(int directory, const char* name, FileStatus& status);
int host_open_entry(int directory, const char* name, FileStatus& opened);
int host_read_link_entry(int directory, const char* name, std::string& target);

// Directory search. A search owns its state; several may be open at once, and none
// affects another or any look-up not given it. The first match is delivered by
// host_find_first, the following ones by host_find_next. Names are the file system's own.
// "." and ".." come as the system reports them. The directory of the pattern is opened as
// the names above are: relative to `in` when it is the entry that search is at, and as
// host_open_file opens a file (a symbolic link at its name followed only when `follow`:
// else ENOTDIR), `opened` being the status of the directory opened.
FindRecord* host_find_first(const FindRecord* in, const char* pattern, bool follow, FileStatus& opened);  // "DIR/*.*"; none with errno set
int host_find_next(FindRecord* search);      // 0, or -1 at the end (errno ENOENT)
// The type bits of the current match as the directory gives them, taken with its name at
// no cost; 0 where the file system does not say.
std::uint16_t host_find_type(const FindRecord* search);
std::uint64_t host_find_inode(const FindRecord* search);  // the serial number the directory gives the match
// The search's next name, read without making it the current match: another thread may read
// a directory's names ahead while the walk looks its current match up. False at the end.
struct FoundName {
    std::string_view name;  // until the next read
    std::uint16_t type;
    std::uint64_t inode;
};
bool host_find_read(FindRecord* search, FoundName& found);
// Makes a name read from the search before its current match again, with its type as the
// directory gave it: a walk in another order than the directory's looks its names up so.
void host_find_select(FindRecord* search, std::string_view name, std::uint16_t type);
const char* host_find_name(const FindRecord* search);  // name of the current match
std::size_t host_find_name_length(const FindRecord* search);
void host_find_close(FindRecord* search);
// Whether the searched directory holds an entry of this name (not followed); with a
// `signature`, only a regular file whose contents begin with it.
bool host_search_holds(const FindRecord* search, const char* name, std::string_view signature);

// ---- Open files (files.cpp) ----

// Opens an archive for writing, truncated; `create` makes it (0666) when nothing is there,
// else that fails with ENOENT and nothing is made.
int host_create_archive(const char* path, bool create);
// Opens an archive for reading and writing in place, nothing cut; `create` makes it (0666)
// when nothing is there.
int host_open_in_place(const char* path, bool create);
// The file of `handle` opened once more, for reading, with an offset of its own; -1 with errno.
int host_reopen_read(int handle);
// What an archive's handle, or the file a name leads to, is: whether it can be read again
// from a given place (a regular file or a disk) or only as it comes.
enum class FileKind { none, regular, directory, block_device, character_device, pipe, socket };
FileKind host_handle_kind(int handle);
FileKind host_path_kind(const char* path);  // none when nothing is there
// Retries EINTR; a regular file opened non-blocking (host_open_file) that is ever told to
// wait is made blocking, and read again.
ssize_t host_read(int handle, void* buffer, std::size_t count);
// Reads up to `count` bytes at `offset`, as many reads as it takes: fewer only at the end of
// the file. -1 with errno on failure.
ssize_t host_read_at(int handle, void* buffer, std::size_t count, std::int64_t offset);
ssize_t host_write(int handle, const void* buffer, std::size_t count);
int host_close(int handle);
// Positions a seekable archive handle `bytes` further on. Gives the new offset, or -1
// when the handle cannot seek (pipes, terminals, devices).
std::int64_t host_skip(int handle, std::int64_t bytes);
// Positions a file being written at `offset` from its start; what is written there past
// the end leaves a hole before it. Gives the offset, or -1 with errno.
std::int64_t host_seek(int handle, std::int64_t offset);
// The first offset from `from` on that holds data, or where the hole that follows it ends:
// SEEK_DATA and SEEK_HOLE. -1 with errno: ENXIO when no data follows `from`.
std::int64_t host_seek_data(int handle, std::int64_t from);
std::int64_t host_seek_hole(int handle, std::int64_t from);
// Sets the length of a file being written; a longer one ends it in a hole.
int host_truncate(int handle, std::int64_t length);  // 0, or -1 with errno
// Tells the system that the first `bytes` of the open file will be read soon, so that a disk
// starts on them (nothing is said of failure).
void host_read_soon(int handle, std::int64_t bytes);

// Device-information word: bit 7 character device; bits 0 and 1 a terminal.
int host_device_info(int handle);
// Whether the handle is a character or block device (a tape, a disk), which may take only
// whole blocks.
bool host_is_device(int handle);
int host_read_key();                              // one byte from standard input, raw
int host_current_drive();  // 0 = A:, always 2 (C:) here

// Copies up to `bytes` from the current offset of `in` to `out` inside the system, with
// no copy through the program. Gives the bytes copied; fewer (errno set) on failure.
std::int64_t host_send(int out, int in, std::int64_t bytes);
// Takes the last `bytes` off a file being written and moves its offset back to the end.
int host_drop_tail(int handle, std::int64_t bytes);

// Pipes, whose data the system can move into a file without a copy through the program.
// Lets a pipe hold more, so that its writer can run further ahead (a refusal is ignored).
// Gives the pipe's capacity then, or -1 when the handle is no pipe.
std::int64_t host_widen_pipe(int handle);
// A pipe of the program's own, widened, closed on exec. Its capacity, or -1.
std::int64_t host_make_pipe(int& read_end, int& write_end);
std::int64_t host_pipe_ready(int handle);  // bytes the pipe holds now, or 0 when that cannot be told
// Moves up to `bytes` from `in` to `out` inside the system, one of them a pipe: bytes a pipe
// `in` holds are moved at once. Gives the bytes moved; fewer (errno set) when `out` took no more.
std::int64_t host_splice(int out, int in, std::int64_t bytes);
// Whether bytes written to the file `out` can be read back (host_read_back).
bool host_readable_back(int out);
// Reads the last `bytes` written to the file `out` back into `into`. 0, or -1 with errno set.
int host_read_back(int out, char* into, std::int64_t bytes);

// Whether the handle is a pipe or a socket: a stream whose reads give what has come so far.
bool host_is_stream(int handle);
// Whether the handle is a regular file (an archive that can be passed by seeking), giving
// its device and serial number when it is one.
bool host_file_identity(int handle, dev_t& dev, ino_t& ino);
// Length of an open regular file, or -1.
std::int64_t host_file_length(int handle);

// ---- The file-creation mask (stamps.cpp) ----

unsigned host_set_mask(unsigned mask);  // the file-creation mask; gives the old one
unsigned host_mask();                   // the file-creation mask in force
// The bits of the mask kofer started with that host_set_mask took away, which the system
// therefore no longer takes off a new file's mode (0 while the mask is the start's).
unsigned host_lifted_mask();

// ---- What extraction sets on an object beside its data (marks.cpp) ----

// Which object a name led to: its device and serial number.
struct ObjectIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
struct ObjectTime {
    bool set = false;  // false leaves the time as it is
    std::int64_t seconds = 0;  // since 1970-01-01 00:00 UTC
    long nanoseconds = 0;
};
// Permission bits, owner and group, and times; a member left at its default leaves that
// property as it is. The bits are set as given (no mask); a symbolic link has none.
struct ObjectMarks {
    int bits = -1;
    std::int64_t uid = -1, gid = -1;
    ObjectTime atime, mtime;
};
// Sets the marks on the object of `handle`: an open file, or an O_PATH handle (of a
// directory its owner may not read, or of a symbolic link). The owner first, since giving
// an object away clears set-user-ID bits, then the bits (not when the owner could not be
// given), then the times. 0, or -1 with the first failure's errno, and in `failed_step` (when
// given) the mark it was met on. What the kernel lacks is remembered in `directory`.
struct ExtractionDirectory;  // below, with the names extraction makes
enum class MarkStep { reach, owner, bits, times };  // reach: the object itself could not be had
int host_set_marks(ExtractionDirectory& directory, int handle, const ObjectMarks& marks, MarkStep* failed_step = nullptr);
// The same from any thread, with what the kernel lacks remembered in the caller's own flag.
int host_set_marks_with(bool& bits_call_missing, int handle, const ObjectMarks& marks, MarkStep* failed_step = nullptr);
// The bits of a file open for reading or writing (no O_PATH handle), as given (no mask).
int host_set_open_bits(int handle, unsigned bits);
// Sets the marks on the object at `path`, resolved as extraction's names are (below); the
// last component is never followed. When `made` is known, only on that object: another
// that has taken the name since is left alone (EXDEV).
int host_set_marks_at(ExtractionDirectory& directory, const char* path, const ObjectMarks& marks, const ObjectIdentity& made,
                      MarkStep* failed_step = nullptr);
// An O_PATH handle of the object at `path`, resolved as host_set_marks_at resolves it and,
// when `made` is known, checked to be that object (EXDEV when another has the name). The
// caller closes it. -1 with errno when there is none.
int host_object_handle(ExtractionDirectory& directory, const char* path, const ObjectIdentity& made);
// The identity of the directory at `path` (resolved the same way, the last component not
// followed); EXDEV when something else is there.
int host_directory_identity(ExtractionDirectory& directory, const char* path, ObjectIdentity& identity);
// What the directory that holds the last component of `path` has: its identity and time,
// and whether this extraction set its time or bits after the last name was made in it (the
// system notes such a change after its last modification). 0, or -1 with errno (ENOENT:
// that directory is not there); for a bare name, which the extraction directory holds,
// nothing is known.
struct HolderState {
    ObjectIdentity identity;
    ObjectTime mtime;
    bool marked = false;
    std::string name;  // when marked: its name below the extraction directory, no link on the way ("" unknown)
};
int host_holder_state(ExtractionDirectory& directory, const char* path, HolderState& state);

// ---- Extended attributes and ACLs (attributes.cpp) ----

// Where the attributes of one object are read or set: its open handle, an O_PATH handle of
// it (reached through /proc, which leads to the object itself), or else the name `name` in
// the directory `at` (AT_FDCWD: the name as it stands), its last component not followed
// unless `follow` (creation under -h).
struct AttributePlace {
    int handle = -1;
    bool path_handle = false;
    int at = -100;  // AT_FDCWD
    const char* name = nullptr;
    bool follow = false;
};
// The place of a name being archived: its open handle when there is one (-1 for none), else
// the name looked up as host_status looks it up, or as host_status_followed with `follow`.
AttributePlace host_attribute_place(const FindRecord* in, const char* path, int handle, bool follow);
// The place of the attributes of the object at `path`, resolved as extraction's names are,
// its last component not followed; it holds until the next name is resolved in `directory`.
// 0, or -1 with errno.
int host_attribute_place_beneath(ExtractionDirectory& directory, const char* path, AttributePlace& place);
// The names of the object's extended attributes, each ended by a NUL; none where the file
// system has no attributes. 0, or -1 with errno.
int host_attribute_names(const AttributePlace& place, std::string& names);
// The value of one attribute (any bytes). 0, or -1 with errno (ENODATA: it has gone).
int host_attribute_get(const AttributePlace& place, const char* name, std::string& value);
// Sets one attribute, made or replaced. 0, or -1 with errno.
int host_attribute_set(const AttributePlace& place, const char* name, std::string_view value);

// The attributes that hold an object's POSIX ACLs, as the system keeps them.
inline constexpr const char* acl_access_attribute = "system.posix_acl_access";
inline constexpr const char* acl_default_attribute = "system.posix_acl_default";
// An ACL attribute's value in the text form tars store: one entry a line, "user::rw-",
// "user:NAME:r--", "group::r-x", "group:NAME:rwx", "mask::rwx", "other::r--", named by the
// names this system has for the ids (numbers where it has none). False when the value is
// not an ACL.
bool host_acl_text(std::string_view value, std::string& text);
// The attribute's value for an ACL in text form: entries ended by a newline or a comma, as
// GNU tar and bsdtar write them ("default:" prefixes, comments and blanks allowed, a fourth
// field with the id to take where this system lacks the name). False, with `reason` said,
// when the text is no valid ACL.
bool host_acl_value(std::string_view text, std::string& value, std::string& reason);

// ---- Owners (owners.cpp) ----

bool host_superuser();          // the process may give what it makes to others (root)
std::int64_t host_own_user();   // the owner of what the process makes
std::int64_t host_own_group();  // its group, where no directory gives another
// The ids of a user and of a group this system knows by name; false when it knows none.
bool host_user_named(const char* name, std::int64_t& id);
bool host_group_named(const char* name, std::int64_t& id);
// The names of a user and of a group by their ids; false when this system has none.
bool host_user_name(std::int64_t id, std::string& name);
bool host_group_name(std::int64_t id, std::string& name);

// ---- Time (time.cpp) ----

std::int64_t host_time_now();
std::int64_t host_process_id();  // this process's number, which GNU tar's %p names
// Local time with the zone settled once (TZ, else the system's own zone). False (and `out`
// cleared) for a time beyond what the calendar can tell, its year past what a tm holds.
bool host_local_time(std::int64_t seconds, std::tm& out);
// The same time in UTC.
bool host_utc_time(std::int64_t seconds, std::tm& out);
// The seconds since 1970 of a local date and time (the fields of year, month, day, hour,
// minute and second), in the zone of host_local_time. False when it cannot be told.
bool host_local_seconds(const std::tm& local, std::int64_t& seconds);
// The local-time text: "Sun Jan 05 12:34:56 1986\n" (zero-padded day), 25 characters while
// the year has four digits, the year as wide as it takes beyond (36812, -32873). False for
// a time the calendar cannot tell.
struct TimeText {
    char text[48];
};
bool host_time_text(std::int64_t seconds, TimeText& text);

// ---- Names that extraction makes (beneath.cpp) ----

// Each is resolved beneath the directory
// kofer runs in: a symbolic link on the way is followed while it stays inside; one that
// leads out, or an absolute one, fails with EXDEV (unless the directory's `anywhere`). The last component is never followed,
// and what is there is replaced by a new object, never opened. The kernel resolves the
// names where it can (openat2 with RESOLVE_BENEATH), a walk of O_NOFOLLOW opens elsewhere.

// A directory handle that stays open while anyone holds it: extraction's workers make files
// through it after the reader has moved on to another directory.
struct HeldHandle {
    int handle;
    explicit HeldHandle(int opened) : handle(opened) {}
    HeldHandle(const HeldHandle&) = delete;
    HeldHandle& operator=(const HeldHandle&) = delete;
    ~HeldHandle();
};

// The directory extraction makes its names beneath (the current one), with what it keeps
// from one name to the next. Made at the start of an extraction and passed to each call
// below; it closes the handle it holds when it goes.
struct ExtractionDirectory {
    std::string kept_directory;     // directory part of the last name made through a handle
    int kept_handle = -1;           // its handle, so the names of a directory resolve one component
    std::shared_ptr<HeldHandle> kept_held;  // that handle, once a worker holds it too: closed by the last holder
    bool kept_through_links = false; // that name led through a symbolic link
    // Counts the times a name was replaced where it may have led elsewhere than before (a
    // link on the way to the kept directory): what was known of where names lead is stale.
    std::uint64_t names_changed = 0;
    ObjectIdentity kept_identity;   // the identity of that directory
    ObjectIdentity here_identity;   // of the current directory, which holds the bare names
    std::int64_t kept_group = -1;   // the group new objects in the kept directory get, once known
    std::int64_t here_group = -1;   // the same for the current directory
    bool names_taken = false;       // the last file's name was found taken: remove before creating
    bool anywhere = false;          // -P: names resolved as they stand, links followed wherever they lead
    bool bits_call_missing = false; // the kernel lacks fchmodat2 (or a filter refuses it): bits by the older calls

    bool guard_set = false;         // the archive being read is a regular file that must survive
    int guarded_handle = -1;        // its handle
    dev_t guarded_dev = 0;          // its device and serial number
    ino_t guarded_ino = 0;
    bool guarded_alone = false;     // it had one name when opened: only its directory can hold it
    ObjectIdentity guarded_directory;  // the directory holding that name, once looked up
    bool guarded_directory_sought = false;

    ObjectTime started;             // when the extraction began, as the file system's clock tells it
    std::string here_path;          // the absolute name of the current directory, once asked for

    ExtractionDirectory();
    ExtractionDirectory(const ExtractionDirectory&) = delete;
    ExtractionDirectory& operator=(const ExtractionDirectory&) = delete;
    ~ExtractionDirectory();
};

// The name under /proc by which the object of `handle` itself is reached.
struct HandleName {
    char text[40];
    explicit HandleName(int handle) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", handle); }
};

// Where the last component of a path lives: a directory handle for the *at calls
// (AT_FDCWD for a bare name) and the component itself.
struct BeneathName {
    int at = -1;
    const char* last = nullptr;
    bool kept = false;  // the handle was kept from an earlier name of the same directory
};
// Settles `name` for `path`; 0, or -1 with errno. `anew` resolves the directory again
// instead of using the kept handle.
int host_beneath(ExtractionDirectory& directory, const char* path, BeneathName& name, bool anew);
// Whether an operation that failed with `error` through a kept handle is worth once more:
// the directory may have gone since the handle was taken.
bool host_beneath_stale(int error);
// Runs `operation(at, last)` for the path beneath the current directory; its result, or
// -1 with errno when the name cannot be resolved there.
template <typename Operation>
int host_beneath_run(ExtractionDirectory& directory, const char* path, Operation operation) {
    BeneathName name;
    if (host_beneath(directory, path, name, false) != 0) return -1;
    int result = operation(name.at, name.last);
    if (result >= 0 || !name.kept || !host_beneath_stale(errno)) return result;
    if (host_beneath(directory, path, name, true) != 0) return -1;
    return operation(name.at, name.last);
}
void host_guard_file(ExtractionDirectory& directory, int handle);  // the archive being read: never removed or rewritten

// Where a name is to be made, settled by extraction's reader for a worker that makes it from
// another thread: the directory's handle (AT_FDCWD for the current one), held for the
// worker, its identity, and the last component, which is made there and never followed.
struct PlacedName {
    std::shared_ptr<HeldHandle> held;  // none for the current directory
    int at = -100;                     // AT_FDCWD
    const char* last = nullptr;        // within the path given
    ObjectIdentity directory;
    // The name of the directory kept at hand (this one, or for a name of the current directory
    // the one kept before) led through a symbolic link (or -P): making a name may change
    // where names lead.
    bool through_links = false;
};
// Settles the place of `path` as host_open_write would resolve it. 0, or -1 with errno.
int host_place_name(ExtractionDirectory& directory, const char* path, PlacedName& place);
// What is known of the archive being read, to leave it alone: a worker is given a copy.
struct GuardedArchive {
    bool set = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool alone = false;            // only the directory `holder` can hold a name of it
    ObjectIdentity holder;
};
// For a worker: its directory not looked up, so that a name anywhere may be it.
GuardedArchive host_guarded_anywhere(const ExtractionDirectory& directory);
// From any thread, at a place the reader settled: a new regular file as host_open_write
// makes one (what is at the name removed first, unless `keep`; never a directory, nor the
// guarded archive), and the regular file there opened to be written over in place as
// host_open_existing opens it. `names_taken` is the caller's own, kept from one name to
// the next: the last name was found taken. A handle, or -1 with errno.
int host_create_placed(const GuardedArchive& guard, const PlacedName& place, bool keep, unsigned permissions,
                       bool& names_taken);
int host_open_existing_placed(const GuardedArchive& guard, const PlacedName& place);
// Creates a new regular file for writing. Whatever is at the name is removed first (a
// directory is not: EISDIR), unless `keep` (then EEXIST), and never the file given to
// host_guard_file (EBUSY).
int host_open_write(ExtractionDirectory& directory, const char* path, bool keep, unsigned permissions);
// The status of what is at `path` (the last component not followed): its type bits, size,
// modification time and identity. 0, or -1 with errno (ENOENT: nothing is there).
int host_status_beneath(ExtractionDirectory& directory, const char* path, FileStatus& status);
// Opens the regular file at `path` for writing over it in place, emptied (--overwrite): its
// other names keep seeing it. -1 with errno: ENOENT when nothing is there, EEXIST when what
// is there is no regular file (a link is never followed), EBUSY for the guarded file.
int host_open_existing(ExtractionDirectory& directory, const char* path);
// Makes one directory with `mode` through the file-creation mask. A missing parent gives
// ENOENT, anything at the name EEXIST.
int host_make_directory(ExtractionDirectory& directory, const char* path, unsigned mode);
// For a name where host_make_directory met something: a directory there stays and gets
// `mode` through the mask, unless `keep` (gives 1, errno EEXIST); anything else is
// removed and the directory made (gives 0), unless `keep` (EEXIST) or it is the guarded
// file (EBUSY). -1 with errno on failure. With `found`, the identity of the directory that
// stays (when 1 is given).
int host_renew_directory(ExtractionDirectory& directory, const char* path, unsigned mode, bool keep, ObjectIdentity* found = nullptr);
// Makes `path` a hard link to `target`, both beneath the current directory. What is at
// `path` is replaced (a directory excepted), unless `keep` (then EEXIST), and never the
// file of host_guard_file (EBUSY).
int host_make_link(ExtractionDirectory& directory, const char* target, const char* path, bool keep);
// Makes `path` a symbolic link holding `target` as it is. What is at `path` is replaced
// (a directory excepted: EEXIST), unless `keep` (EEXIST), and never the guarded file (EBUSY).
int host_make_symlink(ExtractionDirectory& directory, const char* target, const char* path, bool keep);
// Makes `path` a FIFO or a device node (`type` of the type bits) with `permissions`
// through the mask and, for a device, the numbers `major` and `minor`; what is there is
// replaced as by host_make_symlink.
int host_make_node(ExtractionDirectory& directory, const char* path, std::uint16_t type, unsigned permissions, std::int64_t major,
                   std::int64_t minor, bool keep);
// The group a new object at `path` gets: that of its directory when the directory is
// set-group-ID, else the process's.
std::int64_t host_new_group(ExtractionDirectory& directory, const char* path);
// A directory's group or bits were changed: the groups host_new_group knows are asked again.
void host_new_groups_forget(ExtractionDirectory& directory);
