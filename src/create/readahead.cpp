// The pool of creation's read-ahead: its workers, the slots of the entries they look at, and
// what each worker does of an entry, which is what the walk would do of it, one system call
// after the other, the results kept for the walk.
#include "create/readahead.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "create/attributes.h"
#include "create/dirstream.h"
#include "create/sparse.h"
#include "run/settings.h"

namespace {

constexpr std::int64_t bytes_a_worker = std::int64_t(1) << 20;
constexpr std::size_t slots_a_worker = 64;
constexpr std::size_t slots_least = 512, slots_most = 1024;
constexpr int handles_most = 64;
constexpr unsigned workers_that_read = 3;
// What the system is told to read of a file too large to read ahead: enough for a disk to
// begin on before the walk reads it.
constexpr std::int64_t read_soon_bytes = std::int64_t(1) << 20;

bool is_regular(const FileStatus& status) { return (status.mode & type_mask) == type_regular; }

// The guess is written only when it changes: every worker reads it.
void hint_set(ReadAheadPool& p, bool open_first) {
    if (p.open_first.load(std::memory_order_relaxed) != open_first) p.open_first.store(open_first, std::memory_order_relaxed);
}

// The data of an open regular file, read as the walk reads it: up to its size, and one byte
// more, which tells that it grew. False when the pool's memory has no room for it.
bool data_read(ReadAheadPool& p, AheadSlot& slot) {
    EntryFound& f = slot.found;
    std::int64_t size = f.opened.size;
    std::int64_t want = size + 1;
    if (size > p.file_most) return false;
    if (p.bytes_held.fetch_add(want, std::memory_order_relaxed) + want > p.bytes_most) {
        p.bytes_held.fetch_sub(want, std::memory_order_relaxed);
        return false;
    }
    f.data = static_cast<char*>(std::malloc(std::size_t(want)));
    if (!f.data) {
        p.bytes_held.fetch_sub(want, std::memory_order_relaxed);
        return false;
    }
    slot.found.bytes_held = want;
    // As the walk reads: until the size is in, each read asking for the byte after it too
    // (so one read takes a small file and tells that it grew), and one read at least.
    std::int64_t got = 0;
    int error = 0;
    do {
        ssize_t n = host_read(f.handle, f.data + got, std::size_t(want - got));
        if (n < 0) error = errno;
        if (n <= 0) break;
        got += n;
    } while (got < size);
    // A failure after the whole size, at the byte that would tell growth, tells nothing.
    if (got > size)
        f.data_end = DataEnd::grown;
    else if (got == size)
        f.data_end = DataEnd::whole;
    else
        f.data_end = error != 0 ? DataEnd::failed : DataEnd::shrunk;
    f.data_length = std::min(got, size);
    f.data_error = error;
    return true;
}

// The walk takes no open file from this slot: it opens the file itself, its status being
// that of the file opened.
void open_dropped(ReadAheadPool& p, AheadSlot& slot) {
    EntryFound& f = slot.found;
    host_close(f.handle);
    f.handle = -1;
    std::free(f.data);
    f.data = nullptr;
    f.data_end = DataEnd::none;
    p.bytes_held.fetch_sub(slot.found.bytes_held, std::memory_order_relaxed);
    slot.found.bytes_held = 0;
    f.open_tried = false;
    f.status_taken = true;
    f.status_error = 0;
    f.status = f.opened;
}

// A regular file opened as `handle`: its data read ahead where that is worth it and the
// pool has room, the file kept open where the walk needs it for more than its data (its
// attributes, or its holes under -S) or its data was not read.
void file_found(ReadAheadPool& p, AheadSlot& slot, int handle) {
    const Options& o = *p.options;
    EntryFound& f = slot.found;
    f.handle = handle;
    hint_set(p, needs_opening(f.opened));
    bool holes = o.opt_sparse && sparse_candidate(f.opened);
    bool read = !holes && data_read(p, slot);
    if (read && !attributes_wanted(o)) {
        host_close(f.handle);
        f.handle = -1;
        return;
    }
    if (p.handles_held.fetch_add(1, std::memory_order_relaxed) >= p.handles_most) {
        p.handles_held.fetch_sub(1, std::memory_order_relaxed);
        open_dropped(p, slot);
        return;
    }
    slot.found.handle_held = true;
    if (!read && f.opened.size > 0) host_read_soon(f.handle, std::min(f.opened.size, read_soon_bytes));
}

// Opens the entry as the walk would, a regular file at it being kept.
void open_entry(ReadAheadPool& p, AheadSlot& slot) {
    EntryFound& f = slot.found;
    f.open_tried = true;
    int handle = host_open_entry(slot.directory, slot.name.c_str(), f.opened);
    if (handle < 0) {
        f.open_error = errno;
    } else if (is_regular(f.opened)) {
        file_found(p, slot, handle);
    } else {
        host_close(handle);  // something else is there now: the status says what
    }
}

// Whether a file opened now may be held open for the walk, should it need that: always where
// the data of small files is read ahead (they are closed then), else while few are held.
bool may_hold(const ReadAheadPool& p) {
    return p.file_most >= 0 || p.handles_held.load(std::memory_order_relaxed) < p.handles_most;
}

// What the walk looks up of one entry: a regular file the directory names is opened first
// while files have had data, else the entry's status is taken first and a file opened only
// when it has data to read (or may not be read by all); a symbolic link's target is read
// where the link itself is archived. A file that could not be held open is left to the walk
// to open.
void entry_look(ReadAheadPool& p, AheadSlot& slot) {
    EntryFound& f = slot.found;
    f.status_taken = f.open_tried = f.link_read = f.handle_held = false;
    f.status_error = f.open_error = f.data_error = f.link_error = 0;
    f.handle = -1;
    f.data_end = DataEnd::none;
    f.data = nullptr;
    f.data_length = f.bytes_held = 0;
    bool first = slot.type == type_regular && p.open_first.load(std::memory_order_relaxed) && may_hold(p);
    if (first) {
        open_entry(p, slot);
        if (f.open_error == 0 && is_regular(f.opened)) return;
    }
    f.status_taken = true;
    if (host_status_entry(slot.directory, slot.name.c_str(), f.status) != 0) {
        f.status_error = errno;
        return;
    }
    if (is_regular(f.status)) {
        if (first) return;
        if (!needs_opening(f.status))
            hint_set(p, false);
        else if (may_hold(p))
            open_entry(p, slot);
    } else if ((f.status.mode & type_mask) == type_symlink && !p.options->opt_follow) {
        f.link_read = true;
        if (host_read_link_entry(slot.directory, slot.name.c_str(), f.link_target) != 0) f.link_error = errno;
    }
}

// Takes the slot from the queue for looking: false when another has it, or it has gone back.
bool slot_claim(AheadSlot& slot) {
    std::uint8_t expected = AheadSlot::queued;
    return slot.state.compare_exchange_strong(expected, AheadSlot::working, std::memory_order_acquire);
}

// Wakes a sleeping worker when those awake have more than `each` entries each to look at:
// waking costs a call and a switch of a core. The walk wakes one, and each worker woken wakes
// the next while that holds; the walk wakes one more whenever it has to wait.
void workers_wake(ReadAheadPool& p, std::uint64_t each = 32) {
    int sleeping = p.work_wakeup.sleeping();
    if (sleeping == 0) return;
    auto awake = std::uint64_t(int(p.workers.size()) - sleeping);
    if (p.given.load(std::memory_order_relaxed) - p.claimed.load(std::memory_order_relaxed) > each * awake)
        p.work_wakeup.wake_one();
}

void slot_done(ReadAheadPool& p, AheadSlot& slot) {
    slot.state.store(AheadSlot::done);
    if (p.walk_wakeup.sleeping() > 0) p.walk_wakeup.wake_all();
}

// Waits until a worker is done with the slot.
void slot_wait(ReadAheadPool& p, AheadSlot& slot) {
    if (slot.state.load() == AheadSlot::done) return;
    workers_wake(p, 0);
    while (slot.state.load(std::memory_order_acquire) != AheadSlot::done)
        p.walk_wakeup.sleep_unless([&] { return slot.state.load() == AheadSlot::done; });
}

// Takes up to a share of what waits from the ring (a few, so that the others have theirs)
// into `taken`: false when nothing waits.
bool ring_take(ReadAheadPool& p, unsigned workers, std::vector<AheadSlot*>& taken) {
    std::uint64_t from = p.claimed.load(std::memory_order_acquire);
    for (;;) {
        std::uint64_t given = p.given.load(std::memory_order_acquire);
        if (from >= given) return false;
        std::uint64_t count = std::clamp<std::uint64_t>((given - from) / (2 * workers), 1, 16);
        taken.clear();
        // Read before they are claimed: once claimed, the walk may write over them.
        for (std::uint64_t i = from; i < from + count; ++i)
            taken.push_back(p.ring[i % p.ring.size()].load(std::memory_order_relaxed));
        if (p.claimed.compare_exchange_weak(from, from + count, std::memory_order_acq_rel)) return true;
    }
}

// The slots taken, from the last: the walk, coming to the first of them, looks those no worker
// has begun on itself, and meets the worker half way instead of waiting on each in turn.
void slots_look(ReadAheadPool& p, const std::vector<AheadSlot*>& taken) {
    for (auto slot = taken.rbegin(); slot != taken.rend(); ++slot) {
        if (!slot_claim(**slot)) continue;
        entry_look(p, **slot);
        slot_done(p, **slot);
    }
}

void worker_run(ReadAheadPool& p, unsigned workers) {
    std::vector<AheadSlot*> taken;
    taken.reserve(16);
    while (!p.quitting.load(std::memory_order_acquire)) {
        if (ring_take(p, workers, taken)) {
            workers_wake(p);
            slots_look(p, taken);
            continue;
        }
        // Nothing waits: asleep until the walk gives more. (A worker that stays awake to look
        // for more takes a core from the walk on a busy machine.)
        p.work_wakeup.sleep_unless([&] { return p.claimed.load() < p.given.load() || p.quitting.load(); });
    }
}

// The slot's look-ups end; it is the walk's again. (Only what the worker made is read: the
// next look clears what it found.)
void slot_release(ReadAheadPool& p, AheadSlot* slot) {
    const EntryFound& f = slot->found;
    if (f.handle >= 0) host_close(f.handle);
    if (f.handle_held) p.handles_held.fetch_sub(1, std::memory_order_relaxed);
    if (f.data) {
        std::free(f.data);
        p.bytes_held.fetch_sub(f.bytes_held, std::memory_order_relaxed);
    }
    p.free_slots.push_back(slot);
}

// Whether the walk passes over the entry without looking it up.
bool passed_over(const ReadAhead& ahead, std::string_view name) {
    if (name == "." || name == "..") return true;
    return ahead.tag_only && name != ahead.tag;
}

}  // namespace

