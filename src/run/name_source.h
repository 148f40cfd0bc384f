// The source of requested names, shared by creation and reading: the words left on the
// command line after the options, or the names file of -T ("-" is standard input).
#pragma once

// `count` and `names` are the words after the options. With -T there must be none;
// the names file is opened (exit code 2 when it cannot be).
void name_source_open(int count, char** names);
char* name_source_next();   // next requested name, or none
void names_close();
void name_source_reset();   // back to the state at program start (tests and fuzzing)
