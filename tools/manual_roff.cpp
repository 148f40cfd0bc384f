// manual_roff IN OUT: turns the finished manual pages that -M prints (src/cli/manual.txt)
// into a manual page in roff with the man macros, so that `man kofer` and `kofer -M`
// always show one text. The build runs it; the page it writes is installed as kofer.1.
//
// The source is what a formatter made: pages of 66 lines, each with a running head and
// foot, text at fixed columns with tabs standing for runs of blanks, and emphasis by
// overstriking, written "c\bc" (bold) and "_\bc" (underline, set in italics here). Its
// layout is read back as follows.
//   column 6       a section heading (.SH)
//   column 8       an option: the tag of an item (.TP) whose text follows at column 12
//   column 12      text, filled anew; a blank line or a page break ends a paragraph
//   deeper lines   within a paragraph, a display kept line by line; below a line that
//                  begins its paragraph, the text of an item whose tag is that line;
//                  in a table, the rest of a row's text
//   a table        a paragraph whose lines at column 12 all read "TAG  TEXT" with the
//                  texts at one column (the exit codes, the environment)
// Runs of blanks are the formatter's justification and become one blank. The running
// head and foot give the .TH line.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Font : char { roman, bold, italic };

struct Cell {
    char c;
    Font font;
};
using Cells = std::vector<Cell>;

struct Line {
    int indent = -1;  // column of the first non-blank; -1 for a blank line
    Cells text;       // from that column on, without trailing blanks
};

constexpr int tab_width = 8;

Line parse_line(std::string_view raw) {
    Cells cells;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\r') continue;
        if (c == '\t') {
            do cells.push_back({' ', Font::roman});
            while (cells.size() % tab_width != 0);
            continue;
        }
        if (i + 3 < raw.size() && raw.substr(i + 1, 2) == "\\b") {
            char shown = raw[i + 3];
            cells.push_back({shown, c == '_' && shown != '_' ? Font::italic : Font::bold});
            i += 3;
            continue;
        }
        cells.push_back({c, Font::roman});
    }
    while (!cells.empty() && cells.back().c == ' ') cells.pop_back();
    Line line;
    if (cells.empty()) return line;
    std::size_t lead = 0;
    while (cells[lead].c == ' ') ++lead;
    line.indent = int(lead);
    line.text.assign(cells.begin() + std::ptrdiff_t(lead), cells.end());
    return line;
}

bool blank(const Line& line) { return line.indent < 0; }

// The cells without their emphasis (a heading is bold by its macro).
Cells roman(Cells cells) {
    for (Cell& cell : cells) cell.font = Font::roman;
    return cells;
}

std::string plain(const Cells& cells) {
    std::string s;
    for (Cell cell : cells) s += cell.c;
    return s;
}

// The fields of a running head or foot, which runs of two blanks or more separate.
std::vector<std::string> fields_of(const Cells& cells) {
    std::vector<std::string> fields;
    std::string s = plain(cells);
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t gap = s.find("  ", at);
        if (gap == std::string::npos) gap = s.size();
        fields.push_back(s.substr(at, gap - at));
        at = s.find_first_not_of(' ', gap);
        if (at == std::string::npos) break;
    }
    return fields;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A dash between two letters or digits of plain text joins a word ("file-creation",
// "A-Z"); any other (options, "-" for standard input) is the minus that may be typed.
bool is_hyphen(std::span<const Cell> cells, std::size_t i) {
    return cells[i].font != Font::bold && i > 0 && i + 1 < cells.size() && is_alnum(cells[i - 1].c) &&
           is_alnum(cells[i + 1].c);
}

// Roff input for the cells: emphasis as font changes, the characters roff would take
// as its own escaped, runs of blanks (the formatter's justification) squeezed to one.
std::string roff_text(std::span<const Cell> cells) {
    std::string out;
    Font font = Font::roman;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        Cell cell = cells[i];
        if (cell.c == ' ' && i > 0 && cells[i - 1].c == ' ') continue;
        if (cell.font != font) {
            out += cell.font == Font::bold ? "\\fB" : cell.font == Font::italic ? "\\fI" : "\\fR";
            font = cell.font;
        }
        if (cell.c == '\\') out += "\\e";
        else if (cell.c == '-' && !is_hyphen(cells, i)) out += "\\-";
        else out += cell.c;
    }
    if (font != Font::roman) out += "\\fR";
    return out;
}

