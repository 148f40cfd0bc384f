// Output that waits its turn: cookie streams that put what is written into the text at hand.
#include "read/held_output.h"

#include <utility>

namespace {

using HeldCookie = HeldOutput::Cookie;

// Consecutive writes to the same stream grow the last piece, so neighbouring pieces always differ
// in stream. Writing 5 and 3 bytes to standard output, then 2 to standard error, leaves two
// pieces, ending at 8 and 10.
void held_append(HeldText& text, const char* data, std::size_t count, bool error) {
    text.bytes.append(data, count);
    if (!text.pieces.empty() && text.pieces.back().error == error)
        text.pieces.back().end = text.bytes.size();
    else
        text.pieces.push_back({text.bytes.size(), error});
}

// Reports the full count for held bytes, since stdio takes a smaller one as a write error.
ssize_t held_cookie_write(void* cookie, const char* data, std::size_t count) {
    auto& c = *static_cast<HeldCookie*>(cookie);
    if (c.held->target) {
        held_append(*c.held->target, data, count, c.error);
        return ssize_t(count);
    }
    // Nothing to hold it in: it is said at once.
    std::FILE* plain = c.error ? c.held->plain_err : c.held->plain_out;
    return plain ? ssize_t(std::fwrite(data, 1, count, plain)) : ssize_t(count);
}

// The stream keeps the cookie's address, and the cookie points back at its HeldOutput, so that
// object must stay in place until the stream is closed.
std::FILE* held_stream(HeldCookie& cookie) {
    cookie_io_functions_t functions{nullptr, held_cookie_write, nullptr, nullptr};
    std::FILE* stream = fopencookie(&cookie, "w", functions);
    // Unbuffered: each write is one piece, in the order the two streams are written.
    if (stream) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// Only a place that names the plain standard output is redirected, and its flag tells held_pause
// to put it back. A repeated call finds the held stream there and leaves the flags alone.
void swap_in(HeldOutput& h) {
    stdout = h.held_out;
    stderr = h.held_err;
    if (h.listing && *h.listing == h.plain_out) {
        *h.listing = h.held_out;
        h.listing_swapped = true;
    }
    if (h.dots && *h.dots == h.plain_out) {
        *h.dots = h.held_out;
        h.dots_swapped = true;
    }
}

}  // namespace

HeldOutput::~HeldOutput() {
    // The standard streams are restored first, so that none of them is left naming a closed
    // stream.
    held_end(*this);
    if (held_out) std::fclose(held_out);
    if (held_err) std::fclose(held_err);
}

bool held_open(HeldOutput& h, std::FILE** listing, std::FILE** dots) {
    h.held_out = held_stream(h.out_cookie);
    h.held_err = held_stream(h.err_cookie);
    h.listing = listing;
    h.dots = dots;
    return h.held_out && h.held_err;
}

void held_into(HeldOutput& h, HeldText& target) {
    h.target = &target;
    // While holding, only the target changes: saving stdout again would record the held stream as
    // the plain one. After held_pause the streams stay plain until held_resume.
    if (h.holding) return;
    h.plain_out = stdout;
    h.plain_err = stderr;
    h.holding = true;
    swap_in(h);
}

void held_pause(HeldOutput& h) {
    if (!h.holding) return;
    stdout = h.plain_out;
    stderr = h.plain_err;
    if (h.listing_swapped) *h.listing = h.plain_out;
    if (h.dots_swapped) *h.dots = h.plain_out;
    h.listing_swapped = h.dots_swapped = false;
}

void held_resume(HeldOutput& h) {
    if (h.holding) swap_in(h);
}

void held_end(HeldOutput& h) {
    // This comes before `holding` is cleared, because held_pause does nothing without it.
    held_pause(h);
    h.holding = false;
    h.target = nullptr;
}

// Piece ends are offsets into the whole text, so each piece starts where the one before ended. The
// plain streams must have been saved by an earlier held_into; held_end keeps them.
void held_write(const HeldOutput& h, const HeldText& text) {
    std::size_t start = 0;
    for (const HeldText::Piece& piece : text.pieces) {
        const char* data = text.bytes.data() + start;
        std::size_t count = piece.end - start;
        if (piece.error) {
            std::fflush(h.plain_out);
            std::fwrite(data, 1, count, h.plain_err);
        } else {
            std::fwrite(data, 1, count, h.plain_out);
        }
        start = piece.end;
    }
}
