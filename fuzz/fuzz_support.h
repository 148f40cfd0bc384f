// Running kofer in-process under a fuzzer: fatal paths unwind instead of exiting, and
// every module is put back to its start between runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Sets the exit hook, settles the environment and a scratch directory.
void init();
// Runs kofer with the arguments (without argv[0]) as a fresh process would; gives the exit code.
int run_kofer(const std::vector<std::string>& args);
// Writes the bytes as the archive file; gives its path.
std::string write_archive(const std::uint8_t* data, std::size_t size);
// The scratch directory (fixed per process).
const std::string& scratch();

}  // namespace fuzz
