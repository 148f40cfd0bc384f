// The manual page: the layout of the stored text, and the pager as a user meets it on
// a real terminal (a pseudo-terminal) and with redirected streams.
#include "harness.h"
#include "terminal.h"

#include "cli/manual.h"
#include "cli/option_table.h"


#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

using kt::Terminal;
using namespace std::string_literals;

constexpr std::string_view header_line = "KOFER(1)\t\t     Programmer's Manual\t\t      KOFER(1)";
constexpr std::string_view prompt = "\r--MORE--";
constexpr std::string_view prompt_erased = "\r        \r";

std::vector<std::string> stored_lines() {
    std::string_view text(manual_text);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(at));  // an unterminated tail fails the checks
            break;
        }
        lines.emplace_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::string without_carriage_returns(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// One column of a rendered line: a blank, a plain character or an overstruck pair.
struct Cell {
    std::string stored;
    bool blank = false;
};

// Splits a stored line into the columns it shows with tabs every 8; an overstrike
// "c\bc" or "_\bc" is one column. Fails the test on any other use of a backspace.
std::vector<Cell> render(const std::string& line) {
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '\t') {
            do cells.push_back({" ", true}); while (cells.size() % 8 != 0);
        } else if (i + 2 < line.size() && line[i + 1] == '\b') {
            char shown = line[i + 2];
            EXPECT_TRUE(line[i] == shown || line[i] == '_') << "odd overstrike in: " << line;
            cells.push_back({line.substr(i, 3), false});
            i += 2;
        } else {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(c) << " in: " << line;
            cells.push_back({std::string(1, char(c)), c == ' '});
        }
    }
    return cells;
}

// The line as it must be stored: every run of blanks that reaches a multiple of 8
// columns as tabs, the rest as blanks.
std::string canonical(const std::vector<Cell>& cells) {
    std::string out;
    for (std::size_t column = 0; column < cells.size();) {
        if (!cells[column].blank) {
            out += cells[column++].stored;
            continue;
        }
        std::size_t end = column;
        while (end < cells.size() && cells[end].blank) ++end;
        while ((column / 8 + 1) * 8 <= end) {
            out += '\t';
            column = (column / 8 + 1) * 8;
        }
        out.append(end - column, ' ');
        column = end;
    }
    return out;
}

std::string shown_text(const std::vector<Cell>& cells) {
    std::string out;
    for (const Cell& cell : cells) out += cell.stored.back();
    return out;
}

std::size_t indent_of(const std::vector<Cell>& cells) {
    std::size_t n = 0;
    while (n < cells.size() && cells[n].blank) ++n;
    return n;
}

bool all_bold(const std::vector<Cell>& cells, std::size_t from) {
    for (std::size_t i = from; i < cells.size(); ++i) {
        const std::string& s = cells[i].stored;
        if (!cells[i].blank && !(s.size() == 3 && s[0] == s[2])) return false;
    }
    return true;
}

// A footer's page number, right-aligned in six columns.
std::string page_number_field(std::size_t page) {
    std::string number = std::to_string(page);
    return std::string(6 - number.size(), ' ') + number;
}

// The pages of the stored text, every one of them 66 lines.
constexpr std::size_t page_lines = 66;
// As many pages as the text fills (tools/manual_pages lays them out); each is checked whole.
const std::size_t page_count = std::size_t(std::count(manual_text, manual_text + std::strlen(manual_text), '\n')) / page_lines;

