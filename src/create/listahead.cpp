// The thread that reads a directory's names ahead of the walk.
#include "create/listahead.h"

#include <new>
#include <system_error>

#include "host/host.h"

namespace {

constexpr std::size_t stretch_entries = 512;
constexpr std::size_t stretches = 8;  // in flight, the one the walk takes among them

// Fills a stretch with the search's next names; false when the directory has none more.
bool stretch_fill(FindRecord* search, ListedStretch& stretch) {
    stretch.entries.clear();
    stretch.names.clear();
    FoundName found;
    while (stretch.entries.size() < stretch_entries && host_find_read(search, found)) {
        stretch.entries.push_back(
            {found.inode, std::uint32_t(stretch.names.size()), std::uint16_t(found.name.size()), found.type});
        stretch.names.append(found.name);
    }
    return !stretch.entries.empty();
}

void lister_run(ListAhead& list) {
    std::uint64_t filled = 0;
    for (;;) {
        if (list.quitting.load(std::memory_order_acquire)) return;
        if (filled - list.taken.load(std::memory_order_acquire) >= list.ring.size()) {
            list.lister_wakeup.sleep_unless([&] {
                return filled - list.taken.load() < list.ring.size() || list.quitting.load();
            });
            continue;
        }
        bool more = stretch_fill(list.search, list.ring[filled % list.ring.size()]);
        if (more) list.filled.store(++filled);
        if (!more) list.ended.store(true);
        if (list.walk_wakeup.sleeping() > 0) list.walk_wakeup.wake_one();
        if (!more) return;
    }
}

}  // namespace

std::unique_ptr<ListAhead> list_ahead_start(FindRecord* search) {
    auto list = std::make_unique<ListAhead>();
    list->search = search;
    list->ring.resize(stretches);
    try {
        list->thread = std::thread([&listed = *list] {
            try {
                lister_run(listed);
            } catch (const std::bad_alloc&) {
                out_of_core();
            }
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return list;
}

const ListedStretch* list_ahead_next(ListAhead& list) {
    std::uint64_t taken = list.taken.load(std::memory_order_relaxed);
    // The stretch taken last goes back to the thread.
    if (list.holding) {
        list.taken.store(++taken);
        list.holding = false;
        if (list.lister_wakeup.sleeping() > 0) list.lister_wakeup.wake_one();
    }
    for (;;) {
        if (list.filled.load(std::memory_order_acquire) > taken) {
            list.holding = true;
            return &list.ring[taken % list.ring.size()];
        }
        if (list.ended.load(std::memory_order_acquire) && list.filled.load(std::memory_order_acquire) == taken) return nullptr;
        list.walk_wakeup.sleep_unless([&] { return list.filled.load() > taken || list.ended.load(); });
    }
}

void list_ahead_stop(ListAhead& list) {
    list.quitting.store(true);
    list.lister_wakeup.wake_all();
    if (list.thread.joinable()) list.thread.join();
}
