// The source of requested names, shared by creation and reading: the names of the
// command line and the lines of the names files (-T), in their order, one at a time, with
// the directories of -C between them.
#include "run/name_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "run/state.h"

namespace {

[[noreturn]] void names_file_unreadable(const char* file_name) {
    host_diag("kofer: %s: %s\n", file_name, std::strerror(errno));
    host_exit(exit_names_file);
}

[[noreturn]] void directory_unusable(const char* directory) {
    host_diag("kofer: %s: %s\n", directory, std::strerror(errno));
    host_exit(exit_directory);
}

std::FILE* names_file_open(const char* file_name) {
    if (std::strcmp(file_name, "-") == 0) return stdin;
    std::FILE* file = nullptr;
    int handle = host_open_read(nullptr, file_name);
    if (handle >= 0) file = fdopen(handle, "r");
    if (!file) names_file_unreadable(file_name);
    return file;
}

// A names file that cannot be read is not a shorter list (an empty one would select
// every entry): it ends the program as one that cannot be opened does. A directory, for
// one, opens but does not read.
void read_failure_check(const NameSource& source) {
    if (std::ferror(source.file)) names_file_unreadable(source.reading->text);
}

// The next piece of a names file read by lines: a line, or up to 100 characters of a
// longer one, without its line end. A names file written on DOS ends its lines with
// CR LF. A NUL, which no name can hold, is reported and ends the name. False at the end.
bool names_file_piece(NameSource& source, std::size_t& length) {
    std::FILE* file = source.file;
    constexpr std::size_t room = sizeof source.line - 1;
    for (;;) {
        length = 0;
        bool line_ends = false;
        int c = EOF;
        while (length < room && (c = getc_unlocked(file)) != EOF) {
            if (c == '\n') {
                line_ends = true;
                break;
            }
            if (c == '\0') {
                host_diag("kofer: %s: file name read contains nul character\n", source.reading->text);
                line_ends = true;
                if (int next = getc_unlocked(file); next != '\n' && next != EOF) ungetc(next, file);
                break;
            }
            source.line[length++] = char(c);
        }
        if (length == room) {
            // A piece that fills the room ends its line when the line end comes next.
            int next = getc_unlocked(file);
            line_ends = next == '\n';
            if (!line_ends && next != EOF) ungetc(next, file);
        }
        if (c == EOF && length == 0 && !line_ends) {
            read_failure_check(source);
            return false;
        }
        if (line_ends && length > 0 && source.line[length - 1] == '\r') --length;
        source.line[length] = '\0';
        bool rest_of_line = source.line_goes_on;
        source.line_goes_on = !line_ends && c != EOF;
        // The end of a line whose characters have all been handed out is no name.
        if (!(rest_of_line && line_ends && length == 0)) return true;
    }
}

// The next name of a names file read by lines: trailing slashes are no part of it (and
// on DOS trailing backslashes, its separator).
char* line_name_next(NameSource& source) {
    std::size_t length = 0;
    if (!names_file_piece(source, length)) return nullptr;
    char* line = source.line;
    auto separator = [](char c) { return c == '/' || (host_naming.backslash_separates && c == '\\'); };
    while (length > 0 && separator(line[length - 1])) line[--length] = '\0';
    return line;
}

// The next name of a names file of --null: everything up to the NUL, as it is. Empty
// names, which name nothing, are passed over.
char* null_name_next(NameSource& source) {
    for (;;) {
        source.whole_name.clear();
        int c;
        while ((c = getc_unlocked(source.file)) != EOF && c != '\0') source.whole_name.push_back(char(c));
        if (!source.whole_name.empty()) return source.whole_name.data();
        if (c == EOF) {
            read_failure_check(source);
            return nullptr;
        }
    }
}

void names_file_done(NameSource& source) {
    if (source.file != stdin) std::fclose(source.file);
    source.files[source.files_passed - 1] = nullptr;
    source.file = nullptr;
    source.reading = nullptr;
}

void directory_enter(int handle, const char* directory) {
    if (host_enter_directory(handle) != 0) directory_unusable(directory);
}

}  // namespace

void name_source_open(NameSource& source, std::span<const NameItem> items) {
    source.items = items;
    for (const NameItem& item : items)
        if (item.kind == NameItem::Kind::names_file) source.files.push_back(names_file_open(item.text));
}

void name_source_directories(NameSource& source, bool where_they_stand) {
    int before = -1;
    const char* last = nullptr;
    for (const NameItem& item : source.items) {
        if (item.kind != NameItem::Kind::directory) continue;
        before = host_open_directory(before, item.text);
        if (before < 0) directory_unusable(item.text);
        source.directories.push_back(before);
        last = item.text;
    }
    if (!last) return;
    if (!where_they_stand) {
        directory_enter(before, last);
        return;
    }
    // Every one is entered once now, so that none fails after the archive was begun.
    int start = host_open_directory(-1, ".");
    if (start < 0) directory_unusable(".");
    std::size_t at = 0;
    for (const NameItem& item : source.items)
        if (item.kind == NameItem::Kind::directory) directory_enter(source.directories[at++], item.text);
    directory_enter(start, ".");
    host_close(start);
    source.enter_directories = true;
}

char* name_source_next(NameSource& source) {
    for (;;) {
        if (source.file) {
            char* name = source.reading->null_separated ? null_name_next(source) : line_name_next(source);
            if (name) {
                source.switches = source.reading->switches;
                return name;
            }
            names_file_done(source);
            continue;
        }
        if (source.next_item >= source.items.size()) return nullptr;
        const NameItem& item = source.items[source.next_item++];
        switch (item.kind) {
        case NameItem::Kind::name:
            source.switches = item.switches;
            return item.text;
        case NameItem::Kind::directory:
            if (source.enter_directories) directory_enter(source.directories[source.directories_passed], item.text);
            ++source.directories_passed;
            break;
        case NameItem::Kind::names_file:
            source.reading = &item;
            source.file = source.files[source.files_passed++];
            break;
        }
    }
}

void names_close(NameSource& source) {
    for (std::FILE*& file : source.files) {
        if (file && file != stdin) std::fclose(file);
        file = nullptr;
    }
    source.file = nullptr;
    source.reading = nullptr;
    for (int& handle : source.directories) {
        if (handle >= 0) host_close(handle);
        handle = -1;
    }
}

NameSource::~NameSource() { names_close(*this); }

NamePlaces::~NamePlaces() {
    for (const NamePlace& place : list)
        if (place.handle >= 0) host_close(place.handle);
}
