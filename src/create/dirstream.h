// Directory enumeration for creation: one entry at a time, names as the host gives them
// (in lower case on a case-blind host). Several streams may be open at once, one per
// directory level being archived.
#pragma once

#include <cstdint>

struct FindRecord;

struct DirEntry {
    std::uint16_t name_length = 0;
    char name[256] = {};              // the entry's name (A-Z turned into a-z on a case-blind host)
};

struct DirStream {
    FindRecord* find_record = nullptr;  // the host's search, which owns its state
    DirEntry entry;                     // what dir_read hands out
    bool started = false;               // the match of find-first has been handed out
};

DirStream* dir_open(const char* path);  // none with errno set (or untouched)
DirEntry* dir_read(DirStream* stream);  // next entry, or none at the end
void dir_close(DirStream* stream);
