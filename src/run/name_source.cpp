// The source of requested names, shared by creation and reading: the words left on the
// command line, or the lines of a names file (-T), one at a time.
#include "run/name_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

std::FILE* names_file = nullptr;      // -T file, standard input for "-", else none
int name_args_count = 0;              // the names on the command line
char** name_args = nullptr;
int name_args_taken = 0;              // of them, handed out so far
char name_line[101];                  // one line of the names file
bool line_goes_on = false;            // the last name was a piece of a longer line

}  // namespace

void name_source_open(int count, char** names) {
    if (!options.opt_names_file) {
        name_args_count = count;
        name_args = names;
        return;
    }
    if (count > 0) {
        host_diag("kofer: too many args with -T option\n");
        host_exit(exit_usage);
    }
    if (std::strcmp(options.names_file_name, "-") == 0) {
        names_file = stdin;
        return;
    }
    int handle = host_open_read(options.names_file_name);
    if (handle >= 0) names_file = fdopen(handle, "r");
    if (!names_file) {
        host_diag("kofer: %s: %s\n", options.names_file_name, std::strerror(errno));
        host_exit(exit_names_file);
    }
}

namespace {

// The next piece of the names file: a line, or up to 100 characters of a longer one,
// without its line end. A names file written on DOS ends its lines with CR LF; the CR
// goes wherever the read splits the line, so a piece ending in CR looks at the next
// character. False at the end of the file.
bool names_file_piece(std::size_t& length) {
    for (;;) {
        if (!std::fgets(name_line, sizeof name_line, names_file)) {
            // A names file that cannot be read is not a shorter list (an empty one would
            // select every entry): it ends the program as one that cannot be opened does.
            // A directory, for one, opens here but does not read.
            if (std::ferror(names_file)) {
                host_diag("kofer: %s: %s\n", options.names_file_name, std::strerror(errno));
                host_exit(exit_names_file);
            }
            return false;
        }
        length = std::strlen(name_line);
        bool line_ends = length > 0 && name_line[length - 1] == '\n';
        if (line_ends) {
            name_line[--length] = '\0';
        } else if (length > 0 && name_line[length - 1] == '\r') {
            int next = std::getc(names_file);
            line_ends = next == '\n';
            if (!line_ends && next != EOF) std::ungetc(next, names_file);
        }
        if (line_ends && length > 0 && name_line[length - 1] == '\r') name_line[--length] = '\0';
        bool rest_of_line = line_goes_on;
        line_goes_on = !line_ends;
        // The end of a line whose characters have all been handed out is no name.
        if (!(rest_of_line && line_ends && length == 0)) return true;
    }
}

}  // namespace

char* name_source_next() {
    if (!names_file) {
        if (name_args_taken < name_args_count) return name_args[name_args_taken++];
        return nullptr;
    }
    std::size_t length = 0;
    if (!names_file_piece(length)) return nullptr;
    while (length > 0 && (name_line[length - 1] == '/' || name_line[length - 1] == '\\')) name_line[--length] = '\0';
    return name_line;
}

void names_close() {
    if (names_file && names_file != stdin) std::fclose(names_file);
    names_file = nullptr;
}

void name_source_reset() {
    if (names_file && names_file != stdin) std::fclose(names_file);
    names_file = nullptr;
    line_goes_on = false;
    name_args_count = name_args_taken = 0;
    name_args = nullptr;
}
