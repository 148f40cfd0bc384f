// The source of requested names, shared by creation and reading: the words left on the
// command line after the options, or the names file of -T ("-" is standard input).
#pragma once

#include <cstdio>

#include "run/match.h"

struct NameSource {
    const char* file_name = nullptr;  // the names file of -T; none: the words
    std::FILE* file = nullptr;        // it open, standard input for "-"
    int word_count = 0;               // the names on the command line
    char** words = nullptr;
    int words_taken = 0;              // of them, handed out so far
    char line[101] = {};              // one line of the names file
    bool line_goes_on = false;        // the last name was a piece of a longer line
    MatchSwitches switches;           // the matching switches in force for the name given last

    NameSource() = default;
    NameSource(const NameSource&) = delete;
    NameSource& operator=(const NameSource&) = delete;
    ~NameSource();                    // closes the names file
};

// `count` and `names` are the words after the options; `file_name` is the names file
// of -T, or none. With a names file there must be no words; it is opened (exit code 2
// when it cannot be).
void name_source_open(NameSource& source, int count, char** names, const char* file_name);
char* name_source_next(NameSource& source);   // next requested name, or none
void names_close(NameSource& source);
