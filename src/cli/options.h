// The option parser: fills the run's settings from the command line, in its two syntaxes.
#pragma once

#include <cstdio>

#include "run/settings.h"

// The settings the parser fills.
extern Options options;


extern int option_index;            // first argument not yet taken: the names start there
extern const char* option_argument; // argument of the letter just returned

// Fills `options`, or ends the program with exit code 1 on errors. At -M, --help or
// --version it stops and sets its flag: the driver does what they ask.
void options_parse(int count, char** vector);
// Next option letter (or the code of an option that has only a long name), -1 when the
// options are over, '?' after an error message. A word "--NAME" or "--NAME=VALUE" is
// a long option in either form; "--" alone ends the options.
int option_next(int count, char** vector, const char* letters);
void usage_print();                  // the usage text on standard error
void usage_write(std::FILE* stream); // the same text on a stream of choice (--help)
void version_write(std::FILE* stream);

// Puts the scanners and settings back to their start (tests and fuzzing).
void options_reset();
