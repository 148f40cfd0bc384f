// Directory times set once the archive has left the directory, set again at the end for
// a directory the archive comes back into, and the bits of closed directories at the end.
#include "read/deferred.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "read/filedata.h"
#include "run/state.h"

namespace {

// `name` with each component once: no empty or "." components, no '/' at the end (nor
// at the start but for an absolute name, which -P keeps).
void components_of(std::string_view name, std::string& out) {
    out.clear();
    bool absolute = name.starts_with('/');
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (!out.empty() || absolute) out += '/';
            out += component;
        }
        start = end + 1;
    }
}

// Whether the name `path` is inside the directory `directory`, or is it.
bool inside(std::string_view path, std::string_view directory) {
    return path.starts_with(directory) && (path.size() == directory.size() || path[directory.size()] == '/');
}

std::string_view holder_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool reported_taken(const DeferredMarks& d, const ObjectIdentity& identity) {
    return std::any_of(d.taken.begin(), d.taken.end(), [&](const ObjectIdentity& other) {
        return other.dev == identity.dev && other.ino == identity.ino;
    });
}

// Sets `marks` on the directory `identity` at `name`. One whose name something else has
// taken is reported once; `what` begins the report of any other failure.
void marks_set_on(DeferredMarks& d, ExtractionDirectory& directory, Report& report, const char* name,
                  const ObjectIdentity& identity, const ObjectMarks& marks, const char* what) {
    if (host_set_marks_at(directory, name, marks, identity) == 0) return;
    if (errno == EXDEV) {
        if (!reported_taken(d, identity)) outside_report(report, name);
        d.taken.push_back(identity);
        return;
    }
    failure_report(report, what, name);
    note_failure(report);
}

// The directory the archive is in most deeply is left: it gets its time.
void leave_innermost(DeferredMarks& d, ExtractionDirectory& directory, Report& report) {
    OpenDirectory left = std::move(d.open.back());
    d.open.pop_back();
    if (!left.mtime.set || !left.identity.known) return;
    ObjectMarks marks;
    marks.mtime = left.mtime;
    if (d.pending.later && d.pending.later(d.pending.context, left.path, left.identity, marks)) return;
    marks_set_on(d, directory, report, left.path.c_str(), left.identity, marks, "");
}

// A name is about to be made at `name` in the directory `holder`, which the archive is not
// in: should it be one the archive has left, its time was set and is noted to be set again.
// It is noted by its own name, which links on the way of `name` may not keep to.
void holder_note(DeferredMarks& d, ExtractionDirectory& directory, const char* name) {
    HolderState state;
    if (host_holder_state(directory, name, state) != 0) return;
    // What is still being done in it would change what it tells.
    if (state.identity.known && d.pending.settle && d.pending.settle(d.pending.context, state.identity) &&
        host_holder_state(directory, name, state) != 0)
        return;
    if (!state.marked || !state.identity.known || state.name.empty()) return;
    if (!d.revisited.find(state.identity)) d.revisited.add({std::move(state.name), state.identity, state.mtime});
}

}  // namespace

bool deferred_in_innermost(const DeferredMarks& d, std::string_view name) {
    std::string_view holder = d.open.empty() ? std::string_view() : std::string_view(d.open.back().path);
    std::size_t start = holder.size() + (holder.empty() ? 0 : 1);
    if (name.size() <= start || (!holder.empty() && (name[holder.size()] != '/' || !name.starts_with(holder))))
        return false;
    std::string_view last = name.substr(start);
    return last != "." && std::memchr(last.data(), '/', last.size()) == nullptr;
}

void deferred_move(DeferredMarks& d, ExtractionDirectory& directory, Report& report, std::string_view name) {
    // A link replaced on the way to a directory may have taken the names of the open
    // directories elsewhere: they are left, and come back into if they are.
    if (directory.names_changed != d.names_changed) {
        d.names_changed = directory.names_changed;
        while (!d.open.empty()) leave_innermost(d, directory, report);
        if (deferred_in_innermost(d, name)) return;
    }
    components_of(name, d.entry_path);
    while (!d.open.empty() && !inside(d.entry_path, d.open.back().path)) leave_innermost(d, directory, report);
    std::string_view holder = holder_of(d.entry_path);
    if (holder.empty() || (!d.open.empty() && inside(d.open.back().path, holder))) return;
    // The archive goes into a directory with no entry of its own first: it may be one it
    // left before. Asked of the name without its trailing '/', whose holder is the one.
    std::string name_text(d.entry_path);
    holder_note(d, directory, name_text.c_str());
    d.open.push_back({std::string(holder), {}, {}});
}

void deferred_making_parent(DeferredMarks& d, ExtractionDirectory& directory, std::string_view path) {
    if (!d.times) return;
    std::string normal;
    components_of(path, normal);
    std::string_view holder = holder_of(normal);
    if (holder.empty()) return;
    for (const OpenDirectory& open : d.open)
        if (open.path == holder) return;  // in it, or its time noted when the archive went in
    std::string name_text(path);
    holder_note(d, directory, name_text.c_str());
}

void deferred_time(DeferredMarks& d, std::string_view name, const ObjectIdentity& identity, const ObjectTime& mtime) {
    if (!d.times || !identity.known) return;
    components_of(name, d.entry_path);
    if (DirectoryTime* again = d.revisited.find(identity)) again->mtime = mtime;
    if (d.open.empty() || d.open.back().path != d.entry_path) d.open.push_back({d.entry_path, {}, {}});
    d.open.back().identity = identity;
    d.open.back().mtime = mtime;
}

void deferred_close(DeferredMarks& d, const char* name, const ObjectIdentity& identity, unsigned mode,
                    unsigned workable) {
    if (!identity.known) return;
    if (ClosedDirectory* known = d.closed.find(identity)) {
        known->mode = mode;
        return;
    }
    if (mode != workable) d.closed.add({name, identity, mode});
}

bool deferred_closes(const DeferredMarks& d, unsigned mode, unsigned workable) {
    return mode != workable || !d.closed.list.empty();
}

void deferred_marks_apply(DeferredMarks& d, ExtractionDirectory& directory, Report& report, const char* name,
                          const ObjectIdentity& identity, const ObjectMarks& marks) {
    marks_set_on(d, directory, report, name, identity, marks, "");
}

void deferred_finish(DeferredMarks& d, ExtractionDirectory& directory, Report& report) {
    // Times first, while every directory can still be searched.
    while (!d.open.empty()) leave_innermost(d, directory, report);
    for (const DirectoryTime& again : d.revisited.list) {
        ObjectMarks marks;
        marks.mtime = again.mtime;
        marks_set_on(d, directory, report, again.name.c_str(), again.identity, marks, "");
    }
    d.revisited = {};
    // Innermost first: a parent that loses its search bit would hide what is inside. A
    // directory is met before those inside it, but may be named again after them.
    auto& list = d.closed.list;
    auto depth = [](const ClosedDirectory& c) { return std::count(c.name.begin(), c.name.end(), '/'); };
    std::stable_sort(list.begin(), list.end(),
                     [&](const ClosedDirectory& a, const ClosedDirectory& b) { return depth(a) > depth(b); });
    for (const ClosedDirectory& closed : list) {
        ObjectMarks marks;
        marks.bits = int(closed.mode & ~host_mask());
        marks_set_on(d, directory, report, closed.name.c_str(), closed.identity, marks, "Could not make directory ");
    }
    d.closed = {};
}