TEST(ManualText, IsWholePrinterPagesOfSixtySixLines) {
    std::string_view text(manual_text);
    ASSERT_TRUE(text.ends_with("\r\n"));
    EXPECT_EQ(std::size_t(std::count(text.begin(), text.end(), '\n')), page_count * page_lines);
    EXPECT_EQ(std::size_t(std::count(text.begin(), text.end(), '\r')), page_count * page_lines);
    std::vector<std::string> lines = stored_lines();
    ASSERT_EQ(lines.size(), page_count * page_lines);
    for (std::size_t page = 0; page < page_count; ++page) {
        const std::string* p = &lines[std::size_t(page) * 66];
        for (int i : {0, 1, 2, 4, 5, 6, 59, 60, 61, 63, 64, 65})
            EXPECT_EQ(p[i], "") << "page " << page + 1 << " line " << i + 1;
        EXPECT_EQ(p[3], header_line) << "page " << page + 1;
        // "Printed", tab, a date, three tabs, "Public Domain", four tabs, and the page
        // number after five blanks, right-aligned in six columns once it has two digits.
        const std::string& footer = p[62];
        std::string tail = "\t\t\tPublic Domain\t\t\t\t" + page_number_field(page + 1);
        ASSERT_TRUE(footer.starts_with("Printed\t") && footer.ends_with(tail)) << footer;
        std::string date = footer.substr(8, footer.size() - 8 - tail.size());
        EXPECT_FALSE(date.empty());
        EXPECT_EQ(date.find_first_of(" \t"), std::string::npos) << footer;
        EXPECT_EQ(date, lines[62].substr(8, date.size())) << "every page has the same date";
    }
}

TEST(ManualText, LinesAreIndentedTabbedAndNarrow) {
    std::vector<std::string> lines = stored_lines();
    ASSERT_EQ(lines.size(), page_count * page_lines);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::vector<Cell> cells = render(lines[n]);
        EXPECT_LE(cells.size(), 78u) << "line " << n + 1 << ": " << lines[n];
        EXPECT_EQ(canonical(cells), lines[n]) << "line " << n + 1 << " is not tabbed as stored";
        bool body = n % 66 >= 7 && n % 66 < 59;
        if (cells.empty()) continue;
        if (body) {
            EXPECT_GE(indent_of(cells), 6u) << "line " << n + 1 << ": " << lines[n];
        }
        EXPECT_FALSE(cells.back().blank) << "trailing blank on line " << n + 1;
    }
}

// Body lines in reading order, as the columns they show.
std::vector<std::vector<Cell>> body_lines() {
    std::vector<std::string> lines = stored_lines();
    std::vector<std::vector<Cell>> body;
    for (std::size_t n = 0; n < lines.size(); ++n)
        if (n % 66 >= 7 && n % 66 < 59) body.push_back(render(lines[n]));
    return body;
}

TEST(ManualText, SectionsComeInOrderWithBoldHeadings) {
    std::vector<std::string> headings;
    for (const auto& cells : body_lines())
        if (!cells.empty() && indent_of(cells) == 6 && all_bold(cells, 6)) headings.push_back(shown_text(cells).substr(6));
    std::vector<std::string> expected{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                      "ENVIRONMENT", "EXAMPLES", "BUGS", "SEE ALSO", "AUTHOR"};
    EXPECT_EQ(headings, expected);
}

