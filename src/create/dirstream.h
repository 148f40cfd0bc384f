// Directory enumeration for creation: one entry at a time, names in lower case.
#pragma once

#include <cstdint>

struct FindRecord;

struct DirEntry {
    std::uint16_t name_length = 0;
    char name[256] = {};
    bool reachable = true;       // false: another name of the directory differs only in case
    const char* host_name = nullptr;  // the name as the directory gives it
};

struct DirStream {
    FindRecord* find_record = nullptr;
    DirEntry entry;
    std::uint32_t position = 0;  // 0: the match of find-first not yet handed out
};

DirStream* dir_open(const char* path);  // none with errno set (or untouched)
DirEntry* dir_read(DirStream* stream);
void dir_close(DirStream* stream);
