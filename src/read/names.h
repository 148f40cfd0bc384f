// The requested names, taken from the name source and matched against archive names
// with the directory rule, one at a time under -s.
#pragma once

void names_collect();
void name_add(const char* text);
int name_selected(const char* archive_name);  // 1 selected, 0 skipped
void names_report_missing();
void names_reset();
