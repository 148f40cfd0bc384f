// Option parsing in the two syntaxes: key letters in the first word (fcv arc file)
// or dash words (-f arc -cv file), both from the table of options. After the key letters
// and their arguments, options and names come in any order, as GNU tar reads them; the
// names, and the -C and -T between them, are kept in their order.
#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/compression_options.h"
#include "cli/date_argument.h"
#include "cli/option_table.h"
#include "create/header_formats.h"

#include "host/host.h"
#include "run/exclude.h"
#include "run/state.h"
#include "run/transform.h"


namespace {

constexpr int largest_blocking_factor = 32767;
constexpr std::int64_t largest_day_count = 1000000000;  // -a: far past any file's time

// Callers rely on this not returning: archive_digit_apply, for one, writes through `digit` right
// after its null test.
[[noreturn]] void usage_exit() {
    usage_print();
    host_exit(exit_usage);
}

// The letter's entry in the accepted letters, or none for ':' and unknown letters.
const char* letter_entry(int letter, const char* letters) {
    // strchr would find the terminator for '\0' and the argument marker for ':', and both would
    // then pass as options.
    if (letter == ':' || letter == '\0') return nullptr;
    return std::strchr(letters, letter);
}

// The row whose long name the word spells, in full or shortened to a beginning that no
// option of another meaning shares; none when it names nothing, `ambiguous` when it
// names several.
const OptionRow* long_option_find(std::string_view name, bool& ambiguous) {
    const OptionRow* found = nullptr;
    ambiguous = false;
    for (const OptionRow& row : option_rows())
        for (std::string_view spelt : row.names) {
            if (spelt.empty() || !spelt.starts_with(name)) continue;
            if (spelt == name) {
                ambiguous = false;
                return &row;
            }
            if (found && found->code != row.code) ambiguous = true;
            if (!found) found = &row;
        }
    return found;
}

// The long name as the user will know it: the spelling that the word began.
std::string_view long_name_of(const OptionRow& row, std::string_view name) {
    for (std::string_view spelt : row.names)
        if (!spelt.empty() && spelt.starts_with(name)) return spelt;
    return row.names[0];
}

void ambiguity_report(std::string_view name) {
    std::vector<std::string_view> possible;
    for (const OptionRow& row : option_rows())
        for (std::string_view spelt : row.names)
            if (!spelt.empty() && spelt.starts_with(name)) possible.push_back(spelt);
    std::sort(possible.begin(), possible.end());
    host_diag("%s: option '--%.*s' is ambiguous; possibilities:", program_name, int(name.size()), name.data());
    for (std::string_view spelt : possible) std::fprintf(stderr, " '--%.*s'", int(spelt.size()), spelt.data());
    std::fputc('\n', stderr);
}

// A word that begins with "--" and has more after it: the long option it names, with
// its argument after '=' or in the next word. The code, or '?' after a message.
int long_option_next(OptionScanner& scanner, int count, char** vector) {
    std::string_view word = vector[scanner.index++];
    std::string_view spelt = word.substr(2);
    std::size_t equals = spelt.find('=');
    std::string_view name = spelt.substr(0, equals);
    bool ambiguous = false;
    const OptionRow* found = long_option_find(name, ambiguous);
    if (!found) {
        host_diag("%s: unrecognized option '%.*s'\n", program_name, int(word.size()), word.data());
        return '?';
    }
    if (ambiguous) {
        ambiguity_report(name);
        return '?';
    }
    std::string_view full = long_name_of(*found, name);
    if (found->argument == OptionArgument::none) {
        if (equals == std::string_view::npos) return found->code;
        host_diag("%s: option '--%.*s' doesn't allow an argument\n", program_name, int(full.size()), full.data());
        return '?';
    }
    if (equals != std::string_view::npos) {
        scanner.argument = word.data() + 2 + equals + 1;
        return found->code;
    }
    if (found->argument == OptionArgument::optional) return found->code;
    if (scanner.index < count) {
        scanner.argument = vector[scanner.index++];
        return found->code;
    }
    host_diag("%s: option '--%.*s' requires an argument\n", program_name, int(full.size()), full.data());
    return '?';
}

// A word that is no option: a name, handed over in its place among the options.
int name_next(OptionScanner& scanner, char** vector) {
    scanner.argument = vector[scanner.index++];
    return option_name;
}

// At a word boundary: -1 when the words are over; a name when the word is one (a word
// without a leading dash, "-" alone, and every word after "--", which is passed over);
// the result of the long option when the word is one; else 0 to go on with letters.
int word_start(OptionScanner& scanner, int count, char** vector) {
    for (;;) {
        if (scanner.index >= count) return -1;
        const char* word = vector[scanner.index];
        if (scanner.names_only || word[0] != '-' || word[1] == '\0') return name_next(scanner, vector);
        if (word[1] != '-') return 0;
        if (word[2] != '\0') return long_option_next(scanner, count, vector);
        scanner.names_only = true;
        ++scanner.index;
    }
}

int dash_option_next(OptionScanner& scanner, int count, char** vector, const char* letters) {
    if (*scanner.dash_position == '\0') {
        if (int result = word_start(scanner, count, vector); result != 0) return result;
        scanner.dash_position = vector[scanner.index] + 1;
    }
    int letter = static_cast<unsigned char>(*scanner.dash_position++);
    const char* entry = letter_entry(letter, letters);
    if (!entry) {
        if (*scanner.dash_position == '\0') ++scanner.index;
        host_diag("%s: illegal option -- %c\n", vector[0], letter);
        return '?';
    }
    bool optional = entry[1] == ':' && entry[2] == ':';
    if (entry[1] != ':' || (optional && *scanner.dash_position == '\0')) {
        if (*scanner.dash_position == '\0') ++scanner.index;
        return letter;
    }
    if (*scanner.dash_position != '\0') {
        scanner.argument = scanner.dash_position;
        ++scanner.index;
        scanner.dash_position = "";
        return letter;
    }
    ++scanner.index;
    if (scanner.index < count) {
        scanner.argument = vector[scanner.index++];
        scanner.dash_position = "";
        return letter;
    }
    scanner.dash_position = "";
    host_diag("%s: option requires an argument -- %c\n", vector[0], letter);
    return '?';
}

int key_option_next(OptionScanner& scanner, int count, char** vector, const char* letters) {
    int letter = static_cast<unsigned char>(*scanner.key_letters);
    // After the key letters' word and their arguments the words are read as in the dash
    // form: options and names in any order, up to "--".
    if (letter == '\0') {
        scanner.dash_form = true;
        scanner.dash_position = "";
        return dash_option_next(scanner, count, vector, letters);
    }
    ++scanner.key_letters;
    const char* entry = letter_entry(letter, letters);
    if (!entry) {
        host_diag("%s: unknown option %c\n", vector[0], letter);
        return '?';
    }
    // An optional argument is never taken from a word of its own.
    if (entry[1] == ':' && entry[2] != ':') {
        if (scanner.index < count) {
            scanner.argument = vector[scanner.index++];
            return letter;
        }
        host_diag("%s: %c argument missing\n", vector[0], letter);
        return '?';
    }
    return letter;
}

}  // namespace

