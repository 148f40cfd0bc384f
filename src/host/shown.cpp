// Names as they are printed: every byte that a terminal could take for something other than
// a character of the name, and the backslash that begins an escape, as a backslash escape.
// All names printed pass here, so this is the one place where the way they are shown is
// settled; a name that needs no escape costs one scan, a few bytes at a time.
#include "host/host.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>
#include <locale.h>

namespace {

// The locale whose characters names are shown in: how bytes from 0x80 up are read. Until
// it is settled it is the C locale, which has no characters there. Settled once for the
// process, from the environment (LC_ALL, LC_CTYPE, LANG) when first wanted.
struct NamesLocale {
    bool settled = false;
    locale_t locale = nullptr;  // none: the C locale
};
NamesLocale names_locale;

locale_t shown_locale() {
    if (!names_locale.settled) host_names_locale("");
    return names_locale.locale;
}

constexpr char backslash = '\\';

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether one of the 8 or 16 bytes at `bytes` is to be escaped, or may be: a control
// character (below 0x20, or 0x7F), a backslash, or a byte from 0x80 up.
bool needs_look_8(const char* bytes) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    std::uint64_t del = word ^ (0x7F * ones), back = word ^ (backslash * ones);
    return (((word - 0x20 * ones) & ~word) | ((del - ones) & ~del) | ((back - ones) & ~back) | word) & tops;
}

using Lanes = unsigned char __attribute__((vector_size(16)));
bool needs_look_16(const char* bytes) {
    Lanes lanes;
    std::memcpy(&lanes, bytes, sizeof lanes);
    auto hits = (lanes < 0x20) | (lanes == 0x7F) | (lanes == backslash) | (lanes >= 0x80);
    std::uint64_t halves[2];
    std::memcpy(halves, &hits, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

bool needs_look(unsigned char c) { return is_control(c) || c == backslash || c >= 0x80; }

void octal_escape(std::string& room, unsigned char c) {
    const char octal[4] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7))};
    room.append(octal, 4);
}

// One byte below 0x80: C's letter for the controls that have one, three octal digits for
// the other controls, a doubled backslash, or the character itself.
void ascii_shown(std::string& room, unsigned char c) {
    static constexpr char letters[] = "\0\0\0\0\0\0\0abtnvfr";  // by code, 7 to 13
    if (c == backslash) {
        room += "\\\\";
    } else if (!is_control(c)) {
        room += char(c);
    } else if (c >= 7 && c <= 13) {
        room += '\\';
        room += letters[c];
    } else {
        octal_escape(room, c);
    }
}

// The character at the start of `rest`, which begins with a byte of 0x80 or above, in the
// locale of names: its length, and whether the locale prints it. A byte that begins no
// character is one byte that cannot be printed, the rest of a name that ends inside a
// character one piece that cannot.
std::size_t multibyte_character(std::string_view rest, bool& printable) {
    printable = false;
    locale_t locale = shown_locale();
    if (!locale) return 1;
    locale_t before = uselocale(locale);
    std::mbstate_t state{};
    wchar_t character = 0;
    std::size_t length = std::mbrtowc(&character, rest.data(), rest.size(), &state);
    printable = length != std::size_t(-1) && length != std::size_t(-2) && std::iswprint(wint_t(character));
    uselocale(before);
    if (length == std::size_t(-1)) return 1;
    if (length == std::size_t(-2)) return rest.size();
    return length;
}

// The bytes from `at` on that begin with one of 0x80 or above: a character the locale can
// print goes as it is; the bytes of one it cannot print (a C1 control, say) and every
// byte that begins no character are escaped, and so is the rest of a name that ends inside
// a character. Gives the bytes used.
std::size_t multibyte_shown(std::string& room, std::string_view rest) {
    bool printable = false;
    std::size_t length = multibyte_character(rest, printable);
    if (printable) {
        room.append(rest.data(), length);
    } else {
        for (char byte : rest.substr(0, length)) octal_escape(room, static_cast<unsigned char>(byte));
    }
    return length;
}

// The escaped text of a name whose first byte to look at is at `first`.
[[gnu::noinline]] const char* escaped(std::string_view name, std::size_t first, std::string& room) {
    room.assign(name.substr(0, first));
    for (std::size_t at = first; at < name.size();) {
        auto c = static_cast<unsigned char>(name[at]);
        if (c < 0x80) {
            ascii_shown(room, c);
            ++at;
        } else {
            at += multibyte_shown(room, name.substr(at));
        }
    }
    return room.c_str();
}

}  // namespace

void host_names_locale(const char* name) {
    if (names_locale.locale) freelocale(names_locale.locale);
    names_locale = NamesLocale{true, nullptr};
    // A locale the system lacks is the C locale, as it is to every program.
    locale_t locale = newlocale(LC_CTYPE_MASK, name, nullptr);
    if (!locale) return;
    // The C locale and its like have no characters from 0x80 up: each such byte is escaped.
    const char* codeset = nl_langinfo_l(CODESET, locale);
    if (std::strcmp(codeset, "ANSI_X3.4-1968") == 0) {
        freelocale(locale);
        return;
    }
    names_locale.locale = locale;
}

std::size_t host_printable_length(std::string_view rest) {
    bool printable = false;
    std::size_t length = multibyte_character(rest, printable);
    return printable ? length : 0;
}

const char* host_shown(std::string_view name, std::string& room) {
    // One of GNU tar's other quoting styles, when one was asked for.
    if (host_quoting() != HostQuoting::kofer) [[unlikely]]
        return host_quoted(name, room);
    // Nearly every name needs no escape, which is told 16 or 8 bytes at a time (the last
    // ones overlapping those before them).
    const char* bytes = name.data();
    std::size_t size = name.size(), first = 0;
    if (size >= 16) {
        while (first + 16 < size && !needs_look_16(bytes + first)) first += 16;
        if (first + 16 >= size && !needs_look_16(bytes + size - 16)) return bytes;
    } else if (size >= 8) {
        if (!needs_look_8(bytes) && !needs_look_8(bytes + size - 8)) return bytes;
    }
    while (first < size && !needs_look(static_cast<unsigned char>(bytes[first]))) ++first;
    if (first == size) return bytes;
    // A name of characters the locale prints needs no copy either.
    const char* shown = escaped(name, first, room);
    return room.size() == size ? bytes : shown;
}
