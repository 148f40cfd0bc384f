// The source of requested names, shared by creation and reading: the words left on the
// command line, or the lines of a names file (-T), one at a time.
#include "run/name_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "run/state.h"


void name_source_open(NameSource& source, int count, char** names, const char* file_name) {
    if (!file_name) {
        source.word_count = count;
        source.words = names;
        return;
    }
    source.file_name = file_name;
    if (count > 0) {
        host_diag("kofer: too many args with -T option\n");
        host_exit(exit_usage);
    }
    if (std::strcmp(file_name, "-") == 0) {
        source.file = stdin;
        return;
    }
    int handle = host_open_read(nullptr, file_name);
    if (handle >= 0) source.file = fdopen(handle, "r");
    if (!source.file) {
        host_diag("kofer: %s: %s\n", file_name, std::strerror(errno));
        host_exit(exit_names_file);
    }
}

namespace {

// The next piece of the names file: a line, or up to 100 characters of a longer one,
// without its line end. A names file written on DOS ends its lines with CR LF; the CR
// goes wherever the read splits the line, so a piece ending in CR looks at the next
// character. False at the end of the file.
bool names_file_piece(NameSource& source, std::size_t& length) {
    for (;;) {
        if (!std::fgets(source.line, sizeof source.line, source.file)) {
            // A names file that cannot be read is not a shorter list (an empty one would
            // select every entry): it ends the program as one that cannot be opened does.
            // A directory, for one, opens here but does not read.
            if (std::ferror(source.file)) {
                host_diag("kofer: %s: %s\n", source.file_name, std::strerror(errno));
                host_exit(exit_names_file);
            }
            return false;
        }
        length = std::strlen(source.line);
        bool line_ends = length > 0 && source.line[length - 1] == '\n';
        if (line_ends) {
            source.line[--length] = '\0';
        } else if (length > 0 && source.line[length - 1] == '\r') {
            int next = std::getc(source.file);
            line_ends = next == '\n';
            if (!line_ends && next != EOF) std::ungetc(next, source.file);
        }
        if (line_ends && length > 0 && source.line[length - 1] == '\r') source.line[--length] = '\0';
        bool rest_of_line = source.line_goes_on;
        source.line_goes_on = !line_ends;
        // The end of a line whose characters have all been handed out is no name.
        if (!(rest_of_line && line_ends && length == 0)) return true;
    }
}

}  // namespace

char* name_source_next(NameSource& source) {
    if (!source.file) {
        if (source.words_taken < source.word_count) return source.words[source.words_taken++];
        return nullptr;
    }
    std::size_t length = 0;
    if (!names_file_piece(source, length)) return nullptr;
    char* line = source.line;
    while (length > 0 && (line[length - 1] == '/' || line[length - 1] == '\\')) line[--length] = '\0';
    return line;
}

void names_close(NameSource& source) {
    if (source.file && source.file != stdin) std::fclose(source.file);
    source.file = nullptr;
}

NameSource::~NameSource() { names_close(*this); }
