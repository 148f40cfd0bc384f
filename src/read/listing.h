// The table of contents: short and long listing lines.
#pragma once

#include <cstdint>

#include "archive/entry.h"

struct Archive;

extern int listing_width;  // running maximum of owner+group+size widths, starts at 11

void list_entry(Archive& archive, const Entry& entry);
void print_entry(const Entry& entry);
void mode_string(unsigned mode, char (&text)[10]);
void print_directory_made(const char* path, int length, unsigned mode);
void listing_reset();