struct Manual {
    std::vector<std::string> head;  // fields of the running head
    std::vector<std::string> foot;  // fields of the first page's foot
    std::vector<Line> body;         // the pages' text, heads and feet left out
};

// Splits the text at its running heads; the last non-blank line of a page is its foot.
// Blank lines in a row are taken as one, and a page break as a blank line.
Manual read_pages(const std::vector<Line>& lines) {
    Manual manual;
    std::size_t first = 0;
    while (first < lines.size() && blank(lines[first])) ++first;
    if (first == lines.size()) return manual;
    const std::string head = plain(lines[first].text);
    manual.head = fields_of(lines[first].text);
    std::vector<std::vector<Line>> pages;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (!blank(lines[i]) && plain(lines[i].text) == head) pages.emplace_back();
        else pages.back().push_back(lines[i]);
    }
    for (std::vector<Line>& text : pages) {
        while (!text.empty() && blank(text.back())) text.pop_back();
        if (text.empty()) continue;
        if (manual.foot.empty()) manual.foot = fields_of(text.back().text);
        text.pop_back();
        for (const Line& line : text) {
            if (blank(line) && (manual.body.empty() || blank(manual.body.back()))) continue;
            manual.body.push_back(line);
        }
        if (!manual.body.empty() && !blank(manual.body.back())) manual.body.push_back(Line{});
    }
    while (!manual.body.empty() && blank(manual.body.back())) manual.body.pop_back();
    return manual;
}

// "6/30/25" as 2025-06-30; anything else as it stands.
std::string iso_date(const std::string& text) {
    unsigned month = 0, day = 0, year = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%u/%u/%u%c", &month, &day, &year, &rest) != 3 || month < 1 || month > 12 ||
        day < 1 || day > 31)
        return text;
    if (year < 100) year += 2000;
    char iso[16];
    std::snprintf(iso, sizeof iso, "%04u-%02u-%02u", year, month, day);
    return iso;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// "KOFER(1)  Programmer's Manual  KOFER(1)" and "Printed 6/30/25  Public Domain  1".
std::string title_line(const Manual& manual) {
    std::string title = manual.head.empty() ? "" : manual.head.front();
    std::string section;
    if (std::size_t open = title.find('('); open != std::string::npos && title.back() == ')') {
        section = title.substr(open + 1, title.size() - open - 2);
        title.resize(open);
    }
    std::string volume = manual.head.size() > 2 ? manual.head[1] : "";
    std::string date, source;
    if (!manual.foot.empty()) {
        const std::string& printed = manual.foot.front();
        date = iso_date(printed.substr(printed.rfind(' ') + 1));
    }
    if (manual.foot.size() > 2) source = manual.foot[1];
    return ".TH " + title + " " + section + " " + quoted(date) + " " + quoted(source) + " " + quoted(volume);
}

constexpr std::size_t input_width = 80;  // longest text line written, for readers of the source

struct Writer {
    std::string out;
    void request(std::string_view s) {
        out += s;
        out += '\n';
    }
    // One text line as it stands: a tag, a line of a display.
    void line(std::string_view s) {
        // A text line that begins with a period or an apostrophe would be read as a request.
        if (!s.empty() && (s[0] == '.' || s[0] == '\'')) out += "\\&";
        request(s);
    }
    // Text to be filled, broken at blanks into lines of at most input_width bytes.
    void text(std::string_view s) {
        while (s.size() > input_width) {
            std::size_t blank = s.rfind(' ', input_width);
            if (blank == std::string_view::npos || blank == 0) break;
            line(s.substr(0, blank));
            s.remove_prefix(blank + 1);
        }
        line(s);
    }
};

// Where "TAG  TEXT" has its text: the cell after the first run of two blanks or more,
// which must follow a single word. Zero when the line is not such a row.
std::size_t row_gap_end(const Cells& cells) {
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
        if (cells[i].c != ' ') continue;
        if (cells[i + 1].c != ' ') return 0;  // a blank inside the tag
        std::size_t end = i;
        while (end < cells.size() && cells[end].c == ' ') ++end;
        return i == 0 || end == cells.size() ? 0 : end;
    }
    return 0;
}

