// The names of a large directory read ahead of the walk, in a thread of their own: reading a
// directory costs the system a few hundred nanoseconds a name, which in a directory of a
// million names is much of what the walk would otherwise do itself. The names come in the
// directory's own order, a few hundred at a time, at most a few thousand ahead; the walk takes
// them as it would take them from the directory, and orders them as it would.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/wakeup.h"

struct FindRecord;

// A stretch of names in the order the directory gave them.
struct ListedName {
    std::uint64_t inode;
    std::uint32_t offset;  // in the stretch's `names`
    std::uint16_t length;
    std::uint16_t type;
};
struct ListedStretch {
    std::vector<ListedName> entries;
    std::string names;
};

struct ListAhead {
    FindRecord* search = nullptr;  // read by the thread alone (host_find_read) until it has ended
    std::thread thread;
    // A ring of stretches: the thread fills them from `filled` on, the walk empties them
    // from `taken` on; `ended` once the directory has no more.
    std::vector<ListedStretch> ring;
    alignas(64) std::atomic<std::uint64_t> filled{0};
    alignas(64) std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> quitting{false};
    bool holding = false;  // the walk holds the stretch at `taken`
    alignas(64) Wakeup lister_wakeup;
    alignas(64) Wakeup walk_wakeup;
};

// Starts reading the rest of the search's directory ahead (the search's current match has
// been taken). None when no thread can be started: the walk then reads it itself.
std::unique_ptr<ListAhead> list_ahead_start(FindRecord* search);
// The next stretch of names, waited for; none once the directory has no more. It stays
// the walk's until the next call.
const ListedStretch* list_ahead_next(ListAhead& list);
// Ends the thread.
void list_ahead_stop(ListAhead& list);
