// The workers that write extracted files, the ring of jobs they take in runs, and the
// reader's side: making jobs, handing them on, waiting for names and directories, taking
// the jobs back in turn.
#include "read/file_writers.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "read/filedata.h"

namespace {

// Jobs in flight for each worker, and the room for their data: the room the reader has before
// any worker, and what each one adds. A run holds the files of one directory, as many as two
// runs a worker leave room for: a directory's files are then mostly one worker's.
constexpr std::size_t jobs_a_worker = 256;
constexpr std::size_t room_least = std::size_t(4) << 20, room_a_worker = std::size_t(512) << 10;
constexpr std::size_t runs_a_worker = 2;
constexpr std::uint64_t run_group_least = 8;

bool marks_given(const ObjectMarks& marks) {
    return marks.uid >= 0 || marks.gid >= 0 || marks.bits >= 0 || marks.mtime.set || marks.atime.set;
}

// Writes the data in one call. A write that fails is told as a run on one thread, which
// writes the data piece by piece from the block buffer, meets it: in the piece that holds
// the first byte not written, with the bytes of that piece written (-1 for none: that
// piece's write failed outright).
bool pieces_write(FileJob& job, int handle) {
    std::int64_t written = 0;
    if (data_put(handle, job.data, job.length, written, job.write_error)) return true;
    std::int64_t start = 0, stored = std::max<std::int64_t>(written, 0);
    std::size_t piece = 0;
    while (piece + 1 < job.pieces.size() && start + job.pieces[piece] <= stored) start += job.pieces[piece++];
    job.failed_piece = piece;
    job.piece_written = stored > start ? stored - start : -1;
    return false;
}

// Makes the file, writes it, sets its marks, closes it. Nothing is said here: what the
// job met is noted for the reader.
void job_run(const GuardedArchive& guard, FileJob& job, bool& names_taken, bool& bits_call_missing) {
    if (job.kind != FileJob::Kind::file) return;
    int handle = -1;
    if (job.overwrite) {
        handle = host_open_existing_placed(guard, job.place);
        if (handle >= 0) {
            job.overwritten = true;
        } else if (errno == EBUSY) {
            job.create_error = EBUSY;
            return;
        }
    }
    if (handle < 0) handle = host_create_placed(guard, job.place, job.keep, job.permissions, names_taken);
    if (handle < 0) {
        job.create_error = errno;
        return;
    }
    if (!pieces_write(job, handle) || job.cut) {
        host_close(handle);
        return;
    }
    const ObjectMarks& marks = job.overwritten ? job.marks_over : job.marks;
    if (marks_given(marks) && host_set_marks_with(bits_call_missing, handle, marks, &job.marks_step) != 0)
        job.marks_error = errno;
    if (!job.attributes.empty()) {
        AttributePlace place;
        place.handle = handle;
        attributes_apply(job.attributes, place, job.attribute_errors,
                         job.overwritten ? job.bits_after_over : job.bits_after);
    }
    if (host_close(handle) != 0) job.close_error = errno;
}

FileJob& job_at(FileWriters& w, std::uint64_t sequence) { return *w.ring[sequence % w.ring.size()]; }

void worker_run(FileWriters& w) {
    host_thread_behind();
    bool names_taken = false, bits_call_missing = w.bits_call_missing;
    for (;;) {
        std::uint64_t claim = w.runs_claimed.load();
        if (claim < w.runs_published.load(std::memory_order_acquire)) {
            if (!w.runs_claimed.compare_exchange_weak(claim, claim + 1)) continue;
            FileWriters::Run run = w.runs[claim % w.runs.size()];
            for (std::uint64_t sequence = run.from; sequence < run.to; ++sequence) {
                FileJob& job = job_at(w, sequence);
                job_run(w.guard, job, names_taken, bits_call_missing);
                job.done.store(true, std::memory_order_release);
                // The reader is woken for the job it waits for only, not for each one done.
                if (w.reader.sleeping() > 0 && sequence >= w.reader_waits_for.load()) w.reader.wake_all();
            }
            continue;
        }
        if (w.quitting.load()) return;
        w.work.sleep_unless([&] { return w.runs_claimed.load() < w.runs_published.load() || w.quitting.load(); });
    }
}

// Hands the run being gathered to the workers.
void run_publish(FileWriters& w) {
    if (w.run_from == w.sent) return;
    w.runs[w.runs_made % w.runs.size()] = FileWriters::Run{w.run_from, w.sent};
    ++w.runs_made;
    w.runs_published.store(w.runs_made, std::memory_order_release);
    w.run_from = w.sent;
    w.run_bytes = 0;
    w.run_files = 0;
    if (w.work.sleeping() > 0) w.work.wake_one();
}

void wait_done(FileWriters& w, std::uint64_t sequence) {
    FileJob& job = job_at(w, sequence);
    if (job.done.load(std::memory_order_acquire)) return;
    // A job waited for may be in the run being gathered.
    run_publish(w);
    w.reader_waits_for.store(sequence);
    while (!job.done.load(std::memory_order_acquire))
        w.reader.sleep_unless([&] { return job.done.load(std::memory_order_acquire); });
    w.reader_waits_for.store(UINT64_MAX);
}

bool same_object(const ObjectIdentity& a, const ObjectIdentity& b) { return a.dev == b.dev && a.ino == b.ino; }

std::size_t name_hash(const ObjectIdentity& directory, std::string_view last) {
    return std::hash<std::string_view>{}(last) ^ (std::size_t(directory.ino) * 0x9E3779B97F4A7C15ull) ^
           std::size_t(directory.dev);
}

bool job_names(const FileJob& job, const ObjectIdentity& directory, std::string_view last) {
    return job.kind == FileJob::Kind::file && same_object(job.place.directory, directory) && last == job.place.last;
}

void name_put(FileWriters& w, std::uint64_t sequence) {
    const FileJob& job = job_at(w, sequence);
    std::size_t mask = w.names.size() - 1;
    for (std::size_t at = name_hash(job.place.directory, job.place.last);; ++at) {
        std::uint64_t& slot = w.names[at & mask];
        if (slot == 0 || slot - 1 < w.committed) {
            if (slot == 0) ++w.names_filled;
            slot = sequence + 1;
            return;
        }
    }
}

// A name is put in the table as its job is handed on. Spent entries still lengthen the
// search: when half the table is filled, it is laid out again with the jobs in flight.
void name_add(FileWriters& w, std::uint64_t sequence) {
    if (w.names_filled * 2 >= w.names.size()) {
        std::fill(w.names.begin(), w.names.end(), 0);
        w.names_filled = 0;
        for (std::uint64_t other = w.committed; other < sequence; ++other)
            if (job_at(w, other).kind == FileJob::Kind::file) name_put(w, other);
    }
    name_put(w, sequence);
}

// The job in flight that writes the name, or none.
FileJob* name_find(FileWriters& w, const ObjectIdentity& directory, std::string_view last) {
    if (w.names.empty()) return nullptr;
    std::size_t mask = w.names.size() - 1;
    for (std::size_t at = name_hash(directory, last);; ++at) {
        std::uint64_t slot = w.names[at & mask];
        if (slot == 0) return nullptr;
        if (slot - 1 >= w.committed && job_names(job_at(w, slot - 1), directory, last)) return &job_at(w, slot - 1);
    }
}

// Room for `need` bytes at `at`, after the room in use: false while there is none. With no
// job in flight the room is all free.
bool room_take(FileWriters& w, std::size_t need, std::size_t& at) {
    if (w.committed == w.sent) {
        w.room_head = w.room_tail = 0;
        w.room_wrapped = false;
    }
    if (!w.room_wrapped && w.room_size - w.room_head >= need) {
        at = w.room_head;
    } else if (!w.room_wrapped && w.room_tail > need) {
        at = 0;  // round the end: what is left there stays unused until the tail passes it
        w.room_wrapped = true;
    } else if (w.room_wrapped && w.room_tail - w.room_head > need) {
        at = w.room_head;
    } else {
        return false;
    }
    w.room_head = at + need;
    return true;
}

// Takes back the oldest job, which is done.
void commit_oldest(FileWriters& w) {
    FileJob& job = job_at(w, w.committed);
    // The tail goes round the end once the first job after the head's turn is taken back.
    if (job.room_end < w.room_tail) w.room_wrapped = false;
    w.room_tail = job.room_end;
    ++w.committed;
    bool last = w.committed == w.sent && !w.building;
    w.committing = true;
    if (w.commit) w.commit(w.context, job, last);
    w.committing = false;
    job.place.held.reset();
}

// Waits for the oldest job and takes it back.
void commit_next(FileWriters& w) {
    wait_done(w, w.committed);
    commit_oldest(w);
}

// The jobs in flight hold all the room there is: waits until a quarter of them are done (not
// for each one, which would wake the reader job by job) and takes back those done.
void commit_some(FileWriters& w) {
    wait_done(w, w.committed + std::max<std::uint64_t>(1, (w.sent - w.committed) / 4) - 1);
    writers_commit_ready(w);
}

}  // namespace

