// The s commands of --transform: parsed once, then applied to each name as sed does.
#include "run/transform.h"

#include <cctype>
#include <cstring>
#include <regex.h>

namespace {

// A piece of the replacement: text, a group of the match (0 is the whole), or a change
// of case for what follows (\U \L \E) or for the next character alone (\u \l).
struct Piece {
    enum class Kind : unsigned char { text, group, upper, lower, case_end, one_upper, one_lower };
    Kind kind = Kind::text;
    std::string text;
    std::size_t group = 0;
};

}  // namespace

struct TransformCommand {
    regex_t regex{};
    std::size_t groups = 0;        // subexpressions of the regex
    std::vector<Piece> replacement;
    bool global = false;           // g: every match (from the `nth` on)
    std::size_t nth = 1;           // N: the Nth match
    unsigned scope = scope_regular | scope_symlink | scope_hardlink;

    TransformCommand() = default;
    TransformCommand(const TransformCommand&) = delete;
    TransformCommand& operator=(const TransformCommand&) = delete;
    ~TransformCommand() { ::regfree(&regex); }
};

namespace {

// The text up to the next `delimiter` not escaped by '\', from `at`, which is moved past
// the delimiter. "\DELIMITER" stands for the delimiter itself; other escapes stay as
// they are for the regex or the replacement to read. False when no delimiter ends it.
bool delimited(const char*& at, char delimiter, std::string& text) {
    text.clear();
    for (; *at; ++at) {
        if (*at == delimiter) {
            ++at;
            return true;
        }
        if (*at == '\\' && at[1] == delimiter) {
            text += *++at;
            continue;
        }
        if (*at == '\\' && at[1]) text += *at++;
        text += *at;
    }
    return false;
}

void text_piece(std::vector<Piece>& pieces, char c) {
    if (pieces.empty() || pieces.back().kind != Piece::Kind::text) pieces.push_back({});
    pieces.back().text += c;
}

char escaped_character(char c) {
    switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case 'f': return '\f';
    case 'v': return '\v';
    case 'a': return '\a';
    default: return c;
    }
}

bool replacement_parse(TransformCommand& command, const std::string& text, std::string& error) {
    using Kind = Piece::Kind;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') {
            command.replacement.push_back({Kind::group, {}, 0});
            continue;
        }
        if (c != '\\' || i + 1 == text.size()) {
            text_piece(command.replacement, c);
            continue;
        }
        char next = text[++i];
        if (next >= '0' && next <= '9') {
            std::size_t group = std::size_t(next - '0');
            if (group > command.groups) {
                error = "Invalid transform replacement: back reference out of range";
                return false;
            }
            command.replacement.push_back({Kind::group, {}, group});
            continue;
        }
        switch (next) {
        case 'U': command.replacement.push_back({Kind::upper, {}, 0}); break;
        case 'L': command.replacement.push_back({Kind::lower, {}, 0}); break;
        case 'E': command.replacement.push_back({Kind::case_end, {}, 0}); break;
        case 'u': command.replacement.push_back({Kind::one_upper, {}, 0}); break;
        case 'l': command.replacement.push_back({Kind::one_lower, {}, 0}); break;
        default: text_piece(command.replacement, escaped_character(next)); break;
        }
    }
    return true;
}

// The flags after the last delimiter, up to ';' or the end.
bool flags_parse(TransformCommand& command, const char*& at, int& regex_flags, std::string& error) {
    bool number_given = false;  // the digits seen so far make the number
    for (; *at && *at != ';'; ++at) {
        char c = *at;
        if (c >= '0' && c <= '9') {
            if (!number_given) command.nth = 0;
            number_given = true;
            command.nth = command.nth * 10 + std::size_t(c - '0');
            if (command.nth > 1000000) command.nth = 1000000;  // no name has more matches
            continue;
        }
        switch (c) {
        case 'g': command.global = true; break;
        case 'i': regex_flags |= REG_ICASE; break;
        case 'x': regex_flags |= REG_EXTENDED; break;
        case 'r': command.scope |= scope_regular; break;
        case 'R': command.scope &= ~unsigned(scope_regular); break;
        case 's': command.scope |= scope_symlink; break;
        case 'S': command.scope &= ~unsigned(scope_symlink); break;
        case 'h': command.scope |= scope_hardlink; break;
        case 'H': command.scope &= ~unsigned(scope_hardlink); break;
        default: error = std::string("Unknown flag in transform expression: ") + c; return false;
        }
    }
    if (command.nth == 0) command.nth = 1;  // as GNU tar takes it
    return true;
}