ReadAheadPool::~ReadAheadPool() {
    quitting.store(true);
    work_wakeup.wake_all();
    for (std::thread& worker : workers) worker.join();
}

PoolPlan pool_plan() {
    if (const char* forced = std::getenv("KOFER_THREADS"); forced && *forced)
        return {.workers = unsigned(std::min(std::strtoul(forced, nullptr, 10), 256ul)), .forced = true};
    // The walk keeps a core busy itself.
    unsigned cores = host_usable_cores();
    return {.workers = cores > 1 ? cores - 1 : 0, .forced = false};
}

std::unique_ptr<ReadAheadPool> pool_start(const Options& options, unsigned workers) {
    auto p = std::make_unique<ReadAheadPool>();
    p->options = &options;
    std::size_t slots = std::clamp<std::size_t>(slots_a_worker * workers, slots_least, slots_most);
    p->slots.reserve(slots);
    for (std::size_t i = 0; i < slots; ++i) {
        p->slots.push_back(std::make_unique<AheadSlot>());
        p->free_slots.push_back(p->slots.back().get());
    }
    p->bytes_most = bytes_a_worker * workers;
    // With few workers the walk reads each file's data itself, straight into the archive's
    // block, from the file a worker opened: copying it from memory of the workers' would cost
    // the walk more than it saves. With more, their reads run beside the walk.
    p->file_most = workers >= workers_that_read ? bytes_a_worker / 4 : -1;
    // Files held open for the walk leave most of what the process may open to the walk itself.
    p->handles_most = int(std::min<long>(handles_most, host_open_files_most() / 16));
    p->ring = std::vector<std::atomic<AheadSlot*>>(2 * slots);
    try {
        // Memory that runs out in a worker ends the run as it does anywhere.
        for (unsigned i = 0; i < workers; ++i)
            p->workers.emplace_back([&pool = *p, workers] {
                try {
                    worker_run(pool, workers);
                } catch (const std::bad_alloc&) {
                    out_of_core();
                }
            });
    } catch (const std::system_error&) {
        if (p->workers.empty()) return nullptr;
    }
    return p;
}

