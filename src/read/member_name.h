// The parts of an archive member's name that decide where on disk it stands: what makes
// it absolute, ".." components, and what --strip-components takes away. Extraction and
// comparison read names alike.
#pragma once

#include <cstddef>
#include <string_view>

// A separator of an archive's names: '/', or a backslash as DOS writers put it, whatever the
// host's own names use.
inline bool is_separator(char c) { return c == '/' || c == '\\'; }

// Length of what makes a name absolute: leading separators, a drive letter with ':',
// and the separators after it.
std::size_t absolute_prefix_length(std::string_view name);
// Whether some component of the name is "..", taking a backslash as a separator too,
// as DOS does.
bool has_parent_component(std::string_view name);
// Length of the first `count` components of the name and the separators after them
// (leading separators are no component): what --strip-components takes away. The whole
// length when the name has no more than `count` components.
std::size_t stripped_length(std::string_view name, int count);
