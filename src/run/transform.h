// --transform (--xform): sed's s command on member names, s/REGEX/REPLACEMENT/FLAGS,
// with the system's regular expressions (basic, extended with the flag x). Each command
// applies to the kinds of name its scope flags leave it: member names, symbolic link
// targets, hard link targets.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// What a name is, for the scope flags r, s and h (and R, S, H, which leave it out).
enum TransformScope : unsigned {
    scope_regular = 1,   // a member's own name
    scope_symlink = 2,   // the target of a symbolic link
    scope_hardlink = 4,  // the target of a hard link
};

struct TransformCommand;  // one compiled s command
using Transforms = std::vector<std::shared_ptr<const TransformCommand>>;

// Adds the commands of one --transform argument (s commands apart by ';') to `into`.
// False with the reason in `error` ("Invalid transform expression", ...).
bool transform_parse(Transforms& into, const char* expression, std::string& error);
// The name through every command of the scope, in order: true with the result in `out`
// when some command changed it. A directory's trailing '/' is kept out of what the
// commands see, and put back after.
bool transform_apply(const Transforms& transforms, std::string_view name, unsigned scope, std::string& out);
