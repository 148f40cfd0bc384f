// The pool that codes numbered pieces on several threads while the caller fills the next ones
// and takes the coded pieces back strictly in their order, so that the output never depends
// on which thread finished first. Memory is bounded by the pieces in the ring.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/codec/coder.h"

struct PiecePool {
    std::vector<Piece> pieces;  // a ring
    std::size_t piece_size = 0;
    std::size_t filling = 0;    // the piece being filled
    std::size_t writing = 0;    // the oldest piece not yet taken back
    bool any_queued = false;
    std::mutex lock;
    std::condition_variable work, done;
    std::deque<std::size_t> queue;
    bool quitting = false;
    std::vector<std::thread> workers;
    const PieceFormat* format = nullptr;
    int level = 0;
    unsigned threads = 0;                   // the workers wanted
    std::unique_ptr<PieceCoder> own_coder;  // while no worker runs: the caller codes
};

// Makes the ring for `threads` workers, each with its own coder of `format` at `level`; until
// they are started the pieces are coded by the caller as they are handed over.
void pool_prepare(PiecePool& pool, const PieceFormat& format, int level, unsigned threads);
// Starts the workers. Gives the count started: fewer where the system starts no more.
unsigned pool_start(PiecePool& pool);
// Ends the workers, dropping the pieces not yet coded.
void pool_stop(PiecePool& pool);
// Hands the piece being filled to the workers; the next one in the ring is filled next.
void pool_queue(PiecePool& pool);
// The oldest piece handed over, once it is coded (waiting for it when `wait`); null when none
// was handed over, or it is not yet coded and not `wait`.
Piece* pool_oldest(PiecePool& pool, bool wait);
// Waits until the piece at ring `index`, handed over, is coded.
void pool_wait(PiecePool& pool, std::size_t index);
// Gives the oldest piece back for filling.
void pool_release(PiecePool& pool);
