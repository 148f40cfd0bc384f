// Creation (-c): archiving files and whole directory trees.
#pragma once

#include "archive/header.h"
#include "host/host.h"

void create_archive();
void add_path(char* name);
HeaderRecord* header_begin(const char* name, const FileStatus& status);
FileStatus root_status(const char* name);
void create_reset();
