// The options, one row each, in the order of the usage text.
#include "cli/option_table.h"

namespace {

using enum OptionArgument;
using enum OptionGroup;

// Holds the one table from which the command line is scanned, and derives the scanners' letter
// string from it while the program is compiled. The rows are plain constant data: letters_length
// sizes the string, letters_make fills it, and table_sound stops the build when two rows claim one
// letter or a row can't be written at all. Two things leave the file: option_rows, which the
// long-option search walks, and accepted_letters, which options_read hands to option_next. Both
// refer to static constant data, so there is nothing to set up first and nothing to release.
constexpr std::array option_table{
    OptionRow{'a', "a", {"newer-days"}, required, "N", selection, "archive only files modified in the last N days"},
    OptionRow{'A', "A", {"catenate", "concatenate"}, none, nullptr, operation, "append other archives to the archive"},
    OptionRow{'b', "b", {"blocking-factor"}, required, "N", archive, "blocking factor N (block size = Nx512 bytes)"},
    OptionRow{'B', "B", {"read-full-records"}, none, nullptr, archive, "reblock as we read"},
    OptionRow{'c', "c", {"create"}, none, nullptr, operation, "create an archive"},
    OptionRow{'C', "C", {"directory"}, required, "DIR", selection,
              "change to directory DIR: when creating, for the names after it"},
    OptionRow{'d', "d", {"diff", "compare"}, none, nullptr, operation, "find differences between the archive and the files"},
    OptionRow{code_delete, "", {"delete"}, none, nullptr, operation, "delete the named members from the archive"},
    OptionRow{'D', "D", {"block-number"}, none, nullptr, informative,
              "dump record number within archive with each message"},
    OptionRow{'f', "f", {"file"}, required, "F", archive, "read/write archive from file or device F"},
    OptionRow{'h', "h", {"dereference"}, none, nullptr, creation, "follow symbolic links when creating"},
    OptionRow{'i', "i", {"ignore-zeros"}, none, nullptr, archive,
              "ignore blocks of zeros in the archive, which normally mean EOF"},
    OptionRow{'k', "k", {"keep-old-files"}, none, nullptr, extraction,
              "keep existing files, don't overwrite them from the archive"},
    OptionRow{'m', "m", {"touch"}, none, nullptr, extraction, "don't extract file modified time"},
    OptionRow{'N', "N", {"newer", "after-date"}, required, "DATE", selection,
              "archive only files modified or changed since DATE (2024-01-31, '2024-01-31 12:00 +01:00', "
              "@SECONDS, '2 days ago', or ./FILE for the time of FILE)"},
    OptionRow{'H', "H", {"format"}, required, "FORMAT", creation,
              "create an archive of the given FORMAT: gnu, oldgnu, pax (or posix), ustar or v7"},
    OptionRow{code_posix, "", {"posix"}, none, nullptr, creation, "same as --format=posix"},
    OptionRow{code_pax_option, "", {"pax-option"}, required, "keyword[[:]=value][,...]", creation,
              "control the extended headers of --format=pax (delete=, exthdr.name=, ...)"},
    OptionRow{code_sort, "", {"sort"}, required, "ORDER", creation,
              "directory entries in ORDER when creating: none (as found), name or inode"},
    OptionRow{code_mtime, "", {"mtime"}, required, "DATE-OR-FILE", creation,
              "set the modification time of added files from DATE-OR-FILE"},
    OptionRow{code_clamp_mtime, "", {"clamp-mtime"}, none, nullptr, creation,
              "only set the time when the file is more recent than what --mtime gives"},
    OptionRow{code_owner, "", {"owner"}, required, "NAME", creation, "force NAME[:UID] as owner for added files"},
    OptionRow{code_group, "", {"group"}, required, "NAME", creation, "force NAME[:GID] as group for added files"},
    OptionRow{code_mode, "", {"mode"}, required, "CHANGES", creation,
              "force (symbolic or octal) mode CHANGES for added files"},
    OptionRow{code_one_file_system, "", {"one-file-system"}, none, nullptr, creation,
              "do not enter directories on other file systems than the named one's"},
    OptionRow{'o', "o", {"old-format"}, none, nullptr, creation,
              "write an old V7 format archive, rather than ANSI [draft 6] format"},
    OptionRow{'O', "O", {"to-stdout"}, none, nullptr, extraction, "extract the data of files to standard output"},
    OptionRow{'P', "P", {"absolute-names"}, none, nullptr, selection,
              "keep leading '/' and '..' in names (unsafe when extracting)"},
    OptionRow{'p', "p", {"preserve-permissions", "same-permissions"}, none, nullptr, extraction,
              "do extract all protection information"},
    OptionRow{code_no_same_permissions, "", {"no-same-permissions"}, none, nullptr, extraction,
              "apply the file-creation mask and drop set-id bits (the default unless root)"},
    OptionRow{code_same_owner, "", {"same-owner"}, none, nullptr, extraction,
              "give extracted files the archived owners (the default for root)"},
    OptionRow{code_no_same_owner, "", {"no-same-owner"}, none, nullptr, extraction,
              "extract files as your own (the default unless root)"},
    OptionRow{code_numeric_owner, "", {"numeric-owner"}, none, nullptr, extraction,
              "owners by number only, never by name"},
    OptionRow{'q', "q", {"dos-names"}, none, nullptr, extraction, "attempt to mung UNIX names to DOS"},
    OptionRow{'r', "r", {"append"}, none, nullptr, operation, "append files to the end of the archive"},
    OptionRow{'S', "S", {"sparse"}, none, nullptr, creation, "store the holes of sparse files as holes"},
    OptionRow{'s', "s", {"same-order"}, none, nullptr, selection,
              "list of names to extract is sorted to match the archive"},
    OptionRow{'t', "t", {"list"}, none, nullptr, operation, "list a table of contents of an archive"},
    OptionRow{'T', "T", {"files-from"}, required, "F", selection, "get names to extract or create from file F, in its place"},
    OptionRow{'u', "u", {"update"}, none, nullptr, operation,
              "append only files newer than their copy in the archive"},
    OptionRow{'v', "v", {"verbose"}, none, nullptr, informative, "verbosely list what files we process"},
    OptionRow{'W', "W", {"verify"}, none, nullptr, archive, "verify the archive against the files after writing it"},
    OptionRow{'x', "x", {"extract", "get"}, none, nullptr, operation, "extract files from an archive"},
    OptionRow{'X', "X", {"chunked"}, none, nullptr, archive, "hand the archive to the handoff program every 22 blocks"},
    OptionRow{'0', "01234567", {}, none, nullptr, archive,
              "replace last digit 0-7 found in archive name with the digit"},
    OptionRow{'z', "z", {"gzip"}, none, nullptr, compression, "compressed with gzip (read: found by itself)"},
    OptionRow{'j', "j", {"bzip2"}, none, nullptr, compression, "compressed with bzip2 (read: found by itself)"},
    OptionRow{'J', "J", {"xz"}, none, nullptr, compression, "compressed with xz (read: found by itself)"},
    OptionRow{code_zstd, "", {"zstd"}, none, nullptr, compression, "compressed with zstd (read: found by itself)"},
    OptionRow{code_lzip, "", {"lzip"}, none, nullptr, compression, "compressed with lzip (read: found by itself)"},
    OptionRow{code_lzma, "", {"lzma"}, none, nullptr, compression, "compressed with lzma (read: found by itself)"},
    OptionRow{code_lzop, "", {"lzop"}, none, nullptr, compression, "compressed with lzop (read: found by itself)"},
    OptionRow{code_lz4, "", {"lz4"}, none, nullptr, compression, "compressed with lz4 (read: found by itself)"},
    OptionRow{'Z', "Z", {"compress", "uncompress"}, none, nullptr, compression,
              "compressed with compress (read: found by itself)"},
    OptionRow{code_options, "", {"options"}, required, "[FORMAT:]compression-level=N", compression,
              "compress at level N (gzip and bzip2 1-9, xz, lzma and lzip 0-9, zstd 1-19 and up to 22, lzop 1-9, lz4 1-12)"},
    OptionRow{'I', "I", {"use-compress-program"}, required, "PROG", compression,
              "filter the archive through PROG (PROG -d when reading), run by the shell"},
    OptionRow{code_auto_compress, "", {"auto-compress"}, none, nullptr, compression,
              "when creating, compress as the archive's suffix says (.gz, .bz2, .xz, .zst, ...)"},
    OptionRow{'U', "U", {"unlink-first"}, none, nullptr, extraction, "remove each file before extracting over it"},
    OptionRow{code_skip_old_files, "", {"skip-old-files"}, none, nullptr, extraction,
              "don't replace existing files when extracting, silently skip over them"},
    OptionRow{code_keep_newer_files, "", {"keep-newer-files"}, none, nullptr, extraction,
              "don't replace existing files that are newer than their archive copies"},
    OptionRow{code_overwrite, "", {"overwrite"}, none, nullptr, extraction,
              "overwrite existing files in place when extracting"},
    OptionRow{code_to_command, "", {"to-command"}, required, "COMMAND", extraction,
              "pipe the data of each extracted file to COMMAND"},
    OptionRow{code_remove_files, "", {"remove-files"}, none, nullptr, creation,
              "remove files once they are in the archive"},
    OptionRow{code_totals, "", {"totals"}, optional, "SIGNAL", informative,
              "print the bytes written or read at the end (and on SIGNAL)"},
    OptionRow{code_checkpoint, "", {"checkpoint"}, optional, "N", informative,
              "display progress messages every Nth block (default 10)"},
    OptionRow{code_checkpoint_action, "", {"checkpoint-action"}, required, "ACTION", informative,
              "do ACTION at each checkpoint: dot, echo, echo=TEXT, ttyout=TEXT, bell, sleep=N, exec=COMMAND, totals"},
    OptionRow{code_progress, "", {"progress"}, none, nullptr, informative,
              "a line of progress on standard error when it is a terminal"},
    OptionRow{code_index_file, "", {"index-file"}, required, "FILE", informative, "send verbose output to FILE"},
    OptionRow{code_full_time, "", {"full-time"}, none, nullptr, informative, "print file times in full"},
    OptionRow{code_utc, "", {"utc"}, none, nullptr, informative, "print file modification times in UTC"},
    OptionRow{code_quoting_style, "", {"quoting-style"}, required, "STYLE", informative,
              "quote names as STYLE: literal, shell, shell-always, c, c-maybe, escape, locale, clocale"},
    OptionRow{'M', "M", {"manual"}, none, nullptr, other, "write a copy of the manual page to standard output"},
    OptionRow{code_exclude, "", {"exclude"}, required, "PATTERN", selection, "leave out names that match PATTERN"},
    OptionRow{code_exclude_from, "", {"exclude-from"}, required, "FILE", selection,
              "leave out names that match a pattern of FILE, one a line"},
    OptionRow{code_newer_mtime, "", {"newer-mtime"}, required, "DATE", selection,
              "archive only files modified since DATE"},
    OptionRow{code_null, "", {"null"}, none, nullptr, selection, "the files of -T after it end each name with NUL"},
    OptionRow{code_no_null, "", {"no-null"}, none, nullptr, selection, "the files of -T after it end names with lines"},
    OptionRow{code_exclude_vcs, "", {"exclude-vcs"}, none, nullptr, selection,
              "leave out the files and directories of version control (.git, CVS ...)"},
    OptionRow{code_exclude_caches, "", {"exclude-caches"}, none, nullptr, selection,
              "leave out what a directory tagged by CACHEDIR.TAG holds, but the tag"},
    OptionRow{code_exclude_caches_under, "", {"exclude-caches-under"}, none, nullptr, selection,
              "leave out everything a directory tagged by CACHEDIR.TAG holds"},
    OptionRow{code_exclude_caches_all, "", {"exclude-caches-all"}, none, nullptr, selection,
              "leave out a directory tagged by CACHEDIR.TAG, with everything in it"},
    OptionRow{code_exclude_tag, "", {"exclude-tag"}, required, "FILE", selection,
              "leave out what a directory holding FILE holds, but FILE"},
    OptionRow{code_exclude_tag_under, "", {"exclude-tag-under"}, required, "FILE", selection,
              "leave out everything a directory holding FILE holds"},
    OptionRow{code_exclude_tag_all, "", {"exclude-tag-all"}, required, "FILE", selection,
              "leave out a directory holding FILE, with everything in it"},
    OptionRow{code_no_recursion, "", {"no-recursion"}, none, nullptr, selection,
              "a directory named is itself only, not what lies below it"},
    OptionRow{code_recursion, "", {"recursion"}, none, nullptr, selection,
              "a directory named takes what lies below it (default)"},
    OptionRow{code_wildcards, "", {"wildcards"}, none, nullptr, selection,
              "names and patterns after it are shell patterns (default for --exclude)"},
    OptionRow{code_no_wildcards, "", {"no-wildcards"}, none, nullptr, selection,
              "names and patterns after it are taken literally (default for names)"},
    OptionRow{code_anchored, "", {"anchored"}, none, nullptr, selection,
              "names and patterns after it match from the start only (default for names)"},
    OptionRow{code_no_anchored, "", {"no-anchored"}, none, nullptr, selection,
              "names and patterns after it match after any '/' too (default for --exclude)"},
    OptionRow{code_ignore_case, "", {"ignore-case"}, none, nullptr, selection, "names and patterns after it match in either case"},
    OptionRow{code_no_ignore_case, "", {"no-ignore-case"}, none, nullptr, selection,
              "names and patterns after it match in the case given (default)"},
    OptionRow{code_wildcards_match_slash, "", {"wildcards-match-slash"}, none, nullptr, selection,
              "the wildcards of names and patterns after it match '/' (default)"},
    OptionRow{code_no_wildcards_match_slash, "", {"no-wildcards-match-slash"}, none, nullptr, selection,
              "the wildcards of names and patterns after it stop at '/'"},
    OptionRow{code_transform, "", {"transform", "xform"}, required, "EXPRESSION", selection,
              "rename members by sed's s/REGEX/REPLACEMENT/FLAGS"},
    OptionRow{code_show_transformed_names, "", {"show-transformed-names"}, none, nullptr, informative,
              "show names as --transform makes them"},
    OptionRow{code_strip_components, "", {"strip-components"}, required, "N", extraction,
              "drop N leading parts of each name when extracting"},
    OptionRow{code_xattrs, "", {"xattrs"}, none, nullptr, creation,
              "store and restore extended attributes (capabilities too)"},
    OptionRow{code_no_xattrs, "", {"no-xattrs"}, none, nullptr, creation, "neither store nor restore them (the default)"},
    OptionRow{code_xattrs_include, "", {"xattrs-include"}, required, "PATTERN", creation,
              "only the extended attributes that match PATTERN"},
    OptionRow{code_xattrs_exclude, "", {"xattrs-exclude"}, required, "PATTERN", creation,
              "leave out the extended attributes that match PATTERN"},
    OptionRow{code_acls, "", {"acls"}, none, nullptr, creation, "store and restore access and default ACLs"},
    OptionRow{code_no_acls, "", {"no-acls"}, none, nullptr, creation, "neither store nor restore ACLs (the default)"},
    OptionRow{code_selinux, "", {"selinux"}, none, nullptr, creation, "store and restore SELinux labels"},
    OptionRow{code_no_selinux, "", {"no-selinux"}, none, nullptr, creation, "neither store nor restore labels (the default)"},
    OptionRow{code_help, "", {"help"}, none, nullptr, other, "write the help text to standard output"},
    OptionRow{code_version, "", {"version"}, none, nullptr, other, "write the version of kofer to standard output"},
};

// The scanners' letter string, made from the table when the program is compiled.
constexpr std::size_t letters_length() {
    // Starts at one to leave room for the closing NUL, which letter_entry needs because it
    // searches the string with strchr.
    std::size_t length = 1;
    // A letter takes one place alone, two with ':' and three with "::", the same cases that
    // letters_make writes out, so the two functions must change together. The first four rows (a
    // with an argument, A, b with an argument, B) add 2 + 1 + 2 + 1 = 6 to the initial 1. A row
    // with a long name only adds nothing, even when it takes an argument: --exclude counts as 0 x
    // 2.
    for (const OptionRow& row : option_table)
        length += row.letters.size() * (row.argument == none ? 1 : row.argument == required ? 2 : 3);
    // The result serves as the size of a std::array, so it has to be a constant expression;
    // anything added to this function must be computable by the compiler.
    return length;
}

// Walks the rows in the same order and by the same rules as letters_length and appends each letter
// with its colons, so the first four rows give "a:Ab:B". Where a letter lands makes no difference
// to the scanners, which look it up; what counts is that its colons follow it directly. The return
// type is left to the compiler because the size of the array is itself computed from the table.
constexpr auto letters_make() {
    std::array<char, letters_length()> text{};
    std::size_t at = 0;
    for (const OptionRow& row : option_table)
        for (char letter : row.letters) {
            // Each letter of a family gets an entry of its own. The row "01234567" thus yields
            // eight entries without colons, and -5 comes back from the scanner as '5', not as the
            // row's code '0'; options_read needs that to know which digit was given. A ':' can't
            // serve as an option letter, since it is the argument mark here and letter_entry turns
            // it away.
            text[at++] = letter;
            // The two tests add up: a required argument passes only this one and gets a single
            // ':', an optional one passes both and gets "::".
            if (row.argument != none) text[at++] = ':';
            // The second colon is what tells the scanners not to take the next word as the
            // argument. With it, dash_option_next accepts only text attached to the letter, and
            // key_option_next accepts none.
            if (row.argument == optional) text[at++] = ':';
        }
    // By now the index stands on the last element, the place letters_length reserved with its
    // initial 1. The scanners look at the character after a letter's entry to see whether it takes
    // an argument, so for the last letter in the string this NUL is what they read, and it means
    // no argument.
    text[at] = '\0';
    return text;
}

// Being constexpr, the string is built by the compiler, and a write past the end of the array
// would stop the build rather than damage memory. It also has static storage, which
// accepted_letters depends on, because that is a bare pointer into this array.
constexpr auto letters_text = letters_make();

// A letter stands for one option only, and every option has some way to be written.
constexpr bool table_sound() {
    // Every row is compared only with the rows below it; the pairs with rows above were already
    // tested when those had their turn. The nested loops cost time in compiling, none when the
    // program runs.
    for (std::size_t i = 0; i < option_table.size(); ++i) {
        // Either a letter or a first long name is enough. The digits row has no long name and
        // passes by its letters, while the rows with a long name only pass by names[0]. The first
        // name has to be the one filled in, since a name in a later slot isn't looked at here.
        if (option_table[i].letters.empty() && option_table[i].names[0].empty()) return false;
        // If two rows shared a letter, strchr would always find the entry that comes first in the
        // string, so the first row's colons would decide whether an argument is read, whichever
        // option was meant.
        for (char letter : option_table[i].letters)
            for (std::size_t j = i + 1; j < option_table.size(); ++j)
                if (option_table[j].letters.find(letter) != std::string_view::npos) return false;
    }
    return true;
}
// A row that breaks the rule fails the build here, before any command line can meet it. The check
// covers letters and first names; that codes and long names differ from row to row is left to
// whoever adds one. Nor does it know about actions: a row without a case in options.cpp is scanned
// without complaint and then ends in the default branch of options_read, which prints the usage
// and exits.
static_assert(table_sound());

}  // namespace

// Gives a view of the table, not a copy. long_option_find returns pointers to its rows, and these
// stay valid for the whole run because the table is static. Unused name slots are empty strings,
// which a caller walking the names has to pass over, as the searches in options.cpp do.
std::span<const OptionRow> option_rows() { return option_table; }

// A const variable at namespace scope is normally private to its file; the extern declaration in
// option_table.h is what makes this one visible to others, so that include must stay. The pointer
// is a constant expression, so it is already set when initializers that run at startup are
// executed.
const char* const accepted_letters = letters_text.data();
