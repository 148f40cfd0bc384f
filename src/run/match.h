// How requested names and exclusion patterns meet names: literally or as shell patterns,
// from the start of a name or from any of its components, with or without case, and
// whether they take in what lies below the directory they name. The command line's
// switches (--wildcards, --anchored, --ignore-case, --wildcards-match-slash, their --no-
// forms, --no-recursion) set it for the names and patterns that follow them.
#pragma once

#include <cstdint>
#include <string_view>

// The switches as said so far: each not said (-1), off (0) or on (1). Requested names
// and exclusion patterns have different defaults for what is not said.
struct MatchSwitches {
    std::int8_t wildcards = -1;
    std::int8_t anchored = -1;
    std::int8_t ignore_case = -1;
    std::int8_t match_slash = -1;
    bool recursion = true;  // --no-recursion: a name is itself only, not what lies below
};

struct MatchRule {
    bool wildcards = false;   // '*', '?' and '[...]' are shell wildcards
    bool anchored = true;     // from the start of the name only; else from after any '/' too
    bool ignore_case = false;
    bool match_slash = true;  // a wildcard matches '/' too
    bool leading_dir = true;  // a name matched takes what lies below it ("dir" takes "dir/a")
    bool operator==(const MatchRule&) const = default;
};

// Requested names: literal, anchored, case kept, unless said otherwise.
MatchRule requested_rule(const MatchSwitches& switches);
// --exclude patterns: shell patterns, matched from any component, case kept.
MatchRule exclude_rule(const MatchSwitches& switches);
// The directory rule alone: a literal name, from the start of names, in its case, and
// what lies below it (whether wildcards match '/' does not matter then).
inline bool rule_is_plain(const MatchRule& rule) {
    return !rule.wildcards && rule.anchored && !rule.ignore_case && rule.leading_dir;
}
// Whether the switches leave requested names to the directory rule alone.
inline bool switches_plain(const MatchSwitches& switches) {
    return switches.wildcards <= 0 && switches.anchored != 0 && switches.ignore_case <= 0 && switches.recursion;
}

// Whether the pattern matches the name under the rule. A trailing '/' of the name (a
// directory's entry) is no part of what is matched.
bool rule_matches(const MatchRule& rule, const char* pattern, const char* name);
// Whether a pattern holds a wildcard character, which a literal name does not treat so.
bool has_wildcards(std::string_view pattern);
