// The permission changes of --mode, in chmod's forms: an octal mode ("0644"), or symbolic
// clauses ("u+x,go-w", "a=rX", "g=u") applied in order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct ModeChange {
    char op = '=';                // '+', '-' or '='
    std::uint16_t affected = 0;   // the bits of the users named (u, g, o, a); 0: none named, the mask applies
    std::uint16_t value = 0;      // the bits given
    std::uint16_t mentioned = 0;  // the bits the clause speaks of (a directory keeps its set-id bits else)
    enum class Kind : std::uint8_t { ordinary, copy, x_if_any } kind = Kind::ordinary;  // "g=u"; 'X'
};

// The changes the text asks for. False when it is none of chmod's forms.
bool mode_changes_read(std::string_view text, std::vector<ModeChange>& changes);

// The permission bits (07777) of `mode` after the changes; `directory` for a directory's
// (which 'X' sets and which keeps its set-id bits unless asked), `mask` the file-creation
// mask, which limits the clauses that name no users.
std::uint16_t mode_changes_apply(const std::vector<ModeChange>& changes, std::uint16_t mode, bool directory,
                                 std::uint16_t mask);
