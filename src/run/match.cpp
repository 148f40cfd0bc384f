// Matching names against requested names and patterns, literally or by fnmatch.
#include "run/match.h"

#include <cstring>
#include <fnmatch.h>
#include <string>
#include <strings.h>

namespace {

// Any negative value means the switch was not said, so `otherwise` decides. With `wildcards` at
// -1, a requested name gets false and an exclusion pattern true; a 0 or 1 overrides either.
bool said_or(std::int8_t switch_value, bool otherwise) { return switch_value < 0 ? otherwise : switch_value != 0; }

// The literal pattern at the start of `name`: all of it, or its leading components.
bool literal_at(const MatchRule& rule, std::string_view pattern, std::string_view name) {
    // This test must come first: both comparisons read pattern.size() bytes of the name, and the
    // last line indexes the name at that position.
    if (name.size() < pattern.size()) return false;
    bool same = rule.ignore_case ? ::strncasecmp(pattern.data(), name.data(), pattern.size()) == 0
                                 : std::memcmp(pattern.data(), name.data(), pattern.size()) == 0;
    if (!same) return false;
    // Under `leading_dir`, "dir" takes "dir/a" because name[3] is '/', but not "dirt", where
    // name[3] is 't'.
    return name.size() == pattern.size() || (rule.leading_dir && name[pattern.size()] == '/');
}

bool wildcard_at(const MatchRule& rule, const char* pattern, const char* name) {
    // FNM_PATHNAME keeps wildcards from matching '/', so it is set when `match_slash` is off.
    int flags = (rule.leading_dir ? FNM_LEADING_DIR : 0) | (rule.ignore_case ? FNM_CASEFOLD : 0) |
                (rule.match_slash ? 0 : FNM_PATHNAME);
    return ::fnmatch(pattern, name, flags) == 0;
}

}  // namespace

MatchRule requested_rule(const MatchSwitches& switches) {
    return {.wildcards = said_or(switches.wildcards, false),
            .anchored = said_or(switches.anchored, true),
            .ignore_case = said_or(switches.ignore_case, false),
            .match_slash = said_or(switches.match_slash, true),
            .leading_dir = switches.recursion};
}

MatchRule exclude_rule(const MatchSwitches& switches) {
    return {.wildcards = said_or(switches.wildcards, true),
            .anchored = said_or(switches.anchored, false),
            .ignore_case = said_or(switches.ignore_case, false),
            .match_slash = said_or(switches.match_slash, true),
            .leading_dir = true};
}

bool rule_matches(const MatchRule& rule, const char* pattern, const char* name) {
    std::size_t length = std::strlen(name);
    std::string trimmed;  // the name without its trailing slashes, for fnmatch
    // The length stays at 1 or more, so the name "/" is kept and not trimmed to nothing.
    if (length > 1 && name[length - 1] == '/') {
        while (length > 1 && name[length - 1] == '/') --length;
        // fnmatch reads up to a NUL, so the shortened name needs a copy of its own. It must live
        // as long as the loop below, which goes on using `name`.
        trimmed.assign(name, length);
        name = trimmed.c_str();
    }
    std::string_view whole(name, length), literal(pattern);
    // Without `anchored`, the match is tried again after each '/': "a/b/c" is tried as "a/b/c",
    // "b/c" and "c".
    for (std::size_t start = 0;;) {
        bool matched = rule.wildcards ? wildcard_at(rule, pattern, name + start)
                                      : literal_at(rule, literal, whole.substr(start));
        if (matched) return true;
        if (rule.anchored) return false;
        std::size_t slash = whole.find('/', start);
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

bool has_wildcards(std::string_view pattern) { return pattern.find_first_of("*?[") != std::string_view::npos; }