bool is_table(std::span<const Line> para, int text) {
    int column = -1, rows = 0;
    for (const Line& line : para) {
        if (line.indent == text) {
            std::size_t end = row_gap_end(line.text);
            if (end == 0 || (column >= 0 && int(end) + text != column)) return false;
            column = int(end) + text;
            ++rows;
        } else if (column < 0 || line.indent != column) {
            return false;
        }
    }
    return rows >= 2;
}

void write_table(std::span<const Line> para, int text, Writer& w) {
    w.request(".PD 0");
    for (const Line& line : para) {
        if (line.indent == text) {
            std::span<const Cell> cells(line.text);
            std::size_t end = row_gap_end(line.text);
            std::size_t tag = end;
            while (cells[tag - 1].c == ' ') --tag;
            w.request(".TP");
            w.line(roff_text(cells.first(tag)));
            w.text(roff_text(cells.subspan(end)));
        } else {
            w.text(roff_text(line.text));
        }
    }
    w.request(".PD");
}

// Each line at the text column is a tag, the deeper lines below it its text.
void write_items(std::span<const Line> para, int text, Writer& w) {
    w.request(".PD 0");
    for (const Line& line : para) {
        if (line.indent == text) {
            w.request(".TP");
            w.line(roff_text(line.text));
        } else {
            w.text(roff_text(line.text));
        }
    }
    w.request(".PD");
}

void write_prose(std::span<const Line> para, int text, Writer& w) {
    bool display = false;
    for (const Line& line : para) {
        bool deeper = line.indent > text;
        if (deeper != display) w.request(deeper ? ".RS\n.nf" : ".fi\n.RE");
        display = deeper;
        if (display) w.line(roff_text(line.text));
        else w.text(roff_text(line.text));
    }
    if (display) w.request(".fi\n.RE");
}

// One paragraph: the lines between two blank lines, headings or tags. Within an option's
// item, tables and items are set off by a relative indent, so that the option's own
// indent survives them.
void write_paragraph(std::span<const Line> para, int text, bool in_item, Writer& w) {
    bool table = is_table(para, text);
    bool items = !table && para.size() >= 2 && para[0].indent == text && para[1].indent > text;
    if (!table && !items) return write_prose(para, text, w);
    if (in_item) w.request(".RS");
    if (table) write_table(para, text, w);
    else write_items(para, text, w);
    if (in_item) w.request(".RE");
}

std::string roff_page(const Manual& manual) {
    Writer w;
    w.request(".\\\" Made by tools/manual_roff.cpp from src/cli/manual.txt, the text of kofer -M.");
    w.request(title_line(manual));
    const std::vector<Line>& body = manual.body;
    if (body.empty()) return w.out;
    // The first line is a heading; the line after it is at the text column.
    const int heading = body.front().indent;
    const int text = body.size() > 1 ? body[1].indent : heading;
    bool in_item = false;  // within an option's .TP item
    bool fresh = true;     // nothing written since the last heading or tag
    for (std::size_t i = 0; i < body.size();) {
        const Line& line = body[i];
        if (blank(line)) {
            ++i;
        } else if (line.indent <= heading) {
            w.request(".SH " + roff_text(roman(line.text)));
            in_item = false;
            fresh = true;
            ++i;
        } else if (line.indent < text) {
            w.request(".TP");
            w.line(roff_text(line.text));
            in_item = true;
            fresh = true;
            ++i;
        } else {
            std::size_t end = i;
            while (end < body.size() && !blank(body[end]) && body[end].indent >= text) ++end;
            if (!fresh) w.request(in_item ? ".IP" : ".PP");
            write_paragraph(std::span(body).subspan(i, end - i), text, in_item, w);
            fresh = false;
            i = end;
        }
    }
    return w.out;
}

bool read_file(const char* name, std::string& text) {
    std::FILE* in = std::fopen(name, "rb");
    if (!in) return false;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, got);
    bool ok = !std::ferror(in);
    std::fclose(in);
    return ok;
}

bool write_file(const char* name, const std::string& text) {
    std::FILE* out = std::fopen(name, "wb");
    if (!out) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: manual_roff MANUAL.TXT PAGE.1\n", stderr);
        return 1;
    }
    std::string text;
    if (!read_file(argv[1], text)) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<Line> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(parse_line(std::string_view(text).substr(at, end - at)));
        at = end + 1;
    }
    if (!write_file(argv[2], roff_page(read_pages(lines)))) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
