// The texts about the options, made from the table: the usage text that follows a usage
// error, the help of --help, grouped as the manual groups the options, and the version.
#include <cstdio>
#include <string>

#include "cli/option_table.h"
#include "cli/options.h"
#include "host/host.h"

namespace {

constexpr std::size_t help_column = 29;  // where the descriptions of --help begin
// Counts columns from the start of the line, so a description has 50 columns; a longer word is not
// split and runs past the edge.
constexpr std::size_t help_width = 79;

struct GroupTitle {
    OptionGroup group;
    const char* title;
};
// The order here is the order of the groups in --help. A row whose group has no entry here would
// still be in the usage text but not in --help.
constexpr GroupTitle group_titles[] = {
    {OptionGroup::operation, "Main operation mode:"},   {OptionGroup::archive, "Archive and device:"},
    {OptionGroup::creation, "Creation:"},               {OptionGroup::extraction, "Extraction:"},
    {OptionGroup::selection, "Local file selection:"},  {OptionGroup::compression, "Compression options:"},
    {OptionGroup::informative, "Informative output:"},  {OptionGroup::other, "Other options:"},
};

constexpr const char help_opening[] =
    "Usage: kofer [OPTION...] [FILE]...\n"
    "kofer stores many files in one archive in the tar format, on a disk, a tape or\n"
    "a pipe, and lists or restores them.\n"
    "\n"
    "Examples:\n"
    "  kofer -cf archive.tar foo bar  # Create archive.tar from files foo and bar.\n"
    "  kofer -tvf archive.tar         # List all files in archive.tar verbosely.\n"
    "  kofer -xf archive.tar          # Extract all files from archive.tar.\n";

constexpr const char help_closing[] =
    "\n"
    "An argument that a long option needs is needed by its letter too. Options may\n"
    "stand among the names; -C and -T act where they stand. The manual: kofer -M.\n";

// A row without a help text is left out of both lists; the line builders rely on this, since they
// use `help` without testing it for null.
bool shown(const OptionRow& row) { return row.help != nullptr; }

// The letters of a row: "-c", or "-<0-7>" for a family.
void letters_form(std::string& text, const OptionRow& row) {
    // Only the first and last letters are shown, so a family must list its letters in order:
    // "01234567" gives "-<0-7>".
    if (row.letters.size() > 1)
        text.append("-<").append(1, row.letters.front()).append("-").append(1, row.letters.back()).append(">");
    else if (!row.letters.empty())
        text.append("-").append(row.letters);
}

void long_form(std::string& text, std::string_view name, const OptionRow& row) {
    text.append("--").append(name);
    if (row.argument == OptionArgument::required) text.append("=").append(row.argument_name);
    if (row.argument == OptionArgument::optional) text.append("[=").append(row.argument_name).append("]");
}

// The usage text's line of a row: "-C DIR, --directory=DIR", "--zstd", "-<0-7>".
void usage_line(std::string& text, const OptionRow& row) {
    letters_form(text, row);
    // An optional argument is shown on the long name only, as "[=ARG]".
    if (row.letters.size() == 1 && row.argument == OptionArgument::required) text.append(" ").append(row.argument_name);
    if (!row.names[0].empty()) {
        if (!row.letters.empty()) text.append(", ");
        long_form(text, row.names[0], row);
    }
    text.append("\t").append(row.help).append("\n");
}

std::string usage_text() {
    std::string text = "kofer: valid options:\n";
    for (const OptionRow& row : option_rows())
        if (shown(row)) usage_line(text, row);
    return text;
}

// The help line of a row, GNU's way: "  -x, --extract, --get       extract ...", the
// description folded at the width.
void help_line(std::string& text, const OptionRow& row) {
    // `text` already holds the rows before this one, so columns are counted from here.
    std::size_t start = text.size();
    text.append("  ");
    // Four blanks take the place of "-x, ", so long names begin in column 6 with or without a
    // letter.
    if (row.letters.empty())
        text.append("    ");
    else
        letters_form(text, row);
    for (std::string_view name : row.names) {
        if (name.empty()) continue;
        // After those four blanks the first name takes no comma; after a letter or another name it
        // does.
        text.append(text.size() - start > 2 && text.back() != ' ' ? ", " : "");
        long_form(text, name, row);
    }
    std::size_t column = text.size() - start;
    // Keeps at least two blanks before the description: names ending at column 27 stay on its
    // line, at 28 they get a line of their own. It also keeps the unsigned subtraction below from
    // wrapping.
    if (column + 2 > help_column) {
        text.append("\n");
        column = 0;
    }
    text.append(help_column - column, ' ');
    column = help_column;
    std::string_view words = row.help;
    while (!words.empty()) {
        std::size_t end = words.find(' ');
        std::string_view word = words.substr(0, end);
        // The 1 is the blank before the word: from column 73 a word of five letters ends at 79 and
        // stays, one of six is folded. The first word of a line is never folded, which would leave
        // an empty line.
        if (column > help_column && column + 1 + word.size() > help_width) {
            text.append("\n").append(help_column, ' ');
            column = help_column;
        } else if (column > help_column) {
            text.append(" ");
            ++column;
        }
        text.append(word);
        column += word.size();
        // After the last word `end` is npos, and npos + 1 wraps to 0: without this case nothing
        // would be removed and the loop would not end.
        words.remove_prefix(end == std::string_view::npos ? words.size() : end + 1);
    }
    text.append("\n");
}

}  // namespace

// Passed as an argument, not as the format, so a percent sign in a help text is printed as it
// stands.
void usage_print() { host_diag("%s", usage_text().c_str()); }

void help_write(std::FILE* stream) {
    std::string text = help_opening;
    for (const GroupTitle& group : group_titles) {
        text.append("\n ").append(group.title).append("\n");
        for (const OptionRow& row : option_rows())
            if (row.group == group.group && shown(row)) help_line(text, row);
    }
    text.append(help_closing);
    std::fputs(text.c_str(), stream);
}

void version_write(std::FILE* stream) {
    std::fprintf(stream, "kofer %s\n", KOFER_VERSION);
    std::fputs("This program is in the public domain: copy and share it freely; it comes without warranty.\n",
               stream);
}