int option_next(OptionScanner& scanner, int count, char** vector, const char* letters) {
    // Cleared on each call, so an argument never carries over to an option that has none.
    scanner.argument = nullptr;
    // The end must be remembered. After "--" the scanner stands on the next word, and another call
    // would read a name such as "-x" as an option.
    if (scanner.over) return -1;
    // A null `key_letters` marks the first call, which chooses the syntax by the first character
    // of the first argument. In the dash form the pointer is set but serves only as this mark, and
    // `index` stays at 1 because that word is still to be read.
    if (!scanner.key_letters) {
        if (count < 2) return -1;
        scanner.key_letters = vector[1];
        if (vector[1][0] == '-')
            scanner.dash_form = true;
        else
            scanner.index = 2;
    }
    if (count < 2) return -1;
    int result = scanner.dash_form ? dash_option_next(scanner, count, vector, letters)
                                   : key_option_next(scanner, count, vector, letters);
    if (result == -1) scanner.over = true;
    return result;
}

namespace {

// The archive name before the options: TAPE when it is set and not empty, else the
// default device.
void archive_name_default(CommandLine& line) {
    Options& o = line.options;
    const char* tape = std::getenv("TAPE");
    if (tape && *tape) {
        // Copied because the digit rule writes into the archive name, and the string from getenv
        // belongs to the environment.
        line.tape_name = tape;
        o.archive_name = line.tape_name.data();
        o.archive_named = true;
    } else {
        o.archive_name = line.default_archive_name;
    }
}

// One compression per run.
void compression_choose(Options& o, Compression format) {
    // Repeating the same format is accepted, so -z -z passes while -z -j is refused.
    if (o.compression != Compression::none && o.compression != format) {
        host_diag("kofer: only one compression may be given\n");
        usage_exit();
    }
    o.compression = format;
}

// A number of the command line: decimal digits only, the whole word, from `smallest` to
// `largest`; anything else is a usage error that says `what` it was and the word.
std::int64_t number_argument(const char* text, std::int64_t smallest, std::int64_t largest, const char* what) {
    std::int64_t value = 0;
    std::size_t n = 0;
    for (; text[n] >= '0' && text[n] <= '9'; ++n)
        if (value <= largest) value = value * 10 + (text[n] - '0');
    if (n == 0 || text[n] != '\0' || value < smallest || value > largest) {
        host_diag("kofer: invalid %s%s\n", what, text);
        usage_exit();
    }
    return value;
}

// What the options read so far have settled for the checks of later ones.
struct ParseState {
    int archive_digit = -1;       // the digit of the last -0 to -7, or -1
    bool threshold_given = false; // -a, -N or --newer-mtime
    bool null_names = false;      // --null: the names files after it end their names with NUL
    bool names_seen = false;      // a name or a names file has been given
    std::vector<std::string> unapplied;  // switches said since the last name, which act on none
};

// -a N, -N DATE, --newer-mtime DATE: one cut-off per run, as GNU tar has it.
void threshold_set(Options& o, ParseState& state, std::int64_t seconds, bool by_ctime) {
    if (state.threshold_given) {
        host_diag("kofer: More than one threshold date\n");
        usage_exit();
    }
    state.threshold_given = true;
    o.newer_than = seconds;
    o.newer_by_ctime = by_ctime;
}

// A date of the command line, to the nanosecond; a malformed one is a usage error.
TimeStamp time_argument(const char* text) {
    TimeStamp stamp;
    switch (date_argument_read(text, stamp.seconds, stamp.nanoseconds)) {
    case DateReading::read: break;
    case DateReading::malformed:
        host_diag("kofer: unknown date format '%s'\n", text);
        usage_exit();
    case DateReading::file_unreadable:
        host_diag("kofer: %s: %s\n", text, std::strerror(errno));
        host_exit(exit_names_file);
    }
    return stamp;
}

// The same to the second, toward the past.
std::int64_t date_argument(const char* text) { return time_argument(text).seconds; }

// The header layout --format (or -H) names. Another name is refused as GNU tar refuses it.
void format_choose(Options& o, const char* name) {
    if (!format_named(name, o.header_format)) {
        std::string room;
        host_diag("kofer: %s: Invalid archive format\n", host_shown(name, room));
        usage_print();
        host_exit(exit_format);
    }
    o.format_given = true;
}

// A fatal error of an option's value, as GNU tar ends on it: the message and exit code 2.
[[noreturn]] void value_refuse(const char* before, const char* value, const char* after) {
    std::string room;
    host_diag("kofer: %s%s%s\n", before, host_shown(value, room), after);
    host_exit(exit_format);
}

// --sort=ORDER, refused as GNU tar refuses what it does not know.
void sort_choose(Options& o, const char* order) {
    constexpr std::pair<std::string_view, DirOrder> orders[] = {
        {"none", DirOrder::none}, {"name", DirOrder::name}, {"inode", DirOrder::inode}};
    for (auto [name, value] : orders)
        if (name == order) {
            o.sort_order = value;
            return;
        }
    std::string room;
    host_diag("kofer: invalid argument '%s' for '--sort'\nValid arguments are:\n", host_shown(order, room));
    for (auto [name, value] : orders) std::fprintf(stderr, "  - '%.*s'\n", int(name.size()), name.data());
    usage_exit();
}

// --owner=NAME[:ID] and --group=NAME[:ID], read as GNU tar reads them: with an ID, that
// number under that name (a name this system gives the number, when NAME is empty); a
// number alone, that number, under the name this system has for it; a name alone, the
// number this system has for it, else the file's own number under that name.
void owner_choose(OwnerChoice& choice, const char* text, bool (*id_of)(const char*, std::int64_t&),
                  bool (*name_of)(std::int64_t, std::string&)) {
    std::string_view spelt(text);
    std::size_t colon = spelt.rfind(':');
    choice = OwnerChoice{.given = true, .id_given = false, .id = 0, .name = std::string(spelt.substr(0, colon))};
    auto number = [&](std::string_view digits, std::int64_t& value) {
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::string whole(digits);
        if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos || whole.size() > 18)
            return false;
        value = std::stoll(whole);
        return true;
    };
    if (colon != std::string_view::npos) {
        std::string_view id = spelt.substr(colon + 1);
        if (!number(id, choice.id)) value_refuse("", std::string(id).c_str(), ": Invalid owner or group ID");
        choice.id_given = true;
        if (choice.name.empty() && !name_of(choice.id, choice.name)) choice.name.clear();
        return;
    }
    if (id_of(choice.name.c_str(), choice.id)) {
        choice.id_given = true;
    } else if (number(choice.name, choice.id)) {
        choice.id_given = true;
        if (!name_of(choice.id, choice.name)) choice.name.clear();
    }
}

