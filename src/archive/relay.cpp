// The relay pipe of pipe extraction.
#include "archive/relay.h"

#include "host/host.h"

// Data goes in at the write end and out at the read end, and `held` ties the two: a fill sets it,
// an empty or a take lowers it. relay_open must come first, since the other calls use its
// descriptors.
Relay::~Relay() {
    if (read_end < 0) return;
    host_close(read_end);
    host_close(write_end);
}

bool relay_open(Relay& relay) {
    if (relay.read_end < 0) relay.size = host_make_pipe(relay.read_end, relay.write_end);
    return relay.size > 0;
}

std::int64_t relay_fill(Relay& relay, int from, std::int64_t bytes) {
    // Assigned, not added: what an earlier fill left must be drained before the next.
    relay.held = host_splice(relay.write_end, from, bytes);
    return relay.held;
}

std::int64_t relay_empty(Relay& relay, int to) {
    std::int64_t sent = host_splice(to, relay.read_end, relay.held);
    relay.held -= sent;
    return sent;
}

std::size_t relay_take(Relay& relay, char* into, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = host_read(relay.read_end, into + got, count - got);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    relay.held -= std::int64_t(got);
    return got;
}