TEST(ManualText, OptionsAreBoldWithDescriptionsAtColumnTwelve) {
    std::vector<std::vector<Cell>> body = body_lines();
    std::vector<std::string> tags;
    for (std::size_t n = 0; n < body.size(); ++n) {
        const auto& cells = body[n];
        if (cells.empty() || indent_of(cells) != 8) continue;
        std::string shown = shown_text(cells).substr(8);
        tags.push_back(shown.substr(0, shown.find_first_of(" ,=")));
        // The tag names the option's letter and long names ("-b N, --blocking-factor=N"):
        // each name is bold, an argument name after a blank or '=' is underlined.
        bool argument = false;
        for (std::size_t i = 8; i < cells.size(); ++i) {
            char c = cells[i].stored.back();
            if (c == ',' && i + 1 < cells.size() && cells[i + 1].blank) {
                argument = false;
                ++i;
                continue;
            }
            if (cells[i].blank || (c == '=' && !argument)) {
                if (c == '=') {
                    EXPECT_TRUE(all_bold({cells[i]}, 0)) << shown;
                }
                argument = true;
                continue;
            }
            if (argument) {
                EXPECT_TRUE(cells[i].stored.starts_with("_\b")) << shown << " column " << i;
            } else {
                EXPECT_TRUE(all_bold({cells[i]}, 0)) << shown << " column " << i;
            }
        }
        ASSERT_LT(n + 1, body.size());
        const auto& next = body[n + 1];
        ASSERT_FALSE(next.empty()) << shown << " has no description";
        EXPECT_EQ(indent_of(next), 12u) << shown;
        EXPECT_FALSE(next[12].blank) << shown;
    }
    std::vector<std::string> expected{"-a", "-A", "-b", "-B", "-c", "-C", "-d", "-D", "-f", "-h", "-H", "-i", "-I", "-k",
                                      "-m", "-N", "-<0-7>", "-M", "-o", "-O", "-P", "-p", "-q", "-r", "-t", "-s",
                                      "-T", "-u", "-U", "-v", "-W", "-x", "-X", "-z", "--lzma", "--options", "--delete", "--exclude",
                                      "--exclude-from", "--exclude-vcs", "--exclude-caches", "--exclude-tag",
                                      "--no-recursion", "--wildcards", "--anchored", "--ignore-case",
                                      "--wildcards-match-slash", "--no-same-owner", "--numeric-owner", "--owner", "--mode",
                                      "--mtime", "--sort", "--pax-option",
                                      "--newer-mtime", "--null", "--one-file-system", "--same-owner",
                                      "--strip-components", "--transform", "--show-transformed-names", "-S",
                                      "--xattrs", "--xattrs-include", "--acls", "--auto-compress", "--checkpoint",
                                      "--checkpoint-action", "--full-time", "--index-file", "--keep-newer-files",
                                      "--overwrite", "--progress", "--quoting-style", "--remove-files",
                                      "--skip-old-files", "--to-command", "--totals", "--utc",
                                      "--help", "--version"};
    EXPECT_EQ(tags, expected);
    // The description lines are stored as a tab and four blanks.
    int described = 0;
    std::vector<std::string> lines = stored_lines();
    for (std::size_t n = 0; n + 1 < lines.size(); ++n)
        if (lines[n].starts_with("\t-\b-")) described += lines[n + 1].starts_with("\t    ") && lines[n + 1][5] != ' ';
    EXPECT_EQ(described, int(expected.size()));
}

// Every option of the table the parser and --help are made from has its entry, bold.
// The synopsis names every letter of the table, alone in the bracket of letters or with its
// argument ("[ -b N ]"), and no letter the table lacks.
TEST(ManualText, SynopsisNamesEveryLetterOfTheTable) {
    std::string synopsis;
    bool inside = false;
    for (const auto& cells : body_lines()) {
        std::string shown = shown_text(cells);
        if (!cells.empty() && indent_of(cells) == 6) inside = shown.substr(6) == "SYNOPSIS";
        else if (inside) synopsis += shown + ' ';
    }
    std::size_t open = synopsis.find("[ -");
    ASSERT_NE(open, std::string::npos) << synopsis;
    std::string bundled = synopsis.substr(open + 3, synopsis.find(' ', open + 3) - open - 3);
    std::string named;  // every letter the synopsis shows
    for (std::size_t at = 0; at < bundled.size(); ++at)
        if (bundled.compare(at, 3, "0-7") == 0) {
            named += "01234567";
            at += 2;
        } else {
            named += bundled[at];
        }
    for (std::size_t at = synopsis.find("[ -", open + 1); at != std::string::npos; at = synopsis.find("[ -", at + 1))
        if (synopsis[at + 3] != '-' && synopsis[at + 4] == ' ') named += synopsis[at + 3];
    std::string table;  // every letter of an option with help, but -M, which has a line of its own
    for (const OptionRow& row : option_rows())
        if (row.help && row.letters != "M") table += row.letters;
    for (char letter : table) EXPECT_NE(named.find(letter), std::string::npos) << "-" << letter << " in: " << synopsis;
    for (char letter : named) EXPECT_NE(table.find(letter), std::string::npos) << "-" << letter << " in: " << synopsis;
    EXPECT_NE(synopsis.find("kofer -M | --help | --version"), std::string::npos) << synopsis;
}

TEST(ManualText, DescribesEveryOptionOfTheTable) {
    std::string text(manual_text);
    for (const OptionRow& row : option_rows()) {
        if (!row.help) continue;
        auto bold = [](std::string_view word) {
            std::string out;
            for (char c : word) out += std::string{c, '\b', c};
            return out;
        };
        for (std::string_view name : row.names) {
            if (name.empty()) continue;
            EXPECT_NE(text.find(bold("--" + std::string(name))), std::string::npos) << name;
        }
        if (row.letters.size() != 1) continue;
        // In an entry's first line: after its indent or another name, before its argument or name.
        bool found = false;
        for (const char* before : {"\t", " "})
            for (const char* after : {",", " "})
                found |= text.find(before + bold("-" + std::string(row.letters)) + after) != std::string::npos;
        EXPECT_TRUE(found) << row.letters;
    }
}

