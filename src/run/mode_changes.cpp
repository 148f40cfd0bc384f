// chmod's modes, as --mode gives them.
#include "run/mode_changes.h"

namespace {

constexpr std::uint16_t all_bits = 07777;
constexpr std::uint16_t set_ids = 06000;
constexpr std::uint16_t sticky = 01000;
constexpr std::uint16_t read_bits = 0444, write_bits = 0222, exec_bits = 0111;

// Nothing is added to the list unless every character is an octal digit.
bool octal_read(std::string_view text, std::vector<ModeChange>& changes) {
    unsigned mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        mode = mode * 8 + unsigned(c - '0');
        // Checked at each digit, so a long run of digits is refused before `mode` can overflow.
        if (mode > all_bits) return false;
    }
    // With fewer than five digits a directory's set-id bits that the mode does not set are
    // kept, as chmod keeps them.
    std::uint16_t mentioned = text.size() < 5 ? std::uint16_t((mode & set_ids) | sticky | 0777) : all_bits;
    // "755" mentions 01777, so a directory keeps both set-id bits; "2755" mentions 03777 and
    // leaves only 04000 to be kept; "00755", with five digits, mentions 07777 and clears them.
    changes.push_back({'=', all_bits, std::uint16_t(mode), mentioned, ModeChange::Kind::ordinary});
    return true;
}

// Each class carries its special bit with its permissions: set-user-id for 'u', set-group-id for
// 'g', sticky for 'o'. The 0 for any other character ends the list of users in clause_read.
std::uint16_t who_bits(char c) {
    switch (c) {
    case 'u': return 04700;
    case 'g': return 02070;
    case 'o': return 01007;
    case 'a': return all_bits;
    default: return 0;
    }
}

// One clause: users, then one or more operators each with its letters.
bool clause_read(std::string_view clause, std::vector<ModeChange>& changes) {
    std::size_t at = 0;
    std::uint16_t affected = 0;
    for (; at < clause.size() && who_bits(clause[at]); ++at) affected |= who_bits(clause[at]);
    if (at == clause.size()) return false;  // an operator is needed
    // Each operator makes a change of its own for the same users: "u+x-w" gives two. An operator
    // with no letters is accepted with value 0, so "g=" clears the group's bits.
    while (at < clause.size()) {
        char op = clause[at++];
        if (op != '+' && op != '-' && op != '=') return false;
        ModeChange change{op, affected, 0, 0, ModeChange::Kind::ordinary};
        if (at < clause.size() && (clause[at] == 'u' || clause[at] == 'g' || clause[at] == 'o')) {
            change.kind = ModeChange::Kind::copy;
            // Only one letter is copied from, without its special bits. Another letter after it,
            // as in "g=ur", is then met where an operator must stand and refused.
            change.value = who_bits(clause[at++]) & 0777;
        } else {
            for (; at < clause.size() && clause[at] != '+' && clause[at] != '-' && clause[at] != '='; ++at) {
                switch (clause[at]) {
                case 'r': change.value |= read_bits; break;
                case 'w': change.value |= write_bits; break;
                case 'x': change.value |= exec_bits; break;
                // Whether 'X' gives execution depends on the file, so it is only marked here and
                // decided in mode_changes_apply.
                case 'X': change.kind = ModeChange::Kind::x_if_any; break;
                case 's': change.value |= set_ids; break;
                case 't': change.value |= sticky; break;
                default: return false;
                }
            }
        }
        // "u+s" mentions 04000 only, since 04700 & 06000 leaves that; "+s" mentions both set-id
        // bits.
        change.mentioned = affected ? std::uint16_t(affected & change.value) : change.value;
        changes.push_back(change);
    }
    return true;
}

}  // namespace

// On false, the list may still hold the changes of clauses read before the bad one.
bool mode_changes_read(std::string_view text, std::vector<ModeChange>& changes) {
    changes.clear();
    if (text.empty()) return false;
    if (text[0] >= '0' && text[0] <= '7') return octal_read(text, changes);
    for (std::size_t start = 0;;) {
        std::size_t comma = text.find(',', start);
        // An empty clause, as after the comma in "u+x,", is refused. For the last clause the count
        // is larger than what is left, and substr stops at the end.
        if (!clause_read(text.substr(start, comma - start), changes)) return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

std::uint16_t mode_changes_apply(const std::vector<ModeChange>& changes, std::uint16_t mode, bool directory,
                                 std::uint16_t mask) {
    // Each change works on the result of the ones before it, so their order matters.
    std::uint16_t bits = mode & all_bits;
    for (const ModeChange& change : changes) {
        std::uint16_t value = change.value;
        if (change.kind == ModeChange::Kind::copy) {
            // The bits the users copied from have, given to every class.
            value &= bits;
            // "g=u" on 0640: 0700 & 0640 leaves 0600, which spreads to 0666; the users' bits then
            // cut it to 0060, and the mode becomes 0660.
            value = std::uint16_t((value & read_bits ? read_bits : 0) | (value & write_bits ? write_bits : 0) |
                                  (value & exec_bits ? exec_bits : 0));
        } else if (change.kind == ModeChange::Kind::x_if_any && (directory || (bits & exec_bits))) {
            // `bits` already has the earlier clauses in it: "u+x,a+X" takes a file from 0644 to
            // 0744, then to 0755.
            value |= exec_bits;
        }
        // A directory's set-id bits that the change does not mention are neither set nor cleared
        // by it.
        std::uint16_t omitted = directory ? std::uint16_t(set_ids & ~change.mentioned) : 0;
        // With no users named the mask limits the value: "+w" under mask 022 gives 0200.
        value &= std::uint16_t((change.affected ? change.affected : ~mask) & ~omitted);
        switch (change.op) {
        case '+': bits |= value; break;
        case '-': bits &= std::uint16_t(~value); break;
        default: {
            // '=' clears what is not kept before it sets the value. "755" on a directory of 02775
            // keeps 06000 and gives 02755; on a file nothing is kept.
            std::uint16_t kept = std::uint16_t((change.affected ? ~change.affected : 0) | omitted);
            bits = std::uint16_t((bits & kept) | value);
        }
        }
    }
    return std::uint16_t(bits & all_bits);
}
