// The pool's workers and the ring of pieces they code, and the cores the coders may use.
#include "archive/codec/pool.h"

#include <system_error>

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
            piece.out_length = 0;
        guard.lock();
        piece.state = Piece::State::done;
        p.done.notify_all();
    }
}

}  // namespace

unsigned codec_threads() { return host_usable_cores(); }

void pool_prepare(PiecePool& p, const PieceFormat& format, int level, unsigned threads) {
    p.format = &format;
    p.level = level;
    p.threads = threads;
    p.piece_size = format.piece_size;
    // Two pieces a thread: one being coded, one waiting, while the oldest is taken back.
    p.pieces.resize(2 * threads + 1);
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
    piece.state = Piece::State::filling;
    p.writing = (p.writing + 1) % p.pieces.size();
}