void mode_choose(Options& o, const char* text) {
    if (!mode_changes_read(text, o.mode_changes)) value_refuse("Invalid mode given on option", "", "");
}

void pax_option_read(Options& o, const char* text) {
    std::string what;
    switch (pax_options_read(text, o.pax, time_argument, what)) {
    case PaxOptionFault::none: return;
    case PaxOptionFault::unknown_keyword:
        host_diag("kofer: Keyword %s is unknown or not yet implemented\n", what.c_str());
        break;
    case PaxOptionFault::not_overridable:
        host_diag("kofer: Keyword %s cannot be overridden\n", what.c_str());
        break;
    }
    usage_exit();
}

// The options of what creation's headers say. False for every other letter.
bool header_option_act(Options& o, int letter, const char* argument) {
    switch (letter) {
    case 'H': format_choose(o, argument); break;
    case code_sort: sort_choose(o, argument); break;
    case code_mtime: o.mtime = time_argument(argument); break;
    case code_owner: owner_choose(o.owner, argument, host_user_named, host_user_name); break;
    case code_group: owner_choose(o.group, argument, host_group_named, host_group_name); break;
    case code_mode: mode_choose(o, argument); break;
    case code_pax_option: pax_option_read(o, argument); break;
    default: return false;
    }
    return true;
}