ReadAhead::ReadAhead(ReadAheadPool* given, DirStream* walked, const char* tag_kept) : pool(given), stream(walked) {
    if (!pool) return;
    if (tag_kept) {
        tag = tag_kept;
        tag_only = true;
    }
    // Half of what is free: the directories the walk enters from this one have the rest.
    most = pool->free_slots.size() / 2;
}

ReadAhead::~ReadAhead() {
    if (!pool) return;
    if (taken) slot_release(*pool, taken);
    for (AheadSlot* slot : ahead) {
        if (!slot) continue;
        std::uint8_t expected = AheadSlot::queued;
        // One no worker has begun goes back at once; one being looked at, once it is done.
        if (slot->state.compare_exchange_strong(expected, AheadSlot::done, std::memory_order_acquire)) {
            pool->free_slots.push_back(slot);
            continue;
        }
        slot_wait(*pool, *slot);
        slot_release(*pool, slot);
    }
}

namespace {

// Puts the slot at `at` in the ring, for the workers once `given` counts it. What no worker
// has passed there is taken first, and looked at here when no worker has begun on it.
void ring_give(ReadAheadPool& p, AheadSlot* slot, std::uint64_t at) {
    // The workers' count is looked at only when the ring may be full: they all write it.
    if (at - p.claimed_seen >= p.ring.size()) p.claimed_seen = p.claimed.load(std::memory_order_acquire);
    for (std::uint64_t& from = p.claimed_seen; at - from >= p.ring.size();) {
        AheadSlot* passed = p.ring[from % p.ring.size()].load(std::memory_order_relaxed);
        if (!p.claimed.compare_exchange_weak(from, from + 1, std::memory_order_acq_rel)) continue;
        if (slot_claim(*passed)) {
            entry_look(p, *passed);
            slot_done(p, *passed);
        }
        ++from;
    }
    p.ring[at % p.ring.size()].store(slot, std::memory_order_relaxed);
}

}  // namespace

