// Host services: what kofer takes from the operating system. On DOS these were the
// DOS calls; here they are POSIX calls with DOS's habits kept where the rest of the
// program depends on them (case-blind lookup of existing names, the device word).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

// Status of one file. The widths are those the POSIX host needs: sizes and times
// beyond 32 bits, and the file system's own serial numbers.
struct FileStatus {
    dev_t dev = 0;         // device number
    ino_t ino = 0;         // file serial number
    std::uint16_t mode = 0; // type bits under 0xF000, permissions under 07777
    nlink_t nlink = 0;     // link count
    std::int32_t uid = 0;  // owner
    std::int32_t gid = 0;  // group
    std::uint32_t rdev = 0; // device number of a device node
    std::int64_t size = 0; // byte count
    std::int64_t atime = 0; // seconds since 1970-01-01 00:00 UTC
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
};

// File type bits as the rest of the program knows them.
inline constexpr std::uint16_t type_mask = 0xF000;
inline constexpr std::uint16_t type_regular = 0x8000;
inline constexpr std::uint16_t type_directory = 0x4000;
inline constexpr std::uint16_t type_char_device = 0x2000;
inline constexpr std::uint16_t type_block_device = 0x3000;
inline constexpr std::uint16_t type_fifo = 0x1000;

// Ends the program: flushes the streams and exits with the code. Every fatal path
// goes through here. A test or fuzz driver may install a hook that is called first
// (it may throw to unwind instead of exiting).
[[noreturn]] void host_exit(int code);
using HostExitHook = void (*)(int code);
void host_set_exit_hook(HostExitHook hook);

// Standard output fully buffered unless it is a terminal (then line-buffered).
void host_setup_streams();

// Diagnostics: standard output is flushed first so both streams keep the order of events.
void host_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The host's error report: text, ": ", strerror(errno), newline, on standard error.
void host_error_report(const char* text);

// Lookup of existing names ignores ASCII case, component by component, as DOS did.
// Names that create something are used exactly as given.
int host_status(const char* path, FileStatus& status);  // 0, or -1 with errno
int host_access_read(const char* path);                  // 0, or -1 with errno
int host_open_read(const char* path);                    // handle, or -1 with errno
// Creates a file for writing; an existing one is emptied, unless `exclusive` (then it
// fails with EEXIST), and never the file given to host_guard_file (EBUSY). `created`
// tells whether the file is new: a new file is a regular file, so the caller need not
// ask what it opened.
int host_open_write(const char* path, bool exclusive, unsigned permissions, bool& created);
void host_guard_file(int handle);  // the archive being read: never rewritten
int host_create_archive(const char* path);               // create/truncate with 0666
ssize_t host_read(int handle, void* buffer, std::size_t count);   // retries EINTR
ssize_t host_write(int handle, const void* buffer, std::size_t count);
int host_close(int handle);
// Positions a seekable archive handle `bytes` further on. Gives the new offset, or -1
// when the handle cannot seek (pipes, terminals, devices).
std::int64_t host_skip(int handle, std::int64_t bytes);

// Device-information word: bit 7 character device; bits 0 and 1 a terminal.
int host_device_info(int handle);
int host_set_device_info(int handle, int word);  // changes nothing on POSIX
int host_read_key();                              // one byte from standard input, raw

// Directory search. A search owns its state; several may be open at once. The first
// match is delivered by host_find_first, the following ones by host_find_next.
// Names are the file system's own. "." and ".." come as the system reports them.
struct FindRecord;
FindRecord* host_find_first(const char* pattern, unsigned attributes); // none with errno set
int host_find_next(FindRecord* search);      // 0, or -1 at the end (errno ENOENT)
const char* host_find_name(const FindRecord* search);  // name of the current match
// Whether the current match can be reached by its name in lower case: false when
// another entry of the directory equals it ignoring case and wins the lookup.
bool host_find_reachable(const FindRecord* search);
void host_find_close(FindRecord* search);

int host_current_drive();  // 0 = A:, always 2 (C:) here
int host_make_directory(const char* path, unsigned mode);  // mode ignored: 0777 and the mask
// Stamps the named file's modification time from DOS date and time words (local time),
// in one call rather than open, stamp and close.
int host_set_path_time(const char* path, unsigned time, unsigned date);
unsigned host_set_mask(unsigned mask);  // the file-creation mask; gives the old one

// Runs a program found in the current directory or along PATH, as NAME, NAME.COM or
// NAME.EXE, with two arguments, no shell. Exit status, or -1 when it could not start.
int host_run_program(const char* name, const char* argument1, const char* argument2);

// Time.
std::int64_t host_time_now();
// Local time with the zone settled once (TZ, else the system's own zone).
void host_local_time(std::int64_t seconds, std::tm& out);
// The 25-character local-time text: "Sun Jan 05 12:34:56 1986\n" (zero-padded day).
void host_time_text(std::int64_t seconds, char (&text)[26]);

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

// Whether the handle is a regular file (an archive that can be passed by seeking).
bool host_is_regular(int handle);
// Length of an open regular file, or -1.
std::int64_t host_file_length(int handle);
