// The table of every option kofer accepts: its letter, long names, argument, group and
// help. The parser, the accepted letters and the usage texts are all read from it, so an
// option is added as one row here and its action in options_read (options.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// Options that have a long name only: codes past every letter.
enum OptionCode : int {
    code_exclude = 256,
    code_exclude_from,
    code_strip_components,
    code_help,
    code_version,
    code_zstd,
    code_xattrs,
    code_no_xattrs,
    code_xattrs_include,
    code_xattrs_exclude,
    code_acls,
    code_no_acls,
    code_selinux,
    code_no_selinux,
    code_newer_mtime,
    code_null,
    code_no_null,
    code_numeric_owner,
    code_totals,
    code_checkpoint,
    code_checkpoint_action,
    code_auto_compress,
    code_skip_old_files,
    code_keep_newer_files,
    code_overwrite,
    code_remove_files,
    code_to_command,
    code_index_file,
    code_full_time,
    code_utc,
    code_quoting_style,
    code_progress,
    code_same_owner,
    code_no_same_owner,
    code_no_same_permissions,
    code_one_file_system,
    code_delete,
    code_anchored,
    code_no_anchored,
    code_ignore_case,
    code_no_ignore_case,
    code_wildcards,
    code_no_wildcards,
    code_wildcards_match_slash,
    code_no_wildcards_match_slash,
    code_recursion,
    code_no_recursion,
    code_exclude_vcs,
    code_exclude_caches,
    code_exclude_caches_under,
    code_exclude_caches_all,
    code_exclude_tag,
    code_exclude_tag_under,
    code_exclude_tag_all,
    code_transform,
    code_show_transformed_names,
    code_lzip,
    code_lzma,
    code_lzop,
    code_lz4,
    code_options,
    code_posix,
    code_sort,
    code_mtime,
    code_clamp_mtime,
    code_owner,
    code_group,
    code_mode,
    code_pax_option,
};

enum class OptionArgument : std::uint8_t {
    none,
    required,  // "-b N", "-bN", "--blocking-factor=N", "--blocking-factor N"
    optional,  // only attached: "-xN" or "--name=N"; without it the option stands alone
};

// The groups of the help text, in the order they are shown.
enum class OptionGroup : std::uint8_t {
    operation, archive, creation, extraction, selection, compression, informative, other
};

struct OptionRow {
    int code;                               // the letter, or an OptionCode for a long name only
    std::string_view letters;               // its short letters: none, one, or a family ("01234567")
    std::array<std::string_view, 3> names;  // long names, the first one shown
    OptionArgument argument;
    const char* argument_name;              // as the help shows it ("N", "DIR")
    OptionGroup group;
    const char* help;                       // none: accepted, but shown nowhere
};

std::span<const OptionRow> option_rows();

// Letters for the scanners: every short letter, ':' after those that take an argument
// and "::" after those whose argument is optional.
extern const char* const accepted_letters;
