// The pool's workers and the ring of pieces they code, and the cores the coders may use.
#include "archive/codec/pool.h"

#include <algorithm>
#include <system_error>

#include <unistd.h>

#include "host/host.h"

namespace {

void pool_worker(PiecePool& p, PieceCoder* coder) {
    std::unique_lock guard(p.lock);
    for (;;) {
        p.work.wait(guard, [&] { return p.quitting || !p.queue.empty(); });
        if (p.queue.empty()) break;
        Piece& piece = p.pieces[p.queue.front()];
        p.queue.pop_front();
        guard.unlock();
        if (coder)
            coder->code(piece);
        else
            piece.failed = true;
        guard.lock();
        piece.state = Piece::State::done;
        p.done.notify_all();
    }
}

}  // namespace

unsigned codec_threads() { return host_usable_cores(); }

std::size_t coder_memory_share() {
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    std::size_t memory = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : std::size_t(1) << 31;
    return memory / 4;
}

void pool_prepare(PiecePool& p, const PieceFormat& format, int level, unsigned threads) {
    p.format = &format;
    p.level = level;
    p.piece_size = format.piece_size(level);
    // A worker takes its coder and a piece coded in and out; large coders get fewer workers.
    // The pieces are the same whatever their count, so that changes the speed only.
    std::size_t worker = (format.coder_memory ? format.coder_memory(level) : 0) + 2 * p.piece_size;
    std::size_t most = std::max<std::size_t>(1, coder_memory_share() / std::max<std::size_t>(1, worker));
    threads = unsigned(std::clamp<std::size_t>(threads, 1, most));
    p.threads = format.serial ? 1 : threads;
    // Beside the pieces being coded, one being filled and some coded waiting for the oldest:
    // two pieces a thread for small pieces, fewer spare ones for large.
    std::size_t spare = p.piece_size == 0 ? p.threads + 1 : std::max<std::size_t>(2, p.threads * codec_mib / p.piece_size + 1);
    p.pieces.resize(p.threads + spare);
    for (Piece& piece : p.pieces) piece.in.resize(p.piece_size);
}

unsigned pool_start(PiecePool& p) {
    try {
        for (unsigned i = 0; i < p.threads; ++i)
            p.workers.emplace_back([&p, coder = p.format->coder(p.level)] { pool_worker(p, coder.get()); });
    } catch (const std::system_error&) {
    }
    return unsigned(p.workers.size());
}

void pool_stop(PiecePool& p) {
    {
        std::lock_guard guard(p.lock);
        p.quitting = true;
        p.queue.clear();
        p.work.notify_all();
    }
    for (std::thread& worker : p.workers) worker.join();
    p.workers.clear();
}

void pool_queue(PiecePool& p) {
    if (p.workers.empty()) {
        Piece& piece = p.pieces[p.filling];
        if (!p.own_coder) p.own_coder = p.format->coder(p.level);
        p.own_coder->code(piece);
        piece.state = Piece::State::done;
        p.any_queued = true;
        p.filling = (p.filling + 1) % p.pieces.size();
        return;
    }
    std::lock_guard guard(p.lock);
    p.pieces[p.filling].state = Piece::State::queued;
    p.queue.push_back(p.filling);
    p.any_queued = true;
    p.work.notify_one();
    p.filling = (p.filling + 1) % p.pieces.size();
}

Piece* pool_oldest(PiecePool& p, bool wait) {
    Piece& piece = p.pieces[p.writing];
    std::unique_lock guard(p.lock);
    if (piece.state == Piece::State::filling) return nullptr;
    if (!wait && piece.state != Piece::State::done) return nullptr;
    p.done.wait(guard, [&] { return piece.state == Piece::State::done; });
    return &piece;
}

void pool_wait(PiecePool& p, std::size_t index) {
    Piece& piece = p.pieces[index];
    std::unique_lock guard(p.lock);
    p.done.wait(guard, [&] { return piece.state == Piece::State::done; });
}

void pool_release(PiecePool& p) {
    Piece& piece = p.pieces[p.writing];
    piece.in_length = 0;
    piece.failed = piece.last = false;
    piece.state = Piece::State::filling;
    p.writing = (p.writing + 1) % p.pieces.size();
}
