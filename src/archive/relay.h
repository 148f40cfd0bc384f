// The program's own pipe through which data moves from a pipe archive into a file, so
// that the archive's writer can go on filling its pipe while the file is written.
#pragma once

#include <cstddef>
#include <cstdint>

struct Relay {
    int read_end = -1;
    int write_end = -1;
    std::int64_t size = 0;  // its capacity, once made
    std::int64_t held = 0;  // bytes in it, taken from the archive but not written: they come next

    Relay() = default;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay();
};

// Makes the pipe on first use. False when it cannot be made.
bool relay_open(Relay& relay);
// Moves `bytes` from the pipe `from` into the relay; gives the bytes now held.
std::int64_t relay_fill(Relay& relay, int from, std::int64_t bytes);
// Moves what the relay holds into the file `to`; gives the bytes moved.
std::int64_t relay_empty(Relay& relay, int to);
// Takes `count` of the bytes the relay holds (no more than it holds) into memory; gives
// how many it got.
std::size_t relay_take(Relay& relay, char* into, std::size_t count);
