// The option parser: fills the run's settings from the command line, in its two syntaxes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "run/name_source.h"
#include "run/settings.h"

// Where the scanners are in the words of one command line.
struct OptionScanner {
    int index = 1;                   // first argument not yet taken
    const char* argument = nullptr;  // argument of the letter just returned, or the name
    const char* key_letters = nullptr;  // reading position in the key-letter word
    bool dash_form = false;          // dash words are read: the first argument began with '-', or the key letters are over
    const char* dash_position = "";  // reading position inside the current dash word
    bool names_only = false;         // "--" has been met: every word after it is a name
    bool over = false;               // every word has been taken
};

// What option_next gives for a word that is no option: a name, in its place among the
// options (its text in `argument`).
inline constexpr int option_name = 1;

// One parse of a command line: the settings it fills, the names with the -C and -T
// between them in their order, the scanners' place, and the archive names the settings
// may point into (the digit rule edits them in place). Made per parse; the settings stay
// valid while it lives.
struct CommandLine {
    Options options;
    std::vector<NameItem> names;
    OptionScanner scanner;
    std::string tape_name;           // our own copy of TAPE, so the digit rule can edit it
    char default_archive_name[sizeof "/dev/rmt0"] = "/dev/rmt0";

    CommandLine() = default;
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
};

// Fills `line`, or ends the program with exit code 1 on errors (2 when the file of a
// date cannot be looked at). At -M, --help or --version it stops and sets its flag: the
// driver does what they ask.
void options_parse(CommandLine& line, int count, char** vector);
// Next option letter (or the code of an option that has only a long name), option_name
// for a name, -1 when the words are over, '?' after an error message. Options and names
// may come in any order; "--" alone makes every word after it a name. A word "--NAME"
// or "--NAME=VALUE" is a long option.
int option_next(OptionScanner& scanner, int count, char** vector, const char* letters);
void usage_print();                  // the usage text on standard error
void help_write(std::FILE* stream);  // the text of --help
void version_write(std::FILE* stream);
