// The option parser: fills the run's settings from the command line, in its two syntaxes.
#pragma once

#include "run/settings.h"

// The settings the parser fills.
extern Options options;


extern int option_index;            // first argument not yet taken: the names start there
extern const char* option_argument; // argument of the letter just returned

// Fills `options`, or ends the program (1 on errors, 0 after -M).
void options_parse(int count, char** vector);
// Next option letter, -1 when the options are over, '?' after an error message.
int option_next(int count, char** vector, const char* letters);
void usage_print();

// Puts the scanners and settings back to their start (tests and fuzzing).
void options_reset();
