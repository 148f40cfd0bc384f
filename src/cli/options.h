// The option parser: fills the run's settings from the command line, in its two syntaxes.
#pragma once

#include <cstdio>
#include <string>

#include "run/settings.h"

// Where the scanners are in the words of one command line.
struct OptionScanner {
    int index = 1;                   // first argument not yet taken: the names start there
    const char* argument = nullptr;  // argument of the letter just returned
    const char* key_letters = nullptr;  // reading position in the key-letter word
    bool dash_form = false;          // dash words are read: the first argument began with '-', or the key letters are over
    const char* dash_position = "";  // reading position inside the current dash word
    bool over = false;               // "--" or the first name has been met
};

// One parse of a command line: the settings it fills, the scanners' place, and the
// archive names the settings may point into (the digit rule edits them in place). Made
// per parse; the settings stay valid while it lives.
struct CommandLine {
    Options options;
    OptionScanner scanner;
    std::string tape_name;           // our own copy of TAPE, so the digit rule can edit it
    char default_archive_name[sizeof "/dev/rmt0"] = "/dev/rmt0";

    CommandLine() = default;
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
};

// Fills `line.options`, or ends the program with exit code 1 on errors. At -M, --help or
// --version it stops and sets its flag: the driver does what they ask.
void options_parse(CommandLine& line, int count, char** vector);
// Next option letter (or the code of an option that has only a long name), -1 when the
// options are over, '?' after an error message. A word "--NAME" or "--NAME=VALUE" is
// a long option in either form; "--" alone ends the options.
int option_next(OptionScanner& scanner, int count, char** vector, const char* letters);
void usage_print();                  // the usage text on standard error
void usage_write(std::FILE* stream); // the same text on a stream of choice (--help)
void version_write(std::FILE* stream);
