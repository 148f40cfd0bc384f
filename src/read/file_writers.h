// The workers that write extracted files. Extraction's reader decides everything, in archive
// order (names, safety, what is replaced, where a file goes); for a regular file it settles
// the place, the bits, owner and time, and copies the data out of the block buffer into a
// job, which a worker carries out: it makes the file, writes the data, sets the marks and
// closes it, and notes what it met. The reader takes the jobs back strictly in their order
// and says what a run on one thread would say of them there, so that messages, -v lines and
// the exit code never depend on which worker finished first. Memory is bounded by the data
// of the jobs in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/wakeup.h"
#include "read/attributes.h"
#include "read/held_output.h"

struct FileJob {
    // A file for a worker to write, or work on a directory that the reader does itself, in
    // turn, once everything before it is written (a directory's time once the archive left it).
    enum class Kind : std::uint8_t { file, directory_marks };
    Kind kind = Kind::file;
    std::string name;              // as extraction names it, in messages; `place.last` points into it
    std::int64_t record = 0;       // the header record of its entry, which -D shows
    PlacedName place;
    unsigned permissions = 0;
    bool keep = false;             // -k, --skip-old-files: what is at the name stays
    bool overwrite = false;        // --overwrite: a regular file there is written over in place
    ObjectMarks marks;             // for a file made anew, or (directory_marks) for the directory
    ObjectMarks marks_over;        // for one written over in place
    AttributePlan attributes;      // set after the marks, through the file's handle
    int bits_after = -1;           // bits set once the attributes are in (else -1): made anew,
    int bits_after_over = -1;      // and written over in place
    std::int64_t owner_uid = -1;   // the owner the file is to have, as a failure to give it says
    std::int64_t owner_gid = -1;
    ObjectIdentity object;         // directory_marks: the directory
    char* data = nullptr;          // its data, in the room of the jobs in flight
    std::int64_t length = 0;       // the bytes of it taken so far
    // The pieces the data came in from the block buffer, the lengths a run on one thread
    // writes it in (a failed write is told by its piece).
    std::vector<std::int64_t> pieces;
    bool cut = false;              // the archive ended inside the data: written as far as it goes, nothing set
    std::size_t room_end = 0;      // where its room ends (the room's start once it wraps)

    // What the worker met. `create_error`: the file could not be made (errno); a write that
    // failed is told by its piece, the bytes of it written and the error.
    int create_error = 0;
    bool overwritten = false;
    std::size_t failed_piece = SIZE_MAX;
    std::int64_t piece_written = 0;
    int write_error = 0;
    int marks_error = 0;
    MarkStep marks_step = MarkStep::reach;
    std::vector<int> attribute_errors;
    int close_error = 0;

    // What the reader said while the job was made (as each piece of the data was taken,
    // when the archive's blocks were read), and after it until the next job.
    std::vector<HeldText> piece_texts;
    HeldText after;

    std::uint64_t sequence = 0;    // its number among the jobs
    std::atomic<bool> done{false};
};

struct FileWriters {
    std::vector<std::unique_ptr<FileJob>> ring;  // the jobs: sequence number s at s % size
    std::uint64_t committed = 0;  // every job before it is taken back
    std::uint64_t sent = 0;       // every job before it is made (handed on, or about to be)
    bool building = false;        // job `sent` is being made
    bool committing = false;      // a job is being taken back: nothing else is waited for meanwhile
    // The data of the jobs in flight, one after the other in a ring of bytes: a job's room is
    // given back as it is taken back, in turn. From `room_tail` to `room_head` (round the end
    // when the head has wrapped) it is in use.
    std::unique_ptr<char[]> room;
    std::size_t room_size = 0;
    std::size_t room_head = 0, room_tail = 0;
    bool room_wrapped = false;    // the head has gone round the end, the tail not yet
    std::int64_t job_most = 0;    // a file of more data is written by the reader itself