// One s command from `at`, which is left at the ';' after it or the end.
std::shared_ptr<const TransformCommand> command_parse(const char*& at, std::string& error) {
    error = "Invalid transform expression";
    if (*at != 's' || !at[1]) return nullptr;
    char delimiter = at[1];
    at += 2;
    std::string pattern, replacement;
    if (!delimited(at, delimiter, pattern) || !delimited(at, delimiter, replacement)) return nullptr;
    auto command = std::make_shared<TransformCommand>();
    int regex_flags = 0;
    if (!flags_parse(*command, at, regex_flags, error)) return nullptr;
    if (int failed = ::regcomp(&command->regex, pattern.c_str(), regex_flags); failed != 0) {
        char reason[200];
        ::regerror(failed, &command->regex, reason, sizeof reason);
        // A regex that did not compile holds nothing to free.
        std::memset(&command->regex, 0, sizeof command->regex);
        error = std::string("Invalid transform expression: ") + reason;
        return nullptr;
    }
    command->groups = command->regex.re_nsub;
    if (!replacement_parse(*command, replacement, error)) return nullptr;
    return command;
}

// Appends text under the case changes in force: a one-character change takes the first
// character, the lasting one the rest.
struct CaseState {
    Piece::Kind lasting = Piece::Kind::case_end;
    Piece::Kind once = Piece::Kind::case_end;
};

void append_cased(std::string& out, std::string_view text, CaseState& state) {
    using Kind = Piece::Kind;
    for (char c : text) {
        Kind kind = state.once != Kind::case_end ? state.once : state.lasting;
        state.once = Kind::case_end;
        auto u = static_cast<unsigned char>(c);
        if (kind == Kind::upper || kind == Kind::one_upper) c = char(std::toupper(u));
        if (kind == Kind::lower || kind == Kind::one_lower) c = char(std::tolower(u));
        out += c;
    }
}

void replacement_append(const TransformCommand& command, std::string_view subject, const regmatch_t* match,
                        std::string& out) {
    using Kind = Piece::Kind;
    CaseState state;
    for (const Piece& piece : command.replacement) {
        switch (piece.kind) {
        case Kind::text: append_cased(out, piece.text, state); break;
        case Kind::group:
            if (match[piece.group].rm_so >= 0)
                append_cased(out, subject.substr(std::size_t(match[piece.group].rm_so),
                                                 std::size_t(match[piece.group].rm_eo - match[piece.group].rm_so)),
                             state);
            break;
        case Kind::upper: case Kind::lower: case Kind::case_end:
            // A lasting change replaces a pending one-character change too.
            state.lasting = piece.kind;
            state.once = Kind::case_end;
            break;
        case Kind::one_upper: case Kind::one_lower: state.once = piece.kind; break;
        }
    }
}

constexpr std::size_t most_groups = 10;

// One command on `name` (NUL-terminated): sed's rules, where an empty match right after
// the match before it does not count. True with the result in `out` when it matched.
bool command_apply(const TransformCommand& command, const std::string& name, std::string& out) {
    regmatch_t match[most_groups];
    std::size_t groups = std::min(command.groups + 1, most_groups);
    std::size_t at = 0, count = 0, previous_end = std::string::npos;
    bool replaced = false;
    out.clear();
    while (at <= name.size()) {
        if (::regexec(&command.regex, name.c_str() + at, groups, match, at > 0 ? REG_NOTBOL : 0) != 0) break;
        // Offsets of the match are from `at`; groups are shifted to the whole name.
        for (std::size_t g = 0; g < groups; ++g)
            if (match[g].rm_so >= 0) {
                match[g].rm_so += regoff_t(at);
                match[g].rm_eo += regoff_t(at);
            }
        auto start = std::size_t(match[0].rm_so), end = std::size_t(match[0].rm_eo);
        if (start == end && start == previous_end) {
            if (start == name.size()) break;
            out += name[start];
            at = start + 1;
            continue;
        }
        ++count;
        out.append(name, at, start - at);
        if (count >= command.nth) {
            replacement_append(command, name, match, out);
            replaced = true;
        } else {
            out.append(name, start, end - start);
        }
        at = end;
        previous_end = end;
        if (replaced && !command.global) break;
        if (start == end) {
            if (end == name.size()) break;
            out += name[end];
            at = end + 1;
        }
    }
    if (!replaced) return false;
    if (at < name.size()) out.append(name, at, std::string::npos);
    return true;
}

}  // namespace

bool transform_parse(Transforms& into, const char* expression, std::string& error) {
    for (const char* at = expression; *at;) {
        auto command = command_parse(at, error);
        if (!command) return false;
        into.push_back(std::move(command));
        if (*at == ';') ++at;
    }
    return true;
}

bool transform_apply(const Transforms& transforms, std::string_view name, unsigned scope, std::string& out) {
    std::size_t length = name.size();
    while (length > 1 && name[length - 1] == '/') --length;
    std::string current(name.substr(0, length)), next;
    bool changed = false;
    for (const auto& command : transforms) {
        if (!(command->scope & scope) || !command_apply(*command, current, next)) continue;
        current.swap(next);
        changed = true;
    }
    if (!changed) return false;
    out = std::move(current);
    out.append(name.substr(length));
    return true;
}
