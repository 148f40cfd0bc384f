// Names left out by pattern.
#include "run/exclude.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fnmatch.h>

#include "host/host.h"
#include "run/state.h"

namespace {

[[noreturn]] void unreadable(const char* file) {
    host_diag("kofer: %s: %s\n", file, std::strerror(errno));
    host_exit(exit_names_file);
}

void patterns_read(Options& settings, const char* file, std::FILE* stream) {
    std::string line;
    auto take = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) settings.exclude_patterns.push_back(line);
        line.clear();
    };
    for (int c; (c = std::getc(stream)) != EOF;) {
        if (c == '\n')
            take();
        else
            line.push_back(char(c));
    }
    if (std::ferror(stream)) unreadable(file);
    take();  // a last line without its line end
}

// The pattern matches the name, or the leading components of it, taken from its start
// or from just after one of its slashes. A wildcard matches a slash too, so "*.o" leaves
// out every file that ends in .o, wherever it is, and "build" a directory of that name
// and everything in it.
bool pattern_matches(const char* pattern, const char* name) {
    for (const char* start = name;;) {
        if (::fnmatch(pattern, start, FNM_LEADING_DIR) == 0) return true;
        const char* slash = std::strchr(start, '/');
        if (!slash) return false;
        start = slash + 1;
    }
}

}  // namespace

void exclude_files_read(Options& settings) {
    for (const char* file : settings.exclude_files) {
        if (std::strcmp(file, "-") == 0) {
            patterns_read(settings, file, stdin);
            continue;
        }
        std::FILE* stream = std::fopen(file, "r");
        if (!stream) unreadable(file);
        patterns_read(settings, file, stream);
        std::fclose(stream);
    }
}

bool pattern_excluded(const Options& settings, const char* name) {
    for (const std::string& pattern : settings.exclude_patterns)
        if (pattern_matches(pattern.c_str(), name)) return true;
    return false;
}
