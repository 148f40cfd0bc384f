// --quoting-style: names shown quoted in one of GNU tar's styles instead of kofer's own
// escapes. The style is the process's, settled once from the command line, as the zone of
// local time is.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/host.h"

namespace {

HostQuoting style = HostQuoting::kofer;  // the style of every name shown
bool utf8 = false;                       // the locale is UTF-8: names go between its quotation marks

bool locale_is_utf8() {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (const char* value = std::getenv(variable); value && *value) {
            name = value;
            break;
        }
    if (!name) return false;
    std::string lower;
    for (const char* p = name; *p; ++p) lower += ascii_lower(*p);
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

void octal(std::string& out, unsigned char c) {
    out += '\\';
    out += char('0' + (c >> 6));
    out += char('0' + ((c >> 3) & 7));
    out += char('0' + (c & 7));
}

// C's escapes: a control character by its letter or in octal, a backslash doubled, a byte
// from 0x80 up that begins no printable character in octal, and `quote` escaped.
void c_escaped(std::string_view name, char quote, std::string& out) {
    static constexpr char letters[] = "abtnvfr";  // codes 7 to 13
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c >= 7 && c <= 13) {
            out += '\\';
            out += letters[c - 7];
        } else if (c < 0x20 || c == 0x7F) {
            octal(out, c);
        } else if (c == '\\' || (quote && c == static_cast<unsigned char>(quote))) {
            out += '\\';
            out += char(c);
        } else if (c < 0x80) {
            out += char(c);
        } else if (std::size_t length = host_printable_length(name.substr(i)); length > 0) {
            out.append(name.substr(i, length));
            i += length - 1;
        } else {
            octal(out, c);
        }
    }
}

// Whether the shell would take the name otherwise than as one word of its characters.
bool shell_special(std::string_view name) {
    if (name.empty() || name[0] == '#' || name[0] == '~') return true;
    return name.find_first_of(" \t\n!\"$&'()*;<=>?[\\^`|") != std::string_view::npos;
}

// Quoted for the shell: in single quotes, or in double quotes when it holds a single quote
// and nothing the shell would read inside double quotes.
void shell_quoted(std::string_view name, std::string& out) {
    if (name.find('\'') != std::string_view::npos && name.find_first_of("$`\"\\!") == std::string_view::npos) {
        out.append("\"").append(name).append("\"");
        return;
    }
    out += '\'';
    for (char c : name) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
}

// Whether C's escapes would change the name (a backslash aside).
bool needs_c_escapes(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '"') return true;
        if (c >= 0x80) {
            std::size_t length = host_printable_length(name.substr(i));
            if (length == 0) return true;
            i += length - 1;
        }
    }
    return false;
}

}  // namespace

void host_quoting_style(HostQuoting chosen) {
    style = chosen;
    utf8 = locale_is_utf8();
}

HostQuoting host_quoting() { return style; }

const char* host_quoted(std::string_view name, std::string& room) {
    room.clear();
    switch (style) {
    case HostQuoting::kofer:
    case HostQuoting::literal: room.assign(name); break;
    case HostQuoting::shell:
        if (!shell_special(name)) return name.data();
        shell_quoted(name, room);
        break;
    case HostQuoting::shell_always: shell_quoted(name, room); break;
    case HostQuoting::c_maybe:
        if (!needs_c_escapes(name)) return name.data();
        [[fallthrough]];
    case HostQuoting::c:
        room += '"';
        c_escaped(name, '"', room);
        room += '"';
        break;
    case HostQuoting::escape: c_escaped(name, 0, room); break;
    case HostQuoting::locale:
    case HostQuoting::clocale: {
        // The locale's quotation marks: in UTF-8 the typographic ones, else ASCII.
        if (utf8) {
            room += "\u2018";
            c_escaped(name, 0, room);
            room += "\u2019";
            break;
        }
        char quote = style == HostQuoting::locale ? '\'' : '"';
        room += quote;
        c_escaped(name, quote, room);
        room += quote;
        break;
    }
    }
    return room.c_str();
}