// --totals=SIGNAL: the signals GNU tar takes, with or without "SIG".
int totals_signal_of(const char* name) {
    struct Named {
        const char* name;
        int number;
    };
    static constexpr Named signals[] = {{"HUP", SIGHUP}, {"QUIT", SIGQUIT}, {"INT", SIGINT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
    std::string_view spelt(name);
    if (spelt.starts_with("SIG")) spelt.remove_prefix(3);
    for (const Named& known : signals)
        if (spelt == known.name) return known.number;
    value_refuse("Unknown signal name: ", name, "");
}

// One --checkpoint-action: dot (or "."), bell, echo, echo=TEXT, ttyout=TEXT, sleep=N,
// exec=COMMAND, totals.
CheckpointAction checkpoint_action_of(const char* text) {
    using Kind = CheckpointAction::Kind;
    std::string_view spelt(text);
    CheckpointAction action;
    auto valued = [&](std::string_view word, Kind kind) {
        if (!spelt.starts_with(word) || spelt.size() <= word.size() || spelt[word.size()] != '=') return false;
        action.kind = kind;
        action.text = spelt.substr(word.size() + 1);
        return true;
    };
    if (spelt == "dot" || spelt == ".") {
        action.kind = Kind::dot;
    } else if (spelt == "bell") {
        action.kind = Kind::bell;
    } else if (spelt == "echo") {
        action.kind = Kind::echo;
    } else if (spelt == "totals") {
        action.kind = Kind::totals;
    } else if (valued("sleep", Kind::sleep)) {
        char* end = nullptr;
        errno = 0;
        action.seconds = std::strtol(action.text.c_str(), &end, 10);
        if (action.text.empty() || *end != '\0' || errno != 0 || action.seconds < 0)
            value_refuse("", text, ": not a valid timeout");
    } else if (!valued("echo", Kind::echo) && !valued("ttyout", Kind::ttyout) && !valued("exec", Kind::exec)) {
        value_refuse("", text, ": unknown checkpoint action");
    }
    return action;
}

// --quoting-style=STYLE, by GNU's names.
void quoting_choose(Options& o, const char* name) {
    using enum HostQuoting;
    static constexpr std::pair<std::string_view, HostQuoting> styles[] = {
        {"literal", literal}, {"shell", shell}, {"shell-always", shell_always}, {"c", c},
        {"c-maybe", c_maybe}, {"escape", escape}, {"locale", locale}, {"clocale", clocale}};
    for (const auto& [spelt, style] : styles)
        if (spelt == name) {
            o.quoting = style;
            return;
        }
    value_refuse("Unknown quoting style '", name, "'");
}

// The options that hold a value (numbers, dates, names and patterns), and names. False
// for every other letter.
bool valued_option_act(CommandLine& line, ParseState& state, int letter, const char* argument) {
    Options& o = line.options;
    char* word = const_cast<char*>(argument);  // a word of the vector, which is ours to edit
    switch (letter) {
    case 'a': {
        std::int64_t days = number_argument(argument, 0, largest_day_count, "number of days: ");
        threshold_set(o, state, host_time_now() - days * 86400, false);
        break;
    }
    case 'b':
        o.blocking_factor =
            int(number_argument(argument, 1, largest_blocking_factor, "blocking factor "));
        break;
    case 'C': line.names.push_back({NameItem::Kind::directory, word}); break;
    case 'f':
        o.archive_name = word;
        o.archive_named = true;
        break;
    case 'N': threshold_set(o, state, date_argument(argument), true); break;
    case code_newer_mtime: threshold_set(o, state, date_argument(argument), false); break;
    case 'T':
        line.names.push_back({NameItem::Kind::names_file, word, state.null_names, o.matching});
        state.unapplied.clear();
        state.names_seen = true;
        break;
    case option_name:
        line.names.push_back({NameItem::Kind::name, word, false, o.matching});
        state.unapplied.clear();
        state.names_seen = true;
        break;
    case 'I': o.compress_program = argument; break;
    case code_options: compression_options_read(o, argument); break;
    case code_totals:
        o.totals = true;
        if (argument) o.totals_signal = totals_signal_of(argument);
        break;
    case code_checkpoint:
        o.checkpoint = argument ? number_argument(argument, 0, INT64_MAX / 2, "checkpoint interval: ") : 10;
        break;
    case code_checkpoint_action:
        o.checkpoint_actions.push_back(checkpoint_action_of(argument));
        break;
    case code_to_command: o.to_command = argument; break;
    case code_index_file: o.index_file = argument; break;
    case code_quoting_style: quoting_choose(o, argument); break;
    // A pattern asks for the attributes, as in GNU tar.
    case code_xattrs_include:
        o.xattrs_include.emplace_back(argument);
        o.opt_xattrs = 1;
        break;
    case code_xattrs_exclude:
        o.xattrs_exclude.emplace_back(argument);
        o.opt_xattrs = 1;
        break;
    case code_strip_components:
        o.strip_components =
            int(number_argument(argument, 0, INT_MAX, "number of components to strip: "));
        break;
    default: return false;
    }
    return true;
}

// --transform: its s commands, or a usage error that says what is wrong with them.
void transform_add(Options& o, const char* expression) {
    std::string error;
    if (transform_parse(o.transforms, expression, error)) return;
    host_diag("kofer: %s\n", error.c_str());
    usage_exit();
}

// A switch that acts on the names (and patterns) after it: said, and until a name or a
// pattern comes, unapplied.
void switch_set(ParseState& state, std::int8_t& value, std::int8_t to, const char* spelt) {
    value = to;
    state.unapplied.emplace_back(spelt);
}

// A pattern takes the matching switches said before it: only --recursion and
// --no-recursion, which act on names alone, are left unapplied.
void switches_applied_to_pattern(ParseState& state) {
    std::erase_if(state.unapplied, [](const std::string& spelt) { return !spelt.ends_with("recursion"); });
}

// The options of name selection and naming: the matching switches, exclusion, -P and
// --transform. False for every other letter.
bool naming_option_act(Options& o, ParseState& state, int letter, const char* argument) {
    MatchSwitches& m = o.matching;
    switch (letter) {
    case code_exclude:
        o.exclude_patterns.push_back({argument, exclude_rule(m)});
        switches_applied_to_pattern(state);
        break;
    case code_exclude_from:
        o.exclude_files.push_back({argument, exclude_rule(m)});
        switches_applied_to_pattern(state);
        break;
    case code_exclude_vcs: exclude_vcs_add(o); break;
    case code_exclude_caches: o.exclude_tags.push_back({"CACHEDIR.TAG", TagScope::contents, true}); break;
    case code_exclude_caches_under: o.exclude_tags.push_back({"CACHEDIR.TAG", TagScope::under, true}); break;
    case code_exclude_caches_all: o.exclude_tags.push_back({"CACHEDIR.TAG", TagScope::all, true}); break;
    case code_exclude_tag: o.exclude_tags.push_back({argument, TagScope::contents, false}); break;
    case code_exclude_tag_under: o.exclude_tags.push_back({argument, TagScope::under, false}); break;
    case code_exclude_tag_all: o.exclude_tags.push_back({argument, TagScope::all, false}); break;
    case code_transform: transform_add(o, argument); break;
    case code_show_transformed_names: ++o.opt_show_transformed; break;
    case 'P': ++o.opt_absolute_names; break;
    case code_wildcards: switch_set(state, m.wildcards, 1, "--wildcards"); break;
    case code_no_wildcards: switch_set(state, m.wildcards, 0, "--no-wildcards"); break;
    case code_anchored: switch_set(state, m.anchored, 1, "--anchored"); break;
    case code_no_anchored: switch_set(state, m.anchored, 0, "--no-anchored"); break;
    case code_ignore_case: switch_set(state, m.ignore_case, 1, "--ignore-case"); break;
    case code_no_ignore_case: switch_set(state, m.ignore_case, 0, "--no-ignore-case"); break;
    case code_wildcards_match_slash: switch_set(state, m.match_slash, 1, "--wildcards-match-slash"); break;
    case code_no_wildcards_match_slash: switch_set(state, m.match_slash, 0, "--no-wildcards-match-slash"); break;
    case code_recursion:
        m.recursion = true;
        state.unapplied.emplace_back("--recursion");
        break;
    case code_no_recursion:
        m.recursion = false;
        state.unapplied.emplace_back("--no-recursion");
        break;
    default: return header_option_act(o, letter, argument);
    }
    return true;
}

// Takes the options one at a time and records them. Stops at -M, --help and --version,
// which replace the operation; gives the digit of the last -0 to -7, or -1.
int options_read(CommandLine& line, int count, char** vector) {
    Options& o = line.options;
    OptionScanner& scanner = line.scanner;
    ParseState state;
    for (int letter; (letter = option_next(scanner, count, vector, accepted_letters)) != -1;) {
        if (valued_option_act(line, state, letter, scanner.argument)) continue;
        if (naming_option_act(o, state, letter, scanner.argument)) continue;
        switch (letter) {
        case 'B': ++o.opt_reblock; break;
        case 'c': ++o.opt_create; break;
        case 'A': ++o.opt_concatenate; break;
        case 'd': ++o.opt_compare; break;
        case code_delete: ++o.opt_delete; break;
        case 'D': ++o.opt_show_records; break;
        case 'h': ++o.opt_follow; break;
        case 'i': ++o.opt_ignore_zeros; break;
        case 'k': o.old_files = OldFiles::keep; break;
        case 'U': o.old_files = OldFiles::replace; break;
        case code_skip_old_files: o.old_files = OldFiles::skip; break;
        case code_keep_newer_files: o.old_files = OldFiles::keep_newer; break;
        case code_overwrite: o.old_files = OldFiles::overwrite; break;
        case code_auto_compress: o.auto_compress = true; break;
        case code_remove_files: o.remove_files = true; break;
        case code_full_time: o.full_time = true; break;
        case code_utc: o.utc = true; break;
        case code_progress: o.progress = true; break;
        case 'm': ++o.opt_no_mtime; break;
        case 'M': ++o.opt_manual; return state.archive_digit;
        case code_help: ++o.opt_help; return state.archive_digit;
        case code_version: ++o.opt_version; return state.archive_digit;
        case 'o': ++o.opt_old_format; break;
        case 'O': ++o.opt_to_stdout; break;
        case 'p': o.same_permissions = Choice::yes; break;
        case code_no_same_permissions: o.same_permissions = Choice::no; break;
        case code_same_owner: o.same_owner = Choice::yes; break;
        case code_no_same_owner: o.same_owner = Choice::no; break;
        case 'q': ++o.opt_dos_names; break;
        case 'r': ++o.opt_append; break;
        case 's': ++o.opt_sorted_names; break;
        case 't': ++o.opt_list; break;
        case 'u': ++o.opt_update; break;
        case 'v': ++o.opt_verbose; break;
        case 'W': ++o.opt_verify; break;
        case 'x': ++o.opt_extract; break;
        case 'X': ++o.opt_chunked; break;
        case 'S': ++o.opt_sparse; break;
        case code_xattrs: o.opt_xattrs = 1; break;
        case code_no_xattrs: o.opt_xattrs = 0; break;
        case code_acls: o.opt_acls = 1; break;
        case code_no_acls: o.opt_acls = 0; break;
        case code_selinux: o.opt_selinux = 1; break;
        case code_no_selinux: o.opt_selinux = 0; break;
        case code_null: state.null_names = true; break;
        case code_no_null: state.null_names = false; break;
        case code_numeric_owner: ++o.opt_numeric_owner; break;
        case code_posix:
            o.header_format = HeaderFormat::pax;
            o.format_given = true;
            break;
        case code_clamp_mtime: ++o.opt_clamp_mtime; break;
        case code_one_file_system: ++o.opt_one_file_system; break;
        case 'z': compression_choose(o, Compression::gzip); break;
        case 'j': compression_choose(o, Compression::bzip2); break;
        case 'J': compression_choose(o, Compression::xz); break;
        case code_zstd: compression_choose(o, Compression::zstd); break;
        case code_lzma: compression_choose(o, Compression::lzma); break;
        case code_lzip: compression_choose(o, Compression::lzip); break;
        case code_lzop: compression_choose(o, Compression::lzop); break;
        case code_lz4: compression_choose(o, Compression::lz4); break;
        case 'Z': compression_choose(o, Compression::compress); break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
            state.archive_digit = letter;
            break;
        default:  // '?'
            usage_exit();
        }
    }
    if (state.names_seen) o.positional_unapplied = std::move(state.unapplied);
    return state.archive_digit;
}

// The digit rule: the last digit 0 to 7 of the archive name becomes the one given.
void archive_digit_apply(Options& o, int archive_digit) {
    char* name = o.archive_name;
    char* digit = nullptr;
    // Searches from the end and steps back before looking, so the first character is tried too and
    // an empty name runs no step. Digits 8 and 9 are passed over: with -3, "/dev/rmt0" becomes
    // "/dev/rmt3" and "tape18.tar" becomes "tape38.tar".
    for (char* p = name + std::strlen(name); p > name;) {
        --p;
        if (*p >= '0' && *p <= '7') {
            digit = p;
            break;
        }
    }
    if (!digit) {
        host_diag("Missing digit in archive name\n");
        usage_exit();
    }
    *digit = char(archive_digit);
}

// What the options of creation's headers need of each other, as GNU tar checks it.
void header_options_check(Options& o) {
    if (o.opt_clamp_mtime && !o.mtime) {
        host_diag("kofer: --clamp-mtime needs a date specified using --mtime\n");
        usage_exit();
    }
    if (o.pax.given && o.header_format != HeaderFormat::pax) {
        host_diag("kofer: --pax-option can be used only on POSIX archives\n");
        usage_exit();
    }
    // A ustar header has nowhere for a sparse map or attributes (the other layouts take GNU's
    // forms or an extended header).
    if (o.header_format == HeaderFormat::ustar && o.opt_sparse && o.opt_create) {
        host_diag("kofer: GNU features wanted on incompatible archive format\n");
        usage_exit();
    }
    const char* attribute_option = o.opt_xattrs ? "--xattrs" : o.opt_acls ? "--acls" : o.opt_selinux ? "--selinux" : nullptr;
    if (o.header_format == HeaderFormat::ustar && attribute_option && o.opt_create) {
        host_diag("kofer: %s can be used only on POSIX archives\n", attribute_option);
        usage_exit();
    }
    if (o.pax.global_name.empty()) {
        const char* directory = std::getenv("TMPDIR");
        o.pax.global_name = std::string(directory && *directory ? directory : "/tmp") + "/GlobalHead.%n";
    }
}

// --auto-compress: on creation, the compression that the archive's suffix names, as GNU tar
// reads the suffixes (and .lz4, as bsdtar). Reading finds every format by its magic. An
// unknown suffix leaves the archive as the other options make it.
void auto_compress_apply(Options& o) {
    struct Suffix {
        std::string_view suffix;
        Compression format;
    };
    static constexpr Suffix suffixes[] = {
        {".gz", Compression::gzip},   {".tgz", Compression::gzip},   {".taz", Compression::gzip},
        {".bz2", Compression::bzip2}, {".tz2", Compression::bzip2},  {".tbz2", Compression::bzip2},
        {".tbz", Compression::bzip2}, {".xz", Compression::xz},      {".txz", Compression::xz},
        {".zst", Compression::zstd},  {".tzst", Compression::zstd},  {".Z", Compression::compress},
        {".taZ", Compression::compress}, {".lz", Compression::lzip}, {".lzma", Compression::lzma},
        {".tlz", Compression::lzma},  {".lzo", Compression::lzop},   {".lz4", Compression::lz4},
    };
    std::string_view name(o.archive_name);
    for (const Suffix& known : suffixes) {
        if (!name.ends_with(known.suffix) || name.size() == known.suffix.size()) continue;
        if (o.opt_create) o.compression = known.format;
        return;
    }
}

}  // namespace

void options_parse(CommandLine& line, int count, char** vector) {
    Options& o = line.options;
    o.blocking_factor = 20;
    archive_name_default(line);
    int archive_digit = options_read(line, count, vector);
    // What replaces the operation is done at once, whatever else the command line holds.
    if (o.opt_manual || o.opt_help || o.opt_version) return;
    if (o.opt_chunked && o.compression != Compression::none) {
        host_diag("kofer: -X hands the archive on in plain chunks: it takes no compression\n");
        usage_exit();
    }
    if (o.compress_program && o.compression != Compression::none) {
        host_diag("kofer: only one compression may be given\n");
        usage_exit();
    }
    if (o.opt_chunked && o.compress_program) {
        host_diag("kofer: -X hands the archive on in plain chunks: it takes no compression\n");
        usage_exit();
    }
    if (archive_digit >= 0) archive_digit_apply(o, archive_digit);
    if (o.auto_compress) auto_compress_apply(o);
    compression_level_settle(o);
    // Of the old-file options the last one given counts; -k among them is kept's counter.
    o.opt_keep = o.old_files == OldFiles::keep || o.old_files == OldFiles::skip;
    // The actions need checkpoints, every 10 blocks unless --checkpoint says otherwise.
    if (!o.checkpoint_actions.empty() && o.checkpoint == 0) o.checkpoint = 10;
    // Where the host's tars carry owner names, every header does; -o asks for the old
    // layout.
    if (!o.format_given) o.header_format = host_owner_names && !o.opt_old_format ? HeaderFormat::gnu : HeaderFormat::v7;
    header_options_check(o);
}