    // The workers take jobs in runs: the jobs that follow each other in one directory, up to
    // a count, so that each worker makes its names where others do not, as far as the
    // archive allows (making names in one directory is one at a time).
    struct Run {
        std::uint64_t from, to;
    };
    std::vector<Run> runs;        // a ring, as large as `ring`: each run has a job at least
    std::uint64_t run_from = 0;   // the run being gathered: jobs from it to `sent`
    ObjectIdentity run_directory;  // of its last files,
    std::int64_t run_bytes = 0;
    std::uint64_t run_files = 0;   // as many as these
    std::uint64_t run_jobs_most = 0;  // a run ends at so many jobs, or so much data
    std::int64_t run_bytes_most = 0;
    std::uint64_t runs_made = 0;
    std::atomic<std::uint64_t> runs_published{0};  // `runs_made`, as the workers see it
    std::atomic<std::uint64_t> runs_claimed{0};    // runs a worker has taken

    // The names being written, by their directory and last component: an open-addressed
    // table of job numbers (plus one; 0 is an empty slot), a job's entry spent once it is
    // taken back. It is laid out anew when spent entries fill it.
    std::vector<std::uint64_t> names;
    std::size_t names_filled = 0;

    Wakeup work;                  // workers sleep here for runs
    Wakeup reader;                // the reader sleeps here for a job to be done:
    std::atomic<std::uint64_t> reader_waits_for{UINT64_MAX};  // this one
    std::atomic<bool> quitting{false};
    std::vector<std::thread> workers;
    GuardedArchive guard;
    bool bits_call_missing = false;  // what the reader found the kernel to lack, each worker's start
    // Takes a job back in turn: says what is to be said of it (after it, `last` when no job
    // follows it yet).
    void (*commit)(void* context, FileJob& job, bool last) = nullptr;
    void* context = nullptr;

    FileWriters() = default;
    FileWriters(const FileWriters&) = delete;
    FileWriters& operator=(const FileWriters&) = delete;
    ~FileWriters();
};

// The workers a run may start: one per core the process may use, none on one core.
// KOFER_THREADS, for the tests only, sets their number (0 for none), and `forced` has them
// start at once, whatever the count of entries.
struct WritersPlan {
    unsigned workers = 0;
    bool forced = false;
};
WritersPlan writers_plan();

// Starts `count` workers; gives how many the system started (none: the reader does it all).
unsigned writers_start(FileWriters& writers, unsigned count, const GuardedArchive& guard);
inline bool writers_running(const FileWriters& writers) { return !writers.workers.empty(); }
// Whether jobs are in flight: handed on and not yet taken back, or being made.
inline bool writers_pending(const FileWriters& writers) { return writers.committed != writers.sent || writers.building; }

// A job to make, with room for `bytes` of data: waits while the jobs in flight hold the room
// (taking finished ones back meanwhile). The job is cleared, of the kind given.
FileJob& writers_acquire(FileWriters& writers, std::int64_t bytes, FileJob::Kind kind);
// Hands the job made last to the workers (a file's name is then in flight until it is taken
// back), and takes back those that are done.
void writers_send(FileWriters& writers);
// Hands the run being gathered to the workers now: the reader is about to wait.
void writers_hand_on(FileWriters& writers);
// Takes back, in turn, the jobs that are done.
void writers_commit_ready(FileWriters& writers);
// Waits until the name `last` of the directory `directory` is not being written.
void writers_wait_name(FileWriters& writers, const ObjectIdentity& directory, std::string_view last);
// Waits until no file is being written in the directory `directory`; and, with `through`,
// takes back every job up to the last one on that directory (its marks set).
void writers_wait_directory(FileWriters& writers, const ObjectIdentity& directory, bool through);
// Waits for every job and takes them all back.
void writers_drain(FileWriters& writers);
// Ends the workers, once every job is done and taken back.
void writers_stop(FileWriters& writers);
