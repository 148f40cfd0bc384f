// Names left out by pattern.
#include "run/exclude.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "run/state.h"

namespace {

[[noreturn]] void unreadable(const char* file) {
    host_diag("kofer: %s: %s\n", file, std::strerror(errno));
    host_exit(exit_names_file);
}

void patterns_read(Options& settings, const ExcludeFile& file, std::FILE* stream) {
    std::string line;
    auto take = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) settings.exclude_patterns.push_back({line, file.rule});
        line.clear();
    };
    for (int c; (c = std::getc(stream)) != EOF;) {
        if (c == '\n')
            take();
        else
            line.push_back(char(c));
    }
    if (std::ferror(stream)) unreadable(file.name);
    take();  // a last line without its line end
}

// What version control keeps beside the files it tracks, as GNU tar leaves it out.
constexpr const char* vcs_names[] = {
    "CVS",  ".cvsignore", "RCS",      "SCCS",          ".git",    ".gitignore", ".gitattributes",
    ".gitmodules", ".svn", ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update",
    ".bzr", ".bzrignore", ".bzrtags", ".hg", ".hgignore", ".hgtags", "_darcs",
};

}  // namespace

void exclude_files_read(Options& settings) {
    for (const ExcludeFile& file : settings.exclude_files) {
        if (std::strcmp(file.name, "-") == 0) {
            patterns_read(settings, file, stdin);
            continue;
        }
        std::FILE* stream = std::fopen(file.name, "r");
        if (!stream) unreadable(file.name);
        patterns_read(settings, file, stream);
        std::fclose(stream);
    }
}

void exclude_vcs_add(Options& settings) {
    // The name itself, as the last component of a name: what lies in such a directory is
    // never reached on creation, and is listed and extracted as any other entry.
    MatchRule rule{.wildcards = false, .anchored = false, .ignore_case = false, .match_slash = true, .leading_dir = false};
    for (const char* name : vcs_names) settings.exclude_patterns.push_back({name, rule});
}

bool pattern_excluded(const Options& settings, const char* name) {
    for (const ExcludePattern& pattern : settings.exclude_patterns)
        if (rule_matches(pattern.rule, pattern.text.c_str(), name)) return true;
    return false;
}
