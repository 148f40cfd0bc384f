// The requested names: from the command line or a names file (-T), matched against
// archive names with the directory rule, one at a time under -s.
#pragma once

void name_source_open(int count, char** vector);
char* name_source_next();   // next requested name, or none
void names_close();
void names_collect();
void name_add(const char* text);
int name_selected(const char* archive_name);  // 1 selected, 0 skipped
void names_report_missing();
void names_reset();
