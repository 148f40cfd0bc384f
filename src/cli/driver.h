// The program's entry: settles the argument vector and runs one operation.
#pragma once

#include <vector>

// The '~' convention: when the first environment string begins with '~', the vector
// is the run of leading '~' strings of the environment, kept in `adopted`, which must
// outlive its use. 0 when in effect, else -1.
int arguments_from_environment(int& count, char**& vector, char** environment, std::vector<char*>& adopted);

// Runs the whole program; never returns (ends through host_exit).
[[noreturn]] void kofer_main(int count, char** vector, char** environment);