FileWriters::~FileWriters() {
    quitting.store(true);
    work.wake_all();
    for (std::thread& worker : workers) worker.join();
}

WritersPlan writers_plan() {
    if (const char* forced = std::getenv("KOFER_THREADS"); forced && *forced)
        return {.workers = unsigned(std::strtoul(forced, nullptr, 10)), .forced = true};
    unsigned cores = host_usable_cores();
    return {.workers = cores > 1 ? cores : 0, .forced = false};
}

unsigned writers_start(FileWriters& w, unsigned count, const GuardedArchive& guard) {
    w.guard = guard;
    count = std::min(count, 256u);  // as many as KOFER_THREADS may force
    std::size_t jobs = std::clamp<std::size_t>(jobs_a_worker * count, 512, 8192);
    w.ring.reserve(jobs);
    for (std::size_t i = 0; i < jobs; ++i) w.ring.push_back(std::make_unique<FileJob>());
    w.runs.resize(jobs);
    std::size_t slots = 1;
    while (slots < 4 * jobs) slots *= 2;
    w.names.assign(slots, 0);
    w.room_size = room_least + room_a_worker * count;
    w.run_jobs_most = std::max<std::uint64_t>(256, jobs / (runs_a_worker * count));
    w.run_bytes_most = std::int64_t(std::max<std::size_t>(1 << 20, w.room_size / (runs_a_worker * count)));
    w.room = std::make_unique_for_overwrite<char[]>(w.room_size);
    w.job_most = std::int64_t(w.room_size / 4);
    try {
        for (unsigned i = 0; i < count; ++i) w.workers.emplace_back(worker_run, std::ref(w));
    } catch (const std::system_error&) {
    }
    return unsigned(w.workers.size());
}

