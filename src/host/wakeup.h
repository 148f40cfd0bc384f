// A sleep between threads: one side sleeps when it has nothing to do, the other wakes it once
// it has given more. Giving costs no call of the system while nobody sleeps, which is most of
// the time; only a side that finds nothing to do sleeps, and only until it is woken.
#pragma once

#include <atomic>
#include <cstdint>

struct Wakeup {
    std::atomic<std::int32_t> word{0};
    std::atomic<int> sleepers{0};

    // Sleeps, unless `ready()` holds once this side is counted among the sleepers (so that a
    // side giving at the same moment either is seen by `ready` or sees the sleeper).
    template <typename Ready>
    void sleep_unless(Ready ready) {
        std::int32_t seen = word.load();
        sleepers.fetch_add(1);
        if (!ready()) word.wait(seen);
        sleepers.fetch_sub(1);
    }
    // After giving: the count of sleepers, seen after what was given.
    int sleeping() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return sleepers.load();
    }
    // Wakes one sleeper or every one; `sleeping` should have said there are some.
    void wake_one() {
        word.fetch_add(1);
        word.notify_one();
    }
    void wake_all() {
        word.fetch_add(1);
        word.notify_all();
    }
};
