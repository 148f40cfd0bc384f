// Output that waits its turn. While files that extraction's reader handed to its workers are
// still being written, what the reader says (the -v lines, its messages, the checkpoints) is
// held back, so that it comes out after what is said of those files, in archive order, as a
// run on one thread says it. The standard streams are swapped for streams that hold what is
// written to them while holding lasts; only the reader's thread writes to them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Text held back: the bytes, and where each piece written to one of the two streams ends.
struct HeldText {
    struct Piece {
        std::size_t end;
        bool error;  // standard error, else standard output
    };
    std::string bytes;
    std::vector<Piece> pieces;
    bool empty() const { return bytes.empty(); }
    void clear() {
        bytes.clear();
        pieces.clear();
    }
};

struct HeldOutput {
    struct Cookie {
        HeldOutput* held;
        bool error;  // the stream of standard error, else of standard output
    };
    Cookie out_cookie{this, false}, err_cookie{this, true};
    std::FILE* held_out = nullptr;  // the streams that hold
    std::FILE* held_err = nullptr;
    HeldText* target = nullptr;     // where what is written now is held
    bool holding = false;
    std::FILE* plain_out = nullptr;  // the standard streams in force when holding began
    std::FILE* plain_err = nullptr;
    std::FILE** listing = nullptr;   // other places that name standard output: the -v lines' stream,
    std::FILE** dots = nullptr;      // and that of the checkpoints' dots
    bool listing_swapped = false, dots_swapped = false;

    HeldOutput() = default;
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
    ~HeldOutput();
};

// Makes the holding streams. `listing` and `dots` are held too where they are standard output.
// False when the system gives no such streams (then nothing can be held).
bool held_open(HeldOutput& held, std::FILE** listing, std::FILE** dots);
// From now on what is written to the standard streams goes to `target` (which stays with the
// caller): holding begins, or goes on into another text.
void held_into(HeldOutput& held, HeldText& target);
// The plain streams are the standard ones again: for what is said in turn (held_resume goes
// back to holding), or for good once nothing waits (held_end).
void held_pause(HeldOutput& held);
void held_resume(HeldOutput& held);
void held_end(HeldOutput& held);
// Writes out held text: standard output's pieces to the plain standard output, standard
// error's to the plain standard error, after flushing standard output as every diagnostic does.
void held_write(const HeldOutput& held, const HeldText& text);