TEST(ManualText, EmphasisesNameAndArgumentsAsAPrinterWould) {
    std::string text(manual_text);
    EXPECT_NE(text.find("k\bko\bof\bfe\ber\br"), std::string::npos) << "bold name in the synopsis";
    EXPECT_NE(text.find("_\bk_\bo_\bf_\be_\br"), std::string::npos) << "underlined name in running text";
    EXPECT_NE(text.find("_\bt_\ba_\br"), std::string::npos);
    EXPECT_NE(text.find("_\b/_\bd_\be_\bv_\b/_\br_\bm_\bt_\b0"), std::string::npos);
    EXPECT_NE(text.find("_\br_\be_\ba_\bd"), std::string::npos);
    EXPECT_NE(text.find("_\bc_\bd"), std::string::npos);
    EXPECT_NE(text.find("-\b-M\bM"), std::string::npos);
}

// ---- Redirected streams ----

class ManualRedirected : public kt::TempDirTest {};

TEST_F(ManualRedirected, WritesTheWholeTextWithoutPrompt) {
    const std::string expected = without_carriage_returns(manual_text);
    ASSERT_EQ(std::size_t(std::count(expected.begin(), expected.end(), '\n')), page_count * page_lines);
    // -M ends the program as soon as it is read, whatever mode letter came before it
    // and whatever follows.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-M"}, {"-c", "-M"}, {"-x", "-M"}, {"-xM", "-Q"}}) {
        kt::RunOptions keys;
        keys.input = "qqqq";  // a pager would take these as its keys
        kt::RunResult r = kofer(args, keys);
        EXPECT_EQ(r.out, expected) << args[0];
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
    }
}

// What BUGS says kofer lacks it lacks: each letter named there as not supported ("The options
// w, l and F of Unix tar", "(-g, -G)") is refused as an illegal option.
TEST_F(ManualRedirected, TheLettersBugsCallsUnsupportedAreRefused) {
    std::string bugs;
    bool inside = false;
    for (const auto& cells : body_lines()) {
        std::string shown = shown_text(cells);
        if (!cells.empty() && indent_of(cells) == 6) inside = shown.substr(6) == "BUGS";
        else if (inside) bugs += shown + ' ';
    }
    // One blank between words, as the justified lines are read.
    std::string words;
    for (char c : bugs)
        if (c != ' ' || (!words.empty() && words.back() != ' ')) words += c;
    bugs = words;
    std::string letters;
    std::size_t from = bugs.find("The options "), to = bugs.find(" of Unix tar are not supported");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << bugs;
    for (std::size_t at = from + 12; at < to; ++at)
        if (bugs[at] != ' ' && bugs[at] != ',' && bugs.compare(at, 3, "and") != 0) letters += bugs[at];
        else if (bugs.compare(at, 3, "and") == 0) at += 2;
    for (std::size_t at = bugs.find("(-"); at != std::string::npos; at = bugs.find("(-", at + 1))
        for (std::size_t dash = at + 1; bugs[dash] == '-'; dash += 4) {
            letters += bugs[dash + 1];
            if (bugs.compare(dash + 2, 2, ", ") != 0) break;
        }
    ASSERT_GE(letters.size(), 3u) << bugs;
    for (char letter : letters) {
        kt::RunResult r = kofer({std::string("-c") + letter + "f", "a.tar", "."});
        EXPECT_EQ(r.code, 1) << letter;
        EXPECT_NE(r.err.find(std::string("illegal option -- ") + letter), std::string::npos) << letter << ": " << r.err;
    }
}

TEST_F(ManualRedirected, AFileReceivesTheWholeText) {
    kt::RunResult r = shell(std::string("'") + KOFER_BINARY + "' -M > manual.out");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_file("manual.out"), without_carriage_returns(manual_text));
}

// ---- A real terminal ----

