// The requested names, taken from the name source and matched against archive names
// with the directory rule, one at a time under -s.
#pragma once

void names_collect();
void name_add(const char* text);
int name_selected(const char* archive_name);  // 1 selected, 0 skipped
struct Report;

// Reports the requested names that no entry matched, each a failure.
void names_report_missing(Report& report);
void names_reset();