void readahead_fill(ReadAhead& ahead) {
    if (!ahead.pool) return;
    ReadAheadPool& p = *ahead.pool;
    // Filled again once half of what it may hold has been taken: the workers, woken for it,
    // then have a good many entries to look at before they sleep again.
    if (ahead.ahead.size() > ahead.most / 2 || p.free_slots.empty()) return;
    int directory = host_search_handle(ahead.stream->find_record);
    std::uint64_t at = p.given.load(std::memory_order_relaxed), from = at;
    std::string_view name;
    while (ahead.ahead.size() < ahead.most && !p.free_slots.empty()) {
        const AheadEntry* entry = dir_peek(ahead.stream, ahead.ahead.size(), name);
        if (!entry) break;
        if (passed_over(ahead, name)) {
            ahead.ahead.push_back(nullptr);
            continue;
        }
        AheadSlot* slot = p.free_slots.back();
        p.free_slots.pop_back();
        slot->directory = directory;
        slot->type = entry->type;
        slot->name.assign(name);
        slot->state.store(AheadSlot::queued, std::memory_order_release);
        ahead.ahead.push_back(slot);
        ring_give(p, slot, at++);
    }
    if (at == from) return;
    p.given.store(at);
    workers_wake(p);
}

namespace {

// Looks the slot up in the walk's thread, when no worker has begun on it.
bool slot_look_here(ReadAheadPool& p, AheadSlot& slot) {
    if (!slot_claim(slot)) return false;
    entry_look(p, slot);
    slot.state.store(AheadSlot::done, std::memory_order_relaxed);
    return true;
}

// Looks up, in the walk's thread, one of the next entries that no worker has begun on: false
// when there is none among them.
bool look_one_ahead(ReadAhead& ahead) {
    constexpr std::size_t looked_at_most = 64;
    std::size_t count = std::min(ahead.ahead.size(), looked_at_most);
    for (std::size_t i = 0; i < count; ++i) {
        AheadSlot* slot = ahead.ahead[i];
        if (slot && slot->state.load(std::memory_order_relaxed) == AheadSlot::queued && slot_look_here(*ahead.pool, *slot))
            return true;
    }
    return false;
}

}  // namespace

EntryFound* readahead_take(ReadAhead& ahead) {
    if (!ahead.pool) return nullptr;
    if (ahead.taken) {
        slot_release(*ahead.pool, ahead.taken);
        ahead.taken = nullptr;
    }
    if (ahead.ahead.empty()) return nullptr;
    AheadSlot* slot = ahead.ahead.front();
    ahead.ahead.pop_front();
    // What was found of the entry after this one is fetched meanwhile: a worker's core wrote it.
    if (!ahead.ahead.empty() && ahead.ahead.front())
        for (std::size_t line = 0; line < sizeof(EntryFound); line += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(&ahead.ahead.front()->found) + line);
    if (!slot) return nullptr;
    // Looked up here when no worker has begun on it; else waited for, the walk meanwhile
    // looking up entries after it that no worker has begun on. (Most are done: that is seen
    // without taking the slot's line from the worker's core for writing.)
    if (slot->state.load(std::memory_order_acquire) == AheadSlot::queued) slot_look_here(*ahead.pool, *slot);
    while (slot->state.load(std::memory_order_acquire) != AheadSlot::done && look_one_ahead(ahead)) {
    }
    slot_wait(*ahead.pool, *slot);
    ahead.taken = slot;
    return &slot->found;
}