std::size_t line_feeds(std::string_view text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

// The text lines that carry something, in order: what no squeezing may lose.
std::vector<std::string> nonempty_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\n') {
            if (!current.empty()) lines.push_back(current);
            current.clear();
        } else if (c != '\r') {
            current += c;
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

TEST(ManualPager, FirstScreenStartsAtTheHeaderAndPromptsAfterTwentyTwoLines) {
    Terminal terminal;
    ASSERT_TRUE(terminal.read_until(prompt)) << terminal.output();
    std::string screen = terminal.take();
    EXPECT_TRUE(screen.starts_with(std::string(header_line) + "\r\n\r\n      N\bNA\bAM\bME\bE\r\n")) << screen;
    EXPECT_EQ(line_feeds(screen), 22u);
    EXPECT_EQ(screen.find("\r\n\r\n\r\n"), std::string::npos) << "at most one empty line in a row";
    terminal.press('q');
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_EQ(terminal.take(), prompt_erased);
}

TEST(ManualPager, QuitKeysStopAtOnce) {
    for (char key : {'q', 'Q', '\x03'}) {
        Terminal terminal;
        ASSERT_TRUE(terminal.read_until(prompt));
        terminal.take();
        terminal.press(' ');
        ASSERT_TRUE(terminal.read_until(prompt));
        terminal.take();
        terminal.press(key);
        EXPECT_EQ(terminal.finish(), 0) << int(key);
        EXPECT_EQ(terminal.take(), prompt_erased) << int(key);
    }
}

TEST(ManualPager, OtherKeysShowTheNextScreenUntilTheTextEnds) {
    Terminal terminal;
    std::vector<std::string> screens;
    const char keys[] = {' ', '\r', 'x', '\n'};
    std::size_t pressed = 0;
    while (terminal.read_until(prompt)) {
        std::string screen = terminal.take();
        if (!screens.empty()) {
            ASSERT_TRUE(screen.starts_with(prompt_erased)) << screen;
            screen.erase(0, prompt_erased.size());
        }
        screen.resize(screen.size() - prompt.size());
        EXPECT_EQ(line_feeds(screen), 22u) << "screen " << screens.size() + 1;
        EXPECT_FALSE(screen.starts_with("\r\n")) << "a screen starts with text: " << screen;
        screens.push_back(screen);
        terminal.press(keys[pressed++ % 4]);
    }
    EXPECT_EQ(terminal.finish(), 0);
    std::string last = terminal.take();
    ASSERT_TRUE(last.starts_with(prompt_erased)) << last;
    last.erase(0, prompt_erased.size());
    EXPECT_FALSE(last.starts_with("\r\n"));
    EXPECT_GT(line_feeds(last), 0u);
    EXPECT_LT(line_feeds(last), 22u) << "the text ends inside a screen, with no prompt after it";
    EXPECT_EQ(last.find("--MORE--"), std::string::npos);
    EXPECT_TRUE(last.ends_with("Public Domain\t\t\t\t" + page_number_field(page_count) + "\r\n\r\n")) << last;
    std::string all;
    for (const std::string& screen : screens) all += screen;
    all += last;
    EXPECT_EQ(all.find("\r\n\r\n\r\n"), std::string::npos);
    EXPECT_EQ(nonempty_lines(all), nonempty_lines(manual_text)) << "squeezing drops only empty lines";
}

TEST(ManualPager, RedirectedInputGivesTheWholeText) {
    // On the terminal each line feed is shown as CR LF again: the stored text itself.
    Terminal terminal("/dev/null");
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_EQ(terminal.output(), std::string(manual_text));
}

class ManualPagerRedirected : public kt::TempDirTest {};

TEST_F(ManualPagerRedirected, OutputToAFileOrAnotherDeviceIsNotPaged) {
    // Standard input stays on the terminal; the program must not wait for a key.
    std::string file = path("manual.out").string();
    for (const char* out : {"/dev/null", file.c_str()}) {
        Terminal terminal(nullptr, out);
        EXPECT_EQ(terminal.finish(), 0) << out;
        EXPECT_EQ(terminal.output(), "") << out;
    }
    EXPECT_EQ(read_file("manual.out"), without_carriage_returns(manual_text));
}

}  // namespace