FileJob& writers_acquire(FileWriters& w, std::int64_t bytes, FileJob::Kind kind) {
    writers_commit_ready(w);
    std::size_t need = std::size_t(bytes), at = 0;
    while (!w.committing && w.sent - w.committed >= w.ring.size()) commit_some(w);
    while (!w.committing && !room_take(w, need, at)) commit_some(w);
    FileJob& job = job_at(w, w.sent);
    job.data = w.room.get() + at;
    job.length = 0;
    job.room_end = w.room_head;
    job.kind = kind;
    job.name.clear();
    job.place = PlacedName{};
    job.keep = job.overwrite = job.cut = job.overwritten = false;
    job.marks = job.marks_over = ObjectMarks{};
    job.object = ObjectIdentity{};
    job.pieces.clear();
    job.attributes.clear();
    job.attribute_errors.clear();
    job.create_error = job.write_error = job.marks_error = job.close_error = 0;
    job.marks_step = MarkStep::reach;
    job.failed_piece = SIZE_MAX;
    job.piece_written = 0;
    job.piece_texts.clear();
    job.after.clear();
    job.done.store(false, std::memory_order_relaxed);
    job.sequence = w.sent;
    w.building = true;
    return job;
}

void writers_send(FileWriters& w) {
    FileJob& job = job_at(w, w.sent);
    bool file = job.kind == FileJob::Kind::file;
    // A run ends where the archive leaves a directory it held a few files of; files that come
    // each in a directory of its own go together. Work the reader does in turn goes with any.
    if (file && !same_object(job.place.directory, w.run_directory)) {
        if (w.run_from != w.sent && w.run_files >= run_group_least) run_publish(w);
        w.run_directory = job.place.directory;
        w.run_files = 0;
    }
    if (file) {
        name_add(w, w.sent);
        ++w.run_files;
    }
    w.building = false;
    ++w.sent;
    w.run_bytes += job.length;
    if (w.sent - w.run_from >= w.run_jobs_most || w.run_bytes >= w.run_bytes_most) run_publish(w);
    writers_commit_ready(w);
}

void writers_hand_on(FileWriters& w) { run_publish(w); }

void writers_commit_ready(FileWriters& w) {
    if (w.committing) return;
    while (w.committed < w.sent && job_at(w, w.committed).done.load(std::memory_order_acquire)) commit_oldest(w);
}

void writers_wait_name(FileWriters& w, const ObjectIdentity& directory, std::string_view last) {
    if (FileJob* job = name_find(w, directory, last)) wait_done(w, job->sequence);
}

void writers_wait_directory(FileWriters& w, const ObjectIdentity& directory, bool through) {
    std::uint64_t until = w.committed;
    for (std::uint64_t sequence = w.committed; sequence < w.sent; ++sequence) {
        FileJob& job = job_at(w, sequence);
        bool file = job.kind == FileJob::Kind::file;
        if (file && same_object(job.place.directory, directory)) wait_done(w, sequence);
        if (!file && same_object(job.object, directory)) until = sequence + 1;
    }
    if (through && !w.committing)
        while (w.committed < until) commit_next(w);
}

void writers_drain(FileWriters& w) {
    if (w.committing) return;
    run_publish(w);
    if (w.committed < w.sent) wait_done(w, w.sent - 1);
    while (w.committed < w.sent) commit_next(w);
}

void writers_stop(FileWriters& w) {
    writers_drain(w);
    w.quitting.store(true);
    w.work.wake_all();
    for (std::thread& worker : w.workers) worker.join();
    w.workers.clear();
}
