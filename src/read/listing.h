// The table of contents: short and long listing lines.
#pragma once

#include <cstdint>

#include "archive/entry.h"

struct Archive;

struct Report;

extern int listing_width;  // running maximum of owner+group+size widths, starts at 11

// Reads the archive and lists its selected entries (-t).
void list_archive(Report& report);
void print_entry(const Report& report, const Entry& entry);
void mode_string(unsigned mode, char (&text)[10]);
void print_directory_made(const Report& report, const char* path, int length, unsigned mode);
void listing_reset();
