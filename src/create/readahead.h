// Creation on several cores: while the walk archives one entry of a directory, workers look
// up the next ones (their status; a regular file opened, its status taken from what was
// opened, and its data read into memory of the pool's own; a symbolic link's target) in the
// order the walk will take them. The walk then takes what they found in place of its own
// system calls and decides everything from it as it would from its own: the workers decide
// nothing, write nothing and say nothing, so the archive, the messages and the exit code are
// those of the walk alone. Every look-up is relative to the directory's own handle, never
// follows a last symbolic link and never waits on a FIFO, as the walk's own.
//
// Memory is bounded: slots for a few hundred entries in all, directories that the walk is
// inside sharing them; data read ahead up to a MiB a worker, a file of more than a quarter of
// that being opened only; and a few dozen files held open at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/wakeup.h"

struct DirStream;
struct Options;

// A regular file is opened for its data, or to learn that it cannot be read; an empty file
// that everyone may read has nothing to give.
inline bool needs_opening(const FileStatus& status) {
    constexpr std::uint16_t read_bits = 0444;
    return status.size > 0 || (status.mode & read_bits) != read_bits;
}

// How a file's data read ahead ended: not read; read to its size with nothing after it; with
// more after it (it grew); at the end of the file before its size (it shrank); at a failed read.
enum class DataEnd : std::uint8_t { none, whole, grown, shrunk, failed };

// What a worker found of one entry, each part only where it looked; a part the walk takes is
// marked taken, so that a second look-up of the same kind is the walk's own.
struct EntryFound {
    bool status_taken = false;  // host_status_entry: the entry itself
    int status_error = 0;       // errno when that failed
    FileStatus status;
    bool open_tried = false;    // host_open_entry
    int open_error = 0;         // errno when that failed
    int handle = -1;            // the file, still open (the walk takes it) or closed after its data was read
    FileStatus opened;          // the status of what was opened
    DataEnd data_end = DataEnd::none;
    std::int64_t data_length = 0;  // the bytes of data read (the file's size at most)
    int data_error = 0;         // errno of the read that failed
    char* data = nullptr;
    std::int64_t bytes_held = 0;  // of the pool's budget for data
    bool handle_held = false;     // the file counts among those held open
    bool link_read = false;       // host_read_link_entry
    int link_error = 0;
    std::string link_target;
};

// One entry being looked at: given to the workers by the walk, taken back once it is done.
struct AheadSlot {
    // queued: waiting for a worker; working: a worker (or the walk) looks; done: what it found
    // is ready, and stays so while the slot is the walk's again.
    enum State : std::uint8_t { queued, working, done };
    // What the walk writes, on a cache line of its own; what the worker writes after it.
    alignas(64) std::atomic<std::uint8_t> state{done};
    std::uint16_t type = 0;     // the type bits the directory gave the entry
    int directory = -1;         // the handle of the entry's directory
    std::string name;
    alignas(64) EntryFound found;
};

struct ReadAheadPool {
    const Options* options = nullptr;
    std::vector<std::thread> workers;
    // The slots given to the workers, in the order they were given: a ring in which the walk
    // writes at `given` and the workers take from `claimed` on. The walk never writes over
    // what no worker has passed (it takes such entries itself first).
    // (The words that one side writes and others read each have a cache line of their own.)
    std::vector<std::atomic<AheadSlot*>> ring;
    alignas(64) std::atomic<std::uint64_t> given{0};
    alignas(64) std::atomic<std::uint64_t> claimed{0};
    std::uint64_t claimed_seen = 0;  // the walk's last look at `claimed`
    // Workers with nothing to do sleep until the walk gives more; the walk, until the entry
    // it waits for is done.
    alignas(64) Wakeup work_wakeup;
    alignas(64) Wakeup walk_wakeup;
    std::atomic<bool> quitting{false};
    std::vector<std::unique_ptr<AheadSlot>> slots;
    std::vector<AheadSlot*> free_slots;  // the walk's alone
    std::int64_t file_most = 0;  // the largest file whose data is read ahead
    std::int64_t bytes_most = 0;
    int handles_most = 0;        // files held open for the walk
    alignas(64) std::atomic<std::int64_t> bytes_held{0};
    std::atomic<int> handles_held{0};
    // Whether the last file a worker met needed opening, as the walk guesses for the next
    // (every file that has data is opened; an empty one that everyone may read is not).
    alignas(64) std::atomic<bool> open_first{true};
    ~ReadAheadPool();
};

// The workers the run may start: none for one thread. KOFER_THREADS, for the tests only,
// sets their number (0 for none) and has them start at once, whatever the count of entries.
struct PoolPlan {
    unsigned workers = 0;
    bool forced = false;
};
PoolPlan pool_plan();
// Starts `workers` workers; none (and no pool) when not one can be started.
std::unique_ptr<ReadAheadPool> pool_start(const Options& options, unsigned workers);

// The slots of the next entries of one directory, in the order dir_read hands them out; an
// entry the walk passes over (".", "..", what a tag leaves out) has none. Made when the walk
// begins the directory, ended when it leaves it: nothing of the directory is looked at then.
struct ReadAhead {
    ReadAheadPool* pool = nullptr;
    DirStream* stream = nullptr;
    std::string tag;                  // under a tag that keeps only itself, its name
    bool tag_only = false;
    std::deque<AheadSlot*> ahead;     // for the entries after the one taken last
    AheadSlot* taken = nullptr;       // the entry being archived
    std::size_t most = 0;             // slots this directory may hold
    ReadAhead(ReadAheadPool* pool, DirStream* stream, const char* tag);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();
};

// Gives the workers the entries after the next one as far as the directory may look ahead;
// called before each dir_read.
void readahead_fill(ReadAhead& ahead);
// What was found of the entry dir_read has just handed out (waiting for it, or looking
// itself when no worker has begun), none when nothing was looked at. The entry taken before
// is given back.
EntryFound* readahead_take(ReadAhead& ahead);
