// Archives delivered through real pipes, so that kofer's reads come back as a pipe
// gives them: in chosen chunks, or all at once, or not at all (a pipe that stays empty).
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace kt {

// Runs kofer with the file as its standard input, through a pipe written one chunk at a
// time (sizes in bytes, the last one repeating). Each chunk is written only when the
// previous one has been read, so every read of kofer gives at most one chunk; chunks of
// at most 4096 bytes arrive whole.
RunResult kofer_chunked(const fs::path& dir, const std::string& file, const std::vector<int>& sizes,
                        const std::vector<std::string>& args, RunOptions opts = {});

// Runs kofer reading a pipe that holds the whole file (at most 64 KiB) before kofer
// starts. With `keep_open` the pipe is non-blocking and its writing end stays open, so
// once the bytes are read every further read fails (EAGAIN) instead of ending.
RunResult kofer_prefilled(const fs::path& dir, const std::string& file, const std::vector<std::string>& args,
                          bool keep_open = false, RunOptions opts = {});

// Runs kofer under a file-size limit of `limit` bytes (RLIMIT_FSIZE), with SIGXFSZ at its
// default action, so that kofer's own handling meets the limit. With `file` empty kofer
// reads the archive its arguments name; otherwise its standard input is a pipe that holds
// the whole file (at most 64 KiB) before kofer starts. `runner` is a command that runs kofer
// as another user (setpriv and its options, say), if any: the copy in that user's reach.
RunResult kofer_size_limited(const fs::path& dir, long long limit, const std::string& file,
                             const std::vector<std::string>& args, const std::vector<std::string>& runner = {},
                             RunOptions opts = {});

}  // namespace kt
